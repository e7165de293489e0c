#include "intercept/submission/queue_quiescence_win.h"

#include <windows.h>

#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical/host_objects.h"
#include "intercept/modules/module_system_win.h"
#include "intercept/submission/submission_tracker.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// {189819F1-1DB6-4B57-BE54-1821339B85F7}
constexpr ComGuid kD3D12DeviceIid = {0x189819F1, 0x1DB6, 0x4B57, {0xBE, 0x54, 0x18, 0x21, 0x33, 0x9B, 0x85, 0xF7}};
// {0A753DCF-C4D8-4B91-ADF6-BE5A60D95A76}
constexpr ComGuid kD3D12FenceIid = {0x0A753DCF, 0xC4D8, 0x4B91, {0xAD, 0xF6, 0xBE, 0x5A, 0x60, 0xD9, 0x5A, 0x76}};
// {0EC870A6-5D7E-4C22-8CFC-5BAAE07616ED}
constexpr ComGuid kD3D12CommandQueueIid = {0x0EC870A6, 0x5D7E, 0x4C22,
                                           {0x8C, 0xFC, 0x5B, 0xAA, 0xE0, 0x76, 0x16, 0xED}};
// {5B160D0F-AC1B-4185-8BA8-B3AE42A5A455}
constexpr ComGuid kGraphicsCommandListIid = {0x5B160D0F, 0xAC1B, 0x4185,
                                             {0x8B, 0xA8, 0xB3, 0xAE, 0x42, 0xA5, 0xA4, 0x55}};

constexpr int32_t kEPointer = static_cast<int32_t>(0x80004003);
constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057);

// Slots: ID3D12DeviceChild::GetDevice, ID3D12Device::CreateFence.
constexpr size_t kGetDeviceSlot = 7;
constexpr size_t kCreateFenceSlot = 36;

using GetDeviceFn = HRESULT(STDMETHODCALLTYPE*)(void*, const ComGuid&, void**);
using CreateFenceFn = HRESULT(STDMETHODCALLTYPE*)(void*, UINT64, UINT, const ComGuid&, void**);

void* TableEntry(void* object, size_t slot) {
  void* entry = nullptr;
  if (object != nullptr) GuardedInvoke([&] { entry = (*static_cast<void* const* const*>(object))[slot]; });
  return entry;
}

// The device of a queue with one reference, or null. A device handed back by a call that then
// raised is released.
void* DeviceOfQueue(void* queue) {
  auto get_device = reinterpret_cast<GetDeviceFn>(TableEntry(queue, kGetDeviceSlot));
  if (get_device == nullptr) return nullptr;
  void* device = nullptr;
  HRESULT result = E_FAIL;
  if (!GuardedInvoke([&] { result = get_device(queue, kD3D12DeviceIid, &device); })) {
    ReleaseComReference(device);
    return nullptr;
  }
  if (FAILED(result)) {
    if (device != nullptr) ReleaseComReference(device);
    return nullptr;
  }
  return device;
}

void* CreateBoundaryFence(void* queue) {
  void* device = DeviceOfQueue(queue);
  if (device == nullptr) return nullptr;
  void* fence = nullptr;
  HRESULT result = E_FAIL;
  auto create = reinterpret_cast<CreateFenceFn>(TableEntry(device, kCreateFenceSlot));
  const bool returned =
      create != nullptr && GuardedInvoke([&] { result = create(device, 0, 0, kD3D12FenceIid, &fence); });
  ReleaseComReference(device);
  if (!returned || FAILED(result)) {
    if (fence != nullptr) ReleaseComReference(fence);
    return nullptr;
  }
  return fence;
}

uint64_t Now() { return GetTickCount64(); }
void SleepFor(uint32_t ms) { Sleep(ms); }

