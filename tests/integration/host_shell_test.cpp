// The add-on's shell in a game process: registration with the host, the event wiring, start-up
// outside the loader lock, the log and the early-load proxy binding.
#include <gtest/gtest.h>

#include <regex>

#include "tests/integration/scenario.h"

using qvntest::Field;
using qvntest::LinesStartingWith;
using qvntest::Scenario;

namespace {

const std::vector<uint32_t> kEventOrder = {0, 2, 1, 4, 5, 1, 6, 8, 38, 54, 3, 70, 72, 75, 86, 10, 74, 100};

std::vector<uint32_t> Ids(const std::vector<std::string>& lines) {
  std::vector<uint32_t> ids;
  for (const std::string& line : lines) ids.push_back(std::stoul(Field(line, "id")));
  return ids;
}

std::vector<std::string> Callbacks(const std::vector<std::string>& lines) {
  std::vector<std::string> callbacks;
  for (const std::string& line : lines) callbacks.push_back(Field(line, "callback"));
  return callbacks;
}

}  // namespace

TEST(HostRegistration, WithoutHostNothingIsCreatedAndExportsAnswer) {
  Scenario s(qvntest::CurrentTestName());
  s.AddProxy();
  const auto before = s.Files();
  ASSERT_EQ(0, s.Run({"proxy", "load-addon", "neural-count", "proxy-resolve:NVSDK_NGX_D3D12_EvaluateFeature",
                      "free-addon"}));
  auto out = s.GameOutput();
  EXPECT_EQ(1u, LinesStartingWith(out, "load-addon result=1").size());
  EXPECT_EQ(1u, LinesStartingWith(out, "neural-count=0").size());
  // Without a host the proxy is never bound (it would have written a record).
  auto after = s.Files();
  std::vector<std::string> expected = before;
  expected.push_back("game.out.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, after);
}

TEST(HostRegistration, HostFoundByModuleScanUnderAnotherName) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost("hostshim.dll");
  ASSERT_EQ(0, s.Run({"host:hostshim.dll", "load-addon"}));
  auto record = s.Record("hostshim.dll");
  auto registrations = LinesStartingWith(record, "register_addon");
  ASSERT_EQ(1u, registrations.size());
  EXPECT_EQ("quorvane.addon64", Field(registrations[0], "module"));
  EXPECT_EQ("18", Field(registrations[0], "version"));
  EXPECT_EQ("1", Field(registrations[0], "result"));
  EXPECT_EQ(kEventOrder, Ids(LinesStartingWith(record, "register_event")));
}

// The scan asks every module of the process for the host's export; the loader's lookup trusts a
// module's export tables, so modules whose tables point outside their image are passed over
// before the loader is asked (a lookup of any name in the last one crashes inside the loader).
TEST(HostRegistration, ModulesWithUnsoundExportTablesArePassedOverByTheScan) {
  Scenario s(qvntest::CurrentTestName());
  std::vector<std::string> steps;
  for (const char* variant :
       {"functions_outside", "ordinals_outside", "function_count_huge", "function_rva_outside", "names_outside"}) {
    const std::string name = std::string("bad_") + variant + ".dll";
    s.Add(std::string("malformed\\") + variant + "\\nvngx_dlss.dll", name);
    steps.push_back("load-module:" + name);
  }
  s.AddHost("hostshim.dll");
  s.Add("malformed\\names_outside\\nvngx_dlss.dll", "late.dll");
  steps.push_back("host:hostshim.dll");
  steps.push_back("load-addon");
  // A lookup that faults inside the loader under Wine leaves the loader's lock held: the next
  // thread that loads a module would wait for it for ever.
  steps.push_back("thread-load-module:late.dll");
  ASSERT_EQ(0, s.Run(steps));
  for (const std::string& line : s.GameOutput()) {
    if (line.rfind("load-module", 0) == 0) {
      EXPECT_EQ("1", line.substr(line.size() - 1)) << line;
    }
  }
  EXPECT_EQ(1u, LinesStartingWith(s.GameOutput(), "thread-load-module late.dll=1").size());
  auto registrations = LinesStartingWith(s.Record("hostshim.dll"), "register_addon");
  ASSERT_EQ(1u, registrations.size());
  EXPECT_EQ("1", Field(registrations[0], "result"));
  EXPECT_EQ(kEventOrder, Ids(LinesStartingWith(s.Record("hostshim.dll"), "register_event")));
}

