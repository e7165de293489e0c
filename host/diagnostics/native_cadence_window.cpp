#include "host/diagnostics/native_cadence_window.h"

namespace qvn {

constinit NativeCadenceWindow NativeCadence{};

bool TryEnterNativeCadenceWindow(NativeCadenceWindow* window) { return window->busy.exchange(1) == 0; }

void LeaveNativeCadenceWindow(NativeCadenceWindow* window) { window->busy.store(0); }

bool CloseNativeCadenceWindow(NativeCadenceWindow* window, uint64_t now_ms, NativeCadenceSummary* summary) {
  if (!TryEnterNativeCadenceWindow(window)) return false;
  const uint64_t start = now_ms == 0 ? 1 : now_ms;  // 0 marks a window not started yet
  if (window->window_start_ms == 0 || now_ms < window->window_start_ms) {
    window->window_start_ms = start;
    LeaveNativeCadenceWindow(window);
    return false;
  }
  if (now_ms - window->window_start_ms < kNativeCadenceWindowMs) {
    LeaveNativeCadenceWindow(window);
    return false;
  }
  NativeCadenceCounters& live = window->counters;
  summary->counters = live;
  summary->window_ms = now_ms - window->window_start_ms;
  summary->dropped = window->dropped.exchange(0);
  // The reported entries: the live handles captured in this window, after any already reported.
  for (NativeCadenceHandleEntry& reported : summary->counters.handles) reported = NativeCadenceHandleEntry{};
  for (NativeCadenceHandleEntry& entry : live.handles) {
    if (entry.captured != 0 && summary->handle_count < kNativeCadenceHandleCount) {
      summary->counters.handles[summary->handle_count++] = entry;
    }
    // A handle keeps its identity and tracking state into the next window; its counters start over.
    entry.captured = 0;
    entry.same_primary_interval = 0;
    entry.jitter_changed = entry.jitter_unchanged = entry.jitter_missing = entry.jitter_zero = 0;
  }
  NativeCadenceHandleEntry kept[kNativeCadenceHandleCount];
  for (size_t i = 0; i < kNativeCadenceHandleCount; ++i) kept[i] = live.handles[i];
  live = NativeCadenceCounters{};
  for (size_t i = 0; i < kNativeCadenceHandleCount; ++i) live.handles[i] = kept[i];
  window->window_start_ms = start;
  LeaveNativeCadenceWindow(window);
  return true;
}

}  // namespace qvn
