/*
 * Supplies the Direct3D 12 and Win32 functions behind the quiescence platform's pointers, plus two
 * queries over host and native objects. FillD3D12QuiescencePlatform hands out the file-local
 * functions. A boundary fence is reached by walking from the queue to its device and on to
 * CreateFence, through table entries read by slot and called under GuardedInvoke, so a raised
 * exception ends as a null result. MatchesTrackedQueue reads the shared submission tracker and
 * takes its lock for that. References picked up on the way are released before return; a returned
 * fence or command list belongs to the caller.
 */
#include "intercept/submission/queue_quiescence_win.h"

#include <windows.h>

#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical/host_objects.h"
#include "intercept/d3d12/state_guard_calls.h"
#include "intercept/modules/module_system_win.h"
#include "intercept/submission/submission_tracker.h"
#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// Both codes have the top bit set, so the cast makes them negative and a `< 0` test reads them as
// failures.
constexpr int32_t kEPointer = static_cast<int32_t>(0x80004003);
constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057);

// Slots: ID3D12DeviceChild::GetDevice, ID3D12Device::CreateFence.
constexpr size_t kGetDeviceSlot = 7;
// Slots count from zero across the inherited interfaces: IUnknown fills 0 to 2 and ID3D12Object 3
// to 6, which puts GetDevice at 7.
constexpr size_t kCreateFenceSlot = 36;

using GetDeviceFn = HRESULT(STDMETHODCALLTYPE*)(void*, const ComGuid&, void**);
using CreateFenceFn = HRESULT(STDMETHODCALLTYPE*)(void*, UINT64, UINT, const ComGuid&, void**);

// The device of a queue with one reference, or null. A device handed back by a call that then
// raised is released.
void* DeviceOfQueue(void* queue) {
  auto get_device = reinterpret_cast<GetDeviceFn>(sgcall::ReadEntry(queue, kGetDeviceSlot));
  if (get_device == nullptr) return nullptr;
  void* device = nullptr;
  HRESULT result = E_FAIL;
  if (!GuardedInvoke([&] { result = get_device(queue, d3d12::kIidDevice, &device); })) {
    ReleaseComReference(device);
    return nullptr;
  }
  if (FAILED(result)) {
    if (device != nullptr) ReleaseComReference(device);
    return nullptr;
  }
  return device;
}

// A new fence on the queue's own device, starting at 0 with no flags, or null when any step fails.
// The caller owns its one reference.
void* CreateBoundaryFence(void* queue) {
  void* device = DeviceOfQueue(queue);
  if (device == nullptr) return nullptr;
  void* fence = nullptr;
  HRESULT result = E_FAIL;
  auto create = reinterpret_cast<CreateFenceFn>(sgcall::ReadEntry(device, kCreateFenceSlot));
  const bool returned =
      create != nullptr && GuardedInvoke([&] { result = create(device, 0, 0, d3d12::kIidFence, &fence); });
  ReleaseComReference(device);
  if (!returned || FAILED(result)) {
    if (fence != nullptr) ReleaseComReference(fence);
    return nullptr;
  }
  return fence;
}

// The 64-bit tick count does not wrap after about 49.7 days as the 32-bit one does, so differences
// between two readings stay valid.
uint64_t Now() { return GetTickCount64(); }
void SleepFor(uint32_t ms) { Sleep(ms); }

// The producer's epoch through a module reference held across the read, so the module cannot be
// unloaded under it.
bool ReadQuiescenceEpoch(uint32_t producer, uint32_t* epoch) {
  // Needed before the name lookups: their default cases would turn an unknown number into a search
  // of the host executable.
  if (producer >= kExternalProducerCount) return false;
  // The loader calls below may change the thread's last error; it is put back so the caller's own
  // value survives.
  const DWORD keep_error = GetLastError();
  HMODULE module = nullptr;
  const wchar_t* name = QuiescenceProducerModule(producer);
  bool found = false;
  // The loader's lookup trusts the module's export tables: they are checked first.
  if (GetModuleHandleExW(0, name, &module) && module != nullptr && ExportTablesSoundForLookup(module)) {
    uint32_t value = kMissingQuiescenceEpoch;
    bool read = false;
    // The guard spans both the export lookup and the load. If either raises, `read` stays false
    // and the caller's `epoch` is not written.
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
  // Balances the reference GetModuleHandleExW added with flags 0, also when the export tables were
  // rejected or the read failed.
  if (module != nullptr) FreeLibrary(module);
  SetLastError(keep_error);
  return found;
}

// The IUnknown identity of a queue's device, with one reference, or null.
void* DeviceIdentityOfQueue(void* queue) {
  void* device = DeviceOfQueue(queue);
  if (device == nullptr) return nullptr;
  void* identity = nullptr;
  // Interface pointers to one object may differ, but COM promises a single IUnknown pointer per
  // object, so identities can be compared by address.
  QueryInterfaceOrNull(device, d3d12::kIidUnknown, &identity);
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
  // Producers other than the native D3D11 one share the feed's export name, including one looked
  // up in the host executable.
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
  // Only the count is read in this first hold. The lock is dropped before the calls on the host's
  // queue, and the table is read afresh further down.
  const bool none_tracked = t.queue_count == 0;
  UnlockSubmissionTracking();
  // Comes before the null and API checks, so with an empty table even a null or non-D3D12 queue
  // matches.
  if (none_tracked) return true;
  if (host_queue == nullptr || HostObjectApi(host_queue) != hostabi::device_api::d3d12) return false;
  void* native = reinterpret_cast<void*>(static_cast<uintptr_t>(HostNativeOf(host_queue)));
  void* queried = nullptr;
  if (native == nullptr || !QueryInterfaceOrNull(native, d3d12::kIidCommandQueue, &queried)) return false;
  void* device = DeviceIdentityOfQueue(queried);
  bool matches = false;
  LockSubmissionTracking();
  // Pointer equality is tried first, against both the host's pointer and the queried one. The
  // device comparison is the fallback, and is skipped when the queue's device is unknown, so two
  // null identities cannot count as a match.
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
  if (!GuardedInvoke([&] { result = static_cast<ComUnknown*>(object)->QueryInterface(d3d12::kIidGraphicsCommandList, out); })) {
    if (*out != nullptr) ReleaseComReference(*out);
    *out = nullptr;
    // E_FAIL for a call that raised; a reference already written to `out` has been given back by
    // then.
    return static_cast<int32_t>(0x80004005);
  }
  return result;
}

}  // namespace qvn
