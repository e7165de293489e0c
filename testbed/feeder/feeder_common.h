// Shared by the two feeder test programs: one output file (QVN_FEEDER_OUT) that both append
// lines to, one process at a time.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>

inline void OutLine(const char* format, ...) {
  wchar_t path[MAX_PATH];
  if (GetEnvironmentVariableW(L"QVN_FEEDER_OUT", path, MAX_PATH) == 0) return;
  FILE* file = _wfopen(path, L"ab");
  if (file == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  std::fputs("\n", file);
  std::fclose(file);
}
