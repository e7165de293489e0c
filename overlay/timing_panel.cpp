/*
 * Holds the page's copy of the callback timings and turns it into text. The switch sets the state,
 * the sync passes that state on to the timing block, and the refresh fills the summary that the
 * row formatter prints.
 */
#include "overlay/timing_panel.h"

#include <cstdio>

namespace qvn::overlay {

const char* const kTimingRowNames[kCallbackTimingSlots] = {"DXGI observer", "ReShade Present",
                                                           "ReShade FinishPresent"};

void SetTimingSwitch(TimingPanelState& state, bool enabled, uint64_t now_ms) {
  state.enabled = enabled;
  for (CallbackTimingSlotSummary& row : state.summary.slots) row = CallbackTimingSlotSummary{};
  state.last_refresh_ms = now_ms;
}

bool SyncCallbackTimingBlock(CallbackTimingStats* stats, TimingPanelState& state) {
  return ConfigureCallbackTimingOn(stats, state.enabled, state.frequency);
}

bool RefreshTimingSummary(CallbackTimingStats* stats, TimingPanelState& state, uint64_t now_ms) {
  if (!state.enabled) return false;
  // The first test keeps a clock that went backwards from wrapping the unsigned subtraction into a
  // huge age. After a refresh at 1000 the next is due at 6000.
  if (now_ms < state.last_refresh_ms || now_ms - state.last_refresh_ms < kTimingRefreshMs) return false;
  // On failure the refresh time stays as it was, so the next call tries again.
  if (!SnapshotCallbackTimingStatsOf(stats, &state.summary)) return false;
  state.last_refresh_ms = now_ms;
  return true;
}

void FormatTimingRow(char (&out)[kTimingRowBytes], const char* name, const CallbackTimingSlotSummary& row) {
  if (row.samples == 0) {
    std::snprintf(out, sizeof out, "%s: collecting (5-second refresh)", name);
    return;
  }
  std::snprintf(out, sizeof out, "%s: avg %.2f us | p95 <= %.2f us | p99 <= %.2f us | max %.2f us | samples %llu | dropped %llu",
                name, row.average_us, row.p95_us, row.p99_us, row.max_us, static_cast<unsigned long long>(row.samples),
                static_cast<unsigned long long>(row.dropped));
}

}  // namespace qvn::overlay
