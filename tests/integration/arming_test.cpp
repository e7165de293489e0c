// Arming in a game process: once per process, the second copy of the add-on yields, a competing
// provider loaded first means nothing is armed or pinned, hook mode OFF disarms for good, and the
// host event at which each graphics API arms.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "tests/integration/scenario.h"

using qvntest::LinesStartingWith;
using qvntest::Scenario;

namespace {

// Each test builds a list of text steps, has Scenario run a game process through them, and then
// compares the game's output and the add-on's logs with what that case should leave behind.
// ArmTwice makes the usual Direct3D 12 list, Then appends to a list, and WithStateReads puts a
// state read after each step that may arm. GameOutput and Log are read only after Run has returned
// 0. The Arming tests look at the state at the end of the run, the ArmingPoint tests at the state
// after each step.
const char kOwnershipLine[] = "standalone provider ownership acquired; hook_mode=";
// As only the start of a sentence, this matches other messages about the notification too, so a
// count of zero rules out more than the full text would.
const char kNotificationLine[] = "process-lifetime DLL notification";
const char kWorkerLine[] = "early smart-discovery worker armed";

size_t Count(const std::string& text, const std::string& part) { return qvntest::CountOccurrences(text, part); }
std::string ReadFile(const std::string& path) { return qvntest::ReadFileBytes(path); }

// Loads the host and the add-on, then drives the Direct3D 12 arming point (the first
// init_swapchain) twice.
std::vector<std::string> ArmTwice(std::vector<std::string> before = {}, std::vector<std::string> extra_addons = {}) {
  // These steps run before the host is loaded, so a configuration file or a competing module is in
  // place before the add-on starts.
  std::vector<std::string> steps = std::move(before);
  steps.insert(steps.end(), {"host:ReShade64.dll", "host-load-addon"});
  // Further copies load after the first one but before the device and swapchain events, so they
  // are all in the process when arming is triggered.
  for (const std::string& path : extra_addons) steps.push_back("host-load-addon-from:" + path);
  // The repeated init_swapchain gives the log counts of 1 their meaning: code that armed at each
  // swapchain would write its lines twice.
  steps.insert(steps.end(), {"event:init_device:0xC000", "event:init_swapchain", "event:init_swapchain"});
  return steps;
}

// Takes the first list by value, so a temporary from ArmTwice is moved in and a named list of the
// caller stays unchanged.
std::vector<std::string> Then(std::vector<std::string> steps, const std::vector<std::string>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// The order matters: the state and the marker are read while the add-on is certainly loaded, and
// the module is looked up only after the unload. A pinned module then still reports 1, an unpinned
// one 0.
const std::vector<std::string> kInspect = {"read-u32:QVN_Feature1InterceptionState", "owner-marker",
                                           "host-unload-addon", "module-loaded:quorvane.addon64"};

TEST(Arming, ArmsOnceClaimsTheMarkerAndPinsTheModule) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(Then(ArmTwice(), kInspect)));
  const auto out = s.GameOutput();
  // No installer has put a provider hook in force in this game, so the state stays CLAIMING.
  EXPECT_EQ(1u, LinesStartingWith(out, "QVN_Feature1InterceptionState=1").size());
  EXPECT_EQ(1u, LinesStartingWith(out, "owner-marker=1").size());
  EXPECT_EQ(1u, LinesStartingWith(out, "module-loaded quorvane.addon64=1").size()) << "pinned: unloading keeps it";
  const std::string log = s.Log();
  // The sentence is matched in full here, so a change to the mode, the state or the list of
  // skipped hooks in the add-on's log text has to be made here too.
  EXPECT_EQ(1u, Count(log,
                      "standalone provider ownership acquired; hook_mode=AUTO interop_state=CLAIMING; callback "
                      "delivery not implied; event-driven SR/RR provider-entry discovery is active; Streamline, DLSS-G "
                      "module, process GetProcAddress and application IAT hooks are intentionally skipped"))
      << log;
  EXPECT_EQ(1u, Count(log, "process-lifetime DLL notifications registered; steady-state smart discovery can remain "
                           "event-driven"));
  EXPECT_EQ(1u, Count(log, kWorkerLine));
}

