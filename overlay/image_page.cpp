// The Image page: the reconstruction strength, then People & HUD, Halo Reduction, the colour look,
// Texture Boost, Clean Velm and Motion Stability under collapsing headers.
#include <cmath>
#include <cstdio>

#include "host/config/settings_clamps.h"
#include "ngx/pass_controls/pass_controls.h"
#include "overlay/pages.h"

namespace qvn::overlay {
namespace {

// Draws the sections of the Image page and turns changes to their controls into setting updates.
// People & HUD and Halo Reduction hold an edit in the frame state and send it again on later
// frames until it is applied, dropping it when the edit generation moves on. Motion Stability
// sends the same kind of request once and keeps nothing. The colour look writes the live settings
// itself under the settings lock, while Texture Boost and Clean Velm hand their values to service
// callbacks. Sections that show a status derive it from the live settings first and the last
// reported frame state second.
int ModeIndex(int32_t mode) { return mode == 1 ? 1 : mode == 2 ? 2 : 0; }

// The plain fields of p are what the controls show, and the base_ fields are the live values they
// were taken from. With the header closed nothing is sent: a pending edit waits there until the
// section is opened again, and only the flag read by the footer is kept up to date.
void DrawPeopleAndHud(Frame& f) {
  Ui& ui = f.ui;
  ProtectionEdit& p = f.state.protection;
  if (!ui.Header("People & HUD###qvn_protection", 32)) {
    f.state.protection_edits_pending = p.pending;
    return;
  }
  f.LockSettings();
  // Pass 0 stands for all passes, because an edit made here is written to each of them alike.
  const bool live_mask = LiveSettings.pass_settings[0].auto_mask != 0;
  const bool live_ui = LiveSettings.pass_settings[0].ui_correction != 0;
  const float live_skin = LiveSettings.pass_settings[0].skin_structure;
  f.UnlockSettings();
  const int live_mode = ModeIndex(LoadLiveInt(LiveSettings.ui_correction_mode));
  // A load or a reset has raised the generation, so the held edit belongs to settings that have
  // been replaced and must not be sent.
  if (p.generation != f.state.edit_generation) {
    p.pending = false;
    p.changed = false;
  }
  // Takes the live values again after a new generation, on first use, or when something else
  // changed them. The last test is skipped while an edit is pending; otherwise the controls would
  // jump back to the live values before the edit could be applied.
  if (p.generation != f.state.edit_generation || !p.valid ||
      (!p.pending && (live_mask != p.base_auto_mask || live_ui != p.base_ui_correction ||
                      live_skin != p.base_skin_structure || live_mode != p.base_mode))) {
    p.generation = f.state.edit_generation;
    p.valid = true;
    p.auto_mask = p.base_auto_mask = live_mask;
    p.ui_correction = p.base_ui_correction = live_ui;
    p.skin_structure = p.base_skin_structure = live_skin;
    p.mode = p.base_mode = live_mode;
    p.pending = false;
  }
  char id[192];
  bool changed = false;
  const char* control = ui.ControlLabel("Protect faces / skin##qvn_global_auto_mask", id, f.s);
  changed |= ui.Checkbox(control, &p.auto_mask);
  ui.Help("qvn_global_auto_mask");
  control = ui.ControlLabel("Skin structure##qvn_global_skin_structure", id, f.s);
  changed |= ui.Slider(control, &p.skin_structure, 0.0f, 1.0f, "%.2f");
  ui.Help("qvn_global_skin_structure");
  control = ui.ControlLabel("HUD correction##qvn_global_ui_correction_mode", id, f.s);
  const char* modes[3] = {"Auto (source aware)", "Off", "On"};
  if (ui.Combo(control, &p.mode, modes, 3)) {
    if (p.mode < 0 || p.mode > 2) p.mode = 0;
    // Index 1 is "Off", so both Auto and On set the per-pass flag, and the mode itself tells those
    // two apart.
    p.ui_correction = p.mode != 1;
    changed = true;
  }
  ui.Help("qvn_global_ui_correction_mode");
  if (changed) {
    p.skin_structure = std::isfinite(p.skin_structure) ? ClampZeroToOne(p.skin_structure) : 1.0f;
    // Compares with the live values rather than with the previous frame, so moving a control back
    // cancels the edit: with 0.50 live, going to 0.60 and back to 0.50 leaves nothing pending.
    const bool pending = p.auto_mask != live_mask || p.skin_structure != live_skin || p.ui_correction != live_ui ||
                         p.mode != p.base_mode;
    p.pending = pending;
    p.changed = p.changed || pending;
  }
  if (p.pending) {
    SettingsProfile profile;
    // Starting from a fresh snapshot keeps settings changed elsewhere while this edit was waiting;
    // only the fields set below are replaced.
    FreshSnapshot(f, profile);
    profile.ui_correction_mode = p.mode;
    for (PassSettings& pass : profile.passes) {
      pass.auto_mask = p.auto_mask ? 1 : 0;
      pass.skin_structure = p.skin_structure;
      pass.ui_correction = p.ui_correction ? 1 : 0;
    }
    bool saved = false;
    const LiveSettingResult result = SendSettingsRequest(f, profile, &saved);
    // Only an applied or unchanged result ends the edit. After any other result it stays pending
    // and is sent again on the next frame with the section open.
    if (result == LiveSettingResult::kDeferred) {
      ui.Muted("Protection edit retained; applying at the next safe boundary.");
    } else if (result == LiveSettingResult::kApplied || result == LiveSettingResult::kUnchanged) {
      // The base follows the applied values so that the next frame does not take them for an
      // outside change.
      p.base_auto_mask = p.auto_mask;
      p.base_skin_structure = p.skin_structure;
      p.base_ui_correction = p.ui_correction;
      p.base_mode = p.mode;
      p.pending = false;
      p.changed = false;
      if (result == LiveSettingResult::kApplied) {
        f.Log("global character/UI model controls applied automatically to all %d pass records; config=%s", 30,
              ConfigWord(saved));
      }
    }
  }
  if (f.ExtendedHelp()) {
    ui.Wrapped(
        "Automatic character mask is NVIDIA's learned skin-region gate; Skin Structure is independent from world "
        "structure. Changes settle and then apply to every pass together.");
    ui.Wrapped(
        "Auto enables NVIDIA UI correction for presentation input and disables it for native scene and private "
        "intermediate input. On and Off override that source decision. Valid host UI guides are preserved "
        "independently and are never required as a bundle.");
    // Reads the live mode, not the edited one, so the line describes what is in force while an
    // edit is still waiting.
    const int32_t mode = LoadLiveInt(LiveSettings.ui_correction_mode);
    const uint32_t source = f.st.ui_input_source;
    char line[384];
    std::snprintf(line, sizeof line, "UI correction: %s | source: %s | model: %s | optional guides: %s",
                  mode == 1 ? "Off" : mode == 2 ? "On" : "Auto",
                  source == 2   ? "presentation"
                  : source == 1 ? "native scene"
                  : source == 3 ? "private intermediate"
                                : "unknown",
                  f.st.ui_model_enabled != 0 ? "enabled" : "disabled", GetUiBundleReasonName(f.st.ui_bundle_status));
    ui.Wrapped(line);
  }
  f.state.protection_edits_pending = p.pending;
}

// Sending happens outside the header block, so a pending value keeps being retried after the
// section is collapsed.
void DrawHalo(Frame& f) {
  Ui& ui = f.ui;
  HaloEdit& h = f.state.halo;
  if (h.generation != f.state.edit_generation) {
    h.pending = false;
    h.generation = f.state.edit_generation;
  }
  // With no edit waiting, the slider follows the live value on each frame, which picks up changes
  // made elsewhere. A pending edit keeps its own value instead.
  if (!h.pending) {
    SettingsProfile snapshot;
    FreshSnapshot(f, snapshot);
    h.glow = snapshot.residual.glow_suppression;
  }
  if (ui.Header("Halo Reduction###qvn_residual_controls", 0)) {
    float value = h.glow * 100.0f;
    char id[192];
    const char* control = ui.ControlLabel("Halo reduction##qvn_glow_suppression", id, f.s);
    if (ui.Slider(control, &value, 0.0f, 100.0f, "%.0f%%")) {
      // The slider works in percent and the setting in fractions, so 35 is stored as 0.35.
      h.glow = value * 0.01f;
      h.pending = true;
    }
    ui.Help("qvn_glow_suppression");
    if (f.ExtendedHelp()) {
      ui.Wrapped(
          "Verified active: non-zero Halo Reduction selects the cleanup decode shader, measures broad positive "
          "Neural-minus-Proxy residual around each pixel, and attenuates only that QVN-added brightness. It does not "
          "remove the game's original bloom.");
    }
  }
  if (h.pending) {
    SettingsProfile profile;
    FreshSnapshot(f, profile);
    profile.residual.glow_suppression = h.glow;
    // Each halo edit also sets both multipliers to 1, replacing whatever the snapshot held for
    // them.
    profile.residual.shadow_multiplier = 1.0f;
    profile.residual.light_multiplier = 1.0f;
    bool saved = false;
    const LiveSettingResult result = SendSettingsRequest(f, profile, &saved);
    if (result == LiveSettingResult::kApplied || result == LiveSettingResult::kUnchanged) {
      h.pending = false;
      if (!saved) ui.Wrapped("Halo Reduction applied for this session; configuration could not be saved.");
    }
  }
}

void DrawColourLook(Frame& f) {
  Ui& ui = f.ui;
  if (!ui.Header("Colour look / LUT###qvn_creative_lut_section", 0)) return;
  int mode = LoadLiveInt(LiveSettings.creative_lut);
  // The mode indexes the five looks, so a stored value outside 0 to 4 is shown as the first entry,
  // Off.
  if (mode < 0 || mode >= 5) mode = 0;
  f.LockSettings();
  const float live_strength = LiveSettings.creative_lut_strength;
  f.UnlockSettings();
  const float strength = std::isfinite(live_strength) ? ClampZeroToOne(live_strength) : 1.0f;
  float shown = strength * 100.0f;
  char id[192];
  const char* looks[5] = {"Plain Quorvane (Off)", "Golden Pellin (Photoreal)", "Cinema Crallet (Cinematic)",
                          "Cool Vanter (Cold)", "Warm Dorrel (Warm)"};
  const char* control = ui.ControlLabel("Look##qvn_creative_lut", id, f.s);
  bool changed = ui.Combo(control, &mode, looks, 5);
  ui.Help("qvn_creative_lut");
  control = ui.ControlLabel("Look strength##qvn_creative_lut_strength", id, f.s);
  changed |= ui.Slider(control, &shown, 0.0f, 100.0f, "%.0f%%");
  ui.Help("qvn_creative_lut_strength");
  // In any other init state the change is dropped, and the controls return to the live values on
  // the next frame.
  if (changed && f.ctx.addon_init_state == 2) {
    if (mode < 0 || mode >= 5) mode = 0;
    const float new_strength = ClampZeroToOne(shown * 0.01f);
    f.LockSettings();
    // The lock is held from this test through both writes, so code taking the same lock sees mode
    // and strength change together. Each branch releases it before logging or saving. A change
    // refused here is not kept, and the user has to make it again.
    if (f.sv.active_wrapped_calls != nullptr && f.sv.active_wrapped_calls() != 0) {
      f.UnlockSettings();
      f.Log("Creative LUT change deferred: wrapped call active");
    } else if (mode != LoadLiveInt(LiveSettings.creative_lut) ||
               std::fabs(new_strength - LiveSettings.creative_lut_strength) >= 0.0005f) {
      StoreLiveInt(LiveSettings.creative_lut, mode);
      LiveSettings.creative_lut_strength = new_strength;
      f.UnlockSettings();
      const bool saved = f.Save();
      f.Log("Creative LUT changed: mode=%ld strength=%.2f; final output only, neural features and temporal histories "
            "unchanged; config=%s",
            static_cast<long>(mode), new_strength, ConfigWord(saved));
    } else {
      f.UnlockSettings();
    }
  }
  if (f.ExtendedHelp()) {
    ui.Wrapped("Applied once to the reconstructed final output. It changes the look without replacing or bypassing neural detail.");
  }
}

// Nothing is held between frames. The controls are filled from the live settings each time, so
// what they show next depends on what set_texture_boost stored.
void DrawTextureBoost(Frame& f) {
  Ui& ui = f.ui;
  if (!ui.Header("Texture Boost / experimental###qvn_texture_boost", 0)) return;
  f.LockSettings();
  bool enabled = LiveSettings.texture_boost != 0;
  float strength = LiveSettings.texture_boost_strength;
  f.UnlockSettings();
  ui.Muted("3840 x 2160 output only. Extra GPU and VRAM cost.");
  if (enabled && !f.st.texture_boost_live_contract) ui.Muted("Waiting for a compatible contract.");
  if (f.st.texture_boost_session_fallback != 0) ui.Muted("Session fallback active.");
  char id[192];
  const bool before = enabled;
  const char* control = ui.ControlLabel("Texture Boost##qvn_texture_boost_enabled", id, f.s);
  const bool box = ui.Checkbox(control, &enabled) && enabled != before;
  control = ui.ControlLabel("Texture Boost strength", id, f.s);
  const bool slider = ui.Slider(control, &strength, 0.0f, 2.0f, "%.2f");
  if (box || slider) {
    // Non-finite input has to be tested first, since NaN fails both range comparisons and would
    // pass through. The result lies between 0 and 2.
    strength = !std::isfinite(strength) ? 1.0f : strength < 0.0f ? 0.0f : strength > 2.0f ? 2.0f : strength;
    if (f.sv.set_texture_boost != nullptr) f.sv.set_texture_boost(enabled, strength);
  }
}

// Under Auto Balance the section shows text only; otherwise it offers the switch and the strength.
// Detail retention has no control here and is handed back to set_clean_velm as it was read.
void DrawCleanVelm(Frame& f) {
  Ui& ui = f.ui;
  if (!ui.Header("Clean Velm###qvn_clean_velm", 0)) return;
  f.LockSettings();
  bool enabled = LiveSettings.clean_velm_enabled != 0;
  float cleanup = LiveSettings.clean_velm_cleanup_strength;
  const float retention = LiveSettings.clean_velm_detail_retention;
  f.UnlockSettings();
  const bool auto_balance = LoadLiveInt(LiveSettings.multipass_balance_mode) != 0;
  const int32_t layers = LoadLiveInt(LiveSettings.layers);
  const char* status = nullptr;
  if (auto_balance) {
    ui.Wrapped(
        "Auto Balance owns final multipass cleanup. Select Custom under Neural passes to edit Clean Velm manually.");
    // Setting the status here takes precedence over the dry bypass text below, which would
    // otherwise be chosen for a single pass and hide the sharpening that still runs.
    if (layers < 2 && LoadLiveInt(LiveSettings.neural_work_percent) < 100) {
      status =
          "Multipass cleanup is dry at one pass. Auto Balance is still applying bounded work-scale sharpening and its "
          "halo guard to the final image.";
    }
  } else {
    char id[192];
    const bool before = enabled;
    const char* control = ui.ControlLabel("Clean Velm enabled##qvn_clean_velm_enabled", id, f.s);
    bool changed = ui.Checkbox(control, &enabled) && enabled != before;
    control = ui.ControlLabel("Cleanup Strength##qvn_clean_velm_cleanup", id, f.s);
    changed |= ui.Slider(control, &cleanup, 0.0f, 1.0f, "%.2f");
    ui.Help("qvn_clean_velm_cleanup");
    if (changed && f.sv.set_clean_velm != nullptr) f.sv.set_clean_velm(enabled, cleanup, retention);
    // Read again after the callback, so the status below reflects the stored setting and not
    // merely the tick the user made.
    enabled = LoadLiveInt(LiveSettings.clean_velm_enabled) != 0;
  }
  if (status == nullptr) {
    // Configuration is checked before the frame status, because that status describes an earlier
    // frame and may not match the current pass count or switch. With Auto Balance on, the manual
    // switch is ignored.
    if (layers < 2) {
      status = "Dry bypass: Clean Velm only engages when two or more neural passes are selected.";
    } else if (!auto_balance && !enabled) {
      status = "Clean Velm is off. The established final decode remains unchanged.";
    } else {
      switch (f.st.clean_velm_status) {
        case 3: status = "Cleanup shader unavailable on the current codec/device. The established final decode is active instead."; break;
        case 2: status = "The last neural frame fell back to one completed pass, so Clean Velm stayed dry for that frame."; break;
        case 4: status = "Cleanup Strength is zero. The established final decode is active."; break;
        case 0: status = "Waiting for the next successful multi-pass neural frame."; break;
        default:
          status =
              "Final-frame cleanup was active on the last completed neural cascade. It bounds unsupported halos and "
              "colour drift without blurring the output or resetting neural histories.";
      }
    }
  }
  ui.Wrapped(status);
  if (f.ExtendedHelp()) {
    ui.Wrapped("Higher Cleanup Strength is stricter. Existing presets keep their saved fine-detail retention behavior.");
  }
}

// Sends an edit in the frame it is made and stores nothing for later. If the request is deferred,
// the sliders fall back to the live values on the next frame and the user must repeat the change.
void DrawMotionStability(Frame& f) {
  Ui& ui = f.ui;
  if (!ui.Header("Motion Stability###qvn_motion_stability", 0)) return;
  f.LockSettings();
  bool enabled = LiveSettings.motion_stability_enabled != 0;
  float strength = LiveSettings.motion_stability_strength;
  float retention = LiveSettings.motion_stability_detail_retention;
  f.UnlockSettings();
  // Keeps the switch as it was before the checkbox was drawn, so the status text follows a click
  // one frame later, once the live setting has been read again.
  const bool enabled_read = enabled;
  char id[192];
  bool changed = false;
  const char* control = ui.ControlLabel("Motion Stability enabled##qvn_motion_stability_enabled", id, f.s);
  changed |= ui.Checkbox(control, &enabled);
  control = ui.ControlLabel("Settle Strength##qvn_motion_stability_strength", id, f.s);
  changed |= ui.Slider(control, &strength, 0.0f, 1.0f, "%.2f");
  ui.Help("qvn_motion_stability_strength");
  control = ui.ControlLabel("Detail retention##qvn_motion_stability_detail", id, f.s);
  changed |= ui.Slider(control, &retention, 0.0f, 1.0f, "%.2f");
  if (changed) {
    SettingsProfile profile;
    // The request carries a whole profile, so the snapshot supplies all the settings that this
    // section does not edit. The edge guard is set to 0 with every change.
    FreshSnapshot(f, profile);
    profile.motion_stability_enabled = enabled ? 1 : 0;
    profile.motion_stability_strength = strength;
    profile.motion_stability_detail_retention = retention;
    profile.motion_stability_edge_guard = 0;
    if (SendSettingsRequest(f, profile, nullptr) == LiveSettingResult::kDeferred) {
      f.Log("Motion Stability change deferred: wrapped NGX call or feature lifecycle active; try again");
    }
  }
  const char* status;
  // The bridge needs a gap between two passes, so with fewer than two the other settings and the
  // last frame's status do not matter.
  if (LoadLiveInt(LiveSettings.layers) < 2) {
    status = "Dry bypass: the bridge only runs between two or more Quorvane neural passes.";
  } else if (!enabled_read) {
    status = "Motion Stability is off. The established cascade remains byte-for-byte unchanged.";
  } else {
    switch (f.st.motion_stability_status) {
      case 3: status = "The optional bridge is unavailable for this contract; raw pass output is being used safely."; break;
      case 4: status = "Settle Strength is zero, so the bridge is a dry bypass."; break;
      case 1: status = "Active on the last multi-pass frame."; break;
      default: status = "Waiting for the next compatible multi-pass neural frame.";
    }
  }
  ui.Wrapped(status);
  if (f.ExtendedHelp()) {
    ui.Wrapped(
        "This is a current-frame spatial guard between passes. It reduces broad stale residuals while retaining fine "
        "detail; it does not repeat or double-advance DLSS temporal history.");
    ui.Wrapped(
        "Start at 0.20 / 1.00 and test a camera pan followed by a hard stop. Higher Settle Strength is steadier but can "
        "reduce broad neural changes.");
  }
}

}  // namespace

// Call order is screen order. DrawHalo has to be called even when its section is collapsed, since
// it sends its pending edit from there, and DrawPeopleAndHud still updates the pending flag for
// the footer when closed.
void DrawImagePage(Frame& f) {
  DrawReconstructionStrength(f);
  DrawPeopleAndHud(f);
  DrawHalo(f);
  DrawColourLook(f);
  DrawTextureBoost(f);
  DrawCleanVelm(f);
  DrawMotionStability(f);
}

}  // namespace qvn::overlay
