// Windows services of the isolated calls.
#include <windows.h>

#include "ngx/isolated/isolated_call_platform.h"
#include "platform/seh/seh_support.h"

namespace qvn::isolated_detail {

uint32_t ReadThreadLastError() { return GetLastError(); }

void WriteThreadLastError(uint32_t value) { SetLastError(value); }

void RaiseEmptyEntryFault() {
  RaiseException(kAccessViolationCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  // A non-continuable exception never returns here; should a handler try to continue it, the
  // system raises a new exception instead.
  __builtin_unreachable();
}

}  // namespace qvn::isolated_detail
