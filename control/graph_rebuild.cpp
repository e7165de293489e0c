#include "control/graph_rebuild.h"

#include "control/graph_teardown_state.h"

namespace qvn {

std::atomic<uint32_t> GraphRebuildRequestCount{0};
std::atomic<uint32_t> LastGraphRebuildReason{0};
std::atomic<uint32_t> LastGraphRebuildEnable{0};
std::atomic<uint32_t> DeferredSaveRequested{0};

void RequestGraphRebuild(bool enable, uint32_t reason, bool) {
  LockRebuildRequest();
  GraphRebuildRequest.requested_reason.store(reason);
  GraphRebuildRequest.epoch.fetch_add(1);
  UnlockRebuildRequest();
  LastGraphRebuildReason.store(reason);
  LastGraphRebuildEnable.store(enable ? 1u : 0u);
  GraphRebuildRequestCount.fetch_add(1);
}

}  // namespace qvn
