// The Direct3D 12 entry hooks in a game process: the synthetic Direct3D 12 game loads a fake NGX
// provider, then the host and the add-on; arming hooks the provider, and every later NGX call of
// the game goes through the add-on's thunks. A provider the game loads only after the add-on is
// found by the discovery worker and hooked the same way. The game must see exactly what it sees
// without the add-on: the same results, the same last-error values, the same crash.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::Field;
using qvntest::LinesStartingWith;
using qvntest::NgxWorld;

const std::vector<std::string> kArm = {"host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000",
                                       "event:init_swapchain"};
// Arming leaves the provider scan to the discovery worker's first pass: the calls wait for it.
const std::vector<std::string> kArmAndHook = {"host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000",
                                              "event:init_swapchain", "wait-log:CP158 native-NGX entry hooks committed"};

std::vector<std::string> Steps(bool with_addon, const std::vector<std::string>& calls) {
  std::vector<std::string> steps = {"d3d12", "ngx:nvngx_dlss.dll"};
  if (with_addon) steps.insert(steps.end(), kArmAndHook.begin(), kArmAndHook.end());
  steps.insert(steps.end(), calls.begin(), calls.end());
  return steps;
}

struct GameRun {
  int exit_code;
  std::vector<std::string> out;
  std::vector<std::string> record;
  std::vector<std::string> log;
};

GameRun RunGame(const std::string& name, bool with_addon, const std::vector<std::string>& calls,
                const std::string& variant = "full") {
  NgxWorld world(name + (with_addon ? "-addon" : "-plain"));
  world.AddProvider(variant, "nvngx_dlss.dll");
  if (with_addon) {
    world.Add("ReShade64.dll");
    world.Add("quorvane.addon64");
    // The neural pipeline stays off: an augmented evaluate that records neural work does not keep
    // the thread's last-error value, and these games check the thunks' pass-through.
    world.WriteFile("quorvane.cfg", "config_schema=13\r\nenabled=0\r\n");
  }
  GameRun run;
  run.exit_code = world.Run(Steps(with_addon, calls));
  run.out = world.Output();
  run.record = world.Record("nvngx_dlss.dll");
  run.log = qvntest::ReadTextLines(world.Dir() + "\\quorvane.log");
  return run;
}

// "<verb> result=... lasterror=..." of every NGX call line, in order.
std::vector<std::string> CallOutcomes(const std::vector<std::string>& out) {
  std::vector<std::string> outcomes;
  for (const std::string& line : out) {
    for (const char* verb : {"create ", "evaluate ", "evaluate_c ", "release "}) {
      if (line.rfind(verb, 0) == 0) {
        outcomes.push_back(std::string(verb) + "result=" + Field(line, "result") + " lasterror=" + Field(line, "lasterror"));
      }
    }
  }
  return outcomes;
}

