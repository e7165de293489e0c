// The pages drawn over the recording table: each test reads the frame as an outline (widget,
// label, value) and checks that every control reaches the engine by its own road.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tests/unit/overlay/surface_world.h"

namespace qvntest {
namespace {

using qvn::LiveSettingResult;
using qvn::LiveSettings;
using qvn::LoadLiveInt;
using qvn::StoreLiveInt;
using qvn::overlay::OverlayPage;
using qvn::overlay::SurfaceDeviceApi;

// Checks what the Render, Passes and Image pages draw and how an edit made there arrives at the
// engine. A test queues input by widget label, draws the page, then reads the outline for the
// widgets and world_ for the setter calls, requests, saves and log lines. The results set in
// world_ decide the engine's answer, so one edit can be followed from deferred to applied.
// Settings, page state and the clock carry over between draws, so the order of steps matters.
// SetAmount writes the amount in tenths together with the pass count derived from it, keeping the
// two in agreement: 25 shows as three passes.
void SetAmount(int32_t tenths) {
  StoreLiveInt(LiveSettings.passes, tenths);
  StoreLiveInt(LiveSettings.layers, qvn::PassAmountToPassCount(tenths));
}

class RenderPage : public SurfaceTest {};

// Draws with default settings and checks the order of the controls from top to bottom, not only
// their presence. The paired button is 427 wide because two share the row: (860 - 6) / 2.
TEST_F(RenderPage, OutlineWithNothingBuiltYet) {
  DrawPage(OverlayPage::kRender);
  const char* const in_order[] = {
      "coloured (0.910,0.930,0.960,1.00) Processing route",
      "button Auto##qvn_auto_mode [282.667x31]",  // (860 - 12) / 3
      "button Upscaled##qvn_upscaled_mode [282.667x31]",
      "button Upstream##qvn_upstream_mode [282.667x31]",
      "wrapped Upstream unlocks after QVN observes a compatible native SR/RR or DLSS5-Feeder ABI 1/legacy pre-SR "
      "contract. ABI 2 remains Upscaled because its feeder owns final commit.",
      "coloured (0.910,0.930,0.960,1.00) NR frame interpolation",
      "checkbox ##qvn_nr_interpolation off",
      "coloured (0.910,0.930,0.960,1.00) Neural passes",
      "button Auto Balance##qvn_balance_auto [427x31]",
      "slider ##qvn_classic_passes 1.0 [1,30]",
      "wrapped 1 neural evaluation per source frame",
      "coloured (0.910,0.930,0.960,1.00) Processing resolution",
      "slider ##qvn_work_scale 100% [10,150]",
      "coloured (0.910,0.930,0.960,1.00) Reconstruction strength",
      "slider ##qvn_transfer 1.00 [0,1]",
      "slider ##qvn_color 1.00 [0,1]",
  };
  // Starting at -1 also catches a missing first line: IndexOf then gives -1, which is not greater
  // than -1.
  int last = -1;
  for (const char* line : in_order) {
    const int at = ui().IndexOf(line);
    EXPECT_GT(at, last) << line;
    // Only a line that was found moves the mark, so one missing entry does not loosen the order
    // check for those after it.
    if (at >= 0) last = at;
  }
  // The default Auto route is selected (accent pushes before its button), Upstream is disabled (greyed).
  const int upstream = ui().IndexOf("button Upstream##qvn_upstream_mode [282.667x31]");
  // Stops the test here if the button is missing or too early, because the next line reads four
  // entries before it.
  ASSERT_GE(upstream, 4);
  EXPECT_EQ("push_colour 0 (0.430,0.450,0.490,1.00)", ui().Outline()[upstream - 4]);
  EXPECT_FALSE(HasPrefix("button Apply resolution"));
  EXPECT_FALSE(HasPrefix("wrapped Full NR:"));
}

// Takes the route through its three outcomes: queued while the engine defers, ignored while the
// button is locked, and applied at once when the source is compatible.
TEST_F(RenderPage, RouteButtonsQueueThePlacementAndUpstreamStaysLockedUntilACompatibleSource) {
  world_.setter_result = LiveSettingResult::kDeferred;  // the placement waits for the present event
  ui().Click("Upscaled##qvn_upscaled_mode");
  DrawPage(OverlayPage::kRender);
  // 0 is the placement behind Upscaled, while -1 means that nothing is waiting.
  EXPECT_EQ(0, world_.pending_placement.load());
  // The page tries to apply the route once in the same draw; the deferred answer is what leaves it
  // queued.
  EXPECT_EQ(1, world_.placement_applies);
  EXPECT_TRUE(Has("wrapped Route change queued for a safe boundary."));
  // A disabled Upstream button clicked does nothing and reports nothing.
  world_.pending_placement = -1;
  // The pending value was put back to -1 just before, so a locked button that still queued its
  // route would show up as 1.
  ui().Click("Upstream##qvn_upstream_mode");
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ(-1, world_.pending_placement.load());
  EXPECT_FALSE(Has("wrapped Route change queued for a safe boundary."));
  // Unlocked on D3D11: the click applies at once and the DX11 line follows.
  world_.setter_result = LiveSettingResult::kApplied;
  // This flag is what unlocks the button. The device API set next only adds the DX11 explanation.
  context_.status.upstream_compatible_source = 1;
  context_.status.device_api = SurfaceDeviceApi::kD3D11;
  ui().Click("Upstream##qvn_upstream_mode");
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ(1, LoadLiveInt(LiveSettings.neural_placement_mode));
  EXPECT_FALSE(HasPrefix("wrapped Upstream unlocks"));
  EXPECT_TRUE(HasPrefix("wrapped DX11: Upstream activates after two matching native SR/RR evaluations"));
}

// One click on a box that starts off must both store 1 and save, within the same draw. The status
// fields only feed the text: decision 4 selects the unsupported-contract sentence, and the
// fallback counter, left unset, prints as 0.
TEST_F(RenderPage, NrInterpolationWritesAndSavesAndShowsTheDriverDecision) {
  ui().Click("##qvn_nr_interpolation");
  context_.status.nr_decision = 4;
  context_.status.nr_full = 10;
  context_.status.nr_reused = 9;
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ(1, LoadLiveInt(LiveSettings.nr_interpolation_enabled));
  EXPECT_EQ(1, world_.saves);
  EXPECT_TRUE(Has("wrapped Full NR: this source or guide contract is not supported by interpolation."));
  EXPECT_TRUE(Has("wrapped Full NR: 10   Reused: 9   Fallback: 0"));
}

// A pass change rebuilds structure, so the page holds it back until the slider is released and the
// value has been still for a while. The test follows 2.4 from preview to a single queued value,
// then takes it back. The queue holds tenths, hence 24.
TEST_F(RenderPage, PassAmountHeldForSeveralFramesQueuesOnceAfterReleaseAndSettle) {
  ui().Drag("##qvn_classic_passes", 2.4f, true);
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("wrapped Preview / Preview 2.4 passes - waiting to settle/apply; active graph remains 1.0."));
  for (int frame = 0; frame < 3; ++frame) {  // held over 900 ms: nothing queued
    // The clock moves before the draw because the page measures the waiting time while drawing.
    world_.now += 300;
    DrawPage(OverlayPage::kRender);
    EXPECT_EQ(-1, world_.pending_pass_amount.load());
  }
  // Letting go does not restart the wait: 900 ms passed while held, and the 100 ms added next make
  // the 1000 ms at which the value is queued.
  ui().Release("##qvn_classic_passes");
  world_.now += 100;
  DrawPage(OverlayPage::kRender);  // released, 1000 ms since the change: queued
  EXPECT_EQ(24, world_.pending_pass_amount.load());
  // Another draw with the value already queued must not queue it again, which the count of exactly
  // one log line confirms.
  world_.now += 300;
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ(1, std::count(world_.log.begin(), world_.log.end(),
                          "pass slider settled at 2.4; queued one Present-safe structural commit"));
  // Still queued: the chip stays until the present event applies it.
  EXPECT_TRUE(Has("wrapped Preview / Preview 2.4 passes - waiting to settle/apply; active graph remains 1.0."));
  EXPECT_TRUE(Has("slider ##qvn_classic_passes 2.4 [1,30]"));
  // Moving the slider withdraws the queued value; back to the applied value clears the preview.
  ui().Drag("##qvn_classic_passes", 1.0f, false);
  DrawPage(OverlayPage::kRender);
  // The old value is withdrawn in the very draw that sees the slider move, before any settling, so
  // the present event cannot apply an amount the user has already left.
  EXPECT_EQ(-1, world_.pending_pass_amount.load());
  // Long enough for a real change to settle. Still nothing is queued, because 1.0 is what the
  // active graph already runs.
  world_.now += 1000;
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ(-1, world_.pending_pass_amount.load());
  EXPECT_FALSE(HasPrefix("wrapped Preview /"));
}

// A fractional amount costs a whole extra evaluation: 25 tenths takes three, the last one blended.
// 10 checks the singular wording, and 110 is the first whole amount inside the stress range.
TEST_F(RenderPage, EvaluationLineAndStressRange) {
  struct Case {
    int32_t tenths;
    const char* line;
    bool stress;
  };
  for (const Case& c : {Case{25, "wrapped 3 neural evaluations per source frame / final contribution is blended", false},
                        Case{10, "wrapped 1 neural evaluation per source frame", false},
                        Case{110, "wrapped 11 neural evaluations per source frame", true}}) {
    SetAmount(c.tenths);
    DrawPage(OverlayPage::kRender);
    EXPECT_TRUE(Has(c.line)) << c.tenths;
    // Comparing with c.stress checks both directions: the warning must appear at 110 and must be
    // absent for the smaller amounts.
    EXPECT_EQ(c.stress, Has("wrapped Stress range: 11-30 passes carry substantial GPU and VRAM cost.")) << c.tenths;
  }
}

// Unlike the strengths, a resolution edit is sent only when Apply is clicked. The slider value is
// rounded to whole percent before it is compared with the live one, so 100.2 counts as no change
// and 74.6 becomes a waiting edit of 75.
TEST_F(RenderPage, WorkScaleNeedsApplyAndKeepsADeferredEdit) {
  ui().Drag("##qvn_work_scale", 100.2f);
  DrawPage(OverlayPage::kRender);  // 100 when live is 100: no Apply button
  EXPECT_FALSE(HasPrefix("button Apply resolution"));
  ui().Drag("##qvn_work_scale", 74.6f);
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("slider ##qvn_work_scale 75% [10,150]"));
  EXPECT_TRUE(HasPrefix("button Apply resolution##qvn_apply_work_scale"));
  EXPECT_TRUE(Has("wrapped Processing-resolution edit is waiting for Apply resolution."));
  world_.apply_result = LiveSettingResult::kDeferred;
  ui().Click("Apply resolution##qvn_apply_work_scale");
  DrawPage(OverlayPage::kRender);
  ASSERT_EQ(1u, world_.requests.size());
  EXPECT_EQ(75, world_.requests[0].neural_work_percent);
  EXPECT_TRUE(Logged("neural work scale change deferred: wrapped NGX call or feature lifecycle active; press Apply again"));
  // The deferred edit stays on the page but is not sent again by itself; it takes the second click
  // below to offer it once more.
  EXPECT_TRUE(state_.work_scale_pending);
  world_.apply_result = LiveSettingResult::kApplied;
  ui().Click("Apply resolution##qvn_apply_work_scale");
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ(75, LoadLiveInt(LiveSettings.neural_work_percent));
  EXPECT_FALSE(state_.work_scale_pending);
  EXPECT_TRUE(Logged("neural work scale UI change applied; config=saved"));
  // The apply happened during the previous draw, so the text for a reduced scale is looked for in
  // a fresh frame.
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("wrapped Performance scaling: native-anchor matched residual resolve preserves full-resolution detail."));
}

