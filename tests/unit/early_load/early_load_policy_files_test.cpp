// The early-load policy on a real ReShade.ini and the Streamline interposer proof on real modules.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/early_load/early_load_ini.h"
#include "host/early_load/early_load_policy.h"
#include "host/early_load/streamline_proof.h"
#include "tests/unit/support/log_capture.h"

namespace {

using namespace qvn;

// Cuts the executable's full path at its last separator, so the result has no trailing slash and
// callers add their own. The modules are then loaded by full path, whatever the current directory
// is.
std::wstring ExeFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

std::string ReadAll(const std::wstring& path) {
  IniFileBytes file;
  ReadIniBytes(path.c_str(), &file);
  return file.bytes;
}

// CREATE_ALWAYS replaces whatever was there, and the bytes go out untranslated, so a byte order
// mark or a bare \n in a test string reaches the disk as written. A failed ASSERT leaves only this
// helper; the calling test runs on.
void WriteAll(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
}

// A policy run on `ini` in a fresh folder, with Streamline loaded first and proven, 60 s after
// arming; what the file holds afterwards is the test's to read.
class PolicyOnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    static int counter = 0;
    // The process id separates test processes running side by side, and the counter separates the
    // tests within one process.
    folder_ = std::wstring(base) + L"qvn-early-load-policy-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(++counter);
    CreateDirectoryW(folder_.c_str(), nullptr);
    // Only the path is made here. The file does not exist until a test or the policy writes it,
    // which gives the add test its missing file.
    ini_ = folder_ + L"\\ReShade.ini";
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder_ + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") DeleteFileW((folder_ + L"\\" + name).c_str());
      } while (FindNextFileW(find, &data));
      // RemoveDirectoryW needs an empty directory that nobody holds open, so the files are deleted
      // and the search handle is closed before it is called.
      FindClose(find);
    }
    RemoveDirectoryW(folder_.c_str());
  }
  uint32_t Run(int32_t policy) {
    policy_ = policy;
    EarlyLoadPolicyEnv e{};
    // The callbacks capture nothing; those that need the fixture get it back by casting this
    // pointer.
    e.context = this;
    e.primary_device_api = [](void*) -> uint32_t { return 0x20; };
    e.bootstrap_resolver_active = [](void*) { return false; };
    e.policy = [](void* c) { return static_cast<PolicyOnFile*>(c)->policy_; };
    e.streamline_load_order = [](void*) -> uint32_t { return 2; };
    e.present_evidence_state = [](void*) -> uint32_t { return 0; };
    e.native_feature1_captures = [](void*) -> int64_t { return 0; };
    // Any non-zero tick counts as armed. With now at 60001 the elapsed time is exactly 60000 ms,
    // the shortest wait after which Auto decides without present evidence.
    e.arm_tick_ms = [](void*) -> uint64_t { return 1; };
    e.now_ms = [](void*) -> uint64_t { return 60001; };
    e.probe_interposer = [](void*) -> uint32_t { return 2; };
    // The reader and the editor are the real ones, pointed at this test's file; the other answers
    // are fixed or held in the fixture.
    e.read_status = [](void* c) { return ReadEarlyLoadStatusAt(static_cast<PolicyOnFile*>(c)->ini_.c_str()); };
    e.edit_entry = [](void* c, bool add) {
      return EditEarlyLoadEntryAt(static_cast<PolicyOnFile*>(c)->ini_.c_str(), add);
    };
    e.log_line = [](void* c, const char* line) { static_cast<PolicyOnFile*>(c)->lines_.push_back(line); };
    return RunEarlyLoadPolicy({&state_, &last_, &proof_}, e);
  }

  std::wstring folder_, ini_;
  int32_t policy_ = 0;
  std::atomic<uint32_t> state_{0};
  std::atomic<int32_t> last_{0};
  std::atomic<uint32_t> proof_{0};
  std::vector<std::string> lines_;
};

TEST_F(PolicyOnFile, AutoAddsTheEntryToANewFile) {
  EXPECT_EQ(Run(0), kEarlyLoadDecided);
  EXPECT_EQ(ReadAll(ini_), "[ADDON]\r\nLoadFromDllMain=quorvane.addon64\r\n");
  EXPECT_EQ(last_.load(), 2);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("Auto policy selected early load"), std::string::npos);
}

TEST_F(PolicyOnFile, NeverLeavesAnExistingEntry) {
  // Bare \n line ends and a second add-on in the list would both show up in the comparison if the
  // file were rewritten or normalised.
  const std::string before = "[ADDON]\nLoadFromDllMain=a.addon64;quorvane.addon64\n";
  WriteAll(ini_, before);
  EXPECT_EQ(Run(2), kEarlyLoadDecided);
  EXPECT_EQ(ReadAll(ini_), before);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("policy=Never"), std::string::npos);
}

TEST_F(PolicyOnFile, AlwaysDeclinesDuplicateSectionsAndLeavesTheFileByteIdentical) {
  // Section names match without regard to case, so [ADDON] and [addon] are duplicates and the
  // reader reports -2. Always would otherwise add the entry, since the file does not name this
  // module.
  const std::string before = "\xEF\xBB\xBF[ADDON]\r\nA=1\r\n[addon]\r\nLoadFromDllMain=x.addon64\r\n";
  WriteAll(ini_, before);
  EXPECT_EQ(Run(1), kEarlyLoadDecided);
  EXPECT_EQ(ReadAll(ini_), before);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "QVN_EARLY_LOAD: automatic policy declined unsafe ReShade.ini state=-2; file left byte-exact");
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder_ + L"\\*.bak").c_str(), &data);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "no backup: nothing was replaced";
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

TEST(StreamlineInterposerProof, BothExportsOnExecutablePagesOfTheModule) {
  HMODULE genuine = LoadLibraryW((ExeFolder() + L"\\streamline\\sl.interposer.dll").c_str());
  HMODULE incomplete = LoadLibraryW((ExeFolder() + L"\\streamline-incomplete\\sl.interposer.dll").c_str());
  ASSERT_NE(genuine, nullptr);
  ASSERT_NE(incomplete, nullptr);
  // A marker value: the proof must leave the caller's last error as it found it, both when it
  // succeeds and when it fails.
  SetLastError(1234);
  EXPECT_TRUE(ProveStreamlineInterposer(genuine));
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_FALSE(ProveStreamlineInterposer(incomplete));
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_FALSE(ProveStreamlineInterposer(nullptr));
  // Any other module.
  EXPECT_FALSE(ProveStreamlineInterposer(GetModuleHandleW(L"kernel32.dll")));
}

}  // namespace