// The producer's epoch through a module reference held across the read, so the module cannot be
// unloaded under it.
bool ReadQuiescenceEpoch(uint32_t producer, uint32_t* epoch) {
  if (producer >= kExternalProducerCount) return false;
  const DWORD keep_error = GetLastError();
  HMODULE module = nullptr;
  const wchar_t* name = QuiescenceProducerModule(producer);
  bool found = false;
  // The loader's lookup trusts the module's export tables: they are checked first.
  if (GetModuleHandleExW(0, name, &module) && module != nullptr && ExportTablesSoundForLookup(module)) {
    uint32_t value = kMissingQuiescenceEpoch;
    bool read = false;
    GuardedInvoke([&] {
      auto* word = reinterpret_cast<uint32_t*>(GetProcAddress(module, QuiescenceProducerExport(producer)));
      if (word != nullptr) {
        value = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        read = true;
      }
    });
    if (read) {
      *epoch = value;
      found = true;
    }
  }
  if (module != nullptr) FreeLibrary(module);
  SetLastError(keep_error);
  return found;
}

// The IUnknown identity of a queue's device, with one reference, or null.
void* DeviceIdentityOfQueue(void* queue) {
  void* device = DeviceOfQueue(queue);
  if (device == nullptr) return nullptr;
  void* identity = nullptr;
  QueryInterfaceOrNull(device, kIUnknownIid, &identity);
  ReleaseComReference(device);
  return identity;
}

}  // namespace

const wchar_t* QuiescenceProducerModule(uint32_t producer) {
  switch (producer) {
    case kProducerInProcessFeed:
      return L"qvn-universal-feed.addon64";
    case kProducerNativeD3D11:
      return L"qvn-native-d3d11.addon64";
    default:
      return nullptr;  // the host executable
  }
}

const char* QuiescenceProducerExport(uint32_t producer) {
  return producer == kProducerNativeD3D11 ? "QVN_NativeD3D11IngressQuiescedEpoch" : "QVN_UniversalFeedQuiescedEpoch";
}

void FillD3D12QuiescencePlatform(QuiescencePlatform* platform) {
  platform->create_boundary_fence = &CreateBoundaryFence;
  platform->now_ms = &Now;
  platform->sleep_ms = &SleepFor;
  platform->read_quiescence_epoch = &ReadQuiescenceEpoch;
}

bool MatchesTrackedQueue(hostabi::command_queue* host_queue) {
  SubmissionTracker& t = ProcessSubmissionTracker();
  LockSubmissionTracking();
  const bool none_tracked = t.queue_count == 0;
  UnlockSubmissionTracking();
  if (none_tracked) return true;
  if (host_queue == nullptr || HostObjectApi(host_queue) != hostabi::device_api::d3d12) return false;
  void* native = reinterpret_cast<void*>(static_cast<uintptr_t>(HostNativeOf(host_queue)));
  void* queried = nullptr;
  if (native == nullptr || !QueryInterfaceOrNull(native, kD3D12CommandQueueIid, &queried)) return false;
  void* device = DeviceIdentityOfQueue(queried);
  bool matches = false;
  LockSubmissionTracking();
  for (uint32_t i = 0; i < t.queue_count && i < kMaxTrackedQueues && !matches; ++i) {
    void* tracked = t.queues[i];
    if (tracked == native || tracked == queried) {
      matches = true;
    } else if (device != nullptr) {
      void* tracked_device = DeviceIdentityOfQueue(tracked);
      matches = tracked_device == device;
      if (tracked_device != nullptr) ReleaseComReference(tracked_device);
    }
  }
  UnlockSubmissionTracking();
  if (device != nullptr) ReleaseComReference(device);
  ReleaseComReference(queried);
  return matches;
}

int32_t QueryGraphicsCommandList(void* object, void** out) {
  if (out == nullptr) return kEPointer;
  *out = nullptr;
  if (object == nullptr) return kEInvalidArg;
  int32_t result = kEInvalidArg;
  if (!GuardedInvoke([&] { result = static_cast<ComUnknown*>(object)->QueryInterface(kGraphicsCommandListIid, out); })) {
    if (*out != nullptr) ReleaseComReference(*out);
    *out = nullptr;
    return static_cast<int32_t>(0x80004005);
  }
  return result;
}

}  // namespace qvn
