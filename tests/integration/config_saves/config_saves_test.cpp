// Saves after the start-up load: safe neutral start keeps the file's tuning for every save of the
// process; a configuration of a newer schema is never replaced, whether this process loaded it or
// another program wrote it later, also while other game processes save at the same time; a save
// that cannot take the lock that game processes share beside the configuration, or that runs out
// of memory while it holds the locks, writes nothing and gives every lock back.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "control/settings_apply/settings_apply.h"
#include "gpu/cascade_settings.h"
#include "host/addon_state.h"
#include "host/config/atomic_file.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/test_files.h"

namespace qvn {
namespace {

using qvntest::FileNames;
using qvntest::ReadBytes;
using qvntest::WriteBytes;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> SortedFileNames(const std::string& folder) {
  std::vector<std::string> names = FileNames(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// What a folder holds after saves of the configuration: the file and the lock beside it.
const std::vector<std::string> kConfigAndLock = {"quorvane.cfg", "quorvane.cfg.lock"};

// The lock that game processes share over a configuration, taken as every build takes it: an
// exclusive lock of the first byte of "<configuration>.lock", on a handle of its own.
class ConfigLock {
 public:
  explicit ConfigLock(const std::string& config)
      : file_(CreateFileA((config + ".lock").c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ConfigLock() {
    Release();
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  // Without waiting; false when another holder has it.
  bool TryTake() { return Lock(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY); }
  // Waits until the holder gives it back.
  bool Take() { return Lock(LOCKFILE_EXCLUSIVE_LOCK); }
  void Release() {
    if (!taken_) return;
    OVERLAPPED at{};
    UnlockFileEx(file_, 0, 1, 0, &at);
    taken_ = false;
  }

 private:
  bool Lock(DWORD flags) {
    OVERLAPPED at{};
    taken_ = file_ != INVALID_HANDLE_VALUE && LockFileEx(file_, flags, 0, 1, 0, &at);
    return taken_;
  }
  HANDLE file_;
  bool taken_ = false;
};

// True when a thread other than the caller can enter ConfigFileLock now, and a handle of its own
// can take the lock beside `config`.
bool BothLocksAreFree(const std::string& config) {
  bool critical_section = false;
  bool shared = false;
  std::thread other([&] {
    critical_section = TryEnterCriticalSection(&ConfigFileLock) != 0;
    if (critical_section) LeaveCriticalSection(&ConfigFileLock);
    ConfigLock lock(config);
    shared = lock.TryTake();
  });
  other.join();
  return critical_section && shared;
}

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
    ResetConfigurationSavesForTesting();
    qvntest::ClearCapturedLog();
  }

  void TearDown() override {
    SetConfigurationLockedStepForTesting(nullptr);
    SetConfigurationModulePathForTesting(nullptr);
    RemoveFolder();
  }

  void RemoveFolder() { RemoveTree(folder_); }

  static void RemoveTree(const std::string& folder) {
    for (const std::string& name : FileNames(folder)) {
      const std::string path = folder + "\\" + name;
      if (!DeleteFileA(path.c_str())) RemoveTree(path);
    }
    RemoveDirectoryA(folder.c_str());
  }

  // The live settings of a start from the default file, saved once.
  void StartFromTheDefaultFile() {
    MigrateLegacyConfiguration();
    LoadConfiguration();
    ASSERT_TRUE(SaveConfiguration());
    ASSERT_EQ(LastSaveFailed.load(), 0u);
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
  EXPECT_EQ(SortedFileNames(folder_), kConfigAndLock);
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
  EXPECT_EQ(SortedFileNames(folder_), kConfigAndLock);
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

TEST_F(ConfigSaves, ASaveThatCannotTakeTheSharedLockInTimeWritesNothingAndKeepsTheLiveSettings) {
  StartFromTheDefaultFile();
  const std::string before = ReadBytes(Config());
  StoreLiveInt(LiveSettings.menu_accent_rgb, 123456);
  qvntest::ClearCapturedLog();
  {
    // Another game process is in the middle of its own save and does not give the lock back.
    ConfigLock other(Config());
    ASSERT_TRUE(other.TryTake());
    EXPECT_FALSE(SaveConfiguration());
    EXPECT_EQ(LastSaveFailed.load(), 1u);
    EXPECT_TRUE(ReadBytes(Config()) == before) << "the file is unchanged";
    EXPECT_EQ(SortedFileNames(folder_), kConfigAndLock) << "the temporary file is gone";
    EXPECT_TRUE(qvntest::LogContains("stage=lock configuration CRT=0 Win32=1460 destination=" + Config() +
                                     " temporary=" + Config() + "."));
  }
  // Nothing was lost in memory: the next save writes the change.
  EXPECT_EQ(LoadLiveInt(LiveSettings.menu_accent_rgb), 123456);
  EXPECT_TRUE(SaveConfiguration());
  EXPECT_EQ(LastSaveFailed.load(), 0u);
  EXPECT_TRUE(Has(ReadBytes(Config()), "\r\nmenu_accent_rgb=123456\r\n"));
}

TEST_F(ConfigSaves, AnAllocationFailureInsideTheLocksGivesThemBack) {
  StartFromTheDefaultFile();
  const std::string before = ReadBytes(Config());
  StoreLiveInt(LiveSettings.menu_accent_rgb, 654321);
  qvntest::ClearCapturedLog();
  SetConfigurationLockedStepForTesting([] { throw std::bad_alloc(); });
  bool saved = true;
  bool threw = false;
  try {
    saved = SaveConfiguration();
  } catch (...) {
    threw = true;
  }
  SetConfigurationLockedStepForTesting(nullptr);
  EXPECT_FALSE(threw);
  EXPECT_FALSE(saved);
  EXPECT_EQ(LastSaveFailed.load(), 1u);
  EXPECT_TRUE(BothLocksAreFree(Config()));
  EXPECT_TRUE(ReadBytes(Config()) == before) << "the file is unchanged";
  EXPECT_EQ(SortedFileNames(folder_), kConfigAndLock) << "the temporary file is gone";
  EXPECT_TRUE(qvntest::LogContains("stage=check configuration CRT=12 Win32=8 destination=" + Config()));
  EXPECT_TRUE(SaveConfiguration());
  EXPECT_TRUE(Has(ReadBytes(Config()), "\r\nmenu_accent_rgb=654321\r\n"));
}

// Two game processes save 1,000 times each, with different settings, while a newer build puts
// its schema-14 file in place: the first process's save that is about to replace the file at
// that moment holds the lock, so the newer build comes after it, and from then on no save of
// either process replaces the newer file. Whenever the file is read it is exactly one writer's.
class ConfigSavesOfSeveralProcesses : public ConfigSaves {
 protected:
  struct Writer {
    std::string folder;
    PROCESS_INFORMATION process{};
    HANDLE ready = nullptr;
  };

  static HANDLE Event(const std::string& name) { return CreateEventA(nullptr, TRUE, FALSE, name.c_str()); }

  static std::string WriterProgram() {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, length);
    return path.substr(0, path.find_last_of('\\') + 1) + "qvn_config_save_writer.exe";
  }

  bool Launch(Writer* w, const std::string& prefix, int index, const char* accent, const char* tenths,
              const char* window_save) {
    w->folder = folder_ + "\\writer" + std::to_string(index);
    if (!CreateDirectoryA(w->folder.c_str(), nullptr)) return false;
    w->ready = Event(prefix + ".ready." + std::to_string(index));
    std::string command = "\"" + WriterProgram() + "\" \"" + folder_ + "\" \"" + w->folder + "\" " + accent + " " +
                          tenths + " 1000 " + prefix + " " + std::to_string(index) + " " + window_save;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    return CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &w->process) != 0;
  }

  // Waits for `event` or for the writer to end; true when the event came.
  static bool WaitFor(HANDLE event, const Writer& w) {
    HANDLE both[2] = {event, w.process.hProcess};
    return WaitForMultipleObjects(2, both, FALSE, 120000) == WAIT_OBJECT_0;
  }
};

TEST_F(ConfigSavesOfSeveralProcesses, NoSaveReplacesANewerSchemaWhileTwoProcessesSave) {
  const std::string initial = "config_schema=13\r\nenabled=1\r\n";
  WriteBytes(Config(), initial);
  const std::string prefix = "qvn_config_saves." + std::to_string(GetCurrentProcessId());
  HANDLE start = Event(prefix + ".start");
  HANDLE window = Event(prefix + ".window");
  HANDLE placed = Event(prefix + ".placed");
  Writer writers[2];
  // The first writer's 300th save opens a window between its look at the file and its move.
  ASSERT_TRUE(Launch(&writers[0], prefix, 0, "1111", "20", "300"));
  ASSERT_TRUE(Launch(&writers[1], prefix, 1, "2222", "30", "-1"));
  for (const Writer& w : writers) ASSERT_TRUE(WaitFor(w.ready, w));
  const std::string expected[2] = {ReadBytes(writers[0].folder + "\\quorvane.cfg"),
                                   ReadBytes(writers[1].folder + "\\quorvane.cfg")};
  ASSERT_TRUE(Has(expected[0], "\r\nmenu_accent_rgb=1111\r\n"));
  ASSERT_TRUE(Has(expected[1], "\r\npasses=3.0\r\n"));
  ASSERT_NE(expected[0], expected[1]);
  const std::string newer = "config_schema=14\r\nhook_mode=0\r\nenabled=1\r\nsome_future_key=7\r\n";

  // The newer build: once the first writer is inside its window, it waits for the lock, puts its
  // file in place under it and gives the lock back.
  std::atomic<bool> newer_in_place{false};
  std::atomic<bool> third_ok{false};
  std::thread newer_build([&] {
    if (!WaitFor(window, writers[0])) return;
    ConfigLock lock(Config());
    if (!lock.Take()) return;
    const std::string temporary = Config() + ".newer.tmp";
    WriteBytes(temporary, newer);
    // The test's own reads of the file refuse a replace for a moment; a writer tries again.
    for (int i = 0; i < 1000 && !third_ok.load(); ++i) {
      third_ok.store(MoveFileExA(temporary.c_str(), Config().c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0);
      if (!third_ok.load()) Sleep(1);
    }
    newer_in_place.store(true);
    SetEvent(placed);
    lock.Release();
  });

  ASSERT_TRUE(SetEvent(start));
  HANDLE processes[2] = {writers[0].process.hProcess, writers[1].process.hProcess};
  int reads = 0;
  int reads_after_newer = 0;
  int foreign = 0;
  int replaced_newer = 0;
  std::string seen;
  while (WaitForMultipleObjects(2, processes, TRUE, 0) == WAIT_TIMEOUT) {
    const bool after_newer = newer_in_place.load();
    std::string bytes;
    bool stream_ok = true;
    if (!ReadWholeFile(Config().c_str(), &bytes, &stream_ok) || !stream_ok) continue;
    ++reads;
    if (after_newer) ++reads_after_newer;
    if (after_newer && bytes != newer) {
      ++replaced_newer;
      seen = bytes;
    } else if (bytes != initial && bytes != expected[0] && bytes != expected[1] && bytes != newer) {
      ++foreign;
      seen = bytes;
    }
    Sleep(1);
  }
  newer_build.join();
  for (Writer& w : writers) {
    DWORD code = 1;
    GetExitCodeProcess(w.process.hProcess, &code);
    EXPECT_EQ(code, 0u) << w.folder;
    CloseHandle(w.process.hProcess);
    CloseHandle(w.process.hThread);
    const std::string result = ReadBytes(w.folder + "\\result.txt");
    EXPECT_TRUE(Has(result, " failed=0 saved_after_refused=0")) << result;
    EXPECT_FALSE(Has(result, "saved=0 ")) << result;
    EXPECT_FALSE(Has(result, "refused=0 ")) << result;
    CloseHandle(w.ready);
  }
  for (HANDLE event : {start, window, placed}) CloseHandle(event);
  EXPECT_TRUE(third_ok.load());
  EXPECT_TRUE(newer_in_place.load());
  EXPECT_GT(reads, 0);
  EXPECT_EQ(replaced_newer, 0) << "of " << reads_after_newer << " reads after the newer file was in place; one was "
                               << seen.substr(0, 80);
  EXPECT_EQ(foreign, 0) << "of " << reads << " reads; one was " << seen.size() << " bytes";
  const std::string last = ReadBytes(Config());
  EXPECT_TRUE(last == newer) << last.substr(0, 80);
  EXPECT_EQ(SortedFileNames(folder_), (std::vector<std::string>{"quorvane.cfg", "quorvane.cfg.lock", "writer0",
                                                                 "writer1"}));
}

}  // namespace
}  // namespace qvn
