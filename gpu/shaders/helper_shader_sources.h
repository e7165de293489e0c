// The HLSL sources of the run-time compiled compute helpers as the module carries them: the text
// exactly as compiled (its length without a terminating zero), found by the source name passed to
// the compiler. Each source is self-contained: the compiler gets no include handler.
#pragma once

#include <cstddef>

namespace qvn {

struct HelperShaderSource {
  const char* name;  // e.g. "fp16-downsample-2x.hlsl"
  const char* text;
  size_t length;
};

// Null for a name the module does not carry.
const HelperShaderSource* FindHelperShaderSource(const char* name);

}  // namespace qvn
