#include "apis/vulkan/vulkan_events.h"
#include "intercept/d3d12/host_events.h"

#include <windows.h>

#include "host/addon_state.h"
#include "host/lifecycle_shadow.h"
#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical_frontends.h"
#include "intercept/d3d12/state_guard.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// ID3D12CommandQueue::GetDesc, which returns its structure through an out pointer.
constexpr size_t kQueueGetDescSlot = 18;
constexpr int32_t kDirectQueueType = 0;

struct QueueDescription {
  int32_t type;
  int32_t priority;
  uint32_t flags;
  uint32_t node_mask;
};
using QueueGetDescFn = QueueDescription*(__stdcall*)(void* queue, QueueDescription* out);

// The ID3D12CommandQueue behind a host queue: through the wrapper chain, else the host's native
// pointer itself. One reference for the caller, or null.
void* QueryNativeQueue(hostabi::command_queue* queue) {
  void* const native = reinterpret_cast<void*>(HostNativeOf(queue));
  if (native == nullptr) return nullptr;
  UnwrapResult unwrapped = ResolveNativeObject(ReadStreamlineNativeInterface(), native, d3d12::kIidCommandQueue);
  if (unwrapped.final_interface != nullptr) return unwrapped.final_interface;
  void* out = nullptr;
  return QueryInterfaceOrNull(native, d3d12::kIidCommandQueue, &out) ? out : nullptr;
}

bool IsDirectQueue(void* queue) {
  QueueDescription description{-1, 0, 0, 0};
  const bool read = GuardedInvoke([&] {
    reinterpret_cast<QueueGetDescFn>(d3d12::TableEntry(queue, kQueueGetDescSlot))(queue, &description);
  });
  return read && description.type == kDirectQueueType;
}

}  // namespace

// A Direct3D 12 queue becomes a canonical object under its device, and a direct queue asks for
// the post-submit proof. The thread's last-error value is the game's and stays as it was.
void OnInitCommandQueue(hostabi::command_queue* queue) {
  if (queue == nullptr) return;
  const DWORD saved_error = GetLastError();
  const hostabi::device_api api = HostObjectApi(queue);
  if (api == hostabi::device_api::vulkan) RecordVulkanQueue(queue);
  if (api == hostabi::device_api::d3d12) {
    if (const uint64_t native = HostNativeOf(queue)) {
      uint64_t canonical_id = 0;
      CanonicalizeCommandQueue(queue, reinterpret_cast<void*>(native), 4, &canonical_id);
      if (void* native_queue = QueryNativeQueue(queue)) {
        if (IsDirectQueue(native_queue)) InstallExecuteCommandListsProof(static_cast<ID3D12CommandQueue*>(native_queue));
        ReleaseComReference(native_queue);
      }
    }
  }
  SetLastError(saved_error);
}

// The tracked queues hold their own references and stay.
void OnDestroyCommandQueue(hostabi::command_queue* queue) {
  if (queue != nullptr && HostObjectApi(queue) == hostabi::device_api::vulkan) ForgetVulkanQueue(queue);
  RemoveCanonicalHostObject(kCanonicalQueue, queue);
}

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

bool OnDispatch(hostabi::command_list* cmd_list, uint32_t, uint32_t, uint32_t) {
  BindTrackedListToNative(cmd_list);
  return false;
}

// A destroyed list proves its recordings over: its tickets and timeline entries can no longer be
// submitted, and its tracking entry goes.
void OnDestroyCommandList(hostabi::command_list* cmd_list) {
  const hostabi::device_api api = cmd_list != nullptr ? HostObjectApi(cmd_list) : hostabi::device_api{};
  if (api == hostabi::device_api::vulkan) ForgetVulkanCommandList(cmd_list);
  if (api == hostabi::device_api::d3d12) {
    NativeObjectScope scope = OpenNativeObjectScope(reinterpret_cast<void*>(HostNativeOf(cmd_list)));
    auto* const native = static_cast<ID3D12GraphicsCommandList*>(GetScopedNativeObject(scope));
    if (native != nullptr) {
      UntrackCommandList(native);
      RemoveDestroyedTrackedList(native);
    }
    CloseNativeObjectScope(&scope);
  }
  DropCanonicalCommandListAliases(cmd_list);
}

// A list the program recorded into (or registered early with the state guard) has its Reset
// proven.
void OnResetCommandList(hostabi::command_list* cmd_list) {
  if (cmd_list == nullptr || HostObjectApi(cmd_list) != hostabi::device_api::d3d12) return;
  NativeObjectScope scope = OpenNativeObjectScope(reinterpret_cast<void*>(HostNativeOf(cmd_list)));
  auto* const native = static_cast<ID3D12GraphicsCommandList*>(GetScopedNativeObject(scope));
  if (native != nullptr) {
    const bool early = QVN_NativeFeature1Seen.load() != 0 && TryEarlyRegisterCommandList(native);
    const bool tracked = IsTrackedCommandList(native, nullptr);
    if (tracked || early) {
      const bool proven = PinAddonModule() && InstallResetProofWithLog(native);
      if (!proven && tracked) ProcessSubmissionTracker().tracking_unreliable.exchange(1);
    }
  }
  CloseNativeObjectScope(&scope);
}

// A tracked list's submitting queue needs the post-submit proof and becomes a tracked queue.
void OnExecuteCommandList(hostabi::command_queue* queue, hostabi::command_list* cmd_list) {
  if (cmd_list == nullptr || HostObjectApi(cmd_list) != hostabi::device_api::d3d12) return;
  NativeObjectScope scope = OpenNativeObjectScope(reinterpret_cast<void*>(HostNativeOf(cmd_list)));
  auto* const native = static_cast<ID3D12GraphicsCommandList*>(GetScopedNativeObject(scope));
  if (native != nullptr) {
    DropEarlyStateGuardRecord(native);
    bool closed = false;
    if (IsTrackedCommandList(native, &closed) && !closed) {
      SubmissionTracker& tracker = ProcessSubmissionTracker();
      void* const native_queue = QueryNativeQueue(queue);
      bool kept = false;
      if (native_queue == nullptr ||
          !InstallExecuteCommandListsProof(static_cast<ID3D12CommandQueue*>(native_queue))) {
        tracker.tracking_unreliable.exchange(1);
      } else {
        LockSubmissionTracking();
        if (tracker.tracking_closed.load() == 0 && !IsTrackedQueue(native_queue)) {
          kept = TrackSubmittingQueue(native_queue, false);
        }
        UnlockSubmissionTracking();
      }
      if (!kept) ReleaseComReference(native_queue);
    }
  }
  CloseNativeObjectScope(&scope);
}

}  // namespace qvn
