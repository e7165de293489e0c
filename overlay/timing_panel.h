// The "Present callback CPU timing" block of the Diagnostics page: the timing switch, keeping the
// process's callback timing block in step with it, the five-second summary refresh and the row
// texts. Platform-neutral: the clock and the counter frequency come from the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/diagnostics/callback_timing.h"

namespace qvn::overlay {

constexpr uint64_t kTimingRefreshMs = 5000;
constexpr std::size_t kTimingRowBytes = 256;

// Names of the summary rows, by timing slot.
extern const char* const kTimingRowNames[kCallbackTimingSlots];

struct TimingPanelState {
  bool enabled = false;         // the timing switch
  uint64_t last_refresh_ms = 0;
  bool frequency_read = false;  // the counter frequency is read once
  uint64_t frequency = 0;       // 0: not known
  CallbackTimingSummary summary{};
};

// The switch was changed by the user: the summary rows are cleared and the refresh time restarts.
void SetTimingSwitch(TimingPanelState& state, bool enabled, uint64_t now_ms);

// Brings the block in line with the switch through ConfigureCallbackTimingOn: timing is on when
// the switch is set and the frequency is known. False when the block was busy (nothing done this
// time).
bool SyncCallbackTimingBlock(CallbackTimingStats* stats, TimingPanelState& state);

// With the switch on and at least five seconds since the last refresh, takes a snapshot into the
// summary; true when one was taken (the refresh time is then renewed).
bool RefreshTimingSummary(CallbackTimingStats* stats, TimingPanelState& state, uint64_t now_ms);

// The text of one summary row.
void FormatTimingRow(char (&out)[kTimingRowBytes], const char* name, const CallbackTimingSlotSummary& row);

}  // namespace qvn::overlay