TEST(HostRegistration, RefusingCandidateIsSkippedForTheNext) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost("refuser.dll");
  s.AddHost("accepter.dll");
  ASSERT_EQ(0, s.Run({"host:refuser.dll", "host-refuse", "host:accepter.dll", "load-addon"}));
  auto refused = s.Record("refuser.dll");
  ASSERT_EQ(1u, LinesStartingWith(refused, "register_addon").size());
  EXPECT_EQ("0", Field(LinesStartingWith(refused, "register_addon")[0], "result"));
  EXPECT_TRUE(LinesStartingWith(refused, "register_event").empty());
  auto accepted = s.Record("accepter.dll");
  ASSERT_EQ(1u, LinesStartingWith(accepted, "register_addon").size());
  EXPECT_EQ("1", Field(LinesStartingWith(accepted, "register_addon")[0], "result"));
  EXPECT_EQ(kEventOrder, Ids(LinesStartingWith(accepted, "register_event")));
}

TEST(HostRegistration, EighteenEventsInExactOrderFromTheAddon) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run({"host:ReShade64.dll", "host-load-addon"}));
  auto record = s.Record();
  EXPECT_EQ(1u, LinesStartingWith(record, "register_addon").size()) << "AddonInit must not register again";
  auto events = LinesStartingWith(record, "register_event");
  EXPECT_EQ(kEventOrder, Ids(events));
  for (const std::string& line : events) EXPECT_EQ("quorvane.addon64", Field(line, "owner")) << line;
  // The two destroy_device callbacks are different functions.
  EXPECT_NE(Field(events[2], "callback"), Field(events[5], "callback"));
}

class OverlayRequirement : public ::testing::TestWithParam<std::pair<uint32_t, bool>> {};

TEST_P(OverlayRequirement, RegisteredOnlyWithAllEightRequiredEntries) {
  const auto [nulled_offset, expect_overlay] = GetParam();
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run({"host:ReShade64.dll", "imgui-null:" + std::to_string(nulled_offset), "host-load-addon"}));
  auto overlays = LinesStartingWith(s.Record(), "register_overlay");
  EXPECT_EQ(expect_overlay ? 1u : 0u, overlays.size());
  if (expect_overlay) {
    EXPECT_EQ("Quorvane", Field(overlays[0], "title").substr(0, 8));
    EXPECT_NE(std::string::npos,
              overlays[0].find("title=Quorvane Version 2.0###quorvane_control_surface_cp104 callback="));
  }
  EXPECT_NE(std::string::npos, s.Log().find(expect_overlay ? "export-load: registered (ImGui ABI 19250)"
                                                           : "export-load: unavailable (ImGui ABI 19250)"));
  // Everything else still registers.
  EXPECT_EQ(kEventOrder, Ids(LinesStartingWith(s.Record(), "register_event")));
}

INSTANTIATE_TEST_SUITE_P(ImGuiEntries, OverlayRequirement,
                         ::testing::Values(std::pair<uint32_t, bool>{824, false}, std::pair<uint32_t, bool>{856, false},
                                           std::pair<uint32_t, bool>{880, false}, std::pair<uint32_t, bool>{888, false},
                                           std::pair<uint32_t, bool>{920, false}, std::pair<uint32_t, bool>{1032, false},
                                           std::pair<uint32_t, bool>{1152, false}, std::pair<uint32_t, bool>{1504, false},
                                           // Copied but not required.
                                           std::pair<uint32_t, bool>{40, true}, std::pair<uint32_t, bool>{2304, true},
                                           // Not copied at all.
                                           std::pair<uint32_t, bool>{8, true}));

