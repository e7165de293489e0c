#include "tests/unit/hook/fixture_module.h"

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

// Copies left by earlier runs; the ones still loaded by a running test cannot be deleted and stay.
void RemoveStaleCopies(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*.dll").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    DeleteFileW((folder + found.cFileName).c_str());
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
