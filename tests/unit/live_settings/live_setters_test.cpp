// The live setters, the queued requests and their drain, the master hotkey, and a change asked for
// while an evaluate holds GpuLock on another thread.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "control/settle_state.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/settings_apply/live_setters.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "ngx/thunks/gpu_lock.h"
#include "tests/unit/live_settings/live_world.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

using qvntest::World;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class LiveSetters : public ::testing::Test {
 protected:
  void SetUp() override { qvntest::ResetLiveWorld(); }
};

// Counts captured lines that contain the text, not occurrences, so a line holding it twice adds
// one. Tests use it where a message must appear exactly once, which LogContains cannot show.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(LiveSetters, PassCount) {
  // The reset world starts with two passes, so asking for 2 is no change and must leave the log
  // empty. Counts outside 1 to 30 are refused with kNotReady rather than clamped, unlike the
  // amount setter, which clamps.
  EXPECT_EQ(SetPassCountLive(2, true), LiveSettingResult::kUnchanged);
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
  EXPECT_EQ(SetPassCountLive(0, true), LiveSettingResult::kNotReady);
  EXPECT_EQ(SetPassCountLive(31, true), LiveSettingResult::kNotReady);

  // Without a live graph nothing needs rebuilding.
  EXPECT_EQ(SetPassCountLive(4, true), LiveSettingResult::kApplied);
  EXPECT_EQ(StructuralSettle.pending.load(), 0u);
  // The change to 4 above may already have moved these counters. Clearing them lets the expected
  // value of 1 further down describe the change to 3 alone.
  World().saves = 0;
  World().topology_changes = 0;
  World().fallback_clears = 0;

  // A nonzero notice is planted so that its return to 0 can be seen after the change.
  qvntest::UsePair(0).environment_notice = 1;
  World().graph_live = true;
  EXPECT_EQ(SetPassCountLive(3, true), LiveSettingResult::kApplied);
  // The count setter keeps both fields in step: 3 layers are stored as 30, because the amount is
  // held in tenths of a pass.
  EXPECT_EQ(LiveSettings.layers, 3);
  EXPECT_EQ(LiveSettings.passes, 30);
  EXPECT_TRUE(qvntest::FullyReset(World().pairs[0]));
  EXPECT_EQ(World().pairs[0].environment_notice, 0) << "the Environment Detail line re-armed";
  EXPECT_EQ(World().topology_changes, 1);
  EXPECT_EQ(World().fallback_clears, 1);
  EXPECT_EQ(StructuralSettle.pending.load(), 1u);
  // With a live graph the rebuild is not started at once. It is marked pending with a deadline 350
  // ms after the world's current time, so further edits can land first.
  EXPECT_EQ(StructuralSettle.deadline_ms.load(), World().now_ms + 350);
  EXPECT_EQ(World().saves, 1);
  EXPECT_TRUE(qvntest::LogContains("passes 4 -> 3 (THREE_PASSES) applied between wrapped calls; active pairs=1; all "
                                   "temporal histories reset; config=saved"));

  // Not persisted: no save.
  EXPECT_EQ(SetPassCountLive(1, false), LiveSettingResult::kApplied);
  // The counter stays at 1 from the previous change: the false argument keeps this one out of the
  // config, and the log calls it session-only.
  EXPECT_EQ(World().saves, 1);
  EXPECT_TRUE(qvntest::LogContains("passes 3 -> 1 (ONE_PASS) applied between wrapped calls; active pairs=1; all "
                                   "temporal histories reset; config=session-only"));
}

