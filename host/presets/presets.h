// Shared per-game presets.
#pragma once

#include <cstddef>

namespace qvn {

// Builds the per-game preset path into `out`; creates folders only when asked.
bool BuildPresetPath(char* out, std::size_t capacity, bool create_folders);

// Applies a preset file (the per-game one when `path` is null).
bool LoadPreset(const char* path, bool reexport);

}  // namespace qvn
