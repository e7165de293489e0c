/*
 * Checks the timing panel from its switch to its text. Syncing brings the shared block in line
 * with the panel's switch and frequency, refreshing takes the block's samples into the panel's
 * summary every five seconds, and formatting turns a summary row into a line. The block is guarded
 * by a busy flag that the panel only tries to take, so a sync or refresh that finds it held
 * changes nothing and leaves the work to a later draw. A generation of 0 means timing is off.
 */
#include "overlay/timing_panel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace qvn;
using namespace qvn::overlay;

// A block with something in every slot and dropped counter, as a busy session leaves it.
void Fill(CallbackTimingStats& stats, uint64_t frequency, uint64_t generation) {
  stats.frequency = frequency;
  stats.generation.store(generation);
  // Each value only has to be non-zero, and each field written here is one that Cleared looks at.
  // Keep the two functions in step.
  for (uint32_t i = 0; i < kCallbackTimingSlots; ++i) {
    stats.slots[i].count = 7;
    stats.slots[i].bins[3] = 7;
    stats.slots[i].sum_ticks = 40.0;
    stats.slots[i].max_ticks = 7;
    stats.dropped[i].store(2);
  }
}

// Looks at bin 3 alone because Fill writes no other. One leftover value is enough for false, so a
// false result shows that no full reset took place, not that the block is untouched.
bool Cleared(const CallbackTimingStats& stats) {
  for (uint32_t i = 0; i < kCallbackTimingSlots; ++i) {
    if (stats.slots[i].count != 0 || stats.slots[i].bins[3] != 0 || stats.slots[i].sum_ticks != 0.0 ||
        stats.slots[i].max_ticks != 0 || stats.dropped[i].load() != 0) {
      return false;
    }
  }
  return true;
}

// The block counts as on when its generation is not 0, the panel when its switch is on and its
// frequency is known. A reset is due when these differ or the two frequencies do. With the switch
// on, both frequencies 0 and generation 9, the block is on but the panel counts as off, so the
// block is cleared and its generation becomes 0.
TEST(TimingPanelSync, ResetsOnlyWhenFrequencyOrOnOffDisagree) {
  const struct {
    const char* name;
    uint64_t block_frequency, block_generation;
    bool on;
    uint64_t panel_frequency;
    bool reset;
    bool block_on_after;
  } cases[] = {
      {"in step while off", 1000, 0, false, 1000, false, false},
      {"in step while on", 1000, 9, true, 1000, false, true},
      {"switched on", 1000, 0, true, 1000, true, true},
      {"switched off", 1000, 9, false, 1000, true, false},
      {"frequency changed while on", 999, 9, true, 1000, true, true},
      {"frequency changed while off", 0, 0, false, 1000, true, false},
      {"on without a known frequency counts as off", 0, 9, true, 0, true, false},
      {"on without a known frequency, already off", 0, 0, true, 0, false, false},
  };
  for (const auto& c : cases) {
    CallbackTimingStats stats{};
    Fill(stats, c.block_frequency, c.block_generation);
    TimingPanelState panel;
    panel.enabled = c.on;
    panel.frequency = c.panel_frequency;
    // A starting value that shows whether a generation was drawn: any reset moves it to 42, even
    // one that switches the block off.
    stats.generation_source = 41;
    ASSERT_TRUE(SyncCallbackTimingBlock(&stats, panel)) << c.name;
    EXPECT_EQ(0u, stats.busy.load()) << c.name;
    EXPECT_EQ(c.panel_frequency, stats.frequency) << c.name;
    EXPECT_EQ(c.reset, Cleared(stats)) << c.name;
    EXPECT_EQ(c.reset ? 42u : 41u, stats.generation_source) << c.name;
    if (c.reset) {
      // Switching off stores 0, although the source has moved on.
      EXPECT_EQ(c.block_on_after ? 42u : 0u, stats.generation.load()) << c.name;
    } else {
      EXPECT_EQ(c.block_generation, stats.generation.load()) << c.name;
    }
  }
}

TEST(TimingPanelSync, HeldTryLockSkipsTheDraw) {
  CallbackTimingStats stats{};
  // Generation 0 with the panel on means a reset is due, so an unchanged block proves that the
  // held flag stopped it.
  Fill(stats, 1000, 0);
  stats.busy.store(1);
  TimingPanelState panel;
  panel.enabled = true;
  panel.frequency = 1000;
  EXPECT_FALSE(SyncCallbackTimingBlock(&stats, panel));
  EXPECT_EQ(1u, stats.busy.load());  // still the holder's
  EXPECT_EQ(0u, stats.generation.load());
  EXPECT_EQ(0u, stats.generation_source);
  EXPECT_FALSE(Cleared(stats));
  // The next draw with the block free catches up.
  stats.busy.store(0);
  EXPECT_TRUE(SyncCallbackTimingBlock(&stats, panel));
  // The source was still 0, so the first reset draws generation 1.
  EXPECT_EQ(1u, stats.generation.load());
}

