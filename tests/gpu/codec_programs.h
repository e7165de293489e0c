// The codec programs as SPIR-V (compiled from the module's HLSL by glslang at build time) and
// one call per program that dispatches it on the runner with a constant block, as the record
// steps would: 17 or 23 values as push constants, ceil(extent / 16) groups.
#pragma once

#include <vector>

#include "gpu/codec/codec_constants.h"
#include "tests/gpu/vk_runner.h"

namespace qvn::gputest {

enum class DecodeProgram { kProxyDecode, kCleanVelm };

Program EncodeProgram();
Program BridgeProgram();
Program DecodeProgramFor(DecodeProgram which, TexelFormat destination);
Program CopyProgram();

Dispatch EncodeDispatch(const CodecConstants& k, const Texture& source, const std::vector<uint8_t>& exposure);
Dispatch DecodeDispatch(DecodeProgram which, const CodecConstants& k, const Texture& neural, const Texture& original,
                        const Texture& proxy, const std::vector<uint8_t>& exposure, TexelFormat destination);
Dispatch BridgeDispatch(const CodecConstants& k, const Texture& source, const Texture& proxy);
// A plain copy of `source` into an FP16 texture of the same size (the benchmark's reference).
Dispatch CopyDispatch(const Texture& source, const uint32_t* size_constants);

// The output of an encode or bridge as an FP16 texture (the next program's input).
Texture AsHalfTexture(const std::vector<float>& texels, uint32_t width, uint32_t height);

}  // namespace qvn::gputest
