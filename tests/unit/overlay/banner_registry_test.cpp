// The status banner's priority table, one row per status, its drawing, and the overlay runtime
// registry.
#include <gtest/gtest.h>

#include <functional>

#include "overlay/runtime_registry.h"
#include "overlay/status_banner.h"
#include "tests/unit/overlay/surface_world.h"

namespace qvntest {
namespace {

using namespace qvn::overlay;

// Checks which status banner the overlay picks, how that choice is drawn, and how the runtime
// registry follows overlay runtimes as they open, close and go away. The table test runs every
// case through ChooseStatusBanner directly, with no frame drawn, and compares row, level and text.
// The draw tests change the fixture's context_ or the live settings, draw a frame and search the
// recorded outline for the chip and the notices. The registry tests work on a table that outlives
// each fixture, so it has to be emptied before every one of them.
struct BannerCase {
  const char* name;
  // Placement and master are handed over beside the status because ChooseStatusBanner takes them
  // as arguments of their own. A lambda that leaves them alone keeps placement 0 and the master
  // switch on.
  std::function<void(SurfaceStatus&, int32_t& placement, bool& master)> set;
  // The priority expected to win: when several conditions hold, the lowest row number is chosen.
  // Cases may share a row and still differ in level and text, as the row 18 feed cases do.
  int row;
  StatusLevel level;
  const char* text;
};

// All three bits are needed before the feed rows of row 18 apply. With bit 0 alone, as in 0x801 on
// OpenGL, the choice falls through to row 26.
constexpr uint32_t kFeedSelected = 0x7;      // bits 0, 1, 2
// Leaving one of these out gives the missing-input text: that case uses 0x140, which is bits 6 and
// 8 without bit 9.
constexpr uint32_t kFeedInputs = 0x340;      // bits 6, 8, 9
// Together with bit 7 these move the text from "preparing" to "ready"; adding 0x1000 then moves it
// to "processing frames".
constexpr uint32_t kFeedReady = 0x30;        // bits 4, 5

// Many cases set more than one condition on purpose, so that they test the order of the rows and
// not just the conditions. "retryable" also sets disabled_features, which alone gives row 9, and
// must still get row 8. When a row is added or moved, the overlapping cases are the ones that show
// whether the priority still holds.
TEST(StatusBanner, PriorityTableOneRowPerStatus) {
  // The feed words are sums of bits. The OpenGL value 0x13F7 is 0x7 + 0x30 + 0x340 + 0x80 +
  // 0x1000, the same word as "feed processing", so both expect row 18. The feed rows also give way
  // to native SR: with native_feature1_seen set, even the bit 11 stop is passed over and row 20 is
  // chosen.
  const std::vector<BannerCase> cases = {
      // Row 1 wins over everything, a competing provider included.
      {"disarmed", [](auto& s, auto&, auto& m) { s.interception_state = 0; s.competing_provider = 1; m = false; }, 1,
       StatusLevel::kBlocked, "Quorvane startup hooks are off. Choose a startup hook mode in Setup and restart."},
      {"competing", [](auto& s, auto&, auto&) { s.competing_provider = 1; s.competing_provider_name = "renodx-dlss.addon64"; }, 2,
       StatusLevel::kBlocked, "Another neural add-on (renodx-dlss.addon64) blocks Quorvane. Remove it and restart."},
      {"competing with feeder",
       [](auto& s, auto&, auto&) { s.competing_provider = 2; s.competing_provider_name = "x"; s.feeder_transport = 1; }, 2,
       StatusLevel::kBlocked, "Another neural add-on (x) conflicts with Quorvane. Remove it and restart."},
      {"yielded", [](auto& s, auto&, auto&) { s.interception_state = 3; }, 3, StatusLevel::kBlocked,
       "Another neural add-on owns this game. Native output is safe."},
      {"failed", [](auto& s, auto&, auto&) { s.interception_state = 4; }, 4, StatusLevel::kBlocked,
       "Quorvane could not attach. Native output is safe; check the log."},
      {"blocked teardown, master off", [](auto& s, auto&, auto& m) { s.teardown_state = 5; m = false; }, 5,
       StatusLevel::kBlocked, "A safe refresh could not finish. Native DLSS is active; restart."},
      {"refreshing", [](auto& s, auto&, auto&) { s.teardown_state = 2; }, 6, StatusLevel::kPaused,
       "Quorvane is refreshing. Native DLSS remains active."},
      {"off", [](auto&, auto&, auto& m) { m = false; }, 7, StatusLevel::kPaused,
       "Quorvane is off. The game's normal output is unchanged."},
      {"retryable", [](auto& s, auto&, auto&) { s.retryable_features = 1; s.disabled_features = 1; }, 8,
       StatusLevel::kPaused, "Quorvane paused after a recoverable problem. Native output is active."},
      {"disabled", [](auto& s, auto&, auto&) { s.disabled_features = 1; }, 9, StatusLevel::kBlocked,
       "Quorvane needs the game to recreate DLSS, or a restart."},
      {"runtime failed", [](auto& s, auto&, auto&) { s.feature18_runtime_state = -1; }, 10, StatusLevel::kBlocked,
       "The NVIDIA neural runtime could not start. Check the log."},
      {"arm failed", [](auto& s, auto&, auto&) { s.standalone_arm_state = -2; }, 11, StatusLevel::kBlocked,
       "Quorvane could not find the NVIDIA runtime. Check the log."},
      {"upstream handoff wait", [](auto& s, auto& p, auto&) { p = 1; s.fg_presence = 2; }, 12, StatusLevel::kWaiting,
       "Waiting for a proven Upstream-to-native-SR handoff; native output remains safe."},
      {"auto upstream handoff wait", [](auto& s, auto& p, auto&) { p = 2; s.effective_placement = 1; s.fg_presence = 2; }, 12,
       StatusLevel::kWaiting, "Waiting for a proven Upstream-to-native-SR handoff; native output remains safe."},
      {"off resume", [](auto& s, auto&, auto&) { s.fg_off_resume_pending = 1; s.fg_presence = 2; }, 13,
       StatusLevel::kWaiting, "Frame Generation stopped; Quorvane is waiting one frame to resume."},
      {"handoff proven", [](auto& s, auto& p, auto&) { p = 1; s.fg_presence = 2; s.direct_upstream_proven = 1; }, 14,
       StatusLevel::kReady, "Neural input consumed by native SR; Frame Generation stays native."},
      {"fg, upscaled, no frame", [](auto& s, auto&, auto&) { s.fg_presence = 2; }, 15, StatusLevel::kWaiting,
       "Frame Generation is active; waiting for the first QVN base frame."},
      {"fg with frames", [](auto& s, auto&, auto&) { s.fg_presence = 2; s.neural_success_count = 3; }, 16,
       StatusLevel::kReady, "Neural frames processed this session; Frame Generation remains game-controlled."},
      {"state mutation",
       [](auto& s, auto&, auto&) { s.native_feature1_seen = 1; s.state_guard_status = 7; s.state_mutation_name = "descriptor-heap"; },
       17, StatusLevel::kBlocked,
       "Native DLSS is safe, but QVN cannot restore this command list after descriptor-heap. See quorvane.log."},
      {"feed blocked", [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | (1u << 11); }, 18,
       StatusLevel::kBlocked, "External DLSS Feeder stopped for safety. See Add-ons diagnostics."},
      {"feed missing input", [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | 0x140; }, 18,
       StatusLevel::kBlocked, "External DLSS Feeder is missing its effect, depth or motion input."},
      {"feed paused", [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | kFeedInputs | 0x8; }, 18,
       StatusLevel::kPaused, "External DLSS Feeder paused after a recoverable problem. Retry from Diagnostics."},
      {"feed not started", [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | kFeedInputs; }, 18,
       StatusLevel::kWaiting, "External DLSS Feeder is selected; waiting for its effect to start."},
      {"feed limited", [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | kFeedInputs | 0x80 | 0x400; }, 18,
       StatusLevel::kPaused, "External DLSS Feeder is usable with limited motion guidance."},
      {"feed processing",
       [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | kFeedInputs | 0x80 | kFeedReady | 0x1000; }, 18,
       StatusLevel::kReady, "External DLSS Feeder is processing frames."},
      {"feed ready", [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | kFeedInputs | 0x80 | kFeedReady; }, 18,
       StatusLevel::kWaiting, "External DLSS Feeder is ready for the next game frame."},
      {"feed preparing", [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | kFeedInputs | 0x80; }, 18,
       StatusLevel::kWaiting, "External DLSS Feeder is preparing its first frame."},
      {"feed with native sr is not selected",
       [](auto& s, auto&, auto&) { s.universal_feed = kFeedSelected | (1u << 11); s.native_feature1_seen = 1; }, 20,
       StatusLevel::kWaiting, "Native DLSS was detected this session; no Quorvane frames processed yet."},
      {"upstream frames", [](auto& s, auto& p, auto&) { p = 1; s.neural_success_count = 1; }, 19, StatusLevel::kPreview,
       "Upstream neural processing evaluated this session. Native SR owns the final reconstruction."},
      {"upscaled frames", [](auto& s, auto&, auto&) { s.neural_success_count = 1; }, 19, StatusLevel::kReady,
       "Upscaled neural output has processed frames this session."},
      {"native seen", [](auto& s, auto&, auto&) { s.native_feature1_seen = 1; }, 20, StatusLevel::kWaiting,
       "Native DLSS was detected this session; no Quorvane frames processed yet."},
      {"rr", [](auto& s, auto&, auto&) { s.rr_create_count = 1; }, 21, StatusLevel::kWaiting,
       "RR detected; waiting for a complete resolved-output contract."},
      {"d3d12", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kD3D12; }, 22, StatusLevel::kWaiting,
       "Waiting for native DLSS input."},
      {"d3d12 with feeder add-on", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kD3D12; s.universal_feed = 1; },
       22, StatusLevel::kWaiting, "Waiting for native DLSS input. External DLSS Feeder is available in Setup if needed."},
      {"d3d11", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kD3D11; }, 23, StatusLevel::kWaiting,
       "Waiting for native DX11 DLSS. Use Auto or Upscaled; recreate DLSS if it was enabled before QVN attached."},
      {"vulkan", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kVulkan; }, 24, StatusLevel::kWaiting,
       "Waiting for native Vulkan DLSS. QVN will arm only after the real device, command buffer, guides and colour "
       "contract agree."},
      {"no runtime", [](auto&, auto&, auto&) {}, 25, StatusLevel::kWaiting, "Waiting for native DLSS input."},
      {"opengl without feeder", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kOpenGL; }, 26,
       StatusLevel::kBlocked, "This renderer needs External DLSS Feeder, but its add-on is not loaded."},
      {"opengl blocked", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kOpenGL; s.universal_feed = 0x801; }, 26,
       StatusLevel::kBlocked, "External DLSS Feeder is blocked. Open its section in Setup for details."},
      {"opengl no guides", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kOpenGL; s.universal_feed = 0x101; }, 26,
       StatusLevel::kBlocked, "External DLSS Feeder is missing its depth or motion input."},
      {"opengl limited", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kOpenGL; s.universal_feed = 0x701; }, 26,
       StatusLevel::kPaused, "External DLSS Feeder is usable with limited motion guidance."},
      // On OpenGL a selected feed (bits 0, 1, 2) is read by the feed rows of row 18 first.
      {"opengl with the feed selected",
       [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kOpenGL; s.universal_feed = 0x13F7; }, 18,
       StatusLevel::kReady, "External DLSS Feeder is processing frames."},
      {"opengl available", [](auto& s, auto&, auto&) { s.device_api = SurfaceDeviceApi::kOpenGL; s.universal_feed = 0x301; }, 26,
       StatusLevel::kPaused, "External DLSS Feeder is available. Configure it in Setup."},
  };
  for (const BannerCase& c : cases) {
    // A new status for every case keeps a condition set by one lambda from leaking into the next
    // and winning there with a lower row.
    SurfaceStatus status;
    // Placement 0 with the master switch on is the neutral start: the "no runtime" case changes
    // nothing and lands on row 25.
    int32_t placement = 0;
    bool master = true;
    c.set(status, placement, master);
    const BannerChoice choice = ChooseStatusBanner(status, placement, master);
    // These are EXPECT checks, so one wrong case does not hide the ones after it, and the case
    // name tells which entry failed.
    EXPECT_EQ(c.row, choice.row) << c.name;
    EXPECT_EQ(c.level, choice.level) << c.name;
    // Compares characters and not pointers, which matters because some texts are put together at
    // run time, such as the one that carries the competing provider's name.
    EXPECT_STREQ(c.text, choice.text) << c.name;
  }
}

