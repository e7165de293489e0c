#include "ngx/thunks/state_guard_reserve.h"

namespace qvn {

const char* StateGuardStatusName(StateGuardStatus status) {
  static constexpr const char* kNames[] = {
      "success",
      "null-argument",
      "unsupported-command-list-type",
      "hook-install-failed",
      "hook-target-conflict",
      "not-tracked",
      "incomplete-recording-epoch",
      "unsupported-state-mutation",
      "capture-overflow",
      "missing-pipeline-state",
      "missing-compute-root-signature",
      "active-render-pass",
      "private-clear-state",
      "stale-snapshot",
      "already-restored",
      "prepare-fault",
      "restore-fault",
  };
  return status < sizeof(kNames) / sizeof(kNames[0]) ? kNames[status] : "unknown";
}

StateGuardStatus RestoreCommandListState(StateGuardSnapshot* snapshot) {
  if (snapshot == nullptr || snapshot->tag != kStateGuardSnapshotTag || snapshot->command_list == nullptr) return 1;
  uint32_t fresh = kSnapshotFresh;
  if (!snapshot->restore_state.compare_exchange_strong(fresh, kSnapshotDone)) return kStateGuardAlreadyRestored;
  // Without the state guard there is no recorded state to re-apply.
  return kStateGuardRestoreFault;
}

}  // namespace qvn
