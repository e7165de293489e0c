// The external feeder's transports and the competing neural providers: detection from the
// process's modules and image path, the process-wide latches and the one-time lines.
#include "intercept/competing_provider.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "intercept/hook_mode.h"
#include "intercept/module_load_reports.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

std::wstring ExeFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L"\\/") + 1);
}

// A module of the test bed loaded for the scope under a file name of the test's choosing (an
// empty module copied into a folder of this process), unloaded again at its end.
class NamedModule {
 public:
  explicit NamedModule(const std::wstring& file_name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"qvn-transport-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(reinterpret_cast<uintptr_t>(this));
    CreateDirectoryW(folder_.c_str(), nullptr);
    path_ = folder_ + L"\\" + file_name;
    if (CopyFileW((ExeFolder() + L"renodx-dlss.addon64").c_str(), path_.c_str(), FALSE)) {
      module_ = LoadLibraryW(path_.c_str());
    }
  }
  ~NamedModule() {
    if (module_ != nullptr) FreeLibrary(module_);
    DeleteFileW(path_.c_str());
    RemoveDirectoryW(folder_.c_str());
  }
  bool loaded() const { return module_ != nullptr; }

 private:
  std::wstring folder_, path_;
  HMODULE module_ = nullptr;
};

size_t Count(const std::string& line) {
  const auto lines = qvntest::CapturedLogLines();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class CompetingProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCompetingProviderStateForTesting();
    qvntest::ClearCapturedLog();
  }
  void TearDown() override { ResetCompetingProviderStateForTesting(); }
};

constexpr const char* kModuleLine =
    "compatibility transport detected: dlss5-feed.addon64; synthetic DLSS guides are allowed";
constexpr const char* kHostLine =
    "compatibility transport detected: dlss5-feed-host64.exe; x86-to-x64 host mode is allowed";

TEST(FeederTransport, TheHostBitNeedsTheWholeFileNameInAnyAsciiCaseWithinTheBuffer) {
  const std::wstring name = L"dlss5-feed-host64.exe";
  // Path length 259: the longest the 260-character buffer holds whole.
  const std::wstring longest = L"C:\\" + std::wstring(259 - 3 - 1 - name.size(), L'g') + L"\\" + name;
  ASSERT_EQ(259u, longest.size());
  const std::wstring too_long = L"C:\\" + std::wstring(260 - 3 - 1 - name.size(), L'g') + L"\\" + name;
  struct Case {
    const wchar_t* name;
    std::wstring path;
    uint32_t length;  // what GetModuleFileNameW returned
    bool module;
    uint32_t bits;
  };
  const Case cases[] = {
      {L"the host", L"C:\\Games\\Feeder\\dlss5-feed-host64.exe", 0, false, 2},
      {L"the host in upper case, forward slashes", L"C:/Games/DLSS5-FEED-HOST64.EXE", 0, false, 2},
      {L"the host in mixed case, the module loaded", L"D:\\x\\Dlss5-Feed-Host64.Exe", 0, true, 3},
      {L"the host's bare name", L"dlss5-feed-host64.exe", 0, false, 2},
      {L"a name with something appended", L"C:\\G\\dlss5-feed-host64.exe.bak", 0, false, 0},
      {L"a name with something in front", L"C:\\G\\xdlss5-feed-host64.exe", 0, false, 0},
      {L"the host name as a folder", L"C:\\dlss5-feed-host64.exe\\game.exe", 0, false, 0},
      {L"a shorter name", L"C:\\G\\dlss5-feed-host64.ex", 0, false, 0},
      {L"a non-ASCII capital is no letter of the name", L"C:\\G\\dlss5-feed-host64.\u0130xe", 0, false, 0},
      {L"a full-width letter", L"C:\\G\\\uFF24lss5-feed-host64.exe", 0, false, 0},
      {L"a path of 259 characters", longest, 0, false, 2},
      {L"a path the buffer cut at 260", too_long.substr(0, 260), 260, false, 0},
      {L"a path the buffer cut, the module loaded", too_long.substr(0, 260), 260, true, 1},
      {L"no path", L"C:\\G\\dlss5-feed-host64.exe", ~0u, false, 0},
      {L"only the module", L"C:\\Games\\game.exe", 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::string(c.name, c.name + wcslen(c.name)).c_str());
    const uint32_t length = c.length == ~0u ? 0 : c.length != 0 ? c.length : static_cast<uint32_t>(c.path.size());
    EXPECT_EQ(c.bits, FeederTransportBits(c.module, c.path.c_str(), length));
  }
}

