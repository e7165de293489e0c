// The Setup and Diagnostics pages and the footer (profile library, reset, notices) over the
// recording table.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/config/config_keys.h"
#include "tests/unit/overlay/surface_world.h"

namespace qvntest {
namespace {

using qvn::LiveSettingResult;
using qvn::LiveSettings;
using qvn::LoadLiveInt;
using qvn::StoreLiveInt;
using qvn::overlay::OverlayPage;

class SetupPage : public SurfaceTest {
 protected:
  // The scripted header state is matched on the full label, ### tail included. The tests call this
  // before they use the hook-scope, safe-start and early-load controls.
  void Open() { ui().OpenHeader("Startup & compatibility###qvn_compatibility_startup", true); }
};

TEST_F(SetupPage, HookScopeComboSavesOrRestores) {
  // 7 is none of the four choices, and the combo shows it as Auto, index 0.
  StoreLiveInt(LiveSettings.hook_mode, 7);
  Open();
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(HasPrefix("combo ##qvn_provider_hook_mode Auto (recommended) (0/4)"));
  Open();
  ui().Choose("##qvn_provider_hook_mode", 0);  // Auto again: nothing changes
  DrawPage(OverlayPage::kSetup);
  // The table's Combo reports a change even for the index already shown, so it is the page that
  // must compare, save nothing and keep the stored 7.
  EXPECT_EQ(0, world_.saves);
  EXPECT_EQ(7, LoadLiveInt(LiveSettings.hook_mode));
  Open();
  // The combo index is not the stored value: index 3 is the OFF entry and is stored as 0, and arm
  // ends at 0 with it.
  ui().Choose("##qvn_provider_hook_mode", 3);
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.hook_mode));
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.arm));
  EXPECT_TRUE(Logged("provider hook scope saved as OFF; full restart required"));
  Open();
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Has("wrapped Startup hook scope saved. Fully restart the game to apply it."));
  // A failed save puts the previous scope back, and arm follows it.
  world_.save_result = false;
  Open();
  ui().Choose("##qvn_provider_hook_mode", 1);
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.hook_mode));
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.arm));
  EXPECT_TRUE(Logged("provider hook scope was not saved; previous value retained"));
}

// Scripts both hotkey combos for a single draw, so the page has to combine them into one setting.
// The first pair shows that an unbound key forces the modifiers to 0; the second, with a real key,
// keeps the chosen 3.
TEST_F(SetupPage, HotkeyNativeVulkanAndNeutralStart) {
  ui().Choose("##qvn_toggle_hotkey", 0);  // Unbound: modifiers 0 whatever the combo shows
  ui().Choose("##qvn_toggle_hotkey_modifiers", 3);
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.toggle_hotkey_vk));
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.toggle_hotkey_modifiers));
  EXPECT_TRUE(Logged("master toggle hotkey saved: vk=0 modifiers=0"));
  ui().Choose("##qvn_toggle_hotkey", 2);
  ui().Choose("##qvn_toggle_hotkey_modifiers", 3);
  DrawPage(OverlayPage::kSetup);
  // The key combo's index goes through ToggleHotkeyTable to a key code, while the modifier index
  // is stored as it is.
  EXPECT_EQ(qvn::ToggleHotkeyTable[2].code, LoadLiveInt(LiveSettings.toggle_hotkey_vk));
  EXPECT_EQ(3, LoadLiveInt(LiveSettings.toggle_hotkey_modifiers));
  // Native Vulkan configured on but not in effect: the Preview chip until restart.
  ui().Click("##qvn_native_vulkan_enabled");
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Logged("native Vulkan saved as ON; full game restart required"));
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Has("wrapped Preview / Native Vulkan choice saved. Fully restart the game to apply it."));
  world_.save_result = false;
  ui().Click("##qvn_native_vulkan_enabled");
  DrawPage(OverlayPage::kSetup);
  // The first click stored 1, so this second one would turn the setting off; with the save
  // failing, the page has to put 1 back.
  EXPECT_EQ(1, LoadLiveInt(LiveSettings.native_vulkan_enabled));
  EXPECT_TRUE(Has("wrapped Could not save this choice. Check access to the game folder."));
  Open();
  ui().Click("##qvn_safe_neutral_start");
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.safe_neutral_start));
  EXPECT_TRUE(Logged("safe neutral startup setting was not saved; previous value retained"));
}

