// The video status block across two real processes: the host program (copied under the feeder
// host's executable name, or another one) runs the block's operations and starts the feeder
// process, which reads the block and posts pass-count requests.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Looks beside the running test executable rather than in the current directory, so the helper
// programs must have been built into its feeder subfolder.
std::wstring FeederBin() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  folder = folder.substr(0, folder.find_last_of(L"\\/"));
  return folder + L"\\feeder";
}

// Each test works in its own temporary folder. SetUp puts the feeder there, Run adds the host
// under the name the test asks for, and both write to the out.txt that Run reads back.
class TelemetryWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    // The counter separates tests within one process and the process id separates test processes:
    // the second test of process 812 gets a folder ending in -812-2.
    static int counter = 0;
    folder_ = std::wstring(base) + L"qvn-telemetry-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(++counter);
    CreateDirectoryW(folder_.c_str(), nullptr);
    // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs.
    ASSERT_TRUE(CopyFileW((FeederBin() + L"\\qvn_feeder.exe").c_str(), (folder_ + L"\\qvn_feeder.exe").c_str(), FALSE));
  }
  void TearDown() override {
    // RemoveDirectoryW only removes an empty folder, so the copied programs and the output file
    // have to go first.
    for (const std::wstring& name : names_) DeleteFileW((folder_ + L"\\" + name).c_str());
    DeleteFileW((folder_ + L"\\qvn_feeder.exe").c_str());
    DeleteFileW((folder_ + L"\\out.txt").c_str());
    RemoveDirectoryW(folder_.c_str());
  }

  // Runs the host program as `exe_name` with `steps`; returns the lines both processes wrote.
  std::vector<std::string> Run(const std::wstring& exe_name, const std::wstring& steps) {
    // Recorded before the copy, so TearDown cleans up even when a later step of this run fails.
    names_.push_back(exe_name);
    const std::wstring exe = folder_ + L"\\" + exe_name;
    EXPECT_TRUE(CopyFileW((FeederBin() + L"\\qvn_feeder_host.exe").c_str(), exe.c_str(), FALSE));
    const std::wstring out = folder_ + L"\\out.txt";
    // Removes the output of an earlier Run, so old lines cannot be counted as new ones.
    DeleteFileW(out.c_str());
    // The child gets this variable by inheritance, because CreateProcessW below is given no
    // environment block; it must be set before the start.
    SetEnvironmentVariableW(L"QVN_FEEDER_OUT", out.c_str());
    // The quotes keep a temporary path with spaces in one piece. The string is not const because
    // CreateProcessW requires a writable command line.
    std::wstring command = L"\"" + exe + L"\" " + steps;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &si, &pi));
    WaitForSingleObject(pi.hProcess, 60000);
    // Starts as a failure: if the process never started, the query fails and 1 remains. After a
    // timed-out wait the code is STILL_ACTIVE, 259, which also fails the check.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    std::vector<std::string> lines;
    FILE* file = _wfopen(out.c_str(), L"rb");
    if (file == nullptr) return lines;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& l : lines) {
      // Searching backwards from position 0 can only match at the start of the line. Order is
      // kept, so an index into the result follows the order of the steps.
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    }
    return found;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }

  std::wstring folder_;
  std::vector<std::wstring> names_;
};

TEST_F(TelemetryWorld, NoBlockOutsideTheFeederHost) {
  const auto lines = Run(L"some-game.exe", L"ensure service publish:1:0:0 feeder:absent");
  EXPECT_EQ(Matching(lines, "ensure=")[0], "ensure=0") << Joined(lines);
  EXPECT_EQ(Matching(lines, "feeder: absent").size(), 1u) << Joined(lines);
  EXPECT_TRUE(Matching(lines, "log:").empty()) << Joined(lines);
}

