// Whether code run on a thread of its own waits for a critical section that the test's thread
// holds. The test's thread takes the lock, starts the thread and watches until the lock records a
// second thread arriving or `passed` (an event the code under test sets once it is past the
// lock) is set; then it leaves the lock and joins the thread. Windows only.
#pragma once

#include <windows.h>

namespace qvntest {

struct LockWaitOutcome {
  bool waited_for_lock = false;     // the other thread arrived at the lock before `passed`
  bool passed_while_held = false;   // `passed` was set while the test's thread held the lock
  bool passed_after_release = false;
};

inline LockWaitOutcome RunWhileLockHeld(CRITICAL_SECTION& lock, HANDLE passed, void (*run)()) {
  LockWaitOutcome outcome;
  EnterCriticalSection(&lock);
  // The holder never changes the lock's count again; a thread arriving at the lock does.
  const LONG held = __atomic_load_n(&lock.LockCount, __ATOMIC_SEQ_CST);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        reinterpret_cast<void (*)()>(p)();
        return 0;
      },
      reinterpret_cast<void*>(run), 0, nullptr);
  while (thread != nullptr) {
    if (WaitForSingleObject(passed, 1) == WAIT_OBJECT_0) {
      outcome.passed_while_held = true;
      break;
    }
    if (__atomic_load_n(&lock.LockCount, __ATOMIC_SEQ_CST) != held) {
      outcome.waited_for_lock = true;
      outcome.passed_while_held = WaitForSingleObject(passed, 0) == WAIT_OBJECT_0;
      break;
    }
  }
  LeaveCriticalSection(&lock);
  outcome.passed_after_release = WaitForSingleObject(passed, 30000) == WAIT_OBJECT_0;
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  return outcome;
}

}  // namespace qvntest