// Steps the fake clock around the one-second cache. The status read at the first draw survives 500
// ms, and 500 + 600 = 1100 ms after that draw it is read again.
TEST_F(SetupPage, EarlyLoadStatusCachedForASecondAndItsButtons) {
  world_.early_load_status = -3;
  Open();
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Has("wrapped Early load: ReShade.ini could not be read"));
  EXPECT_FALSE(HasPrefix("button Add early-load entry"));
  EXPECT_FALSE(HasPrefix("button Remove QVN early-load entry"));
  world_.early_load_status = 1;
  world_.now += 500;
  Open();
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Has("wrapped Early load: ReShade.ini could not be read"));  // cached
  world_.now += 600;
  Open();
  // This click can only be taken if the same draw refreshes the status, since the cached -3 offers
  // no remove button.
  ui().Click("Remove QVN early-load entry##qvn_early_load_remove");
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Has("wrapped Early load: configured for this launch"));
  EXPECT_EQ((std::vector<std::string>{"result 0", "edit remove", "result 2"}), world_.early_load_calls);
  // Never: the once-state is cleared and the entry removed.
  world_.early_load_calls.clear();
  Open();
  ui().Choose("##qvn_early_load_policy", 2);
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ((std::vector<std::string>{"once 0", "edit remove", "result 2"}), world_.early_load_calls);
  EXPECT_TRUE(Logged("early-load policy saved as Never"));
}

class DiagnosticsPage : public SurfaceTest {};

TEST_F(DiagnosticsPage, MenuOpenModeQueryAgeAndAttachment) {
  auto& d = context_.status.diagnostics;
  d.fg_create_count = 1;
  d.fg_options_accepted = 1;
  d.fg_mode = 0;
  d.menu_open_fg_mode = 1;
  d.query_valid = true;
  d.query_time_ms = world_.now - 2500;  // 2.5 s old: not recent
  d.fg_set_options_calls = 2;
  ui().OpenHeader("Native DLSS & frame generation###qvn_native_runtime_details", true);
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_TRUE(Has("wrapped At menu-open request: FG On."));
  EXPECT_TRUE(Has("wrapped Some games pause FG while menus are open. Close this menu for FPS testing."));
  // The query is marked valid, yet at 2500 ms it is too old to use, so the page reports an unknown
  // count instead of 0.
  EXPECT_TRUE(Has("wrapped Waiting / Presented-frame count unknown; no recent valid game query."));
  EXPECT_TRUE(HasPrefix("wrapped FG game-query observation: successful calls=0/0 last=0x00000000 current=no;"));
  // Hook scope not latched: the configured scope shows.
  EXPECT_TRUE(Has("wrapped Hook Mode: AUTO | Graphics API: waiting | NGX Providers: 0 | Active: 0"));
  EXPECT_TRUE(Has("wrapped Paused / Attachment: discovery active; waiting for a provider"));
  // Same query, now 500 ms old: the NVIDIA line appears. The age limit therefore lies somewhere
  // between 500 and 2500 ms.
  d.query_time_ms = world_.now - 500;
  ui().OpenHeader("Native DLSS & frame generation###qvn_native_runtime_details", true);
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_TRUE(HasPrefix("wrapped NVIDIA latest query: 0 presented"));
}

