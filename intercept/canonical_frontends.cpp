#include "intercept/canonical_frontends.h"

namespace qvn {

void CanonicalizeD3D12Device(hostabi::device*, void*, uint32_t, uint32_t* canonical_id_out) {
  if (canonical_id_out) *canonical_id_out = 0;
}

bool QueryD3D12DeviceIdentity(hostabi::device*, D3D12DeviceIdentity*) { return false; }

bool QuerySwapchainIdentity(hostabi::swapchain*, SwapchainIdentity*) { return false; }

void ObservePresentSwapchain(hostabi::command_queue*, hostabi::swapchain*, uint32_t) {}

}  // namespace qvn
