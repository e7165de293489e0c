// The neural work size: the percent clamps, the 16,384 limit, the resolved-output rule against the
// render size, and the return to the last working percent.
#include <gtest/gtest.h>

#include <string>

#include "control/graph_rebuild.h"
#include "control/work_size.h"
#include "host/config/settings_records.h"
#include "ngx/features/native_feature_table.h"
#include "tests/unit/config/live_settings_guard.h"
#include "tests/unit/support/log_capture.h"

namespace {

using namespace qvn;

// Checks how a percent and a display size become a neural work size, and how a failed allocation
// goes back to the percent that last worked. The first four tests call the size functions and the
// live percent reader with fixed inputs. The fixture's tests seed a record and the live settings,
// call the return step, then check the settings, notice, save request and rebuild epoch. Those
// values and the captured log outlive a single call, so the tests reset them or take a reading
// first.
TEST(WorkSize, DimensionIsTheCeilingOfTheClampedPercent) {
  struct Case {
    uint32_t display;
    int32_t percent;
    bool ok;
    uint32_t work;
  };
  // The percent is clamped to 10..150 and the share rounded up: 3 at 50% is 1.5 and gives 2, while
  // 100 at 151% gives 150. 11000 at 150% would be 16500, over 16384, so it fails; at 140% it is
  // 15400 and passes.
  const Case cases[] = {
      {100, 150, true, 150},    {100, 151, true, 150},    {100, 400, true, 150},  {100, 10, true, 10},
      {100, 5, true, 10},       {100, -7, true, 10},      {1, 10, true, 1},       {3, 50, true, 2},
      {1080, 75, true, 810},    {0, 100, false, 0},       {16384, 100, true, 16384},
      {16385, 100, false, 0},   {11000, 150, false, 0},   {11000, 140, true, 15400},
      {0xFFFFFFFFu, 10, false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a rejected size must really write 0 and not just leave
    // the output alone.
    uint32_t out = 12345;
    EXPECT_EQ(c.ok, ComputeWorkDimension(c.display, c.percent, &out)) << c.display << " " << c.percent;
    EXPECT_EQ(c.work, out) << c.display << " " << c.percent;
  }
}

TEST(WorkSize, ASizeOverTheTextureLimitKeepsTheNativeFrameWithItsLine) {
  qvntest::ClearCapturedLog();
  uint32_t w = 1, h = 1;
  EXPECT_TRUE(ComputeWorkSize(7680, 4320, 150, &w, &h));
  EXPECT_EQ(11520u, w);
  EXPECT_EQ(6480u, h);
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
  // 151 counts as 150, which is also the percent the log line prints. The height would be 12960
  // and fit, so one axis over the limit is enough to reject the size and zero both outputs.
  EXPECT_FALSE(ComputeWorkSize(15360, 8640, 151, &w, &h));  // 23040 wide
  EXPECT_EQ(0u, w);
  EXPECT_EQ(0u, h);
  ASSERT_EQ(1u, qvntest::CapturedLogLines().size());
  EXPECT_EQ("standalone neural work scale rejected: display=15360x8640 percent=150 exceeds the D3D12 Texture2D "
            "dimension limit; native DLSS frame preserved",
            qvntest::CapturedLogLines()[0]);
  EXPECT_TRUE(ComputeWorkSize(15360, 8640, 100, &w, &h));  // passes at a lower percent
  EXPECT_FALSE(ComputeWorkSize(0, 1080, 100, &w, &h));      // no display: no limit line
  EXPECT_EQ(1u, qvntest::CapturedLogLines().size());
}

TEST(WorkSize, LiveWorkPercentReadsInsideItsRange) {
  LiveSettingsGuard guard;
  for (const auto& [live, read] : {std::pair{5, 10}, {10, 10}, {150, 150}, {151, 150}, {75, 75}}) {
    StoreLiveInt(LiveSettings.neural_work_percent, live);
    EXPECT_EQ(read, ReadNeuralWorkPercent()) << live;
  }
}

TEST(WorkSize, ResolvedOutputPercentNeverExceedsTheRenderFraction) {
  struct Case {
    int32_t percent;
    uint32_t rw, rh, ow, oh;
    uint32_t result;
  };
  // The percent is scaled by render size over output size: 150% of 1920 is 2880, which is 75% of
  // 3840. 1281 of 2560 is 50.04%, so it rounds up to 51. 100 of 10000 would be 1% and is lifted to
  // 10.
  const Case cases[] = {
      {100, 1920, 1080, 1920, 1080, 100},  // DLAA: unchanged
      {150, 1920, 1080, 3840, 2160, 75},
      {100, 1280, 720, 2560, 1440, 50},
      {100, 1281, 720, 2560, 1440, 51},    // the wider axis decides, rounded up
      {40, 1280, 720, 2560, 1440, 20},
      {100, 100, 100, 10000, 10000, 10},   // never below 10
      {5, 1920, 1080, 1920, 1080, 10},
      {400, 0, 1080, 3840, 2160, 150},     // an unknown size: the clamped percent
      {100, 3840, 2160, 1920, 1080, 100},  // never raised
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, ScaleWorkPercentToRender(c.percent, c.rw, c.rh, c.ow, c.oh))
        << c.percent << " " << c.rw << "x" << c.rh << "->" << c.ow << "x" << c.oh;
  }
}

class WorkPercentReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    record_.last_working_percent = 100;
    record_.last_working_display_width = 2560;
    record_.last_working_display_height = 1440;
    record_.last_working_device = device_;
    // The live percent is the one that fails; the record holds 100 as the percent that worked at
    // 2560x1440 on this device.
    StoreLiveInt(LiveSettings.neural_work_percent, 150);
    StoreLiveInt(LiveSettings.enabled, 1);
    WorkScaleFallbackNotice.store(0);
    DeferredSaveRequested.store(0);
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    WorkScaleFallbackNotice.store(0);
    DeferredSaveRequested.store(0);
  }
  LiveSettingsGuard guard_;
  int device_storage_ = 0;
  void* device_ = &device_storage_;
  NativeFeatureRecord record_{};
};

