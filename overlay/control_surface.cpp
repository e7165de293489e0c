#include "overlay/control_surface.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/seh/seh_support.h"

namespace qvn::overlay {
namespace {

using hostabi::imgui::ImGuiEntryPoints;
using hostabi::imgui::ImVec2;
using hostabi::imgui::ImVec4;

// ImGui colour indices (version 19250) the surface pushes.
constexpr int kColText = 0;
constexpr int kColButton = 21;
constexpr int kColButtonHovered = 22;
constexpr int kColButtonActive = 23;

constexpr ImVec4 kHeadingColour{0.91f, 0.93f, 0.96f, 1.0f};
constexpr ImVec4 kMutedColour{0.62f, 0.65f, 0.70f, 1.0f};

constexpr const char* kPageNames[5] = {"Render", "Passes", "Image", "Setup", "Diagnostics"};
constexpr const char* kPageButtons[5] = {"Render##qvn_page_render", "Passes##qvn_page_passes",
                                         "Image##qvn_page_image", "Setup##qvn_page_setup",
                                         "Diagnostics##qvn_page_diagnostics"};

// The host's formatting entries take an argument list; the surface always hands them "%s" and a
// text it composed itself.
void CallWrapped(hostabi::imgui::PFN_TextWrappedV fn, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fn(format, args);
  va_end(args);
}
void CallColoured(hostabi::imgui::PFN_TextColoredV fn, const ImVec4& colour, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fn(colour, format, args);
  va_end(args);
}

// One frame's access to the host's ImGui. Every entry runs inside the guarded call; after a fault
// no further drawing call is made, only the ends of what was begun.
class Ui {
 public:
  Ui(const ImGuiEntryPoints& entries, uint32_t accent_rgb) : e(entries), accent_(accent_rgb) {}

  const ImGuiEntryPoints& e;

  bool failed() const { return failed_; }

  template <typename Fn>
  bool Call(Fn&& fn) {
    if (failed_) return false;
    if (!GuardedInvoke(fn)) failed_ = true;
    return !failed_;
  }
  template <typename Fn>
  void CallAlways(Fn&& fn) {
    if (!GuardedInvoke(fn)) failed_ = true;
  }

  // Font size / 13 when the size is within 8..64, else 1.
  float Scale() {
    float size = 0.0f;
    if (e.GetFontSize == nullptr || !Call([&] { size = e.GetFontSize(); })) return 1.0f;
    return size >= 8.0f && size <= 64.0f ? size / 13.0f : 1.0f;
  }

  ImVec2 Avail(ImVec2 fallback) {
    if (e.GetContentRegionAvail == nullptr) return fallback;
    ImVec2 value = fallback;
    Call([&] { e.GetContentRegionAvail(&value); });
    return value;
  }

  // Accent channel x scale / 255 + offset.
  ImVec4 Accent(float scale, float offset, float alpha) const {
    auto channel = [&](int shift) { return static_cast<float>((accent_ >> shift) & 0xFF) * scale / 255.0f + offset; };
    return ImVec4{channel(16), channel(8), channel(0), alpha};
  }

  void Wrapped(const char* text) {
    Call([&] { CallWrapped(e.TextWrappedV, "%s", text); });
  }
  void Coloured(const ImVec4& colour, const char* text) {
    if (e.TextColoredV == nullptr) return;
    Call([&] { CallColoured(e.TextColoredV, colour, "%s", text); });
  }
  void Heading(const char* text) {
    if (e.TextColoredV != nullptr) {
      Coloured(kHeadingColour, text);
    } else {
      Call([&] { e.TextUnformatted(text, nullptr); });
    }
  }
  void Muted(const char* text) {
    const int pushed = PushColour(kColText, kMutedColour);
    Wrapped(text);
    PopColours(pushed);
  }
  void Tooltip(const char* text) {
    if (e.SetItemTooltipV == nullptr) return;
    Call([&] { CallWrapped(e.SetItemTooltipV, "%s", text); });
  }
  void Dummy(float width, float height) {
    if (e.Dummy == nullptr) return;
    Call([&] { e.Dummy(ImVec2{width, height}); });
  }
  void SameLine(float offset, float spacing) {
    if (e.SameLine == nullptr) return;
    Call([&] { e.SameLine(offset, spacing); });
  }
  void SetNextItemWidth(float width) {
    if (e.SetNextItemWidth == nullptr) return;
    Call([&] { e.SetNextItemWidth(width); });
  }
  // 1 when the colour was pushed (both push and pop exist), else 0.
  int PushColour(int index, const ImVec4& colour) {
    if (e.PushStyleColor == nullptr || e.PopStyleColor == nullptr) return 0;
    return Call([&] { e.PushStyleColor(index, colour); }) ? 1 : 0;
  }
  void PopColours(int count) {
    if (count > 0) CallAlways([&] { e.PopStyleColor(count); });
  }

