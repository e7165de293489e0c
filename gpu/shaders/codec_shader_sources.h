// The colour codec's four compute programs as the module carries them: the HLSL source text
// (compiled once at run time, target cs_5_1), or, in a build that has precompiled containers,
// the container as well. One source per program; each is self-contained (no includes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn {

enum class CodecProgram : uint32_t {
  kProxyEncode = 0,
  kProxyDecode = 1,
  kCleanVelmDecode = 2,
  kStableBridge = 3,
};
constexpr uint32_t kCodecProgramCount = 4;

constexpr const char* kCodecShaderTarget = "cs_5_1";

struct CodecShaderSource {
  const char* name;         // source name passed to the compiler, e.g. "proxy-encode.hlsl"
  const char* entry_point;  // e.g. "ProxyEncode"
  const char* text;         // the source exactly as compiled
  size_t length;            // its length, without a terminating zero
  const uint8_t* container; // precompiled shader container, or null
  size_t container_size;
  uint32_t constant_count;  // root constants the program reads: 17 or 23
};

const CodecShaderSource& GetCodecShaderSource(CodecProgram program);

}  // namespace qvn