// Strength edits need no button: the page offers the kept value again at each draw until the
// engine takes it, whether the answer was deferred or not ready.
TEST_F(RenderPage, StrengthsAreOfferedAtEveryDrawUntilApplied) {
  world_.setter_result = LiveSettingResult::kDeferred;
  ui().Drag("##qvn_transfer", 0.5f);
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("wrapped Applying the latest colour values at the next safe boundary."));
  world_.setter_result = LiveSettingResult::kNotReady;
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("wrapped Colour controls are waiting for the neural runtime."));
  EXPECT_TRUE(Has("slider ##qvn_transfer 0.50 [0,1]"));  // the edit is kept
  world_.setter_result = LiveSettingResult::kApplied;
  DrawPage(OverlayPage::kRender);
  // The fourth draw must stay silent. Three calls in total prove that the offers end once the
  // value is applied.
  DrawPage(OverlayPage::kRender);
  ASSERT_EQ(3u, world_.setter_calls.size());  // offered three times, then applied
  // The call carries the strengths as a set, so the one that was not dragged goes along at its
  // live 1.00.
  EXPECT_EQ("colour 0.50 1.00 0.00", world_.setter_calls[2]);
}

// Two choices are both called Custom: the balance mode, which turns automatic balancing off and
// hides the profile buttons, and the profile inside Auto Balance, which opens its own sliders. The
// test goes through both and checks that each one writes its own setting.
TEST_F(RenderPage, BalanceButtonsAndTheCustomProfileSliders) {
  ui().Click("Custom##qvn_balance_custom");
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.multipass_balance_mode));
  EXPECT_TRUE(Logged("multipass control changed to CUSTOM; model controls remain exact; config=saved"));
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("wrapped Custom: no automatic stack balancing is applied."));
  EXPECT_FALSE(HasPrefix("button Natural##"));
  ui().Click("Auto Balance##qvn_balance_auto");
  DrawPage(OverlayPage::kRender);
  StoreLiveInt(LiveSettings.auto_balance_profile, 7);  // shows Balanced selected
  DrawPage(OverlayPage::kRender);
  // Four profile buttons share the row: (860 - 3 x 6) / 4 = 210.5. The stored profile 7 is out of
  // range, and the page falls back to Balanced.
  const int balanced = ui().IndexOf("button Balanced##qvn_balance_profile_balanced [210.5x29]");
  ASSERT_GT(balanced, 3);
  // The accent colour pushed directly before the button is what marks it as selected.
  EXPECT_EQ("push_colour 23 (0.234,0.481,0.775,1.00)", ui().Outline()[balanced - 1]);
  ui().Click("Custom##qvn_balance_profile_custom");
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Logged("Auto Balance profile changed to Custom; config=saved"));
  ui().Drag("##qvn_balance_pass_halo", 1.5f);
  DrawPage(OverlayPage::kRender);
  ASSERT_FALSE(world_.requests.empty());
  EXPECT_EQ(3, world_.requests.back().auto_balance_profile);
  EXPECT_EQ(1.5f, world_.requests.back().balance.pass_halo);
  EXPECT_TRUE(HasPrefix("wrapped Custom: cleanup "));
}