TEST_F(LiveSetters, PassAmount) {
  // Amounts are in tenths and the layer count is the amount rounded up to whole passes. From 15 to
  // 17 both need 2 layers, so the running graph can take the change; from 15 to 25 goes from 2 to
  // 3 layers and needs a rebuild. A request of 5 is stored as 10 and 400 as 300, the two ends of
  // the range.
  struct Case {
    int32_t from, to, stored;
    const char* path;
    bool pair_reset, records_reset, settle;
  } cases[] = {
      {15, 17, 17, "LIVE_EVALUATE", true, true, false},
      {15, 25, 25, "CREATE_REBUILD", true, false, true},
      {20, 30, 30, "CREATE_REBUILD", true, false, true},
      {20, 5, 10, "CREATE_REBUILD", true, false, true},
      {295, 400, 300, "LIVE_EVALUATE", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    qvntest::ResetLiveWorld(c.from);
    qvntest::UsePair(0);
    World().records[5].in_use = 1;
    World().graph_live = true;
    EXPECT_EQ(SetPassAmountLive(c.to), LiveSettingResult::kApplied);
    EXPECT_EQ(LiveSettings.passes, c.stored);
    // Integer round-up: 17 gives (17 + 9) / 10 = 2, 30 gives 3, and 295 and 300 both give 30,
    // which is why the last case stays on the live path.
    EXPECT_EQ(LiveSettings.layers, (c.stored + 9) / 10);
    EXPECT_EQ(qvntest::FullyReset(World().pairs[0]), c.pair_reset);
    // Standalone records are reset only on the live path here. When the layer count changes, the
    // pair is still fully reset, but the record is left alone and the settle is queued instead.
    EXPECT_EQ(World().records[5].history_reset_pending != 0, c.records_reset);
    EXPECT_EQ(World().pass_parameter_changes, c.records_reset ? 1 : 0) << "a fractional change";
    EXPECT_EQ(StructuralSettle.pending.load() != 0, c.settle);
    EXPECT_EQ(World().saves, 1);
    char line[200];
    std::snprintf(line, sizeof line, "pass amount %.1f -> %.1f applied; topology=%d path=%s; active pairs=1; config=saved",
                  c.from / 10.0, c.stored / 10.0, (c.stored + 9) / 10, c.path);
    EXPECT_TRUE(qvntest::LogContains(line)) << line;
    // The repeat must compare the clamped value: asking for 5 again becomes 10, which is already
    // stored. Comparing the raw request would report a change on each call.
    EXPECT_EQ(SetPassAmountLive(c.to), LiveSettingResult::kUnchanged);
  }
}

TEST_F(LiveSetters, PassControls) {
  // The pass index is zero-based, so 30 is the first one past the end, while the log messages
  // number passes from 1.
  EXPECT_EQ(SetPassControlsLive(30, LiveSettings.pass_settings[0]), LiveSettingResult::kNotReady);

  // The auto mask is shared: pass 2 takes pass 1's.
  PassSettings pass = LiveSettings.pass_settings[1];
  // Flips the flag so that the request surely differs from what is stored. The result is still
  // kUnchanged, because the mask of a later pass is replaced before the comparison.
  pass.auto_mask = pass.auto_mask != 0 ? 0 : 1;
  EXPECT_EQ(SetPassControlsLive(1, pass), LiveSettingResult::kUnchanged);

  qvntest::UsePair(2);
  World().records[0].in_use = 1;
  World().graph_live = true;
  // The copy is taken afresh so the flipped auto mask from the step above does not travel along
  // with the intensity change.
  pass = LiveSettings.pass_settings[1];
  pass.override_intensity = 1;
  pass.intensity = 4.0f;
  EXPECT_EQ(SetPassControlsLive(1, pass), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.pass_settings[1].intensity, 4.0f);
  EXPECT_TRUE(qvntest::FullyReset(World().pairs[2]));
  EXPECT_EQ(World().records[0].history_reset_pending, 1);
  EXPECT_EQ(World().pass_parameter_changes, 1);
  // An intensity change reaches the running graph without a rebuild, so the structural settle
  // stays empty. Only the delayed config save is queued, which keeps a dragged control from
  // writing the config at each step.
  EXPECT_EQ(StructuralSettle.pending.load(), 0u);
  EXPECT_EQ(LiveControlSave.pending.load(), 1u);
  EXPECT_EQ(LiveControlSave.deadline_ms.load(), World().now_ms + 350);
  EXPECT_EQ(World().saves, 0) << "saved by the settle tick";
  EXPECT_TRUE(qvntest::LogContains("pass 2 controls changed; path=LIVE_EVALUATE graphRebuilt=NO temporal "
                                   "histories=reset; config=queued-after-settle"));

  // A create-time change of an active pass settles; of an inactive one it is only stored.
  pass = LiveSettings.pass_settings[1];
  // Adding 1 modulo 4 guarantees a preset different from the stored one whatever the default is,
  // so the call cannot fall into the kUnchanged path.
  pass.model_preset = (pass.model_preset + 1) % 4;
  EXPECT_EQ(SetPassControlsLive(1, pass), LiveSettingResult::kApplied);
  EXPECT_EQ(StructuralSettle.pending.load(), 1u);
  EXPECT_TRUE(qvntest::LogContains("pass 2 controls changed; path=CREATE_REBUILD graphRebuilt=QUEUED_ONCE"));
  EXPECT_TRUE(qvntest::LogContains("pass 2 active neural settings changed; one fenced Feature-18 rebuild is queued "
                                   "after the controls settle (Create-time tuning changed)"));
  // Starts over because the previous steps left a pending settle and reset histories, which would
  // hide whether the inactive pass caused any.
  qvntest::ResetLiveWorld();
  qvntest::UsePair(2);
  World().graph_live = true;
  // Index 4 is the fifth pass, beyond the two that the reset world runs. The same kind of edit
  // that queued a rebuild for pass 2 must therefore store the value and leave the graph and
  // histories alone.
  pass = LiveSettings.pass_settings[4];
  pass.model_preset = (pass.model_preset + 1) % 4;
  EXPECT_EQ(SetPassControlsLive(4, pass), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.pass_settings[4].model_preset, pass.model_preset);
  EXPECT_EQ(StructuralSettle.pending.load(), 0u);
  EXPECT_TRUE(qvntest::NoneReset(World().pairs[2]));
  EXPECT_TRUE(qvntest::LogContains("pass 5 controls changed; path=OUTPUT_ONLY graphRebuilt=NO temporal "
                                   "histories=unchanged (inactive pass)"));
}

TEST_F(LiveSetters, CleanVelm) {
  // Bad input is repaired, not refused: NaN strength becomes the fallback 0.65, while 7.0 is
  // clamped to the upper bound 1.0.
  EXPECT_EQ(SetCleanVelmLive(true, kNaN, 7.0f), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.clean_velm_enabled, 1);
  EXPECT_EQ(LiveSettings.clean_velm_cleanup_strength, 0.65f);
  EXPECT_EQ(LiveSettings.clean_velm_detail_retention, 1.0f);
  EXPECT_TRUE(qvntest::LogContains("Clean Velm ENABLED cleanup=0.65 detailRetention=1.00; final decode only, temporal "
                                   "histories unchanged, config=saved"));
  // A difference of 0.0003 from the stored 0.65 is too small to count, so slider noise does not
  // cause a save. The next call counts as a change in any case, because its NaN retention falls
  // back to 0.85 while 1.0 is stored.
  EXPECT_EQ(SetCleanVelmLive(true, 0.6503f, 1.0f), LiveSettingResult::kUnchanged);
  EXPECT_EQ(SetCleanVelmLive(true, 0.6506f, kNaN), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.clean_velm_detail_retention, 0.85f);
  // Two of the three calls applied and saved; the one within the tolerance did not.
  EXPECT_EQ(World().saves, 2);
}

TEST_F(LiveSetters, ColorControls) {
  qvntest::UsePair(0);
  World().records[2].in_use = 1;
  World().records[9].in_use = 1;
  // A failed save must not undo the change: the call still returns kApplied, and only the log line
  // tells that the values last for the session.
  World().save_result = false;
  // Output only: histories preserved.
  EXPECT_EQ(SetColorControlsLive(LiveSettings.adaptive_scene_white != 0, LiveSettings.scene_paper_white_scale, kNaN,
                                 -1.0f, 9.0f),
            LiveSettingResult::kApplied);
  // The NaN transfer strength falls back to 1.0, -1 is raised to 0, and 9 is cut to the coupling's
  // upper bound of 3.
  EXPECT_EQ(LiveSettings.hdr_transfer_strength, 1.0f);
  EXPECT_EQ(LiveSettings.color_strength, 0.0f);
  EXPECT_EQ(LiveSettings.detail_color_coupling, 3.0f);
  EXPECT_TRUE(qvntest::NoneReset(World().pairs[0]));
  EXPECT_TRUE(qvntest::LogContains("path=live-output histories=preserved standalone=0; config=SESSION_ONLY_SAVE_FAILED"));
  // The input domain resets every history.
  World().save_result = true;
  // The adaptive flag and paper white alter what the model is fed, so histories built from the old
  // input no longer match. Paper white's fallback for NaN is 1.765.
  EXPECT_EQ(SetColorControlsLive(true, kNaN, 1.0f, 0.0f, -2.0f), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.scene_paper_white_scale, 1.765f);
  EXPECT_EQ(LiveSettings.detail_color_coupling, 0.0f);
  EXPECT_TRUE(qvntest::FullyReset(World().pairs[0]));
  // Both records in use are marked, and the log reports the same number as standalone=2. In the
  // output-only case above it was 0.
  EXPECT_EQ(World().records[2].history_reset_pending + World().records[9].history_reset_pending, 2);
  EXPECT_TRUE(qvntest::LogContains(
      "color controls changed: adaptiveSceneWhite=1 paperWhite=1.765 detail=1.000 color=0.000 "
      "legacyColorCoupling=0.00; path=input-domain histories=reset standalone=2; config=saved"));
  // Repeating the repaired values, rather than the NaN and -2 sent before, must compare equal to
  // what was stored. The last call shows paper white's upper bound, with 20 stored as 10.
  EXPECT_EQ(SetColorControlsLive(true, 1.765f, 1.0f, 0.0f, 0.0f), LiveSettingResult::kUnchanged);
  EXPECT_EQ(SetColorControlsLive(true, 20.0f, 1.0f, 0.0f, 0.0f), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.scene_paper_white_scale, 10.0f);
}

TEST_F(LiveSetters, TextureBoost) {
  // The boost needs a work scale of exactly 100, so 150 sets up the refusal. The setter then
  // leaves the switch at 0 and logs the reason.
  StoreLiveInt(LiveSettings.neural_work_percent, 150);
  EXPECT_EQ(SetTextureBoostLive(true, 1.0f), LiveSettingResult::kNotReady);
  EXPECT_TRUE(qvntest::LogContains("Texture Boost enable ignored: set Neural work scale to 100% before enabling the "
                                   "separate exact-2x experiment"));
  EXPECT_EQ(LiveSettings.texture_boost, 0);

  StoreLiveInt(LiveSettings.neural_work_percent, 100);
  FeaturePair& pair = qvntest::UsePair(1);
  World().graph_live = true;
  EXPECT_EQ(SetTextureBoostLive(true, 5.0f), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.texture_boost, 1);
  EXPECT_EQ(LiveSettings.texture_boost_strength, 2.0f);
  // Slot 30 follows the slots of the 30 possible passes and belongs to Texture Boost. Slot 29
  // staying at 0 shows that the ordinary passes keep their histories.
  EXPECT_EQ(pair.history_reset[30], 1);
  EXPECT_EQ(pair.history_reset[29], 0);
  EXPECT_EQ(StructuralSettle.pending.load(), 1u);
  EXPECT_TRUE(qvntest::LogContains("Texture Boost 0 -> 1 applied between wrapped calls; strength 1.00 -> 2.00; active "
                                   "pairs=1 ready=0; history=reset; config=saved; waiting for a compatible 4K "
                                   "contract and safe model refresh"));
  // The request lies above the cap of 2.0 and comes out equal to the stored strength, so no second
  // rebuild is queued.
  EXPECT_EQ(SetTextureBoostLive(true, 2.0004f), LiveSettingResult::kUnchanged);
}

TEST_F(LiveSetters, MasterEnable) {
  FeaturePair& pair = qvntest::UsePair(0);
  EXPECT_EQ(SetMasterEnableLive(true), LiveSettingResult::kUnchanged) << "on and armed";
  // Disabling does three things together: it stores the switch, disarms the pipeline so work stops
  // at once, and requests a teardown with the retain flag set so that a later enable can resume.
  EXPECT_EQ(SetMasterEnableLive(false), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.enabled, 0);
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
  EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), kGraphRebuildMasterDisable);
  EXPECT_EQ(GraphRebuildRequest.retain_on_disable.load(), 1u) << "the graph kept for a resume";
  EXPECT_TRUE(qvntest::FullyReset(pair));
  EXPECT_TRUE(qvntest::LogContains("master neural pipeline requested DISABLED; live=native-only teardown=1; config=saved"));
  EXPECT_EQ(SetMasterEnableLive(false), LiveSettingResult::kUnchanged);
  EXPECT_EQ(SetMasterEnableLive(true), LiveSettingResult::kApplied);
  EXPECT_EQ(LiveSettings.enabled, 1);
  // Enabling again replaces the disable reason with a manual refresh. Only the two real changes
  // saved; the two repeats did not.
  EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), kGraphRebuildManualRefresh);
  EXPECT_EQ(World().saves, 2);
}

