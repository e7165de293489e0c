// The canonical object front-ends: they turn what the host events, the Direct3D creation
// observers and the NGX interceptors hand over into canonical registry requests. Each unwraps
// its pointer to the native object, registers under CanonicalRegistryLock (held only around the
// lookup and the registration), logs the first few new objects and returns the native key that
// callers compare devices by. Every front-end is best effort: nothing is reported to the caller
// but the native key, which is returned whatever the registry answered.
//
// Also here: the two queries that describe a host device or swapchain, and the removals that the
// host's destroy events and the program's own releases make, so that an object created later at
// a reused address never inherits a destroyed object's id.
//
// Built from intercept/canonical/object_frontends.cpp (Windows).
#pragma once

#include <cstdint>

#include "host/lifecycle_shadow.h"
#include "intercept/canonical/present_evidence.h"
#include "platform/host_addon_abi.h"

namespace qvn {

struct SwapchainDescription {
  uint32_t width;
  uint32_t height;
  uint32_t format;              // DXGI format
  uint32_t buffer_count;
  void* window;
  uint8_t size_from_client_rect;
  uint8_t size_known;           // width and height both non-zero
};

struct SwapchainIdentity {
  hostabi::swapchain* host_swapchain;
  void* root_window;
  hostabi::device* host_device;
  uint64_t native_device;       // the host device's native object
  uint32_t back_buffer_width;
  uint32_t back_buffer_height;
  uint8_t color_space_known;
  int32_t dxgi_color_space;     // -1 when absent
};

// The device front-ends: `wrapper` is what the device was reached through (a host object, a
// command list, or the raw pointer itself) and becomes an alias; `raw_device` is unwrapped.
// Return the native key (null for a null raw pointer); *out_id (optional) gets the registration's
// id, 0 on failure.
const void* CanonicalizeD3D11Device(const void* wrapper, void* raw_device, uint32_t flags, uint64_t* out_id);
const void* CanonicalizeD3D12Device(const void* wrapper, void* raw_device, uint32_t flags, uint64_t* out_id);
// The queue's device is canonicalised as well and becomes its parent.
const void* CanonicalizeCommandQueue(const void* wrapper, void* raw_queue, uint32_t flags, uint64_t* out_id);

// A Present (present kind 0) or Present1 (1), or init_swapchain (no queue, kind 0): registers the
// device, queue and swapchain, gathers the Streamline order evidence and records the thread's
// last Direct3D 12 Present.
void ObservePresentSwapchain(hostabi::command_queue* host_queue, hostabi::swapchain* host_swapchain,
                             uint32_t present_kind);
void CanonicalizeCreatedSwapchain(void* swapchain, const void* device_key, const void* queue_key, bool second_flag,
                                  uint32_t flags, const void* factory_key);
// Registers the binding of a feature created on `provider_slot` (command list may be null).
void CanonicalizeNgxFeature(uint32_t provider_slot, void* command_list, int32_t feature_type, const void* handle);

SwapchainDescription DescribeSwapchain(void* native_swapchain, void* fallback_window);
SwapchainDescription FillSwapchainSize(uint32_t width, uint32_t height, uint32_t format, uint32_t buffer_count,
                                       void* window);

bool QueryD3D12DeviceIdentity(hostabi::device* host_device, D3D12DeviceIdentity* out);
bool QuerySwapchainIdentity(hostabi::swapchain* host_swapchain, SwapchainIdentity* out);

// Removal of destroyed objects: every live entry of the kind that the host object or its native
// object matches is freed (host destroy events, and the program's releases of what it registered).
void RemoveCanonicalHostObject(uint32_t kind, hostabi::api_object* host_object);
void RemoveCanonicalPointer(uint32_t kind, const void* pointer);
// A destroyed command list (the host object and its native list) stops being an alias of the
// device it was reached through; the device entry stays.
void DropCanonicalCommandListAliases(hostabi::command_list* host_list);

// Facts owned elsewhere that the Present observation reads. Until they are provided, Streamline
// counts as absent and the display epoch reads 0.
using StreamlineInterposerProver = bool (*)(void* interposer_module);  // accepts sl.interposer.dll
using DisplayEpochReader = uint64_t (*)();
void SetStreamlineInterposerProver(StreamlineInterposerProver prover);
void SetDisplayEpochReader(DisplayEpochReader reader);

// Whether Streamline's interposer is loaded is looked up at every Present until the loader's DLL
// notifications are known to reach NoteStreamlineInterposerNotification (enabled = true, once
// they are registered); from then on the answer is kept between presents and looked up again
// after each such notification.
void EnableStreamlineInterposerCache(bool enabled);
// The loader loaded (reason 1) or unloaded (2) a module named "sl.interposer.dll" at `base`.
// Lock-free and constant work: safe in a DLL notification, under the loader lock.
void NoteStreamlineInterposerNotification(uint32_t reason, const void* base);

}  // namespace qvn