class PassesPage : public SurfaceTest {};

// At 2.5 passes the third contributes the remaining 5 tenths, shown as 50%, though it still runs
// in full. The second half lowers the amount beneath the selected pass.
TEST_F(PassesPage, PartialLastPassAndSelectionPulledBack) {
  SetAmount(25);
  DrawPage(OverlayPage::kPasses);
  EXPECT_TRUE(HasPrefix("button Pass 01##qvn_pass_select_0 [98x30]"));
  EXPECT_TRUE(HasPrefix("button Pass 03##qvn_pass_select_2"));
  EXPECT_FALSE(HasPrefix("button Pass 04##"));
  ui().Click("Pass 03##qvn_pass_select_2");
  DrawPage(OverlayPage::kPasses);
  // The first draw takes the click; this one shows the page with the new selection in place from
  // the start.
  DrawPage(OverlayPage::kPasses);
  EXPECT_TRUE(Has("coloured (0.910,0.930,0.960,1.00) Pass 03 / partial contribution"));
  EXPECT_TRUE(Has("wrapped 50% output contribution. One full evaluation."));
  SetAmount(50);
  ui().Click("Pass 05##qvn_pass_select_4");
  DrawPage(OverlayPage::kPasses);
  // Pass 5 is selected while only two passes remain. The page has to move the selection to the
  // last existing pass, or it would show and edit one that no longer runs.
  SetAmount(20);
  DrawPage(OverlayPage::kPasses);
  EXPECT_TRUE(Has("coloured (0.910,0.930,0.960,1.00) Pass 02 / full contribution"));
}