TEST_F(LiveSetters, EverySetterDefersWhileAPairIsBusy) {
  qvntest::UsePair(3).lifecycle = kPairCreating;
  // The boost setter answers kNotReady at any other work scale, so this must be 100 for the
  // deferral to be the reason it stops.
  StoreLiveInt(LiveSettings.neural_work_percent, 100);
  PassSettings pass = LiveSettings.pass_settings[0];
  pass.model_style = (pass.model_style + 1) % 3;
  // The whole record is copied as bytes, so a deferred setter that wrote even one field before
  // giving up would be caught, including fields this test does not name.
  std::vector<uint8_t> before(sizeof(LiveSettingsRecord));
  std::memcpy(before.data(), &LiveSettings, before.size());
  // The requests here ask for values unlike the live ones, since an equal value could be answered
  // with kUnchanged before the busy check matters.
  EXPECT_EQ(SetPassCountLive(4, true), LiveSettingResult::kDeferred);
  EXPECT_EQ(SetPassAmountLive(45), LiveSettingResult::kDeferred);
  EXPECT_EQ(SetPassControlsLive(0, pass), LiveSettingResult::kDeferred);
  EXPECT_EQ(SetColorControlsLive(true, 2.0f, 1.0f, 0.5f, 0.0f), LiveSettingResult::kDeferred);
  EXPECT_EQ(SetTextureBoostLive(true, 1.0f), LiveSettingResult::kDeferred);
  EXPECT_EQ(SetMasterEnableLive(false), LiveSettingResult::kDeferred);
  // The Clean Velm message speaks only of a wrapped call, so the call count is raised just for
  // this setter and dropped again afterwards.
  ActiveWrappedCallCount.store(1);
  EXPECT_EQ(SetCleanVelmLive(true, 0.1f, 0.1f), LiveSettingResult::kDeferred);
  ActiveWrappedCallCount.store(0);
  EXPECT_EQ(std::memcmp(before.data(), &LiveSettings, before.size()), 0);
  EXPECT_EQ(World().saves, 0);
  for (const char* line :
       {"pass-count change 2 -> 4 deferred: a wrapped NGX call or pair lifecycle is active; count unchanged",
        "pass amount 2.0 -> 4.5 deferred: wrapped NGX call/pair lifecycle active",
        "pass 1 control change deferred: wrapped call active", "color codec change deferred: wrapped call active",
        "Texture Boost change deferred: a wrapped NGX call or pair lifecycle is active; settings unchanged",
        "master neural pipeline change deferred: wrapped call active",
        "Clean Velm change deferred: wrapped call active"}) {
    EXPECT_EQ(CountLines(line), 1u) << line;
  }
}

