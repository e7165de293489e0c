// Requests that the fenced teardown retire every live neural graph. The teardown itself is not
// part of the module yet: a request is recorded (count, last reason and enable flag) so that the
// code asking for it can be followed.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

enum GraphRebuildReason : uint32_t {
  kGraphRebuildOutputContractChange = 4,
  kGraphRebuildNativeFeatureRecreation = 5,
};

void RequestGraphRebuild(bool enable, uint32_t reason, bool commit);

extern std::atomic<uint32_t> GraphRebuildRequestCount;
extern std::atomic<uint32_t> LastGraphRebuildReason;
extern std::atomic<uint32_t> LastGraphRebuildEnable;

}  // namespace qvn
