// The process-wide callback timing on the real performance counter, with a timed body that an
// exception unwinds.
#include <windows.h>

#include <gtest/gtest.h>

#include "host/diagnostics/callback_timing_win.h"
#include "platform/seh/seh_support.h"

namespace {

using namespace qvn;

// A callback shaped like the host's present callbacks: the probe opens first and is recorded in a
// cleanup that runs also while an exception unwinds the body.
void TimedCallback(uint32_t slot, bool raise) {
  CallbackTimingProbe probe;
  StartCallbackTimingProbe(slot, &probe);
  InvokeWithCleanup(
      [&] {
        if (raise) RaiseException(0xE0000042, 0, 0, nullptr);
      },
      [&] { RecordCallbackTimingSample(probe); });
}

TEST(CallbackTimingOnTheCounter, ASampleIsRecordedAlsoWhenAnExceptionPasses) {
  LARGE_INTEGER frequency{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  ConfigureCallbackTiming(true, static_cast<uint64_t>(frequency.QuadPart));
  CallbackTimingSummary s;
  ASSERT_TRUE(SnapshotCallbackTimingStats(&s));  // start from empty slots

  SetLastError(777);
  TimedCallback(kTimingSlotPresent, false);
  EXPECT_EQ(GetLastError(), 777u) << "the counter reads keep the thread's last-error value";
  SehFault fault{};
  EXPECT_FALSE(GuardedInvoke([] { TimedCallback(kTimingSlotFinishPresent, true); }, &fault));
  EXPECT_EQ(fault.code, 0xE0000042u);

  ASSERT_TRUE(SnapshotCallbackTimingStats(&s));
  EXPECT_EQ(s.slots[1].samples, 1u);
  EXPECT_EQ(s.slots[2].samples, 1u) << "the unwound callback still recorded its sample";
  EXPECT_GE(s.slots[2].max_us, 0.0);

  ConfigureCallbackTiming(false, static_cast<uint64_t>(frequency.QuadPart));
  TimedCallback(kTimingSlotPresent, false);
  ASSERT_TRUE(SnapshotCallbackTimingStats(&s));
  EXPECT_EQ(s.slots[1].samples, 0u);
}

}  // namespace
