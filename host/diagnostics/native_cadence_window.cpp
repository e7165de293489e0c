#include "host/diagnostics/native_cadence_window.h"

namespace qvn {

constinit NativeCadenceWindow NativeCadence{};

bool TryEnterNativeCadenceWindow(NativeCadenceWindow* window) { return window->busy.exchange(1) == 0; }

void LeaveNativeCadenceWindow(NativeCadenceWindow* window) { window->busy.store(0); }

bool CloseNativeCadenceWindow(NativeCadenceWindow* window, uint64_t now_ms, NativeCadenceSummary* summary) {
  if (!TryEnterNativeCadenceWindow(window)) return false;
  bool closed = false;
  if (window->window_start_ms == 0) {
    window->window_start_ms = now_ms == 0 ? 1 : now_ms;
  } else if (now_ms - window->window_start_ms >= kNativeCadenceWindowMs) {
    summary->window_ms = now_ms - window->window_start_ms;
    summary->dropped = window->dropped.exchange(0);
    summary->counters = window->counters;
    summary->handle_count = 0;
    for (const NativeCadenceHandleEntry& entry : window->counters.handles) summary->handle_count += entry.in_use;
    window->counters = NativeCadenceCounters{};
    window->window_start_ms = now_ms == 0 ? 1 : now_ms;
    closed = true;
  }
  LeaveNativeCadenceWindow(window);
  return closed;
}

}  // namespace qvn
