// The one-time start-up with recording stand-ins for the log, the configuration and the presets:
// two threads entering at once (one is held inside the start-up while the other arrives), and
// the per-game preset applied at start-up unless safe neutral start is configured.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <new>
#include <string>

#include "control/settings_apply/settings_apply.h"
#include "control/streamline/streamline.h"
#include "host/addon_state.h"
#include "host/entry/entry.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "host/presets/presets.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/resample/resample_2x_operations.h"
#include "intercept/d3d12/state_guard.h"
#include "ngx/chain_stages/motion_stability.h"
#include "ngx/features/lean_upstream_frame.h"
#include "control/present_events_addon.h"
#include "ngx/chain_stages/cascade_stages.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {

// The tests see this word at 0 before the start-up, 1 while one thread runs it and 2 once it has
// finished. A caller that finds 1 gets false, and one that finds 2 gets true without any work.
std::atomic<uint32_t> AddonInitState{0};
std::atomic<uint32_t> OverlayRegistered{0};
std::atomic<DWORD> LoaderAttachThread{0};

namespace {
// These counters are atomic because the two-thread test runs the start-up on a thread of its own
// while the test thread reads them.
std::atomic<int> g_log_starts{0};
std::atomic<int> g_migrations{0};
std::atomic<int> g_loads{0};
std::atomic<int> g_preset_loads{0};
std::atomic<int> g_path_builds_creating_folders{0};
int32_t g_safe_neutral_start = 0;
bool g_load_throws = false;
std::string g_preset_path;
// While set, LoadConfiguration signals `g_inside` and waits for `g_release`.
HANDLE g_hold = nullptr;
HANDLE g_inside = nullptr;
HANDLE g_release = nullptr;
}  // namespace

bool StartLogFile() {
  ++g_log_starts;
  return true;
}
void MigrateLegacyConfiguration() { ++g_migrations; }
// The order matters to the tests. The call is counted first, so a failed attempt shows too. The
// throw and the hold come before the setting is stored and the configuration marked as published,
// so a failed or held load has published nothing.
void LoadConfiguration() {
  ++g_loads;
  if (g_load_throws) throw std::bad_alloc();
  if (g_hold != nullptr) {
    SetEvent(g_inside);
    WaitForSingleObject(g_release, INFINITE);
  }
  StoreLiveInt(LiveSettings.safe_neutral_start, g_safe_neutral_start);
  ConfigurationPublished.store(1);
}
// Both sizes include the terminator, which is why the path needs size() + 1 characters and the
// file name "g" needs 2. A request to create the folder is only counted, so that a test can prove
// that none was made.
bool BuildPresetPath(char* path, std::size_t path_size, char* file_name, std::size_t name_size, bool create_folder) {
  if (create_folder) ++g_path_builds_creating_folders;
  if (g_preset_path.size() + 1 > path_size || name_size < 2) return false;
  lstrcpynA(path, g_preset_path.c_str(), static_cast<int>(path_size));
  lstrcpynA(file_name, "g", static_cast<int>(name_size));
  return true;
}
// Only the form with a null path and no re-export counts as applying the per-game preset. Any
// other call passes without leaving a trace in the counter.
LiveSettingResult LoadPreset(const char* path, bool reexport) {
  if (path == nullptr && !reexport) ++g_preset_loads;
  return LiveSettingResult{};
}
int g_resampler_installs = 0;
Resample2xOperations Resample2xHelperOperations() { return Resample2xOperations{}; }
void SetTextureBoostResampler(const Resample2xOperations&) { ++g_resampler_installs; }
int g_motion_stability_installs = 0;
void InstallMotionStabilityStages() { ++g_motion_stability_installs; }
int g_route_installs = 0;
const EvaluateRoutes* g_installed_routes = nullptr;
// The object is static so that each call returns the same address. The test compares that address
// with the pointer handed to SetEvaluateRoutes.
const EvaluateRoutes& NeuralEvaluateRoutes() {
  static const EvaluateRoutes routes{};
  return routes;
}
// Starts null, so a non-null value after the start-up shows that the start-up stored a probe here.
std::atomic<ColorIdentityProbe> ColorIdentityProtectedProbe{nullptr};
NativeFrameGenerationPresence ReportNativeFrameGenerationPresence(bool) { return NativeFrameGenerationPresence{}; }
void SetEvaluateRoutes(const EvaluateRoutes* routes) {
  ++g_route_installs;
  g_installed_routes = routes;
}
int g_cascade_installs = 0;
void InstallCascadeStages() { ++g_cascade_installs; }
int g_present_event_installs = 0;
void InstallPresentEventsPlatform() { ++g_present_event_installs; }
uint64_t CurrentRecordingEpoch(const void*) { return 0; }
// Keeps the function pointer it was given, so the test can check that the start-up connected
// CurrentRecordingEpoch and no other reader.
CommandListRecordingReader g_recording_reader = nullptr;
void SetCodecRecordingReader(CommandListRecordingReader reader) { g_recording_reader = reader; }

}  // namespace qvn