TEST(Startup, NothingIsCreatedUnderTheLoaderLock) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run({"host:ReShade64.dll", "host-load-addon-noinit", "exists:quorvane.log", "host-addon-init",
                      "exists:quorvane.log"}));
  auto out = s.GameOutput();
  auto exists = LinesStartingWith(out, "exists quorvane.log=");
  ASSERT_EQ(2u, exists.size());
  EXPECT_EQ("exists quorvane.log=0", exists[0]) << "registration from the entry point must not create the log";
  EXPECT_EQ("exists quorvane.log=1", exists[1]);
  // Registration itself happened at load.
  EXPECT_EQ(kEventOrder, Ids(LinesStartingWith(s.Record(), "register_event")));
}

TEST(Startup, BannerAndLineFormat) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run({"host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000", "event:init_swapchain"}));
  const std::string log = s.Log();
  const std::regex line(R"(\d\d:\d\d:\d\d\.\d\d\d  [^\r\n]*\r\n)");
  const std::regex banner(
      R"(^\d\d:\d\d:\d\d\.\d\d\d  Quorvane 2\.0\.0 \(built [A-Z][a-z][a-z] [ 0-9]\d \d{4} \d\d:\d\d:\d\d\) initialized outside loader lock\r\n)");
  EXPECT_TRUE(std::regex_search(log, banner)) << log;
  // Every line has the time stamp, two spaces and a CR LF ending, and nothing lies between lines.
  EXPECT_EQ("", std::regex_replace(log, line, "")) << log;
  EXPECT_NE(std::string::npos, log.find("  standalone early load is not configured; Auto observes"));
}

TEST(Startup, LogFallsBackToTheHostLogOnce) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  // A folder in the log file's place makes every open fail.
  ASSERT_EQ(0, s.Run({"mkdir:quorvane.log", "host:ReShade64.dll", "host-load-addon", "event:init_swapchain",
                      "event:init_swapchain"}));
  auto logs = LinesStartingWith(s.Record(), "log ");
  auto warnings = LinesStartingWith(logs, "log level=2 ");
  ASSERT_EQ(1u, warnings.size());
  const std::string expected_path = s.Dir() + "\\quorvane.log";
  EXPECT_EQ(0u, warnings[0].find("log level=2 message=QVN file log unavailable: path=" + expected_path + " errno="))
      << warnings[0];
  EXPECT_NE('0', Field(warnings[0], "errno")[0]) << "the open's error code is reported";
  EXPECT_NE(std::string::npos, warnings[0].find("; diagnostics continue in ReShade.log"));
  auto infos = LinesStartingWith(logs, "log level=3 ");
  ASSERT_GE(infos.size(), 4u);
  EXPECT_EQ(0u, infos[0].find("log level=3 message=Quorvane 2.0.0 (built "));
  // The notice comes before the first message and is never repeated.
  EXPECT_EQ(warnings[0], logs[0]);
  EXPECT_EQ(2u, LinesStartingWith(infos, "log level=3 message=standalone early load is not configured").size());
}

TEST(Unload, DetachUnregistersInRegistrationOrder) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  s.AddProxy();
  ASSERT_EQ(0, s.Run({"proxy", "host:ReShade64.dll", "load-addon", "free-addon"}));
  auto record = s.Record();
  auto registered = LinesStartingWith(record, "register_event");
  auto unregistered = LinesStartingWith(record, "unregister_event");
  EXPECT_EQ(kEventOrder, Ids(unregistered));
  EXPECT_EQ(Callbacks(registered), Callbacks(unregistered));
  auto overlay = LinesStartingWith(record, "register_overlay");
  auto overlay_gone = LinesStartingWith(record, "unregister_overlay");
  ASSERT_EQ(1u, overlay_gone.size());
  EXPECT_EQ(Field(overlay[0], "callback"), Field(overlay_gone[0], "callback"));
  // The proxy is unbound first, the add-on unregistered last.
  EXPECT_EQ(1u, LinesStartingWith(s.Record("version.dll"), "unregister_resolver").size());
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(0u, record.back().find("unregister_addon module=quorvane.addon64"));
}

