// The configuration file in a game process: creation of the default file, legacy migration,
// loading, the re-save rules and save failures.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/integration/scenario.h"

using qvntest::LinesStartingWith;
using qvntest::Scenario;

namespace {

std::string ReadFile(const Scenario& s, const std::string& name) {
  return qvntest::ReadFileBytes(s.Dir() + "\\" + name);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The file's bytes read as another program would while games may be replacing it (shared for
// deletion, so the reader never makes their replace fail); false when it does not open.
bool ReadShared(const std::string& path, std::string* bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char buffer[16384];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0) bytes->append(buffer, n);
  CloseHandle(file);
  return true;
}

// Names in the scenario folder that look like temporary files.
std::vector<std::string> TemporaryFiles(const Scenario& s) {
  std::vector<std::string> found;
  for (const std::string& name : s.Files()) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
  }
  return found;
}

// A file a foreign program holds open: `share` as CreateFile takes it.
class HeldFile {
 public:
  HeldFile(const std::string& path, DWORD share, DWORD disposition)
      : handle_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, disposition, 0, nullptr)) {}
  ~HeldFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// A file that loads but is not current (schema 12), so every start-up rewrites it.
const char kOlderSchema[] = "config_schema=12\\nhook_mode=0\\nenabled=1\\n";

const std::vector<std::string> kStart = {"host:ReShade64.dll", "host-load-addon"};

std::vector<std::string> With(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

TEST(Configuration, DefaultFileIsWrittenAndLoadsAsCurrent) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(With(kStart, {"read-u32:QVN_ProducerGateState"})));
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "  wrote default-on one-pass config to " + s.Dir() + "\\quorvane.cfg\r\n")) << log;
  EXPECT_FALSE(Has(log, "legacy config/provider-arm schema")) << "the default file needs no re-save";
  EXPECT_FALSE(Has(log, "incomplete compact config"));
  EXPECT_TRUE(Has(log, "HOOK_MODE=AUTO; restart-only scope selects"));
  const std::string cfg = ReadFile(s, "quorvane.cfg");
  EXPECT_EQ(0u, cfg.find("config_schema=13\r\narm=1\r\nhook_mode=3\r\n")) << cfg.substr(0, 200);
  EXPECT_TRUE(Has(cfg, "\r\ndepth_bridge_29_edge_protection=1.000\r\n"));
  EXPECT_TRUE(TemporaryFiles(s).empty());
  EXPECT_EQ(1u, LinesStartingWith(s.GameOutput(), "QVN_ProducerGateState=1").size());
}

TEST(Configuration, LegacyFileIsMigratedAndKept) {
  // Each legacy name alone, and both: the first fallback wins.
  const struct {
    std::vector<std::string> files;
    std::string source;
  } cases[] = {
      {{"brellow.cfg"}, "brellow.cfg"},
      {{"lumbrel.cfg"}, "lumbrel.cfg"},
      {{"lumbrel.cfg", "brellow.cfg"}, "brellow.cfg"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " of " + std::to_string(c.files.size()));
    Scenario s(qvntest::CurrentTestName() + std::to_string(index++));
    s.AddHost();
    std::vector<std::string> steps;
    for (const std::string& file : c.files) {
      const std::string hook_mode = file == c.source ? "2" : "1";
      steps.push_back("write-file:" + file + ":hook_mode=" + hook_mode + "\\nenabled=0\\n");
    }
    ASSERT_EQ(0, s.Run(With(steps, kStart)));
    const std::string log = s.Log();
    EXPECT_TRUE(Has(log, "migrated legacy config " + s.Dir() + "\\" + c.source + " to " + s.Dir() +
                             "\\quorvane.cfg; legacy file retained"))
        << log;
    EXPECT_FALSE(Has(log, "using legacy config"));
    // Legacy files are read, never changed.
    for (const std::string& file : c.files) {
      EXPECT_EQ("hook_mode=" + std::string(file == c.source ? "2" : "1") + "\r\nenabled=0\r\n", ReadFile(s, file));
    }
    // Schema 0: rewritten in full, with what was read.
    EXPECT_TRUE(Has(log, "legacy config/provider-arm schema -> current schema: saved atomically; source retained"));
    const std::string cfg = ReadFile(s, "quorvane.cfg");
    EXPECT_EQ(0u, cfg.find("config_schema=13\r\n"));
    EXPECT_TRUE(Has(cfg, "\r\nhook_mode=2\r\n"));
    EXPECT_TRUE(Has(cfg, "\r\nenabled=0\r\n"));
    EXPECT_TRUE(Has(log, "MODE=SAFE_FORWARD enabled=0"));
    EXPECT_TRUE(TemporaryFiles(s).empty());
  }
}

