#include "intercept/d3d12/host_events.h"

#include <windows.h>

#include "host/lifecycle_shadow.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical_frontends.h"

namespace qvn {

// A Direct3D 12 queue becomes a canonical object under its device. The thread's last-error value
// is the game's and stays as it was.
void OnInitCommandQueue(hostabi::command_queue* queue) {
  if (queue == nullptr) return;
  const DWORD saved_error = GetLastError();
  hostabi::device* device = queue->get_device();
  if (device != nullptr && device->get_api() == hostabi::device_api::d3d12) {
    if (const uint64_t native = queue->get_native()) {
      uint64_t canonical_id = 0;
      CanonicalizeCommandQueue(queue, reinterpret_cast<void*>(native), 4, &canonical_id);
    }
  }
  SetLastError(saved_error);
}
void OnDestroyCommandQueue(hostabi::command_queue* queue) { RemoveCanonicalHostObject(kCanonicalQueue, queue); }
// A destroyed Direct3D 12 device is marked destroyed in the lifecycle shadow (sibling modules read
// it) and leaves the canonical registry.
void OnDestroyDevice(hostabi::device* device) {
  const DWORD saved_error = GetLastError();
  D3D12DeviceIdentity identity{};
  if (device != nullptr && QueryD3D12DeviceIdentity(device, &identity)) {
    MarkLifecycleShadowDeviceDestroyed(identity.native_identity);
  }
  SetLastError(saved_error);
  RemoveCanonicalHostObject(kCanonicalDevice, device);
}
bool OnDispatch(hostabi::command_list*, uint32_t, uint32_t, uint32_t) { return false; }
void OnDestroyCommandList(hostabi::command_list* cmd_list) { DropCanonicalCommandListAliases(cmd_list); }
void OnResetCommandList(hostabi::command_list*) {}
void OnExecuteCommandList(hostabi::command_queue*, hostabi::command_list*) {}

}  // namespace qvn
