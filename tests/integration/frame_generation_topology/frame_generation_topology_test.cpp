// The Frame Generation topology transition end to end on the real Direct3D 12 device under Wine:
// the synthetic game (320x180 -> 640x360) evaluates DLSS through the hooked fake provider, the
// add-on (built with its testing seams) runs its 3.4-pass chain into the game's list, and every
// frame ends with the host's present and finish_present events on the fake host's swapchain,
// whose back buffer has the DLSS output size: after two frames it is the confirmed Present owner.
// The host then destroys the swapchain (a resize) and presents the replacement. Without native
// Frame Generation the destruction arms the transition and gates the chain, the drain proves the
// game's queue boundary, the replacement's finished Present releases the old graph under fences
// and settles, and the chain comes back on a graph created afresh. With the fake Streamline's
// Frame Generation loaded the destruction arms nothing and the chain goes on.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::Field;
using qvntest::NgxWorld;

struct GameRun {
  int exit_code = 0;
  std::vector<int> passes;         // per frame, from the read-back marks
  std::vector<std::string> live;   // per frame: "device=<n> feature18-handles=<n>"
  std::string log;
  std::string out;
  size_t LogCount(const std::string& text) const { return qvntest::CountOccurrences(log, text); }
};

// Frames 1..3, the host's destroy_swapchain, frames 4..9 on the replacement.
GameRun RunGame(const std::string& name, bool with_streamline) {
  NgxWorld world(name);
  world.AddChainModules();
  world.WriteFile("quorvane.cfg", qvntest::ChainConfig());
  std::vector<std::string> steps = {"d3d12:320x180->640x360", "other-device-mask"};
  if (with_streamline) {
    world.Add("streamline-frame\\sl.interposer.dll", "sl.interposer.dll");
    world.Add("streamline-frame\\sl.dlss_g.dll", "sl.dlss_g.dll");
    world.Add("streamline-frame\\sl.common.dll", "sl.common.dll");
    steps.push_back("sl-load:.");
  }
  steps.insert(steps.end(), {"ngx:nvngx_dlss.dll", "create:1", "host:ReShade64.dll", "host-load-addon",
                             "event:init_device:0xC000", "event:init_swapchain",
                             "wait-log:CP158 native-NGX entry hooks committed", "seam-copy-program", "picture",
                             "window", "back-buffer:640x360", "host-wraps-queue"});
  if (with_streamline) steps.insert(steps.end(), {"sl-resolve", "sl-options:0:1:1"});
  for (int k = 1; k <= 9; ++k) {
    const std::string f = "f" + std::to_string(k);
    if (k == 4) steps.push_back("event:destroy_swapchain");
    for (const std::string& s : {std::string("bind-state"), std::string("evaluate:0"), "present:" + f,
                                 std::string("event:present"), std::string("event:reshade_present"),
                                 std::string("event:finish_present"), "marks:" + f, std::string("live-objects")}) {
      steps.push_back(s);
    }
  }
  if (with_streamline) steps.push_back("sl-presence");
  GameRun run;
  run.exit_code = world.Run(steps);
  for (const std::string& line : world.Output()) {
    run.out += "  " + line + "\n";
    if (line.rfind("marks ", 0) == 0) run.passes.push_back(std::stoi("0" + Field(line, "passes")));
    if (line.rfind("live-objects ", 0) == 0) run.live.push_back(line.substr(line.find("device=")));
  }
  run.log = qvntest::ReadFileBytes(world.Dir() + "\\quorvane.log");
  return run;
}

TEST(FrameGenerationTopology, TheReplacedPresentOwnerIsDrainedCommittedAndSettledAndTheChainComesBack) {
  const GameRun run = RunGame("fg-topology", false);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  ASSERT_EQ(run.passes.size(), 9u) << run.out;
  EXPECT_EQ(run.passes[2], 4) << "the chain ran before the destruction\n" << run.out;
  for (const char* line :
       {"Frame Generation topology transition #1 armed at primary swapchain destruction: resize=no neural recording "
        "gated until the replacement Present",
        "Frame Generation pre-destruction drain complete: submitted_lists=",
        "Frame Generation replacement Present settled: neural pipeline=rearmed for lazy feature creation "
        "(desired_at_arm=enabled)"}) {
    EXPECT_EQ(run.LogCount(line), 1u) << line << "\n" << run.log;
  }
  EXPECT_EQ(run.LogCount("drain blocked"), 0u) << run.log;
  EXPECT_EQ(run.LogCount("standalone feature 18 release #1: ") , 1u) << run.log;
  EXPECT_EQ(run.LogCount(" fenced=yes"), 1u) << run.log;
  ASSERT_EQ(run.live.size(), 9u) << run.out;
  EXPECT_EQ(run.passes[3], 0) << "the first frame after the destruction is gated: the game's own output\n" << run.out;
  EXPECT_NE(run.live[3].find("feature18-handles=0"), std::string::npos)
      << "the replacement's finished Present released every feature-18 instance\n" << run.out;
  EXPECT_EQ(run.passes[4], 0) << "created afresh, first evaluation deferred\n" << run.out;
  for (size_t k = 5; k < 9; ++k) EXPECT_EQ(run.passes[k], 4) << "frame " << k + 1 << "\n" << run.out;
}

TEST(FrameGenerationTopology, WithNativeFrameGenerationTheDestructionArmsNothing) {
  const GameRun run = RunGame("fg-topology-streamline", true);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  ASSERT_EQ(run.passes.size(), 9u) << run.out;
  EXPECT_NE(run.out.find("sl-presence presence="), std::string::npos);
  EXPECT_EQ(run.out.find("sl-presence presence=none"), std::string::npos) << run.out;
  EXPECT_EQ(run.LogCount("Frame Generation topology"), 0u) << run.log;
  EXPECT_EQ(run.LogCount("pre-destruction drain"), 0u) << run.log;
  EXPECT_EQ(run.LogCount("CP159 native-FG presence=active"), 1u) << run.log;
  ASSERT_EQ(run.live.size(), 9u) << run.out;
  for (size_t k = 2; k < 9; ++k) {
    EXPECT_EQ(run.passes[k], 4) << "nothing is gated: frame " << k + 1 << "\n" << run.out;
    EXPECT_EQ(run.live[k], run.live[2]) << "nothing is released: frame " << k + 1;
  }
}

}  // namespace
