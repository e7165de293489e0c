// What the codec object takes from its neighbours: the codec's two root signatures and the
// sources (or precompiled containers) of its programs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::codec_inputs {

// The 17-constant root signature (172 bytes).
const uint8_t* CodecRootSignature(size_t* size);
// The 23-constant root signature of the Clean Velm decode (172 bytes).
const uint8_t* CleanVelmRootSignature(size_t* size);

struct CodecProgramSource {
  const char* text;    // without a terminating zero
  size_t length;
  const char* name;    // the source name passed to the compiler
  const char* entry;   // the entry point
  const uint8_t* container;  // a precompiled container, or null
  size_t container_size;
};
constexpr int kProxyEncodeProgram = 0;
constexpr int kProxyDecodeProgram = 1;
constexpr int kCleanVelmDecodeProgram = 2;
constexpr int kStableBridgeProgram = 3;
// False (and *source cleared) for any other program number, and when the module carries neither
// source nor container for it.
bool CodecProgramSourceFor(int program, CodecProgramSource* source);

}  // namespace qvn::codec_inputs