namespace {

using namespace qvn;

// A fresh start-up for each test: nothing initialised, counters at zero, a preset file to find.
class Startup : public ::testing::Test {
 protected:
  // The preset test also calls this directly between its cases. It must therefore restore by
  // itself whatever a finished start-up changed and the tests count, beginning with the state
  // word, without which EnsureAddonInitialized would do nothing the second time.
  void SetUp() override {
    AddonInitState.store(0);
    ConfigurationPublished.store(0);
    g_log_starts = g_migrations = g_loads = g_preset_loads = g_path_builds_creating_folders = 0;
    g_resampler_installs = 0;
    g_motion_stability_installs = 0;
    g_route_installs = 0;
    g_installed_routes = nullptr;
    g_cascade_installs = 0;
    g_present_event_installs = 0;
    g_safe_neutral_start = 0;
    g_load_throws = false;
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // The process id keeps two test processes that run at the same time from deleting each other's
    // file.
    g_preset_path = std::string(folder) + "qvn-startup-test-" + std::to_string(GetCurrentProcessId()) + ".ini";
    HANDLE file = CreateFileA(g_preset_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(file);
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    DeleteFileA(g_preset_path.c_str());
    StoreLiveInt(LiveSettings.safe_neutral_start, 0);
    ConfigurationPublished.store(0);
  }
  std::string AppliedLine() const { return "saved per-game preset found at startup; applying " + g_preset_path; }
};

// Thread body that reports the outcome through an atomic. The callers start it at -1, so "has not
// returned yet" can be told from false (0) and true (1).
DWORD WINAPI EnterStartup(void* result) {
  static_cast<std::atomic<int>*>(result)->store(EnsureAddonInitialized() ? 1 : 0);
  return 0;
}

TEST_F(Startup, ASecondThreadArrivingDuringTheStartupGetsFalseAtOnceAndLaterCallsSucceed) {
  // Both events are manual-reset, so a signal stays set and it does not matter whether the waiter
  // arrives before or after it.
  g_inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Only whether g_hold is null matters. Nobody waits on it, and the held thread waits on
  // g_release. It must be set before the thread starts.
  g_hold = g_inside;
  std::atomic<int> first_result{-1};
  HANDLE first = CreateThread(nullptr, 0, &EnterStartup, &first_result, 0, nullptr);
  // Once this wait succeeds, the first thread is known to be inside LoadConfiguration. The second
  // thread then surely arrives during the start-up, with no need for timed sleeps.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_inside, 10000)) << "the first thread never reached the start-up";

  // The first thread is held inside the configuration load: the start-up is running. A second
  // thread enters now; it must return false at once, neither waiting nor starting up again.
  EXPECT_EQ(1u, AddonInitState.load());
  std::atomic<int> second_result{-1};
  HANDLE second = CreateThread(nullptr, 0, &EnterStartup, &second_result, 0, nullptr);
  // The first thread is released only further down, so a second caller that waited for it would
  // run into this timeout.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 5000)) << "the second caller waited for the first";
  EXPECT_EQ(0, second_result.load());
  // Still -1: the first caller has not returned, so the second one's answer did come while the
  // start-up was running.
  EXPECT_EQ(-1, first_result.load());
  EXPECT_EQ(1, g_loads.load());
  EXPECT_EQ(0, g_preset_loads.load()) << "the loser applies no preset";

  // The hold is switched off before the release, so another load, if one wrongly happened, would
  // show up in the counter and not block.
  g_hold = nullptr;
  SetEvent(g_release);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 10000));
  // The second thread writes to second_result, a local of this test, so it has to be finished
  // before the test returns.
  WaitForSingleObject(second, 10000);
  CloseHandle(first);
  CloseHandle(second);
  CloseHandle(g_inside);
  CloseHandle(g_release);
  EXPECT_EQ(1, first_result.load());
  EXPECT_EQ(2u, AddonInitState.load());