// ---- Queued requests and the hotkey ----

class TestRuntime final : public hostabi::effect_runtime {
 public:
  // Keys held now, indexed by virtual key, used for the modifiers. The array below is the separate
  // state for keys that went down this frame; codes from 256 up read as false in both queries.
  bool down[256] = {};
  bool pressed[256] = {};
  void* window = nullptr;

  uint64_t get_native() const override { return 0; }
  void get_private_data(const uint8_t[16], uint64_t* data) const override { *data = 0; }
  void set_private_data(const uint8_t[16], uint64_t) override {}
  hostabi::device* get_device() override { return nullptr; }
  void* get_hwnd() const override { return window; }
  hostabi::resource* get_back_buffer(hostabi::resource* out, uint32_t) override {
    out->handle = 0;
    return out;
  }
  uint32_t get_back_buffer_count() const override { return 0; }
  uint32_t get_current_back_buffer_index() const override { return 0; }
  hostabi::command_queue* get_command_queue() override { return nullptr; }
  void render_effects(hostabi::command_list*, hostabi::resource_view, hostabi::resource_view) override {}
  bool capture_screenshot(void*) override { return false; }
  void get_screenshot_width_and_height(uint32_t* w, uint32_t* h) const override { *w = *h = 0; }
  bool is_key_down(uint32_t vk) const override { return vk < 256 && down[vk]; }
  bool is_key_pressed(uint32_t vk) const override { return vk < 256 && pressed[vk]; }
  bool is_key_released(uint32_t) const override { return false; }
  bool is_mouse_button_down(uint32_t) const override { return false; }
  bool is_mouse_button_pressed(uint32_t) const override { return false; }
  bool is_mouse_button_released(uint32_t) const override { return false; }
  void get_mouse_cursor_position(uint32_t* x, uint32_t* y, int16_t* wheel) const override { *x = *y = 0, *wheel = 0; }
};