TEST(Arming, ASecondCopyInTheProcessYieldsWithoutInstallingAnything) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  // The directory has to exist before the second copy is placed in it.
  ASSERT_TRUE(CreateDirectoryA((s.Dir() + "\\second").c_str(), nullptr));
  s.Add("quorvane.addon64", "second\\quorvane.addon64");
  ASSERT_EQ(0, s.Run(Then(ArmTwice({}, {"second\\quorvane.addon64"}),
                          {"read-u32-in:quorvane.addon64:QVN_Feature1InterceptionState",
                           "read-u32-in:second\\quorvane.addon64:QVN_Feature1InterceptionState"})));
  const auto out = s.GameOutput();
  // The load itself succeeds; yielding shows in the copy's state and log, not as a refused load.
  EXPECT_EQ(1u, LinesStartingWith(out, "host-load-addon-from second\\quorvane.addon64 result=1").size());
  // Both copies have the same file name, so each is read through its full path.
  EXPECT_EQ(1u, LinesStartingWith(out, "quorvane.addon64:QVN_Feature1InterceptionState=1").size())
      << "the first copy owns it";
  // 3 is also the state expected when a competing provider was loaded first. The check above does
  // not count this line, because it matches from the start of a line and this one starts with
  // "second".
  EXPECT_EQ(1u, LinesStartingWith(out, "second\\quorvane.addon64:QVN_Feature1InterceptionState=3").size());
  // The second copy logs beside its own file, so its messages can be checked apart from those of
  // the first, whose log must still hold exactly one ownership line.
  const std::string second_log = ReadFile(s.Dir() + "\\second\\quorvane.log");
  EXPECT_EQ(1u, Count(second_log,
                      "standalone provider conflict: another feature-1 consumer already owns the process marker; no "
                      "hooks were installed"))
      << second_log;
  for (const char* absent : {kOwnershipLine, kNotificationLine, kWorkerLine})
    EXPECT_EQ(0u, Count(second_log, absent)) << absent;
  EXPECT_EQ(1u, Count(s.Log(), kOwnershipLine));
}

TEST(Arming, ACompetingProviderLoadedFirstLeavesNothingArmedOrPinned) {
  // The flag says whether the other provider is loaded as well: the first row loads one alone, the
  // second loads both.
  const std::pair<const char*, bool> providers[] = {{"renodx-dlss.addon64", false}, {"renodx-dlss5.addon64", true}};
  for (const auto& [provider, loaded_both] : providers) {
    // The suffix gives each pass of the loop a scenario name of its own.
    Scenario s(qvntest::CurrentTestName() + (loaded_both ? "_both" : "_one"));
    s.AddHost();
    s.Add(provider);
    std::vector<std::string> before = {std::string("load-module:") + provider};
    if (loaded_both) {
      // Both loaded: the first name of the two wins.
      s.Add("renodx-dlss.addon64");
      // Put in front, this module loads before the row's provider, yet the log must name the row's
      // provider. Load order therefore does not decide which name is reported.
      before.insert(before.begin(), "load-module:renodx-dlss.addon64");
    }
    ASSERT_EQ(0, s.Run(Then(ArmTwice(before), kInspect))) << provider;
    const auto out = s.GameOutput();
    EXPECT_EQ(1u, LinesStartingWith(out, "QVN_Feature1InterceptionState=3").size()) << provider;
    EXPECT_EQ(1u, LinesStartingWith(out, "owner-marker=0").size()) << "the marker was closed again";
    EXPECT_EQ(1u, LinesStartingWith(out, "module-loaded quorvane.addon64=0").size()) << "never pinned";
    const std::string log = s.Log();
    EXPECT_EQ(1u, Count(log, std::string("compatibility block: competing neural provider ") + provider +
                                 " is loaded; Quorvane neural work is disabled for this process; native/provider "
                                 "output remains active; remove it and restart"))
        << log;
    for (const char* absent : {kOwnershipLine, kNotificationLine, kWorkerLine})
      EXPECT_EQ(0u, Count(log, absent)) << provider << ": " << absent;
  }
}

