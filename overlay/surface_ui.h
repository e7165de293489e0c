// The surface's access to the host's ImGui entries for one frame, and the widgets every page uses.
// Every entry runs inside the guarded call; after a fault no further drawing call is made, only the
// ends of what was begun (EndChild, the theme's pops). A missing entry only loses its effect.
// Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/imgui_table_19250.h"

namespace qvn::overlay {

using hostabi::imgui::ImGuiEntryPoints;
using hostabi::imgui::ImVec2;
using hostabi::imgui::ImVec4;

// ImGui colour indices (version 19250).
constexpr int kColText = 0;
constexpr int kColButton = 21;
constexpr int kColButtonHovered = 22;
constexpr int kColButtonActive = 23;

constexpr ImVec4 kHeadingColour{0.91f, 0.93f, 0.96f, 1.0f};
constexpr ImVec4 kMutedColour{0.62f, 0.65f, 0.70f, 1.0f};
constexpr int kSliderFlags = 1536;  // always clamp

// The status chip's level.
enum class StatusLevel : int32_t { kReady = 0, kWaiting = 1, kPaused = 2, kPreview = 3, kBlocked = 4 };
const char* StatusLevelWord(StatusLevel level);
ImVec4 StatusLevelColour(StatusLevel level);

struct ButtonRow {
  int columns;
  float gap;
  float width;
};

struct ThemeCounts {
  int colours = 0;
  int vars = 0;
};

class Ui {
 public:
  Ui(const ImGuiEntryPoints& entries, uint32_t accent_rgb) : e(entries), accent_(accent_rgb & 0xFFFFFFu) {}

  const ImGuiEntryPoints& e;

  bool failed() const { return failed_; }
  template <typename Fn>
  bool Call(Fn&& fn);
  template <typename Fn>
  void CallAlways(Fn&& fn);

  // Font size / 13 when the size is within 8..64, else 1.
  float Scale();
  ImVec2 Avail(ImVec2 fallback);
  float CursorX();  // 0 when missing
  ImVec4 Accent(float scale, float offset, float alpha) const;

  void Text(const char* text);  // TextUnformatted
  void Wrapped(const char* text);
  void Coloured(const ImVec4& colour, const char* text);
  void Heading(const char* text);
  void Muted(const char* text);
  void Tooltip(const char* text);
  void Dummy(float width, float height);
  void SameLine(float offset, float spacing);
  void SetNextItemWidth(float width);
  void AlignText();
  int PushColour(int index, const ImVec4& colour);  // 1 when pushed
  void PopColours(int count);

  bool Checkbox(const char* label, bool* value);
  bool Slider(const char* label, float* value, float min, float max, const char* format);
  bool Combo(const char* label, int* current, const char* const items[], int count, int height = -1);
  bool Button(const char* label, ImVec2 size);
  bool Header(const char* label, int flags);
  bool InputText(const char* label, char* buffer, std::size_t size);
  bool ColorEdit3(const char* label, float colour[3], int flags);
  bool IsItemActive();

  // Widgets.
  const char* ControlLabel(const char* label, char (&id)[192], float s);
  void Help(const char* id_text);
  bool AccentButton(const char* label, bool selected, ImVec2 size, bool enabled = true);
  void StatusChip(StatusLevel level, const char* text);
  ButtonRow ComputeButtonRow(int count, float min_width, float s);

  ThemeCounts PushTheme(bool compact, float s);
  void PopTheme(const ThemeCounts& counts);

 private:
  uint32_t accent_;
  bool failed_ = false;
};

// The text of the help row that `id_text` selects, or null.
const char* ControlHelpText(const char* id_text);
const char* GetBalanceProfileName(int32_t profile);

}  // namespace qvn::overlay

#include "platform/seh/seh_support.h"

namespace qvn::overlay {
template <typename Fn>
bool Ui::Call(Fn&& fn) {
  if (failed_) return false;
  if (!GuardedInvoke(fn)) failed_ = true;
  return !failed_;
}
template <typename Fn>
void Ui::CallAlways(Fn&& fn) {
  if (!GuardedInvoke(fn)) failed_ = true;
}
}  // namespace qvn::overlay
