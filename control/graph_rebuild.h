// Requests that the fenced teardown retire every live neural graph. The teardown tick is not part
// of the module yet: a request raises the rebuild epoch and records its reason in
// GraphRebuildRequest under RebuildRequestLock (control/graph_teardown_state.h), so a teardown
// finishing meanwhile sees the newer request; it is also counted (count, last reason and enable
// flag) so that the code asking for it can be followed.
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

// Set to have the configuration saved at the next settle tick.
extern std::atomic<uint32_t> DeferredSaveRequested;

}  // namespace qvn
