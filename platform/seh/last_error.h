// The calling thread's last-error value read straight from its thread block: what GetLastError
// returns (TEB::LastErrorValue, gs:[0x68] on x64), without the call into the system library. For
// the hottest entry paths only; everywhere else GetLastError reads the same word. Windows-only;
// platform-neutral (no Windows header).
#pragma once

#include <cstdint>

#if defined(_WIN32)

namespace qvn {

inline uint32_t CurrentLastErrorValue() {
  uint32_t value;
  asm volatile("movl %%gs:0x68, %0" : "=r"(value) : : "memory");
  return value;
}

}  // namespace qvn

#endif