TEST_F(WorkPercentReturn, SwapsBackOnceAndRequestsASafeRebuild) {
  // SetUp does not reset the epoch, so only its change can be checked.
  const uint32_t rebuilds = GraphRebuildRequest.epoch.load();
  EXPECT_TRUE(RevertToLastWorkingWorkPercent(&record_, 150, 2560, 1440, device_));
  EXPECT_EQ(100, LoadLiveInt(LiveSettings.neural_work_percent));
  // The notice carries the percent that failed, not the one returned to.
  EXPECT_EQ(150, WorkScaleFallbackNotice.load());
  EXPECT_EQ(1u, DeferredSaveRequested.load());
  EXPECT_EQ(rebuilds + 1, GraphRebuildRequest.epoch.load());
  EXPECT_EQ(static_cast<uint32_t>(kGraphRebuildOutputContractChange), GraphRebuildRequest.requested_reason.load());
  EXPECT_EQ(1, LoadLiveInt(LiveSettings.enabled));
  EXPECT_TRUE(qvntest::LogContains("neural work allocation failed at 150%; returning to last working 100% after safe "
                                   "resource retirement; no per-frame allocation retry"));
}

TEST_F(WorkPercentReturn, RefusesWithoutAMatchingWorkingSizeOrAfterAUserChange) {
  struct Case {
    const char* name;
    void (*arrange)(NativeFeatureRecord& r);
    uint32_t failed, width, height;
    bool other_device;
  };
  // Each row changes one thing from the call that succeeds in the test above.
  const Case cases[] = {
      {"no working percent", [](NativeFeatureRecord& r) { r.last_working_percent = 0; }, 150, 2560, 1440, false},
      {"the working percent failed", [](NativeFeatureRecord&) {}, 100, 2560, 1440, false},
      {"another display width", [](NativeFeatureRecord&) {}, 150, 1920, 1440, false},
      {"another display height", [](NativeFeatureRecord&) {}, 150, 2560, 1080, false},
      {"another device", [](NativeFeatureRecord&) {}, 150, 2560, 1440, true},
      {"the user changed the scale meanwhile", [](NativeFeatureRecord&) { StoreLiveInt(LiveSettings.neural_work_percent, 125); },
       150, 2560, 1440, false},
  };
  for (const Case& c : cases) {
    // Run again for each row, because a row may alter the record or the settings. Otherwise the
    // first row's zero percent would make the later rows refuse for the wrong reason.
    SetUp();
    c.arrange(record_);
    // Read after the row's change, so in the last row the value that must survive is 125.
    const int32_t live = LoadLiveInt(LiveSettings.neural_work_percent);
    const uint32_t rebuilds = GraphRebuildRequest.epoch.load();
    int other = 0;
    EXPECT_FALSE(RevertToLastWorkingWorkPercent(&record_, c.failed, c.width, c.height,
                                                c.other_device ? &other : device_))
        << c.name;
    EXPECT_EQ(live, LoadLiveInt(LiveSettings.neural_work_percent)) << c.name;
    EXPECT_EQ(0, WorkScaleFallbackNotice.load()) << c.name;
    EXPECT_EQ(0u, DeferredSaveRequested.load()) << c.name;
    EXPECT_EQ(rebuilds, GraphRebuildRequest.epoch.load()) << c.name;
    EXPECT_TRUE(qvntest::CapturedLogLines().empty()) << c.name;
  }
}

}  // namespace
