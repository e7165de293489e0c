// How long the host's present and finish_present callbacks take: a log2 histogram per callback,
// guarded by a try-lock that a busy thread never waits on (it drops its sample and counts it).
// The probe opens at the top of a timed callback and records when the callback leaves, also when
// an exception unwinds it. Platform-neutral: the performance counter is read by the caller
// (callback_timing_win.h has the forms that read it).
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

constexpr uint32_t kCallbackTimingSlots = 3;  // 0 "DXGI observer", 1 "ReShade Present", 2 "ReShade FinishPresent"
constexpr uint32_t kCallbackTimingBins = 65;
constexpr uint32_t kTimingSlotPresent = 1;
constexpr uint32_t kTimingSlotFinishPresent = 2;

struct CallbackTimingSlot {
  uint64_t bins[kCallbackTimingBins];
  uint64_t count;
  double sum_ticks;
  uint64_t max_ticks;
};

struct CallbackTimingStats {
  std::atomic<uint32_t> busy;
  std::atomic<uint64_t> generation;  // 0: timing off
  std::atomic<uint64_t> dropped[kCallbackTimingSlots];
  CallbackTimingSlot slots[kCallbackTimingSlots];
  uint64_t frequency;
  uint64_t generation_source;
};

struct CallbackTimingProbe {
  CallbackTimingStats* stats;
  uint32_t slot;
  uint64_t generation;  // 0: nothing is recorded
  int64_t start;
};

struct CallbackTimingSlotSummary {
  uint64_t samples;
  uint64_t dropped;
  double average_us, p95_us, p99_us, max_us;
};

struct CallbackTimingSummary {
  CallbackTimingSlotSummary slots[kCallbackTimingSlots];
  uint64_t frequency;
};

extern CallbackTimingStats CallbackTiming;

// The bin of a duration of `ticks`: 0 for 0, else floor(log2 ticks) + 1.
uint32_t CallbackTimingBin(uint64_t ticks);
// The largest duration bin `bin` holds.
uint64_t CallbackTimingBinUpperEdge(uint32_t bin);

// The probe's fields at the top of a callback. `read_counter` is called only while timing is on;
// it returns false (or a negative value) when the counter cannot be read.
void StartCallbackTimingProbeWith(CallbackTimingStats* stats, uint32_t slot, CallbackTimingProbe* probe,
                                  bool (*read_counter)(int64_t* value));
// The probe's exit, with the counter read the same way.
void RecordCallbackTimingSampleWith(const CallbackTimingProbe& probe, bool (*read_counter)(int64_t* value));

// Timing is on when enabled with a known (non-zero) frequency. A block whose frequency differs, or
// whose enable generation disagrees with on/off, is cleared and moved to the next generation of
// its own source (never 0). False when the block was busy: nothing was done.
bool ConfigureCallbackTimingOn(CallbackTimingStats* stats, bool enabled, uint64_t frequency);
// False when the block was busy. Clears the slots it reports.
bool SnapshotCallbackTimingStatsOf(CallbackTimingStats* stats, CallbackTimingSummary* summary);

}  // namespace qvn
