/*
 * Wraps the host's table of ImGui entries in small drawing and input calls, and holds the words,
 * colours and help texts they show. The drawing and input wrappers test their entry for null and
 * make the host call inside Call, so a missing entry costs a control and not the whole page. Input
 * wrappers report an edit only while failed_ is clear. Style pushes return how many took effect,
 * and the caller must hand that count back to PopColours or PopTheme to keep the host's style
 * stacks balanced. Labels, chips and accent buttons are composed from these pieces.
 */
#include "overlay/surface_ui.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qvn::overlay {
namespace {

// The host's formatting entries take an argument list; the surface always hands them "%s" and a
// text it composed itself.
void CallWrapped(hostabi::imgui::PFN_TextWrappedV fn, const char* format, ...) {
  // The host entries want a va_list, which only a variadic function can build, hence these two
  // helpers. Going through "%s" also keeps percent signs in a text, such as "100% keeps the chosen
  // source size", from being read as conversions.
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

// A row applies when its fragment occurs anywhere in the control's id. Both members point to
// string literals, so a returned text stays valid for the whole run.
struct HelpRow {
  const char* fragment;
  const char* text;
};
// First match wins: the two specific pass rows come before the general "qvn_pass_".
constexpr HelpRow kHelpRows[] = {
    {"qvn_classic_passes",
     "One slider for the complete stack. Release and pause to apply. A fractional final pass still costs a full neural "
     "evaluation; the decimal changes its output contribution, not its GPU cost."},
    {"qvn_work_scale",
     "Private neural processing scale. 100% keeps the chosen source size. Lower values reduce work; higher values cost "
     "more VRAM. The game's output size is unchanged. Use Apply resolution."},
    {"qvn_transfer",
     "Scales the reconstructed neural correction. 0 is native-only; 1 is normal strength; 2 doubles the correction."},
    {"qvn_color",
     "0 transfers the neural luminance correction only. 1 keeps the complete neural colour correction."},
    {"qvn_global_auto_mask",
     "NVIDIA's learned skin-region protection. Applied consistently to every pass; it is not a manually drawn character "
     "mask."},
    {"qvn_global_skin_structure",
     "Skin structure independently of world structure. -1 retains the provider/default convention. Changes apply to "
     "every pass automatically."},
    {"qvn_global_ui_correction",
     "Auto enables UI correction for presentation input and disables it for native scene/intermediate input. Off and "
     "On override that decision."},
    {"qvn_glow_suppression", "Reduces broad positive glow added by QVN, not the game's original bloom."},
    {"qvn_clean_velm_cleanup", "Higher cleanup is stricter. Clean Velm runs only after multiple completed passes."},
    {"qvn_motion_stability_strength",
     "Current-frame spatial settling between passes. Not extra temporal history. Higher strength can reduce broad "
     "neural changes."},
    {"qvn_creative_lut", "Applied once to the reconstructed final output, after neural detail."},
    {"qvn_provider_hook_mode",
     "Auto: bounded native hooks plus read-only Streamline metadata observers. Native NGX only omits those observers. "
     "Full uses broader historical hooks. Off installs no QVN interception. Restart required."},
    {"qvn_early_load_policy",
     "Auto uses observed wrapper order. Always requests earlier attachment on the next launch. Never removes QVN's "
     "early-load entry. Unrelated ReShade.ini settings are preserved."},
    {"qvn_safe_neutral_start",
     "Start each launch at the neutral one-pass profile. Save a game config first, then use Load game to restore your "
     "tuning."},
    {"qvn_pass_influence",
     "Blends this pass's parameter overrides with the incoming provider values. Not an output blend, and 0 does not "
     "skip the evaluation."},
    {"qvn_pass_motion",
     "Multiplies the captured motion-vector scale for this pass. 1 is unchanged. Incorrect scales can cause "
     "instability."},
    {"qvn_pass_",
     "Edits are retained for this pass and applied automatically. Create-time model changes rebuild once after editing "
     "settles."},
    {"qvn_master", "Bypasses or resumes QVN only. The game's DLSS and frame-generation settings stay untouched."},
};

}  // namespace

// The default covers kPaused and any value outside the enum.
const char* StatusLevelWord(StatusLevel level) {
  switch (level) {
    case StatusLevel::kReady: return "Ready";
    case StatusLevel::kWaiting: return "Waiting";
    case StatusLevel::kPreview: return "Preview";
    case StatusLevel::kBlocked: return "Blocked";
    default: return "Paused";
  }
}

// Waiting and Paused share one amber, so only the word that StatusChip puts in front tells them
// apart.
ImVec4 StatusLevelColour(StatusLevel level) {
  switch (level) {
    case StatusLevel::kReady: return ImVec4{0.32f, 0.88f, 0.42f, 1.0f};
    case StatusLevel::kPreview: return ImVec4{0.72f, 0.58f, 1.0f, 1.0f};
    case StatusLevel::kBlocked: return ImVec4{1.0f, 0.28f, 0.25f, 1.0f};
    default: return ImVec4{1.0f, 0.64f, 0.15f, 1.0f};  // Waiting and Paused
  }
}

// Returns null for a null id or when no row matches, and Help then shows no tooltip. An id
// containing "qvn_pass_motion" gets the motion text because that row precedes "qvn_pass_"; placed
// after it, the row could never match.
const char* ControlHelpText(const char* id_text) {
  if (id_text == nullptr) return nullptr;
  for (const HelpRow& row : kHelpRows) {
    if (std::strstr(id_text, row.fragment) != nullptr) return row.text;
  }
  return nullptr;
}

// Profile 1 and every unknown number, negative ones included, read as "Balanced".
const char* GetBalanceProfileName(int32_t profile) {
  switch (profile) {
    case 0: return "Natural";
    case 2: return "Detail";
    case 3: return "Custom";
    default: return "Balanced";
  }
}

float Ui::Scale() {
  float size = 0.0f;
  if (e.GetFontSize == nullptr || !Call([&] { size = e.GetFontSize(); })) return 1.0f;
  // Size 13 is scale 1, so 26 gives 2.0. Sizes outside 8 to 64 fall back to 1, and so does NaN,
  // which fails both comparisons; layout sums built on the scale therefore stay between about 0.6
  // and 4.9 times their base.
  return size >= 8.0f && size <= 64.0f ? size / 13.0f : 1.0f;
}

ImVec2 Ui::Avail(ImVec2 fallback) {
  if (e.GetContentRegionAvail == nullptr) return fallback;
  // The host answers through the pointer, so starting from the fallback leaves a usable size if
  // nothing is written.
  ImVec2 value = fallback;
  Call([&] { e.GetContentRegionAvail(&value); });
  return value;
}

float Ui::CursorX() {
  float x = 0.0f;
  if (e.GetCursorPosX != nullptr) Call([&] { x = e.GetCursorPosX(); });
  return x;
}

// Unpacks accent_ as 0xRRGGBB and returns each channel as byte * scale / 255 + offset. Byte 128
// with scale 0.55 and offset 0.035 gives about 0.311. Nothing is clamped, so scale plus offset
// should stay at or below 1, as it does for the pairs used in AccentButton and PushTheme.
ImVec4 Ui::Accent(float scale, float offset, float alpha) const {
  auto channel = [&](int shift) {
    return static_cast<float>((accent_ >> shift) & 0xFF) * scale / 255.0f + offset;
  };
  return ImVec4{channel(16), channel(8), channel(0), alpha};
}

void Ui::Text(const char* text) {
  if (e.TextUnformatted == nullptr) return;
  Call([&] { e.TextUnformatted(text, nullptr); });
}
void Ui::Wrapped(const char* text) {
  if (e.TextWrappedV == nullptr) return;
  Call([&] { CallWrapped(e.TextWrappedV, "%s", text); });
}
// Without the coloured entry the text is still shown, just in the current colour and unwrapped.
void Ui::Coloured(const ImVec4& colour, const char* text) {
  if (e.TextColoredV == nullptr) {
    Text(text);
    return;
  }
  Call([&] { CallColoured(e.TextColoredV, colour, "%s", text); });
}
void Ui::Heading(const char* text) { Coloured(kHeadingColour, text); }
void Ui::Muted(const char* text) {
  const int pushed = PushColour(kColText, kMutedColour);
  Wrapped(text);
  PopColours(pushed);
}
// ImGui ties this tooltip to the item submitted last, so call it right after the control it
// explains. The tooltip entry takes the same arguments as the wrapped text entry, which is why
// CallWrapped serves both.
void Ui::Tooltip(const char* text) {
  if (e.SetItemTooltipV == nullptr) return;
  Call([&] { CallWrapped(e.SetItemTooltipV, "%s", text); });
}
void Ui::Dummy(float width, float height) {
  if (e.Dummy == nullptr) return;
  Call([&] { e.Dummy(ImVec2{width, height}); });
}
void Ui::SameLine(float offset, float spacing) {
  if (e.SameLine == nullptr) return;
  Call([&] { e.SameLine(offset, spacing); });
}
void Ui::SetNextItemWidth(float width) {
  if (e.SetNextItemWidth == nullptr) return;
  Call([&] { e.SetNextItemWidth(width); });
}
void Ui::AlignText() {
  if (e.AlignTextToFramePadding == nullptr) return;
  Call([&] { e.AlignTextToFramePadding(); });
}
// Also refuses when the pop entry is missing, since a push that cannot be undone would tint
// everything drawn afterwards. The result is 0 or 1, so callers can add up several pushes.
int Ui::PushColour(int index, const ImVec4& colour) {
  if (e.PushStyleColor == nullptr || e.PopStyleColor == nullptr) return 0;
  return Call([&] { e.PushStyleColor(index, colour); }) ? 1 : 0;
}
// Has no null test of its own: a count above 0 can come only from PushColour, which has already
// checked the pop entry. Pass nothing but the sum of its results.
void Ui::PopColours(int count) {
  if (count > 0) CallAlways([&] { e.PopStyleColor(count); });
}

// The host writes straight into value, so it may have changed even when this returns false because
// failed_ is set. Act on the return value, not on a comparison of value. The same holds for the
// other editing wrappers below.
bool Ui::Checkbox(const char* label, bool* value) {
  bool changed = false;
  if (e.Checkbox == nullptr) return false;
  Call([&] { changed = e.Checkbox(label, value); });
  return changed && !failed_;
}
bool Ui::Slider(const char* label, float* value, float min, float max, const char* format) {
  bool changed = false;
  if (e.SliderFloat == nullptr) return false;
  Call([&] { changed = e.SliderFloat(label, value, min, max, format, kSliderFlags); });
  return changed && !failed_;
}
bool Ui::Combo(const char* label, int* current, const char* const items[], int count, int height) {
  bool changed = false;
  if (e.Combo == nullptr) return false;
  Call([&] { changed = e.Combo(label, current, items, count, height); });
  return changed && !failed_;
}
bool Ui::Button(const char* label, ImVec2 size) {
  bool clicked = false;
  if (e.Button == nullptr) return false;
  Call([&] { clicked = e.Button(label, size); });
  return clicked && !failed_;
}
bool Ui::Header(const char* label, int flags) {
  bool open = false;
  if (e.CollapsingHeader == nullptr) return false;
  Call([&] { open = e.CollapsingHeader(label, flags); });
  return open && !failed_;
}
bool Ui::InputText(const char* label, char* buffer, std::size_t size) {
  bool changed = false;
  if (e.InputText == nullptr) return false;
  Call([&] { changed = e.InputText(label, buffer, size, 0, nullptr, nullptr); });
  // Terminates the buffer whatever the host left in it. The test for 0 matters because size is
  // unsigned and size - 1 would wrap.
  if (size > 0) buffer[size - 1] = '\0';
  return changed && !failed_;
}
bool Ui::ColorEdit3(const char* label, float colour[3], int flags) {
  bool changed = false;
  if (e.ColorEdit3 == nullptr) return false;
  Call([&] { changed = e.ColorEdit3(label, colour, flags); });
  return changed && !failed_;
}
bool Ui::IsItemActive() {
  bool active = false;
  if (e.IsItemActive == nullptr) return false;
  Call([&] { active = e.IsItemActive(); });
  return active && !failed_;
}

// Draws the visible part of an ImGui label itself and returns only the "##" part, which ImGui uses
// as id and does not display. "Strength##qvn_color" draws "Strength" and returns "##qvn_color".
// The result points into the caller's id buffer, which must outlive the control call; an id over
// 191 characters is cut.
const char* Ui::ControlLabel(const char* label, char (&id)[192], float s) {
  const char* hashes = std::strstr(label, "##");
  if (hashes != nullptr) {
    std::snprintf(id, sizeof id, "%s", hashes);
  } else {
    // A label without "##" becomes its own hidden id, "Detail" turning into "##Detail", so the
    // control does not print the name a second time.
    std::snprintf(id, sizeof id, "##%s", label);
  }
  const std::size_t visible = hashes != nullptr ? static_cast<std::size_t>(hashes - label) : std::strlen(label);
  if (visible > 0) {
    // Read before the label is drawn, because the control column is measured from the label's left
    // edge.
    const float x0 = CursorX();
    AlignText();
    char text[192];
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(visible), label);
    Wrapped(text);
    // Label and control share a line only if 500 scaled units are free and the label has at most
    // 24 bytes; at scale 2 that means a width of 1000. Otherwise the control goes below.
    // GetCursorPosX is checked here because CursorX returns 0 without it, which cannot be told
    // from a real position.
    if (Avail(ImVec2{480.0f, 0.0f}).x >= 500.0f * s && visible <= 24 && e.SameLine != nullptr &&
        e.GetCursorPosX != nullptr) {
      SameLine(x0 + 188.0f * s, 0.0f);
    }
  }
  // A negative width makes ImGui stretch the item to the right edge. It applies to the next item
  // only, so the caller must draw its control directly after this call.
  SetNextItemWidth(-1.0f);
  return id;
}