TEST_F(DiagnosticsPage, RecoveryButtons) {
  ui().Click("Rescan hooks##qvn_attachment_rescan");
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_TRUE(Logged("QVN_ATTACH: manual re-scan/recovery requested"));
  EXPECT_FALSE(HasPrefix("button Refresh neural pipeline"));  // no live graph
  context_.status.diagnostics.neural_graph_live = true;
  ui().Click("Refresh neural pipeline##qvn_refresh_contract");
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_EQ((std::vector<std::string>{"wake", "wake-if-clear", "refresh"}), world_.discovery_calls);
  StoreLiveInt(LiveSettings.enabled, 0);  // offered only while the master switch is on
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_FALSE(HasPrefix("button Refresh neural pipeline"));
  // Retry with nothing retryable and no copy-back mark: only the log line.
  context_.status.retryable_features = 1;
  // The status still counts one retryable feature while the world has none left, so the press
  // finds nothing to do and must keep the epoch at 5.
  world_.retryable = 0;
  ui().Click("Retry neural path##qvn_retry_standalone");
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_TRUE(Logged("standalone explicit retry requested: no retryable feature is currently latched"));
  EXPECT_EQ(5, world_.retry_epoch);
  // Now two features can be retried: the epoch goes from 5 to 6, and the copy-back mark makes the
  // log end in rearmed.
  world_.retryable = 2;
  world_.copyback_mark = true;
  ui().Click("Retry neural path##qvn_retry_standalone");
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_TRUE(Logged("standalone explicit retry requested for 2 feature(s): epoch=6 fgCopyback=rearmed"));
}

TEST_F(DiagnosticsPage, ExtendedHelpSwitchShowsTheLongTextsElsewhere) {
  ui().Click("##qvn_show_detailed_help");
  DrawPage(OverlayPage::kDiagnostics);
  EXPECT_TRUE(state_.extended_help);
  // The switch lives in state_, which outlasts a draw, so setting it on Diagnostics has to
  // lengthen the help on the Render page too.
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(HasPrefix("wrapped Detail Strength directly scales the bounded neural correction"));
}

class Footer : public SurfaceTest {};

TEST(ProfileNames, Cleaning) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In the first case the leading spaces and the newline go, each run of spaces becomes one, and
  // the = vanishes without leaving a gap, giving mode. Whitespace alone gives an empty name. The
  // two UTF-8 bytes of the accented letter are both dropped, so caf and crew keep their single
  // space.
  for (const Case& c : {Case{"   Night   city mo=de\n", "Night city mode"}, Case{"\t\r\n", ""},
                        Case{"caf\xC3\xA9 crew", "caf crew"}}) {
    char out[64];
    qvn::overlay::CleanProfileName(c.in, out);
    EXPECT_STREQ(c.out, out) << c.in;
  }
  // A 64-byte buffer leaves room for 63 characters and the terminator, so 100 come out as 63.
  const std::string hundred(100, 'x');
  char out[64];
  qvn::overlay::CleanProfileName(hundred.c_str(), out);
  EXPECT_EQ(std::string(63, 'x'), out);
}

