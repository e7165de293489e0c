/*
 * Stands in for ImGui with free functions that log calls as text lines and answer from scripted
 * input. The table holds plain function pointers with no context argument, so the thunks reach
 * their state through R(), the one shared RecordingImGui. A widget such as Combo checks its
 * label's id, becomes the last item, takes any scripted answer into the caller's value and then
 * records the resulting line. A test queues answers, calls BeginFrame, draws through the table
 * from Entries, and calls EndFrame for the faults. Unused answers survive BeginFrame; Reset drops
 * them.
 */
#include "tests/unit/overlay/recording_imgui.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qvntest {
namespace {

namespace ig = hostabi::imgui;

RecordingImGui& R() { return RecordingImGui::Get(); }

std::string Format(const char* fmt, va_list args) {
  char buffer[2048];
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  return buffer;
}
std::string Num(float v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
  return b;
}
std::string Vec(const ig::ImVec2& v) { return Num(v.x) + "x" + Num(v.y); }
std::string Col(const ig::ImVec4& c) {
  char b[96];
  std::snprintf(b, sizeof b, "(%.3f,%.3f,%.3f,%.2f)", c.x, c.y, c.z, c.w);
  return b;
}

bool BeginChild(const char* id, const ig::ImVec2& size, int child_flags, int window_flags) {
  R().Record(std::string("begin_child ") + id + " " + Vec(size));
  // The child's id belongs to its parent's scope, so it is checked before the new scope is pushed.
  // Swapping the two would miss two children of one window sharing an id.
  R().UseId(id);
  R().id_scopes_.emplace_back();
  return true;
}
void EndChild() {
  R().Record("end_child");
  // The first scope is the window's own, laid down by BeginFrame. It stays in place even on a
  // stray EndChild, so later widgets still have a scope to check their ids against.
  if (R().id_scopes_.size() <= 1) {
    R().Fault("EndChild without BeginChild");
  } else {
    R().id_scopes_.pop_back();
  }
}
ig::ImVec2* GetWindowPosEntry(ig::ImVec2* out) {
  *out = R().window_pos_;
  return out;
}
ig::ImVec2* GetWindowSizeEntry(ig::ImVec2* out) {
  *out = R().window_size_;
  return out;
}
ig::ImVec2* GetRegionEntry(ig::ImVec2* out) {
  *out = R().region_;
  return out;
}
void SetWindowPos(const ig::ImVec2& pos, int cond) { R().Record("set_window_pos " + Vec(pos) + " cond=" + std::to_string(cond)); }
void SetWindowSize(const ig::ImVec2& size, int cond) {
  R().Record("set_window_size " + Vec(size) + " cond=" + std::to_string(cond));
}
float GetFontSizeEntry() { return R().font_size_; }
void PushColour(int index, const ig::ImVec4& colour) {
  ++R().colour_depth_;
  R().Record("push_colour " + std::to_string(index) + " " + Col(colour));
}
void PopColour(int count) {
  R().colour_depth_ -= count;
  // The depth is left negative, so one push followed by a pop of two faults here at -1 and again
  // in EndFrame unless a later push evens it out.
  if (R().colour_depth_ < 0) R().Fault("PopStyleColor below zero");
  R().Record("pop_colour " + std::to_string(count));
}
void PushVarFloat(int index, float value) {
  ++R().var_depth_;
  R().Record("push_var " + std::to_string(index) + " " + Num(value));
}
void PushVarVec2(int index, const ig::ImVec2& value) {
  ++R().var_depth_;
  R().Record("push_var " + std::to_string(index) + " " + Vec(value));
}
void PopVar(int count) {
  R().var_depth_ -= count;
  if (R().var_depth_ < 0) R().Fault("PopStyleVar below zero");
  R().Record("pop_var " + std::to_string(count));
}
void NextWidth(float width) { R().Record("width " + Num(width)); }
float CursorX() { return 0.0f; }
void SameLine(float offset, float spacing) { R().Record("same_line " + Num(offset) + " " + Num(spacing)); }
void Dummy(const ig::ImVec2& size) { R().Record("dummy " + Vec(size)); }
void Align() { R().Record("align"); }
void TextUnformatted(const char* text, const char* end) {
  R().Record("text " + (end != nullptr ? std::string(text, end) : std::string(text)));
}
void TextColoredV(const ig::ImVec4& colour, const char* fmt, va_list args) {
  R().Record("coloured " + Col(colour) + " " + Format(fmt, args));
}
void TextWrappedV(const char* fmt, va_list args) { R().Record("wrapped " + Format(fmt, args)); }
void SeparatorText(const char* label) { R().Record(std::string("separator ") + label); }
// Removes just the first match, so a label queued twice answers two draws. The match is on the
// full label, including its ## part, and a click whose widget is not drawn waits for a later
// frame.
bool TakeClick(const std::string& label) {
  auto& clicks = R().clicks_;
  auto it = std::find(clicks.begin(), clicks.end(), label);
  if (it == clicks.end()) return false;
  clicks.erase(it);
  return true;
}
bool Button(const char* label, const ig::ImVec2& size) {
  R().UseId(label);
  R().Item(label);
  const bool clicked = TakeClick(label);
  R().Record(std::string("button ") + label + " [" + Vec(size) + "]" + (clicked ? " clicked" : ""));
  return clicked;
}
bool Checkbox(const char* label, bool* value) {
  R().UseId(label);
  R().Item(label);
  bool changed = false;
  if (TakeClick(label)) {
    *value = !*value;
    changed = true;
  }
  auto it = R().checks_.find(label);
  if (it != R().checks_.end()) {
    // Check sets a state instead of toggling, so asking for on when the box is already on reports
    // no change.
    changed = *value != it->second;
    *value = it->second;
    R().checks_.erase(it);
  }
  R().Record(std::string("checkbox ") + label + (*value ? " on" : " off"));
  return changed;
}
bool Combo(const char* label, int* current, const char* const items[], int count, int height) {
  R().UseId(label);
  R().Item(label);
  bool changed = false;
  auto it = R().combos_.find(label);
  if (it != R().combos_.end()) {
    *current = it->second;
    // A scripted choice reports a change even when it equals the current index, so the code under
    // test has to compare the values itself.
    changed = true;
    R().combos_.erase(it);
  }
  // Guards the array read: index -1 of 4 items records ? (-1/4) instead of reading out of bounds.
  const std::string shown = *current >= 0 && *current < count ? items[*current] : "?";
  R().Record(std::string("combo ") + label + " " + shown + " (" + std::to_string(*current) + "/" + std::to_string(count) +
             ") h=" + std::to_string(height));
  return changed;
}
bool SliderFloat(const char* label, float* value, float min, float max, const char* format, int flags) {
  R().UseId(label);
  R().Item(label);
  bool changed = false;
  auto it = R().drags_.find(label);
  if (it != R().drags_.end()) {
    float v = it->second;
    // Clamping needs both bits of 1536, 512 and 1024. With a range of 0 to 1, a drag to 5 then
    // lands on 1; with one bit missing it stays 5.
    if ((flags & 1536) == 1536) v = std::clamp(v, min, max);
    changed = v != *value;
    *value = v;
    R().drags_.erase(it);
  }
  char shown[64];
  std::snprintf(shown, sizeof shown, format, static_cast<double>(*value));
  R().Record(std::string("slider ") + label + " " + shown + " [" + Num(min) + "," + Num(max) + "]" +
             (flags != 1536 ? " flags=" + std::to_string(flags) : ""));
  return changed;
}
bool VSliderFloat(const char*, const ig::ImVec2&, float*, float, float, const char*, int) {
  // The slot is filled so that a call gets reported by EndFrame instead of jumping through null.
  R().Fault("VSliderFloat called");
  return false;
}
bool InputText(const char* label, char* buffer, size_t size, int flags, ig::InputTextCallback, void*) {
  R().UseId(label);
  R().Item(label);
  bool changed = false;
  auto it = R().typed_.find(label);
  if (it != R().typed_.end()) {
    // Cuts the text to size - 1 characters and terminates it, so a long script entry cannot
    // overrun the caller's buffer.
    std::snprintf(buffer, size, "%s", it->second.c_str());
    changed = true;
    R().typed_.erase(it);
  }
  R().Record(std::string("input ") + label + " \"" + buffer + "\"");
  return changed;
}
bool ColorEdit3(const char* label, float colour[3], int flags) {
  R().UseId(label);
  R().Item(label);
  bool changed = false;
  auto it = R().colours_.find(label);
  if (it != R().colours_.end()) {
    std::memcpy(colour, it->second.rgb, sizeof it->second.rgb);
    changed = true;
    if (it->second.held) {
      R().held_[label] = true;
    } else {
      R().held_.erase(label);
    }
    R().colours_.erase(it);
  }
  R().Record(std::string("colour_edit ") + label + " (" + Num(colour[0]) + "," + Num(colour[1]) + "," +
             Num(colour[2]) + ") flags=" + std::to_string(flags));
  return changed;
}
bool CollapsingHeader(const char* label, int flags) {
  R().UseId(label);
  R().Item(label);
  auto it = R().headers_.find(label);
  // A scripted header state is not erased, so it holds for later frames. Without one, bit 32 of
  // flags decides.
  const bool open = it != R().headers_.end() ? it->second : (flags & 32) != 0;
  R().Record(std::string("header ") + label + (open ? " open" : " closed"));
  return open;
}
void Tooltip(const char* fmt, va_list args) { R().Record("tooltip " + Format(fmt, args)); }
// Text and layout calls do not become the last item, so this still answers for the widget drawn
// before them.
bool IsItemActive() { return R().held_.count(R().last_item_) != 0; }

}  // namespace

