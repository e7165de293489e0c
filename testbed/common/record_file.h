// The record every fake keeps of what was done to it: one text line per call, appended to a file
// as it happens so that a crash loses nothing.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace testbed {

class RecordFile {
 public:
  void SetPath(const wchar_t* path) { path_ = path ? path : L""; }

  void Write(const char* format, ...) __attribute__((format(gnu_printf, 2, 3))) {
    if (path_.empty()) return;
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof(line) - 2, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof(line)) - 2) n = sizeof(line) - 2;
    line[n++] = '\n';
    HANDLE file = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(file);
  }

 private:
  std::wstring path_;
};

}  // namespace testbed
