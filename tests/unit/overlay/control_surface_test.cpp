// The control surface drawn over ImGui entries of the test's own that record every call.
#include "overlay/control_surface.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qvn;
using namespace qvn::overlay;
namespace ig = hostabi::imgui;

std::vector<std::string> g_calls;     // one line per drawing call
std::vector<std::string> g_clicks;    // labels whose next Button/Checkbox answers "clicked"
int g_combo_choice = -1;              // what the next Combo chooses (-1: nothing)
ig::ImVec2 g_region{860, 740};
std::string g_fault_on;               // a text whose drawing throws, as a faulting host would

bool TakeClick(const char* label) {
  for (size_t i = 0; i < g_clicks.size(); ++i) {
    if (g_clicks[i] == label) {
      g_clicks.erase(g_clicks.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}
void Text(const std::string& text) {
  if (!g_fault_on.empty() && text.find(g_fault_on) != std::string::npos) throw std::runtime_error("host fault");
  g_calls.push_back("text " + text);
}
std::string Format(const char* fmt, va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  return buffer;
}

bool BeginChild(const char* id, const ig::ImVec2&, int, int) {
  g_calls.push_back(std::string("begin_child ") + id);
  return true;
}
void EndChild() { g_calls.push_back("end_child"); }
ig::ImVec2* Region(ig::ImVec2* out) {
  *out = g_region;
  return out;
}
float FontSize() { return 13.0f; }
float CursorX() { return 0.0f; }
void PushColour(int, const ig::ImVec4&) { g_calls.push_back("push_colour"); }
void PopColour(int n) { g_calls.push_back("pop_colour " + std::to_string(n)); }
void NextWidth(float) {}
void SameLine(float, float) {}
void Dummy(const ig::ImVec2&) {}
void Align() {}
void TextUnformatted(const char* text, const char* end) { Text(end ? std::string(text, end) : std::string(text)); }
void TextColoredV(const ig::ImVec4&, const char* fmt, va_list args) { Text(Format(fmt, args)); }
void TextWrappedV(const char* fmt, va_list args) { Text(Format(fmt, args)); }
void SeparatorText(const char* label) { Text(label); }
bool Button(const char* label, const ig::ImVec2&) {
  const bool clicked = TakeClick(label);
  g_calls.push_back(std::string("button ") + label);
  return clicked;
}
bool Checkbox(const char* label, bool* v) {
  const bool clicked = TakeClick(label);
  if (clicked) *v = !*v;
  g_calls.push_back(std::string("checkbox ") + label + (*v ? " on" : " off"));
  return clicked;
}
bool Combo(const char* label, int* current, const char* const[], int, int) {
  g_calls.push_back(std::string("combo ") + label);
  if (g_combo_choice < 0) return false;
  *current = g_combo_choice;
  g_combo_choice = -1;
  return true;
}
bool SliderFloat(const char*, float*, float, float, const char*, int) { return false; }
bool CollapsingHeader(const char*, int) { return false; }
void Tooltip(const char* fmt, va_list args) { g_calls.push_back("tooltip " + Format(fmt, args)); }

ig::ImGuiEntryPoints FullEntries() {
  ig::ImGuiEntryPoints e{};
  e.BeginChild = &BeginChild;
  e.EndChild = &EndChild;
  e.GetWindowPos = &Region;
  e.GetWindowSize = &Region;
  e.GetFontSize = &FontSize;
  e.PushStyleColor = &PushColour;
  e.PopStyleColor = &PopColour;
  e.SetNextItemWidth = &NextWidth;
  e.GetContentRegionAvail = &Region;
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
  e.CollapsingHeader = &CollapsingHeader;
  e.SetItemTooltipV = &Tooltip;
  return e;
}

uint64_t g_now = 0;
uint64_t Now() { return g_now; }
uint64_t Frequency() { return 1000000; }  // one tick per microsecond

constexpr char kTimingBox[] = "##Measure QVN Present CPU cost (this session)";
constexpr char kDiagnosticsButton[] = "Diagnostics##qvn_page_diagnostics";

class ControlSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_clicks.clear();
    g_combo_choice = -1;
    g_region = ig::ImVec2{860, 740};
    g_fault_on.clear();
    g_now = 100000;
    entries_ = FullEntries();
    context_.entries = &entries_;
    context_.addon_init_state = 2;
    context_.timing = &stats_;
    context_.now_ms = &Now;
    context_.counter_frequency = &Frequency;
  }
  std::vector<std::string> Draw() {
    g_calls.clear();
    DrawControlSurfaceWith(context_, state_);
    return g_calls;
  }
  static bool Has(const std::vector<std::string>& calls, const std::string& line) {
    for (const std::string& c : calls)
      if (c == line) return true;
    return false;
  }
  static int Count(const std::vector<std::string>& calls, const std::string& line) {
    int n = 0;
    for (const std::string& c : calls) n += c == line;
    return n;
  }
  // A timed present callback of `us` microseconds.
  void Present(int64_t us) {
    static int64_t counter = 0;
    auto read = [](int64_t* v) {
      *v = counter;
      return true;
    };
    CallbackTimingProbe probe;
    StartCallbackTimingProbeWith(&stats_, kTimingSlotPresent, &probe, read);
    counter += us;
    RecordCallbackTimingSampleWith(probe, read);
  }

  ig::ImGuiEntryPoints entries_{};
  CallbackTimingStats stats_{};
  SurfaceContext context_;
  OverlayState state_;
};

TEST_F(ControlSurfaceTest, AMissingRequiredEntryOrAnAddonNotReadyDrawsNothing) {
  const struct {
    const char* name;
    void (*clear)(ig::ImGuiEntryPoints&);
  } cases[] = {
      {"TextUnformatted", [](ig::ImGuiEntryPoints& e) { e.TextUnformatted = nullptr; }},
      {"TextWrappedV", [](ig::ImGuiEntryPoints& e) { e.TextWrappedV = nullptr; }},
      {"SeparatorText", [](ig::ImGuiEntryPoints& e) { e.SeparatorText = nullptr; }},
      {"Button", [](ig::ImGuiEntryPoints& e) { e.Button = nullptr; }},
      {"Checkbox", [](ig::ImGuiEntryPoints& e) { e.Checkbox = nullptr; }},
      {"Combo", [](ig::ImGuiEntryPoints& e) { e.Combo = nullptr; }},
      {"SliderFloat", [](ig::ImGuiEntryPoints& e) { e.SliderFloat = nullptr; }},
      {"CollapsingHeader", [](ig::ImGuiEntryPoints& e) { e.CollapsingHeader = nullptr; }},
      {"BeginChild", [](ig::ImGuiEntryPoints& e) { e.BeginChild = nullptr; }},
      {"EndChild", [](ig::ImGuiEntryPoints& e) { e.EndChild = nullptr; }},
  };
  state_.page = OverlayPage::kDiagnostics;
  for (const auto& c : cases) {
    entries_ = FullEntries();
    c.clear(entries_);
    EXPECT_TRUE(Draw().empty()) << c.name;
  }
  entries_ = FullEntries();
  context_.addon_init_state = 1;
  EXPECT_TRUE(Draw().empty());
  EXPECT_EQ(0u, stats_.frequency);  // the timing block was not touched either
  context_.addon_init_state = 2;
  EXPECT_FALSE(Draw().empty());
}

TEST_F(ControlSurfaceTest, PagePickerReachesDiagnosticsInWideAndCompactLayouts) {
  auto calls = Draw();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("begin_child ##qvn_main_panel", calls.front());
  EXPECT_EQ("end_child", calls.back());
  EXPECT_TRUE(Has(calls, "text Quorvane  /  VERSION 2.0"));
  EXPECT_TRUE(Has(calls, "begin_child ##qvn_page_body_0"));
  EXPECT_EQ(2, Count(calls, "end_child"));
  EXPECT_FALSE(Has(calls, std::string("checkbox ") + kTimingBox + " off"));

  // A click on the Diagnostics button shows the page in the same frame.
  g_clicks.push_back(kDiagnosticsButton);
  calls = Draw();
  EXPECT_TRUE(Has(calls, "text Present callback CPU timing"));
  EXPECT_TRUE(Has(calls, "text Measure QVN Present CPU cost (this session)"));
  EXPECT_TRUE(Has(calls, std::string("checkbox ") + kTimingBox + " off"));
  EXPECT_EQ(OverlayPage::kDiagnostics, state_.page);
  // The selected page's button wears the accent: three colours pushed and popped around it.
  EXPECT_TRUE(Has(Draw(), "pop_colour 3"));
  EXPECT_TRUE(Has(g_calls, "begin_child ##qvn_page_body_4"));

  // A small window is compact: the picker is a combo and there is no page body child.
  state_ = OverlayState{};
  g_region = ig::ImVec2{499, 740};
  g_combo_choice = 4;
  calls = Draw();
  EXPECT_TRUE(Has(calls, "combo ##qvn_page_picker"));
  EXPECT_TRUE(Has(calls, "tooltip Choose a settings page. Small windows scroll as one panel."));
  EXPECT_FALSE(Has(calls, "button Render##qvn_page_render"));
  EXPECT_EQ(1, Count(calls, "end_child"));
  EXPECT_TRUE(Has(calls, std::string("checkbox ") + kTimingBox + " off"));
  EXPECT_TRUE(state_.compact);
}

TEST_F(ControlSurfaceTest, TimingSwitchMeasuresAndRowsRefreshAfterFiveSeconds) {
  state_.page = OverlayPage::kDiagnostics;
  auto calls = Draw();
  EXPECT_FALSE(Has(calls, "text ReShade Present: collecting (5-second refresh)"));  // rows only while on
  EXPECT_EQ(0u, stats_.generation.load());
  Present(50);
  EXPECT_EQ(0u, stats_.slots[kTimingSlotPresent].count);  // timing off records nothing

  g_clicks.push_back(kTimingBox);
  calls = Draw();
  EXPECT_TRUE(Has(calls, std::string("checkbox ") + kTimingBox + " on"));
  EXPECT_NE(0u, stats_.generation.load());
  EXPECT_EQ(1000000u, stats_.frequency);
  EXPECT_TRUE(Has(calls, "text DXGI observer: collecting (5-second refresh)"));
  EXPECT_TRUE(Has(calls, "text ReShade Present: collecting (5-second refresh)"));
  EXPECT_TRUE(Has(calls, "text ReShade FinishPresent: collecting (5-second refresh)"));
  EXPECT_TRUE(Has(calls,
                  "text QVN callback CPU time only; excludes genuine Present and GPU execution. Percentiles are "
                  "approximate upper bounds. No per-frame logging or GPU readback."));

  for (int i = 0; i < 4; ++i) Present(10);
  Present(100);
  g_now += 4999;
  EXPECT_TRUE(Has(Draw(), "text ReShade Present: collecting (5-second refresh)"));
  g_now += 1;
  calls = Draw();
  EXPECT_TRUE(Has(calls,
                  "text ReShade Present: avg 28.00 us | p95 <= 100.00 us | p99 <= 100.00 us | max 100.00 us | "
                  "samples 5 | dropped 0"));
  EXPECT_TRUE(Has(calls, "text ReShade FinishPresent: collecting (5-second refresh)"));

  // Switching off stops the collection at once.
  g_clicks.push_back(kTimingBox);
  calls = Draw();
  EXPECT_TRUE(Has(calls, std::string("checkbox ") + kTimingBox + " off"));
  EXPECT_EQ(0u, stats_.generation.load());
  EXPECT_FALSE(Has(calls, "text ReShade Present: collecting (5-second refresh)"));
}

TEST_F(ControlSurfaceTest, AFaultingHostEntryEndsTheFrameButEndsTheChildrenBegun) {
  state_.page = OverlayPage::kDiagnostics;
  g_fault_on = "Present callback CPU timing";
  auto calls = Draw();
  EXPECT_FALSE(Has(calls, std::string("checkbox ") + kTimingBox + " off"));
  EXPECT_EQ(2, Count(calls, "end_child"));
  EXPECT_EQ("end_child", calls.back());
  // The next frame draws again.
  g_fault_on.clear();
  EXPECT_TRUE(Has(Draw(), std::string("checkbox ") + kTimingBox + " off"));
}

}  // namespace