// Lives at namespace scope because the replaced query is a plain function without arguments, so a
// test has no other way to hand it the window to report.
void* g_foreground_window = nullptr;
void* ForegroundForTest() { return g_foreground_window; }

TEST_F(LiveSetters, QueuedRequestsAreDrainedOnceInOrder) {
  TestRuntime runtime;
  // The empty value is -1 for the amount and placement, where 0 or more can be a real request, and
  // 0 for the toggle.
  PendingPassAmountRequest.store(35);
  PendingPlacementRequest.store(1);
  PendingMasterToggle.store(1);
  // Deferred while a wrapped call is active: all three stay queued.
  ActiveWrappedCallCount.store(1);
  DrainLiveSettingsRequests(&runtime);
  EXPECT_EQ(PendingPassAmountRequest.load(), 35);
  EXPECT_EQ(PendingPlacementRequest.load(), 1);
  EXPECT_EQ(PendingMasterToggle.load(), 1);
  ActiveWrappedCallCount.store(0);
  // The deferred drain writes its own messages, which would spoil the exact count and order of
  // lines checked next.
  qvntest::ClearCapturedLog();

  DrainLiveSettingsRequests(&runtime);
  EXPECT_EQ(PendingPassAmountRequest.load(), -1);
  EXPECT_EQ(PendingPlacementRequest.load(), -1);
  EXPECT_EQ(PendingMasterToggle.load(), 0);
  EXPECT_EQ(LiveSettings.passes, 35);
  EXPECT_EQ(LiveSettings.neural_placement_mode, 1);
  EXPECT_EQ(LiveSettings.enabled, 0);
  const std::vector<std::string> lines = qvntest::CapturedLogLines();
  // Exactly three lines in this order prove that the drain handles the amount first, then
  // placement, then the toggle, and that each request is handled once.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("pass amount 2.0 -> 3.5 applied", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "neural placement changed to Upstream; requesting a fenced QVN-only graph rebuild");
  EXPECT_EQ(lines[2].rfind("master neural pipeline requested DISABLED", 0), 0u) << lines[2];
  EXPECT_EQ(World().saves, 3);

  // With the requests cleared a further drain is idle: the log still has 3 lines and the save
  // count is still 3.
  DrainLiveSettingsRequests(&runtime);
  EXPECT_EQ(qvntest::CapturedLogLines().size(), 3u);
  EXPECT_EQ(World().saves, 3);

  // A nothing-to-do request is cleared as well; one outside its range is left alone.
  PendingPassAmountRequest.store(35);
  PendingPlacementRequest.store(7);
  DrainLiveSettingsRequests(&runtime);
  EXPECT_EQ(PendingPassAmountRequest.load(), -1);
  EXPECT_EQ(PendingPlacementRequest.load(), 7);
  EXPECT_EQ(World().saves, 3);
}

