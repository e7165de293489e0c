// MatchesCapturedPresentSource: the host swapchain a replacement Present would use is compared
// with the Present owner captured when the owner swapchain was destroyed.
#include <windows.h>

#include "control/present_owner.h"
#include "host/addon_state.h"
#include "host/locks.h"
#include "intercept/canonical_frontends.h"
#include "intercept/submission/queue_quiescence.h"
#include "intercept/submission/queue_quiescence_win.h"

namespace qvn {

bool MatchesCapturedPresentSource(hostabi::swapchain* host_swapchain) {
  SwapchainIdentity identity{};
  if (!QuerySwapchainIdentity(host_swapchain, &identity)) return false;
  EnterCriticalSection(&PresentOwnerLock);
  const PresentOwnerSnapshot snapshot = PresentOwnerRecord;
  LeaveCriticalSection(&PresentOwnerLock);
  const PresentSourceFacts source{identity.root_window, identity.host_device, identity.native_device,
                                  identity.back_buffer_width, identity.back_buffer_height};
  return MatchesPresentOwnerSnapshot(source, snapshot, LastNativeDlssContract.output_width.load(),
                                     LastNativeDlssContract.output_height.load(), ObservedBackBufferWidth.load(),
                                     ObservedBackBufferHeight.load());
}

}  // namespace qvn