TEST(Configuration, NewerSchemaIsReadButNeverRewritten) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  const std::string newer = "config_schema=14\\nhook_mode=1\\nenabled=1\\nsome_future_key=7\\n";
  ASSERT_EQ(0, s.Run(With({"write-file:quorvane.cfg:" + newer}, kStart)));
  EXPECT_EQ("config_schema=14\r\nhook_mode=1\r\nenabled=1\r\nsome_future_key=7\r\n", ReadFile(s, "quorvane.cfg"));
  const std::string log = s.Log();
  EXPECT_FALSE(Has(log, "legacy config/provider-arm schema")) << log;
  EXPECT_TRUE(Has(log, "HOOK_MODE=FULL;"));
}

TEST(Configuration, SafeNeutralStartKeepsTheSavedTuningInTheFile) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(With({"write-file:quorvane.cfg:config_schema=13\\nsafe_neutral_start=1\\nenabled=1\\n"
                           "passes=3.0\\nneural_work_percent=50\\n"},
                          kStart)));
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "SAFE_NEUTRAL_START=1; reset to one pass")) << log;
  EXPECT_TRUE(Has(log, "requested_passes=1 "));
  EXPECT_TRUE(Has(log, "NEURAL_WORK_SCALE=NATIVE percent=100"));
  const std::string cfg = ReadFile(s, "quorvane.cfg");
  EXPECT_TRUE(Has(cfg, "\r\nsafe_neutral_start=1\r\n"));
  EXPECT_TRUE(Has(cfg, "\r\npasses=3.0\r\n")) << "the user's tuning stays in the file";
  EXPECT_TRUE(Has(cfg, "\r\nneural_work_percent=50\r\n"));
}

TEST(Configuration, TuningOnceMarkerIsConsumed) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(With({"write-file:quorvane.cfg:config_schema=13\\nsafe_neutral_start=1\\npasses=2.0\\n",
                           "setenv:QVN_UNIVERSAL_HOST_APPLY_TUNING_ONCE=1"},
                          With(kStart, {"getenv:QVN_UNIVERSAL_HOST_APPLY_TUNING_ONCE"}))));
  EXPECT_TRUE(Has(s.Log(), "process-local UniversalFrame Apply marker consumed")) << s.Log();
  EXPECT_EQ(1u, LinesStartingWith(s.GameOutput(), "env QVN_UNIVERSAL_HOST_APPLY_TUNING_ONCE=(unset)").size());
}

TEST(Configuration, FailedReplaceIsReportedAndLeavesTheFile) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  // A folder in the destination's place makes the replace fail.
  ASSERT_EQ(0, s.Run(With({"mkdir:quorvane.cfg"}, kStart)));
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "configuration save failure #1: stage=replace configuration CRT=0 Win32=")) << log;
  EXPECT_TRUE(Has(log, "legacy config/provider-arm schema -> current schema: SESSION_ONLY_SAVE_FAILED"));
  EXPECT_TRUE(TemporaryFiles(s).empty());
}

TEST(Configuration, FileHeldWithoutDeleteSharingIsNotReplaced) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run({"write-file:quorvane.cfg:" + std::string(kOlderSchema)}));
  const std::string before = ReadFile(s, "quorvane.cfg");
  {
    // An editor or a scanner holding the file open, sharing it for reading and writing only.
    HeldFile held(s.Dir() + "\\quorvane.cfg", FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_TRUE(held.held());
    ASSERT_EQ(0, s.Run(kStart));
  }
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "configuration save failure #1: stage=replace configuration CRT=0 Win32=")) << log;
  EXPECT_TRUE(Has(log, "destination=" + s.Dir() + "\\quorvane.cfg temporary=" + s.Dir() + "\\quorvane.cfg."));
  EXPECT_TRUE(Has(log, "legacy config/provider-arm schema -> current schema: SESSION_ONLY_SAVE_FAILED"));
  EXPECT_EQ(before, ReadFile(s, "quorvane.cfg"));
  EXPECT_TRUE(TemporaryFiles(s).empty());
}

TEST(Configuration, AForeignFileOfTheOldTemporaryNameDoesNotStopSaves) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run({"write-file:quorvane.cfg:" + std::string(kOlderSchema)}));
  {
    // Another program holds a file of the name every process once used, sharing nothing.
    HeldFile foreign(s.Dir() + "\\quorvane.cfg.tmp", 0, CREATE_ALWAYS);
    ASSERT_TRUE(foreign.held());
    ASSERT_EQ(0, s.Run(kStart));
  }
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "legacy config/provider-arm schema -> current schema: saved atomically")) << log;
  EXPECT_FALSE(Has(log, "configuration save failure"));
  EXPECT_EQ(0u, ReadFile(s, "quorvane.cfg").find("config_schema=13\r\n"));
  EXPECT_EQ(std::vector<std::string>{"quorvane.cfg.tmp"}, TemporaryFiles(s));
}

