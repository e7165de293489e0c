// The native cadence window: per-feature capture counts, jitter classes, the same-handle primary
// interval, the 17th handle as overflow and a busy window losing its sample; under Windows also
// the report lines of a closed window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ngx/features/native_cadence.h"
#ifdef _WIN32
#include "tests/unit/support/log_capture.h"
#endif

namespace {

using namespace qvn;

// Drives RecordNativeCadence on a window the fixture owns and checks the totals and per-handle
// entries it leaves behind. Handles are made-up addresses that serve only as identities. Recording
// fills the counters, a simulated primary present separates one frame from the next, and under
// Windows ReportNativeCadenceAt closes the window, logs it and clears its counts. Times are passed
// in as arguments, so no test has to wait.
const void* H(uintptr_t value) { return reinterpret_cast<const void*>(value); }

class NativeCadenceRecording : public ::testing::Test {
 protected:
  // Also called in the middle of a test to start over, so it has to clear what recording changed
  // and cannot rely on a freshly built fixture.
  void SetUp() override {
    window_.busy.store(0);
    window_.dropped.store(0);
    window_.primary_callback_counter = 0;
    window_.window_start_ms = 0;
    window_.counters = NativeCadenceCounters{};
  }
  // A primary finish_present between frames.
  void Present() {
    ++window_.counters.primary_callbacks;
    // Kept apart from the total in `counters`. A repeated evaluate of a handle counts as
    // same-interval only when no present came between the two.
    ++window_.primary_callback_counter;
  }
  NativeCadenceWindow window_;
};

TEST_F(NativeCadenceRecording, TwoHandlesPerFrameAndOneHandleTwicePerFrame) {
  for (int frame = 0; frame < 3; ++frame) {
    // x runs 0, 0.25, 0.5, which gives one first and two changed; y stays at -0.25, so this handle
    // never adds to the zero count.
    RecordNativeCadence(&window_, 0, H(0x10), 1, true, 0.25f * frame, -0.25f);
    RecordNativeCadence(&window_, 0, H(0x20), 13, true, 0.0f, 0.0f);
    Present();
  }
  EXPECT_EQ(3u, window_.counters.sr_captured);
  EXPECT_EQ(3u, window_.counters.rr_captured);
  EXPECT_EQ(0u, window_.counters.same_handle_primary_interval) << "one evaluate per handle per frame";
  EXPECT_EQ(2u, window_.counters.jitter_first);
  EXPECT_EQ(2u, window_.counters.jitter_changed);    // handle 0x10: x moves every frame
  EXPECT_EQ(2u, window_.counters.jitter_unchanged);  // handle 0x20 stays at (0, 0)
  EXPECT_EQ(3u, window_.counters.jitter_zero) << "(0, 0) is zero and present";
  EXPECT_EQ(0u, window_.counters.jitter_missing);
  EXPECT_EQ(3u, window_.counters.handles[1].jitter_zero);

  // The loop ended with a present, so this evaluate starts a new interval and only the one after
  // it is a repeat.
  RecordNativeCadence(&window_, 0, H(0x10), 1, true, 1.0f, 1.0f);
  RecordNativeCadence(&window_, 0, H(0x10), 1, true, 1.0f, 1.0f);
  EXPECT_EQ(1u, window_.counters.same_handle_primary_interval) << "the second evaluate before the next present";
  EXPECT_EQ(1u, window_.counters.handles[0].same_primary_interval);
}

TEST_F(NativeCadenceRecording, MissingOrNonFiniteJitterCountsAsMissing) {
  RecordNativeCadence(&window_, 0, H(0x10), 1, false, 0.5f, 0.0f);  // "Jitter.Offset.Y" absent
  // The flag says the jitter is there, but a NaN is still classed as missing.
  RecordNativeCadence(&window_, 0, H(0x10), 1, true, std::numeric_limits<float>::quiet_NaN(), 0.0f);
  RecordNativeCadence(&window_, 0, H(0x10), 1, true, 0.5f, 0.5f);
  EXPECT_EQ(2u, window_.counters.jitter_missing);
  EXPECT_EQ(2u, window_.counters.handles[0].jitter_missing);
  EXPECT_EQ(1u, window_.counters.jitter_first) << "a missing jitter leaves no previous jitter";
  EXPECT_EQ(0u, window_.counters.jitter_zero);
}

TEST_F(NativeCadenceRecording, OtherFeaturesAreIgnoredAndTheSeventeenthHandleOverflows) {
  RecordNativeCadence(&window_, 0, H(0x10), 11, true, 0, 0);
  RecordNativeCadence(&window_, 0, H(0x10), 18, true, 0, 0);
  EXPECT_EQ(0u, window_.counters.sr_captured + window_.counters.rr_captured);
  // The slots alternate between 1 and 0 yet share one table: handles 1 to 16 fill it and 17 finds
  // no free entry.
  for (uintptr_t i = 1; i <= 17; ++i) RecordNativeCadence(&window_, i % 2, H(i), 1, true, 0, 0);
  // The overflowing handle loses only its own entry; its capture still counts in the total.
  EXPECT_EQ(17u, window_.counters.sr_captured);
  EXPECT_EQ(1u, window_.counters.overflow);
  // The same handle under another slot or feature is another entry.
  SetUp();
  RecordNativeCadence(&window_, 0, H(0x10), 1, true, 0, 0);
  RecordNativeCadence(&window_, 1, H(0x10), 1, true, 0, 0);
  RecordNativeCadence(&window_, 0, H(0x10), 13, true, 0, 0);
  // Index 2 is reached only if slot, handle and feature together form the key; keyed by handle
  // alone, the three calls would share entry 0.
  EXPECT_TRUE(window_.counters.handles[2].in_use);
}

TEST_F(NativeCadenceRecording, ABusyWindowLosesTheSampleAndCountsIt) {
  // Plays a window already held elsewhere: recording gives up at once, leaves the counters alone
  // and adds to `dropped`.
  window_.busy.store(1);
  RecordNativeCadence(&window_, 0, H(0x10), 1, true, 0, 0);
  EXPECT_EQ(1u, window_.dropped.load());
  EXPECT_EQ(0u, window_.counters.sr_captured);
}

#ifdef _WIN32
TEST_F(NativeCadenceRecording, AClosedWindowLogsItsSummaryAndOneLinePerHandle) {
  qvntest::ClearCapturedLog();
  ReportNativeCadenceAt(&window_, true, 1000);  // opens the first window
  RecordNativeCadence(&window_, 2, H(0x10), 1, true, 0.5f, 0.5f);
  RecordNativeCadence(&window_, 2, H(0x10), 1, true, 0.5f, 0.5f);
  RecordNativeCadence(&window_, 2, H(0x20), 13, false, 0, 0);
  // A finish callback that is not primary, so the summary shows 3 finish callbacks but 2 primary
  // ones.
  ReportNativeCadenceAt(&window_, false, 3000);
  EXPECT_TRUE(qvntest::CapturedLogLines().empty()) << "not five seconds yet";
  // 6000 - 1000 reaches the 5000 ms length, so this call closes the window and is itself counted
  // in it.
  ReportNativeCadenceAt(&window_, true, 6000);
  const auto lines = qvntest::CapturedLogLines();
  ASSERT_EQ(3u, lines.size());
  // The feature 13 sample passes (0, 0) with its flag false, so it adds to missing and not to
  // zero.
  EXPECT_EQ("Native cadence observations: windowMs=5000 SR(captured/neuralAttempts/neuralSuccesses)=2/0/0 "
            "RR=1/0/0 finishCallbacks=3 primaryCallbacks=2 sameHandlePrimaryInterval=1 "
            "jitter(first/changed/unchanged/missing/zero)=1/0/1/1/0 handles=2 overflow=0 dropped=0; neural counts "
            "are stacks, callbacks are not displayed FPS",
            lines[0]);
  EXPECT_NE(std::string::npos,
            lines[1].find("Native cadence handle: slot=2 handle=0000000000000010 feature=1 captured=2 "
                          "samePrimaryInterval=1 jitter(changed/unchanged/missing/zero)=0/1/0/0"))
      << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find("feature=13 captured=1 samePrimaryInterval=0 "
                                             "jitter(changed/unchanged/missing/zero)=0/0/1/0"))
      << lines[2];
  // The next window starts empty; the handle keeps its identity with its counters cleared.
  EXPECT_EQ(0u, window_.counters.sr_captured);
  EXPECT_TRUE(window_.counters.handles[0].in_use);
  EXPECT_EQ(0u, window_.counters.handles[0].captured);
}
#endif

}  // namespace
