// Presets and profiles on disk: the folders of each scope (created when missing), the per-game
// preset beside the module, the atomic export and the live load with its outcomes. The module
// path comes from the test seam and LOCALAPPDATA points into a fresh temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "control/settings_apply/settings_apply.h"
#include "gpu/cascade_settings.h"
#include "host/addon_state.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "host/presets/presets.h"
#include "tests/integration/presets/addon_stubs.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/test_files.h"

namespace qvn {
namespace {

// The stem of this test program's executable.
constexpr char kStem[] = "qvn_integration_presets";

// INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it is ruled out first;
// without that a missing path would count as a folder.
bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Not the opposite of IsDirectory: a path that does not exist is false for both.
bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

using qvntest::FileNames;
using qvntest::ReadBytes;
using qvntest::WriteBytes;

// Empties the folder depth first, because RemoveDirectoryA only removes an empty one. Results are
// ignored, so a file that is still held open stays behind silently; SetUp then notices, as
// creating a folder that already exists fails its assertion.
void RemoveTree(const std::string& path) {
  for (const std::string& name : FileNames(path)) {
    const std::string child = path + "\\" + name;
    // A read-only file cannot be deleted, so its attributes are reset first. On a folder this
    // leaves the directory bit alone, so the check below still works.
    SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (IsDirectory(child)) {
      RemoveTree(child);
    } else {
      DeleteFileA(child.c_str());
    }
  }
  RemoveDirectoryA(path.c_str());
}

// The live settings a start-up with the default configuration leaves.
SettingsProfile DefaultRequest() {
  // Goes through the same normalisation as TunedRequest, so both are in the form the live settings
  // are published from. The dropped flag is not looked at.
  SettingsProfile p;
  InitDefaultSettingsProfile(p);
  bool dropped = false;
  return NormalizeSettingsRequest(p, &dropped);
}

// A request with several settings away from their defaults.
SettingsProfile TunedRequest() {
  // LoadingAppliesDefersAndMatches reads several of these values back after a load: 25 tenths must
  // come back as passes 25 with 3 layers, where the default request gives passes 10 and 1 layer.
  SettingsProfile p;
  InitDefaultSettingsProfile(p);
  p.pass_amount_tenths = 25;
  p.neural_work_percent = 100;
  p.texture_boost = 1;
  p.texture_boost_strength = 1.25f;
  p.clean_velm_enabled = 1;
  p.clean_velm_cleanup_strength = 0.4f;
  p.color_strength = 0.8f;
  p.balance.pass_halo = 1.3f;
  p.passes[1].intensity = 2.5f;
  // Only entry 0 is set here, but the load test expects 0 in entry 7 of the live pass settings.
  p.passes[0].auto_mask = 0;
  bool dropped = false;
  return NormalizeSettingsRequest(p, &dropped);
}

// The lock is held over the whole publish because both LiveSettings and CurrentCascadeSettings are
// handed over for the update. It must exist already, which SetUpTestSuite sees to.
void PublishLive(const SettingsProfile& request) {
  EnterCriticalSection(&SettingsLock);
  PublishSettingsProfile(request, LiveSettings, CurrentCascadeSettings);
  LeaveCriticalSection(&SettingsLock);
}

// Gives each test its own folder tree and puts the process-wide state back to a known start:
// module path, LOCALAPPDATA, start-up state, wrapped call count, save result, live settings and
// captured log. ConfigurationSaves is not reset, so tests compare it with a value read earlier.
class PresetFiles : public ::testing::Test {
 protected:
  // Runs once before the first SetUp, whose PublishLive already enters SettingsLock.
  static void SetUpTestSuite() { CreateProcessLocks(); }

  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    // GetTempPathA ends its result with a backslash, so the name is appended directly. Process
    // 1234 running LoadFailures gets the folder qvn_presets_1234_LoadFailures.
    root_ = std::string(temp) + "qvn_presets_" + std::to_string(GetCurrentProcessId()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Process ids are reused, so an earlier run may have left a folder of the same name, and
    // CreateDirectoryA would fail on it.
    RemoveTree(root_);
    ASSERT_TRUE(CreateDirectoryA(root_.c_str(), nullptr));
    module_folder_ = root_ + "\\game";
    ASSERT_TRUE(CreateDirectoryA(module_folder_.c_str(), nullptr));
    // Only the path is set; no such file is created. The tests that list the module folder count
    // on finding nothing there but their own files.
    SetPresetModulePathForTesting((module_folder_ + "\\quorvane.addon64").c_str());
    // Three levels that do not exist yet.
    local_app_data_ = root_ + "\\Users\\player\\Local";
    SetEnvironmentVariableA("LOCALAPPDATA", local_app_data_.c_str());
    AddonInitState.store(2);
    ActiveWrappedCallCount.store(0);
    qvntest::ConfigurationSaveResult.store(true);
    // The live settings outlive a test, so one that ends with the tuned values would otherwise
    // pass them on to the next.
    PublishLive(DefaultRequest());
    // Cleared last, so that LogContains in a test does not match lines from the set-up or from an
    // earlier test.
    qvntest::ClearCapturedLog();
  }

