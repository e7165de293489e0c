// The feeder's host process as the add-on's video status block sees it: runs the block's three
// operations over its own stand-in words (live pass count, pass-count setter, completed passes),
// with steps from its command line, and starts the feeder process (qvn_feeder.exe beside it) in
// between. Named "dlss5-feed-host64.exe" it is the feeder's host; under any other name it is not.
//
// Steps: ensure | service | publish:<ngx>:<decode>:<completed> | live:<n> | setter:<result> |
// precreate | feeder:<feeder steps separated by commas>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "host/diagnostics/video_status_mapping.h"
#include "intercept/competing_provider.h"
#include "testbed/feeder/feeder_common.h"

namespace {

using namespace qvn;

int32_t g_live = 2;
int32_t g_setter_result = 0;
int32_t g_completed = 0;
std::atomic<uint32_t> g_transport{0};
VideoStatusMapping g_mapping{};

void LogArgs(const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  OutLine("log: %s", line);
}

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogArgs(format, args);
  va_end(args);
}

VideoStatusEnv Env() {
  VideoStatusEnv env{};
  env.detect_transport = [](void*) { return DetectFeederTransport(); };
  env.transport = &g_transport;
  env.live_passes = [](void*) { return g_live; };
  env.set_passes = [](void*, int32_t n) -> int32_t {
    if (n < 1 || n > 30) return 3;
    if (g_setter_result == 0) g_live = n;
    return g_setter_result;
  };
  env.completed_passes = [](void*, const void*, int32_t requested) { return g_completed != 0 ? g_completed : requested; };
  env.log = &Log;
  return env;
}

bool RunFeeder(const std::wstring& steps) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder = self;
  folder = folder.substr(0, folder.find_last_of(L"\\/"));
  std::wstring command = L"\"" + folder + L"\\qvn_feeder.exe\" " + std::to_wstring(GetCurrentProcessId()) + L" " + steps;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    OutLine("error feeder-start %lu", GetLastError());
    return false;
  }
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code == 0;
}

}  // namespace

// The module's log, for the transport detector linked in here.
namespace qvn {
void WriteLogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogArgs(format, args);
  va_end(args);
}
}  // namespace qvn

int wmain(int argc, wchar_t** argv) {
  HANDLE precreated = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    const size_t colon = step.find(L':');
    const std::wstring verb = step.substr(0, colon);
    const std::wstring arg = colon == std::wstring::npos ? L"" : step.substr(colon + 1);
    if (verb == L"ensure") {
      OutLine("ensure=%d", EnsureVideoStatusMappingIn(&g_mapping, Env()) ? 1 : 0);
    } else if (verb == L"service") {
      ServicePassCountRequestIn(&g_mapping, Env());
      OutLine("serviced live=%d", g_live);
    } else if (verb == L"publish") {
      const int ngx = static_cast<int>(static_cast<uint32_t>(wcstoul(arg.c_str(), nullptr, 0)));
      const size_t second = arg.find(L':');
      const std::wstring rest = arg.substr(second + 1);
      const int decode = static_cast<int>(wcstol(rest.c_str(), nullptr, 0));
      g_completed = static_cast<int>(wcstol(rest.substr(rest.find(L':') + 1).c_str(), nullptr, 0));
      PublishVideoStatusResultIn(&g_mapping, Env(), nullptr, ngx, decode);
    } else if (verb == L"live") {
      g_live = static_cast<int32_t>(wcstol(arg.c_str(), nullptr, 0));
    } else if (verb == L"setter") {
      g_setter_result = static_cast<int32_t>(wcstol(arg.c_str(), nullptr, 0));
    } else if (verb == L"precreate") {
      wchar_t name[128];
      swprintf(name, 128, L"Local\\Quorvane.VideoStatus.%lu", GetCurrentProcessId());
      precreated = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name);
      OutLine("precreated=%d", precreated != nullptr ? 1 : 0);
    } else if (verb == L"feeder") {
      std::wstring steps = arg;
      for (wchar_t& c : steps) {
        if (c == L',') c = L' ';
      }
      if (!RunFeeder(steps)) return 2;
    } else {
      OutLine("error unknown-step");
      return 3;
    }
  }
  if (precreated != nullptr) CloseHandle(precreated);
  return 0;
}
