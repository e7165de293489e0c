// The roles a colour codec serves, with their names for the log. Platform-neutral.
#pragma once

#include <cstdint>

namespace qvn {

enum class CodecRole : uint32_t {
  kInput = 0,             // the game's whole input colour, read only
  kActiveInput = 1,       // an active subrect of the game's input colour, read only
  kOutput = 2,            // the game's output, written by the decode
};

// "input", "performance-active-input", "output"; any other value "unknown".
const char* CodecRoleName(uint32_t role);
inline const char* CodecRoleName(CodecRole role) { return CodecRoleName(static_cast<uint32_t>(role)); }

}  // namespace qvn