TEST_F(LiveSetters, TheHotkeyTogglesOncePerPressWithTheGameInFront) {
  TestRuntime runtime;
  // Only the address matters: any object can stand for the game's window as long as the runtime
  // and the foreground query report the same pointer.
  int window_object = 0;
  runtime.window = &window_object;
  g_foreground_window = &window_object;
  SetForegroundWindowQueryForTesting(&ForegroundForTest);
  StoreLiveInt(LiveSettings.toggle_hotkey_vk, 120);  // F9
  StoreLiveInt(LiveSettings.toggle_hotkey_modifiers, 3);  // Ctrl+Shift
  // Stays true through the whole frame table, so what blocks a toggle there is the modifiers, the
  // foreground window or the time since the last toggle.
  runtime.pressed[120] = true;

  // The modifiers must match exactly, so a missing Shift or an extra Alt is refused. The toggle
  // comes 30 ms after the start; the frame 100 ms later is ignored, and the next one, at 100 + 150
  // = 250 ms after the toggle, is accepted.
  struct Frame {
    const char* name;
    uint64_t advance_ms;
    bool ctrl, shift, alt, in_front;
    int32_t enabled_after;
  } frames[] = {
      {"Ctrl alone", 0, true, false, false, true, 1},
      {"Ctrl+Shift+Alt", 10, true, true, true, true, 1},
      {"in the background", 10, true, true, false, false, 1},
      {"Ctrl+Shift", 10, true, true, false, true, 0},
      {"again 100 ms later", 100, true, true, false, true, 0},
      {"again 250 ms after the toggle", 150, true, true, false, true, 1},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.name);
    World().now_ms += f.advance_ms;
    runtime.down[0x11] = f.ctrl;
    runtime.down[0x10] = f.shift;
    runtime.down[0x12] = f.alt;
    g_foreground_window = f.in_front ? &window_object : nullptr;
    DrainLiveSettingsRequests(&runtime);
    EXPECT_EQ(LiveSettings.enabled, f.enabled_after);
  }
  // One line for each accepted press: refused frames must not log a toggle, or these counts would
  // exceed 1.
  EXPECT_EQ(CountLines("master toggle hotkey pressed: vk=120 modifiers=3 requested=DISABLED"), 1u);
  EXPECT_EQ(CountLines("master toggle hotkey pressed: vk=120 modifiers=3 requested=ENABLED"), 1u);
  EXPECT_EQ(PendingMasterToggle.load(), 0);

  // Not pressed this frame, or a key the table does not list: nothing.
  World().now_ms += 1000;
  // Time has moved on by a second, and the matching modifiers and window are left from the last
  // frame. The missing press, and then the unlisted key 65, are thus what stops the toggle.
  runtime.pressed[120] = false;
  DrainLiveSettingsRequests(&runtime);
  StoreLiveInt(LiveSettings.toggle_hotkey_vk, 65);
  runtime.pressed[65] = true;
  DrainLiveSettingsRequests(&runtime);
  EXPECT_EQ(LiveSettings.enabled, 1);
  // The query is a global hook, so it is put back; otherwise later tests would go on asking
  // ForegroundForTest.
  SetForegroundWindowQueryForTesting(nullptr);
}

