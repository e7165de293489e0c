// Prints a text file the add-on wrote (its log) to standard output between two title rules.
#pragma once

#include <cstdio>
#include <string>

namespace qvnbed {

// False when the file cannot be opened (nothing printed then).
inline bool PrintFileToStdout(const std::wstring& path, const char* title) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return false;
  std::printf("----- %s -----\n", title);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) std::fwrite(buffer, 1, n, stdout);
  std::printf("------------------------\n");
  std::fclose(file);
  return true;
}

}  // namespace qvnbed