// Edited passes are offered in index order, and the first one not accepted ends the round. The
// amount of 8.0 makes both pass 2 and pass 7 available for selection.
TEST_F(PassesPage, ADeferredPassBlocksLaterPassesUntilAccepted) {
  SetAmount(80);
  LiveSettings.pass_settings[1].influence = 0.0f;
  ui().Click("Pass 02##qvn_pass_select_1");
  // The slider ids are the same for every pass, so the selection has to be drawn before the drag;
  // otherwise the drag would land on the pass selected before.
  DrawPage(OverlayPage::kPasses);
  ui().Drag("##qvn_pass_intensity", 0.4f);  // influence 0: becomes 1.0 so the edit counts
  world_.setter_result = LiveSettingResult::kDeferred;
  DrawPage(OverlayPage::kPasses);
  ASSERT_EQ(1u, world_.pass_calls.size());
  EXPECT_EQ(1.0f, world_.pass_calls[0].second.influence);
  EXPECT_EQ(0.4f, world_.pass_calls[0].second.intensity);
  EXPECT_TRUE(Has("wrapped Applying the latest pass values at the next safe boundary."));
  // Pass 7 edited while pass 2 still waits: pass 2 is offered first and blocks it.
  ui().Click("Pass 07##qvn_pass_select_6");
  DrawPage(OverlayPage::kPasses);
  // The star marks a pass whose edit is still waiting, even while another pass is selected.
  EXPECT_TRUE(HasPrefix("button Pass 02 *##qvn_pass_select_1"));
  ui().Drag("##qvn_pass_tone", 0.3f);
  // Drops the calls of the earlier draws so that the count below covers the next draw alone.
  world_.pass_calls.clear();
  world_.setter_result = LiveSettingResult::kNotReady;
  DrawPage(OverlayPage::kPasses);
  ASSERT_EQ(1u, world_.pass_calls.size());
  // The recorded index starts at 0, so 1 is the pass labelled 02. Pass 7 is not offered at all in
  // this round.
  EXPECT_EQ(1u, world_.pass_calls[0].first);
  EXPECT_TRUE(Has("wrapped Pass controls are waiting for the neural runtime."));
  EXPECT_TRUE(Has("wrapped Pending neural edits will retry at the next safe runtime boundary."));
  world_.pass_calls.clear();
  world_.setter_result = LiveSettingResult::kApplied;
  DrawPage(OverlayPage::kPasses);
  // Once the engine accepts, one draw sends both edits, the older blockage first and then pass 7.
  ASSERT_EQ(2u, world_.pass_calls.size());
  EXPECT_EQ(1u, world_.pass_calls[0].first);
  EXPECT_EQ(6u, world_.pass_calls[1].first);
  EXPECT_EQ(0.3f, world_.pass_calls[1].second.local_tone);
  EXPECT_FALSE(state_.pass_edits_pending);
}

