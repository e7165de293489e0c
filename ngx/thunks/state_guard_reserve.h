// The command-list state snapshot the Evaluate thunks reserve on their stacks, and what they do
// with it on the way out. A reserved snapshot is made empty by its tag and restore state alone
// (the restore reads nothing else of an empty one), so no evaluate clears the whole ~37 KB.
// Platform-neutral.
#pragma once

#include <cstdint>

#include "intercept/d3d12/state_capture.h"
#include "intercept/d3d12/state_guard_types.h"

namespace qvn {

// Makes a reserved (uninitialised) snapshot read as empty.
inline void ReserveEmptySnapshot(StateGuardSnapshot* snapshot) { PrepareEmptySnapshot(snapshot); }

// A capture that nobody restored yet (tag set, restore state fresh) is restored now and its
// status stored; anything else leaves the status as it is.
inline void RestorePendingSnapshot(StateGuardSnapshot* snapshot, StateGuardStatus* status) {
  if (snapshot->tag != 0 && snapshot->restore_state.load() == kSnapshotFresh) {
    *status = RestoreCommandListState(snapshot);
  }
}

// Counts one failed restore; true when its log line is due (the first 4, then every 600th).
bool NoteSnapshotRestoreFailure();
// For test programs: the count of a process without a failed restore yet.
void ResetSnapshotRestoreFailuresForTesting();

}  // namespace qvn