// Adds nothing to SurfaceTest but a suite name of its own; GoogleTest does not allow TEST and
// TEST_F to share one suite, so these cannot join StatusBanner.
class BannerDrawTest : public SurfaceTest {};

// Both halves land on the processed-frames row and differ only in placement. The table test passes
// placement as an argument; here the drawing reads it from the live settings, so this also covers
// that link.
TEST_F(BannerDrawTest, AReadyChipShowsTheShortSentenceWithTheFullTextAsTooltip) {
  context_.status.neural_success_count = 2;
  Draw();
  EXPECT_TRUE(Has("wrapped Ready / Neural frames processed this session."));
  EXPECT_TRUE(Has("tooltip Upscaled neural output has processed frames this session."));
  EXPECT_TRUE(Has("push_colour 0 (0.320,0.880,0.420,1.00)"));
  // Upstream: the Preview level word in lavender with the Upstream sentence.
  qvn::StoreLiveInt(qvn::LiveSettings.neural_placement_mode, 1);
  // A second draw is needed because the outline holds the latest frame only; the checks below
  // would otherwise still see the Ready chip.
  Draw();
  EXPECT_TRUE(Has("wrapped Preview / Upstream neural processing evaluated this session. Native SR owns the final "
                  "reconstruction."));
  EXPECT_TRUE(Has("push_colour 0 (0.720,0.580,1.000,1.00)"));
}