  void TearDown() override {
    SetPresetModulePathForTesting(nullptr);
    RemoveTree(root_);
  }

  // Scope 1 is global and scope 0 is this game. Slots count from 0 but file names from 1, so slot
  // 4 is profile-5.cfg. EXPECT is used because a gtest ASSERT cannot return from a function with a
  // result.
  std::string ProfilePath(int32_t scope, int32_t slot, bool create) {
    char path[MAX_PATH] = {};
    EXPECT_TRUE(BuildProfilePath(scope, slot, path, sizeof path, create));
    return path;
  }

  // Spelled out by hand rather than taken from BuildPresetPath, so that the tests have an
  // independent value to compare with. The file is named after the executable, not after the
  // module.
  std::string GamePresetPath() const {
    return module_folder_ + "\\quorvane-presets\\" + kStem + ".cfg";
  }

  std::string root_;
  std::string module_folder_;
  std::string local_app_data_;
};

TEST_F(PresetFiles, ProfilesOfEachScopeLandInTheirFoldersWhichAreCreated) {
  const std::string base = local_app_data_ + "\\Quorvane\\profiles";
  // Without creation nothing appears on disk.
  EXPECT_EQ(ProfilePath(1, 1, false), base + "\\global\\profile-2.cfg");
  EXPECT_FALSE(IsDirectory(local_app_data_));

  // Six nested folders are missing at this point: Users, player and Local, then Quorvane, profiles
  // and global.
  const std::string global = ProfilePath(1, 0, true);
  EXPECT_EQ(global, base + "\\global\\profile-1.cfg");
  EXPECT_TRUE(IsDirectory(base + "\\global"));
  const std::string game = ProfilePath(0, 4, true);
  EXPECT_EQ(game, base + "\\games\\" + kStem + "\\profile-5.cfg");
  EXPECT_TRUE(IsDirectory(base + "\\games\\" + kStem));

  // The name is stored cleaned up: outer blanks and the line break go, inner runs of blanks become
  // one and the equals sign is dropped, which leaves "Night Drive".
  ASSERT_TRUE(ExportPreset(global.c_str(), "  Night   Dri=ve\r\n", 0));
  // An empty name falls back to the slot's default, and slot 4 gives "Profile 5".
  ASSERT_TRUE(ExportPreset(game.c_str(), "", 4));
  // The leading line feed in the searched text ties the key to the start of a line, so a longer
  // key with the same ending would not match.
  EXPECT_NE(ReadBytes(global).find("\nprofile_display_name=Night Drive\r\n"), std::string::npos);
  EXPECT_NE(ReadBytes(game).find("\nprofile_display_name=Profile 5\r\n"), std::string::npos);
  EXPECT_TRUE(qvntest::LogContains("preset export saved: " + global));

  // The profile reads back as a complete current preset.
  SettingsProfile profile;
  char used[MAX_PATH];
  EXPECT_TRUE(ReadPresetFile(profile, used, sizeof used, game.c_str()));
  EXPECT_EQ(std::string(used), game);
  // Nothing but the two profiles is left in the scope folders.
  EXPECT_EQ(FileNames(base + "\\global"), std::vector<std::string>{"profile-1.cfg"});
  EXPECT_EQ(FileNames(base + "\\games\\" + kStem), std::vector<std::string>{"profile-5.cfg"});

  char path[MAX_PATH];
  // Slot 5 is one past the last, since the five slots are 0 to 4.
  EXPECT_FALSE(BuildProfilePath(1, 5, path, sizeof path, true));
}

TEST_F(PresetFiles, WithoutLocalAppDataProfilesLiveBesideTheModule) {
  // A null value removes the variable from this process, which is what triggers the fallback
  // folder. It is put back right after the path is built.
  SetEnvironmentVariableA("LOCALAPPDATA", nullptr);
  const std::string path = ProfilePath(1, 2, true);
  SetEnvironmentVariableA("LOCALAPPDATA", local_app_data_.c_str());
  EXPECT_EQ(path, module_folder_ + "\\quorvane-profiles\\global\\profile-3.cfg");
  EXPECT_TRUE(IsDirectory(module_folder_ + "\\quorvane-profiles\\global"));
  EXPECT_FALSE(IsDirectory(local_app_data_));
}

TEST_F(PresetFiles, PerGamePresetLivesBesideTheModule) {
  char path[MAX_PATH];
  char name[MAX_PATH];
  ASSERT_TRUE(BuildPresetPath(path, sizeof path, name, sizeof name, false));
  EXPECT_EQ(std::string(path), GamePresetPath());
  EXPECT_EQ(std::string(name), std::string(kStem) + ".cfg");
  EXPECT_FALSE(IsDirectory(module_folder_ + "\\quorvane-presets"));

  // A null path means the per-game preset. Here the export creates the missing folder itself,
  // which it does not do for an explicit path.
  ASSERT_TRUE(ExportPreset(nullptr, nullptr, 0));
  ASSERT_TRUE(IsFile(GamePresetPath()));
  const std::string text = ReadBytes(GamePresetPath());
  EXPECT_EQ(text.find("profile_display_name"), std::string::npos);
  // This pattern has no leading line feed, so it would also match a longer key that ends in
  // "enabled". The check therefore depends on the default live settings that SetUp published.
  EXPECT_EQ(text.find("enabled=1\r\n"), std::string::npos);  // the master switch is not in it
  EXPECT_NE(text.find("\npreset_schema=13\r\n"), std::string::npos);
  EXPECT_EQ(FileNames(module_folder_ + "\\quorvane-presets"),
            std::vector<std::string>{std::string(kStem) + ".cfg"});
}

TEST_F(PresetFiles, FailedExportLeavesThePreviousFile) {
  const std::string target = module_folder_ + "\\locked.cfg";
  WriteBytes(target, "previous\n");
  // Held open without delete sharing (as an editor or a virus scanner may hold it), the file
  // cannot be replaced.
  HANDLE held = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ExportPreset(target.c_str(), "x", 0));
  // Released before the test ends, because TearDown could not delete the file while this handle is
  // open.
  CloseHandle(held);
  EXPECT_EQ(ReadBytes(target), "previous\n");
  EXPECT_TRUE(qvntest::LogContains("preset export FAILED: " + target));
  // The explicit path's folder must exist; nothing is created for it.
  const std::string nowhere = module_folder_ + "\\missing\\p.cfg";
  EXPECT_FALSE(ExportPreset(nowhere.c_str(), nullptr, 0));
  EXPECT_FALSE(IsDirectory(module_folder_ + "\\missing"));
  // No temporary file is left behind.
  EXPECT_EQ(FileNames(module_folder_), std::vector<std::string>{"locked.cfg"});

