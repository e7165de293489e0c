// Loader import patching and the Direct3D 11 creation observers in a game process: the synthetic
// loader game sits in its own game folder with the fake host, the add-on and game-folder DLLs
// that call the loader through their import tables. With hook mode FULL, arming patches the
// game-folder DLLs' loader imports, never those of a DLL outside the folder; a DLL loaded later is patched by the discovery worker; every call returns what
// it returns without the add-on, last-error value included. A Direct3D 11 device the game creates
// after arming is registered canonically, one created before is not.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/integration/scenario.h"

namespace {

using qvntest::BinDirectory;
using qvntest::CountOccurrences;
using qvntest::Field;
using qvntest::LinesStartingWith;
using qvntest::ReadFileBytes;
using qvntest::ReadTextLines;

// One scenario's folder tree under bin\scenarios: the game folder the program runs in, and a
// sibling folder for modules that must stay untouched. The tree outlives the object and the next
// world of the same name deletes it, so two worlds used together need different names.
class LoaderWorld {
 public:
  explicit LoaderWorld(const std::string& name) {
    root_ = BinDirectory() + "scenarios\\" + name;
    // Clearing the old tree first keeps game.out.txt and quorvane.log of an earlier run from being
    // read as this run's. The folders are then made parent first, since CreateDirectoryA does not
    // create missing parents.
    qvntest::RemoveTree(root_);
    CreateDirectoryA((BinDirectory() + "scenarios").c_str(), nullptr);
    CreateDirectoryA(root_.c_str(), nullptr);
    game_ = root_ + "\\game";
    CreateDirectoryA(game_.c_str(), nullptr);
    CreateDirectoryA((root_ + "\\outside").c_str(), nullptr);
    Copy("qvn_loader_game.exe", "game\\qvn_loader_game.exe");
  }
  // Copies bin\<from> to <root>\<to>.
  void Copy(const std::string& from, const std::string& to) {
    // A failed ASSERT leaves only this function: the constructor or test that called it continues,
    // so the missing file shows up again as later failures. The target's folder must already
    // exist.
    ASSERT_TRUE(CopyFileA((BinDirectory() + from).c_str(), (root_ + "\\" + to).c_str(), FALSE)) << from;
  }
  // Only puts the files in place. The host and the add-on are loaded by the steps of kArmD3D11, so
  // a run needs both.
  void AddAddon() {
    Copy("ReShade64.dll", "game\\ReShade64.dll");
    Copy("quorvane.addon64", "game\\quorvane.addon64");
  }
  int Run(const std::vector<std::string>& steps) {
    return qvntest::RunProgramInFolder(game_, "qvn_loader_game.exe", steps);
  }
  std::vector<std::string> Output() const { return ReadTextLines(game_ + "\\game.out.txt"); }
  std::string Log() const { return ReadFileBytes(game_ + "\\quorvane.log"); }