TEST(Configuration, NewerSchemaSurvivesTheStartUpPreset) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  s.Add("qvn_make_preset.exe");
  ASSERT_TRUE(CreateDirectoryA((s.Dir() + "\\quorvane-presets").c_str(), nullptr));
  ASSERT_EQ(0, qvntest::RunProgramInFolder(s.Dir(), "qvn_make_preset.exe",
                                           {s.Dir() + "\\quorvane-presets\\qvn_game.cfg", "30", "75"}));
  const std::string newer = "config_schema=14\\nhook_mode=0\\nenabled=1\\nsome_future_key=7\\n";
  ASSERT_EQ(0, s.Run(With({"write-file:quorvane.cfg:" + newer}, kStart)));
  const std::string log = s.Log();
  // The preset is applied for this session; the newer file is not touched.
  EXPECT_TRUE(Has(log, "saved per-game preset found at startup; applying")) << log;
  EXPECT_TRUE(Has(log, "all settings=SESSION_ONLY_SAVE_FAILED"));
  EXPECT_TRUE(Has(log, "configuration save #1 not written: " + s.Dir() +
                           "\\quorvane.cfg has config_schema=14 from a newer build and is kept unchanged"));
  EXPECT_EQ("config_schema=14\r\nhook_mode=0\r\nenabled=1\r\nsome_future_key=7\r\n", ReadFile(s, "quorvane.cfg"));
  EXPECT_TRUE(TemporaryFiles(s).empty());
}

TEST(Configuration, TwoProcessesSavingAtOnceLeaveACompleteFile) {
  // Two games of different names share one folder. Each start-up of the add-on applies the
  // game's own preset (its own pass amount and work percentage) and saves it into the shared
  // file, so a file mixed of both games' saves is neither game's.
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  s.Add("qvn_game.exe", "qvn_game_b.exe");
  s.Add("qvn_make_preset.exe");
  const std::string presets = s.Dir() + "\\quorvane-presets";
  ASSERT_TRUE(CreateDirectoryA(presets.c_str(), nullptr));
  ASSERT_EQ(0, qvntest::RunProgramInFolder(s.Dir(), "qvn_make_preset.exe", {presets + "\\qvn_game.cfg", "30", "75"}));
  ASSERT_EQ(0, qvntest::RunProgramInFolder(s.Dir(), "qvn_make_preset.exe", {presets + "\\qvn_game_b.cfg", "20", "60"}));
  const char* const names[2] = {"qvn_game.exe", "qvn_game_b.exe"};

  // What each game's start-up writes, whichever game's file it found.
  ASSERT_EQ(0, s.Run(With({"write-file:quorvane.cfg:config_schema=13\\nhook_mode=0\\nenabled=1\\n"}, kStart)));
  std::string expected[2];
  for (int i : {0, 1}) {
    ASSERT_EQ(0, qvntest::RunProgramInFolder(s.Dir(), names[i], kStart));
    expected[i] = ReadFile(s, "quorvane.cfg");
  }
  ASSERT_EQ(0, s.Run(kStart));
  ASSERT_EQ(expected[0], ReadFile(s, "quorvane.cfg")) << "the save depends on the game alone";
  ASSERT_TRUE(Has(expected[0], "\r\npasses=3.0\r\n"));
  ASSERT_TRUE(Has(expected[1], "\r\npasses=2.0\r\n"));
  ASSERT_EQ(0u, expected[1].find("config_schema=13\r\n"));

  std::atomic<int> running{2};
  int exit_codes[2] = {-1, -1};
  std::thread games[2];
  for (int i = 0; i < 2; ++i) {
    games[i] = std::thread([&, i] {
      exit_codes[i] = qvntest::RunProgramInFolder(s.Dir(), names[i], {"host:ReShade64.dll", "reload-addon:400"});
      running.fetch_sub(1);
    });
  }
  // Whenever the file is looked at while both games save, it is whole.
  int reads = 0;
  int partial = 0;
  std::string seen;
  while (running.load() != 0) {
    std::string bytes;
    if (ReadShared(s.Dir() + "\\quorvane.cfg", &bytes)) {
      ++reads;
      if (bytes != expected[0] && bytes != expected[1]) {
        ++partial;
        seen = bytes;
      }
    }
    Sleep(1);
  }
  for (std::thread& game : games) game.join();
  // Each game ends with 0 only when every start-up loaded and none logged a failed save.
  EXPECT_EQ(0, exit_codes[0]);
  EXPECT_EQ(0, exit_codes[1]);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(0, partial) << "of " << reads << " reads; one was " << seen.size() << " bytes";
  const std::string last = ReadFile(s, "quorvane.cfg");
  EXPECT_TRUE(last == expected[0] || last == expected[1]) << last.size() << " bytes";
  EXPECT_TRUE(TemporaryFiles(s).empty());
}
