// The small vocabulary the routes use to describe colour contracts: the codec roles and their
// names for the log. Platform-neutral.
#pragma once

#include <cstdint>

namespace qvn {

enum CodecRole : uint32_t {
  kCodecRoleInput = 0,
  kCodecRolePerformanceActiveInput = 1,
  kCodecRoleOutput = 2,
};

// "unknown" for every value not listed.
const char* CodecRoleName(uint32_t value);

}  // namespace qvn
