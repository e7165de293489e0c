// Arming in a game process: once per process, the second copy of the add-on yields, a competing
// provider loaded first means nothing is armed or pinned, and hook mode OFF disarms for good.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "tests/integration/scenario.h"

using qvntest::LinesStartingWith;
using qvntest::Scenario;

namespace {

const char kOwnershipLine[] = "standalone provider ownership acquired; hook_mode=";
const char kNotificationLine[] = "process-lifetime DLL notification";
const char kWorkerLine[] = "early smart-discovery worker armed";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Loads the host and the add-on, then drives the Direct3D 12 arming point (the first
// init_swapchain) twice.
std::vector<std::string> ArmTwice(std::vector<std::string> before = {}, std::vector<std::string> extra_addons = {}) {
  std::vector<std::string> steps = std::move(before);
  steps.insert(steps.end(), {"host:ReShade64.dll", "host-load-addon"});
  for (const std::string& path : extra_addons) steps.push_back("host-load-addon-from:" + path);
  steps.insert(steps.end(), {"event:init_device:0xC000", "event:init_swapchain", "event:init_swapchain"});
  return steps;
}

std::vector<std::string> Then(std::vector<std::string> steps, const std::vector<std::string>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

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
  ASSERT_TRUE(CreateDirectoryA((s.Dir() + "\\second").c_str(), nullptr));
  s.Add("quorvane.addon64", "second\\quorvane.addon64");
  ASSERT_EQ(0, s.Run(Then(ArmTwice({}, {"second\\quorvane.addon64"}),
                          {"read-u32-in:quorvane.addon64:QVN_Feature1InterceptionState",
                           "read-u32-in:second\\quorvane.addon64:QVN_Feature1InterceptionState"})));
  const auto out = s.GameOutput();
  EXPECT_EQ(1u, LinesStartingWith(out, "host-load-addon-from second\\quorvane.addon64 result=1").size());
  // Both copies have the same file name, so each is read through its full path.
  EXPECT_EQ(1u, LinesStartingWith(out, "quorvane.addon64:QVN_Feature1InterceptionState=1").size())
      << "the first copy owns it";
  EXPECT_EQ(1u, LinesStartingWith(out, "second\\quorvane.addon64:QVN_Feature1InterceptionState=3").size());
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
  const std::pair<const char*, bool> providers[] = {{"renodx-dlss.addon64", false}, {"renodx-dlss5.addon64", true}};
  for (const auto& [provider, loaded_both] : providers) {
    Scenario s(qvntest::CurrentTestName() + (loaded_both ? "_both" : "_one"));
    s.AddHost();
    s.Add(provider);
    std::vector<std::string> before = {std::string("load-module:") + provider};
    if (loaded_both) {
      // Both loaded: the first name of the two wins.
      s.Add("renodx-dlss.addon64");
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
  ASSERT_EQ(0, s.Run(Then(ArmTwice({"write-file:quorvane.cfg:config_schema=13\\nhook_mode=0\\n"}), kInspect)));
  const auto out = s.GameOutput();
  EXPECT_EQ(1u, LinesStartingWith(out, "QVN_Feature1InterceptionState=0").size());
  EXPECT_EQ(1u, LinesStartingWith(out, "owner-marker=0").size());
  const std::string log = s.Log();
  EXPECT_EQ(1u, Count(log,
                      "standalone provider hard-disarmed by hook mode; no feature-1, Streamline, resolver, or loader "
                      "interception was installed"))
      << log;
  for (const char* absent : {kOwnershipLine, kNotificationLine, kWorkerLine}) EXPECT_EQ(0u, Count(log, absent)) << absent;
}

}  // namespace
