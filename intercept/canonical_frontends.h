// Canonical identities of the host's devices and swapchains.
#pragma once

#include <cstdint>

#include "host/lifecycle_shadow.h"
#include "platform/host_addon_abi.h"

namespace qvn {

struct SwapchainIdentity {
  hostabi::device* HostDevice;
  uint32_t DeviceApi;
  uint32_t BackBufferWidth;
  uint32_t BackBufferHeight;
};

void CanonicalizeD3D12Device(hostabi::device* host_device, void* native_device, uint32_t initial_flags,
                             uint32_t* canonical_id_out);
bool QueryD3D12DeviceIdentity(hostabi::device* host_device, D3D12DeviceIdentity* out);
bool QuerySwapchainIdentity(hostabi::swapchain* swapchain, SwapchainIdentity* out);
void ObservePresentSwapchain(hostabi::command_queue* queue, hostabi::swapchain* swapchain, uint32_t present_kind);

}  // namespace qvn