 private:
  std::string root_;
  std::string game_;
};

// Has to come before the arming steps in a run, so that the configuration exists when the add-on
// loads. The step holds a backslash and an n as two characters, not a real line break.
const std::vector<std::string> kFullMode = {"write-file:quorvane.cfg:config_schema=13\\nhook_mode=1\\n"};
// The closing wait-log step is what makes the order reliable: steps placed after this list run
// once the add-on has logged its ownership, those placed before it run unarmed.
const std::vector<std::string> kArmD3D11 = {"host:ReShade64.dll", "host-load-addon", "event:init_device:0xB000",
                                            "wait-log:standalone provider ownership acquired"};

// One call of each loader function through the game-folder client, succeeding and failing.
const std::vector<std::string> kCalls = {
    "call:LoadLibraryA:shlwapi.dll",
    "call:LoadLibraryA:qvn_no_such_module.dll",
    "call:LoadLibraryW:imm32.dll",
    "call:LoadLibraryW:qvn_no_such_module.dll",
    "call:LoadLibraryExA:version.dll:0x0",
    "call:LoadLibraryExA:qvn_no_such_module.dll:0x0",
    "call:LoadLibraryExW:nvngx.dll:0x2",
    "call:LoadLibraryExW:winmm.dll:0x800",
    "call:LoadLibraryExW:C:\\qvn\\no\\such.dll:0x0",
    "call:GetProcAddress:kernel32.dll!GetTickCount",
    "call:GetProcAddress:kernel32.dll!QvnNoSuchExport",
    "call:GetProcAddress:kernel32.dll!#65000",
    "call:GetProcAddress:kernel32.dll!LoadLibraryA",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The call lines of a run, in order.
std::vector<std::string> CallOutcomes(const std::vector<std::string>& out) {
  std::vector<std::string> calls;
  for (const std::string& line : out) {
    // rfind with position 0 is a prefix test, and "Load" covers the four LoadLibrary variants.
    // Whole lines are kept, so comparing two runs also compares results and last-error values, as
    // in "LoadLibraryA qvn_no_such_module.dll result=null lasterror=126".
    if (line.rfind("Load", 0) == 0 || line.rfind("GetProcAddress", 0) == 0) calls.push_back(line);
  }
  return calls;
}

// The five slot lines that follow the first `client_line` that is followed by slot lines.
std::vector<std::string> SlotsAfter(const std::vector<std::string>& out, const std::string& client_line) {
  // Five lines must follow the match: with six lines in all, only i = 0 is tried. When nothing
  // fits, the empty result differs from AllSlots and the caller's comparison fails.
  for (size_t i = 0; i + 5 < out.size(); ++i) {
    // A client line is also printed when the module is merely loaded or selected, with no slot
    // lines behind it; such a line is passed over.
    if (out[i] != client_line || out[i + 1].rfind("slot ", 0) != 0) continue;
    return std::vector<std::string>(out.begin() + i + 1, out.begin() + i + 6);
  }
  return {};
}

// Builds the expected text, such as "slot LoadLibraryA patched=1". The vectors are compared
// element by element, so the names must stand in the order in which the game prints its slots.
std::vector<std::string> AllSlots(int patched) {
  std::vector<std::string> lines;
  for (const char* name : {"GetProcAddress", "LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "LoadLibraryExW"}) {
    lines.push_back(std::string("slot ") + name + " patched=" + std::to_string(patched));
  }
  return lines;
}

// The run without the add-on is the baseline for the one with it. Both clients are copies of one
// DLL under the same file name, so a difference in their slots can come only from where they lie.
TEST(LoaderImportPatching, GameFolderModulesArePatchedAndEveryCallSeesTheGenuineOutcome) {
  // (A copy named d3d12.dll beside the game cannot be shown here: Wine serves its own d3d12.dll
  // for it. The name rules are covered by the patcher's unit tests.)
  const std::vector<std::string> clients = {"client:qvn_loader_client.dll",
                                            "client:..\\outside\\qvn_loader_client.dll"};
  // Naming a client again before "slots" puts its client line directly above its slot lines, which
  // is the pattern SlotsAfter looks for.
  const std::vector<std::string> inspect = {"client:qvn_loader_client.dll", "slots",
                                            "client:..\\outside\\qvn_loader_client.dll", "slots"};
  auto prepare = [](LoaderWorld& world) {
    world.Copy("qvn_loader_client.dll", "game\\qvn_loader_client.dll");
    world.Copy("qvn_loader_client.dll", "outside\\qvn_loader_client.dll");
  };
  const std::string name = qvntest::CurrentTestName();
  LoaderWorld plain(name + "-plain");
  prepare(plain);
  ASSERT_EQ(0, plain.Run(Join({clients, inspect, {"client:qvn_loader_client.dll"}, kCalls})));
  LoaderWorld hooked(name + "-addon");
  prepare(hooked);
  hooked.AddAddon();
  // The clients are loaded before arming, so this covers modules that arming finds already
  // present. The inspection ends on the outside client, hence the extra client step that returns
  // to the game-folder one before the calls.
  ASSERT_EQ(0, hooked.Run(Join({kFullMode, clients, kArmD3D11, inspect, {"client:qvn_loader_client.dll"}, kCalls})));

  const auto plain_out = plain.Output();
  const auto hooked_out = hooked.Output();
  // Without this count two empty lists would compare equal below and the test would prove nothing.
  ASSERT_EQ(kCalls.size(), CallOutcomes(plain_out).size());
  EXPECT_EQ(CallOutcomes(plain_out), CallOutcomes(hooked_out));

  EXPECT_EQ(AllSlots(0), SlotsAfter(plain_out, "client qvn_loader_client.dll loaded=1"));
  EXPECT_EQ(AllSlots(1), SlotsAfter(hooked_out, "client qvn_loader_client.dll loaded=1"));
  EXPECT_EQ(AllSlots(0), SlotsAfter(hooked_out, "client ..\\outside\\qvn_loader_client.dll loaded=1"))
      << "a module outside the game folder";
  const std::string log = hooked.Log();
  EXPECT_EQ(1u, CountOccurrences(log, "standalone provider patched 5 named loader/resolver import(s) in "
                                      "qvn_loader_client.dll\r\n"))
      << "patched once: a second pass finds the slots already replaced";
  // The inner search finds the first patch line and the outer one starts just past it, so a second
  // line fails the test whatever its import count; the check above counts only lines that say 5.
  EXPECT_EQ(std::string::npos, log.find("loader/resolver import(s) in qvn_loader_client.dll\r\n", log.find("in qvn_loader_client.dll\r\n") + 1));
  // Under Wine the loader-callout test is missing: loading threads never wait.
  EXPECT_NE(std::string::npos, log.find("native post-load discovery coordination: unavailable"));
}

TEST(LoaderImportPatching, AModuleLoadedAfterArmingIsPatchedByTheWorker) {
  LoaderWorld world(qvntest::CurrentTestName());
  world.Copy("qvn_loader_client.dll", "game\\qvn_loader_late.dll");
  world.AddAddon();
  // Patching happens on another thread, so the slots are read only after its log line has
  // appeared. The client is then named a second time to give the slot lines a client line directly
  // above them.
  ASSERT_EQ(0, world.Run(Join({kFullMode, kArmD3D11,
                               {"client:qvn_loader_late.dll",
                                "wait-log:standalone provider patched 5 named loader/resolver import(s) in "
                                "qvn_loader_late.dll",
                                "client:qvn_loader_late.dll", "slots", "call:LoadLibraryA:qvn_no_such_module.dll"}})));
  const auto out = world.Output();
  EXPECT_EQ(AllSlots(1), SlotsAfter(out, "client qvn_loader_late.dll loaded=1"));
  // 126 is ERROR_MOD_NOT_FOUND: a failed load through the patched import must still leave the
  // loader's own error code behind.
  EXPECT_EQ(1u, LinesStartingWith(out, "LoadLibraryA qvn_no_such_module.dll result=null lasterror=126").size());
}

// No kFullMode here, so no configuration file is written. The client is loaded before arming, as
// in the first test, which leaves the hook mode as the deciding difference.
TEST(LoaderImportPatching, OutsideHookModeFullNothingIsPatched) {
  LoaderWorld world(qvntest::CurrentTestName());
  world.Copy("qvn_loader_client.dll", "game\\qvn_loader_client.dll");
  world.AddAddon();
  ASSERT_EQ(0, world.Run(Join({{"client:qvn_loader_client.dll"}, kArmD3D11, {"client:qvn_loader_client.dll", "slots"}})));
  EXPECT_EQ(AllSlots(0), SlotsAfter(world.Output(), "client qvn_loader_client.dll loaded=1"));
  // The text names neither a count nor a module, so a patch of some other DLL would fail here too.
  EXPECT_EQ(std::string::npos, world.Log().find("standalone provider patched"));
}

// --- Direct3D 11 creation observers ----------------------------------------------------------

std::string DeviceOf(const std::vector<std::string>& out, const std::string& verb, size_t index) {
  // The added space keeps "d3d11-device" from also matching the "d3d11-device-sc" lines, which
  // would shift the index.
  const auto lines = LinesStartingWith(out, verb + " ");
  return index < lines.size() ? Field(lines[index], "device") : "";
}

TEST(D3D11CreationObservers, ADeviceCreatedAfterArmingIsCanonicalisedOneBeforeIsNot) {
  LoaderWorld world(qvntest::CurrentTestName());
  world.AddAddon();
  // The first device is created before arming. The wait for the observers' log line ensures that
  // the next two creations happen with them installed.
  ASSERT_EQ(0, world.Run(Join({{"d3d11-load", "d3d11-device"},
                               kArmD3D11,
                               {"wait-log:QVN_CANON: D3D11-only creation observers installed mask=0x18 new=0x18",
                                "d3d11-device", "d3d11-device-sc"}})));
  const auto out = world.Output();
  const std::string before = DeviceOf(out, "d3d11-device", 0);
  const std::string after = DeviceOf(out, "d3d11-device", 1);
  const std::string with_swapchain = DeviceOf(out, "d3d11-device-sc", 0);
  // An empty address would turn the search below into "raw= -> device #", which could be absent
  // for the wrong reason.
  ASSERT_FALSE(before.empty());
  ASSERT_NE("0000000000000000", after);
  ASSERT_NE("0000000000000000", with_swapchain);
  // Here the prefix has no trailing space on purpose, so the lines of both creation verbs are
  // checked.
  for (const std::string& line : LinesStartingWith(out, "d3d11-device")) EXPECT_EQ("0x00000000", Field(line, "hr"));
  const std::string log = world.Log();
  EXPECT_EQ(std::string::npos, log.find("raw=" + before + " -> device #")) << "created before arming";
  // The same address is expected as wrapper and as raw device: the pointer the game received is
  // itself the registered device.
  EXPECT_NE(std::string::npos, log.find("QVN_CANON: D3D11 device wrapper=" + after + " raw=" + after + " -> device #"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("QVN_CANON: D3D11 device wrapper=" + with_swapchain + " raw=" + with_swapchain + " -> device #"));
  const auto sc = LinesStartingWith(out, "d3d11-device-sc ");
  ASSERT_EQ(1u, sc.size());
  EXPECT_NE(std::string::npos, log.find("QVN_CANON: created swapchain operational=" + Field(sc[0], "swapchain")));
  // Two devices are created after arming, yet this line may appear just once.
  EXPECT_EQ(1u, CountOccurrences(log, "QVN_CANON: Checkpoint A absolute D3D12 bootstrap isolation is active"));
}

}  // namespace

namespace {

// --- Direct3D 11 provider-entry hooks in the add-on --------------------------------------------

TEST(D3D11ProviderEntryHooks, ArmingHooksALoadedProviderAndItsCallsKeepTheirOutcomes) {
  const std::vector<std::string> calls = {"d3d11-ngx-call:create", "d3d11-ngx-call:evaluate",
                                          "d3d11-ngx-call:evaluate_c", "d3d11-ngx-call:release"};
  // EXPECT is used inside because a gtest ASSERT returns without a value, which a lambda returning
  // a pair does not allow.
  auto run = [&](bool with_addon) {
    LoaderWorld world(qvntest::CurrentTestName() + (with_addon ? "-addon" : "-plain"));
    world.Copy("ngx_d3d11\\full\\qvn_d3d11_ngx_full_0.dll", "game\\nvngx_dlss.dll");
    // The provider is loaded ahead of the arming steps, so its entries are hooked while it is
    // already in the process; the calls follow afterwards.
    std::vector<std::string> steps = {"d3d11-ngx:nvngx_dlss.dll"};
    if (with_addon) {
      world.AddAddon();
      steps.insert(steps.end(), kArmD3D11.begin(), kArmD3D11.end());
    }
    steps.insert(steps.end(), calls.begin(), calls.end());
    EXPECT_EQ(0, world.Run(steps));
    return std::make_pair(world.Output(), world.Log());
  };
  const auto [plain, unused] = run(false);
  const auto [hooked, log] = run(true);
  std::vector<std::string> plain_calls, hooked_calls;
  // Lines are gathered verb by verb, so the lists compare outcomes, not the order between verbs.
  // The trailing space separates "evaluate" from "evaluate_c".
  for (const char* verb : {"create ", "evaluate ", "evaluate_c ", "release "}) {
    for (const std::string& line : LinesStartingWith(plain, verb)) plain_calls.push_back(line);
    for (const std::string& line : LinesStartingWith(hooked, verb)) hooked_calls.push_back(line);
  }
  // One line for each of the four calls; this also rules out two empty lists passing as equal.
  ASSERT_EQ(4u, plain_calls.size());
  EXPECT_EQ(plain_calls, hooked_calls);
  EXPECT_NE(std::string::npos,
            log.find("CP107 native D3D11 provider-entry hooks installed: slot=0 provider=nvngx_dlss.dll;"));
  EXPECT_NE(std::string::npos, log.find("D3D11 synchronous provider arm PASS"));
  EXPECT_NE(std::string::npos, log.find("interop_state=ARMED"));
}

}  // namespace
