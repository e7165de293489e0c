// The control surface drawn inside the host's menu, through the host's ImGui entries: the frame
// (window sizing, compact layout, theme, main panel, title, master switch, page picker, page body),
// the status banner and footer, and the five pages Render, Passes, Image, Setup and Diagnostics.
// Every call into the host's ImGui goes through the guarded call; a call that faults ends the
// frame's drawing (the children begun are still ended and the theme popped). Platform-neutral:
// what the surface reads of the process comes in a SurfaceContext, so that tests draw it over
// entries of their own.
#pragma once

#include <cstdint>

#include "host/config/settings_records.h"
#include "host/diagnostics/callback_timing.h"
#include "overlay/surface_inputs.h"
#include "overlay/timing_panel.h"
#include "platform/imgui_table_19250.h"

namespace qvn::overlay {

enum class OverlayPage : int32_t { kRender = 0, kPasses = 1, kImage = 2, kSetup = 3, kDiagnostics = 4 };

struct PassAmountPreview {
  int32_t tenths = 0;
  bool active = false;
  uint64_t changed_ms = 0;
  uint32_t generation = 0;
};
struct WorkScaleEdit {
  int32_t percent = -1;
  float slider = 0.0f;
  bool pending = false;
  uint32_t generation = 0;
};
struct StrengthEdit {
  float detail = 0.0f;
  float colour = 0.0f;
  bool pending = false;
  bool valid = false;
  uint32_t generation = 0;
};
struct PassEditState {
  PassSettings edits[kPassSettingsCount] = {};
  bool dirty[kPassSettingsCount] = {};
  uint32_t selected = 0;
  uint32_t generation = 0;
};
struct ProtectionEdit {
  bool auto_mask = false;
  float skin_structure = 0.0f;
  int mode = 0;  // 0 Auto, 1 Off, 2 On
  bool ui_correction = false;
  bool base_auto_mask = false;
  float base_skin_structure = 0.0f;
  int base_mode = 0;
  bool base_ui_correction = false;
  bool valid = false;
  bool pending = false;
  bool changed = false;
  uint32_t generation = 0;
};
struct HaloEdit {
  float glow = 0.0f;
  bool pending = false;
  uint32_t generation = 0;
};
struct EarlyLoadCache {
  int32_t status = 0;
  uint64_t read_ms = 0;  // 0: never
};
constexpr int kProfileSlots = 5;
struct ProfileLibraryState {
  int32_t scope = 0;  // 0 this game, 1 all games
  bool loaded[2] = {false, false};
  char names[2][kProfileSlots][64] = {};
  int32_t slot = 0;
  char name[64] = {};
  int32_t filled_scope = -1;
  int32_t filled_slot = -1;
  const char* message = nullptr;
  uint64_t message_ms = 0;
};

// The surface's own state, used only by the overlay callback on the host's present thread.
struct OverlayState {
  OverlayPage page = OverlayPage::kRender;
  bool compact = false;  // recomputed at every draw
  bool window_sized = false;
  bool extended_strengths = false;
  bool pass_edits_pending = false;
  bool protection_edits_pending = false;
  bool work_scale_pending = false;
  bool accent_save_pending = false;
  bool accent_held = false;
  bool extended_help = false;
  bool hook_scope_restart_notice = false;
  uint32_t edit_generation = 0;
  PassAmountPreview pass_amount;
  WorkScaleEdit work_scale;
  StrengthEdit strength;
  PassEditState passes;
  ProtectionEdit protection;
  HaloEdit halo;
  EarlyLoadCache early_load;
  TimingPanelState timing;
  ProfileLibraryState library;
};

struct SurfaceContext {
  const hostabi::imgui::ImGuiEntryPoints* entries = nullptr;
  uint32_t addon_init_state = 0;  // the surface draws only at 2 (ready)
  SurfaceStatus status;
  const SurfaceServices* services = nullptr;
  const void* runtime = nullptr;  // the effect runtime drawing (null: none)
  // The game window's client size for the runtime; false when it cannot be had.
  bool (*game_client_size)(const void* runtime, int32_t* width, int32_t* height) = nullptr;
  CallbackTimingStats* timing = nullptr;
  uint64_t (*now_ms)() = nullptr;
  uint64_t (*counter_frequency)() = nullptr;  // 0 when it cannot be read
};

// True when every entry the surface cannot draw without is present.
bool HasRequiredSurfaceEntries(const hostabi::imgui::ImGuiEntryPoints& entries);

// One frame of the surface; nothing is drawn when a required entry is missing or the add-on is
// not ready.
void DrawControlSurfaceWith(const SurfaceContext& context, OverlayState& state);

// The name cleaning of profile names: CR, LF and "=" dropped, runs of blanks one space, no leading
// or trailing blank, printable ASCII only, at most 63 characters.
void CleanProfileName(const char* in, char (&out)[64]);

}  // namespace qvn::overlay
