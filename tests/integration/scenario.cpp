/*
 * Runs a test game program in a folder of its own and reads back what it left there. A Scenario
 * makes the folder beside the test executable, copies modules into it, runs the game with the
 * steps as its arguments and then offers the record files, game output and log as text. The files
 * are the only channel back besides the exit code, because the child's console output is
 * discarded. The folder goes away with the Scenario unless the test has failed. The free functions
 * at the end pick lines and key=value fields out of that text.
 */
#include "tests/integration/scenario.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvntest {

namespace {

// Widens byte by byte without a code page, so paths and steps have to be plain ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

// The result keeps its trailing backslash, so callers append names directly: C:\t\a.exe gives
// C:\t\.
std::string BinDirectory() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir = path;
  return dir.substr(0, dir.find_last_of('\\') + 1);
}

void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      // Following ".." would climb out and delete the parent folder.
      if (name == "." || name == "..") continue;
      std::string path = dir + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(find, &found));
    // The search handle has to be closed first, as it keeps the folder itself from being removed.
    FindClose(find);
  }
  RemoveDirectoryA(dir.c_str());
}

// An empty path marks a moved-from Scenario. It must not reach RemoveTree, which would then search
// from the root of the current drive.
void RemoveTreeUnlessFailed(const std::string& dir) {
  if (!dir.empty() && !::testing::Test::HasFailure()) RemoveTree(dir);
}

// A file that does not exist gives no lines, just like an empty one.
std::vector<std::string> ReadTextLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Returns the program's exit code, -2 if it could not be started, or -1 if it did not end within
// 60 seconds. Arguments are quoted but not escaped, so a step must not contain a quote or end in a
// backslash.
int RunProgramInFolder(const std::string& dir, const std::string& program, const std::vector<std::string>& arguments) {
  std::string command = "\"" + dir + "\\" + program + "\"";
  for (const std::string& step : arguments) command += " \"" + step + "\"";
  std::wstring wide_command = Wide(command);

  // The NUL handle must be inheritable, or the child could not use it as its output.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer. The child
  // starts with dir as its current folder.
  BOOL started = CreateProcessW(nullptr, wide_command.data(), nullptr, nullptr, TRUE, 0, nullptr, Wide(dir).c_str(),
                                &startup, &process);
  CloseHandle(nul);
  if (!started) return -2;
  DWORD exit_code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &exit_code);
  } else {
    // 99 becomes the exit code of the killed process only; the caller still gets the -1 set above.
    TerminateProcess(process.hProcess, 99);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
}

Scenario::Scenario(const std::string& name) : bin_(BinDirectory()) {
  // Fails harmlessly when the folder exists already. The check below is strict, because an
  // existing dir_ there means old files could not be removed.
  CreateDirectoryA((bin_ + "scenarios").c_str(), nullptr);
  dir_ = bin_ + "scenarios\\" + name;
  RemoveTree(dir_);
  if (!CreateDirectoryA(dir_.c_str(), nullptr)) throw std::runtime_error("cannot create " + dir_);
  Add("qvn_game.exe");
  Add("quorvane.addon64");
}

Scenario::~Scenario() { RemoveTreeUnlessFailed(dir_); }

Scenario::Scenario(Scenario&& other) noexcept : dir_(std::move(other.dir_)), bin_(std::move(other.bin_)) {
  // A moved-from string may keep its text, and the old object's destructor would then delete the
  // folder the new one owns.
  other.dir_.clear();
}

void Scenario::Add(const std::string& module, const std::string& as) {
  const std::string target = dir_ + "\\" + (as.empty() ? module : as);
  if (!CopyFileA((bin_ + module).c_str(), target.c_str(), FALSE)) throw std::runtime_error("cannot copy " + module);
}

int Scenario::Run(const std::vector<std::string>& steps) { return RunProgramInFolder(dir_, "qvn_game.exe", steps); }

std::vector<std::string> Scenario::Record(const std::string& module) const {
  return ReadTextLines(dir_ + "\\" + module + ".record.txt");
}

std::vector<std::string> Scenario::GameOutput() const { return ReadTextLines(dir_ + "\\game.out.txt"); }

std::string Scenario::Log() const {
  std::ifstream in(dir_ + "\\quorvane.log", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Scenario::Exists(const std::string& file) const {
  return GetFileAttributesA((dir_ + "\\" + file).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> Scenario::Files() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((dir_ + "\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised tests have slashes in their names, which cannot be part of a folder name:
  // Modes/Proxy.Binds/0 becomes Modes_Proxy.Binds_0.
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The key only counts at the start of the line or after a blank. For "us" in "status=1 us=42" the
// match inside "status=" is skipped and "42" returned. A missing key and an empty value both give
// "".
std::string Field(const std::string& line, const std::string& key) {
  const std::string needle = key + "=";
  size_t at = 0;
  while ((at = line.find(needle, at)) != std::string::npos) {
    if (at == 0 || line[at - 1] == ' ') {
      size_t start = at + needle.size();
      size_t end = line.find(' ', start);
      return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    at += needle.size();
  }
  return "";
}

// Matches do not overlap, so "aa" occurs twice in "aaaa". The part must not be empty, or the
// search would never move on.
size_t CountOccurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace qvntest
