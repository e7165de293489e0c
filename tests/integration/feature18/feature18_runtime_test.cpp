// The feature-18 runtime in a process of its own under Wine, on a real Direct3D 12 device: the
// isolated route's failure table (each failure logged once, latched, nothing loaded again), the
// native game-core route and its hook-mode gate, the capability map it owns (asked for once,
// checked by what it reads, destroyed when the route ends), and a pair of owner and three private
// passes created, evaluated once and released through the fake runtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/scenario.h"

namespace {

using qvntest::CountOccurrences;
using qvntest::LinesStartingWith;
using qvntest::Scenario;

// One scenario folder in which the probe program runs. A test first adds the modules and script
// files it wants, then calls Run, then reads what the run left behind: the probe's own output and
// the record kept for each module. A module that isn't added is simply absent, which is how the
// missing-file cases are made.
struct ProbeWorld {
  explicit ProbeWorld(const std::string& name) : scenario(name) { scenario.Add("qvn_feature18_probe.exe"); }
  void AddRuntime() { scenario.Add("ngx\\dlssnr\\nvngx_dlssnr.dll", "nvngx_dlssnr.dll"); }
  // The variant picks only the source folder; the bridge lands in the scenario under the same name
  // whichever is taken. "foreign_export" therefore takes
  // ngx\bridge\foreign_export\quorvane-nvngx.dll and still appears as quorvane-nvngx.dll, so the
  // probe can't tell variants apart by file name.
  void AddBridge(const std::string& variant = "full") {
    scenario.Add("ngx\\bridge\\" + variant + "\\quorvane-nvngx.dll", "quorvane-nvngx.dll");
  }
  void AddProvider() { scenario.Add("ngx\\full\\nvngx_dlss.dll", "nvngx_dlss.dll"); }
  // Binary mode writes the text byte for byte, without turning \n into \r\n. The ASSERT needs a
  // void function and leaves only this helper: the failure is recorded, but the calling test
  // carries on to its next statement.
  void Write(const std::string& file, const std::string& text) {
    FILE* f = std::fopen((scenario.Dir() + "\\" + file).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // Gives back the probe's exit code. Tests assert 0 before they read any output, so a probe that
  // crashed or refused its arguments isn't mistaken for a route that answered wrongly.
  int Run(const std::vector<std::string>& arguments) {
    return qvntest::RunProgramInFolder(scenario.Dir(), "qvn_feature18_probe.exe", arguments);
  }
  // Split into lines for picking out one line by its prefix; OutText keeps the same file whole for
  // substring searches and for counting occurrences.
  std::vector<std::string> Out() const { return qvntest::ReadTextLines(scenario.Dir() + "\\probe.out.txt"); }
  std::string OutText() const { return qvntest::ReadFileBytes(scenario.Dir() + "\\probe.out.txt"); }
  std::vector<std::string> Record(const std::string& module) const { return scenario.Record(module); }
  Scenario scenario;
};

// Each row breaks one step of the isolated route and names the log line that step must produce.
// The probe asks for the route twice in one process, so the latch shows in the second answer and
// in the line count together.
TEST(Feature18Runtime, EveryIsolatedRouteFailureIsLoggedOnceLatchedAndNotRetried) {
  // An empty string switches a column off: no bridge is added, or no script file is written for
  // that module. The runtime is left out through its bool instead.
  struct Case {
    const char* name;
    bool runtime;
    const char* bridge;  // "" none
    const char* runtime_script;
    const char* bridge_switches;
    // Passed to the probe as an extra argument, because this failure isn't scripted through either
    // module.
    bool fail_map;
    // Matched as a substring that must occur exactly once. The two "is missing: " texts stop
    // before the path, whose ending is checked separately below.
    const char* line;
  };
  // Everything a row doesn't break is left working, so the expected line points at one step. Where
  // a script sets a result, the log must show that same value with its name:
  // init:result=0xBAD00000 has to come back as "result=0xBAD00000 Fail".
  const Case cases[] = {
      {"runtime_missing", false, "full", "", "", false, "standalone local DLSSNR runtime is missing: "},
      {"bridge_missing", true, "", "", "", false, "standalone initialization bridge is missing: "},
      {"export_outside", true, "foreign_export", "", "", false, "standalone direct DLSSNR/bridge export validation failed"},
      {"init_ext", true, "full", "init:result=0xBAD00000", "", false,
       "standalone direct DLSSNR Init_Ext failed: app=0x876232C sdk=0x15 result=0xBAD00000 Fail"},
      {"configure", true, "full", "", "configure=0", false, "standalone direct DLSSNR feature bridge configuration failed"},
      {"map", true, "full", "", "", true, "standalone private NGX parameter map allocation failed"},
      {"populate", true, "full", "populate:result=0xBAD00001", "", false,
       "standalone direct DLSSNR parameter population failed: result=0xBAD00001 FeatureNotSupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name is part of the scenario name, so that modules and scripts set up for one row
    // are kept apart from those of the next.
    ProbeWorld world(std::string("Feature18Runtime.Failure_") + c.name);
    if (c.runtime) world.AddRuntime();
    // Looks at the first character: for "" that is the terminating zero, and the step is skipped.
    if (*c.bridge) world.AddBridge(c.bridge);
    if (*c.runtime_script) world.Write("nvngx_dlssnr.dll.script.txt", c.runtime_script);
    if (*c.bridge_switches) world.Write("quorvane-nvngx.dll.script.txt", c.bridge_switches);
    std::vector<std::string> arguments = {"ensure", "1", "4"};
    if (c.fail_map) arguments.push_back("fail-map");
    // A route that can't start is still a successful probe run, so the exit code is 0 in these
    // failing rows too. A failed ASSERT here ends the whole test, and the remaining rows don't
    // run.
    ASSERT_EQ(world.Run(arguments), 0);
    const std::string out = world.OutText();
    EXPECT_NE(out.find("ensure first ready=0 state=-1 route=0"), std::string::npos) << out;
    // The second answer alone wouldn't prove the latch, since a fresh attempt would fail the same
    // way. The count of one below does: a repeated attempt would have logged its line again.
    EXPECT_NE(out.find("ensure second ready=0 state=-1 route=0"), std::string::npos) << out;
    EXPECT_EQ(CountOccurrences(out, c.line), 1u) << out;
    // Hook mode FULL: the native route is never tried.
    EXPECT_EQ(CountOccurrences(out, "native game-core"), 0u) << out;
    // The failed state answers the second call: the runtime was initialised at most once.
    EXPECT_LE(LinesStartingWith(world.Record("nvngx_dlssnr.dll"), "init ").size(), 1u);
    // Win32 error 2 is ERROR_FILE_NOT_FOUND. The text also ties the error to the right file name,
    // which the shared line check doesn't cover.
    if (std::string(c.name) == "runtime_missing") {
      EXPECT_NE(out.find("nvngx_dlssnr.dll (Win32 2)"), std::string::npos) << out;
    }
    if (std::string(c.name) == "bridge_missing") {
      EXPECT_NE(out.find("quorvane-nvngx.dll (Win32 2)"), std::string::npos) << out;
    }
    // Export validation has to come before initialization, so a rejected bridge must leave the
    // runtime without a single init call, stricter than the "at most one" asked of the other rows.
    if (std::string(c.name) == "export_outside") {
      EXPECT_TRUE(LinesStartingWith(world.Record("nvngx_dlssnr.dll"), "init ").empty());
    }
  }
}

// The counterpart of the failure table: runtime and bridge are both present and nothing is
// scripted. The application and SDK values are checked twice, in the program's log and in the
// runtime's record, so what was logged is also what arrived.
TEST(Feature18Runtime, TheIsolatedRouteBindsTheBridgeWithTheFixedApplicationValues) {
  ProbeWorld world("Feature18Runtime.IsolatedSuccess");
  world.AddRuntime();
  world.AddBridge();
  ASSERT_EQ(world.Run({"ensure", "1"}), 0);
  const std::string out = world.OutText();
  // Route 2 is bound to no provider slot, hence slot=-1; the native route reports slot=0 in the
  // tests below.
  EXPECT_NE(out.find("ensure first ready=1 state=2 route=2 slot=-1"), std::string::npos) << out;
  EXPECT_NE(out.find("ensure second ready=1 state=2 route=2"), std::string::npos) << out;
  EXPECT_EQ(CountOccurrences(out, "standalone direct DLSSNR initialized through isolated bridge: app=0x876232C "
                                  "sdk=0x15 runtime="),
            1u)
      << out;
  EXPECT_NE(out.find("feature_calls=bridged populated=3"), std::string::npos) << out;
  const auto init = LinesStartingWith(world.Record("nvngx_dlssnr.dll"), "init ");
  // Two ensure calls but one init: the second is answered by the binding that already exists. The
  // ASSERT also guards init[0], which must not be read from an empty vector.
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(qvntest::Field(init[0], "app"), "0x876232C");
  EXPECT_EQ(qvntest::Field(init[0], "version"), "0x15");
  // The data path is this program's folder with its trailing backslash.
  const std::string path = qvntest::Field(init[0], "path");
  EXPECT_EQ(path.back(), '\\') << path;
}

// Three worlds vary the mode and the modules at hand. The first number after the probe's command
// is the hook mode: 1 keeps to the isolated route, while 3 tries the game's core first and falls
// back when that can't initialize.
TEST(Feature18Runtime, HookModeDecidesWhetherTheGameProvidersCoreIsBorrowed) {
  {
    ProbeWorld world("Feature18Runtime.Full");
    world.AddRuntime();
    world.AddBridge();
    // The provider is present on purpose. With all three modules available, route 2 can only be
    // the mode's choice, and the missing "capability " lines show the provider wasn't even asked.
    world.AddProvider();
    ASSERT_EQ(world.Run({"route1", "1"}), 0);
    const std::string out = world.OutText();
    EXPECT_NE(out.find("ensure first ready=1 state=2 route=2"), std::string::npos) << out;
    EXPECT_EQ(CountOccurrences(out, "native game-core"), 0u) << out;
    EXPECT_TRUE(LinesStartingWith(world.Record("nvngx_dlss.dll"), "capability ").empty());
  }
  {
    ProbeWorld world("Feature18Runtime.Auto");
    world.AddProvider();  // no runtime or bridge: only the game's core can serve
    ASSERT_EQ(world.Run({"route1", "3"}), 0);
    const std::string out = world.OutText();
    EXPECT_NE(out.find("ensure first ready=1 state=2 route=1 slot=0"), std::string::npos) << out;
    EXPECT_NE(out.find("ensure again ready=1 state=2 route=1 slot=0"), std::string::npos) << out;
    EXPECT_EQ(CountOccurrences(out, "native game-core DLSSNR route initialized: provider="), 1u) << out;
    EXPECT_NE(out.find("Init_Ext=game-owned parameterLifetime=borrowed"), std::string::npos) << out;
  }
  {
    ProbeWorld world("Feature18Runtime.AutoWithoutCapabilities");
    world.AddRuntime();
    world.AddBridge();
    world.AddProvider();
    // Makes the provider refuse the capability request. Runtime and bridge are there to fall back
    // on, so one run must show the refusal, the notice of the fallback and a ready route 2.
    world.Write("nvngx_dlss.dll.script.txt", "capability:result=0xBAD00000");
    ASSERT_EQ(world.Run({"route1", "3"}), 0);
    const std::string out = world.OutText();
    EXPECT_NE(out.find("GetCapabilityParameters result=0xBAD00000 Fail"), std::string::npos) << out;
    EXPECT_NE(out.find("native game-core Feature-18 route could not initialize for slot=0; using the isolated"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ensure first ready=1 state=2 route=2"), std::string::npos) << out;
  }
}

// The provider creates a new capability map on every call and the caller owns it: route 1 asks
// once, keeps that map, stays ready on every later call and gives the map back when it ends, also
// when the provider's exports forward into another module.
TEST(Feature18Runtime, TheNativeRouteKeepsOneCapabilityMapAndDestroysItWhenItEnds) {
  for (const bool forwarded : {false, true}) {
    SCOPED_TRACE(forwarded ? "forwarded" : "direct");
    ProbeWorld world(std::string("Feature18Runtime.CapabilityOwned_") + (forwarded ? "forwarded" : "direct"));
    // The module whose record holds the capability and destroy lines. When nvngx.dll only forwards
    // its exports, the calls are carried out, and recorded, in qvn_ngx_target.dll.
    std::string implementation = "nvngx_dlss.dll";
    if (forwarded) {
      world.scenario.Add("ngx\\forward_all\\nvngx.dll", "nvngx.dll");
      world.scenario.Add("ngx\\target\\qvn_ngx_target.dll", "qvn_ngx_target.dll");
      implementation = "qvn_ngx_target.dll";
    } else {
      world.AddProvider();
    }
    std::vector<std::string> arguments = {"route1", "3", "4"};
    if (forwarded) arguments.push_back("forwarded");
    ASSERT_EQ(world.Run(arguments), 0);
    const std::string out = world.OutText();
    // All four calls must give the same answer; the counters below then show that the later three
    // cost no further capability request.
    for (const char* label : {"first", "again", "third", "fourth"}) {
      EXPECT_NE(out.find(std::string("ensure ") + label + " ready=1 state=2 route=1 slot=0"), std::string::npos)
          << label << "\n" << out;
    }
    // The live count is requests minus destroys: 1 - 0 = 1 while the route is bound, then 1 - 1 =
    // 0 after it has ended. A map fetched on every call would show up here as four requests.
    EXPECT_NE(out.find("maps bound live=1 capability-calls=1 destroy-calls=0"), std::string::npos) << out;
    EXPECT_NE(out.find("maps detached live=0 capability-calls=1 destroy-calls=1"), std::string::npos) << out;
    // The provider freed the very map the route was bound with.
    const auto capability = LinesStartingWith(world.Record(implementation), "capability ");
    const auto destroy = LinesStartingWith(world.Record(implementation), "destroy ");
    ASSERT_EQ(capability.size(), 1u);
    ASSERT_EQ(destroy.size(), 1u);
    // Matching counts could still hide the wrong map being destroyed, so the object given back is
    // compared with the one handed out.
    EXPECT_EQ(qvntest::Field(destroy[0], "object"), qvntest::Field(capability[0], "object"));
    EXPECT_EQ(qvntest::Field(destroy[0], "known"), "1");
    // An unchanged map must pass the content check on every call; the next test covers the case
    // where that check fails.
    EXPECT_EQ(CountOccurrences(out, "capability parameters no longer read"), 0u) << out;
  }
}

// The probe changes the kept map after two good calls. From then on the route must answer not
// ready, report the reason once across both later calls, and not ask the provider for a
// replacement: the capability count stays at 1.
TEST(Feature18Runtime, AKeptCapabilityMapThatReadsOtherwiseIsNotUsedAgain) {
  ProbeWorld world("Feature18Runtime.CapabilityChanged");
  world.AddProvider();
  ASSERT_EQ(world.Run({"route1-changed", "3"}), 0);
  const std::string out = world.OutText();
  EXPECT_NE(out.find("ensure again ready=1 state=2 route=1"), std::string::npos) << out;
  EXPECT_NE(out.find("ensure after-change ready=0"), std::string::npos) << out;
  EXPECT_NE(out.find("ensure after-change-again ready=0"), std::string::npos) << out;
  EXPECT_EQ(CountOccurrences(out, "native game-core DLSSNR capability parameters no longer read as they did at "
                                  "initialization"),
            1u)
      << out;
  EXPECT_EQ(LinesStartingWith(world.Record("nvngx_dlss.dll"), "capability ").size(), 1u);
}

// Mode 2 also reaches the native route here. What matters is the entry chosen: with one address
// behind the evaluate exports, the binding must name evaluate_c.
TEST(Feature18Runtime, AProviderWithOneEvaluateAddressIsBoundWithItsEvaluateCEntry) {
  ProbeWorld world("Feature18Runtime.Alias");
  world.AddProvider();
  ASSERT_EQ(world.Run({"route1-alias", "2"}), 0);
  const std::string out = world.OutText();
  EXPECT_NE(out.find("ensure first ready=1 state=2 route=1 slot=0"), std::string::npos) << out;
  EXPECT_NE(out.find("evaluate-entry=evaluate_c"), std::string::npos) << out;
}

// The move needs three things at once: no live graph, the result UnableToInitializeFeature, and
// the slot the route is bound to. The probe breaks each condition in turn, then meets all three.
// The provider serves the first binding, the runtime and bridge the second.
TEST(Feature18Runtime, UnableToInitializeMovesOnlyAnUnusedNativeBindingToTheIsolatedRuntime) {
  ProbeWorld world("Feature18Runtime.Switch");
  world.AddRuntime();
  world.AddBridge();
  world.AddProvider();
  ASSERT_EQ(world.Run({"switch", "3"}), 0);
  const std::string out = world.OutText();
  EXPECT_NE(out.find("ensure first ready=1 state=2 route=1 slot=0"), std::string::npos) << out;
  EXPECT_NE(out.find("switch live-graph=0"), std::string::npos) << out;
  EXPECT_NE(out.find("switch other-result=0"), std::string::npos) << out;
  EXPECT_NE(out.find("switch other-slot=0"), std::string::npos) << out;
  // The three refusals must leave no trace: the native binding is still ready on slot 0 before the
  // accepted request is made.
  EXPECT_NE(out.find("ensure unchanged ready=1 state=2 route=1 slot=0"), std::string::npos) << out;
  EXPECT_NE(out.find("switch=1"), std::string::npos) << out;
  EXPECT_NE(out.find("ensure switched ready=1 state=2 route=2 slot=-1"), std::string::npos) << out;
  // The route that ended gave its capability map back to the provider.
  EXPECT_NE(out.find("maps before-switch live=1 capability-calls=1"), std::string::npos) << out;
  EXPECT_NE(out.find("maps switched live=0 capability-calls=1 destroy-calls=1"), std::string::npos) << out;
  // Counted once although four requests were made, so the refused ones mustn't announce the native
  // route as unavailable.
  EXPECT_EQ(CountOccurrences(out, "native game-core Feature 18 is unavailable for this initialized provider (slot=0 "
                                  "result=0xBAD0000B UnableToInitializeFeature)"),
            1u)
      << out;
}

// The probe prints the address of the trampoline it published, and the bridge records the evaluate
// address it was configured with. The two must be equal, or evaluation would go through some other
// entry than the published one.
TEST(Feature18Runtime, ARuntimeThatIsItselfAHookedProviderIsBoundToTheHooksGenuineEvaluate) {
  ProbeWorld world("Feature18Runtime.Trampoline");
  world.AddRuntime();
  world.AddBridge();
  ASSERT_EQ(world.Run({"trampoline", "1"}), 0);
  const std::string out = world.OutText();
  EXPECT_NE(out.find("ensure first ready=1 state=2 route=2"), std::string::npos) << out;
  EXPECT_NE(out.find("bound directly to the published provider trampoline"), std::string::npos) << out;
  const auto trampoline = LinesStartingWith(world.Out(), "trampoline=");
  ASSERT_EQ(trampoline.size(), 1u);
  const auto configure = LinesStartingWith(world.Record("quorvane-nvngx.dll"), "configure ");
  ASSERT_EQ(configure.size(), 1u);
  // "trampoline=" is 11 characters long, so substr(11) is the bare value. The comparison is
  // between texts: both sides have to print the address in the same format.
  EXPECT_EQ(qvntest::Field(configure[0], "evaluate"), trampoline[0].substr(11));
}

TEST(Feature18Runtime, ACommandListOfAnotherDeviceIsAnsweredFalseAndReportedOnce) {
  ProbeWorld world("Feature18Runtime.OtherDevice");
  world.AddRuntime();
  world.AddBridge();
  ASSERT_EQ(world.Run({"other-device", "1"}), 0);
  const std::string out = world.OutText();
  // Direct3D 12 devices are singletons per adapter, so creating a second one may return the first.
  // There is then no other device to refuse, and the test is skipped instead of passing without
  // having checked anything.
  if (out.find("other-device distinct=1") == std::string::npos) {
    GTEST_SKIP() << "this Direct3D 12 hands out one device per adapter: " << out;
  }
  EXPECT_NE(out.find("other-device ready=0"), std::string::npos) << out;
  EXPECT_NE(out.find("other-device again ready=0"), std::string::npos) << out;
  // Refusing a foreign command list isn't a failure of the route: the original device is still
  // served, with the same state and route.
  EXPECT_NE(out.find("ensure original ready=1 state=2 route=2"), std::string::npos) << out;
  EXPECT_EQ(CountOccurrences(out, "standalone NR skipped: native provider/device changed after DLSSNR "
                                  "initialization (route=2 initializedSlot=-1 requestedSlot="),
            1u)
      << out;
  EXPECT_NE(out.find("sameDevice=no)"), std::string::npos) << out;
}

// Both files are present, so runtime-loaded=0 can't be explained by a missing module. The state is
// 0, not the -1 of a latched failure.
TEST(Feature18Runtime, WithACompetingProviderLatchedNothingIsLoaded) {
  ProbeWorld world("Feature18Runtime.Competing");
  world.AddRuntime();
  world.AddBridge();
  ASSERT_EQ(world.Run({"competing", "1"}), 0);
  const std::string out = world.OutText();
  EXPECT_NE(out.find("ensure first ready=0 state=0"), std::string::npos) << out;
  EXPECT_NE(out.find("runtime-loaded=0"), std::string::npos) << out;
}

// Four passes are requested: one owner plus three private ones. The test follows them through the
// program's log, a read-back of the GPU result and the runtime's record of creates and releases.
TEST(Feature18Runtime, AnOwnerAndThreePrivatePassesAreCreatedOnARealDeviceAndReleasedLastFirst) {
  ProbeWorld world("Feature18Runtime.PairOnDevice");
  world.AddRuntime();
  world.AddBridge();
  ASSERT_EQ(world.Run({"pair", "1", "4"}), 0);
  const std::string out = world.OutText();
  EXPECT_NE(out.find("pair create=0x00000001"), std::string::npos) << out;
  EXPECT_NE(out.find("paired=1 private=3 lifecycle=IDLE"), std::string::npos) << out;
  EXPECT_NE(out.find("MODE=FOUR_PASSES requested=4 created_private=3 effective=4"), std::string::npos) << out;
  EXPECT_NE(out.find("with distinct contiguous private prefix=3"), std::string::npos) << out;
  // The fake copied Color into Output on the GPU.
  EXPECT_NE(out.find("evaluate owner=0x00000001 readback=0.250,0.500,0.750,1.000"), std::string::npos) << out;

  const auto record = world.Record("nvngx_dlssnr.dll");
  const auto creates = LinesStartingWith(record, "create ");
  ASSERT_EQ(creates.size(), 4u);
  // The owner runs the last requested pass (index 3); private passes 0, 1, 2 follow.
  const char* presets[] = {"tuning=preset:3", "tuning=preset:0", "tuning=preset:1", "tuning=preset:2"};
  // All sizes are the same 64x64, so upscaling must be 0. The record is in creation order:
  // creates[0] is the owner with preset 3, and creates[i] after it has preset i - 1.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(creates[i].find("contract=64x64 out=64x64 nr=64x64 input=64x64 output=64x64 upscaling=0"),
              std::string::npos)
        << creates[i];
    EXPECT_NE(creates[i].find(presets[i]), std::string::npos) << creates[i];
  }
  // UICorrection is 0 for every private pass.
  for (size_t i = 1; i < 4; ++i) EXPECT_NE(creates[i].find("uicorrection:0"), std::string::npos) << creates[i];
  const auto releases = LinesStartingWith(record, "release ");
  ASSERT_EQ(releases.size(), 4u);
  // Ids follow creation, the owner being 1 and the private passes 2 to 4, so releasing last first
  // gives 4, 3, 2, 1 and the owner goes at the end.
  const char* ids[] = {"4", "3", "2", "1"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(qvntest::Field(releases[i], "id"), ids[i]) << releases[i];
    EXPECT_EQ(qvntest::Field(releases[i], "result"), "0x00000001") << releases[i];
  }
}

// Each world scripts one misbehaving create. The number after "create#" counts from the owner: #2
// is the first private pass, #3 the second.
TEST(Feature18Runtime, ThePairOnARealDeviceAnswersTheRuntimesScriptedMisbehaviour) {
  {
    // The runtime calls back into the program from inside the second private create, and the
    // program releases the pair slot then: nothing created is kept, last first.
    ProbeWorld world("Feature18Runtime.PairTakenOver");
    world.AddRuntime();
    world.AddBridge();
    world.Write("nvngx_dlssnr.dll.script.txt", "create#3:callback");
    ASSERT_EQ(world.Run({"pair", "1", "4", "takeover"}), 0);
    const std::string out = world.OutText();
    EXPECT_NE(out.find("callback entry=create n=3: pair slot released"), std::string::npos) << out;
    EXPECT_NE(out.find("paired=0 private=0"), std::string::npos) << out;
    EXPECT_EQ(CountOccurrences(out, "ownership validation failed for A="), 1u) << out;
    const auto releases = LinesStartingWith(world.Record("nvngx_dlssnr.dll"), "release ");
    // The chain finishes (no lock is held across a create), then the three private passes go, last
    // first, and the program releases the owner it was handed.
    ASSERT_EQ(releases.size(), 4u);
    const char* ids[] = {"4", "3", "2", "1"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(qvntest::Field(releases[i], "id"), ids[i]) << releases[i];
  }
  {
    // A private create that raises: the prefix before it stays, the runtime is latched off.
    ProbeWorld world("Feature18Runtime.PairFault");
    world.AddRuntime();
    world.AddBridge();
    // 0xC0000005 is the access violation code. Creates 1 and 2 have succeeded by then, so the pair
    // keeps the owner and one private pass, giving private=1 although four passes were requested.
    world.Write("nvngx_dlssnr.dll.script.txt", "create#3:seh=0xC0000005");
    ASSERT_EQ(world.Run({"pair", "1", "4"}), 0);
    const std::string out = world.OutText();
    EXPECT_NE(out.find("paired=1 private=1"), std::string::npos) << out;
    EXPECT_NE(out.find("runtime state=-1 fault_stage=3"), std::string::npos) << out;
    EXPECT_EQ(CountOccurrences(out, "private DLSSNR runtime latched off after exception 0xC0000005 in create"), 1u)
        << out;
  }
  {
    // The first private create hands the owner back.
    ProbeWorld world("Feature18Runtime.PairDuplicate");
    world.AddRuntime();
    world.AddBridge();
    // The second create returns the handle of the first. Keeping it would put one handle into the
    // graph twice, so it is dropped: the owner stays paired, with no private pass beside it.
    world.Write("nvngx_dlssnr.dll.script.txt", "create#2:handle=repeat:1");
    ASSERT_EQ(world.Run({"pair", "1", "2"}), 0);
    const std::string out = world.OutText();
    EXPECT_NE(out.find("paired=1 private=0"), std::string::npos) << out;
    EXPECT_EQ(CountOccurrences(out, "duplicate creation returned owner A="), 1u) << out;
  }
}

}  // namespace
