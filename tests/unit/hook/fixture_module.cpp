/*
 * Gives each caller a freshly loaded copy of a fixture DLL and starts threads that busy-wait on a
 * flag. The first load prepares a folder under the temp path and clears out copies whose process
 * has ended; later loads only copy and load. That cleanup reads the process id back from the file
 * name, so the naming and the parsing must change together.
 */
#include "tests/unit/hook/fixture_module.h"

#include <cwchar>
#include <string>

namespace qvnhooktest {
namespace {

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

std::wstring CopyFolder() {
  wchar_t temp[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp, length) + L"qvn-hook-fixture\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

// Whether the process that made the copy "<pid>-<n>.dll" still runs: test programs of one tree
// start side by side, and another one's copy may not be loaded yet.
bool CopyOfRunningProcess(const wchar_t* name) {
  // wcstoul stops at the first non-digit, so "1234-2.dll" gives 1234. A name without leading
  // digits gives 0 and counts as stale.
  const DWORD pid = static_cast<DWORD>(std::wcstoul(name, nullptr, 10));
  if (pid == 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  // A process handle becomes signalled when the process exits, so a zero wait that times out means
  // it still runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

// Copies left by earlier runs; those of running test programs stay.
void RemoveStaleCopies(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*.dll").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!CopyOfRunningProcess(found.cFileName)) DeleteFileW((folder + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

DWORD WINAPI SpinUntilStopped(void* argument) {
  volatile LONG* stop = static_cast<volatile LONG*>(argument);
  while (*stop == 0) YieldProcessor();
  return 0;
}

}  // namespace

HMODULE LoadFixtureCopy() {
  static const std::wstring folder = [] {
    std::wstring f = CopyFolder();
    RemoveStaleCopies(f);
    return f;
  }();
  static int copies = 0;
  const std::wstring source = ExecutableFolder() + L"qvn_hook_fixture.dll";
  const std::wstring copy =
      folder + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++copies) + L".dll";
  if (!CopyFileW(source.c_str(), copy.c_str(), FALSE)) return nullptr;
  return LoadLibraryW(copy.c_str());
}

HANDLE StartSpinningThread(volatile LONG* stop) {
  return CreateThread(nullptr, 0, &SpinUntilStopped, const_cast<LONG*>(stop), 0, nullptr);
}

}  // namespace qvnhooktest
