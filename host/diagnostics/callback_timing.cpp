/*
 * Sorts callback durations, in counter ticks, into power-of-two bins and later turns them into
 * averages, maxima and percentiles in microseconds. A probe copies the block's generation at its
 * start, and its sample counts only if that generation is still current at the end, so one begun
 * before a reconfiguration is discarded. Recording, configuring and snapshotting each claim the
 * busy flag with a single exchange and give up if it is taken.
 */
#include "host/diagnostics/callback_timing.h"

#include <cstring>

namespace qvn {

constinit CallbackTimingStats CallbackTiming{};

uint32_t CallbackTimingBin(uint64_t ticks) {
  // 5 ticks take three shifts to reach 0, so they land in bin 3, which holds 4 to 7; the largest
  // 64-bit value lands in bin 64, the last.
  if (ticks == 0) return 0;
  uint32_t bin = 0;
  while (ticks != 0) {
    ++bin;
    ticks >>= 1;
  }
  return bin;  // floor(log2 ticks) + 1
}

uint64_t CallbackTimingBinUpperEdge(uint32_t bin) {
  if (bin == 0) return 0;
  // Shifting a 64-bit value by 64 is undefined, so the top bin is answered separately.
  if (bin >= 64) return UINT64_MAX;
  return (uint64_t{1} << bin) - 1;
}

void StartCallbackTimingProbeWith(CallbackTimingStats* stats, uint32_t slot, CallbackTimingProbe* probe,
                                  bool (*read_counter)(int64_t* value)) {
  probe->stats = stats;
  probe->slot = slot;
  probe->generation = stats->generation.load();
  probe->start = 0;
  if (probe->generation == 0) return;
  int64_t now = 0;
  if (!read_counter(&now) || now < 0) {
    // Closes the probe, so that its exit returns at once instead of measuring from a start of 0.
    probe->generation = 0;
    return;
  }
  probe->start = now;
}

void RecordCallbackTimingSampleWith(const CallbackTimingProbe& probe, bool (*read_counter)(int64_t* value)) {
  if (probe.generation == 0 || probe.stats == nullptr) return;
  int64_t now = 0;
  if (!read_counter(&now) || now < probe.start) return;
  if (probe.slot >= kCallbackTimingSlots) return;
  CallbackTimingStats* stats = probe.stats;
  if (stats->generation.load() != probe.generation) return;
  if (stats->busy.exchange(1) != 0) {
    if (stats->generation.load() == probe.generation) stats->dropped[probe.slot].fetch_add(1);
    return;
  }
  // Checked again under the flag: a reconfiguration may have cleared the slots since the first
  // check.
  if (stats->generation.load() == probe.generation) {
    const uint64_t d = static_cast<uint64_t>(now) - static_cast<uint64_t>(probe.start);
    CallbackTimingSlot& slot = stats->slots[probe.slot];
    ++slot.count;
    ++slot.bins[CallbackTimingBin(d)];
    slot.sum_ticks += static_cast<double>(d);
    if (d > slot.max_ticks) slot.max_ticks = d;
  }
  stats->busy.store(0);
}

bool ConfigureCallbackTimingOn(CallbackTimingStats* stats, bool enabled, uint64_t frequency) {
  if (stats->busy.exchange(1) != 0) return false;
  const bool wanted = enabled && frequency != 0;
  // Repeating the current setting keeps the samples gathered so far.
  if (frequency == stats->frequency && (stats->generation.load() != 0) == wanted) {
    stats->busy.store(0);
    return true;
  }
  // Goes to 0 before the clearing, so probes starting meanwhile stay closed.
  stats->generation.store(0);
  std::memset(static_cast<void*>(stats->slots), 0, sizeof stats->slots);
  for (std::atomic<uint64_t>& d : stats->dropped) d.store(0);
  stats->frequency = frequency;
  stats->generation_source = stats->generation_source == UINT64_MAX ? 1 : stats->generation_source + 1;
  if (wanted) stats->generation.store(stats->generation_source);
  stats->busy.store(0);
  return true;
}

namespace {

// The p-th percentile's bin by the running total, as the smaller of its upper edge and the
// maximum; the maximum when no bin reaches the target.
uint64_t PercentileTicks(const CallbackTimingSlot& slot, uint64_t p) {
  const uint64_t n = slot.count;
  // With n = 250 and p = 95: 48 + 190 = 238, the ceiling of 237.5.
  const uint64_t target = (n % 100 * p + 99) / 100 + (n / 100) * p;  // ceil(p * n / 100) without overflow
  uint64_t total = 0;
  for (uint32_t bin = 0; bin < kCallbackTimingBins; ++bin) {
    total += slot.bins[bin];
    if (total >= target) {
      const uint64_t edge = CallbackTimingBinUpperEdge(bin);
      // A lone sample of 5 ticks has the bin edge 7, so the maximum, 5, is returned.
      return edge < slot.max_ticks ? edge : slot.max_ticks;
    }
  }
  return slot.max_ticks;
}

}  // namespace

bool SnapshotCallbackTimingStatsOf(CallbackTimingStats* stats, CallbackTimingSummary* summary) {
  if (stats->busy.exchange(1) != 0) return false;
  CallbackTimingSlot slots[kCallbackTimingSlots];
  std::memcpy(static_cast<void*>(slots), stats->slots, sizeof slots);
  std::memset(static_cast<void*>(stats->slots), 0, sizeof stats->slots);
  const uint64_t f = stats->frequency;
  uint64_t dropped[kCallbackTimingSlots];
  // Recorders add drops without holding the flag; the exchange reads and clears in one step, so
  // none is lost.
  for (uint32_t i = 0; i < kCallbackTimingSlots; ++i) dropped[i] = stats->dropped[i].exchange(0);
  // Released before the arithmetic below, which works on the local copies, to keep recorders from
  // dropping samples meanwhile.
  stats->busy.store(0);

  *summary = CallbackTimingSummary{};
  summary->frequency = f;
  for (uint32_t i = 0; i < kCallbackTimingSlots; ++i) {
    CallbackTimingSlotSummary& out = summary->slots[i];
    out.dropped = dropped[i];
    const CallbackTimingSlot& slot = slots[i];
    out.samples = slot.count;
    if (slot.count == 0 || f == 0) continue;
    const double x = 1000000.0 / static_cast<double>(f);
    out.average_us = slot.sum_ticks / static_cast<double>(slot.count) * x;
    out.max_us = static_cast<double>(slot.max_ticks) * x;
    out.p95_us = static_cast<double>(PercentileTicks(slot, 95)) * x;
    out.p99_us = static_cast<double>(PercentileTicks(slot, 99)) * x;
  }
  return true;
}

}  // namespace qvn
