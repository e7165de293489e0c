/*
 * Checks the callback timing on a stats block and a fake counter that the test owns, so the
 * elapsed ticks are chosen exactly. Sample opens a probe, moves the counter forward and records,
 * and the tests then read the slots directly or through a snapshot that also clears them. Timing
 * must be configured on, with a nonzero frequency, before a sample counts. The counter and its
 * flags are globals, which SetUp resets before each fixture test.
 */
#include "host/diagnostics/callback_timing.h"

#include <gtest/gtest.h>

namespace {

using namespace qvn;

// The counter the probes read: a value the test sets, and how often it was read.
int64_t g_counter = 0;
int g_reads = 0;
bool g_counter_fails = false;
// The value is stored even on failure, so only the return value tells the caller that the read was
// bad.
bool ReadCounter(int64_t* value) {
  ++g_reads;
  *value = g_counter;
  return !g_counter_fails;
}

class CallbackTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Well above zero, so a test can step the counter back by one and still have a positive value.
    g_counter = 1000;
    g_reads = 0;
    g_counter_fails = false;
  }
  // One timed callback of `ticks` on `slot`.
  void Sample(uint32_t slot, uint64_t ticks) {
    CallbackTimingProbe probe;
    StartCallbackTimingProbeWith(&stats_, slot, &probe, &ReadCounter);
    // The counter moves only between the two reads, so the recorded difference is exactly `ticks`.
    g_counter += static_cast<int64_t>(ticks);
    RecordCallbackTimingSampleWith(probe, &ReadCounter);
  }
  CallbackTimingStats stats_{};
};


