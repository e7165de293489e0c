/*
 * Measures the directory and the file name before copying either, so the output holds the whole
 * joined path or stays an empty string.
 */
#include "host/log_path.h"

#include <cstring>

namespace qvn {

bool BuildPathBesideModule(const char* module_path, const char* file_name, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (module_path == nullptr || file_name == nullptr) return false;
  const char* slash = std::strrchr(module_path, '\\');
  if (slash == nullptr) return false;
  std::size_t dir_len = static_cast<std::size_t>(slash - module_path) + 1;
  std::size_t name_len = std::strlen(file_name);
  if (dir_len + name_len + 1 > capacity) return false;
  std::memcpy(out, module_path, dir_len);
  // The extra byte copies the file name's own terminator.
  std::memcpy(out + dir_len, file_name, name_len + 1);
  return true;
}

}  // namespace qvn
