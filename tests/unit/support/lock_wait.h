// Whether code run on a thread of its own waits for a critical section that the test's thread
// holds. The test's thread takes the lock, starts the thread and waits for `arrived` (an event the
// code under test sets just before it waits for the lock); while it still holds the lock it then
// gives `passed` (an event the code sets once it is past the lock) a moment to come, which it never
// may; then it leaves the lock and joins the thread. Windows only.
#pragma once

#include <windows.h>

namespace qvntest {

struct LockWaitOutcome {
  bool arrived_while_held = false;  // the other thread came to the lock while the test held it
  bool passed_while_held = false;   // `passed` was set while the test's thread held the lock
  bool passed_after_release = false;
};

inline LockWaitOutcome RunWhileLockHeld(CRITICAL_SECTION& lock, HANDLE arrived, HANDLE passed, void (*run)()) {
  LockWaitOutcome outcome;
  EnterCriticalSection(&lock);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        reinterpret_cast<void (*)()>(p)();
        return 0;
      },
      reinterpret_cast<void*>(run), 0, nullptr);
  if (thread != nullptr) {
    outcome.arrived_while_held = WaitForSingleObject(arrived, 30000) == WAIT_OBJECT_0;
    // Code that skipped the lock is past it within a moment; code that waits for it never is, so
    // this wait decides nothing for correct code.
    HANDLE passed_or_ended[2] = {passed, thread};
    outcome.passed_while_held =
        WaitForMultipleObjects(2, passed_or_ended, FALSE, 250) == WAIT_OBJECT_0 ||
        WaitForSingleObject(passed, 0) == WAIT_OBJECT_0;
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
