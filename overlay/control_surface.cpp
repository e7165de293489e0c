/*
 * Draws one frame of the settings panel through the host's ImGui entries. DrawControlSurfaceWith
 * checks the entries and the ready state, builds a Frame over context, services, state and Ui,
 * fits the window, picks the compact or full layout and then runs the sections from title to
 * footer. What must last between draws is kept in OverlayState, while settings are read afresh
 * from the live values or a profile snapshot. The page picker runs before the page body, so a page
 * change shows in the same draw.
 */
#include "overlay/control_surface.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/config/settings_clamps.h"
#include "overlay/pages.h"
#include "overlay/status_banner.h"

namespace qvn::overlay {
namespace {

// Indexed by OverlayPage value, so this list and kPageButtons must both keep the enum's order.
constexpr const char* kPageNames[5] = {"Render", "Passes", "Image", "Setup", "Diagnostics"};
constexpr const char* kPageButtons[5] = {"Render##qvn_page_render", "Passes##qvn_page_passes",
                                         "Image##qvn_page_image", "Setup##qvn_page_setup",
                                         "Diagnostics##qvn_page_diagnostics"};
constexpr char kAuthorCredit[] = "By the Quorvane developers";
constexpr const char* kQualityNames[6] = {"Performance", "Balanced", "Quality", "Ultra Performance", "Ultra Quality",
                                          "DLAA"};

// Gives the window its starting size once and, when the game's client size is known, keeps it
// within 90 % of that area. At scale 1 the start is 860 by 740; in a 1280 by 720 client the height
// limit is 648, so it opens at 860 by 648.
void SizeOverlayWindow(Frame& f) {
  Ui& ui = f.ui;
  if (ui.e.SetWindowSize == nullptr) return;
  const bool first = !f.state.window_sized;
  // Set ahead of the host calls, so a failure in one of them does not force the starting size
  // again at a later draw.
  f.state.window_sized = true;
  ImVec2 target{};
  ImVec2 current{0.0f, 0.0f};
  if (first) {
    target = ImVec2{860.0f * f.s, 740.0f * f.s};
    if (ui.e.GetWindowSize != nullptr) ui.Call([&] { ui.e.GetWindowSize(&current); });
  } else {
    if (ui.e.GetWindowSize == nullptr) return;
    ui.Call([&] { ui.e.GetWindowSize(&current); });
    target = current;
  }
  int32_t w = 0, h = 0;
  if (f.ctx.runtime != nullptr && f.ctx.game_client_size != nullptr && f.ctx.game_client_size(f.ctx.runtime, &w, &h) &&
      w > 0 && h > 0) {
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    if (target.x > 0.9f * fw) target.x = 0.9f * fw;
    if (target.y > 0.9f * fh) target.y = 0.9f * fh;
    if (ui.e.GetWindowPos != nullptr && ui.e.SetWindowPos != nullptr) {
      ImVec2 pos{0.0f, 0.0f};
      ui.Call([&] { ui.e.GetWindowPos(&pos); });
      float x = pos.x, y = pos.y;
      // Pulls an overhanging window back: with a client width of 1280, x at 600 and a width of
      // 860, x becomes 420. The clamps to 0 then handle a window lying past the left or top edge.
      if (fw < x + target.x) x = fw - target.x;
      if (fh < y + target.y) y = fh - target.y;
      if (x < 0.0f) x = 0.0f;
      if (y < 0.0f) y = 0.0f;
      if (x != pos.x || y != pos.y) ui.Call([&] { ui.e.SetWindowPos(ImVec2{x, y}, 1); });
    }
  }
  // After the first draw this resizes only if a limit applied, so a size the user chose within the
  // limits stands.
  if (first || target.x != current.x || target.y != current.y) {
    ui.Call([&] { ui.e.SetWindowSize(target, 1); });
  }
}

void DrawTitle(Frame& f) {
  Ui& ui = f.ui;
  const float w = ui.Avail(ImVec2{400.0f, 0.0f}).x;
  const float x0 = ui.CursorX();
  const ImVec4 accent = ui.Accent(0.85f, 0.12f, 1.0f);
  if (w >= 390.0f * f.s) {
    char title[96];
    std::snprintf(title, sizeof title, "%s  /  %s", "Quorvane", "VERSION 2.0");
    ui.Coloured(accent, title);
  } else {
    ui.Coloured(accent, "Quorvane");
    ui.Muted("VERSION 2.0");
  }
  // On a wide panel the next item, the master switch, lands on the title's row, 110 scaled units
  // short of the right edge.
  if (w >= 610.0f * f.s && ui.e.SameLine != nullptr && ui.e.GetCursorPosX != nullptr) {
    ui.SameLine(w + x0 - 110.0f * f.s, 0.0f);
  }
}

void DrawMasterSwitch(Frame& f) {
  bool value = LoadLiveInt(LiveSettings.enabled) != 0;
  const bool before = value;
  if (f.ui.Checkbox("Enabled##qvn_master", &value) && value != before && f.sv.set_master_enable != nullptr) {
    f.sv.set_master_enable(value);
  }
  f.ui.Help("qvn_master");
}

void DrawAttribution(Frame& f) {
  char line[192];
  std::snprintf(line, sizeof line, "%s  |  Built %s %s", kAuthorCredit, __DATE__, __TIME__);
  if (f.state.compact) {
    f.ui.Tooltip(line);
    f.ui.Muted(kAuthorCredit);
  } else {
    f.ui.Muted(line);
  }
}

void DrawPagePicker(Frame& f) {
  Ui& ui = f.ui;
  OverlayState& state = f.state;
  if (state.compact && ui.e.Combo != nullptr) {
    ui.SetNextItemWidth(-1.0f);
    int page = static_cast<int>(state.page);
    // The index is checked before the cast because DrawPage has no default case and would draw
    // nothing for another value.
    if (ui.Combo("##qvn_page_picker", &page, kPageNames, 5, 5) && page >= 0 && page <= 4) {
      state.page = static_cast<OverlayPage>(page);
    }
    ui.Tooltip("Choose a settings page. Small windows scroll as one panel.");
    return;
  }
  const float avail = ui.Avail(ImVec2{480.0f, 0.0f}).x;
  const float gap = 6.0f * f.s;
  // At scale 1 with 400 available there are 3 columns, each (400 - 2 * 6) / 3, or about 129 wide.
  const int columns = avail >= 520.0f * f.s ? 5 : avail >= 300.0f * f.s ? 3 : 2;
  float width = (avail - static_cast<float>(columns - 1) * gap) / static_cast<float>(columns);
  // The negated test also catches a NaN width, which a plain "less than 1" would let through.
  if (!(width >= 1.0f)) width = 1.0f;
  for (int i = 0; i < 5; ++i) {
    if (i % columns != 0) ui.SameLine(0.0f, gap);
    if (ui.AccentButton(kPageButtons[i], static_cast<int>(state.page) == i, ImVec2{width, 32.0f * f.s})) {
      state.page = static_cast<OverlayPage>(i);
    }
  }
}

void DrawPage(Frame& f) {
  switch (f.state.page) {
    case OverlayPage::kRender:
      DrawStrengthRange(f);
      DrawRenderPage(f);
      break;
    case OverlayPage::kPasses:
      DrawStrengthRange(f);
      DrawPassesPage(f);
      break;
    case OverlayPage::kImage:
      DrawStrengthRange(f);
      DrawImagePage(f);
      break;
    case OverlayPage::kSetup: DrawSetupPage(f); break;
    case OverlayPage::kDiagnostics: DrawDiagnosticsPage(f); break;
  }
}

// Keeps 232 scaled units free below the page for the footer and gives the page a scrolling child
// only if 180 or more remain. At scale 1 a region 480 high leaves the page 248, while 400 is under
// the limit of 412 and the page is drawn straight into the main panel.
void DrawPageBody(Frame& f) {
  const ImVec2 region = f.ui.Avail(ImVec2{500.0f, 480.0f});
  if (f.state.compact || region.y < 232.0f * f.s + 180.0f * f.s) {
    DrawPage(f);  // the whole panel scrolls as one
    return;
  }
  char id[32];
  // The page number is part of the id, so ImGui keeps a separate scroll position for each page.
  std::snprintf(id, sizeof id, "##qvn_page_body_%d", static_cast<int>(f.state.page));
  bool open = false;
  if (!f.ui.Call([&] { open = f.ui.e.BeginChild(id, ImVec2{0.0f, region.y - 232.0f * f.s}, 0, 0); })) return;
  if (open) DrawPage(f);
  // ImGui wants EndChild after BeginChild whatever it returned, so this runs for a child that is
  // not open and after a fault inside the page too.
  f.ui.CallAlways([&] { f.ui.e.EndChild(); });
}

bool AnyStrengthAboveOne(const SettingsProfile& p) {
  if (p.hdr_transfer_strength > 1.0f) return true;
  for (const PassSettings& pass : p.passes) {
    if (pass.intensity > 1.0f) return true;
  }
  return false;
}

}  // namespace

void Frame::Log(const char* format, ...) const {
  if (sv.log == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sv.log(line);
}

bool Frame::UpstreamInEffect() const {
  // The qualified name is needed: without it the lookup would find this member instead of the free
  // function.
  return overlay::UpstreamInEffect(LoadLiveInt(LiveSettings.neural_placement_mode), st.effective_placement);
}

// Starts from zeroes with both multipliers at 1, so a caller gets a defined profile even without a
// snapshot service.
void FreshSnapshot(const Frame& f, SettingsProfile& profile) {
  std::memset(&profile, 0, sizeof profile);
  profile.residual.shadow_multiplier = 1.0f;
  profile.residual.light_multiplier = 1.0f;
  if (f.sv.snapshot_settings != nullptr) f.sv.snapshot_settings(profile);
}

// Without an apply service the result is kNotReady and `saved` becomes false; `saved` may be null
// if the caller does not need it.
LiveSettingResult SendSettingsRequest(const Frame& f, const SettingsProfile& profile, bool* saved) {
  bool save = true;
  bool texture_boost_waiting = false;
  LiveSettingResult result = LiveSettingResult::kNotReady;
  if (f.sv.apply_settings != nullptr) {
    result = f.sv.apply_settings(profile, &save, &texture_boost_waiting);
  } else {
    save = false;
  }
  if (saved != nullptr) *saved = save;
  return result;
}

const char* ConfigWord(bool saved) { return saved ? "saved" : "SESSION_ONLY_SAVE_FAILED"; }

// Takes a snapshot at every draw, so a loaded value above 1 opens the range by itself. Turning the
// range on changes only overlay state; turning it off while a value is above 1 must first lower
// the values through a settings request.
void DrawStrengthRange(Frame& f) {
  SettingsProfile snapshot;
  FreshSnapshot(f, snapshot);
  const bool above = AnyStrengthAboveOne(snapshot);
  if (above) f.state.extended_strengths = true;
  bool value = f.state.extended_strengths || above;
  const bool before = value;
  if (f.ui.Checkbox("Extended strengths (up to 10.0)##qvn_extended_strengths", &value) && value != before) {
    if (value || !above) {
      f.state.extended_strengths = value;
    } else {
      if (snapshot.hdr_transfer_strength > 1.0f) snapshot.hdr_transfer_strength = 1.0f;
      for (PassSettings& pass : snapshot.passes) {
        if (pass.intensity > 1.0f) pass.intensity = 1.0f;
      }
      const LiveSettingResult result = SendSettingsRequest(f, snapshot, nullptr);
      // kUnchanged counts as success as well. After another result the flag stays set, so the box
      // is ticked again at the next draw and the user can retry.
      if (result == LiveSettingResult::kApplied || result == LiveSettingResult::kUnchanged) {
        f.state.extended_strengths = false;
        ++f.state.edit_generation;
      } else {
        f.ui.Muted("Could not restore normal strengths yet; try again when the current edit has finished.");
      }
    }
  }
  f.ui.Tooltip(
      "Experimental: raises Detail Strength and each pass's Intensity limit to 10.0. Values above 1 can cause colour "
      "distortion or artefacts. Disabling restores those values to at most 1. Saved extended values reopen this range "
      "when loaded.");
}

void DrawAccentEditor(Frame& f) {
  Ui& ui = f.ui;
  OverlayState& state = f.state;
  if (ui.Header("Menu appearance###qvn_menu_appearance", 0)) {
    const uint32_t accent = static_cast<uint32_t>(LoadLiveInt(LiveSettings.menu_accent_rgb)) & 0xFFFFFFu;
    float colour[3] = {static_cast<float>((accent >> 16) & 0xFF) / 255.0f,
                       static_cast<float>((accent >> 8) & 0xFF) / 255.0f, static_cast<float>(accent & 0xFF) / 255.0f};
    if (ui.ColorEdit3("Menu colour##qvn_menu_colour", colour, 32)) {
      uint32_t packed = 0;
      for (float channel : colour) {
        // Adding 0.5 rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128, or 0x80. The clamp
        // keeps a channel within its 8 bits, and red, shifted in first, ends up on top.
        packed = (packed << 8) | static_cast<uint32_t>(ClampZeroToOne(channel) * 255.0f + 0.5f);
      }
      StoreLiveInt(LiveSettings.menu_accent_rgb, static_cast<int32_t>(packed));
      state.accent_save_pending = true;
      state.accent_held = ui.IsItemActive();
    }
    if (ui.Button("Reset accent##qvn_menu_colour_reset", ImVec2{0.0f, 0.0f})) {
      StoreLiveInt(LiveSettings.menu_accent_rgb, 0x4296FA);
      state.accent_save_pending = true;
      // With nothing held, the block below saves the reset colour in this same draw.
      state.accent_held = false;
    }
    ui.Text("Menu accent only. Game colours are unchanged.");
  }
  if (state.accent_save_pending && !state.accent_held) {
    state.accent_save_pending = false;
    f.Save();
  }
}

void DrawStatusBanner(Frame& f) {
  const BannerChoice choice =
      ChooseStatusBanner(f.st, LoadLiveInt(LiveSettings.neural_placement_mode), LoadLiveInt(LiveSettings.enabled) != 0);
  f.ui.StatusChip(choice.level, choice.level == StatusLevel::kReady ? "Neural frames processed this session." : choice.text);
  f.ui.Tooltip(choice.text);
  if (f.st.pass_allocation_fallback != 0) {
    f.ui.Wrapped(
        "Extra neural passes could not be allocated. The pass slider now shows the working count. Lower processing "
        "resolution or retry.");
  }
  if (f.st.work_scale_fallback != 0) {
    f.ui.Wrapped(
        "The requested processing resolution could not be allocated. Quorvane returned to the last working resolution.");
  }
}

void DrawLastSourceLine(Frame& f) {
  const SurfaceStatus& st = f.st;
  // The quality test also guards the kQualityNames lookup further down.
  if (st.last_render_width < 1 || st.last_render_height < 1 || st.last_output_width < 1 || st.last_output_height < 1 ||
      st.last_quality < 0 || st.last_quality >= 6) {
    return;
  }
  char line[160];
  std::snprintf(line, sizeof line, "Last DLSS source: %s / %ldx%ld -> %ldx%ld", kQualityNames[st.last_quality],
                static_cast<long>(st.last_render_width), static_cast<long>(st.last_render_height),
                static_cast<long>(st.last_output_width), static_cast<long>(st.last_output_height));
  f.ui.Muted(line);
}

// Entries not tested here, such as SetWindowSize and GetWindowPos, are optional and must be
// checked for null where they are used.
bool HasRequiredSurfaceEntries(const ImGuiEntryPoints& e) {
  return e.TextUnformatted != nullptr && e.TextWrappedV != nullptr && e.SeparatorText != nullptr &&
         e.Button != nullptr && e.Checkbox != nullptr && e.Combo != nullptr && e.SliderFloat != nullptr &&
         e.CollapsingHeader != nullptr && e.BeginChild != nullptr && e.EndChild != nullptr;
}

void DrawControlSurfaceWith(const SurfaceContext& context, OverlayState& state) {
  if (context.entries == nullptr || !HasRequiredSurfaceEntries(*context.entries) || context.addon_init_state != 2) {
    return;
  }
  // Lets the frame hold a reference even if the context brings no services, which is why the
  // sections test each service pointer before calling it.
  static const SurfaceServices kNoServices{};
  const SurfaceServices& services = context.services != nullptr ? *context.services : kNoServices;
  Ui ui(*context.entries, static_cast<uint32_t>(LoadLiveInt(LiveSettings.menu_accent_rgb)));
  Frame f{context, context.status, services, state, ui, ui.Scale()};

  SizeOverlayWindow(f);
  const ImVec2 avail = ui.Avail(ImVec2{860.0f, 740.0f});
  // Measured after the window was fitted. At scale 1.5 the limits are 750 by 915, and falling
  // short of either one is enough.
  state.compact = avail.x < 500.0f * f.s || avail.y < 610.0f * f.s;
  // Must be matched by PopTheme below, so nothing may return between the two.
  const ThemeCounts theme = ui.PushTheme(state.compact, f.s);

  bool open = false;
  if (ui.Call([&] { open = ui.e.BeginChild("##qvn_main_panel", ImVec2{0.0f, 0.0f}, 0, 0); })) {
    if (open) {
      DrawTitle(f);
      DrawMasterSwitch(f);
      DrawAttribution(f);
      ui.Dummy(0.0f, 5.0f * f.s);
      DrawPagePicker(f);
      DrawStatusBanner(f);
      if (state.page == OverlayPage::kRender || state.page == OverlayPage::kDiagnostics) DrawLastSourceLine(f);
      DrawPageBody(f);
      DrawFooter(f);
    }
    ui.CallAlways([&] { ui.e.EndChild(); });
  }
  ui.PopTheme(theme);
}

}  // namespace qvn::overlay
