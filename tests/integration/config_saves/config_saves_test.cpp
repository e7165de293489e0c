// Saves after the start-up load, in one process: safe neutral start keeps the file's tuning for
// every save of the process, and a configuration of a newer schema is never replaced, whether
// this process loaded it or another program wrote it later.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "control/settings_apply/settings_apply.h"
#include "gpu/cascade_settings.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/test_files.h"

namespace qvn {

// The add-on words the configuration code reads, for a program without the rest of the add-on.
HMODULE AddonModule = nullptr;
std::atomic<uint32_t> AddonInitState{2};

}  // namespace qvn

extern "C" {
std::atomic<uint32_t> QVN_ProducerGateState{0};
}

namespace qvn {
namespace {

using qvntest::FileNames;
using qvntest::ReadBytes;
using qvntest::WriteBytes;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The live settings as a profile request, with the pass amount changed.
SettingsProfile RequestWithPassAmount(int32_t tenths) {
  SettingsProfile p;
  EnterCriticalSection(&SettingsLock);
  SnapshotSettingsProfileUnderLock(p);
  LeaveCriticalSection(&SettingsLock);
  p.pass_amount_tenths = tenths;
  return p;
}

class ConfigSaves : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateProcessLocks(); }

  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    folder_ = std::string(temp) + "qvn_config_saves_" + std::to_string(GetCurrentProcessId()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    RemoveFolder();
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
    SetConfigurationModulePathForTesting((folder_ + "\\quorvane.addon64").c_str());
    AddonInitState.store(2);
    ActiveWrappedCallCount.store(0);
    qvntest::ClearCapturedLog();
  }

  void TearDown() override {
    SetConfigurationModulePathForTesting(nullptr);
    RemoveFolder();
  }

  void RemoveFolder() {
    for (const std::string& name : FileNames(folder_)) DeleteFileA((folder_ + "\\" + name).c_str());
    RemoveDirectoryA(folder_.c_str());
  }

  std::string Config() const { return folder_ + "\\quorvane.cfg"; }

  std::string folder_;
};

TEST_F(ConfigSaves, SafeNeutralStartKeepsTheFileTuningForEverySave) {
  WriteBytes(Config(),
             "config_schema=13\nsafe_neutral_start=1\nhook_mode=0\nenabled=1\npasses=3.0\n"
             "neural_work_percent=50\n");
  LoadConfiguration();
  ASSERT_EQ(LoadLiveInt(LiveSettings.passes), 10) << "the tuning is neutral for this process";
  ASSERT_TRUE(Has(ReadBytes(Config()), "\r\npasses=3.0\r\n"));

  // A later save after a control-plane change: the change reaches the file, the neutral tuning
  // does not.
  StoreLiveInt(LiveSettings.hook_mode, 2);
  ASSERT_TRUE(SaveConfiguration());
  std::string cfg = ReadBytes(Config());
  EXPECT_TRUE(Has(cfg, "\r\nhook_mode=2\r\n"));
  EXPECT_TRUE(Has(cfg, "\r\nsafe_neutral_start=1\r\n"));
  EXPECT_TRUE(Has(cfg, "\r\npasses=3.0\r\nlayers=3\r\nneural_work_percent=50\r\n")) << cfg.substr(0, 600);

  // A save of a live profile apply: applied for this process, the file keeps the tuning.
  bool saved = false;
  bool restart = false;
  ASSERT_EQ(ApplySettingsProfile(RequestWithPassAmount(20), &saved, &restart), LiveSettingResult::kApplied);
  EXPECT_TRUE(saved);
  EXPECT_EQ(LoadLiveInt(LiveSettings.passes), 20);
  cfg = ReadBytes(Config());
  EXPECT_TRUE(Has(cfg, "\r\npasses=3.0\r\n"));
  EXPECT_FALSE(Has(cfg, "\r\npasses=2.0\r\n"));
  EXPECT_TRUE(Has(cfg, "\r\nhook_mode=2\r\n"));
  EXPECT_EQ(FileNames(folder_), std::vector<std::string>{"quorvane.cfg"});
}