void Ui::Help(const char* id_text) {
  const char* text = ControlHelpText(id_text);
  if (text != nullptr) Tooltip(text);
}

bool Ui::AccentButton(const char* label, bool selected, ImVec2 size, bool enabled) {
  if (e.Button == nullptr) return false;
  const bool can_push = e.PushStyleColor != nullptr && e.PopStyleColor != nullptr;
  if (!enabled) {
    // Adding up the results means that if one push fails, only those that took effect are popped.
    // Hover and active use the same grey as the button at rest, so it does not react to the mouse.
    int pushed = 0;
    if (can_push) {
      pushed += PushColour(kColText, ImVec4{0.43f, 0.45f, 0.49f, 1.0f});
      const ImVec4 grey{0.075f, 0.082f, 0.096f, 1.0f};
      pushed += PushColour(kColButton, grey);
      pushed += PushColour(kColButtonHovered, grey);
      pushed += PushColour(kColButtonActive, grey);
    }
    Button(label, size);
    PopColours(pushed);
    return false;  // a disabled button never acts
  }
  // If colours cannot be pushed, a selected button looks like the others but still works.
  if (!selected || !can_push) return Button(label, size);
  int pushed = 0;
  pushed += PushColour(kColButton, Accent(0.55f, 0.035f, 1.0f));
  pushed += PushColour(kColButtonHovered, Accent(0.65f, 0.04f, 1.0f));
  pushed += PushColour(kColButtonActive, Accent(0.75f, 0.04f, 1.0f));
  // The click is kept in a variable so that the accent colours are popped on both outcomes before
  // returning.
  const bool clicked = Button(label, size);
  PopColours(pushed);
  return clicked;
}