// Both model clicks are made before one draw and must arrive as a single call holding both
// changes. Reset then replaces the edit that is still deferred, and Recreate takes a separate
// road.
TEST_F(PassesPage, ModelButtonsResetAndRecreate) {
  // These three are set so that the reset below can be seen to leave them alone.
  LiveSettings.pass_settings[0].auto_mask = 1;
  LiveSettings.pass_settings[0].ui_correction = 1;
  LiveSettings.pass_settings[0].skin_structure = 0.25f;
  ui().Click("Model C##qvn_pass_style_0_2");
  ui().Click("Preset 2##qvn_pass_model_0_2");
  world_.setter_result = LiveSettingResult::kDeferred;
  DrawPage(OverlayPage::kPasses);
  ASSERT_EQ(1u, world_.pass_calls.size());
  EXPECT_EQ(2u, world_.pass_calls[0].second.model_style);
  EXPECT_EQ(2u, world_.pass_calls[0].second.model_preset);
  ui().Click("Reset selected pass##qvn_pass_reset");
  world_.setter_result = LiveSettingResult::kApplied;
  DrawPage(OverlayPage::kPasses);
  // The expected value comes from the engine's own defaults, so the test keeps working if they
  // change.
  qvn::PassSettings defaults[qvn::kPassSettingsCount];
  qvn::InitDefaultPassSettings(defaults);
  // Refers to an element of pass_calls, so it must be read before another draw can add a call and
  // move the storage.
  const qvn::PassSettings& sent = world_.pass_calls.back().second;
  EXPECT_EQ(defaults[0].model_style, sent.model_style);
  EXPECT_EQ(1, sent.auto_mask);  // face protection and HUD correction stay
  EXPECT_EQ(1, sent.ui_correction);
  EXPECT_EQ(0.25f, sent.skin_structure);
  ui().OpenHeader("Motion-vector tuning###qvn_matrix_advanced_motion", true);
  ui().Click("Recreate this pass##qvn_pass_recreate");
  const size_t calls = world_.pass_calls.size();
  DrawPage(OverlayPage::kPasses);
  // Recreate asks for a history reset of pass index 0 and sends no settings.
  ASSERT_EQ(1u, world_.history_resets.size());
  EXPECT_EQ(0u, world_.history_resets[0]);
  EXPECT_EQ(calls, world_.pass_calls.size());  // not an edit
  EXPECT_TRUE(Has("tooltip Multiplies the captured motion-vector scale for this pass. 1 is unchanged. Incorrect scales "
                  "can cause instability."));
}