TEST_F(CompetingProviders, TheFeederModuleIsFoundUnderItsNameInAnyCaseAndRecordedOnce) {
  EXPECT_EQ(0u, DetectFeederTransport()) << "neither the module nor the host's image";
  EXPECT_EQ(0u, RecordFeederTransport());
  {
    NamedModule feeder(L"DLSS5-Feed.ADDON64");
    ASSERT_TRUE(feeder.loaded());
    EXPECT_EQ(1u, DetectFeederTransport());
    EXPECT_EQ(0u, FeederTransport.load()) << "detection has no side effects";
    EXPECT_EQ(1u, RecordFeederTransport());
    EXPECT_EQ(1u, RecordFeederTransport());
    EXPECT_EQ(1u, FeederTransport.load());
  }
  EXPECT_EQ(0u, DetectFeederTransport()) << "the module is gone";
  EXPECT_EQ(1u, RecordFeederTransport()) << "the recorded transport only grows";
  EXPECT_EQ(1u, Count(kModuleLine)) << "each bit is logged once";
  EXPECT_EQ(0u, Count(kHostLine));

  // A bit merged elsewhere (the create's transport of the moment) is logged by the next record.
  MergeFeederTransport(2);
  EXPECT_EQ(3u, RecordFeederTransport());
  EXPECT_EQ(1u, Count(kHostLine));
  EXPECT_EQ(1u, Count(kModuleLine));
}

// With the loader's reports arriving, an absent module is not looked up again until a load is
// reported, and a loaded one is looked up every time.
TEST_F(CompetingProviders, TheKeptAbsentFeederModuleIsLookedUpAgainAfterALoadReport) {
  EnableFeederModuleLookupCache(true);
  EXPECT_EQ(0u, DetectFeederTransport());
  {
    NamedModule feeder(L"dlss5-feed.addon64");
    ASSERT_TRUE(feeder.loaded());
    NoteModuleLoadReport();  // what the DLL notification of its load does
    EXPECT_EQ(1u, DetectFeederTransport()) << "the load report ends the kept answer";
    EXPECT_EQ(1u, DetectFeederTransport());
  }
  EXPECT_EQ(0u, DetectFeederTransport()) << "a loaded module is not kept once it is gone";
}

// The lookup the Frame Generation presence asks on every Upstream evaluate: while the reports
// arrive an absent module stays absent until the next load report, and is asked for again then;
// without reports every call asks the loader.
TEST_F(CompetingProviders, AKeptAbsentModuleIsAskedForAgainOnlyAfterALoadReport) {
  KeptAbsentModuleLookup lookup(L"sl.dlss_g.dll");
  EnableFeederModuleLookupCache(true);
  EXPECT_FALSE(lookup.Loaded());
  {
    NamedModule plugin(L"sl.dlss_g.dll");
    ASSERT_TRUE(plugin.loaded());
    EXPECT_FALSE(lookup.Loaded()) << "the absent answer is kept until the loader reports a load";
    NoteModuleLoadReport();
    EXPECT_TRUE(lookup.Loaded());
    EXPECT_TRUE(lookup.Loaded()) << "a loaded module is asked for every time";
  }
  EXPECT_FALSE(lookup.Loaded()) << "an unloaded module is found gone";
  EnableFeederModuleLookupCache(false);
  NamedModule plugin(L"sl.dlss_g.dll");
  ASSERT_TRUE(plugin.loaded());
  EXPECT_TRUE(lookup.Loaded()) << "without the reports nothing is kept";
}