TEST(Arming, HookModeOffDisarmsOnceAndClaimsNothing) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  // The doubled backslashes leave a backslash and an n in the step text, not a real line break.
  // The file is written before the host loads, so the setting is there from the add-on's start.
  ASSERT_EQ(0, s.Run(Then(ArmTwice({"write-file:quorvane.cfg:config_schema=13\\nhook_mode=0\\n"}), kInspect)));
  const auto out = s.GameOutput();
  // Switched off is state 0, as before arming, and not the 3 of a copy that yielded to another
  // provider.
  EXPECT_EQ(1u, LinesStartingWith(out, "QVN_Feature1InterceptionState=0").size());
  EXPECT_EQ(1u, LinesStartingWith(out, "owner-marker=0").size());
  const std::string log = s.Log();
  EXPECT_EQ(1u, Count(log,
                      "standalone provider hard-disarmed by hook mode; no feature-1, Streamline, resolver, or loader "
                      "interception was installed"))
      << log;
  for (const char* absent : {kOwnershipLine, kNotificationLine, kWorkerLine}) EXPECT_EQ(0u, Count(log, absent)) << absent;
}

// The interception state after each step that may arm: 0 not armed yet, 1 armed (claiming; no
// provider is loaded in these games).
std::vector<std::string> States(const std::vector<std::string>& out) {
  // The lines are compared as a sequence, so they must stay in the order in which the game printed
  // them.
  return LinesStartingWith(out, "QVN_Feature1InterceptionState=");
}

// For example, "host:ReShade64.dll", "host-load-addon", "event:init_swapchain" becomes five steps
// with two reads. The first step gets no read because the add-on is not loaded yet.
std::vector<std::string> WithStateReads(const std::vector<std::string>& steps) {
  std::vector<std::string> with_reads;
  for (const std::string& step : steps) {
    with_reads.push_back(step);
    // rfind with position 0 is a prefix test, so "host-load-addon-noinit" gets a read as well. A
    // new kind of step that can arm has to be added here, or its state goes unchecked.
    if (step.rfind("event:", 0) == 0 || step.rfind("host-load-addon", 0) == 0 || step == "host-addon-init") {
      with_reads.push_back("read-u32:QVN_Feature1InterceptionState");
    }
  }
  return with_reads;
}

TEST(ArmingPoint, D3D12ArmsAtTheFirstSwapchainOrAtTheDeviceWithTheEarlyLoadEntryAndD3D11AtTheDevice) {
  const char kNotConfigured[] = "standalone early load is not configured";
  struct Case {
    const char* name;
    const char* ini;  // ReShade.ini beside the add-on, or null
    const char* api;
    std::vector<std::string> states;  // after host-load-addon, init_device, init_swapchain
  };
  // The third row has an early-load list that does not name this add-on, and must behave as if
  // there were no list.
  const Case cases[] = {
      {"d3d12", nullptr, "0xC000", {"=0", "=0", "=1"}},
      {"d3d12_early_load", "[ADDON]\\nLoadFromDllMain=other.addon64,quorvane.addon64\\n", "0xC000", {"=0", "=1", "=1"}},
      {"d3d12_other_early_load", "[ADDON]\\nLoadFromDllMain=other.addon64\\n", "0xC000", {"=0", "=0", "=1"}},
      {"d3d11", nullptr, "0xB000", {"=0", "=1", "=1"}},
  };
  for (const Case& c : cases) {
    Scenario s(qvntest::CurrentTestName() + "_" + c.name);
    s.AddHost();
    std::vector<std::string> steps;
    if (c.ini != nullptr) steps.push_back(std::string("write-file:ReShade.ini:") + c.ini);
    steps.insert(steps.end(), {"host:ReShade64.dll", "host-load-addon", std::string("event:init_device:") + c.api,
                               "event:init_swapchain"});
    ASSERT_EQ(0, s.Run(WithStateReads(steps))) << c.name;
    std::vector<std::string> expected;
    // A case holds only the tail of the line: "=1" becomes "QVN_Feature1InterceptionState=1".
    for (const std::string& state : c.states) expected.push_back("QVN_Feature1InterceptionState" + state);
    // Comparing whole vectors also fails on a missing or an additional read, not just on a wrong
    // value.
    EXPECT_EQ(expected, States(s.GameOutput())) << c.name;
    const std::string log = s.Log();
    EXPECT_EQ(1u, Count(log, kOwnershipLine)) << c.name;
    // Being armed at the device is not enough: the Direct3D 11 row has "=1" there too, but has no
    // early-load entry and must still log that none is configured. Only the second row meets both
    // conditions.
    const bool early_load = c.states[1] == "=1" && std::string(c.api) == "0xC000";
    EXPECT_EQ(early_load ? 0u : 1u, Count(log, kNotConfigured)) << c.name;
    EXPECT_EQ(std::string(c.api) == "0xB000" ? 1u : 0u, Count(log, "D3D11 synchronous provider arm WAIT")) << c.name;
  }
}