 private:
  uint32_t accent_;
  bool failed_ = false;
};

// Draws the visible part of `label` (the text before "##") and returns the id the control is
// drawn with ("##..."), so that the control shows no text of its own.
const char* DrawControlLabel(Ui& ui, const char* label, char (&id)[192], float s) {
  const char* hashes = std::strstr(label, "##");
  if (hashes != nullptr) {
    std::snprintf(id, sizeof id, "%s", hashes);
  } else {
    std::snprintf(id, sizeof id, "##%s", label);
  }
  const std::size_t visible = hashes != nullptr ? static_cast<std::size_t>(hashes - label) : std::strlen(label);
  if (visible > 0) {
    float x0 = 0.0f;
    if (ui.e.GetCursorPosX != nullptr) ui.Call([&] { x0 = ui.e.GetCursorPosX(); });
    if (ui.e.AlignTextToFramePadding != nullptr) ui.Call([&] { ui.e.AlignTextToFramePadding(); });
    char text[192];
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(visible), label);
    ui.Wrapped(text);
    if (ui.Avail(ImVec2{480.0f, 0.0f}).x >= 500.0f * s && visible <= 24 && ui.e.SameLine != nullptr &&
        ui.e.GetCursorPosX != nullptr) {
      ui.SameLine(x0 + 188.0f * s, 0.0f);
    }
  }
  ui.SetNextItemWidth(-1.0f);
  return id;
}

bool DrawAccentButton(Ui& ui, const char* label, bool selected, ImVec2 size) {
  if (ui.e.Button == nullptr) return false;
  int pushed = 0;
  if (selected) {
    pushed += ui.PushColour(kColButton, ui.Accent(0.55f, 0.035f, 1.0f));
    pushed += ui.PushColour(kColButtonHovered, ui.Accent(0.65f, 0.04f, 1.0f));
    pushed += ui.PushColour(kColButtonActive, ui.Accent(0.75f, 0.04f, 1.0f));
  }
  bool clicked = false;
  ui.Call([&] { clicked = ui.e.Button(label, size); });
  ui.PopColours(pushed);
  return clicked && !ui.failed();
}

void DrawTitle(Ui& ui, float s) {
  const float width = ui.Avail(ImVec2{400.0f, 0.0f}).x;
  const ImVec4 accent = ui.Accent(0.85f, 0.12f, 1.0f);
  if (width >= 390.0f * s) {
    char title[96];
    std::snprintf(title, sizeof title, "%s  /  %s", "Quorvane", "VERSION 2.0");
    ui.Coloured(accent, title);
  } else {
    ui.Coloured(accent, "Quorvane");
    ui.Muted("VERSION 2.0");
  }
}

void DrawPagePicker(Ui& ui, OverlayState& state, float s) {
  if (state.compact) {
    ui.SetNextItemWidth(-1.0f);
    int page = static_cast<int>(state.page);
    bool changed = false;
    ui.Call([&] { changed = ui.e.Combo("##qvn_page_picker", &page, kPageNames, 5, 5); });
    if (changed && !ui.failed() && page >= 0 && page <= 4) state.page = static_cast<OverlayPage>(page);
    ui.Tooltip("Choose a settings page. Small windows scroll as one panel.");
    return;
  }
  const float avail = ui.Avail(ImVec2{480.0f, 0.0f}).x;
  const float gap = 6.0f * s;
  const int columns = avail >= 520.0f * s ? 5 : avail >= 300.0f * s ? 3 : 2;
  float width = (avail - static_cast<float>(columns - 1) * gap) / static_cast<float>(columns);
  if (width < 1.0f) width = 1.0f;
  for (int i = 0; i < 5; ++i) {
    if (i % columns != 0) ui.SameLine(0.0f, gap);
    if (DrawAccentButton(ui, kPageButtons[i], static_cast<int>(state.page) == i, ImVec2{width, 32.0f * s})) {
      state.page = static_cast<OverlayPage>(i);
    }
  }
}

void DrawTimingBlock(const SurfaceContext& context, Ui& ui, OverlayState& state, float s) {
  TimingPanelState& timing = state.timing;
  ui.Dummy(0.0f, 9.0f * s);
  ui.Heading("Present callback CPU timing");
  if (!timing.frequency_read) {
    timing.frequency = context.counter_frequency != nullptr ? context.counter_frequency() : 0;
    timing.frequency_read = true;
  }
  char id[192];
  const char* control = DrawControlLabel(ui, "Measure QVN Present CPU cost (this session)", id, s);
  bool value = timing.enabled;
  bool changed = false;
  ui.Call([&] { changed = ui.e.Checkbox(control, &value); });
  if (ui.failed()) return;
  const uint64_t now = context.now_ms != nullptr ? context.now_ms() : 0;
  if (changed && value != timing.enabled) SetTimingSwitch(timing, value, now);

  if (context.timing != nullptr) SyncCallbackTimingBlock(context.timing, timing);
  if (!timing.enabled) return;
  if (context.timing != nullptr) RefreshTimingSummary(context.timing, timing, now);
  for (uint32_t slot = 0; slot < kCallbackTimingSlots; ++slot) {
    char row[kTimingRowBytes];
    FormatTimingRow(row, kTimingRowNames[slot], timing.summary.slots[slot]);
    ui.Wrapped(row);
  }
  ui.Wrapped(
      "QVN callback CPU time only; excludes genuine Present and GPU execution. Percentiles are approximate upper "
      "bounds. No per-frame logging or GPU readback.");
}

void DrawPage(const SurfaceContext& context, Ui& ui, OverlayState& state, float s) {
  if (state.page == OverlayPage::kDiagnostics) DrawTimingBlock(context, ui, state, s);
}

void DrawPageBody(const SurfaceContext& context, Ui& ui, OverlayState& state, float s) {
  const ImVec2 region = ui.Avail(ImVec2{500.0f, 480.0f});
  if (state.compact || region.y < 232.0f * s + 180.0f * s) {
    DrawPage(context, ui, state, s);  // the whole panel scrolls as one
    return;
  }
  char id[32];
  std::snprintf(id, sizeof id, "##qvn_page_body_%d", static_cast<int>(state.page));
  bool open = false;
  if (!ui.Call([&] { open = ui.e.BeginChild(id, ImVec2{0.0f, region.y - 232.0f * s}, 0, 0); })) return;
  if (open) DrawPage(context, ui, state, s);
  ui.CallAlways([&] { ui.e.EndChild(); });
}

}  // namespace