// The bin is the bit length of the tick count: bin 0 holds just 0, and bin n holds 2^(n-1) to 2^n
// - 1. 1000 lies in 512..1023, hence bin 10.
TEST(CallbackTimingBins, EdgesOfTheLog2Bins) {
  const struct {
    uint64_t ticks;
    uint32_t bin;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {511, 9}, {512, 10}, {1000, 10}, {1023, 10}, {1024, 11},
               {UINT64_MAX, 64}, {uint64_t{1} << 63, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(CallbackTimingBin(c.ticks), c.bin) << c.ticks;
    EXPECT_LE(c.ticks, CallbackTimingBinUpperEdge(c.bin)) << c.ticks;
    // Bin 0 has no bin below it. For the others the two edge checks together pin the value to one
    // bin.
    if (c.bin > 0) {
      EXPECT_GT(c.ticks, CallbackTimingBinUpperEdge(c.bin - 1)) << c.ticks;
    }
  }
  EXPECT_EQ(CallbackTimingBinUpperEdge(10), 1023u);
  // 2^64 - 1 cannot be formed by shifting a 64-bit one by 64, so the last bin is an edge case of
  // its own.
  EXPECT_EQ(CallbackTimingBinUpperEdge(64), UINT64_MAX);
}

TEST_F(CallbackTimingTest, OffReadsNoCounterAndRecordsNothing) {
  Sample(kTimingSlotPresent, 5);
  EXPECT_EQ(g_reads, 0);
  ConfigureCallbackTimingOn(&stats_, true, 0);  // no frequency: stays off
  Sample(kTimingSlotPresent, 5);
  EXPECT_EQ(g_reads, 0);
  EXPECT_EQ(stats_.slots[1].count, 0u);
}

TEST_F(CallbackTimingTest, SamplesLandInTheirBinsAndTheSnapshotClearsThem) {
  ConfigureCallbackTimingOn(&stats_, true, 1000000);  // one tick per microsecond
  Sample(kTimingSlotPresent, 0);
  Sample(kTimingSlotPresent, 1);
  Sample(kTimingSlotFinishPresent, 1000);
  EXPECT_EQ(stats_.slots[1].bins[0], 1u);
  EXPECT_EQ(stats_.slots[1].bins[1], 1u);
  EXPECT_EQ(stats_.slots[2].bins[10], 1u);
  CallbackTimingSummary s;
  ASSERT_TRUE(SnapshotCallbackTimingStatsOf(&stats_, &s));
  EXPECT_EQ(s.frequency, 1000000u);
  EXPECT_EQ(s.slots[0].samples, 0u);
  EXPECT_EQ(s.slots[1].samples, 2u);
  // Ticks 0 and 1 average to 0.5, so the mean is not rounded to whole ticks.
  EXPECT_DOUBLE_EQ(s.slots[1].average_us, 0.5);
  EXPECT_DOUBLE_EQ(s.slots[1].max_us, 1.0);
  EXPECT_EQ(s.slots[2].samples, 1u);
  EXPECT_DOUBLE_EQ(s.slots[2].p99_us, 1000.0) << "the bin edge 1023 is capped by the maximum";
  // The first snapshot emptied the slots. With no samples the average is 0.0, not a division by
  // zero.
  ASSERT_TRUE(SnapshotCallbackTimingStatsOf(&stats_, &s));
  EXPECT_EQ(s.slots[1].samples, 0u);
  EXPECT_DOUBLE_EQ(s.slots[1].average_us, 0.0);
}

// 100 samples, 90 in bin 2 and 10 in bin 5: both percentiles are bin 5's edge (31 ticks) or the
// maximum when that is smaller.
TEST_F(CallbackTimingTest, PercentilesByRunningTotal) {
  for (uint64_t longest : {40ull, 20ull}) {
    SCOPED_TRACE(longest);
    ConfigureCallbackTimingOn(&stats_, true, 2000000);  // half a microsecond per tick
    for (int i = 0; i < 90; ++i) Sample(kTimingSlotPresent, 3);
    // 3 falls in bin 2 (2..3) and 16 in bin 5 (16..31). The running total is 90 after bin 2, short
    // of ranks 95 and 99, so both percentiles come from bin 5.
    for (int i = 0; i < 10; ++i) Sample(kTimingSlotPresent, 16);
    // The slot's maximum above and below bin 5's edge.
    stats_.slots[1].max_ticks = longest;
    CallbackTimingSummary s;
    ASSERT_TRUE(SnapshotCallbackTimingStatsOf(&stats_, &s));
    // A maximum of 40 leaves the edge 31, or 15.5 microseconds; a maximum of 20 caps it, giving
    // 10.
    const double expected = (longest < 31 ? longest : 31) * 0.5;
    EXPECT_DOUBLE_EQ(s.slots[1].p95_us, expected);
    EXPECT_DOUBLE_EQ(s.slots[1].p99_us, expected);
    EXPECT_DOUBLE_EQ(s.slots[1].average_us, (90 * 3 + 10 * 16) / 100.0 * 0.5);
  }
  // With 10 samples in bin 1 and one in bin 20, the 95th percentile needs 11 (ceil 10.45).
  for (int i = 0; i < 10; ++i) Sample(kTimingSlotPresent, 1);
  // Bin 20 spans 524288..1048575. The ten short samples do not reach rank 11, so the percentile is
  // this bin's edge capped by the maximum, 600000 ticks.
  Sample(kTimingSlotPresent, 600000);
  CallbackTimingSummary s;
  ASSERT_TRUE(SnapshotCallbackTimingStatsOf(&stats_, &s));
  EXPECT_DOUBLE_EQ(s.slots[1].p95_us, 600000 * 0.5);
}

TEST_F(CallbackTimingTest, AGenerationChangeDiscardsAnInFlightSampleAndClearsTheSlots) {
  ConfigureCallbackTimingOn(&stats_, true, 1000);
  Sample(kTimingSlotPresent, 7);
  const uint64_t first = stats_.generation.load();
  CallbackTimingProbe in_flight;
  StartCallbackTimingProbeWith(&stats_, kTimingSlotFinishPresent, &in_flight, &ReadCounter);
  // The probe is still open here. Switching off sets the generation to 0, the value that stands
  // for off.
  ConfigureCallbackTimingOn(&stats_, false, 1000);
  EXPECT_EQ(stats_.generation.load(), 0u);
  EXPECT_EQ(stats_.slots[1].count, 0u) << "switching clears the slots";
  ConfigureCallbackTimingOn(&stats_, true, 1000);
  EXPECT_NE(stats_.generation.load(), 0u);
  // Switching on again must not reuse the old number, or the open probe would pass as current.
  EXPECT_NE(stats_.generation.load(), first);
  g_counter += 5;
  RecordCallbackTimingSampleWith(in_flight, &ReadCounter);
  EXPECT_EQ(stats_.slots[2].count, 0u) << "a sample begun under the old generation is discarded";
  // The same configuration again is no change: the slots stay.
  Sample(kTimingSlotPresent, 7);
  const uint64_t generation = stats_.generation.load();
  ConfigureCallbackTimingOn(&stats_, true, 1000);
  EXPECT_EQ(stats_.generation.load(), generation);
  EXPECT_EQ(stats_.slots[1].count, 1u);
}

TEST_F(CallbackTimingTest, TheGenerationSourceWrapsPastZero) {
  // The next number after this one would wrap to 0, which means off, so the source has to step on
  // to 1.
  stats_.generation_source = UINT64_MAX;
  ConfigureCallbackTimingOn(&stats_, true, 1000);
  EXPECT_EQ(stats_.generation.load(), 1u);
}

TEST_F(CallbackTimingTest, ABusyBlockDropsAndCountsTheSampleAndSkipsTheSnapshot) {
  ConfigureCallbackTimingOn(&stats_, true, 1000);
  // Stands in for another thread holding the block; the calls below must give up rather than wait.
  stats_.busy.store(1);
  Sample(kTimingSlotFinishPresent, 3);
  CallbackTimingSummary s;
  EXPECT_FALSE(SnapshotCallbackTimingStatsOf(&stats_, &s));
  ConfigureCallbackTimingOn(&stats_, false, 1000);  // busy: ignored
  EXPECT_NE(stats_.generation.load(), 0u);
  stats_.busy.store(0);
  ASSERT_TRUE(SnapshotCallbackTimingStatsOf(&stats_, &s));
  EXPECT_EQ(s.slots[2].samples, 0u);
  EXPECT_EQ(s.slots[2].dropped, 1u);
  ASSERT_TRUE(SnapshotCallbackTimingStatsOf(&stats_, &s));
  EXPECT_EQ(s.slots[2].dropped, 0u);
}

TEST_F(CallbackTimingTest, ABadCounterOrSlotRecordsNothing) {
  ConfigureCallbackTimingOn(&stats_, true, 1000);
  g_counter_fails = true;
  Sample(kTimingSlotPresent, 3);
  g_counter_fails = false;
  // The second read gives -2, so the ticks would look fine; the negative start alone must discard
  // the sample.
  g_counter = -5;
  Sample(kTimingSlotPresent, 3);  // starts negative
  g_counter = 1000;
  CallbackTimingProbe probe;
  StartCallbackTimingProbeWith(&stats_, kTimingSlotPresent, &probe, &ReadCounter);
  // From 1000 to 999: taken as unsigned, the difference would be huge and land in the top bin.
  g_counter -= 1;  // the counter went backwards
  RecordCallbackTimingSampleWith(probe, &ReadCounter);
  Sample(7, 3);
  // Looks at each slot, so a sample for index 7 that strayed into another slot would also show.
  for (const CallbackTimingSlot& slot : stats_.slots) EXPECT_EQ(slot.count, 0u);
}

}  // namespace
