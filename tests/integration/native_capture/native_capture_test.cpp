// The synthetic Direct3D 12 game evaluates DLSS with its real textures (colour, output, depth,
// motion vectors, exposure and the bias-current-colour mask) on the real device, through the
// hooked provider. A feature created before the add-on hooked the provider is adopted at its
// first evaluate; the capture's own lines appear when the game leaves a key out; the game gets
// the genuine result and last-error value every time, and the provider sees the game's textures.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::Field;
using qvntest::LinesStartingWith;
using qvntest::NgxWorld;

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

TEST(NativeCapture, AGamesEvaluateIsAdoptedAndCapturedWhileTheGameGetsTheGenuineResult) {
  NgxWorld world(qvntest::CurrentTestName());
  world.AddProvider("full", "nvngx_dlss.dll");
  world.Add("ReShade64.dll");
  world.Add("quorvane.addon64");
  // The neural pipeline stays off (the adoption and the capture do not depend on it): an evaluate
  // that records neural work does not keep the thread's last-error value.
  world.WriteFile("quorvane.cfg", "config_schema=13\r\nenabled=0\r\n");
  const std::vector<std::string> steps = {
      "d3d12", "ngx:nvngx_dlss.dll", "create:1",  // before the add-on: an untracked feature
      "host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000", "event:init_swapchain",
      "wait-log:CP158 native-NGX entry hooks committed",
      "evaluate:0",                                      // adopted
      "evaluate:0",                                      // tracked and captured
      "param:MV.Scale.Y=none", "evaluate:0",             // the motion-scale fallback
      "params-default", "param:DLSS.Input.Bias.Current.Color.Subrect.Base.Y=none", "evaluate:0",  // mask refused
      "params-default", "param:DLSSG.EnableInterp=i:1", "create:1", "evaluate:1",  // tracked, captured
  };
  ASSERT_EQ(0, world.Run(steps));
  const auto out = world.Output();
  const auto record = world.Record("nvngx_dlss.dll");
  const auto log = qvntest::ReadTextLines(world.Dir() + "\\quorvane.log");

  const auto evaluates = LinesStartingWith(out, "evaluate ");
  ASSERT_EQ(5u, evaluates.size());
  for (const std::string& line : evaluates) {
    EXPECT_EQ("0x00000001", Field(line, "result")) << line;
    EXPECT_EQ("1234", Field(line, "lasterror")) << "the genuine last-error value: " << line;
  }
  const auto genuine = LinesStartingWith(record, "evaluate ");
  ASSERT_EQ(5u, genuine.size()) << "every evaluate reached the provider";
  const auto resources = LinesStartingWith(out, "resources ");
  ASSERT_EQ(1u, resources.size());
  for (const std::string& line : genuine) {
    EXPECT_EQ(Field(resources[0], "color"), Field(line, "Color")) << line;
    EXPECT_EQ(Field(resources[0], "output"), Field(line, "Output")) << line;
  }

  const auto adopted = Matching(log, "standalone native DLSS lazily adopted from Evaluate #1: handle=");
  ASSERT_EQ(1u, adopted.size());
  EXPECT_NE(std::string::npos, adopted[0].find("gameMode=Quality game=64x64->128x128 "
                                               "node_masks=(0x1,0x1) flags=0xA"))
      << adopted[0];
  EXPECT_EQ(1u, Matching(log, "native DLSS omitted MV.Scale.Y; using Reno-compatible render-size motion fallback "
                              "(1.000,64.000) for render=64x64")
                    .size());
  EXPECT_EQ(1u, Matching(log, "native DLSS bias-current-colour mask rejected: only one subrect origin coordinate was "
                              "supplied; active guide=64x64, continuing without it")
                    .size());
  EXPECT_EQ(1u, Matching(log, "standalone native DLSS create #1:").size()) << "the second create is tracked";
}

}  // namespace