void Ui::StatusChip(StatusLevel level, const char* text) {
  const int pushed = PushColour(kColText, StatusLevelColour(level));
  // A full banner text fits: the longest word has 7 characters, the separator 3 and the text at
  // most 255, 265 in all. Longer text from other callers is cut.
  char line[448];
  std::snprintf(line, sizeof line, "%s / %s", StatusLevelWord(level), text);
  Wrapped(line);
  PopColours(pushed);
}

ButtonRow Ui::ComputeButtonRow(int count, float min_width, float s) {
  const float avail = Avail(ImVec2{480.0f, 0.0f}).x;
  ButtonRow row{};
  row.gap = 6.0f * s;
  const float per = s * min_width + row.gap;
  // n buttons need n widths but only n - 1 gaps, so one gap is added to the available width before
  // dividing by width plus gap. With 480 available, min_width 110 and scale 1, 486 / 116 gives 4
  // columns, each (480 - 18) / 4 = 115.5 wide.
  long columns = per > 0.0f ? static_cast<long>((avail + row.gap) / per) : 1;
  if (columns > count) columns = count;
  // Must follow the limit by count: a count of 0 pulls columns down to 0, and this brings it back
  // to 1 so the division below never has a zero divisor.
  if (columns < 1) columns = 1;
  row.columns = static_cast<int>(columns);
  row.width = (avail - static_cast<float>(row.columns - 1) * row.gap) / static_cast<float>(row.columns);
  // Written as a negation so that NaN is caught along with widths that are too small or negative.
  if (!(row.width >= 1.0f)) row.width = 1.0f;
  return row;
}

