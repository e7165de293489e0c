// Native builds (tests of portable logic on Linux): only C++ exceptions exist there, so the
// guarded call catches those and the cleanup runs on a normal return or a C++ exception.
#if !defined(_WIN32)

#include "platform/seh/seh_support.h"

namespace qvn {

bool GuardedCall(SehBody body, void* context, SehFault* fault) {
  try {
    body(context);
  } catch (...) {
    if (fault != nullptr) *fault = SehFault{kCppExceptionCode, nullptr};
    return false;
  }
  if (fault != nullptr) *fault = SehFault{};
  return true;
}

void CallWithCleanup(SehBody body, SehBody cleanup, void* context) {
  try {
    body(context);
  } catch (...) {
    cleanup(context);
    throw;
  }
  cleanup(context);
}

bool RestoreStackGuardPage() { return true; }

}  // namespace qvn

#endif