// The allocation notices and the source line follow different rules: the notices appear on Render
// and on Image alike, while the source line depends on the page and on a quality value it can
// name.
TEST_F(BannerDrawTest, AllocationNoticesAndTheLastSourceLine) {
  context_.status.pass_allocation_fallback = 1;
  context_.status.work_scale_fallback = 1;
  context_.status.last_render_width = 1280;
  context_.status.last_render_height = 720;
  context_.status.last_output_width = 2560;
  context_.status.last_output_height = 1440;
  // Quality 2 is printed as the word "Quality" in the source line expected below.
  context_.status.last_quality = 2;
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(HasPrefix("wrapped Extra neural passes could not be allocated."));
  EXPECT_TRUE(HasPrefix("wrapped The requested processing resolution could not be allocated."));
  EXPECT_TRUE(Has("wrapped Last DLSS source: Quality / 1280x720 -> 2560x1440"));
  DrawPage(OverlayPage::kImage);  // the source line is on Render and Diagnostics only
  EXPECT_FALSE(HasPrefix("wrapped Last DLSS source:"));
  EXPECT_TRUE(HasPrefix("wrapped Extra neural passes could not be allocated."));
  // The sizes stay filled in, so the quality value is the only thing that can remove the line now.
  context_.status.last_quality = 6;
  // Diagnostics is a page that does show the source line, so its absence here comes from quality 6
  // and not from the page rule tested above.
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_FALSE(HasPrefix("wrapped Last DLSS source:"));
}

