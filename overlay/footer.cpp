// The footer under every page: the profile library (five named profiles per scope), the reset of
// all controls and the line about edits not yet applied or saved.
#include <cstdio>
#include <cstring>

#include "overlay/pages.h"

namespace qvn::overlay {
namespace {

// Draws the profile library, the reset button and one status line at the foot of a page.
// DrawFooter runs the library and the reset only while their section is open; both report through
// one message in the library state, which DrawLibrary shows and expires. SlotPath supplies the
// file path for a slot, and names pass through CleanProfileName before they are cached or saved.
// Load and Reset first discard edits still held by the pages, so an older pending edit cannot be
// sent over the values they bring in.
constexpr uint64_t kMessageMs = 5000;

// Keeps the pointer rather than a copy, so the text must outlive the frames that show it; string
// literals do. A new message replaces the old one and restarts its time.
void SetMessage(Frame& f, const char* message) {
  f.state.library.message = message;
  f.state.library.message_ms = f.Now();
}

// Slots count from 0 but read from 1, so slot 0 becomes "Profile 1".
void DefaultName(char (&out)[64], int slot) { std::snprintf(out, sizeof out, "Profile %d", slot + 1); }

// On failure the path is left as an empty string, and a builder that succeeds with an empty path
// counts as a failure too. Looking up a slot passes create as false; only Save passes true.
bool SlotPath(Frame& f, int32_t scope, int32_t slot, char (&path)[260], bool create) {
  path[0] = '\0';
  if (f.sv.build_profile_path == nullptr || !f.sv.build_profile_path(scope, slot, path, sizeof path, create)) {
    path[0] = '\0';
    return false;
  }
  return path[0] != '\0';
}

// Fills in the default name first, so a slot with no path, no readable name or a name that cleans
// to nothing keeps it. The scope is marked loaded even if every read failed, which stops the files
// being read again on each frame. Save and Delete therefore have to update the cached names
// themselves.
void LoadScopeNames(Frame& f, int32_t scope) {
  ProfileLibraryState& lib = f.state.library;
  for (int k = 0; k < kProfileSlots; ++k) {
    DefaultName(lib.names[scope][k], k);
    char path[260];
    if (!SlotPath(f, scope, k, path, false) || f.sv.read_profile_display_name == nullptr) continue;
    char raw[256];
    if (!f.sv.read_profile_display_name(path, raw, sizeof raw)) continue;
    char cleaned[64];
    CleanProfileName(raw, cleaned);
    if (cleaned[0] != '\0') std::memcpy(lib.names[scope][k], cleaned, sizeof cleaned);
  }
  lib.loaded[scope] = true;
}

void DrawLibrary(Frame& f) {
  Ui& ui = f.ui;
  ProfileLibraryState& lib = f.state.library;
  ui.Muted("Save named profiles for this game or reuse them across every game.");
  // A message set at 1000 ms still shows at 6000 ms and goes at the first frame after that.
  if (lib.message != nullptr && f.Now() - lib.message_ms > kMessageMs) lib.message = nullptr;
  const float avail = ui.Avail(ImVec2{450.0f, 0.0f}).x;
  // The 6 is the gap between the two buttons: 450 wide gives 222 each. The fallback of 1 keeps the
  // width positive in a very narrow window.
  const float half = avail > 8.0f ? (avail - 6.0f) / 2.0f : 1.0f;
  if (ui.AccentButton("This game##qvn_profile_scope_game", lib.scope == 0, ImVec2{half, 29.0f * f.s})) lib.scope = 0;
  ui.SameLine(0.0f, 6.0f);
  if (ui.AccentButton("All games##qvn_profile_scope_global", lib.scope == 1, ImVec2{half, 29.0f * f.s})) lib.scope = 1;
  const int32_t scope = lib.scope == 1 ? 1 : 0;
  if (!lib.loaded[scope]) LoadScopeNames(f, scope);
  const char* names[kProfileSlots];
  for (int k = 0; k < kProfileSlots; ++k) names[k] = lib.names[scope][k];
  char id[192];
  const char* control = ui.ControlLabel("Profile slot##qvn_profile_slot", id, f.s);
  int slot = lib.slot;
  // The combo edits a local copy, and the range check guards lib.slot because it indexes the name
  // arrays below.
  if (ui.Combo(control, &slot, names, kProfileSlots) && slot >= 0 && slot < kProfileSlots) lib.slot = slot;
  // The name box is refilled only when the scope or slot changes. Doing it on each frame would
  // wipe out what the user is typing.
  if (lib.filled_scope != scope || lib.filled_slot != lib.slot) {
    std::memcpy(lib.name, lib.names[scope][lib.slot], sizeof lib.name);
    lib.filled_scope = scope;
    lib.filled_slot = lib.slot;
  }
  if (ui.e.InputText != nullptr) {
    control = ui.ControlLabel("Profile name##qvn_profile_name", id, f.s);
    ui.InputText(control, lib.name, sizeof lib.name);
  }
  char path[260];
  const bool have_path = SlotPath(f, scope, lib.slot, path, false);
  const bool exists = have_path && f.sv.file_exists != nullptr && f.sv.file_exists(path);
  ui.Muted(exists ? "Selected slot contains a saved profile." : "Selected slot is empty.");

  const float third = avail > 14.0f ? (avail - 12.0f) / 3.0f : 1.0f;
  const ImVec2 size{third, 29.0f * f.s};
  if (ui.Button("Save##qvn_profile_save", size)) {
    char cleaned[64];
    CleanProfileName(lib.name, cleaned);
    // A name with no usable characters falls back to the slot's default, so a profile is not saved
    // nameless.
    if (cleaned[0] == '\0') DefaultName(cleaned, lib.slot);
    std::memcpy(lib.name, cleaned, sizeof lib.name);
    char save_path[260];
    // The path is resolved again with create set, and the order of the tests keeps export_preset
    // from running without one. The cached name changes only after a successful export.
    const bool ok = SlotPath(f, scope, lib.slot, save_path, true) && f.sv.export_preset != nullptr &&
                    f.sv.export_preset(save_path, cleaned, lib.slot);
    if (ok) {
      std::memcpy(lib.names[scope][lib.slot], cleaned, sizeof cleaned);
      SetMessage(f, "Profile saved to the selected slot.");
    } else {
      SetMessage(f, "Could not save that profile; check the log.");
    }
  }
  ui.SameLine(0.0f, 6.0f);
  if (ui.Button("Load##qvn_profile_load", size)) {
    // The new generation makes pages that compare it drop their held edits. This comes before the
    // load is tried, so those edits go even if the load is deferred or fails.
    ++f.state.edit_generation;
    f.state.pass_edits_pending = f.state.protection_edits_pending = f.state.work_scale_pending = false;
    if (f.sv.pending_pass_amount != nullptr) f.sv.pending_pass_amount->exchange(-1);
    // have_path only means a path could be built; the file may not exist, and the result of
    // load_preset decides the message. A deferred load is not retried from here.
    if (have_path && f.sv.load_preset != nullptr) {
      const LiveSettingResult result = f.sv.load_preset(path, true);
      SetMessage(f, result == LiveSettingResult::kApplied || result == LiveSettingResult::kUnchanged
                        ? "Profile loaded and selected for this game."
                    : result == LiveSettingResult::kDeferred ? "Profile is waiting for a safe neural boundary; press Load again."
                                                             : "That profile slot is empty or unreadable.");
    } else {
      SetMessage(f, "That profile slot is empty or unreadable.");
    }
  }
  ui.SameLine(0.0f, 6.0f);
  if (ui.Button("Delete##qvn_profile_delete", size)) {
    uint32_t error = 0;
    if (exists && f.sv.delete_file != nullptr && f.sv.delete_file(path, &error)) {
      // The scope stays loaded and the filled slot still matches, so neither the cached name nor
      // the text box would refresh without these two copies.
      DefaultName(lib.names[scope][lib.slot], lib.slot);
      std::memcpy(lib.name, lib.names[scope][lib.slot], sizeof lib.name);
      SetMessage(f, "Selected profile deleted.");
    } else {
      SetMessage(f, "Nothing was deleted from that slot.");
      if (exists) f.Log("profile delete FAILED: Win32=%lu path=%s", static_cast<unsigned long>(error), path);
    }
  }
  ui.Tooltip("Save stores the current applied controls under this name. Loading also selects it as this game's startup profile.");
  if (lib.message != nullptr) ui.Wrapped(lib.message);
  ui.Dummy(0.0f, 3.0f * f.s);
}

void DrawReset(Frame& f) {
  Ui& ui = f.ui;
  const float avail = ui.Avail(ImVec2{360.0f, 0.0f}).x;
  if (ui.Button("Reset all controls to defaults##qvn_reset_defaults", ImVec2{avail, 31.0f * f.s})) {
    SettingsProfile profile;
    // Any field that InitDefaultSettingsProfile does not set is zero instead of stack contents.
    std::memset(&profile, 0, sizeof profile);
    InitDefaultSettingsProfile(profile);
    ++f.state.edit_generation;
    f.state.pass_edits_pending = f.state.protection_edits_pending = f.state.work_scale_pending = false;
    if (f.sv.pending_pass_amount != nullptr) f.sv.pending_pass_amount->exchange(-1);
    bool saved = false;
    const LiveSettingResult result = SendSettingsRequest(f, profile, &saved);
    bool preset = false;
    // These follow-up changes wait until the defaults are live; a deferred reset leaves them alone
    // and needs another press.
    if (result == LiveSettingResult::kApplied || result == LiveSettingResult::kUnchanged) {
      f.state.extended_strengths = false;
      preset = f.sv.export_preset != nullptr && f.sv.export_preset(nullptr, nullptr, -1);
      StoreLiveInt(LiveSettings.safe_neutral_start, 0);
    }
    SetMessage(f, result == LiveSettingResult::kDeferred   ? "Reset is waiting for a safe neural boundary; press once more."
                  : result == LiveSettingResult::kNotReady ? "Reset is waiting for the neural runtime."
                  : saved && preset                        ? "All neural and image controls restored to shipped defaults."
                                   : "Defaults are active; one or more configuration files could not be saved.");
    f.Log("reset all controls requested: result=%d mainConfig=%s gamePreset=%s", static_cast<int>(result),
          saved ? "saved" : "FAILED", preset ? "saved" : "not-saved");
  }
  ui.Tooltip(
      "Restores passes, route, work scale, model, protection, image and experimental controls. Menu colour, hotkey and "
      "hook policy stay personal.");
}

}  // namespace

// Keeps printable ASCII except '=', trims both ends and turns each run of spaces and tabs into one
// space, so "  My = Cfg " becomes "My Cfg". Null input gives an empty string.
void CleanProfileName(const char* in, char (&out)[64]) {
  std::size_t n = 0;
  bool space_due = false;
  for (const char* p = in; p != nullptr && *p != '\0' && n < 63; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\r' || c == '\n' || c == '=') continue;
    if (c == ' ' || c == '\t') {
      if (n > 0) space_due = true;
      continue;
    }
    if (c < 32 || c > 126) continue;
    if (space_due) {
      // With 62 characters written, the space and the next character would take the last two
      // places and leave no room for the terminator.
      if (n + 1 >= 63) break;
      out[n++] = ' ';
      space_due = false;
    }
    out[n++] = static_cast<char>(c);
  }
  out[n] = '\0';
}

void DrawFooter(Frame& f) {
  Ui& ui = f.ui;
  ui.Dummy(0.0f, 2.0f * f.s);
  bool library = true;
  if (f.state.compact) {
    library = ui.Header("Profile library##qvn_profile_library", 0);
  } else {
    ui.Dummy(0.0f, 9.0f * f.s);
    ui.Heading("Profile library");
  }
  if (library) {
    DrawLibrary(f);
    DrawReset(f);
  }
  // One line at most is shown, with a failed save ahead of pending edits.
  if (f.st.last_save_failed != 0) {
    ui.Muted("Settings active for this session only: saving failed.");
  } else if (f.state.pass_edits_pending || f.state.protection_edits_pending) {
    ui.Muted("Pending neural edits will retry at the next safe runtime boundary.");
  } else if (f.state.work_scale_pending) {
    ui.Muted("Processing-resolution edit is waiting for Apply resolution.");
  }
}

}  // namespace qvn::overlay
