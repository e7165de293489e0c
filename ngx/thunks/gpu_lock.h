// GpuLock: one process-wide re-entrant critical section over all owned GPU recording and the
// lifetime of the neural graph, with the thread's hold count in ThreadState::gpu_lock_depth.
// Entering raises the depth after the enter; leaving lowers it (when non-zero) before the leave,
// so an entry thunk can always return its thread to exactly the count it had on entry.
#pragma once

#include <cstdint>

#include "intercept/thread/thread_state.h"

namespace qvn {

void EnterGpuLock();
// Enters only when GpuLock is free or already this thread's (then the depth is raised as by
// EnterGpuLock); false, with nothing changed, while another thread holds it.
bool TryEnterGpuLock();
void LeaveGpuLock();
// While the thread's depth is above `saved_depth`: lower it by one and leave once.
void UnwindGpuLockToDepth(int32_t saved_depth);
// The same for `thread`, the calling thread's block; nothing is called when the depth is not above
// `saved_depth`.
void LeaveGpuLockToDepth(ThreadState* thread, int32_t saved_depth);
inline void UnwindGpuLockToDepth(ThreadState* thread, int32_t saved_depth) {
  if (thread->gpu_lock_depth > saved_depth) LeaveGpuLockToDepth(thread, saved_depth);
}

}  // namespace qvn