// ---- A change while an evaluate holds GpuLock on another thread ----

struct EvaluateThread {
  // The events are manual-reset, so a signal stays set: the test can wait on ended and Join can
  // set finish a second time without losing or upsetting anything.
  HANDLE in_flight = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool wrapped = false;         // past the genuine call: SettingsLock held with the count raised
  bool next_call_free = false;  // the thread's next GpuLock enter found it free at once
  HANDLE thread = nullptr;

  static DWORD WINAPI Run(void* p) {
    auto* e = static_cast<EvaluateThread*>(p);
    EnterGpuLock();
    // GpuLock is taken before SettingsLock and released after it. Both are entered and left on
    // this thread, because a critical section belongs to the thread that entered it.
    if (e->wrapped) {
      EnterCriticalSection(&SettingsLock);
      ActiveWrappedCallCount.fetch_add(1);
    }
    SetEvent(e->in_flight);
    WaitForSingleObject(e->finish, INFINITE);
    if (e->wrapped) {
      ActiveWrappedCallCount.fetch_sub(1);
      LeaveCriticalSection(&SettingsLock);
    }
    LeaveGpuLock();
    // The game's next evaluate.
    e->next_call_free = TryEnterGpuLock();
    if (e->next_call_free) LeaveGpuLock();
    SetEvent(e->ended);
    return 0;
  }
  void Start() {
    thread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
    WaitForSingleObject(in_flight, INFINITE);
  }
  void Join() {
    SetEvent(finish);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // The events are closed only after the thread has exited, since Run still uses them until its
    // last step.
    for (HANDLE h : {in_flight, finish, ended}) CloseHandle(h);
  }
};