TEST(Unload, AddonUninitForgetsTheHostAndAddonInitRegistersAgain) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  // The game's own reference keeps the module loaded across the host's unload.
  ASSERT_EQ(0, s.Run({"host:ReShade64.dll", "load-addon", "host-load-addon", "host-unload-addon", "host-load-addon",
                      "free-addon"}));
  auto record = s.Record();
  auto registrations = LinesStartingWith(record, "register_addon");
  ASSERT_EQ(2u, registrations.size());
  EXPECT_EQ("1", Field(registrations[1], "result"));
  auto events = Ids(LinesStartingWith(record, "register_event"));
  ASSERT_EQ(36u, events.size());
  EXPECT_EQ(kEventOrder, std::vector<uint32_t>(events.begin() + 18, events.end()));
  // AddonUninit unregisters the add-on only; the host drops its callbacks with it.
  EXPECT_EQ(1u, LinesStartingWith(record, "unregister_addon").size());
  EXPECT_TRUE(LinesStartingWith(record, "unregister_event").empty());
}

TEST(DeviceEvents, VulkanDeviceIsObservedWithoutEarlyArm) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run({"host:ReShade64.dll", "host-load-addon", "event:init_device:0x20000", "event:init_swapchain"}));
  const std::string log = s.Log();
  EXPECT_NE(std::string::npos, log.find("  Vulkan ReShade device observed: device="));
  // Native Vulkan is off by default: no early arm line either way.
  EXPECT_EQ(std::string::npos, log.find("Vulkan early device arm"));
}

// finish_present exists only in newer hosts: after a few presents the log says once whether the
// host raised it. A host that stops before id 100 takes the registration and never calls it.
struct FinishPresentCase {
  const char* name;
  std::vector<std::string> host_setup;
  const char* expected;
  const char* callbacks;  // callbacks the host called per finish_present
  friend void PrintTo(const FinishPresentCase& c, std::ostream* os) { *os << c.name; }
};

class FinishPresentReport : public ::testing::TestWithParam<FinishPresentCase> {};

TEST_P(FinishPresentReport, LoggedOnceAfterTheFourthPresent) {
  const FinishPresentCase& c = GetParam();
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  std::vector<std::string> steps = {"host:ReShade64.dll"};
  steps.insert(steps.end(), c.host_setup.begin(), c.host_setup.end());
  for (const char* step : {"host-load-addon", "event:init_device:0xC000", "event:init_swapchain"}) steps.push_back(step);
  // Three frames, then a fourth present that reaches the report, then more frames.
  for (int frame = 0; frame < 6; ++frame) {
    steps.push_back("event:present");
    steps.push_back("event:finish_present");
  }
  ASSERT_EQ(0, s.Run(steps));
  const std::string log = s.Log();
  const size_t at = log.find("host event finish_present (id 100) ");
  ASSERT_NE(std::string::npos, at) << log;
  EXPECT_EQ(0u, log.compare(at, std::string(c.expected).size(), c.expected)) << log.substr(at, 200);
  EXPECT_EQ(std::string::npos, log.find("host event finish_present", at + 1)) << "reported once";
  for (const std::string& line : LinesStartingWith(s.Record(), "fire_event name=finish_present "))
    EXPECT_EQ(c.callbacks, Field(line, "callbacks")) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, FinishPresentReport,
    ::testing::Values(
        FinishPresentCase{"NewerHost", {}, "host event finish_present (id 100) raised 3 times during the first 4 presents",
                          "1"},
        FinishPresentCase{"OlderHost",
                          {"host-event-max:100"},
                          "host event finish_present (id 100) not raised during the first 4 presents; this host "
                          "predates the event",
                          "0"}),
    [](const ::testing::TestParamInfo<FinishPresentCase>& info) { return std::string(info.param.name); });
