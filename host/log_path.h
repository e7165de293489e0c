// Building the log file's path beside the module. Platform-neutral.
#pragma once

#include <cstddef>

namespace qvn {

constexpr std::size_t kLogPathCapacity = 260;  // bytes, including the terminating zero

// Writes the directory of `module_path` (everything up to and including its last backslash)
// followed by `file_name` into `out`. Returns false, leaving `out` empty, when the module path
// has no backslash or the result would not fit in `capacity` bytes with its terminator.
bool BuildPathBesideModule(const char* module_path, const char* file_name, char* out, std::size_t capacity);

}  // namespace qvn
