// The few operating-system services the isolated calls need, behind a platform-neutral seam:
// the Windows forms are in isolated_call_win.cpp, the native ones in isolated_call.cpp.
#pragma once

#include <cstdint>

namespace qvn::isolated_detail {

// The calling thread's last-error value.
uint32_t ReadThreadLastError();
void WriteThreadLastError(uint32_t value);

// Raises the exception a call through an empty entry would have raised (an access violation on
// Windows), without making that call. Native builds throw a C++ exception instead.
[[noreturn]] void RaiseEmptyEntryFault();

}  // namespace qvn::isolated_detail