TEST_F(Footer, SaveLoadDeleteAndMessagesLastFiveSeconds) {
  // Slot files count from 1 and combo indexes from 0, so slot3.ini is index 2. Its untidy name is
  // shown cleaned, as Night run.
  world_.files.emplace_back("profiles/game/slot3.ini", "  Night  run ");
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(HasPrefix("combo ##qvn_profile_slot Profile 1 (0/5)"));
  EXPECT_TRUE(Has("wrapped Selected slot is empty."));
  ui().Choose("##qvn_profile_slot", 2);
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(HasPrefix("combo ##qvn_profile_slot Night run (2/5)"));
  EXPECT_TRUE(Has("input ##qvn_profile_name \"Night run\""));
  EXPECT_TRUE(Has("wrapped Selected slot contains a saved profile."));
  ui().Click("Delete##qvn_profile_delete");
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("wrapped Selected profile deleted."));
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(HasPrefix("combo ##qvn_profile_slot Profile 3 (2/5)"));
  ui().Click("Delete##qvn_profile_delete");  // an empty slot: not logged
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("wrapped Nothing was deleted from that slot."));
  EXPECT_TRUE(world_.log.empty());
  // Typing and pressing Save fall in one draw; the export must already carry the typed text,
  // cleaned to Duels.
  ui().Type("##qvn_profile_name", "  Duel=s ");
  ui().Click("Save##qvn_profile_save");
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ((std::vector<std::string>{"profiles/game/slot3.ini Duels"}), world_.exports);
  EXPECT_TRUE(Has("wrapped Profile saved to the selected slot."));
  world_.now += 5001;
  DrawPage(OverlayPage::kRender);
  EXPECT_FALSE(Has("wrapped Profile saved to the selected slot."));
  // Load bumps the generation, clears the pending flags and the queued pass amount.
  world_.pending_pass_amount = 40;
  state_.work_scale_pending = true;
  const uint32_t generation = state_.edit_generation;
  // Even a load that is deferred must bump the edit generation and replace the queued pass amount
  // of 40 with -1.
  world_.load_result = LiveSettingResult::kDeferred;
  ui().Click("Load##qvn_profile_load");
  DrawPage(OverlayPage::kRender);
  EXPECT_EQ(generation + 1, state_.edit_generation);
  EXPECT_EQ(-1, world_.pending_pass_amount.load());
  EXPECT_EQ((std::vector<std::string>{"profiles/game/slot3.ini reexport"}), world_.loads);
  EXPECT_TRUE(Has("wrapped Profile is waiting for a safe neural boundary; press Load again."));
  // The other scope has its own names and paths.
  ui().Click("All games##qvn_profile_scope_global");
  DrawPage(OverlayPage::kRender);
  DrawPage(OverlayPage::kRender);
  // The slot index carries over to the other scope, but the name saved for the game does not:
  // index 2 reads Profile 3 again.
  EXPECT_TRUE(HasPrefix("combo ##qvn_profile_slot Profile 3 (2/5)"));
  EXPECT_TRUE(Has("wrapped Selected slot is empty."));
}

TEST_F(Footer, ResetAllControlsAndTheNoticePriority) {
  // Moves three settings away from the values a reset restores, so that each check below can fail
  // if the reset skips one.
  StoreLiveInt(LiveSettings.safe_neutral_start, 1);
  StoreLiveInt(LiveSettings.neural_work_percent, 60);
  state_.extended_strengths = true;
  ui().Click("Reset all controls to defaults##qvn_reset_defaults");
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(100, LoadLiveInt(LiveSettings.neural_work_percent));
  EXPECT_EQ(0, LoadLiveInt(LiveSettings.safe_neutral_start));
  EXPECT_FALSE(state_.extended_strengths);
  EXPECT_EQ((std::vector<std::string>{"(game preset) -"}), world_.exports);
  EXPECT_TRUE(Logged("reset all controls requested: result=0 mainConfig=saved gamePreset=saved"));
  DrawPage(OverlayPage::kSetup);  // the message line stands above the reset button
  EXPECT_TRUE(Has("wrapped All neural and image controls restored to shipped defaults."));
  // A runtime that is not ready turns the same click into a waiting message instead of the
  // restored one.
  world_.apply_result = LiveSettingResult::kNotReady;
  ui().Click("Reset all controls to defaults##qvn_reset_defaults");
  DrawPage(OverlayPage::kSetup);
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Has("wrapped Reset is waiting for the neural runtime."));
  // Notices: a failed save first, then pending neural edits, then the work scale.
  state_.work_scale_pending = true;
  state_.pass_edits_pending = true;
  // All three notice causes are now set at once, so only the ranking decides: the failed save
  // shows and the pending-edits line must not.
  context_.status.last_save_failed = 1;
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Has("wrapped Settings active for this session only: saving failed."));
  EXPECT_FALSE(HasPrefix("wrapped Pending neural edits"));
  // Removing the top cause lets the next one through; both pending flags are still set.
  context_.status.last_save_failed = 0;
  DrawPage(OverlayPage::kSetup);
  EXPECT_TRUE(Has("wrapped Pending neural edits will retry at the next safe runtime boundary."));
}

}  // namespace
}  // namespace qvntest
