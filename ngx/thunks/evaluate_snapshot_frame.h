// The part of the Evaluate thunks that holds the command-list state snapshot in its stack frame:
// everything after the Frame Generation hot pass-through. Its source file is built without stack
// probes (the snapshot alone spans ten pages, and probing them on every evaluate costs more than
// the rest of the frame's bookkeeping), so the thunk commits the frame's stack first, which costs
// nothing once the thread's stack reaches that deep. Windows-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercept/d3d12/state_guard_types.h"
#include "platform/ngx_abi.h"

namespace qvn {

// The stack the snapshot frame needs committed below the thunk's stack pointer: the snapshot,
// the rest of the frame and a margin of two pages for the first frames below it (which grow the
// stack the ordinary way).
constexpr size_t kEvaluateSnapshotFrameStackBytes = sizeof(StateGuardSnapshot) + 8192;

// An evaluate that is not a Frame Generation pass-through: saves the thread's hook depth, GpuLock
// depth, borrow mark and current native command list, reserves the snapshot, calls the
// interceptor, then (also while an exception passes) restores a capture nobody restored, puts the
// thread's bookkeeping back and logs a failed restore. Returns the interceptor's result. Call it
// only after EnsureStackCommitted(kEvaluateSnapshotFrameStackBytes).
NVSDK_NGX_Result RunEvaluateWithSnapshot(size_t slot, uint32_t kind, ID3D12GraphicsCommandList* command_list,
                                         const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                                         void* progress_callback);

}  // namespace qvn