TEST_F(TelemetryWorld, APreCreatedNameGivesOneCollidedLine) {
  // The name is taken before the first ensure. Both ensures fail, yet one log line is expected;
  // 183 is ERROR_ALREADY_EXISTS.
  const auto lines = Run(L"dlss5-feed-host64.exe", L"precreate ensure ensure publish:1:0:0");
  const auto logs = Matching(lines, "log: video telemetry");
  ASSERT_EQ(logs.size(), 1u) << Joined(lines);
  EXPECT_EQ(logs[0], "log: video telemetry mapping creation failed/collided: Win32 183");
  EXPECT_EQ(Matching(lines, "ensure=1").size(), 0u) << Joined(lines);
}

// The request protocol and the result counting as the feeder reads them, one feeder read after
// each step.
TEST_F(TelemetryWorld, RequestProtocolAndCounting) {
  // The mixed case shows that the host name is compared without regard to case. The eight
  // feeder:read steps give reads 0 to 7 below.
  const auto lines = Run(L"DLSS5-Feed-Host64.EXE",
                         L"live:2 ensure feeder:read "
                         L"feeder:post:4 service feeder:read "          // accepted
                         L"publish:1:0:0 service feeder:read "          // served request reads stale
                         L"feeder:post:4 service feeder:read "          // equal
                         L"feeder:post:31 service feeder:read "         // out of range
                         L"setter:2 feeder:post:6 service feeder:read "  // deferred: stays pending
                         L"setter:0 service feeder:read "               // and is applied later
                         L"publish:1:0:2 publish:1:-5:0 publish:0xBAD00005:0:0 feeder:read");
  const auto reads = Matching(lines, "feeder: tag=");
  ASSERT_EQ(reads.size(), 8u) << Joined(lines);
  const auto logs = Matching(lines, "log: ");
  ASSERT_EQ(logs.size(), 1u) << Joined(lines);
  std::smatch m;
  // The process id is known only at run time, so it is taken from the feeder's first line to build
  // the expected log text.
  ASSERT_TRUE(std::regex_search(reads[0], m, std::regex("pid=(\\d+)")));
  EXPECT_EQ(logs[0], "log: video telemetry ready: mapping=Local\\Quorvane.VideoStatus." + m[1].str() + " pid=" +
                         m[1].str());
  auto has = [&](size_t read, const std::string& fields) {
    EXPECT_NE(reads[read].find(fields), std::string::npos) << "read " << read << ": " << reads[read];
  };
  has(0, "tag=QVVS version=2");
  has(0, "size=64 state=1 publish=0 requested=0 completed=0 success=0 failure=0 ngx=0 decode=0 request=2 "
         "request_seq=0 ack=0 status=0");
  has(1, "request=4 request_seq=1 ack=1 status=0");
  // publish:1:0:0 counts as one success for the 4 passes requested. The request already served,
  // still with ack 1, now reads status 3.
  has(2, "publish=1 requested=4 completed=4 success=1 failure=0 ngx=1 decode=0");
  has(2, "ack=1 status=3");
  has(3, "request=4 request_seq=2 ack=2 status=1");
  // The value 31 shows up in the block, but the sequence and the acknowledgement stay at 2.
  has(4, "request=31 request_seq=2 ack=2 status=3");
  has(5, "request=6 request_seq=2 ack=2 status=2");
  has(6, "request=6 request_seq=2 ack=2 status=0");
  // Four publishes in total: 1:0:0 succeeded and the last three failed, since a nonzero second or
  // third value fails even after a leading 1. 0xBAD00005 read as a signed 32-bit number is
  // -1160773627.
  has(7, "publish=4 requested=6 completed=6 success=1 failure=3 ngx=-1160773627 decode=0");
  // Each service step writes one such line, so index 4 is the deferred request and index 5 the
  // same request once setter:0 lets it through.
  EXPECT_EQ(Matching(lines, "serviced live=")[4], "serviced live=4") << "a deferred request changes nothing";
  EXPECT_EQ(Matching(lines, "serviced live=")[5], "serviced live=6");
}

}  // namespace