// Pushes colours first, then style variables, and returns how many of each took effect. Any
// failure ends the sequence early with the counts so far, so PopTheme undoes exactly that much.
// Pass the result on even after a partial push.
ThemeCounts Ui::PushTheme(bool compact, float s) {
  ThemeCounts counts;
  if (e.PushStyleColor == nullptr || e.PopStyleColor == nullptr) return counts;
  struct Entry {
    int index;
    ImVec4 colour;
  };
  // Built anew on each call because Accent reads the current accent_; a static table would freeze
  // the first accent. The indices go to the host unchanged, so they must follow its numbering of
  // style colours.
  const Entry colours[16] = {
      {0, ImVec4{0.88f, 0.90f, 0.93f, 1.0f}},
      {3, ImVec4{0.052f, 0.061f, 0.076f, 1.0f}},
      {5, ImVec4{0.16f, 0.18f, 0.22f, 0.65f}},
      {7, ImVec4{0.096f, 0.111f, 0.135f, 1.0f}},
      {8, Accent(0.22f, 0.05f, 1.0f)},
      {9, Accent(0.32f, 0.05f, 1.0f)},
      {18, Accent(1.0f, 0.0f, 1.0f)},
      {19, Accent(1.0f, 0.0f, 1.0f)},
      {20, Accent(0.75f, 0.05f, 1.0f)},
      {21, ImVec4{0.081f, 0.094f, 0.118f, 1.0f}},
      {22, Accent(0.5f, 0.045f, 1.0f)},
      {23, Accent(0.75f, 0.05f, 1.0f)},
      {24, ImVec4{0.081f, 0.094f, 0.118f, 1.0f}},
      {25, Accent(0.5f, 0.045f, 1.0f)},
      {26, Accent(0.75f, 0.05f, 1.0f)},
      {27, ImVec4{0.17f, 0.19f, 0.23f, 0.70f}},
  };
  for (const Entry& entry : colours) {
    if (!Call([&] { e.PushStyleColor(entry.index, entry.colour); })) return counts;
    ++counts.colours;
  }
  // Without the variable entries the theme is colours only; the 16 already counted are still
  // returned for popping.
  if (e.PushStyleVarFloat == nullptr || e.PushStyleVarVec2 == nullptr || e.PopStyleVar == nullptr) return counts;
  const ImVec2 padding = compact ? ImVec2{8.0f * s, 4.0f * s} : ImVec2{11.0f * s, 7.0f * s};
  const ImVec2 spacing = compact ? ImVec2{6.0f * s, 6.0f * s} : ImVec2{9.0f * s, 9.0f * s};
  // ImGui expects the push function to match the variable's type, so 11 and 14 take a vector while
  // 12 and 22 take a single float.
  if (!Call([&] { e.PushStyleVarVec2(11, padding); })) return counts;
  ++counts.vars;
  if (!Call([&] { e.PushStyleVarFloat(12, 5.0f * s); })) return counts;
  ++counts.vars;
  if (!Call([&] { e.PushStyleVarVec2(14, spacing); })) return counts;
  ++counts.vars;
  if (!Call([&] { e.PushStyleVarFloat(22, 5.0f * s); })) return counts;
  ++counts.vars;
  return counts;
}

// A zero count skips its call, which also covers a pop entry that is null, because PushTheme
// counts nothing without it. Colours and variables sit on separate stacks, so their relative order
// here is free.
void Ui::PopTheme(const ThemeCounts& counts) {
  if (counts.vars > 0) CallAlways([&] { e.PopStyleVar(counts.vars); });
  if (counts.colours > 0) CallAlways([&] { e.PopStyleColor(counts.colours); });
}

}  // namespace qvn::overlay
