// What the synthetic games share: the game folder (the executable's), result lines that go to
// stdout and to game.out.txt in it, exports that must exist, and files read while the add-on or
// another process writes them.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvnbed {

inline std::wstring g_dir;  // the game folder, with its trailing backslash
inline FILE* g_out = nullptr;

inline void Out(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
inline void Out(const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::printf("%s\n", line);
  std::fflush(stdout);
  if (g_out) {
    std::fprintf(g_out, "%s\n", line);
    std::fflush(g_out);
  }
}

inline std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::wstring InDir(const std::string& name) { return g_dir + Widen(name); }

// Sets the game folder from the executable's path and opens game.out.txt there.
inline void OpenGameOutput() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  g_dir = path;
  g_dir.resize(g_dir.find_last_of(L'\\') + 1);
  g_out = _wfopen(InDir("game.out.txt").c_str(), L"w");
}

inline void CloseGameOutput() {
  if (g_out) std::fclose(g_out);
  g_out = nullptr;
}

// The export `name` of `module`; the game ends (exit code 3) when it is missing.
template <typename Fn>
Fn Need(HMODULE module, const char* name) {
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(module ? GetProcAddress(module, name) : nullptr));
  if (fn == nullptr) {
    Out("error missing-export name=%s", name);
    std::exit(3);
  }
  return fn;
}

// A file's bytes, read while other processes may append to, truncate or replace it.
inline std::string ReadShared(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[16384];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0) bytes.append(buffer, n);
  CloseHandle(file);
  return bytes;
}

}  // namespace qvnbed