class ImagePage : public SurfaceTest {};

// The global choice is written twice, as the mode and as a flag in every pass record, and the two
// must agree: mode 1 goes with 0 in each record and mode 2 with 1. The loops cover records beyond
// the passes in use, so raising the amount later does not bring back an old flag.
TEST_F(ImagePage, HudCorrectionOffWritesModeOneAndClearsEveryPass) {
  DrawPage(OverlayPage::kImage);
  EXPECT_TRUE(Has("header People & HUD###qvn_protection open"));  // open by default
  ui().Choose("##qvn_global_ui_correction_mode", 1);
  DrawPage(OverlayPage::kImage);
  ASSERT_FALSE(world_.requests.empty());
  const qvn::SettingsProfile& r = world_.requests.back();
  EXPECT_EQ(1, r.ui_correction_mode);
  for (const qvn::PassSettings& p : r.passes) EXPECT_EQ(0, p.ui_correction);
  EXPECT_TRUE(Logged("global character/UI model controls applied automatically to all 30 pass records; config=saved"));
  ui().Choose("##qvn_global_ui_correction_mode", 2);
  DrawPage(OverlayPage::kImage);
  // The list is read again through back() because the draw may have grown it, which would leave
  // the earlier reference r dangling.
  EXPECT_EQ(2, world_.requests.back().ui_correction_mode);
  for (const qvn::PassSettings& p : world_.requests.back().passes) EXPECT_EQ(1, p.ui_correction);
}

// A value that is not finite must not reach the engine, so the page sends 1.0 in its place. The
// last record, index 29, is checked to show that the edit reaches the whole array.
TEST_F(ImagePage, AProtectionEditDeferredIsRetriedAndNonFiniteSkinIsOne) {
  world_.apply_result = LiveSettingResult::kDeferred;
  LiveSettings.pass_settings[0].skin_structure = 0.5f;
  ui().Drag("##qvn_global_skin_structure", std::numeric_limits<float>::quiet_NaN());
  DrawPage(OverlayPage::kImage);
  ASSERT_EQ(1u, world_.requests.size());
  EXPECT_EQ(1.0f, world_.requests[0].passes[29].skin_structure);
  EXPECT_TRUE(Has("wrapped Protection edit retained; applying at the next safe boundary."));
  // No input is given here: the second request comes purely from the page retrying the edit it
  // kept.
  DrawPage(OverlayPage::kImage);
  EXPECT_EQ(2u, world_.requests.size());
  EXPECT_TRUE(Has("wrapped Pending neural edits will retry at the next safe runtime boundary."));
  // Profile Load bumps the generation: the edit is dropped.
  ++state_.edit_generation;
  // The request count stays at 2 and the slider returns to the live 0.50, so the kept 1.0 cannot
  // overwrite a profile that was just loaded.
  DrawPage(OverlayPage::kImage);
  EXPECT_EQ(2u, world_.requests.size());
  EXPECT_TRUE(Has("slider ##qvn_global_skin_structure 0.50 [0,1]"));
}

TEST_F(ImagePage, CreativeLookChangesOnlyBeyondHalfAThousandthAndDefersDuringAWrappedCall) {
  ui().OpenHeader("Colour look / LUT###qvn_creative_lut_section", true);
  StoreLiveInt(LiveSettings.creative_lut, 1);
  LiveSettings.creative_lut_strength = 0.3702f;
  ui().Drag("##qvn_creative_lut_strength", 37.0f);
  DrawPage(OverlayPage::kImage);
  EXPECT_EQ(0, world_.saves);  // |0.37 - 0.3702| < 0.0005
  ui().OpenHeader("Colour look / LUT###qvn_creative_lut_section", true);
  // An active wrapped call makes the page refuse the new look. The choice is not kept for a retry,
  // so it has to be made again below.
  world_.wrapped_calls = 1;
  ui().Choose("##qvn_creative_lut", 3);
  DrawPage(OverlayPage::kImage);
  EXPECT_TRUE(Logged("Creative LUT change deferred: wrapped call active"));
  EXPECT_EQ(1, LoadLiveInt(LiveSettings.creative_lut));
  ui().OpenHeader("Colour look / LUT###qvn_creative_lut_section", true);
  world_.wrapped_calls = 0;
  // A failed save does not undo the change: mode 3 stays live for the session, and the log line
  // says that it was not stored.
  world_.save_result = false;
  ui().Choose("##qvn_creative_lut", 3);
  DrawPage(OverlayPage::kImage);
  EXPECT_EQ(3, LoadLiveInt(LiveSettings.creative_lut));
  EXPECT_TRUE(Logged("Creative LUT changed: mode=3 strength=0.37; final output only, neural features and temporal "
                     "histories unchanged; config=SESSION_ONLY_SAVE_FAILED"));
}

