/*
 * Turns the guard's status and mutation codes into fixed text by using each code as a table index,
 * so both tables must keep the order of their enumerations.
 */
#include "intercept/d3d12/state_guard_types.h"

namespace qvn {

const char* StateGuardStatusName(StateGuardStatus status) {
  // Nothing checks the order at compile time: an entry inserted midway would shift every later
  // name.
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
  // The bound follows the table's size: 16 gives "restore-fault", 17 falls through. The type is
  // unsigned, so no negative index can arise.
  return status < sizeof(kNames) / sizeof(kNames[0]) ? kNames[status] : "unknown";
}

const char* StateMutationName(uint32_t mutation) {
  static constexpr const char* kNames[] = {
      "none",
      "execute-bundle",
      "execute-indirect",
      "execute-indirect-unknown-signature",
      "execute-indirect-root-mutation",
      "render-pass-sequence",
      "guard-reentry",
      "prepare-fault",
      "restore-fault",
  };
  // Returns a string literal, valid for the module's lifetime and not to be freed.
  return mutation < sizeof(kNames) / sizeof(kNames[0]) ? kNames[mutation] : "unknown";
}

}  // namespace qvn