bool HasRequiredSurfaceEntries(const ImGuiEntryPoints& e) {
  return e.TextUnformatted != nullptr && e.TextWrappedV != nullptr && e.SeparatorText != nullptr &&
         e.Button != nullptr && e.Checkbox != nullptr && e.Combo != nullptr && e.SliderFloat != nullptr &&
         e.CollapsingHeader != nullptr && e.BeginChild != nullptr && e.EndChild != nullptr;
}

void DrawControlSurfaceWith(const SurfaceContext& context, OverlayState& state) {
  if (context.entries == nullptr || !HasRequiredSurfaceEntries(*context.entries) || context.addon_init_state != 2) {
    return;
  }
  Ui ui(*context.entries, context.accent_rgb);
  const float s = ui.Scale();
  const ImVec2 avail = ui.Avail(ImVec2{860.0f, 740.0f});
  state.compact = avail.x < 500.0f * s || avail.y < 610.0f * s;

  bool open = false;
  if (!ui.Call([&] { open = ui.e.BeginChild("##qvn_main_panel", ImVec2{0.0f, 0.0f}, 0, 0); })) return;
  if (open) {
    DrawTitle(ui, s);
    ui.Dummy(0.0f, 5.0f * s);
    DrawPagePicker(ui, state, s);
    DrawPageBody(context, ui, state, s);
  }
  ui.CallAlways([&] { ui.e.EndChild(); });
}

}  // namespace qvn::overlay
