/*
 * Checks how a five-second window of cadence counters is closed, with the clock passed in as
 * milliseconds so no test has to wait. The tests fill the window's counters directly, call the
 * close at chosen times and compare the summary with what stays in the window. A successful close
 * hands out the counts, clears them and starts the next window at that time.
 */
#include "host/diagnostics/native_cadence_window.h"

#include <gtest/gtest.h>

namespace {

using namespace qvn;

class CadenceWindow : public ::testing::Test {
 protected:
  // A start of 0 means that no window has begun, so the first close call of a test only sets the
  // start, however large its clock value is.
  void SetUp() override {
    window_.busy.store(0);
    window_.dropped.store(0);
    window_.primary_callback_counter = 0;
    window_.window_start_ms = 0;
    window_.counters = NativeCadenceCounters{};
  }
  // Fills both kinds of state: the counts of this window (captured, jitter_changed), which a close
  // clears, and the tracking (seen, previous jitter), which outlives it.
  NativeCadenceHandleEntry& Live(size_t i, const void* handle, uint64_t captured) {
    NativeCadenceHandleEntry& e = window_.counters.handles[i];
    e.in_use = 1;
    e.handle = handle;
    e.feature = 1;
    e.captured = captured;
    e.jitter_changed = captured;
    e.seen = 1;
    e.previous_jitter_valid = 1;
    e.previous_jitter_x = 0.25f;
    return e;
  }
  NativeCadenceWindow window_;
};

TEST_F(CadenceWindow, TheFirstCallStartsTheWindowAndFiveSecondsCloseIt) {
  NativeCadenceSummary s{};
  EXPECT_FALSE(CloseNativeCadenceWindow(&window_, 10000, &s));
  window_.counters.sr_captured = 7;
  // 14999 - 10000 = 4999, one millisecond short.
  EXPECT_FALSE(CloseNativeCadenceWindow(&window_, 14999, &s));
  window_.dropped.store(3);
  ASSERT_TRUE(CloseNativeCadenceWindow(&window_, 15000, &s));
  EXPECT_EQ(s.window_ms, 5000u);
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.counters.sr_captured, 7u);
  EXPECT_EQ(window_.counters.sr_captured, 0u);
  EXPECT_EQ(window_.dropped.load(), 0u);
  // The next window starts at the close.
  s = NativeCadenceSummary{};
  EXPECT_FALSE(CloseNativeCadenceWindow(&window_, 19999, &s));
  EXPECT_TRUE(CloseNativeCadenceWindow(&window_, 20000, &s));
}

TEST_F(CadenceWindow, AClockBeforeTheStartRestartsTheWindow) {
  NativeCadenceSummary s{};
  CloseNativeCadenceWindow(&window_, 10000, &s);
  // The clock is behind the start, so no length can be taken and the start moves back to 9000.
  // 13999 is then 4999 ms on, and 14000 closes.
  EXPECT_FALSE(CloseNativeCadenceWindow(&window_, 9000, &s));
  EXPECT_FALSE(CloseNativeCadenceWindow(&window_, 13999, &s)) << "the window now starts at 9000";
  EXPECT_TRUE(CloseNativeCadenceWindow(&window_, 14000, &s));
}

TEST_F(CadenceWindow, OnlyCapturedHandlesAreReportedAndLiveHandlesKeepTheirTracking) {
  NativeCadenceSummary s{};
  CloseNativeCadenceWindow(&window_, 1000, &s);
  int a, b, c;
  Live(0, &a, 4);
  Live(3, &b, 0);  // live but not captured in this window
  Live(9, &c, 2);
  ASSERT_TRUE(CloseNativeCadenceWindow(&window_, 6000, &s));
  // The report is packed: slots 0, 3 and 9 hold captures 4, 0 and 2, so slot 0 becomes entry 0 and
  // slot 9 becomes entry 1.
  ASSERT_EQ(s.handle_count, 2u);
  EXPECT_EQ(s.counters.handles[0].handle, &a);
  EXPECT_EQ(s.counters.handles[0].captured, 4u);
  EXPECT_EQ(s.counters.handles[1].handle, &c);
  EXPECT_EQ(s.counters.handles[1].jitter_changed, 2u);
  EXPECT_EQ(s.counters.handles[2].in_use, 0) << "nothing past the reported entries";
  // In the window itself the entries stay in their own slots. The previous jitter must survive, or
  // the next window's first capture would have nothing to compare with.
  for (size_t i : {size_t{0}, size_t{3}, size_t{9}}) {
    const NativeCadenceHandleEntry& e = window_.counters.handles[i];
    EXPECT_EQ(e.in_use, 1) << i;
    EXPECT_EQ(e.seen, 1) << i;
    EXPECT_EQ(e.previous_jitter_valid, 1) << i;
    EXPECT_EQ(e.previous_jitter_x, 0.25f) << i;
    EXPECT_EQ(e.captured, 0u) << i;
    EXPECT_EQ(e.jitter_changed, 0u) << i;
  }
}

TEST_F(CadenceWindow, ABusyWindowIsNotClosed) {
  NativeCadenceSummary s{};
  CloseNativeCadenceWindow(&window_, 1000, &s);
  window_.busy.store(1);
  EXPECT_FALSE(CloseNativeCadenceWindow(&window_, 9000, &s));
  window_.busy.store(0);
  // The same time closes the window once it is free, so the refused call did not move the start
  // from 1000.
  EXPECT_TRUE(CloseNativeCadenceWindow(&window_, 9000, &s));
}

}  // namespace
