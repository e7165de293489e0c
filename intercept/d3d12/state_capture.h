// One-shot capture of a command list's recorded state into a StateGuardSnapshot before the
// module records its own work into the list, and the exactly-once restore afterwards. A capture
// succeeds only when the list's record proves the state completely for the current recording
// epoch; every failure leaves the list untouched and tells the caller to keep the game's frame
// native.
#pragma once

#include "intercept/d3d12/state_guard.h"
#include "intercept/d3d12/state_guard_types.h"

struct ID3D12GraphicsCommandList;

namespace qvn {

StateGuardStatus CaptureCommandListState(ID3D12GraphicsCommandList* list, StateGuardSnapshot* snapshot);
// One-shot: a second call on the same snapshot gives kStateGuardAlreadyRestored and touches nothing.
StateGuardStatus RestoreCommandListState(StateGuardSnapshot* snapshot);
// Re-applies one block's root signature and arguments on the list (foreign calls, not guarded here).
void ReapplyRootArguments(void* list, bool graphics, const SnapshotRootBlock& block);
// The list's mutation: 0 without a record, guard-reentry while a capture is active and nothing was
// recorded, else the first mutation of the epoch.
uint32_t GetCommandListMutation(const void* list);

struct StateRestoreScope {
  StateGuardSnapshot* snapshot;
  StateGuardStatus* status;  // may be null
};
// Restores a filled snapshot and stores the status; nothing for an empty one. Callers run it as
// the cleanup of CallWithCleanup around their owned recording, so that it also runs when a
// structured exception passes (destructors do not run then).
void RestoreStateOnScopeExit(StateRestoreScope* scope);

}  // namespace qvn
