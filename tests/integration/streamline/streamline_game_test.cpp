// A Streamline game under the add-on: the synthetic Direct3D 12 game loads the fake Streamline,
// resolves the DLSS-G setter and getter once, sets options, queries the state and tags its
// textures. Every call must return to the game what it returns without the add-on, with the
// game's own arguments reaching Streamline; in FULL the observers record what the calls carried,
// in AUTO nothing is attached and only the control surface is reported; a DLSS-G plug-in without
// its sl.common.dll is never wrapped.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::NgxWorld;

// Selects both what is put beside the game and the hook mode: kNone adds no add-on at all, kFull
// writes hook_mode=1 and kAuto hook_mode=3.
enum class Addon { kNone, kFull, kAuto };

// What one run leaves behind: the exit code, the game's output lines and the lines of
// quorvane.log. The tests compare runs through these alone.
struct GameRun {
  int exit_code = 0;
  std::vector<std::string> out;
  std::vector<std::string> log;
};

// Order matters. The fake's result 25 and last error 87 are set just before `sl-options:0:2`, so
// only that call fails, and both go back to 0 so that the closing Off succeeds. `hudless,hudless`
// names one type twice in a single call, which gives the ambiguous-tag case.
const std::vector<std::string> kCalls = {
    "sl-resolve", "sl-options:0:1:1", "sl-fake:frames_presented=2", "sl-state:0",
    "sl-tag:0:depth,motion,hudless", "sl-tag-frame:0:hudless,backbuffer", "sl-tag:0:hudless,hudless",
    "sl-fake:set_result=25", "sl-fake:set_last_error=87", "sl-options:0:2", "sl-fake:set_result=0",
    "sl-fake:set_last_error=0", "sl-options:0:0"};

// `folder` of bin\ gives sl.interposer.dll, `plugins` gives sl.dlss_g.dll (and sl.common.dll
// unless `without_common`).
GameRun RunGame(const std::string& name, Addon addon, const std::string& folder, const std::string& plugins,
                bool without_common, const std::vector<std::string>& calls, const std::string& wait) {
  NgxWorld world(name);
  world.Add(folder + "\\sl.interposer.dll", "sl.interposer.dll");
  world.Add(plugins + "\\sl.dlss_g.dll", "sl.dlss_g.dll");
  if (!without_common) world.Add(plugins + "\\sl.common.dll", "sl.common.dll");
  // Streamline is loaded before the host and the add-on, so the add-on meets a game that already
  // has it in the process.
  std::vector<std::string> steps = {"d3d12", "sl-load:."};
  if (addon != Addon::kNone) {
    world.Add("ReShade64.dll");
    world.Add("quorvane_seams.addon64", "quorvane.addon64");
    world.WriteFile("quorvane.cfg", addon == Addon::kFull ? "config_schema=13\r\nhook_mode=1\r\n"
                                                          : "config_schema=13\r\nhook_mode=3\r\n");
    // The wait comes last here, ahead of the game's calls, so resolving and setting options start
    // only once the log shows the add-on has got as far as `wait`. Without it the calls could run
    // before the observers are there.
    steps.insert(steps.end(), {"host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000",
                               "event:init_swapchain", "wait-log:" + wait});
  }
  steps.insert(steps.end(), calls.begin(), calls.end());
  // Asked after the calls, so it reports the presence left by the last of them.
  if (addon != Addon::kNone) steps.push_back("sl-presence");
  GameRun run;
  run.exit_code = world.Run(steps);
  run.out = world.Output();
  run.log = qvntest::ReadTextLines(world.Dir() + "\\quorvane.log");
  return run;
}

std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    for (const std::string& p : prefixes) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // The break keeps a line from being added twice when several prefixes fit.
      if (line.rfind(p, 0) == 0) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  // Adds one per line that contains the text, however often it occurs there.
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// The trailing spaces keep "sl-tag " from also matching "sl-tag-frame" lines.
const std::vector<std::string> kResultLines = {"sl-options ", "sl-state ", "sl-tag ", "sl-tag-frame "};