// The cleanup controls depend on the balance mode, the pass count and the resolution together, so
// the test walks through those combinations in turn: one pass at 100 %, one pass at 75 %, then two
// passes with Custom balance, where the controls can be used.
TEST_F(ImagePage, TextureBoostCleanVelmAndMotionStability) {
  for (const char* h : {"Texture Boost / experimental###qvn_texture_boost", "Clean Velm###qvn_clean_velm",
                        "Motion Stability###qvn_motion_stability"}) {
    ui().OpenHeader(h, true);
  }
  ui().Drag("##Texture Boost strength", 2.7f);  // the slider clamps; the setter gets at most 2
  StoreLiveInt(LiveSettings.texture_boost, 1);
  DrawPage(OverlayPage::kImage);
  EXPECT_EQ("boost 1 2.00", world_.setter_calls.back());
  EXPECT_TRUE(Has("wrapped Waiting for a compatible contract."));
  // One layer at 75 % in Auto Balance: the dry-at-one-pass text; at 100 %: the dry bypass.
  EXPECT_TRUE(Has("wrapped Dry bypass: Clean Velm only engages when two or more neural passes are selected."));
  StoreLiveInt(LiveSettings.neural_work_percent, 75);
  for (const char* h : {"Clean Velm###qvn_clean_velm", "Motion Stability###qvn_motion_stability"}) ui().OpenHeader(h, true);
  DrawPage(OverlayPage::kImage);
  EXPECT_TRUE(HasPrefix("wrapped Multipass cleanup is dry at one pass."));
  // Custom balance with two passes: the controls and the engine's status.
  StoreLiveInt(LiveSettings.multipass_balance_mode, 0);
  SetAmount(20);
  StoreLiveInt(LiveSettings.clean_velm_enabled, 1);
  StoreLiveInt(LiveSettings.motion_stability_enabled, 1);
  // The status numbers pick the texts checked below: 3 reports the missing cleanup shader, and 1
  // reports that motion stability was active.
  context_.status.clean_velm_status = 3;
  context_.status.motion_stability_status = 1;
  for (const char* h : {"Clean Velm###qvn_clean_velm", "Motion Stability###qvn_motion_stability"}) ui().OpenHeader(h, true);
  ui().Drag("##qvn_clean_velm_cleanup", 0.8f);
  // Only the request road is deferred. Clean Velm has a setter of its own and still goes through
  // in the same draw, while Motion Stability is sent as a settings request and gets the deferred
  // answer.
  world_.apply_result = LiveSettingResult::kDeferred;
  ui().Drag("##qvn_motion_stability_strength", 0.4f);
  DrawPage(OverlayPage::kImage);
  // Searches the whole list because other setters may have been called after this one, and
  // compares only the start because the values after the cleanup strength are not under test.
  EXPECT_TRUE(std::any_of(world_.setter_calls.begin(), world_.setter_calls.end(),
                          [](const std::string& c) { return c.rfind("velm 1 0.80 ", 0) == 0; }));
  EXPECT_TRUE(Has("wrapped Cleanup shader unavailable on the current codec/device. The established final decode is "
                  "active instead."));
  EXPECT_TRUE(Has("wrapped Active on the last multi-pass frame."));
  EXPECT_EQ(0.4f, world_.requests.back().motion_stability_strength);
  EXPECT_TRUE(Logged("Motion Stability change deferred: wrapped NGX call or feature lifecycle active; try again"));
}

}  // namespace
}  // namespace qvntest
