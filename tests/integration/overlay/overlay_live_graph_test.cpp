// The Diagnostics page in a game whose neural chain runs: the synthetic Direct3D 12 game evaluates
// DLSS through the hooked fake provider, the add-on (with its testing seams) records its chain
// through the fake feature-18 runtime, and the fake host draws the control surface. What the page
// shows of the live graph and the attachment comes from the add-on's own published words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::LinesStartingWith;
using qvntest::NgxWorld;

const char kConfig[] = "config_schema=13\r\nhook_mode=1\r\nenabled=1\r\npasses=2\r\nlayers=2\r\n";
const std::string kRefreshButton = "imgui button label=Refresh neural pipeline##qvn_refresh_contract";
const std::string kNoContract = "imgui text=No Quorvane-owned neural contract is active.";

struct Drawn {
  std::vector<std::string> record;  // the fake host's
  std::string log;                  // the add-on's
  std::vector<std::string> game;    // the game's output
  std::string output;               // the same, for messages
};

// `frames` augmented frames, then the Diagnostics page drawn twice (with `extra` clicks queued
// before the second draw).
Drawn DrawDiagnosticsAfter(const std::string& name, int frames, const std::vector<std::string>& extra = {},
                           const std::vector<std::string>& before_draw = {}) {
  NgxWorld world(name);
  world.AddChainModules();
  world.WriteFile("quorvane.cfg", kConfig);
  std::vector<std::string> steps = {"d3d12:320x180->640x360", "other-device-mask", "ngx:nvngx_dlss.dll", "create:1",
                                    "host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000",
                                    "event:init_swapchain", "wait-log:CP158 native-NGX entry hooks committed",
                                    "seam-copy-program", "picture"};
  for (int k = 1; k <= frames; ++k) {
    for (const std::string& s : {std::string("bind-state"), std::string("evaluate:0"), "present:f" + std::to_string(k)})
      steps.push_back(s);
    steps.push_back("marks:f" + std::to_string(k));
  }
  steps.insert(steps.end(), before_draw.begin(), before_draw.end());
  for (const char* s : {"imgui-region:860x740", "imgui-click:Diagnostics##qvn_page_diagnostics", "draw-overlays"})
    steps.push_back(s);
  steps.insert(steps.end(), extra.begin(), extra.end());
  steps.push_back("draw-overlays");
  steps.push_back("host-unload-addon");
  Drawn drawn;
  EXPECT_EQ(0, world.Run(steps));
  drawn.record = world.Record("ReShade64.dll");
  drawn.log = qvntest::ReadFileBytes(world.Dir() + "\\quorvane.log");
  drawn.game = world.Output();
  for (const std::string& line : drawn.game) drawn.output += "  " + line + "\n";
  return drawn;
}

// The chain's frames: at least one carried the passes (the graph exists from then on).
bool ChainRan(const Drawn& d) {
  for (const std::string& line : LinesStartingWith(d.game, "marks "))
    if (line.find(" passes=0") == std::string::npos) return true;
  return false;
}

}  // namespace

