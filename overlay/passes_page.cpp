// The Passes page: the Neural passes block and pass amount, then one button per active pass and
// the controls of the selected pass, each pass's edits offered to SetPassControlsLive until
// accepted.
#include <cmath>
#include <cstdio>

#include "overlay/pages.h"

namespace qvn::overlay {
namespace {

// Brings an influence into 0 to 1: -0.2 gives 0 and 1.7 gives 1. The finite test must come first,
// because both comparisons are false for NaN and would let it through. NaN and either infinity
// become full influence, 1.
float ClampInfluence(float v) {
  if (!std::isfinite(v)) return 1.0f;
  return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

// Changes only the pass's draft and raises dirty, never clearing it, so an edit from an earlier
// frame still waiting to be accepted is kept. The pass index is part of each button's id, which
// keeps the widgets of different passes apart.
void DrawModelRow(Frame& f, PassSettings& edit, bool& dirty, uint32_t index) {
  Ui& ui = f.ui;
  char id[192];
  ui.ControlLabel("NVIDIA Model##qvn_pass_style", id, f.s);
  const char* styles[3] = {"Model A", "Model B", "Model C"};
  ButtonRow row = ui.ComputeButtonRow(3, 96.0f, f.s);
  for (int k = 0; k < 3; ++k) {
    // Starts a new row by leaving SameLine out: with two columns, buttons 0 and 1 share a row and
    // button 2 begins the next.
    if (k % row.columns != 0) ui.SameLine(0.0f, row.gap);
    char label[96];
    std::snprintf(label, sizeof label, "%s##qvn_pass_style_%u_%d", styles[k], index, k);
    // Clicking the style already chosen raises dirty too. The setter can then answer kUnchanged,
    // which the page accepts like kApplied.
    if (ui.AccentButton(label, edit.model_style == static_cast<uint32_t>(k), ImVec2{row.width, 29.0f * f.s})) {
      edit.model_style = static_cast<uint32_t>(k);
      dirty = true;
    }
  }
  ui.Tooltip(
      "DLSSNR.Style: raw values 0, 1 and 2 select NVIDIA Model A, Model B and Model C. This is Evaluate-live.");

  ui.ControlLabel("NVIDIA render preset##qvn_pass_model", id, f.s);
  const char* presets[4] = {"Game/default", "Preset 1", "Preset 2", "Preset 3"};
  row = ui.ComputeButtonRow(4, 106.0f, f.s);
  for (int k = 0; k < 4; ++k) {
    if (k % row.columns != 0) ui.SameLine(0.0f, row.gap);
    char label[96];
    std::snprintf(label, sizeof label, "%s##qvn_pass_model_%u_%d", presets[k], index, k);
    if (ui.AccentButton(label, edit.model_preset == static_cast<uint32_t>(k), ImVec2{row.width, 29.0f * f.s})) {
      edit.model_preset = static_cast<uint32_t>(k);
      dirty = true;
    }
    ui.Tooltip(k == 0 ? "Use NVIDIA's default render-preset hint."
                      : "Experimental NVIDIA render-preset hint; its visible effect depends on the model/provider.");
  }
}

// Edits the draft in place; live serves only the reset, for the fields it must keep.
void DrawSelectedPassControls(Frame& f, PassSettings& edit, bool& dirty, uint32_t index,
                              const PassSettings& live) {
  Ui& ui = f.ui;
  DrawModelRow(f, edit, dirty, index);
  char id[192];
  bool model_changed = false;
  const char* control = ui.ControlLabel("Intensity##qvn_pass_intensity", id, f.s);
  // The compound assignment always evaluates its right side. A short-circuiting OR would skip
  // drawing the later sliders in any frame where an earlier one moved.
  model_changed |= ui.Slider(control, &edit.intensity, 0.0f, f.state.extended_strengths ? 10.0f : 1.0f, "%.2f");
  ui.Help("qvn_pass_intensity");
  control = ui.ControlLabel("Tone##qvn_pass_tone", id, f.s);
  model_changed |= ui.Slider(control, &edit.local_tone, 0.0f, 1.0f, "%.2f");
  ui.Tooltip("Tone is sent to this Feature 18 pass exactly. Auto Balance never rescales NVIDIA model controls.");
  control = ui.ControlLabel("Structure##qvn_pass_structure", id, f.s);
  model_changed |= ui.Slider(control, &edit.local_structure, 0.0f, 1.0f, "%.2f");
  ui.Help("qvn_pass_structure");
  if (model_changed) {
    dirty = true;
    // At zero influence the value just moved would have no effect, so touching a model slider
    // brings influence back to 100%. The negated test also catches NaN.
    if (!(edit.influence > 0.0f)) edit.influence = 1.0f;
  }
  // The slider works on a percentage copy, 0.35 shown as 35, and writes back only when moved, so
  // merely drawing it never rounds the stored value.
  float influence = ClampInfluence(edit.influence) * 100.0f;
  control = ui.ControlLabel("Influence##qvn_pass_influence", id, f.s);
  if (ui.Slider(control, &influence, 0.0f, 100.0f, "%.0f%%")) {
    edit.influence = ClampInfluence(influence * 0.01f);
    dirty = true;
  }
  ui.Help("qvn_pass_influence");
  if (!(edit.influence > 0.0f)) {
    ui.Muted("Influence is 0%: Intensity, Tone and Structure use the incoming provider values.");
  }
  if (ui.Button("Reset selected pass##qvn_pass_reset", ImVec2{0.0f, 0.0f})) {
    PassSettings defaults[kPassSettingsCount];
    InitDefaultPassSettings(defaults);
    edit = defaults[index];
    // No control in this function edits these three fields, so the reset takes them from the live
    // settings and not from the defaults.
    edit.auto_mask = live.auto_mask;
    edit.skin_structure = live.skin_structure;
    edit.ui_correction = live.ui_correction;
    dirty = true;
  }
  if (ui.Header("Motion-vector tuning###qvn_matrix_advanced_motion", 0)) {
    control = ui.ControlLabel("Motion X##qvn_pass_motion_x", id, f.s);
    if (ui.Slider(control, &edit.mvec_scale_x_multiplier, 0.0f, 4.0f, "%.3f")) dirty = true;
    ui.Help("qvn_pass_motion_x");
    control = ui.ControlLabel("Motion Y##qvn_pass_motion_y", id, f.s);
    if (ui.Slider(control, &edit.mvec_scale_y_multiplier, 0.0f, 4.0f, "%.3f")) dirty = true;
    ui.Help("qvn_pass_motion_y");
    // The button comes first in the condition so that it is drawn even without the service. The
    // request goes out at once and does not pass through the draft.
    if (ui.Button("Recreate this pass##qvn_pass_recreate", ImVec2{0.0f, 0.0f}) &&
        f.sv.request_pass_history_reset != nullptr) {
      f.sv.request_pass_history_reset(index);
    }
    ui.Tooltip("Recovery action for the current pass.");
  }
}

}  // namespace

void DrawPassesPage(Frame& f) {
  Ui& ui = f.ui;
  PassEditState& ps = f.state.passes;
  DrawNeuralPassesBlock(f);
  const int32_t shown = DrawPassAmount(f);

  ui.Dummy(0.0f, 9.0f * f.s);
  ui.Heading("Per-pass tuning");
  ui.Muted("Select a pass to tune.");
  // A changed edit generation drops all drafts. With the dirty marks cleared, the loop further
  // down refills them from the live settings.
  if (ps.generation != f.state.edit_generation) {
    for (bool& d : ps.dirty) d = false;
    ps.generation = f.state.edit_generation;
  }
  PassSettings live[kPassSettingsCount];
  // Held for the copy alone; sanitising and drawing use the local array.
  f.LockSettings();
  for (int i = 0; i < kPassSettingsCount; ++i) live[i] = LiveSettings.pass_settings[i];
  f.UnlockSettings();
  SanitizeAllPassSettings(live);

  const uint32_t count = static_cast<uint32_t>(PassAmountToPassCount(shown));
  // Falls back to the last pass when the amount shrinks. This relies on count being at least 1,
  // since count - 1 would wrap at 0.
  if (ps.selected >= count) ps.selected = count - 1;
  for (int i = 0; i < kPassSettingsCount; ++i) {
    // Clean drafts follow the live settings each frame, while dirty ones keep the user's values
    // until they are accepted.
    if (!ps.dirty[i]) ps.edits[i] = live[i];
  }

  const float avail = ui.Avail(ImVec2{480.0f, 0.0f}).x;
  const float width = 98.0f * f.s < avail ? 98.0f * f.s : avail;
  // A row of n buttons has n - 1 gaps, so one gap is added to the space before dividing. At scale
  // 1 with 480 available, 486 / 104 gives 4 columns.
  long columns = static_cast<long>((avail + 6.0f) / (98.0f * f.s + 6.0f));
  // A narrow window gives 0, which would divide by zero in the modulo below.
  if (columns < 1) columns = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (i % static_cast<uint32_t>(columns) != 0) ui.SameLine(0.0f, 6.0f);
    char label[64];
    std::snprintf(label, sizeof label, "Pass %02u%s##qvn_pass_select_%u", i + 1, ps.dirty[i] ? " *" : "", i);
    if (ui.AccentButton(label, ps.selected == i, ImVec2{width, 30.0f * f.s})) ps.selected = i;
  }