TEST_F(CompetingProviders, BothProvidersLoadedLatchTheDlss5OneAndTheMessageIsWrittenOnce) {
  ReportCompetingProviderBlock();
  EXPECT_TRUE(qvntest::CapturedLogLines().empty()) << "nothing latched, nothing to report";
  EXPECT_EQ(kNoCompetingProvider, DetectCompetingProvider());
  EXPECT_EQ(kNoCompetingProvider, LatchedCompetingProvider.load());

  HMODULE dlss = LoadLibraryW((ExeFolder() + L"renodx-dlss.addon64").c_str());
  HMODULE dlss5 = LoadLibraryW((ExeFolder() + L"renodx-dlss5.addon64").c_str());
  ASSERT_NE(nullptr, dlss);
  ASSERT_NE(nullptr, dlss5);
  EXPECT_EQ(kCompetingProviderDlss5, DetectCompetingProvider());
  FreeLibrary(dlss5);
  FreeLibrary(dlss);
  EXPECT_EQ(kCompetingProviderDlss5, DetectCompetingProvider()) << "latched for the process";
  EXPECT_EQ(kCompetingProviderDlss5, LatchCompetingProvider(kCompetingProviderDlss));

  const std::string line =
      "compatibility block: competing neural provider renodx-dlss5.addon64 is loaded; Quorvane neural work is "
      "disabled for this process; native/provider output remains active; remove it and restart";
  ReportCompetingProviderBlock();
  ReportCompetingProviderBlock();
  EXPECT_EQ(1u, Count(line));
  EXPECT_EQ(1u, qvntest::CapturedLogLines().size());
}

TEST_F(CompetingProviders, AProviderLoadedLaterIsLatchedByTheLoaderAndReportedWithTheFeederOnce) {
  EXPECT_EQ(kNoCompetingProvider, LatchCompetingProvider(kNoCompetingProvider));
  EXPECT_EQ(kNoCompetingProvider, LatchedCompetingProvider.load());
  ReportCompetingProviderBlock();
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());

  // A just-loaded module's id; the first writer wins.
  EXPECT_EQ(kCompetingProviderDlss, LatchCompetingProvider(kCompetingProviderDlss));
  EXPECT_EQ(kCompetingProviderDlss, LatchCompetingProvider(kCompetingProviderDlss5));
  EXPECT_EQ(kCompetingProviderDlss, DetectCompetingProvider());

  MergeFeederTransport(1);
  ReportCompetingProviderBlock();
  ReportCompetingProviderBlock();
  EXPECT_EQ(1u, Count("compatibility block: DLSS5-Feeder and competing neural provider renodx-dlss.addon64 are both "
                      "loaded; Quorvane replaces that provider for the Feeder route and cannot co-own its feature-18 "
                      "calls; keep Feeder, remove renodx-dlss.addon64, and restart"));
  EXPECT_EQ(1u, qvntest::CapturedLogLines().size());
}

// Racing latches and reports (the discovery worker, loader threads, game threads and the present
// thread): one provider latched, one message.
TEST_F(CompetingProviders, RacingCallersLatchOneProviderAndWriteOneMessage) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<uint32_t> latched[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      latched[i].store(LatchCompetingProvider(i % 2 == 0 ? kCompetingProviderDlss : kCompetingProviderDlss5));
      ReportCompetingProviderBlock();
    });
  }
  for (auto& t : threads) t.join();
  const uint32_t winner = LatchedCompetingProvider.load();
  ASSERT_NE(kNoCompetingProvider, winner);
  for (auto& l : latched) EXPECT_EQ(winner, l.load());
  EXPECT_EQ(1u, qvntest::CapturedLogLines().size());
}

}  // namespace
}  // namespace qvn
