#include "host/presets/presets.h"

namespace qvn {

bool BuildPresetPath(char* out, std::size_t capacity, bool) {
  if (out && capacity) out[0] = '\0';
  return false;
}

bool LoadPreset(const char*, bool) { return false; }

}  // namespace qvn
