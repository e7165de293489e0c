// A recording ImGui function table for the control surface's tests: the 32 entries the add-on
// copies, with the three vector getters in the host's hidden-pointer (out-pointer) form, any of
// which can be left out. Each call is recorded as one outline line (widget, label, value); the
// answers come from a per-frame script (clicks, slider drags held and released, checkbox, combo and
// text writes, headers open or closed, the available region, the font size). Every frame is checked
// as it is drawn: push and pop balance of colours and style variables, one EndChild per BeginChild,
// and ids unique within each window under the "##" and "###" rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/imgui_table_19250.h"

namespace qvntest {

class RecordingImGui {
 public:
  static RecordingImGui& Get();

  // The entries; bit i of `missing` leaves out member i (hostabi::imgui::kCopiedOffsets order).
  hostabi::imgui::ImGuiEntryPoints Entries(uint64_t missing = 0) const;
  static uint64_t MissingBit(std::size_t offset);

  void Reset();
  // Script of the next frames.
  void Region(float width, float height) { region_ = {width, height}; }
  void FontSize(float size) { font_size_ = size; }
  void WindowSize(float width, float height) { window_size_ = {width, height}; }
  void WindowPos(float x, float y) { window_pos_ = {x, y}; }
  void Click(const std::string& label) { clicks_.push_back(label); }  // Button or Checkbox
  void Check(const std::string& label, bool value) { checks_[label] = value; }
  void Choose(const std::string& label, int index) { combos_[label] = index; }
  // A drag to `value`; held keeps the slider active on later frames until Release.
  void Drag(const std::string& label, float value, bool held = false);
  void Release(const std::string& label) { held_.erase(label); }
  void OpenHeader(const std::string& label, bool open) { headers_[label] = open; }
  void Type(const std::string& label, const std::string& text) { typed_[label] = text; }
  void PickColour(const std::string& label, float r, float g, float b, bool held);

  // Frame bracket: BeginFrame clears the outline; EndFrame checks the balance and returns the
  // faults found in the frame (empty when sound).
  void BeginFrame();
  std::vector<std::string> EndFrame();
  const std::vector<std::string>& Outline() const { return outline_; }

  // Helpers for the tests.
  bool Has(const std::string& line) const;
  bool HasPrefix(const std::string& prefix) const;
  int Count(const std::string& line) const;
  std::string Find(const std::string& prefix) const;  // first line with the prefix, or ""
  int IndexOf(const std::string& line) const;          // -1 when absent

  // Entry bodies (public for the table's static thunks).
  void Record(const std::string& line) { outline_.push_back(line); }
  void Fault(const std::string& what) { faults_.push_back(what); }
  void UseId(const std::string& label);
  void Item(const std::string& label) { last_item_ = label; }

  hostabi::imgui::ImVec2 region_{860, 740};
  hostabi::imgui::ImVec2 window_size_{860, 740};
  hostabi::imgui::ImVec2 window_pos_{0, 0};
  float font_size_ = 13.0f;
  std::vector<std::string> clicks_;
  std::map<std::string, bool> checks_;
  std::map<std::string, int> combos_;
  std::map<std::string, float> drags_;
  std::map<std::string, bool> held_;
  std::map<std::string, bool> headers_;
  std::map<std::string, std::string> typed_;
  struct Colour {
    float rgb[3];
    bool held;
  };
  std::map<std::string, Colour> colours_;
  std::string last_item_;
  int colour_depth_ = 0;
  int var_depth_ = 0;
  std::vector<std::vector<std::string>> id_scopes_;
  std::vector<std::string> outline_;
  std::vector<std::string> faults_;
};

}  // namespace qvntest