TEST(ArmingPoint, VulkanArmsAtRegistrationWhenNativeVulkanIsOnAndNoOtherBackendWasSeen) {
  const char kNativeVulkanOn[] = "write-file:quorvane.cfg:config_schema=13\\nnative_vulkan_enabled=1\\n";
  const char kPass[] =
      "Vulkan registration-time provider arm PASS: ReShade host owns the standard Vulkan layer exports; Init_Ext "
      "observation remains eligible until the first live Vulkan device";
  const char kSkip[] =
      "Vulkan registration-time provider arm SKIP: authoritative backend=D3D12; Vulkan layer exports remain passive";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> states;
    const char* line;  // the registration-time line, or null for none
  };
  // The middle case loads the add-on without its initialisation, so that a Direct3D 12 device is
  // seen before registration. Its three reads follow the load, the device event and the late
  // initialisation, and all stay 0.
  const Case cases[] = {
      {"native_vulkan_on", {kNativeVulkanOn, "host:ReShade64.dll", "host-load-addon"}, {"=1"}, kPass},
      {"after_a_d3d12_device",
       {kNativeVulkanOn, "host:ReShade64.dll", "host-load-addon-noinit", "event:init_device:0xC000", "host-addon-init"},
       {"=0", "=0", "=0"},
       kSkip},
      {"native_vulkan_off", {"host:ReShade64.dll", "host-load-addon"}, {"=0"}, nullptr},
  };
  for (const Case& c : cases) {
    Scenario s(qvntest::CurrentTestName() + "_" + c.name);
    s.AddHost();
    ASSERT_EQ(0, s.Run(WithStateReads(c.steps))) << c.name;
    std::vector<std::string> expected;
    for (const std::string& state : c.states) expected.push_back("QVN_Feature1InterceptionState" + state);
    EXPECT_EQ(expected, States(s.GameOutput())) << c.name;
    const std::string log = s.Log();
    // This shared beginning matches both the PASS and the SKIP line, so the case with native
    // Vulkan off proves that neither was written.
    EXPECT_EQ(c.line != nullptr ? 1u : 0u, Count(log, "Vulkan registration-time provider arm")) << c.name << log;
    if (c.line != nullptr) {
      EXPECT_EQ(1u, Count(log, c.line)) << c.name << log;
    }
    // The last read decides whether the ownership and scan lines are due, which ties the log to
    // the state the game reported.
    const bool armed = c.states.back() == "=1";
    EXPECT_EQ(armed ? 1u : 0u, Count(log, kOwnershipLine)) << c.name;
    EXPECT_EQ(armed ? 1u : 0u,
              Count(log, "Vulkan synchronous provider arm WAIT: one contract-first scan completed before init_device "
                         "returned; worker retry remains active"))
        << c.name;
  }
}

}  // namespace