// Runs the drain on its own thread so that a drain that blocks becomes a timed-out wait on done
// instead of hanging the test itself.
struct DrainThread {
  TestRuntime* runtime;
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  static DWORD WINAPI Run(void* p) {
    auto* d = static_cast<DrainThread*>(p);
    DrainLiveSettingsRequests(d->runtime);
    SetEvent(d->done);
    return 0;
  }
};

TEST_F(LiveSetters, AChangeDuringAnEvaluateDefersAndAppliesRightAfterIt) {
  // The first round holds GpuLock alone with the call count at 0, so the lock by itself must cause
  // the deferral. The second also holds SettingsLock and raises the count.
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "inside the wrapped pair call" : "during the genuine evaluate");
    qvntest::ResetLiveWorld();
    TestRuntime runtime;
    EvaluateThread evaluate;
    evaluate.wrapped = wrapped;
    evaluate.Start();

    PendingPassAmountRequest.store(45);
    PendingPlacementRequest.store(2);
    DrainThread drain{&runtime};
    HANDLE drain_thread = CreateThread(nullptr, 0, &DrainThread::Run, &drain, 0, nullptr);
    // The drain must come back while the evaluate is still in flight: it never waits for GpuLock.
    const bool returned = WaitForSingleObject(drain.done, 20000) == WAIT_OBJECT_0;
    EXPECT_TRUE(returned) << "the drain waited for the evaluate";
    // A zero timeout only polls: ended must still be unset, which proves that the drain returned
    // during the evaluate and not because it finished.
    EXPECT_EQ(WaitForSingleObject(evaluate.ended, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Both requests keep their values after the deferral, so no caller has to ask again.
    EXPECT_EQ(PendingPassAmountRequest.load(), 45);
    EXPECT_EQ(PendingPlacementRequest.load(), 2);
    EXPECT_EQ(LiveSettings.passes, 20);
    EXPECT_EQ(World().saves, 0);
    EXPECT_TRUE(qvntest::LogContains("pass amount 2.0 -> 4.5 deferred: wrapped NGX call/pair lifecycle active"));

    // The evaluate ends; its thread's next call finds GpuLock free, and the next drain applies.
    SetEvent(evaluate.finish);
    WaitForSingleObject(evaluate.ended, INFINITE);
    EXPECT_TRUE(evaluate.next_call_free);
    // The drain thread uses drain and runtime from this stack frame, so it must be gone before its
    // event is closed and before the same runtime is drained again here.
    WaitForSingleObject(drain_thread, INFINITE);
    CloseHandle(drain_thread);
    CloseHandle(drain.done);
    DrainLiveSettingsRequests(&runtime);
    EXPECT_EQ(PendingPassAmountRequest.load(), -1);
    EXPECT_EQ(PendingPlacementRequest.load(), -1);
    EXPECT_EQ(LiveSettings.passes, 45);
    EXPECT_EQ(LiveSettings.neural_placement_mode, 2);
    evaluate.Join();
  }
}

}  // namespace
}  // namespace qvn
