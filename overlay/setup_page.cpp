// The Setup page: personal and restart-only settings, each written into the live settings and
// saved at once (restart-only ones put back when the save fails), and the compatibility texts.
#include <cstdio>

#include "host/config/config_keys.h"
#include "overlay/pages.h"

namespace qvn::overlay {
namespace {

void Section(Frame& f, const char* heading) {
  f.ui.Dummy(0.0f, 9.0f * f.s);
  f.ui.Heading(heading);
}

// Changes a restart-only option, then compares the saved choice with the one in force. The new
// value is stored first because Save takes no argument and works from the live settings. Putting
// the old value back after a failure keeps the page from showing a choice that would be lost on
// restart.
void DrawNativeVulkan(Frame& f) {
  Ui& ui = f.ui;
  Section(f, "Native Vulkan DLSS");
  char id[192];
  const char* control = ui.ControlLabel("Enable native Vulkan DLSS (restart required)##qvn_native_vulkan_enabled", id, f.s);
  // Kept as the raw integer so that a failed save restores the exact stored value, not a 0 or 1
  // derived from the checkbox.
  const int32_t previous = LoadLiveInt(LiveSettings.native_vulkan_enabled);
  bool value = previous != 0;
  if (ui.Checkbox(control, &value) && value != (previous != 0)) {
    StoreLiveInt(LiveSettings.native_vulkan_enabled, value ? 1 : 0);
    if (f.Save()) {
      f.Log("native Vulkan saved as %s; full game restart required", value ? "ON" : "OFF");
    } else {
      StoreLiveInt(LiveSettings.native_vulkan_enabled, previous);
      f.Log("native Vulkan setting was not saved; previous value retained");
      ui.Wrapped("Could not save this choice. Check access to the game folder.");
    }
  }
  ui.Tooltip(
      "Off by default. Enable for a Vulkan game using native DLSS, then fully restart. External DLSS Feeder does not "
      "need this option.");
  // Read again because a failed save has put the old value back. Switching from off to on with a
  // successful save gives configured true and effective false, hence the restart chip; after a
  // failed save both are false and the disabled text appears.
  const bool configured = LoadLiveInt(LiveSettings.native_vulkan_enabled) != 0;
  const bool effective = f.st.native_vulkan_effective == 1;
  if (configured == effective) {
    ui.Muted(effective ? "Native Vulkan is enabled for this session." : "Native Vulkan is disabled for this session.");
  } else {
    ui.StatusChip(StatusLevel::kPreview, "Native Vulkan choice saved. Fully restart the game to apply it.");
  }
}

// Maps the stored key code and modifier mask to list indexes and back. Unlike the restart-only
// options, a new shortcut stays in the live settings when Save fails, so it holds for the session,
// and the log says so.
void DrawToggleShortcut(Frame& f) {
  Ui& ui = f.ui;
  Section(f, "Toggle shortcut");
  const char* keys[kToggleHotkeyCount];
  int key_index = 0;
  const int32_t vk = LoadLiveInt(LiveSettings.toggle_hotkey_vk);
  for (int i = 0; i < kToggleHotkeyCount; ++i) {
    keys[i] = ToggleHotkeyTable[i].name;
    if (ToggleHotkeyTable[i].code == vk && key_index == 0) key_index = i;
  }
  int32_t modifiers = LoadLiveInt(LiveSettings.toggle_hotkey_modifiers);
  int mod_index = modifiers >= 0 && modifiers < 8 ? modifiers : 0;
  // The list index is the stored modifier mask: 1 is Ctrl, 2 is Shift and 4 is Alt, so 5 selects
  // Ctrl + Alt. Reordering these labels would change what gets saved. Stored values outside 0 to 7
  // display as None.
  const char* mods[8] = {"None", "Ctrl", "Shift", "Ctrl + Shift", "Alt", "Ctrl + Alt", "Shift + Alt", "Ctrl + Shift + Alt"};
  char id[192];
  const char* control = ui.ControlLabel("Toggle key##qvn_toggle_hotkey", id, f.s);
  bool changed = ui.Combo(control, &key_index, keys, kToggleHotkeyCount);
  control = ui.ControlLabel("Hotkey modifiers##qvn_toggle_hotkey_modifiers", id, f.s);
  changed |= ui.Combo(control, &mod_index, mods, 8);
  if (changed) {
    // A change to either list writes both settings. Key code 0 forces the modifiers to 0, so no
    // modifier mask is saved without a key.
    const int32_t key = key_index >= 0 && key_index < kToggleHotkeyCount ? ToggleHotkeyTable[key_index].code : 0;
    const int32_t mod = key != 0 && mod_index >= 0 && mod_index < 8 ? mod_index : 0;
    StoreLiveInt(LiveSettings.toggle_hotkey_vk, key);
    StoreLiveInt(LiveSettings.toggle_hotkey_modifiers, mod);
    if (f.Save()) {
      f.Log("master toggle hotkey saved: vk=%ld modifiers=%ld", static_cast<long>(key), static_cast<long>(mod));
    } else {
      f.Log("master toggle hotkey active for this session: vk=%ld modifiers=%ld; configuration could not be saved",
            static_cast<long>(key), static_cast<long>(mod));
    }
  }
  if (f.st.last_save_failed != 0) ui.Wrapped("Settings are active for this session; configuration could not be saved.");
  if (f.ExtendedHelp()) {
    ui.Wrapped(
        "The hotkey toggles Quorvane's neural pipeline only; the game's native DLSS setting is never changed. Off "
        "bypasses the effect; On resumes your existing values.");
  }
}

// HookIndex and HookModeOfIndex translate between stored modes and list positions, whose orders
// differ: Auto is mode 3 at index 0, and Off is mode 0 at index 3. Modes 1 and 2 keep their
// number. An unknown mode such as 7 lands on Auto, which converts back to 3.
int HookIndex(int32_t mode) { return mode == 1 ? 1 : mode == 2 ? 2 : mode == 0 ? 3 : 0; }
int32_t HookModeOfIndex(int index) { return index == 1 ? 1 : index == 2 ? 2 : index == 3 ? 0 : 3; }
const char* HookModeWord(int32_t mode) {
  return mode == 1 ? "FULL" : mode == 2 ? "NATIVE_NGX_ONLY" : mode == 0 ? "OFF" : "AUTO";
}

// Handles three startup settings in one pattern: remember the stored value, store the new one,
// save, and put the old one back on failure. After them come the cached early-load status with its
// add or remove button, then notes on detected providers, Feeder and Ray Reconstruction. With the
// header closed none of this runs, not even the status poll.
void DrawStartupAndCompatibility(Frame& f) {
  Ui& ui = f.ui;
  const SurfaceStatus& st = f.st;
  if (!ui.Header("Startup & compatibility###qvn_compatibility_startup", 0)) return;
  char id[192];
  // Neutral profile on launch.
  const int32_t neutral_before = LoadLiveInt(LiveSettings.safe_neutral_start);
  bool neutral = neutral_before != 0;
  const char* control = ui.ControlLabel("Neutral profile on launch##qvn_safe_neutral_start", id, f.s);
  if (ui.Checkbox(control, &neutral) && neutral != (neutral_before != 0)) {
    StoreLiveInt(LiveSettings.safe_neutral_start, neutral ? 1 : 0);
    if (f.Save()) {
      f.Log("safe neutral startup %s; setting saved for the next game launch", neutral ? "ENABLED" : "DISABLED");
    } else {
      StoreLiveInt(LiveSettings.safe_neutral_start, neutral_before);
      f.Log("safe neutral startup setting was not saved; previous value retained");
    }
  }
  ui.Help("qvn_safe_neutral_start");
  if (f.ExtendedHelp()) {
    ui.Wrapped(
        "When enabled, every game launch starts at one pass, 100% neural scale, Automatic Mask and adaptive scene "
        "white, with optional stack experiments off. Export a per-game preset first, then use Load after startup to "
        "restore it.");
    ui.Wrapped(
        "Frame Generation coexistence is automatic. Quorvane never turns the game's Frame Generation setting on, and "
        "generated frames are never processed. Unsupported handoffs keep the native game frame.");
  }
  // Hook scope.
  const int32_t hook_before = LoadLiveInt(LiveSettings.hook_mode);
  const int hook_index_before = HookIndex(hook_before);
  int hook_index = hook_index_before;
  const char* scopes[4] = {"Auto (recommended)", "Full (NGX + Streamline)", "Native NGX only (compatibility)",
                           "Off (no Quorvane hooks)"};
  control = ui.ControlLabel("Hook scope##qvn_provider_hook_mode", id, f.s);
  // Compares list positions, not modes: an unknown stored mode shows as Auto, and picking Auto
  // again writes nothing.
  if (ui.Combo(control, &hook_index, scopes, 4) && hook_index != hook_index_before && hook_index >= 0 && hook_index < 4) {
    const int32_t mode = HookModeOfIndex(hook_index);
    StoreLiveInt(LiveSettings.hook_mode, mode);
    // The arm setting follows the mode and has to be stored with it: 0 for Off, 1 for the other
    // three. The failure branch derives the old arm from the previous index in the same way, not
    // from a remembered copy.
    StoreLiveInt(LiveSettings.arm, mode != 0 ? 1 : 0);
    if (f.Save()) {
      // The notice is kept in the page state so that it stays visible on later draws; nothing on
      // this page clears it.
      f.state.hook_scope_restart_notice = true;
      f.Log("provider hook scope saved as %s; full restart required", HookModeWord(mode));
    } else {
      StoreLiveInt(LiveSettings.hook_mode, hook_before);
      StoreLiveInt(LiveSettings.arm, HookModeOfIndex(hook_index_before) != 0 ? 1 : 0);
      f.Log("provider hook scope was not saved; previous value retained");
    }
  }
  ui.Help("qvn_provider_hook_mode");
  if (f.ExtendedHelp()) {
    ui.Wrapped(
        "Auto observes the game's native SR/RR export resolution and leaves the shared NGX provider code, Streamline "
        "and DLSS-G native. It does not cover SR/RR pointers cached before Quorvane loaded. Full enables Quorvane's "
        "historical Streamline and application-IAT compatibility hooks and may conflict with native Frame Generation. "
        "Native NGX only retains the provider-entry compatibility path. Off installs no Quorvane interception. Changes "
        "require a full game restart.");
  }
  if (f.state.hook_scope_restart_notice) ui.Wrapped("Startup hook scope saved. Fully restart the game to apply it.");
  // Early-load policy.
  const int32_t policy_before = LoadLiveInt(LiveSettings.early_load_policy);
  // Here the list index is the stored policy itself, and values other than 1 or 2 display as Auto,
  // index 0.
  const int policy_index_before = policy_before == 1 ? 1 : policy_before == 2 ? 2 : 0;
  int policy_index = policy_index_before;
  const char* policies[3] = {"Auto (runtime Common Present)", "Always (next-launch early hook)",
                             "Never (manual/late hook)"};
  control = ui.ControlLabel("Early-load policy##qvn_early_load_policy", id, f.s);
  if (ui.Combo(control, &policy_index, policies, 3) && policy_index != policy_index_before && policy_index >= 0 &&
      policy_index < 3) {
    StoreLiveInt(LiveSettings.early_load_policy, policy_index);
    if (f.Save()) {
      // These steps run only after a successful save, so a failed one starts no edit of the
      // early-load entry. Never requests the removal directly and records its result; Auto and
      // Always go through apply_early_load_policy. The reset comes first in all three cases.
      if (f.sv.reset_early_load_once != nullptr) f.sv.reset_early_load_once();
      if (policy_index == 2) {
        const int32_t result = f.sv.edit_early_load_entry != nullptr ? f.sv.edit_early_load_entry(false) : 0;
        if (f.sv.store_early_load_edit_result != nullptr) f.sv.store_early_load_edit_result(result);
      } else if (f.sv.apply_early_load_policy != nullptr) {
        f.sv.apply_early_load_policy();
      }
      f.Log("early-load policy saved as %s", policy_index == 1 ? "Always" : policy_index == 2 ? "Never" : "Auto");
    } else {
      StoreLiveInt(LiveSettings.early_load_policy, policy_before);
      f.Log("early-load policy was not saved; previous value retained");
    }
  }
  ui.Help("qvn_early_load_policy");
  // Early-load status, at most once per second.
  EarlyLoadCache& cache = f.state.early_load;
  const uint64_t now = f.Now();
  // A read_ms of 0 demands a read now; otherwise the last status is reused until 1000 ms have
  // passed, so the read isn't repeated on each draw.
  if (cache.read_ms == 0 || now - cache.read_ms >= 1000) {
    cache.status = f.sv.read_early_load_status != nullptr ? f.sv.read_early_load_status() : -3;
    // Time 0 is stored as 1, because 0 is reserved for forcing a read.
    cache.read_ms = now != 0 ? now : 1;
  }
  switch (cache.status) {
    case 1: ui.Wrapped("Early load: configured for this launch"); break;
    case 0:
      ui.Wrapped(
          "Early load: not configured for this launch. Auto enables it for the next launch only when Streamline v2 was "
          "already present before QVN.");
      break;
    case 2:
      ui.Wrapped("Early load: ReShade.ini is missing. Auto may create it atomically when measured wrapper order requires it.");
      break;
    case -2: ui.Wrapped("Early load: duplicate [ADDON] sections or keys; no automatic edit will be made"); break;
    case -1: ui.Wrapped("Early load: malformed/unsupported ReShade.ini; no automatic edit will be made"); break;
    default: ui.Wrapped("Early load: ReShade.ini could not be read"); break;
  }
  char line[256];
  const uint32_t cp = st.common_present_state;
  std::snprintf(line, sizeof line, "Common Present: %s (observations=%llu outside=%llu inside=%llu)",
                cp == 1   ? "ReShade-outside-Streamline"
                : cp == 2 ? "ReShade-inside-Streamline"
                : cp == 3 ? "mixed/ambiguous"
                          : "unknown",
                static_cast<unsigned long long>(st.common_present_observations),
                static_cast<unsigned long long>(st.common_present_outside),
                static_cast<unsigned long long>(st.common_present_inside));
  ui.Wrapped(line);
  // The button is offered for statuses 0, 1 and 2. Negative ones report a duplicate, malformed or
  // unreadable configuration, which gets no edit button. Status 1 makes it a removal, passing
  // false to edit_early_load_entry; 0 and 2 pass true.
  if (cache.status >= 0 && cache.status <= 2) {
    const bool remove = cache.status == 1;
    if (ui.Button(remove ? "Remove QVN early-load entry##qvn_early_load_remove"
                         : "Add early-load entry for next launch##qvn_early_load_add",
                  ImVec2{0.0f, 0.0f})) {
      // Forces a fresh status on the next draw, so the text and the button label don't lag up to a
      // second behind the edit.
      cache.read_ms = 0;
      // The stored result is cleared to 0 before the edit, so an earlier failure isn't still on
      // record while this one runs.
      if (f.sv.store_early_load_edit_result != nullptr) f.sv.store_early_load_edit_result(0);
      const int32_t result = f.sv.edit_early_load_entry != nullptr ? f.sv.edit_early_load_entry(!remove) : 0;
      if (f.sv.store_early_load_edit_result != nullptr) f.sv.store_early_load_edit_result(result);
    }
  }
  if (st.early_load_change_saved != 0) ui.Wrapped("Early-load change saved. Fully restart the game to apply it.");
  switch (st.last_early_load_edit_result) {
    case -3: ui.Wrapped("Early-load edit cancelled because ReShade.ini changed; try again."); break;
    case -2:
    case -1: ui.Wrapped("Early-load edit rejected safely; ReShade.ini was not changed."); break;
    case -4: ui.Wrapped("Early-load edit failed. ReShade.ini was not deliberately overwritten; check quorvane.log."); break;
    default: break;
  }
  if (f.ExtendedHelp()) {
    ui.Wrapped(
        "Auto prefers runtime Common Present evidence from the actual ReShade/Streamline swapchain chain and falls back "
        "to load order only while that evidence is unknown. Mixed evidence fails open and never edits ReShade.ini. "
        "Always forces the next-launch entry; Never removes it. Every edit preserves unrelated ReShade.ini text with an "
        "exact backup.");
  }
  // Compatibility.
  if (st.competing_provider != 0) {
    ui.Wrapped(st.feeder_transport == 0
                   ? "Only one neural NGX provider may be installed. Game-specific RenoDX HDR add-ons are not blocked."
                   : "Quorvane replaces renodx-dlss5/renodx-dlss on the Feeder route. Keep the Feeder transport, remove "
                     "the separate Reno neural provider, then fully restart.");
  }
  // The two low bits are flags: 1 for the x64 add-on and 2 for the 32-bit host, so 3 means both.
  // Higher bits are dropped here but still count in the nonzero tests of feeder_transport.
  const uint32_t transport = st.feeder_transport & 3u;
  if (transport == 3) {
    ui.Wrapped("DLSS5-Feeder transport: x64 add-on + 32-bit host detected (allowed).");
  } else if (transport == 2) {
    ui.Wrapped("DLSS5-Feeder transport: 32-bit x64 host detected (allowed).");
  } else if (transport == 1) {
    ui.Wrapped("DLSS5-Feeder transport: x64 add-on detected (allowed).");
  }
  if (st.feeder_transport != 0 || st.bias_mask_status != 0) {
    const uint32_t b = st.bias_mask_status;
    // The flags are tested in order of priority, so one outcome is reported even when several are
    // set: contract seen together with invalid reports the invalid contract. The waiting text
    // remains for the case where none of the four is set.
    ui.Wrapped((b & kBiasMaskForwarded)
                   ? "Native DLSS bias mask: validated and forwarded. This is a temporal trust mask, not the character/UI mask."
               : (b & kBiasMaskOmittedDomain)
                   ? "Native DLSS bias mask: validated but omitted because its guide domain differs from the neural work domain."
               : (b & kBiasMaskInvalid) ? "Native DLSS bias mask: invalid contract; omitted safely (see log)."
               : (b & kBiasMaskContractSeen)
                   ? "Native DLSS bias mask: not published; optional pass-through is inactive."
                   : "Native DLSS bias mask: waiting for its first DLSS contract.");
  }
  if (st.rr_create_count >= 1) {
    ui.Wrapped("Ray Reconstruction feature 13 remains native; QVN uses its resolved output.");
    if (f.UpstreamInEffect()) {
      ui.Wrapped("RR Upstream override scales neural work with the render/output ratio.");
      ui.Wrapped("DLAA has no automatic reduction. Processing resolution still applies.");
    }
  }
}

// Picks one status by priority: native DLSS comes before a connected Feeder, and a Feeder before
// neither. A native session is therefore reported as the owner even when a Feeder transport is
// also detected.
void DrawExternalFeeder(Frame& f) {
  Ui& ui = f.ui;
  const SurfaceStatus& st = f.st;
  if (!ui.Header("External feeder###qvn_feeder_setup", 0)) return;
  Section(f, "External DLSS Feeder");
  if (st.native_feature1_seen != 0) {
    ui.Wrapped("Native DLSS owns this session. An external feeder is not required.");
  } else if (st.feeder_transport != 0) {
    // A detected transport alone isn't reported as ready; at least one neural success is required,
    // and until then the chip says waiting.
    if (st.neural_success_count < 1) {
      ui.StatusChip(StatusLevel::kWaiting, "DLSS Feeder is connected; waiting for its first complete frame.");
    } else {
      ui.StatusChip(StatusLevel::kReady, "DLSS Feeder is connected and QVN is processing its frames.");
    }
    ui.Wrapped(
        "Configure capture, depth and motion vectors in the DLSS Feeder Add-ons panel. QVN keeps its compatibility "
        "contract automatic.");
  } else {
    if (st.device_api == SurfaceDeviceApi::kOpenGL) {
      ui.StatusChip(StatusLevel::kBlocked, "This renderer needs a supported external Feeder route.");
    } else {
      ui.StatusChip(StatusLevel::kWaiting,
                    "Waiting for native DLSS. Use the external DLSS Feeder only if this game has no usable native path.");
    }
    ui.Wrapped(
        "The feeder is maintained separately and is not bundled or downloaded by QVN. Obtain DLSS5-Feeder from its "
        "developer, install it beside ReShade, and restart the game.");
  }
  if (f.ExtendedHelp()) {
    ui.Wrapped(
        "QVN recognizes the developer's dlss5-feed.addon64 and dlss5-feed-host64.exe transports through the versioned "
        "Feeder interop contract. Use only one feeder at a time.");
  }
}

}  // namespace

// The calls run in page order. The Appearance heading is drawn here, just before DrawAccentEditor;
// the other four blocks draw their own.
void DrawSetupPage(Frame& f) {
  DrawNativeVulkan(f);
  DrawToggleShortcut(f);
  Section(f, "Appearance");
  DrawAccentEditor(f);
  DrawStartupAndCompatibility(f);
  DrawExternalFeeder(f);
}

}  // namespace qvn::overlay