bool LogHas(const GameRun& run, const std::string& text) {
  return std::any_of(run.log.begin(), run.log.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(D3D12NgxEntryHooks, TheGameSeesTheGenuineResultsAndLastErrorsThroughTheThunks) {
  const std::vector<std::string> calls = {
      "create",
      "script:evaluate#1:result=0xBAD00004,lasterror=87;evaluate#2:result=0x1,lasterror=0;"
      "evaluate#3:result=0xBAD0000E;evaluate_c:result=0xBAD00010,lasterror=31;release:lasterror=6",
      "evaluate",
      "lasterror:99",
      "evaluate",
      "evaluate",
      "evaluate_c",
      "evaluate:null",
      "release",
  };
  const GameRun plain = RunGame(qvntest::CurrentTestName(), false, calls);
  const GameRun hooked = RunGame(qvntest::CurrentTestName(), true, calls);
  ASSERT_EQ(0, plain.exit_code);
  ASSERT_EQ(0, hooked.exit_code);
  ASSERT_EQ(6u + 1u, CallOutcomes(plain.out).size());
  EXPECT_EQ(CallOutcomes(plain.out), CallOutcomes(hooked.out));

  // The calls went through the thunks of slot 0, and each entry was noted once.
  EXPECT_TRUE(LogHas(hooked, "CP158 native-NGX entry hooks committed for 1 canonical owner group(s)"));
  EXPECT_TRUE(LogHas(hooked, "CP158 native-NGX owner[0] PASS path="));
  for (const char* entry : {"Create", "Evaluate", "Evaluate_C", "Release"}) {
    const std::string line = std::string("CP106 native NGX callback observed: slot=0 entry=") + entry + ";";
    EXPECT_EQ(1, std::count_if(hooked.log.begin(), hooked.log.end(),
                               [&](const std::string& l) { return l.find(line) != std::string::npos; }))
        << entry;
  }
  // The provider was called once per game call, from the add-on's trampolines.
  EXPECT_EQ(LinesStartingWith(plain.record, "evaluate ").size(), LinesStartingWith(hooked.record, "evaluate ").size());
  for (const std::string& line : LinesStartingWith(hooked.record, "evaluate ")) {
    EXPECT_EQ("quorvane.addon64", Field(line, "caller")) << line;
  }
}

TEST(D3D12NgxEntryHooks, AProviderCrashReachesTheGameAsWithoutTheAddon) {
  const std::vector<std::string> calls = {"create", "script:evaluate:seh=0xC0000005", "evaluate"};
  const GameRun plain = RunGame(qvntest::CurrentTestName(), false, calls);
  const GameRun hooked = RunGame(qvntest::CurrentTestName(), true, calls);
  EXPECT_EQ(static_cast<int>(0xC0000005), plain.exit_code);
  EXPECT_EQ(plain.exit_code, hooked.exit_code);
  EXPECT_EQ(LinesStartingWith(plain.out, "unhandled-exception"), LinesStartingWith(hooked.out, "unhandled-exception"));
  EXPECT_TRUE(LogHas(hooked, "CP106 native NGX callback observed: slot=0 entry=Evaluate;"));
}

TEST(D3D12NgxEntryHooks, OneFunctionUnderBothEvaluateNamesIsServedByTheEvaluateThunk) {
  const std::vector<std::string> calls = {
      "create", "script:evaluate#1:result=0xBAD00008,lasterror=11;evaluate#2:result=0x1,lasterror=12", "evaluate",
      "evaluate_c", "release"};
  const GameRun plain = RunGame(qvntest::CurrentTestName(), false, calls, "alias");
  const GameRun hooked = RunGame(qvntest::CurrentTestName(), true, calls, "alias");
  ASSERT_EQ(0, plain.exit_code);
  ASSERT_EQ(0, hooked.exit_code);
  EXPECT_EQ(CallOutcomes(plain.out), CallOutcomes(hooked.out));
  EXPECT_TRUE(LogHas(hooked, "CP158 native-NGX entry hooks committed for 1 canonical owner group(s)"));
  EXPECT_TRUE(LogHas(hooked, "CP106 native NGX callback observed: slot=0 entry=Evaluate;"));
  EXPECT_FALSE(LogHas(hooked, "entry=Evaluate_C")) << "no separate EvaluateFeature_C detour";
}

TEST(D3D12NgxEntryHooks, AProviderLoadedAfterTheAddonIsHookedByTheDiscoveryWorker) {
  // nvngx.dll forwards every entry into qvn_ngx_target.dll, which owns the code and is the module
  // that gets hooked. Arming finds no provider; the game's first lookup loads the module the
  // entries forward into, whose DLL notification wakes the worker; its pass discovers and hooks it
  // while the game waits.
  const std::vector<std::string> calls = {
      "create", "script:evaluate#1:result=0xBAD00004,lasterror=87;evaluate_c:result=0x1,lasterror=31", "evaluate",
      "evaluate", "evaluate_c", "release"};
  auto run = [&](bool with_addon) {
    NgxWorld world(qvntest::CurrentTestName() + (with_addon ? "-addon" : "-plain"));
    world.AddProvider("target", "qvn_ngx_target.dll");
    world.AddProvider("forward_all", "nvngx.dll");
    std::vector<std::string> steps = {"d3d12"};
    if (with_addon) {
      world.Add("ReShade64.dll");
      world.Add("quorvane.addon64");
      world.WriteFile("quorvane.cfg", "config_schema=13\r\nenabled=0\r\n");  // pass-through only
      steps.insert(steps.end(), kArm.begin(), kArm.end());
    }
    steps.push_back("ngx:nvngx.dll");
    steps.push_back("resolve:NVSDK_NGX_D3D12_CreateFeature");
    if (with_addon) steps.push_back("wait-log:CP158 native-NGX entry hooks committed");
    steps.insert(steps.end(), calls.begin(), calls.end());
    GameRun r;
    r.exit_code = world.Run(steps);
    r.out = world.Output();
    r.record = world.Record("qvn_ngx_target.dll");
    r.log = qvntest::ReadTextLines(world.Dir() + "\\quorvane.log");
    return r;
  };
  const GameRun plain = run(false);
  const GameRun hooked = run(true);
  ASSERT_EQ(0, plain.exit_code);
  ASSERT_EQ(0, hooked.exit_code);
  ASSERT_EQ(5u, CallOutcomes(plain.out).size());
  EXPECT_EQ(CallOutcomes(plain.out), CallOutcomes(hooked.out));

  const auto committed = std::count_if(hooked.log.begin(), hooked.log.end(), [](const std::string& line) {
    return line.find("CP158 native-NGX entry hooks committed for 1 canonical owner group(s), decisiveTier=2 "
                     "retainedModules=2;") != std::string::npos;
  });
  EXPECT_EQ(1, committed) << "one generation, holding the forwarder and the module that owns the code";
  EXPECT_TRUE(LogHas(hooked, "qvn_ngx_target.dll owner="));
  for (const char* entry : {"Create", "Evaluate", "Evaluate_C", "Release"}) {
    EXPECT_TRUE(LogHas(hooked, std::string("CP106 native NGX callback observed: slot=0 entry=") + entry + ";"))
        << entry;
  }
  const auto evaluates = LinesStartingWith(hooked.record, "evaluate ");
  ASSERT_EQ(LinesStartingWith(plain.record, "evaluate ").size(), evaluates.size());
  for (const std::string& line : evaluates) EXPECT_EQ("quorvane.addon64", Field(line, "caller")) << line;
}

}  // namespace
