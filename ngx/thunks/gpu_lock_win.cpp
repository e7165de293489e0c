/*
 * Keeps the thread's depth count in step with its holds on the critical section, so an unwind
 * knows how many to give back.
 */
#include "ngx/thunks/gpu_lock.h"

#include <windows.h>

#include "host/locks.h"
#include "intercept/thread/thread_state.h"

namespace qvn {

void EnterGpuLock() {
  EnterCriticalSection(&GpuLock);
  ++CurrentThreadState()->gpu_lock_depth;
}

bool TryEnterGpuLock() {
  if (TryEnterCriticalSection(&GpuLock) == 0) return false;
  ++CurrentThreadState()->gpu_lock_depth;
  return true;
}

void LeaveGpuLock() {
  ThreadState* state = CurrentThreadState();
  if (state->gpu_lock_depth != 0) --state->gpu_lock_depth;
  LeaveCriticalSection(&GpuLock);
}

void UnwindGpuLockToDepth(int32_t saved_depth) { LeaveGpuLockToDepth(CurrentThreadState(), saved_depth); }

void LeaveGpuLockToDepth(ThreadState* state, int32_t saved_depth) {
  // From depth 3 to a saved depth of 1, this leaves twice, each time giving up one recursive hold.
  while (state->gpu_lock_depth > saved_depth) {
    --state->gpu_lock_depth;
    LeaveCriticalSection(&GpuLock);
  }
}

}  // namespace qvn
