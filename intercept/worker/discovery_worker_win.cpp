// The discovery worker's thread loop and the system calls of the signal paths.
#include <windows.h>

#include "host/log.h"
#include "intercept/discovery.h"

namespace qvn {

const DiscoverySystem& WindowsDiscoverySystem() {
  static const DiscoverySystem system{
      [](void* event) { SetEvent(static_cast<HANDLE>(event)); },
      [] { return static_cast<uint32_t>(GetLastError()); },
      [](uint32_t value) { SetLastError(value); },
      [] { return static_cast<uint64_t>(GetTickCount64()); },
  };
  return system;
}

namespace {
// The worker starts once per process, so its stop line is written at most once.
LogSiteCounter g_worker_stop_line;
}  // namespace

void ResetDiscoveryWorkerStopLineForTesting() { g_worker_stop_line.ResetForTesting(); }

DWORD RunDiscoveryWorkerLoop(SmartDiscoveryStateRecord& state, const DiscoveryWorkerLoopConfig& config) {
  state.worker_thread_id.store(GetCurrentThreadId());
  state.worker_state.store(kWorkerRunning);
  for (;;) {
    HANDLE event = static_cast<HANDLE>(state.event.load());
    if (event == nullptr) break;
    const bool settled = config.is_settled != nullptr && config.is_settled();
    const DWORD result = WaitForSingleObject(event, settled ? config.settled_period_ms : config.unsettled_period_ms);
    if (result == WAIT_TIMEOUT) {
      config.run_pass(true);
    } else if (result == WAIT_OBJECT_0) {
      config.run_pass(false);
    } else {
      // Without the worker no later load is hooked; say so instead of ending silently.
      const DWORD error = GetLastError();
      if (g_worker_stop_line.NextFirstOnly(1)) {
        WriteLogLine("smart-discovery worker stopped: event wait result=0x%08lX win32=%lu; late-load discovery "
                     "is unavailable; existing hooks stay in force",
                     result, error);
      }
      break;
    }
  }
  state.worker_thread_id.store(0);
  state.worker_state.store(kWorkerExited);
  return 0;
}

}  // namespace qvn
