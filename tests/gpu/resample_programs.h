// The Texture Boost resample programs as SPIR-V (compiled from the module's HLSL by glslang at
// build time), one dispatch call per program with the constant block as the helper records it
// (8 or 4 values as push constants, ceil(extent / 8) groups), and their C++ reference.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/gpu/vk_runner.h"

namespace qvn::gputest {

struct DownsampleBlock {
  uint32_t SourceSize[2];
  uint32_t DestinationSize[2];
  float Strength;
  float Padding[3];
};
struct UpsampleBlock {
  uint32_t SourceSize[2];
  uint32_t DestinationSize[2];
};

Program DownsampleProgram();
Program UpsampleProgram();

// Dispatches over the destination extent; the blocks must outlive the dispatch.
Dispatch DownsampleDispatch(const DownsampleBlock& k, const Texture& source);
Dispatch UpsampleDispatch(const UpsampleBlock& k, const Texture& source);

// The programs' arithmetic in C++ (float, as the programs compute), not quantised: a texel with a
// NaN or an infinity in any channel reads as 0; edge texels repeat.
std::vector<float> ReferenceDownsample(const Texture& source, uint32_t width, uint32_t height, float strength);
std::vector<float> ReferenceUpsample(const Texture& source, uint32_t width, uint32_t height);

}  // namespace qvn::gputest