class OverlayRuntimeRegistry : public ::testing::Test {
 protected:
  // Runs before each test because recorded entries live outside the fixture; leftovers would take
  // up places and break the full-table test.
  void SetUp() override { ResetOverlayRuntimeTableForTesting(); }
  // Only the addresses matter: they stand for two different runtimes, and the values are not used.
  int a_ = 0, b_ = 0;
};

// Follows one runtime through open, repeated open, close and open again. The first mode holds only
// as long as the runtime stays open; closing clears it, so the next open can record a different
// one.
TEST_F(OverlayRuntimeRegistry, OpenCloseOpenRecordsTheModeOfEachOpen) {
  RecordOverlayRuntimeState(&a_, true, true, 1);
  EXPECT_EQ(1u, ReadOverlayRuntimeMode(&a_));
  RecordOverlayRuntimeState(&a_, true, true, 3);  // a second open keeps the first mode
  EXPECT_EQ(1u, ReadOverlayRuntimeMode(&a_));
  // After a close the mode reads 0, the same answer as for the never recorded b_ below, so a
  // reader cannot tell closed from unknown by the mode alone.
  RecordOverlayRuntimeState(&a_, false, true, 0);
  EXPECT_EQ(0u, ReadOverlayRuntimeMode(&a_));
  RecordOverlayRuntimeState(&a_, true, true, 2);
  EXPECT_EQ(2u, ReadOverlayRuntimeMode(&a_));
  EXPECT_EQ(0u, ReadOverlayRuntimeMode(&b_));
}