  EXPECT_TRUE(EnsureAddonInitialized());
  EXPECT_TRUE(EnsureAddonInitialized());
  // Exactly one start-up ran: one log start, one migration, one load, one preset application,
  // and the Texture Boost resampler, the Motion Stability and cascade stages, the evaluate routes
  // of the neural frame and the present events' platform installed once.
  EXPECT_EQ(1, g_log_starts.load());
  EXPECT_EQ(1, g_resampler_installs);
  EXPECT_EQ(1, g_motion_stability_installs);
  EXPECT_EQ(1, g_cascade_installs);
  EXPECT_EQ(1, g_present_event_installs);
  EXPECT_EQ(1, g_route_installs);
  EXPECT_EQ(g_installed_routes, &NeuralEvaluateRoutes());
  EXPECT_NE(ColorIdentityProtectedProbe.load(), nullptr);
  EXPECT_EQ(g_recording_reader, &CurrentRecordingEpoch);
  EXPECT_EQ(1, g_migrations.load());
  EXPECT_EQ(1, g_loads.load());
  EXPECT_EQ(1, g_preset_loads.load());
  // Each matching line adds 1. Counting them, and not just looking for one, catches a start-up
  // that ran twice.
  size_t banners = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) {
    banners += line.find("initialized outside loader lock") != std::string::npos;
  }
  EXPECT_EQ(1u, banners);
}

TEST_F(Startup, ThePerGamePresetIsAppliedAtStartupUnlessSafeNeutralStartIsSet) {
  // The preset is applied only when the file exists and safe neutral start is 0. Each of the last
  // two cases changes one of these conditions and must give no preset load.
  struct Case {
    int32_t safe_neutral_start;
    bool preset_exists;
    bool applied;
  };
  for (const Case& c : {Case{0, true, true}, Case{1, true, false}, Case{0, false, false}}) {
    // The fixture has prepared the first case already, but the start-up runs once per process
    // state, so each case needs the reset.
    SetUp();
    g_safe_neutral_start = c.safe_neutral_start;
    // SetUp has just created the file, so the missing case has to delete it again.
    if (!c.preset_exists) DeleteFileA(g_preset_path.c_str());
    const std::string label = "safe_neutral_start=" + std::to_string(c.safe_neutral_start) +
                              " preset=" + (c.preset_exists ? "present" : "missing");
    EXPECT_TRUE(EnsureAddonInitialized()) << label;
    EXPECT_EQ(c.applied ? 1 : 0, g_preset_loads.load()) << label;
    EXPECT_EQ(c.applied, qvntest::LogContains(AppliedLine())) << label;
    EXPECT_EQ(0, g_path_builds_creating_folders.load()) << label << ": the start-up creates no preset folder";
    // Settled: a later call applies nothing again.
    EXPECT_TRUE(EnsureAddonInitialized()) << label;
    EXPECT_EQ(c.applied ? 1 : 0, g_preset_loads.load()) << label;
  }
}

// Nothing thrown by the start-up's own work reaches the host that triggered it.
TEST_F(Startup, AStepThatThrowsIsLoggedAndTheStartupCompletes) {
  // LoadConfiguration now throws std::bad_alloc out of the middle of the start-up, before it has
  // published anything.
  g_load_throws = true;
  EXPECT_TRUE(EnsureAddonInitialized());
  EXPECT_EQ(2u, AddonInitState.load());
  EXPECT_TRUE(qvntest::LogContains(
      "start-up step configuration load failed (exception 0x20474343); start-up continues without it"));
  EXPECT_EQ(0u, ConfigurationPublished.load()) << "what the failed load did not publish stays unpublished";
  EXPECT_TRUE(EnsureAddonInitialized());
  // The counter was raised before the throw, so 1 is the failed attempt itself. The second call
  // found state 2 and did not try the load again.
  EXPECT_EQ(1, g_loads.load());
}

}  // namespace