TEST_F(ConfigSaves, WithoutSafeNeutralStartSavesWriteTheLiveSettings) {
  WriteBytes(Config(), "config_schema=13\nhook_mode=0\nenabled=1\npasses=3.0\n");
  LoadConfiguration();
  bool saved = false;
  bool restart = false;
  ASSERT_EQ(ApplySettingsProfile(RequestWithPassAmount(20), &saved, &restart), LiveSettingResult::kApplied);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(Has(ReadBytes(Config()), "\r\npasses=2.0\r\n"));
}

TEST_F(ConfigSaves, NoSaveReplacesANewerSchemaLoadedAtStartUp) {
  const std::string newer = "config_schema=14\r\nhook_mode=0\r\nenabled=1\r\nsome_future_key=7\r\n";
  WriteBytes(Config(), newer);
  LoadConfiguration();
  EXPECT_EQ(ReadBytes(Config()), newer);

  EXPECT_FALSE(SaveConfiguration());
  EXPECT_EQ(LastSaveFailed.load(), 1u);
  bool saved = true;
  bool restart = false;
  EXPECT_EQ(ApplySettingsProfile(RequestWithPassAmount(20), &saved, &restart), LiveSettingResult::kApplied);
  EXPECT_FALSE(saved) << "the change lasts for this session only";
  EXPECT_EQ(LoadLiveInt(LiveSettings.passes), 20);
  EXPECT_EQ(ReadBytes(Config()), newer);
  int refusals = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) {
    if (Has(line, " not written: " + Config() +
                      " has config_schema=14 from a newer build and is kept unchanged; settings changed now last "
                      "for this session only")) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 2);
  EXPECT_EQ(FileNames(folder_), std::vector<std::string>{"quorvane.cfg"});
}

TEST_F(ConfigSaves, ANewerSchemaWrittenAfterTheLoadIsKept) {
  MigrateLegacyConfiguration();
  LoadConfiguration();
  ASSERT_TRUE(SaveConfiguration());
  // A newer build started meanwhile and wrote its file.
  const std::string newer = "config_schema=15\r\nenabled=0\r\n";
  WriteBytes(Config(), newer);
  EXPECT_FALSE(SaveConfiguration());
  EXPECT_EQ(ReadBytes(Config()), newer);
  EXPECT_TRUE(qvntest::LogContains(" has config_schema=15 from a newer build"));
  // Once the file is of this build's schema again, saves go on.
  WriteBytes(Config(), "config_schema=13\r\n");
  EXPECT_TRUE(SaveConfiguration());
  EXPECT_EQ(LastSaveFailed.load(), 0u);
  EXPECT_EQ(ReadBytes(Config()).find("config_schema=13\r\narm="), 0u);
}

TEST_F(ConfigSaves, AFileThatCannotBeReadAtStartUpIsNeverReplacedByTheSession) {
  const std::string user = "config_schema=12\r\nhook_mode=0\r\nenabled=1\r\npasses=7.0\r\n";
  WriteBytes(Config(), user);
  {
    // Another program holds the user's file open, sharing nothing, while the game starts.
    HANDLE held = CreateFileA(Config().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    LoadConfiguration();
    CloseHandle(held);
  }
  EXPECT_TRUE(qvntest::LogContains(Config() + " exists but cannot be read (error 32); it is kept unchanged"));
  EXPECT_FALSE(qvntest::LogContains("legacy config/provider-arm schema -> current schema"));
  // The file is readable again, but what this process holds is not what the user kept.
  EXPECT_FALSE(SaveConfiguration());
  EXPECT_EQ(LastSaveFailed.load(), 1u);
  EXPECT_TRUE(qvntest::LogContains(" not written: " + Config() + " could not be read at start-up (error 32)"));
  EXPECT_EQ(ReadBytes(Config()), user);
  EXPECT_EQ(FileNames(folder_), std::vector<std::string>{"quorvane.cfg"});
  // The next load that reads the file saves as usual.
  LoadConfiguration();
  EXPECT_TRUE(SaveConfiguration());
  EXPECT_EQ(ReadBytes(Config()).find("config_schema=13\r\n"), 0u);
}

}  // namespace
}  // namespace qvn