  // 300 characters are more than MAX_PATH (260), so the path is turned down for its length, with a
  // log line of its own.
  EXPECT_FALSE(ExportPreset(std::string(300, 'p').c_str(), nullptr, 0));
  EXPECT_TRUE(qvntest::LogContains("preset export failed: explicit path is too long"));
}

TEST_F(PresetFiles, ExportIsNotStoppedByAForeignTemporaryFile) {
  const std::string target = module_folder_ + "\\shared.cfg";
  WriteBytes(target, "previous\n");
  // Another program holds, sharing nothing, the temporary name an earlier build of this process
  // would have used.
  const std::string old_name = target + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  // Share mode 0 makes every other attempt to open this file fail while the handle lives, so an
  // export that needed this name could not succeed.
  HANDLE foreign = CreateFileA(old_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  // The result is kept and checked only after the foreign handle is closed, so the files can be
  // read and listed freely.
  const bool exported = ExportPreset(target.c_str(), nullptr, 0);
  CloseHandle(foreign);
  EXPECT_TRUE(exported);
  EXPECT_NE(ReadBytes(target).find("\npreset_schema=13\r\n"), std::string::npos);
  std::vector<std::string> names = FileNames(module_folder_);
  // The order of a folder listing is not guaranteed. After sorting, "shared.cfg" comes first,
  // being a prefix of the other name.
  std::sort(names.begin(), names.end());
  // The foreign file is still there and the export's own temporary file is not.
  EXPECT_EQ(names, (std::vector<std::string>{"shared.cfg", "shared.cfg." +
                                                 std::to_string(GetCurrentProcessId()) + ".tmp"}));
}

TEST_F(PresetFiles, ProfileSlotsAreListedWithTheirNames) {
  ASSERT_TRUE(ExportPreset(ProfilePath(1, 0, true).c_str(), "  Night   Drive ", 0));
  ASSERT_TRUE(ExportPreset(ProfilePath(1, 3, true).c_str(), "", 3));
  // A slot written by hand: no name line gives the slot's default name, a name with control
  // characters comes out printable.
  WriteBytes(ProfilePath(0, 1, true), "preset_schema=13\n");
  // Of two name lines the last one wins. The bytes 0x01 and 0x1b are dropped while the printable
  // "[2J" after them stays, giving "Bad[2JName".
  WriteBytes(ProfilePath(0, 4, true),
             "preset_schema=13\nprofile_display_name=Old\nprofile_display_name=Bad\x01\x1b[2JName\n");

  ProfileSlotInfo global[kProfileSlotCount];
  ASSERT_TRUE(ListProfiles(1, global));
  // Indexed by slot: 0 and 3 were exported above. An empty slot must report an empty name, not its
  // default one.
  const bool global_present[] = {true, false, false, true, false};
  const char* global_names[] = {"Night Drive", "", "", "Profile 4", ""};
  for (int32_t slot = 0; slot < kProfileSlotCount; ++slot) {
    EXPECT_EQ(global[slot].present, global_present[slot]) << "slot " << slot;
    EXPECT_STREQ(global[slot].display_name, global_names[slot]) << "slot " << slot;
  }

  ProfileSlotInfo game[kProfileSlotCount];
  ASSERT_TRUE(ListProfiles(0, game));
  const bool game_present[] = {false, true, false, false, true};
  const char* game_names[] = {"", "Profile 2", "", "", "Bad[2JName"};
  for (int32_t slot = 0; slot < kProfileSlotCount; ++slot) {
    EXPECT_EQ(game[slot].present, game_present[slot]) << "slot " << slot;
    EXPECT_STREQ(game[slot].display_name, game_names[slot]) << "slot " << slot;
  }
}

TEST_F(PresetFiles, LoadingAppliesDefersAndMatches) {
  const std::string profile = ProfilePath(1, 0, true);
  // ExportPreset writes whatever is live, so the tuned settings are published for the export and
  // the defaults put back afterwards. Otherwise the load would find nothing to change.
  PublishLive(TunedRequest());
  ASSERT_TRUE(ExportPreset(profile.c_str(), "Tuned", 0));
  PublishLive(DefaultRequest());
  // The counter runs on across tests, so only the difference from this value means anything.
  const int saves = qvntest::ConfigurationSaves.load();

  // A wrapped call is active: nothing changes, nothing is written.
  ActiveWrappedCallCount.store(1);
  EXPECT_EQ(LoadPreset(profile.c_str(), true), LiveSettingResult::kDeferred);
  ActiveWrappedCallCount.store(0);
  EXPECT_EQ(LoadLiveInt(LiveSettings.passes), 10);
  EXPECT_EQ(qvntest::ConfigurationSaves.load(), saves);
  EXPECT_FALSE(IsFile(GamePresetPath()));
  EXPECT_TRUE(qvntest::LogContains("preset load from " + profile +
                                   " deferred: a wrapped NGX call or pair lifecycle is active; "
                                   "settings unchanged (press Load again)"));

  // Pressing Load again applies it, saves the configuration and makes it this game's preset.
  EXPECT_EQ(LoadPreset(profile.c_str(), true), LiveSettingResult::kApplied);
  EXPECT_EQ(LoadLiveInt(LiveSettings.passes), 25);
  EXPECT_EQ(LoadLiveInt(LiveSettings.layers), 3);
  EXPECT_EQ(LoadLiveInt(LiveSettings.texture_boost), 1);
  EXPECT_EQ(LiveSettings.pass_settings[1].intensity, 2.5f);
  EXPECT_EQ(LiveSettings.pass_settings[7].auto_mask, 0);
  EXPECT_EQ(qvntest::ConfigurationSaves.load(), saves + 1);
  EXPECT_TRUE(IsFile(GamePresetPath()));
  EXPECT_TRUE(qvntest::LogContains("preset loaded and applied live from " + profile +
                                   "; all settings=saved to main cfg"));

  // The same profile again: nothing to apply, no save, but the game's preset is still rewritten.
  DeleteFileA(GamePresetPath().c_str());
  EXPECT_EQ(LoadPreset(profile.c_str(), true), LiveSettingResult::kUnchanged);
  EXPECT_EQ(qvntest::ConfigurationSaves.load(), saves + 1);
  EXPECT_TRUE(IsFile(GamePresetPath()));
  EXPECT_TRUE(qvntest::LogContains("preset loaded from " + profile + "; current settings already match"));

  // The per-game preset (no path) loads like any other; a failed save is reported.
  PublishLive(DefaultRequest());
  qvntest::ConfigurationSaveResult.store(false);
  EXPECT_EQ(LoadPreset(nullptr, false), LiveSettingResult::kApplied);
  EXPECT_TRUE(qvntest::LogContains("preset loaded and applied live from " + GamePresetPath() +
                                   "; all settings=SESSION_ONLY_SAVE_FAILED"));
  // The failed save does not undo the load: the new settings stay live for the session.
  EXPECT_EQ(LoadLiveInt(LiveSettings.passes), 25);
}

TEST_F(PresetFiles, LoadFailures) {
  const std::string missing = module_folder_ + "\\none.cfg";
  // A missing file, an incomplete one and an unfinished start-up all return kNotReady, so the log
  // text is what tells them apart.
  EXPECT_EQ(LoadPreset(missing.c_str(), true), LiveSettingResult::kNotReady);
  EXPECT_TRUE(qvntest::LogContains(
      "preset load FAILED: expected a complete preset_schema=1 through 13 file at " + missing));

  // An incomplete file changes nothing.
  const std::string partial = module_folder_ + "\\partial.cfg";
  // The schema number is current but most settings are missing. Had the file been applied even in
  // part, layers would be 4 instead of the default 1 checked below.
  WriteBytes(partial, "preset_schema=13\nlayers=4\ntexture_boost=0\ntexture_boost_strength=1.0\n");
  EXPECT_EQ(LoadPreset(partial.c_str(), true), LiveSettingResult::kNotReady);
  EXPECT_EQ(LoadLiveInt(LiveSettings.layers), 1);

  // A complete preset is written first, so the start-up state 1 is the only reason left for the
  // load to be refused.
  ASSERT_TRUE(ExportPreset(nullptr, nullptr, 0));
  AddonInitState.store(1);
  EXPECT_EQ(LoadPreset(nullptr, true), LiveSettingResult::kNotReady);
  AddonInitState.store(2);
  EXPECT_TRUE(qvntest::LogContains("preset load from " + GamePresetPath() +
                                   " ignored: runtime is not ready"));
}

}  // namespace
}  // namespace qvn