// Without a frame no graph exists: the page says so and offers no refresh. After a few frames
// of the chain the graph is live: the refresh button is drawn on every draw, a click on it
// requests the rebuild, and the attachment lines count the hooked provider and the live binding.
TEST(OverlayLiveGraph, TheRefreshButtonShowsOnlyWhileTheAddonsGraphIsLive) {
  const Drawn idle = DrawDiagnosticsAfter(qvntest::CurrentTestName() + "_idle", 0);
  EXPECT_EQ(2u, LinesStartingWith(idle.record, kNoContract).size()) << idle.output;
  EXPECT_TRUE(LinesStartingWith(idle.record, kRefreshButton).empty());

  const Drawn live = DrawDiagnosticsAfter(qvntest::CurrentTestName() + "_live", 4,
                                          {"imgui-click:Refresh neural pipeline##qvn_refresh_contract"});
  ASSERT_TRUE(ChainRan(live)) << live.output;
  EXPECT_TRUE(LinesStartingWith(live.record, kNoContract).empty());
  const auto buttons = LinesStartingWith(live.record, kRefreshButton);
  ASSERT_EQ(2u, buttons.size()) << live.output;
  EXPECT_EQ(kRefreshButton + " clicked=0", buttons[0]);
  EXPECT_EQ(kRefreshButton + " clicked=1", buttons[1]);
  EXPECT_EQ(1u, qvntest::CountOccurrences(live.log, "manual neural contract refresh requested from UI"));

  // The hook generation's one provider set and the registry's live binding of it.
  const auto hook_mode = LinesStartingWith(live.record, "imgui text=Hook Mode: FULL | Graphics API: ");
  ASSERT_EQ(2u, hook_mode.size());
  EXPECT_NE(std::string::npos, hook_mode[0].find("| NGX Providers: 1 | Active: 1")) << hook_mode[0];
  const auto idle_hook_mode = LinesStartingWith(idle.record, "imgui text=Hook Mode: FULL | Graphics API: ");
  ASSERT_EQ(2u, idle_hook_mode.size());
  EXPECT_NE(std::string::npos, idle_hook_mode[0].find("| NGX Providers: 1 | Active: 0")) << idle_hook_mode[0];

  // The registry: the host's swapchain from the start, the device once an evaluate named it, and
  // then, with the feature bound to it, the full attachment.
  EXPECT_EQ(2u, LinesStartingWith(idle.record, "imgui text=Waiting / Attachment: hooks ready; reconciling ownership").size());
  EXPECT_EQ(2u, LinesStartingWith(live.record, "imgui text=Ready / Attachment: FULLY ATTACHED").size());
  const std::string kStreamline = "imgui text=Streamline: waiting | Native API: unavailable | Factories: 0 | Devices: ";
  EXPECT_EQ(2u, LinesStartingWith(idle.record, kStreamline + "0 | Queues: 0 | Swapchains: 1").size());
  EXPECT_EQ(2u, LinesStartingWith(live.record, kStreamline + "1 | Queues: 0 | Swapchains: 1").size());
}

// A game that creates Frame Generation (feature 11) after the hooks and evaluates it once: the
// create counter, the registered handle's presence and the pass-through evaluate count reach the
// Frame Generation lines of the page and the banner; without the feature none of them shows.
TEST(OverlayLiveGraph, AFrameGenerationFeatureTheGameCreatedReachesTheFrameGenerationLines) {
  const std::vector<std::string> open = {"imgui-click:Native DLSS & frame generation###qvn_native_runtime_details"};
  const Drawn fg = DrawDiagnosticsAfter(qvntest::CurrentTestName() + "_fg", 0, {}, {"create:11", "evaluate:1", open[0]});
  const Drawn none = DrawDiagnosticsAfter(qvntest::CurrentTestName() + "_none", 0, {}, open);
  struct Row {
    std::string line;
    size_t with_fg, without;
  } rows[] = {
      {"imgui text=DLSS-G detected this session.", 2, 0},
      {"imgui text=Waiting / FG detected; waiting for game options.", 2, 0},
      {"imgui text=Waiting / Frame Generation is active; waiting for the first QVN base frame.", 2, 0},
      {"imgui text=Frame Generation: feature 11 detected and forwarded untouched; waiting for an enabled "
       "SetOptions/Evaluate contract.",
       2, 0},
      {"imgui text=FG proof: requested=NO generatedFrames=0 | SetOptions=0/0 last=0x00000000 | native evaluates=1 | "
       "FG boundary owned by NVIDIA",
       2, 0},
      {"imgui text=Waiting / No native DLSS detected yet.", 2, 2},  // the header is open in both
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.with_fg, LinesStartingWith(fg.record, row.line).size()) << row.line << "\n" << fg.output;
    EXPECT_EQ(row.without, LinesStartingWith(none.record, row.line).size()) << row.line;
  }
}
