/*
 * Turns raw 32-bit NGX result values into short strings for log lines, and picks out the failures
 * a caller can work around. Both functions are lookups over constants: they need no lock, and the
 * returned strings last for the whole program.
 */
#include "ngx/ngx_result_names.h"

namespace qvn {

const char* GetNgxResultName(uint32_t result) {
  if (result == 0x1u) return "Success";
  static constexpr const char* kFailures[] = {
      "Fail",                       // 0xBAD00000
      "FeatureNotSupported",        // 0xBAD00001
      "PlatformError",              // 0xBAD00002
      "FeatureAlreadyExists",       // 0xBAD00003
      "FeatureNotFound",            // 0xBAD00004
      "InvalidParameter",           // 0xBAD00005
      "ScratchBufferTooSmall",      // 0xBAD00006
      "NotInitialized",             // 0xBAD00007
      "UnsupportedInputFormat",     // 0xBAD00008
      "RWFlagMissing",              // 0xBAD00009
      "MissingInput",               // 0xBAD0000A
      "UnableToInitializeFeature",  // 0xBAD0000B
      "OutOfDate",                  // 0xBAD0000C
      "OutOfGPUMemory",             // 0xBAD0000D
      "UnsupportedFormat",          // 0xBAD0000E
      "UnableToWriteToAppDataPath", // 0xBAD0000F
      "UnsupportedParameter",       // 0xBAD00010
      "Denied",                     // 0xBAD00011
      "NotImplemented",             // 0xBAD00012
  };
  constexpr uint32_t kFirstFailure = 0xBAD00000u;
  // The index is the distance from the first failure code: 0xBAD00005 gives 5, "InvalidParameter",
  // while 0xBAD00013 gives 19, one past the last entry, and ends as "unrecognised". New names must
  // therefore keep the table gapless.
  if (result >= kFirstFailure && result - kFirstFailure < sizeof(kFailures) / sizeof(kFailures[0])) {
    return kFailures[result - kFirstFailure];
  }
  return "unrecognised";
}

bool IsSoftNgxFailure(uint32_t result) {
  switch (result) {
    case 0xBAD00005u:
    case 0xBAD00008u:
    case 0xBAD00009u:
    case 0xBAD0000Au:
    case 0xBAD0000Eu:
    case 0xBAD00010u:
    case 0xBAD00012u: return true;
    default: return false;
  }
}

}  // namespace qvn
