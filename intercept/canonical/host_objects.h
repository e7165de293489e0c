// The host's objects answer through calls into code we did not write: each getter runs inside the
// guarded call, and one that raises answers as if the object had nothing (0, null, API unknown).
#pragma once

#include <cstdint>

#include "platform/host_addon_abi.h"
#include "platform/seh/seh_support.h"

namespace qvn {

inline uint64_t HostNativeOf(const hostabi::api_object* object) {
  uint64_t native = 0;
  if (object != nullptr && !GuardedInvoke([&] { native = object->get_native(); })) return 0;
  return native;
}

inline hostabi::device* HostDeviceOf(hostabi::device_object* object) {
  hostabi::device* device = nullptr;
  if (object != nullptr && !GuardedInvoke([&] { device = object->get_device(); })) return nullptr;
  return device;
}

inline hostabi::device_api HostDeviceApi(const hostabi::device* device) {
  hostabi::device_api api{};
  if (device != nullptr && !GuardedInvoke([&] { api = device->get_api(); })) return hostabi::device_api{};
  return api;
}

// The API of the device that owns a queue, command list or swapchain.
inline hostabi::device_api HostObjectApi(hostabi::device_object* object) { return HostDeviceApi(HostDeviceOf(object)); }

}  // namespace qvn