TEST(StreamlineGame, FullObservesEveryCallAndAutoAttachesNothingWithTheGameSeeingTheSameResults) {
  // The run without the add-on is the reference for the two others, which make the same calls.
  const GameRun plain = RunGame("streamline-plain", Addon::kNone, "streamline-frame", "streamline-frame", false,
                                kCalls, "");
  const GameRun full = RunGame("streamline-full", Addon::kFull, "streamline-frame", "streamline-frame", false, kCalls,
                               "get_state=yes");
  const GameRun automatic = RunGame("streamline-auto", Addon::kAuto, "streamline-frame", "streamline-frame", false,
                                    kCalls, "Streamline DLSS-G control surface detected");
  ASSERT_EQ(0, plain.exit_code);
  ASSERT_EQ(0, full.exit_code);
  ASSERT_EQ(0, automatic.exit_code);

  const std::vector<std::string> expected = Starting(plain.out, kResultLines);
  // Three sl-options, one sl-state, two sl-tag and one sl-tag-frame make 7. The fixed count also
  // stops empty outputs from comparing equal below.
  ASSERT_EQ(7u, expected.size());
  // Checked on the plain run only; the equality checks below carry it over to the other two.
  EXPECT_EQ(0u, Count(expected, "fake-args=other"));
  EXPECT_EQ(1u, Count(expected, "mode=2 frames=1 result=25 lasterror=87 "));
  EXPECT_EQ(expected, Starting(full.out, kResultLines)) << "results, last errors and arguments as without the add-on";
  EXPECT_EQ(expected, Starting(automatic.out, kResultLines));

  // Only the setter resolves to the add-on. The getter stays the plug-in's own, yet its query is
  // still logged below, so observing it does not depend on handing the game another address.
  EXPECT_EQ(1u, Count(full.out, "sl-resolve name=slDLSSGSetOptions result=0 lasterror=1234 module=quorvane.addon64"));
  EXPECT_EQ(1u, Count(full.out, "sl-resolve name=slDLSSGGetState result=0 lasterror=1234 module=sl.dlss_g.dll"));
  // Each line must appear exactly once. The failed mode 2 call takes no topology number: mode 1 is
  // topology 1 and the final Off is topology 2. Its result 25 is logged as 0x00000019.
  for (const char* line : {"Streamline ResourceTag handoff installed: legacy=yes frame=yes",
                           "Streamline DLSS-G option boundary wrapped: resolver_calls=1 feature=1000",
                           "option observed after native success: topology=1 viewport=0 mode=1 generatedFramesRequested=1",
                           "option observed after native success: topology=2 viewport=0 mode=0",
                           "game query observed: viewport=0 status=0x00000000 numFramesActuallyPresented=2",
                           "color-tag handoff observed: api=slSetTag viewport=0 type=HUDLessColor",
                           "Streamline Frame Generation color tags were ambiguous",
                           "Streamline Frame Generation option change failed: result=0x00000019"}) {
    EXPECT_EQ(1u, Count(full.log, line)) << line;
  }
  EXPECT_EQ(1u, Count(full.out, "sl-presence presence=pipeline-capable reason=4 ")) << "switched off: Off resume";

  EXPECT_EQ(1u, Count(automatic.out, "sl-resolve name=slDLSSGSetOptions result=0 lasterror=1234 module=sl.dlss_g.dll"));
  // The counts are unsigned, so a sum of 0 means that each of the three is 0.
  EXPECT_EQ(0u, Count(automatic.log, "observer installed") + Count(automatic.log, "handoff installed") +
                    Count(automatic.log, "option observed"));
  EXPECT_EQ(1u, Count(automatic.out, "sl-presence presence=pipeline-capable reason=1 evidence=0x01"));
}

// The interposer of the older SDK line (no slSetTagForFrame) with a DLSS-G plug-in whose
// sl.common.dll is not loaded: the tag observer is attached, the plug-in's setter is left to the
// game.
TEST(StreamlineGame, APluginWithoutItsCommonSiblingIsNeverWrapped) {
  const std::vector<std::string> calls = {"sl-resolve", "sl-options:0:1:1", "sl-tag:0:hudless",
                                          "sl-tag-frame:0:hudless"};
  const GameRun plain = RunGame("streamline-lone-plain", Addon::kNone, "streamline", "streamline-lone", true, calls, "");
  // Waiting for the tag observer's own line proves the add-on was at work, so the missing option
  // lines below mean the setter was left alone and not that nothing had started.
  const GameRun full = RunGame("streamline-lone-full", Addon::kFull, "streamline", "streamline-lone", true, calls,
                               "Streamline ResourceTag handoff installed: legacy=yes frame=unavailable");
  ASSERT_EQ(0, plain.exit_code);
  ASSERT_EQ(0, full.exit_code);
  EXPECT_EQ(Starting(plain.out, kResultLines), Starting(full.out, kResultLines));
  // The game still tries the per-frame tag call, and the add-on must not make the absent export
  // appear.
  EXPECT_EQ(1u, Count(full.out, "sl-tag-frame export=missing"));
  EXPECT_EQ(1u, Count(full.out, "sl-resolve name=slDLSSGSetOptions result=0 lasterror=1234 module=sl.dlss_g.dll"));
  EXPECT_EQ(0u, Count(full.log, "option boundary wrapped") + Count(full.log, "option observed"));
  EXPECT_EQ(1u, Count(full.log, "color-tag handoff observed: api=slSetTag"));
}

}  // namespace