  const uint32_t sel = ps.selected;
  // Only the last pass can be partial. A shown amount of 25 tenths leaves 5, so that pass
  // contributes 50%.
  const bool partial = sel + 1 == count && shown % 10 != 0;
  ui.Dummy(0.0f, 9.0f * f.s);
  char heading[96];
  std::snprintf(heading, sizeof heading, "Pass %02u%s", sel + 1, partial ? " / partial contribution" : " / full contribution");
  ui.Heading(heading);
  if (partial) {
    char line[96];
    std::snprintf(line, sizeof line, "%ld%% output contribution. One full evaluation.", static_cast<long>((shown % 10) * 10));
    ui.Muted(line);
  }
  bool dirty = ps.dirty[sel];
  DrawSelectedPassControls(f, ps.edits[sel], dirty, sel, live[sel]);
  ps.dirty[sel] = dirty;

  LiveSettingResult last = LiveSettingResult::kApplied;
  bool sent = false;
  // Covers every pass, not just the visible ones, so a draft made before the pass count shrank is
  // still sent.
  for (uint32_t i = 0; i < static_cast<uint32_t>(kPassSettingsCount); ++i) {
    if (!ps.dirty[i]) continue;
    last = f.sv.set_pass_controls != nullptr ? f.sv.set_pass_controls(i, ps.edits[i]) : LiveSettingResult::kNotReady;
    sent = true;
    if (last == LiveSettingResult::kApplied || last == LiveSettingResult::kUnchanged) {
      ps.dirty[i] = false;
    } else {
      // Stops at the first refusal and keeps the remaining marks for the next frame. With passes 0
      // and 2 dirty and 0 deferred, pass 2 is not tried yet.
      break;
    }
  }
  if (sent && last == LiveSettingResult::kDeferred) ui.Muted("Applying the latest pass values at the next safe boundary.");
  if (sent && last == LiveSettingResult::kNotReady) ui.Muted("Pass controls are waiting for the neural runtime.");
  // Computed after sending, so it also counts drafts the loop did not reach.
  bool any = false;
  for (bool d : ps.dirty) any |= d;
  f.state.pass_edits_pending = any;
}

}  // namespace qvn::overlay
