// The Render page: processing route, NR frame interpolation, the Neural passes block (shared with
// Passes), the processing resolution and the reconstruction strength (shared with Image).
#include <cmath>
#include <cstdio>

#include "overlay/pages.h"

namespace qvn::overlay {
namespace {

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

void Section(Frame& f, const char* heading) {
  f.ui.Dummy(0.0f, 9.0f * f.s);
  f.ui.Heading(heading);
}

// Draws three exclusive route buttons. A click puts its route value into pending_placement and
// leaves the live setting alone; apply_pending_placement then gets the chance to carry it out, and
// the notes at the end describe the resulting state.
void DrawProcessingRoute(Frame& f) {
  Ui& ui = f.ui;
  Section(f, "Processing route");
  const int32_t placement = LoadLiveInt(LiveSettings.neural_placement_mode);
  const bool upstream_enabled = f.st.upstream_compatible_source >= 1;
  const ButtonRow row = ui.ComputeButtonRow(3, 122.0f, f.s);
  struct Route {
    const char* label;
    const char* id;
    int32_t value;
    bool selected;
    bool enabled;
    const char* tooltip;
  };
  // Upscaled is selected for every stored value except 1 and 2, so an unexpected placement such as
  // 7 still highlights exactly one button. Upstream alone can be disabled, and needs
  // upstream_compatible_source to be at least 1.
  const Route routes[3] = {
      {"Auto##qvn_auto_mode", "qvn_auto_mode", 2, placement == 2, true,
       "Recommended. Native SR/RR uses resolved output; validated external Feeder routing is retained."},
      {"Upscaled##qvn_upscaled_mode", "qvn_upscaled_mode", 0, placement != 1 && placement != 2, true,
       "Apply QVN after native DLSS/RR, on the resolved output."},
      {"Upstream##qvn_upstream_mode", "qvn_upstream_mode", 1, placement == 1, upstream_enabled,
       "Run the neural input before native SR where a stable native contract is proven. DX11 uses a private "
       "shared-input alias and never rewrites the game's Color resource."},
  };
  for (int i = 0; i < 3; ++i) {
    // Rows wrap by skipping SameLine at the start of each one: with two columns, indexes 0 and 2
    // start rows and 1 joins the first. The remainder needs row.columns to be nonzero.
    if (i % row.columns != 0) ui.SameLine(0.0f, row.gap);
    if (ui.AccentButton(routes[i].label, routes[i].selected, ImVec2{row.width, 31.0f * f.s}, routes[i].enabled) &&
        f.sv.pending_placement != nullptr) {
      f.sv.pending_placement->exchange(routes[i].value);
    }
    ui.Tooltip(routes[i].tooltip);
  }
  // Runs on every draw, not just after a click, so a route still pending from an earlier draw gets
  // another attempt. It comes before the placement is read again, because the notes below must
  // reflect a change made by this call.
  if (f.sv.apply_pending_placement != nullptr) f.sv.apply_pending_placement();
  const int32_t now_placement = LoadLiveInt(LiveSettings.neural_placement_mode);
  if (f.PendingPlacement() >= 0) ui.Muted("Route change queued for a safe boundary.");
  if (!upstream_enabled) {
    ui.Muted(
        "Upstream unlocks after QVN observes a compatible native SR/RR or DLSS5-Feeder ABI 1/legacy pre-SR contract. "
        "ABI 2 remains Upscaled because its feeder owns final commit.");
  }
  if (f.st.device_api == SurfaceDeviceApi::kD3D11 && now_placement == 1) {
    ui.Muted("DX11: Upstream activates after two matching native SR/RR evaluations; unsupported contracts remain native-only.");
  }
}

void DrawNrInterpolation(Frame& f) {
  Ui& ui = f.ui;
  Section(f, "NR frame interpolation");
  char id[192];
  const char* control = ui.ControlLabel("Reuse neural detail between frames##qvn_nr_interpolation", id, f.s);
  bool value = LoadLiveInt(LiveSettings.nr_interpolation_enabled) != 0;
  if (ui.Checkbox(control, &value)) {
    StoreLiveInt(LiveSettings.nr_interpolation_enabled, value ? 1 : 0);
    f.Save();
  }
  ui.Tooltip(
      "Experimental. Evaluates NR every other eligible game frame and reprojects its detail onto the current image. "
      "Can reduce NR cost; does not add displayed frames. Native DX12 DLSS only for now. Native Frame Generation "
      "remains game-controlled.");
  // Read again after the checkbox, so that turning the option off hides the status lines in the
  // same draw.
  if (LoadLiveInt(LiveSettings.nr_interpolation_enabled) == 0) return;
  switch (f.st.nr_decision) {
    case 1: ui.Muted("Active: alternating full NR and reprojected neural detail."); break;
    case 2: ui.Muted("Preparing fresh neural history."); break;
    case 3: ui.Muted("Full NR: waiting for a completed snapshot or free history slot."); break;
    case 4: ui.Muted("Full NR: this source or guide contract is not supported by interpolation."); break;
    case 5: ui.Muted("Full NR: interpolation unavailable for this graph. See diagnostics log."); break;
    default: ui.Muted("Waiting for a compatible native DX12 DLSS evaluation."); break;
  }
  char line[160];
  std::snprintf(line, sizeof line, "Full NR: %lld   Reused: %lld   Fallback: %lld", static_cast<long long>(f.st.nr_full),
                static_cast<long long>(f.st.nr_reused), static_cast<long long>(f.st.nr_fallback));
  ui.Wrapped(line);
}

// Lets the slider move while the live percentage stays as it is until Apply is pressed.
// WorkScaleEdit carries the edit between draws: percent is the whole number to send, slider is the
// float the control edits, and pending says that percent differs from the live value.
void DrawProcessingResolution(Frame& f) {
  Ui& ui = f.ui;
  WorkScaleEdit& edit = f.state.work_scale;
  Section(f, "Processing resolution");
  const int32_t live = Clamp(LoadLiveInt(LiveSettings.neural_work_percent), 10, 150);
  // A new edit_generation drops an unapplied edit and reloads the live value. Otherwise a
  // percentage chosen before the change could still be applied over newer settings.
  if (edit.generation != f.state.edit_generation) {
    edit.generation = f.state.edit_generation;
    edit.pending = false;
    edit.percent = live;
    edit.slider = static_cast<float>(live);
  } else if ((!edit.pending && edit.percent != live) || edit.percent < 0) {
    // With no edit pending, the control follows changes made to the live value elsewhere. A
    // negative percent isn't usable and is reloaded even if an edit is pending.
    edit.percent = live;
    edit.slider = static_cast<float>(live);
  }
  char id[192];
  const char* control = ui.ControlLabel("Resolution scale##qvn_work_scale", id, f.s);
  if (ui.Slider(control, &edit.slider, 10.0f, 150.0f, "%.0f%%")) {
    // Adding 0.5 before floor rounds to the nearest whole percent: 66.6 becomes 67.1 and then 67.
    // The finite test guards the cast, because converting NaN or infinity to an integer is
    // undefined; such input falls back to the live value.
    const float rounded = std::floor(edit.slider + 0.5f);
    edit.percent = Clamp(std::isfinite(rounded) ? static_cast<int32_t>(rounded) : live, 10, 150);
    // Snaps the slider to the rounded value, so the handle shows what would be sent. Dragging back
    // to the live percentage clears pending and removes the Apply button.
    edit.slider = static_cast<float>(edit.percent);
    edit.pending = edit.percent != live;
  }
  ui.Help("qvn_work_scale");
  if (edit.pending) {
    if (ui.Button("Apply resolution##qvn_apply_work_scale", ImVec2{0.0f, 0.0f})) {
      SettingsProfile profile;
      FreshSnapshot(f, profile);
      profile.neural_work_percent = edit.percent;
      bool saved = false;
      const LiveSettingResult result = SendSettingsRequest(f, profile, &saved);
      // A deferred request keeps pending set, so the button stays and can be pressed again;
      // nothing here retries by itself. On success the live value is read back instead of assuming
      // that the requested one took effect.
      if (result == LiveSettingResult::kDeferred) {
        f.Log("neural work scale change deferred: wrapped NGX call or feature lifecycle active; press Apply again");
      } else if (result == LiveSettingResult::kApplied || result == LiveSettingResult::kUnchanged) {
        edit.percent = Clamp(LoadLiveInt(LiveSettings.neural_work_percent), 10, 150);
        edit.slider = static_cast<float>(edit.percent);
        edit.pending = false;
        if (result == LiveSettingResult::kApplied) f.Log("neural work scale UI change applied; config=%s", ConfigWord(saved));
      }
    }
  }
  f.state.work_scale_pending = edit.pending;
  const int32_t now_live = Clamp(LoadLiveInt(LiveSettings.neural_work_percent), 10, 150);
  if (now_live < 100) {
    ui.Muted("Performance scaling: native-anchor matched residual resolve preserves full-resolution detail.");
  } else if (now_live > 100) {
    ui.Muted("Supersampling: higher GPU and VRAM cost.");
  }
}

}  // namespace

// Offers the balance mode, then in Auto Balance one of four profiles, with five sliders for the
// Custom profile. The live settings are read again after each group of buttons, so the later parts
// of the block show the accepted state and not merely the clicked one.
void DrawNeuralPassesBlock(Frame& f) {
  Ui& ui = f.ui;
  Section(f, "Neural passes");
  const int32_t mode = LoadLiveInt(LiveSettings.multipass_balance_mode);
  const ButtonRow row = ui.ComputeButtonRow(2, 142.0f, f.s);
  const char* labels[2] = {"Auto Balance##qvn_balance_auto", "Custom##qvn_balance_custom"};
  const char* tips[2] = {
      "Recommended. Keep every NVIDIA pass control exact, then bound only the final stacked residual.",
      "Use every per-pass control and manual Clean Velm setting exactly as authored."};
  for (int i = 0; i < 2; ++i) {
    if (i % row.columns != 0) ui.SameLine(0.0f, row.gap);
    const bool selected = i == 0 ? mode != 0 : mode == 0;
    if (ui.AccentButton(labels[i], selected, ImVec2{row.width, 31.0f * f.s})) {
      SettingsProfile profile;
      FreshSnapshot(f, profile);
      profile.multipass_balance_mode = i == 0 ? 1 : 0;
      bool saved = false;
      if (SendSettingsRequest(f, profile, &saved) == LiveSettingResult::kApplied) {
        f.Log("multipass control changed to %s; model controls remain exact; config=%s",
              i == 0 ? "AUTO_BALANCE" : "CUSTOM", ConfigWord(saved));
      }
    }
    ui.Tooltip(tips[i]);
  }
  if (LoadLiveInt(LiveSettings.multipass_balance_mode) == 0) {
    ui.Muted("Custom: no automatic stack balancing is applied.");
    return;
  }
  Section(f, "Auto Balance profile");
  const int32_t profile_now = LoadLiveInt(LiveSettings.auto_balance_profile);
  const int32_t shown = profile_now >= 0 && profile_now <= 3 ? profile_now : 1;
  const char* profile_labels[4] = {"Natural##qvn_balance_profile_natural", "Balanced##qvn_balance_profile_balanced",
                                   "Detail##qvn_balance_profile_detail", "Custom##qvn_balance_profile_custom"};
  const ButtonRow prow = ui.ComputeButtonRow(4, 104.0f, f.s);
  for (int k = 0; k < 4; ++k) {
    if (k % prow.columns != 0) ui.SameLine(0.0f, prow.gap);
    if (ui.AccentButton(profile_labels[k], shown == k, ImVec2{prow.width, 29.0f * f.s})) {
      SettingsProfile profile;
      FreshSnapshot(f, profile);
      profile.auto_balance_profile = k;
      bool saved = false;
      if (SendSettingsRequest(f, profile, &saved) == LiveSettingResult::kApplied) {
        f.Log("Auto Balance profile changed to %s; config=%s", GetBalanceProfileName(k), ConfigWord(saved));
      }
    }
  }
  if (LoadLiveInt(LiveSettings.auto_balance_profile) == 3) {
    BalanceOptions options{};
    ReadBalanceOptions(options);
    struct Slider {
      const char* label;
      float* value;
      float max;
      const char* format;
    };
    // Each row points into the local options copy, so dragging edits that copy and the live values
    // are untouched until the request below. Detail retention stops at 1.0; the other four reach
    // 2.0.
    const Slider sliders[5] = {
        {"Stack cleanup##qvn_balance_pass_cleanup", &options.pass_cleanup, 2.0f, "%.2fx"},
        {"Stack halo guard##qvn_balance_pass_halo", &options.pass_halo, 2.0f, "%.2fx"},
        {"Smart sharpening##qvn_balance_scale_sharpen", &options.scale_sharpen, 2.0f, "%.2fx"},
        {"Scale halo guard##qvn_balance_scale_halo", &options.scale_halo, 2.0f, "%.2fx"},
        {"Detail retention##qvn_balance_detail_retention", &options.detail_retention, 1.0f, "%.2f"},
    };
    bool changed = false;
    for (int i = 0; i < 5; ++i) {
      if (i == 0) ui.Muted("Pass response");
      if (i == 2) ui.Muted("Reduced work-scale response");
      char id[192];
      const char* control = ui.ControlLabel(sliders[i].label, id, f.s);
      // Slider is on the right of |=, which doesn't short-circuit. With || the remaining sliders
      // would vanish from the draw in which one of them changed.
      changed |= ui.Slider(control, sliders[i].value, 0.0f, sliders[i].max, sliders[i].format);
    }
    ui.Tooltip(
        "0.00 disables an automatic response; 1.00 is Balanced; 2.00 doubles it. These controls condition only QVN's "
        "final image.");
    if (changed) {
      SettingsProfile profile;
      FreshSnapshot(f, profile);
      profile.auto_balance_profile = 3;
      profile.balance = options;
      SendSettingsRequest(f, profile, nullptr);
    }
  }
  PassBalance balance{};
  if (f.sv.compute_pass_balance != nullptr) {
    // Both settings are clamped before the call, so out-of-range values don't reach it. When the
    // function pointer is null, the summary line prints the initial values of balance.
    f.sv.compute_pass_balance(&balance, Clamp(LoadLiveInt(LiveSettings.layers), 1, 30),
                              static_cast<uint32_t>(Clamp(LoadLiveInt(LiveSettings.neural_work_percent), 10, 150)), 0,
                              0.0f, 1.0f);
  }
  ui.Muted("Auto Balance preserves full neural strength and conditions only the final completed image.");
  char line[224];
  std::snprintf(line, sizeof line, "%s: cleanup %.0f%% | halo guard %.0f%% | work-scale sharpening %.0f%%",
                GetBalanceProfileName(LoadLiveInt(LiveSettings.auto_balance_profile)), balance.cleanup_strength * 100.0,
                balance.halo_guard * 100.0, balance.sharpening * 100.0);
  ui.Muted(line);
}

// Works in tenths of a pass, 10 to 300, in three stages: the slider changes a preview, a settled
// preview is placed in pending_pass_amount, and the live amount changes later, outside this
// function. Returns the amount being shown, in tenths, which may be ahead of the live one.
int32_t DrawPassAmount(Frame& f) {
  Ui& ui = f.ui;
  PassAmountPreview& preview = f.state.pass_amount;
  const int32_t current = ReadPassAmountTenths();
  const int32_t pending = f.PendingPassAmount();
  if (preview.generation != f.state.edit_generation) {
    preview.active = false;
    preview.generation = f.state.edit_generation;
  }
  // An idle slider shows the queued amount if there is one, otherwise the current amount. A
  // pending value below 10 means nothing is queued, since one pass is the minimum; larger ones are
  // capped at 300.
  if (!preview.active) preview.tenths = pending >= 10 ? (pending < 300 ? pending : 300) : current;
  float value = static_cast<float>(preview.tenths) / 10.0f;
  char id[192];
  const char* control = ui.ControlLabel("Pass amount##qvn_classic_passes", id, f.s);
  const bool changed = ui.Slider(control, &value, 1.0f, 30.0f, "%.1f");
  const bool held = ui.IsItemActive();
  ui.Help("qvn_classic_passes");
  if (changed) {
    if (pending >= 10 && f.sv.pending_pass_amount != nullptr) {
      // A new drag withdraws the amount already queued. The exchange succeeds only if the slot
      // still holds the value read above; if it was replaced meanwhile, a plain store of -1 would
      // erase the newer request.
      int32_t expected = pending;
      f.sv.pending_pass_amount->compare_exchange_strong(expected, -1);
    }
    // Rounds to the nearest tenth: 2.46 gives 24.6, plus 0.5 is 25.1, so 25 tenths. A non-finite
    // value falls back to the current amount.
    const float rounded = std::floor(value * 10.0f + 0.5f);
    const int32_t tenths = std::isfinite(rounded) ? Clamp(static_cast<int32_t>(rounded), 10, 300) : current;
    preview.tenths = tenths;
    preview.active = tenths != current;
    preview.changed_ms = f.Now();
  }
  // Queuing waits for both release and 250 ms without a change, so one drag leads to one
  // structural commit and not one per step. Holding the handle still doesn't commit.
  if (preview.active && !held && f.Now() - preview.changed_ms >= 250) {
    if (f.sv.pending_pass_amount != nullptr) f.sv.pending_pass_amount->exchange(preview.tenths);
    preview.active = false;
    f.Log("pass slider settled at %.1f; queued one Present-safe structural commit", preview.tenths / 10.0);
  }
  const int32_t pending_now = f.PendingPassAmount();
  const int32_t live_passes = Clamp(LoadLiveInt(LiveSettings.passes), 10, 300);
  const int32_t shown = preview.active ? preview.tenths : pending_now >= 10 ? (pending_now < 300 ? pending_now : 300)
                                                                            : live_passes;
  if (preview.active || pending_now >= 10) {
    char chip[160];
    std::snprintf(chip, sizeof chip, "Preview %.1f passes - waiting to settle/apply; active graph remains %.1f.",
                  shown / 10.0, live_passes / 10.0);
    ui.StatusChip(StatusLevel::kPreview, chip);
  }
  // The evaluation count describes the amount in use, while the stress warning below uses the
  // shown amount and so already appears during a preview. An amount of 25 leaves a remainder of 5,
  // which adds the blending note.
  const int32_t count = PassAmountToPassCount(current);
  char line[160];
  std::snprintf(line, sizeof line, "%ld neural evaluation%s per source frame%s", static_cast<long>(count),
                count == 1 ? "" : "s", current % 10 != 0 ? " / final contribution is blended" : "");
  ui.Muted(line);
  if (PassAmountToPassCount(shown) >= 11) ui.Muted("Stress range: 11-30 passes carry substantial GPU and VRAM cost.");
  return shown;
}

// Edits two strengths without an Apply button: a slider movement marks the edit pending, and a
// pending edit is sent on each draw until it is accepted. Adaptive white and paper white are
// passed back as read, because the call takes them together with the strengths.
void DrawReconstructionStrength(Frame& f) {
  Ui& ui = f.ui;
  StrengthEdit& edit = f.state.strength;
  Section(f, "Reconstruction strength");
  // The four values are read under one lock so that they belong to the same state. It is released
  // before any drawing and before set_color_controls is called.
  f.LockSettings();
  const bool adaptive = LiveSettings.adaptive_scene_white != 0;
  const float paper_white = LiveSettings.scene_paper_white_scale;
  const float detail = LiveSettings.hdr_transfer_strength;
  const float colour = LiveSettings.color_strength;
  f.UnlockSettings();
  if (edit.generation != f.state.edit_generation || !edit.valid) {
    edit.generation = f.state.edit_generation;
    edit.valid = true;
    edit.pending = false;
  }
  // While an edit is pending the live values must not be copied in, or a deferred change would
  // snap back before it was accepted.
  if (!edit.pending) {
    edit.detail = detail;
    edit.colour = colour;
  }
  char id[192];
  const char* control = ui.ControlLabel("Detail Strength##qvn_transfer", id, f.s);
  if (ui.Slider(control, &edit.detail, 0.0f, f.state.extended_strengths ? 10.0f : 1.0f, "%.2f")) edit.pending = true;
  ui.Help("qvn_transfer");
  control = ui.ControlLabel("Colour Strength##qvn_color", id, f.s);
  if (ui.Slider(control, &edit.colour, 0.0f, 1.0f, "%.2f")) edit.pending = true;
  ui.Help("qvn_color");
  if (edit.pending) {
    const LiveSettingResult result = f.sv.set_color_controls != nullptr
                                         ? f.sv.set_color_controls(adaptive, paper_white, edit.detail, edit.colour, 0.0f)
                                         : LiveSettingResult::kNotReady;
    // kUnchanged ends the edit too. Every other result, including kNotReady from a null pointer,
    // keeps it pending, so the sliders hold the wanted values until a later draw succeeds.
    if (result == LiveSettingResult::kApplied || result == LiveSettingResult::kUnchanged) {
      edit.pending = false;
    } else if (result == LiveSettingResult::kDeferred) {
      ui.Muted("Applying the latest colour values at the next safe boundary.");
    } else {
      ui.Muted("Colour controls are waiting for the neural runtime.");
    }
  }
  if (f.ExtendedHelp()) {
    ui.Wrapped(
        "Detail Strength directly scales the bounded neural correction before it is applied to the untouched original "
        "source. 0.00 is native-only; 1.00 is the normal neural result.");
    ui.Wrapped(
        "Colour Strength controls chroma transfer only: 0.00 uses one neural luminance correction for RGB, while 1.00 "
        "keeps the full per-channel neural colour correction.");
    ui.Wrapped(
        "Proven native source-aware input is fixed to Auto/Linear. Restore Colour, nonlinear correction-domain "
        "experiments, Adaptive White and Paper White were retired from this path.");
  }
}

// DrawPassAmount is called separately, since DrawNeuralPassesBlock returns early in Custom mode
// and the pass slider has to appear in both modes.
void DrawRenderPage(Frame& f) {
  DrawProcessingRoute(f);
  DrawNrInterpolation(f);
  DrawNeuralPassesBlock(f);
  DrawPassAmount(f);
  DrawProcessingResolution(f);
  DrawReconstructionStrength(f);
}

}  // namespace qvn::overlay
