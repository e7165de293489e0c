// Inside the control surface: one frame's drawing context and the pages, banner and footer it
// draws. Not for use outside overlay/.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "overlay/control_surface.h"
#include "overlay/surface_ui.h"

namespace qvn::overlay {

struct Frame {
  const SurfaceContext& ctx;
  const SurfaceStatus& st;
  const SurfaceServices& sv;
  OverlayState& state;
  Ui& ui;
  float s;

  uint64_t Now() const { return ctx.now_ms != nullptr ? ctx.now_ms() : 0; }
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void LockSettings() const {
    if (sv.lock_settings != nullptr) sv.lock_settings();
  }
  void UnlockSettings() const {
    if (sv.unlock_settings != nullptr) sv.unlock_settings();
  }
  bool Save() const { return sv.save_configuration != nullptr && sv.save_configuration(); }
  int32_t PendingPassAmount() const { return sv.pending_pass_amount != nullptr ? sv.pending_pass_amount->load() : -1; }
  int32_t PendingPlacement() const { return sv.pending_placement != nullptr ? sv.pending_placement->load() : -1; }
  bool UpstreamInEffect() const;
  bool ExtendedHelp() const { return state.extended_help; }
};

// A settings request: a fresh profile (header zero but the residual multipliers at 1.0, passes and
// bridges zero) filled by the snapshot.
void FreshSnapshot(const Frame& f, SettingsProfile& profile);
// Sends the profile; `saved` tells whether the configuration was written.
LiveSettingResult SendSettingsRequest(const Frame& f, const SettingsProfile& profile, bool* saved);
const char* ConfigWord(bool saved);  // "saved" or "SESSION_ONLY_SAVE_FAILED"

void DrawStrengthRange(Frame& f);
void DrawRenderPage(Frame& f);
void DrawPassesPage(Frame& f);
void DrawImagePage(Frame& f);
void DrawSetupPage(Frame& f);
void DrawDiagnosticsPage(Frame& f);
void DrawAccentEditor(Frame& f);
// Shared blocks of the Render page used by Passes and Image.
void DrawNeuralPassesBlock(Frame& f);
int32_t DrawPassAmount(Frame& f);  // returns the shown pass amount Z (tenths)
void DrawReconstructionStrength(Frame& f);

void DrawStatusBanner(Frame& f);
void DrawLastSourceLine(Frame& f);
void DrawFooter(Frame& f);

}  // namespace qvn::overlay
