// The control surface in a game process, drawn through the fake host's ImGui table: the host's
// record holds every text, button and checkbox the add-on drew.
#include <gtest/gtest.h>

#include <regex>

#include "tests/integration/scenario.h"

using qvntest::LinesStartingWith;
using qvntest::Scenario;

namespace {

const std::string kTimingBox = "imgui checkbox label=##Measure QVN Present CPU cost (this session)";

std::vector<std::string> Frame(const std::vector<std::string>& steps) {
  std::vector<std::string> all = {"host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000",
                                  "event:init_command_queue", "event:init_swapchain", "imgui-region:860x740"};
  all.insert(all.end(), steps.begin(), steps.end());
  all.push_back("host-unload-addon");
  return all;
}

}  // namespace

TEST(OverlayTiming, SwitchedOnFromTheDiagnosticsPageItReportsThePresentsAfterFiveSeconds) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(Frame({"event:present", "event:finish_present",  // before timing is on: not counted
                            "imgui-click:Diagnostics##qvn_page_diagnostics",
                            "imgui-click:Measure QVN Present CPU cost (this session)", "draw-overlays",
                            "event:present", "event:finish_present", "event:present", "event:finish_present",
                            "event:present", "event:finish_present", "sleep:5100", "draw-overlays"})));
  const auto record = s.Record();
  const auto boxes = LinesStartingWith(record, kTimingBox);
  ASSERT_EQ(2u, boxes.size());
  EXPECT_EQ(kTimingBox + " value=1 clicked=1", boxes[0]);
  EXPECT_EQ(kTimingBox + " value=1 clicked=0", boxes[1]);
  EXPECT_EQ(1u, LinesStartingWith(record, "imgui button label=Diagnostics##qvn_page_diagnostics clicked=1").size());

  // First draw: the rows wait for the refresh; the second shows the three timed Presents.
  EXPECT_EQ(2u, LinesStartingWith(record, "imgui text=DXGI observer: collecting (5-second refresh)").size());
  EXPECT_EQ(1u, LinesStartingWith(record, "imgui text=ReShade Present: collecting (5-second refresh)").size());
  const std::regex row(
      "imgui text=ReShade (Present|FinishPresent): avg [0-9]+\\.[0-9]{2} us \\| p95 <= [0-9]+\\.[0-9]{2} us \\| "
      "p99 <= [0-9]+\\.[0-9]{2} us \\| max [0-9]+\\.[0-9]{2} us \\| samples 3 \\| dropped 0");
  int rows = 0;
  for (const std::string& line : record) rows += std::regex_match(line, row);
  EXPECT_EQ(2, rows);
  // Every child the surface began was ended.
  EXPECT_EQ(LinesStartingWith(record, "imgui begin_child").size(), LinesStartingWith(record, "imgui end_child").size());
}

TEST(OverlayTiming, AHostTableWithoutBeginChildDrawsNothing) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  // BeginChild (offset 40) is not needed to register the overlay, but the surface cannot draw
  // without it.
  auto steps = Frame({"imgui-click:Diagnostics##qvn_page_diagnostics",
                      "imgui-click:Measure QVN Present CPU cost (this session)", "draw-overlays", "draw-overlays"});
  steps.insert(steps.begin() + 1, "imgui-null:40");
  ASSERT_EQ(0, s.Run(steps));
  const auto record = s.Record();
  EXPECT_EQ(1u, LinesStartingWith(record, "register_overlay title=Quorvane Version 2.0###quorvane_control_surface_cp104").size());
  EXPECT_EQ(2u, LinesStartingWith(s.GameOutput(), "overlays drawn=1").size());
  EXPECT_TRUE(LinesStartingWith(record, "imgui ").empty());
}
