// Built with -mno-stack-arg-probe: this file holds the one large frame that relies on the thunk
// committing its stack beforehand (see evaluate_snapshot_frame.h). Add no other function with a
// frame above a page here, and no variable-length array or alloca.
#include <windows.h>

#include <new>

#include "host/log.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/thread/thread_state.h"
#include "ngx/thunks/evaluate_snapshot_frame.h"
#include "ngx/thunks/gpu_lock.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "ngx/thunks/state_guard_reserve.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

struct EvaluateFrame {
  // What the interceptor reads; its thread is the one that entered, and the cleanup runs on that
  // thread, also during an unwind.
  EvaluateEntry entry;
  int32_t saved_evaluate_depth;
  int32_t saved_gpu_depth;
  BorrowScopeMark mark;
  ID3D12GraphicsCommandList* saved_command_list;
  StateGuardStatus status;
  NVSDK_NGX_Result result;
};

void CallInterceptor(void* context) {
  EvaluateFrame* f = static_cast<EvaluateFrame*>(context);
  f->result = InterceptD3D12Evaluate(f->entry);
}

void RestoreThread(void* context) {
  EvaluateFrame* f = static_cast<EvaluateFrame*>(context);
  // A capture the interceptor did not restore itself is restored here, exactly once.
  RestorePendingSnapshot(f->entry.snapshot, &f->status);
  ThreadState* thread = f->entry.thread;
  thread->current_native_command_list = f->saved_command_list;
  // Borrows are released only from a non-empty list.
  if (thread->borrowed_reference_count != 0) ReleaseBorrowsSinceMark(f->mark);
  UnwindGpuLockToDepth(thread, f->saved_gpu_depth);
  thread->evaluate_hook_depth = f->saved_evaluate_depth;
}

}  // namespace

NVSDK_NGX_Result RunEvaluateWithSnapshot(size_t slot, uint32_t kind, ID3D12GraphicsCommandList* command_list,
                                         const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                                         void* progress_callback) {
  ThreadState* thread = CurrentThreadState();
  // Reserved, not cleared: an empty snapshot is its tag and restore state.
  StateGuardSnapshot snapshot;
  ReserveEmptySnapshot(&snapshot);
  // Filled field by field: nothing of it is cleared first either.
  EvaluateFrame frame;
  frame.entry = EvaluateEntry{slot,      kind,          command_list, handle, parameters, progress_callback,
                              &snapshot, &frame.status, thread};
  frame.saved_evaluate_depth = thread->evaluate_hook_depth;
  frame.saved_gpu_depth = thread->gpu_lock_depth;
  ::new (&frame.mark) BorrowScopeMark(TakeBorrowScopeMark(thread));  // returned straight into the frame
  frame.saved_command_list = thread->current_native_command_list;
  frame.status = kStateGuardAlreadyRestored;
  frame.result = NVSDK_NGX_Result_FAIL_PlatformError;
  CallWithCleanup(&CallInterceptor, &RestoreThread, &frame);
  if (frame.status != kStateGuardSuccess && frame.status != kStateGuardAlreadyRestored &&
      NoteSnapshotRestoreFailure()) {
    WriteLogLine("D3D12 command-list state restore failed: %s; this recording epoch is quarantined until a successful "
                 "Reset",
                 StateGuardStatusName(frame.status));
  }
  return frame.result;
}

}  // namespace qvn
