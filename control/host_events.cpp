#include "control/host_events.h"

#include <windows.h>

#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical_frontends.h"

namespace qvn {

// A destroyed swapchain leaves the canonical registry at once, so a new swapchain at the same
// address never inherits its identity.
void OnDestroySwapchain(hostabi::swapchain* swapchain, bool) {
  if (swapchain == nullptr) return;
  const DWORD saved_error = GetLastError();
  RemoveCanonicalHostObject(kCanonicalSwapchain, swapchain);
  SetLastError(saved_error);
}

void OnBarrier(hostabi::command_list*, uint32_t, const hostabi::resource*, const hostabi::resource_usage*,
               const hostabi::resource_usage*) {}

void OnReShadePresent(hostabi::effect_runtime*) {}

// Every present is a Present observation of its swapchain on the presenting queue.
void OnPresent(hostabi::command_queue* queue, hostabi::swapchain* swapchain, const hostabi::rect*, const hostabi::rect*,
               uint32_t, const hostabi::rect*) {
  if (swapchain == nullptr) return;
  const DWORD saved_error = GetLastError();
  ObservePresentSwapchain(queue, swapchain, 0);
  SetLastError(saved_error);
}

void OnFinishPresent(hostabi::command_queue*, hostabi::swapchain*) {}

}  // namespace qvn