RecordingImGui& RecordingImGui::Get() {
  static RecordingImGui instance;
  return instance;
}

// Gives 1 << i for the offset at position i, so position 5 yields 32. An unlisted offset yields 0,
// with which Entries leaves nothing out.
uint64_t RecordingImGui::MissingBit(std::size_t offset) {
  for (std::size_t i = 0; i < 32; ++i) {
    if (ig::kCopiedOffsets[i] == offset) return 1ull << i;
  }
  return 0;
}

ig::ImGuiEntryPoints RecordingImGui::Entries(uint64_t missing) const {
  ig::ImGuiEntryPoints e{};
  e.BeginChild = &BeginChild;
  e.EndChild = &EndChild;
  e.GetWindowPos = &GetWindowPosEntry;
  e.GetWindowSize = &GetWindowSizeEntry;
  e.SetWindowPos = &SetWindowPos;
  e.SetWindowSize = &SetWindowSize;
  e.GetFontSize = &GetFontSizeEntry;
  e.PushStyleColor = &PushColour;
  e.PopStyleColor = &PopColour;
  e.PushStyleVarFloat = &PushVarFloat;
  e.PushStyleVarVec2 = &PushVarVec2;
  e.PopStyleVar = &PopVar;
  e.SetNextItemWidth = &NextWidth;
  e.GetContentRegionAvail = &GetRegionEntry;
  e.GetCursorPosX = &CursorX;
  e.SameLine = &SameLine;
  e.Dummy = &Dummy;
  e.AlignTextToFramePadding = &Align;
  e.TextUnformatted = &TextUnformatted;
  e.TextColoredV = &TextColoredV;
  e.TextWrappedV = &TextWrappedV;
  e.SeparatorText = &SeparatorText;
  e.Button = &Button;
  e.Checkbox = &Checkbox;
  e.Combo = &Combo;
  e.SliderFloat = &SliderFloat;
  e.VSliderFloat = &VSliderFloat;
  e.InputText = &InputText;
  e.ColorEdit3 = &ColorEdit3;
  e.CollapsingHeader = &CollapsingHeader;
  e.SetItemTooltipV = &Tooltip;
  e.IsItemActive = &IsItemActive;
  // Treats the struct as an array of 32 pointers, so its members must stay pointer-sized, without
  // gaps, and in kCopiedOffsets order. A missing value of 5 has bits 0 and 2 set and nulls the
  // first and third members.
  void** slots = reinterpret_cast<void**>(&e);
  for (std::size_t i = 0; i < 32; ++i) {
    if (missing & (1ull << i)) slots[i] = nullptr;
  }
  return e;
}

