/*
 * Turns a codec constant block and its textures into a Dispatch that the Vulkan runner can
 * execute. Encode and bridge write FP16 at the work extent, while decode writes the chosen format
 * at the display extent. A typical chain runs the encode, wraps its floats with AsHalfTexture,
 * then passes that texture to a decode as proxy. Dispatches hold the addresses of the textures and
 * constants, so the caller must keep those alive until the run.
 */
#include "tests/gpu/codec_programs.h"

#include "kSpvCleanVelmF16.h"
#include "kSpvCleanVelmSnorm8.h"
#include "kSpvCleanVelmUnorm8.h"
#include "kSpvCopy.h"
#include "kSpvProxyDecodeF16.h"
#include "kSpvProxyDecodeSnorm8.h"
#include "kSpvProxyDecodeUnorm8.h"
#include "kSpvProxyEncode.h"
#include "kSpvStableBridge.h"

namespace qvn::gputest {

// `words` must be a real array: sizeof then gives the whole SPIR-V size in bytes, where a pointer
// would give only its own size.
#define QVN_PROGRAM(words, entry) Program{words, sizeof(words), entry}

Program EncodeProgram() { return QVN_PROGRAM(kSpvProxyEncode, "ProxyEncode"); }
Program BridgeProgram() { return QVN_PROGRAM(kSpvStableBridge, "StableBridge"); }
Program CopyProgram() { return QVN_PROGRAM(kSpvCopy, "CopyTexture"); }

// Any destination other than UNORM8 or SNORM8 falls through to the F16 variant.
Program DecodeProgramFor(DecodeProgram which, TexelFormat destination) {
  if (which == DecodeProgram::kCleanVelm) {
    if (destination == TexelFormat::kRgba8Unorm) return QVN_PROGRAM(kSpvCleanVelmUnorm8, "CleanVelmDecode");
    if (destination == TexelFormat::kRgba8Snorm) return QVN_PROGRAM(kSpvCleanVelmSnorm8, "CleanVelmDecode");
    return QVN_PROGRAM(kSpvCleanVelmF16, "CleanVelmDecode");
  }
  if (destination == TexelFormat::kRgba8Unorm) return QVN_PROGRAM(kSpvProxyDecodeUnorm8, "ProxyDecode");
  if (destination == TexelFormat::kRgba8Snorm) return QVN_PROGRAM(kSpvProxyDecodeSnorm8, "ProxyDecode");
  return QVN_PROGRAM(kSpvProxyDecodeF16, "ProxyDecode");
}

Dispatch EncodeDispatch(const CodecConstants& k, const Texture& source, const std::vector<uint8_t>& exposure) {
  Dispatch d;
  d.program = EncodeProgram();
  d.inputs[0] = &source;
  d.exposure = exposure;
  d.push_constants = &k;
  d.push_size = kCodecConstantCount * 4;
  d.out_width = k.WorkSize[0];
  d.out_height = k.WorkSize[1];
  d.out_format = TexelFormat::kRgba16Float;
  // Rounds up so that partial groups cover the edge: 37x23 gives 3 by 2 groups of 16.
  d.groups_x = CodecGroupCount(k.WorkSize[0]);
  d.groups_y = CodecGroupCount(k.WorkSize[1]);
  return d;
}

Dispatch DecodeDispatch(DecodeProgram which, const CodecConstants& k, const Texture& neural, const Texture& original,
                        const Texture& proxy, const std::vector<uint8_t>& exposure, TexelFormat destination) {
  Dispatch d;
  d.program = DecodeProgramFor(which, destination);
  d.inputs[0] = &neural;
  d.inputs[1] = &original;
  d.inputs[2] = &proxy;
  d.exposure = exposure;
  d.push_constants = &k;
  // Sizes are in bytes, 4 per value: 23 values make 92 for Clean Velm, 17 make 68 for
  // proxy-decode.
  d.push_size = (which == DecodeProgram::kCleanVelm ? kCleanVelmConstantCount : kCodecConstantCount) * 4;
  d.out_width = k.DisplaySize[0];
  d.out_height = k.DisplaySize[1];
  d.out_format = destination;
  d.groups_x = CodecGroupCount(k.DisplaySize[0]);
  d.groups_y = CodecGroupCount(k.DisplaySize[1]);
  return d;
}

Dispatch BridgeDispatch(const CodecConstants& k, const Texture& source, const Texture& proxy) {
  Dispatch d;
  d.program = BridgeProgram();
  d.inputs[0] = &source;
  // Proxy goes in slot 2, as in the decode; slot 1 is not set here.
  d.inputs[2] = &proxy;
  d.push_constants = &k;
  d.push_size = kCodecConstantCount * 4;
  d.out_width = k.WorkSize[0];
  d.out_height = k.WorkSize[1];
  d.out_format = TexelFormat::kRgba16Float;
  d.groups_x = CodecGroupCount(k.WorkSize[0]);
  d.groups_y = CodecGroupCount(k.WorkSize[1]);
  return d;
}

Dispatch CopyDispatch(const Texture& source, const uint32_t* size_constants) {
  Dispatch d;
  d.program = CopyProgram();
  d.inputs[0] = &source;
  d.push_constants = size_constants;
  // Two 32-bit values, so `size_constants` must point to at least two.
  d.push_size = 8;
  d.out_width = source.width;
  d.out_height = source.height;
  d.out_format = TexelFormat::kRgba16Float;
  d.groups_x = CodecGroupCount(source.width);
  d.groups_y = CodecGroupCount(source.height);
  return d;
}

Texture AsHalfTexture(const std::vector<float>& texels, uint32_t width, uint32_t height) {
  Texture t;
  t.width = width;
  t.height = height;
  t.format = TexelFormat::kRgba16Float;
  // Copies the values without rounding or a length check; four floats per texel are expected.
  t.texels = texels;
  return t;
}

}  // namespace qvn::gputest