TEST(TimingPanelSync, EachSwitchOnStartsAFreshGenerationThatDiscardsOlderProbes) {
  CallbackTimingStats stats{};
  TimingPanelState panel;
  panel.frequency = 1000;
  // One below the maximum, so the first switch-on draws the largest generation and the next reset
  // has to wrap.
  stats.generation_source = UINT64_MAX - 1;
  SetTimingSwitch(panel, true, 0);
  ASSERT_TRUE(SyncCallbackTimingBlock(&stats, panel));
  EXPECT_EQ(UINT64_MAX, stats.generation.load());

  // A callback is under way when the user switches off and on again.
  static int64_t counter = 100;
  // The counter is static so that this lambda can read it without a capture.
  auto read = [](int64_t* v) {
    *v = counter;
    return true;
  };
  CallbackTimingProbe probe;
  // The probe starts under generation UINT64_MAX.
  StartCallbackTimingProbeWith(&stats, kTimingSlotPresent, &probe, read);
  SetTimingSwitch(panel, false, 0);
  // Switching off wraps the source from its maximum to 1 and stores generation 0; switching on
  // again then draws 2.
  ASSERT_TRUE(SyncCallbackTimingBlock(&stats, panel));
  SetTimingSwitch(panel, true, 0);
  ASSERT_TRUE(SyncCallbackTimingBlock(&stats, panel));
  // The block's generation wrapped past its maximum to 1, never to 0, and moved at each change.
  EXPECT_EQ(2u, stats.generation.load());
  // The callback ends 50 ticks after it began, a valid duration, so only the changed generation
  // can keep it from being counted.
  counter = 150;
  RecordCallbackTimingSampleWith(probe, read);
  EXPECT_EQ(0u, stats.slots[kTimingSlotPresent].count);
}

TEST(TimingPanelRefresh, NoSnapshotBeforeFiveSecondsAndNoneWhileOffOrBusy) {
  CallbackTimingStats stats{};
  TimingPanelState panel;
  // One tick is one microsecond, so the 3 ticks stored below must come out as 3.0 us.
  panel.frequency = 1000000;
  SetTimingSwitch(panel, true, 10000);
  ASSERT_TRUE(SyncCallbackTimingBlock(&stats, panel));
  // Filled in after the sync, whose reset would have cleared these values.
  stats.slots[kTimingSlotPresent].count = 1;
  stats.slots[kTimingSlotPresent].bins[2] = 1;
  stats.slots[kTimingSlotPresent].sum_ticks = 3;
  stats.slots[kTimingSlotPresent].max_ticks = 3;

  // Switched on at 10000, the first refresh is due at 15000; here 4999 ms have passed.
  EXPECT_FALSE(RefreshTimingSummary(&stats, panel, 14999));
  // Plain unsigned subtraction, 9000 - 10000, would wrap to a huge elapsed time and look overdue.
  EXPECT_FALSE(RefreshTimingSummary(&stats, panel, 9000));  // a clock behind the refresh time
  EXPECT_EQ(0u, panel.summary.slots[kTimingSlotPresent].samples);
  EXPECT_EQ(1u, stats.slots[kTimingSlotPresent].count);  // not taken

  stats.busy.store(1);
  EXPECT_FALSE(RefreshTimingSummary(&stats, panel, 15000));
  EXPECT_EQ(10000u, panel.last_refresh_ms);  // tried again at the next draw
  stats.busy.store(0);

  EXPECT_TRUE(RefreshTimingSummary(&stats, panel, 15000));
  EXPECT_EQ(15000u, panel.last_refresh_ms);
  EXPECT_EQ(1u, panel.summary.slots[kTimingSlotPresent].samples);
  EXPECT_DOUBLE_EQ(3.0, panel.summary.slots[kTimingSlotPresent].max_us);
  // The wait now runs from 15000, so 19999 is again one millisecond short.
  EXPECT_FALSE(RefreshTimingSummary(&stats, panel, 19999));

  // Switching clears the rows and restarts the wait; off takes no snapshot at all.
  SetTimingSwitch(panel, false, 30000);
  // The switch itself empties the rows; no sync has run since.
  EXPECT_EQ(0u, panel.summary.slots[kTimingSlotPresent].samples);
  EXPECT_FALSE(RefreshTimingSummary(&stats, panel, 90000));
}

TEST(TimingPanelRows, TextsWithAndWithoutSamples) {
  CallbackTimingSlotSummary measured{};
  measured.samples = 1234;
  measured.dropped = 5;
  measured.average_us = 12.345;
  measured.p95_us = 25.5;
  measured.p99_us = 51.1;
  measured.max_us = 80.0;
  // No samples but three drops: the row still says it is collecting, because the sample count
  // alone picks the text, and the drops are not shown.
  CallbackTimingSlotSummary dropped_only{};
  dropped_only.dropped = 3;
  const struct {
    const char* name;
    CallbackTimingSlotSummary row;
    const char* text;
  } cases[] = {
      {"ReShade Present", measured,
       "ReShade Present: avg 12.35 us | p95 <= 25.50 us | p99 <= 51.10 us | max 80.00 us | samples 1234 | dropped 5"},
      {"ReShade FinishPresent", dropped_only, "ReShade FinishPresent: collecting (5-second refresh)"},
      {"DXGI observer", CallbackTimingSlotSummary{}, "DXGI observer: collecting (5-second refresh)"},
  };
  for (const auto& c : cases) {
    char text[kTimingRowBytes];
    FormatTimingRow(text, c.name, c.row);
    EXPECT_EQ(std::string(c.text), text);
  }
  // Pins each name to its index, so reordering the table fails here.
  EXPECT_STREQ("DXGI observer", kTimingRowNames[0]);
  EXPECT_STREQ("ReShade Present", kTimingRowNames[1]);
  EXPECT_STREQ("ReShade FinishPresent", kTimingRowNames[2]);
}

}  // namespace