// Covers the observations that must leave no mode behind, then the limits of the table: filling it
// up, refusing one runtime too many, and reusing an entry that was freed.
TEST_F(OverlayRuntimeRegistry, UnstableObservationsFullTableAndDestroyedRuntimes) {
  RecordOverlayRuntimeState(&a_, true, false, 1);  // options not accepted or SetOptions failed
  EXPECT_EQ(0u, ReadOverlayRuntimeMode(&a_));
  RecordOverlayRuntimeState(&b_, true, true, 4);  // a mode above 3 is never permitted
  EXPECT_EQ(0u, ReadOverlayRuntimeMode(&b_));
  // Starts again from an empty table so that runtimes[i] lands in entry i; the index 3 checks
  // below rely on that order.
  ResetOverlayRuntimeTableForTesting();
  int runtimes[9];
  for (int& r : runtimes) RecordOverlayRuntimeState(&r, true, true, 1);
  EXPECT_EQ(1u, ReadOverlayRuntimeMode(&runtimes[7]));
  EXPECT_EQ(0u, ReadOverlayRuntimeMode(&runtimes[8]));  // the ninth is not recorded
  ForgetOverlayRuntime(&runtimes[3]);                   // destroyed while the menu was open
  // The copy is a snapshot. It has to be taken again after the next record call, or entry 3 would
  // still read as null.
  OverlayRuntimeEntry table[kOverlayRuntimeEntries];
  CopyOverlayRuntimeTable(table);
  EXPECT_EQ(nullptr, table[3].runtime);
  // The same runtime was turned away while the table was full, so its success here shows that
  // forgetting one really makes room.
  RecordOverlayRuntimeState(&runtimes[8], true, true, 2);  // takes the freed entry
  CopyOverlayRuntimeTable(table);
  EXPECT_EQ(&runtimes[8], table[3].runtime);
  // Nothing is checked after these two calls; the test only asks that a null runtime gets through
  // recording and forgetting without a crash.
  RecordOverlayRuntimeState(nullptr, true, true, 1);
  ForgetOverlayRuntime(nullptr);
}

}  // namespace
}  // namespace qvntest