void RecordingImGui::Reset() { *this = RecordingImGui(); }

void RecordingImGui::Drag(const std::string& label, float value, bool held) {
  drags_[label] = value;
  if (held) {
    held_[label] = true;
  } else {
    held_.erase(label);
  }
}

void RecordingImGui::PickColour(const std::string& label, float r, float g, float b, bool held) {
  colours_[label] = Colour{{r, g, b}, held};
}

void RecordingImGui::BeginFrame() {
  outline_.clear();
  faults_.clear();
  colour_depth_ = var_depth_ = 0;
  // One root scope must exist before drawing, because EndFrame counts as children whatever lies
  // above it.
  id_scopes_.assign(1, {});
  last_item_.clear();
}

std::vector<std::string> RecordingImGui::EndFrame() {
  if (colour_depth_ != 0) Fault("colour push/pop unbalanced by " + std::to_string(colour_depth_));
  if (var_depth_ != 0) Fault("style var push/pop unbalanced by " + std::to_string(var_depth_));
  // Two children left open make three scopes, reported as 2.
  if (id_scopes_.size() != 1) Fault(std::to_string(id_scopes_.size() - 1) + " child(ren) not ended");
  return faults_;
}

void RecordingImGui::UseId(const std::string& label) {
  // "###" makes only its tail the id; otherwise the whole label (with any "##" part) is.
  const std::size_t triple = label.find("###");
  // Delete##x stays whole while Title###x becomes ###x, so two titles with the same tail clash.
  const std::string id = triple != std::string::npos ? label.substr(triple) : label;
  // After Reset there are no scopes, and back() on an empty vector is undefined.
  if (id_scopes_.empty()) id_scopes_.emplace_back();
  auto& scope = id_scopes_.back();
  // Only the innermost scope is searched, so the same label may appear in two different children.
  if (std::find(scope.begin(), scope.end(), id) != scope.end()) Fault("duplicate id " + id);
  scope.push_back(id);
}

bool RecordingImGui::Has(const std::string& line) const {
  return std::find(outline_.begin(), outline_.end(), line) != outline_.end();
}
bool RecordingImGui::HasPrefix(const std::string& prefix) const { return !Find(prefix).empty(); }
int RecordingImGui::Count(const std::string& line) const {
  return static_cast<int>(std::count(outline_.begin(), outline_.end(), line));
}
std::string RecordingImGui::Find(const std::string& prefix) const {
  for (const std::string& line : outline_) {
    // rfind with position 0 tests just the start of the line, so text further in does not match.
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}
int RecordingImGui::IndexOf(const std::string& line) const {
  auto it = std::find(outline_.begin(), outline_.end(), line);
  return it == outline_.end() ? -1 : static_cast<int>(it - outline_.begin());
}

}  // namespace qvntest
