// The canonical object front-ends and the device and swapchain queries (Windows).
//
// Host objects and COM objects are foreign: every call into one runs inside the guarded call
// (Release included). A host call that raises counts as answering nothing; a COM call that
// raises counts as failed, and a reference it handed back before raising is released.
#include <windows.h>
#include <d3d11.h>
#include <d3d12.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cstring>

#include "host/addon_state.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/canonical/host_objects.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical_frontends.h"
#include "intercept/thread/thread_state.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr uint32_t kApiD3D11 = 0xB000;
constexpr uint32_t kApiD3D12 = 0xC000;

LogSiteCounter g_new_device_log;     // both device front-ends
LogSiteCounter g_new_queue_log;
LogSiteCounter g_queue_conflict_log;
LogSiteCounter g_new_swapchain_log;  // both swapchain front-ends
LogSiteCounter g_binding_log;

std::atomic<StreamlineInterposerProver> g_interposer_prover{nullptr};
std::atomic<DisplayEpochReader> g_display_epoch_reader{nullptr};

template <typename T>
ComGuid IidOf() {
  ComGuid iid;
  const GUID guid = __uuidof(T);
  std::memcpy(&iid, &guid, sizeof(iid));
  return iid;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

struct RegistrationOutcome {
  uint32_t code;
  uint64_t id;
  bool is_new;  // the lookup found nothing and the registration returned 0
};

// The lookup that decides newness and the registration, as one step under the lock.
RegistrationOutcome RegisterLocked(const CanonicalObjectRequest& request, const void* lookup_pointer) {
  RegistrationOutcome outcome{};
  EnterCriticalSection(&CanonicalRegistryLock);
  const uint64_t existing = FindCanonicalId(ProcessCanonicalRegistry, request.kind, lookup_pointer);
  outcome.code = RegisterCanonicalObject(ProcessCanonicalRegistry, request, &outcome.id);
  LeaveCriticalSection(&CanonicalRegistryLock);
  outcome.is_new = existing == 0 && outcome.code == kCanonicalDone;
  return outcome;
}

// What the device and queue front-ends share: unwrapping and the request's match pointers.
struct ObjectFrontEnd {
  WeakUnwrapResult unwrap;
  CanonicalObjectRequest request;
  const void* native_key;
};

ObjectFrontEnd PrepareObject(CanonicalObjectKind kind, const ComGuid& iid, const void* wrapper, void* raw,
                             uint32_t flags) {
  ObjectFrontEnd fe{};
  fe.unwrap = ResolveNativeObjectWeak(ReadStreamlineNativeInterface(), raw, iid);
  fe.request.kind = kind;
  fe.request.key_pointer = wrapper != nullptr ? wrapper : raw;
  fe.request.native_identity = fe.unwrap.final_identity;
  fe.request.native_interface = fe.unwrap.final_interface;
  fe.request.raw_pointer = raw;
  fe.request.flags = flags | UnwrapFlagBits(fe.unwrap.kind, fe.unwrap.final_identity);
  fe.native_key = fe.unwrap.final_identity != nullptr ? fe.unwrap.final_identity : raw;
  return fe;
}

const void* CanonicalizeDevice(bool d3d11, const void* wrapper, void* raw_device, uint32_t flags, uint64_t* out_id) {
  if (out_id != nullptr) *out_id = 0;
  if (raw_device == nullptr) return nullptr;
  ObjectFrontEnd fe = PrepareObject(kCanonicalDevice, d3d11 ? IidOf<ID3D11Device>() : IidOf<ID3D12Device>(), wrapper,
                                    raw_device, flags);
  RegistrationOutcome outcome = RegisterLocked(fe.request, fe.native_key);
  if (out_id != nullptr) *out_id = outcome.id;
  if (outcome.is_new && g_new_device_log.NextFirstOnly(16)) {
    const char* native = (fe.request.flags & kCanonicalFlagUnwrapped) != 0 ? "yes" : "pending";
    const char* streamline = YesNo((fe.request.flags & kCanonicalFlagStreamlinePath) != 0);
    if (d3d11) {
      WriteLogLine("QVN_CANON: D3D11 device wrapper=%p raw=%p -> device #%llu native=%s streamline=%s",
                   wrapper, raw_device, static_cast<unsigned long long>(outcome.id), native, streamline);
    } else {
      WriteLogLine("QVN_CANON: device wrapper=%p raw=%p -> canonical device #%llu native=%s streamline=%s",
                   wrapper, raw_device, static_cast<unsigned long long>(outcome.id), native, streamline);
    }
  }
  return fe.native_key;
}

// The native interface behind a host object's native pointer (no reference held), else the
// pointer itself.
void* NativeInterfaceOf(void* native, const ComGuid& iid) {
  if (native == nullptr) return nullptr;
  WeakUnwrapResult r = ResolveNativeObjectWeak(ReadStreamlineNativeInterface(), native, iid);
  return r.final_interface != nullptr ? r.final_interface : native;
}

bool StreamlinePresent() {
  HMODULE interposer = GetModuleHandleW(L"sl.interposer.dll");
  if (interposer == nullptr) return false;
  StreamlineInterposerProver prover = g_interposer_prover.load();
  return prover != nullptr && prover(interposer);
}

void* HostNative(const hostabi::api_object* object) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(HostNativeOf(object)));
}

uint32_t HostApi(const hostabi::device* device) { return static_cast<uint32_t>(HostDeviceApi(device)); }

void* HostWindow(const hostabi::swapchain* swapchain) {
  void* window = nullptr;
  if (swapchain != nullptr && !GuardedInvoke([&] { window = swapchain->get_hwnd(); })) return nullptr;
  return window;
}

// `call` stores an AddRef'd interface into *out. True when it returned success with an object;
// otherwise whatever it stored (also before raising) is released and *out is null.
template <typename Interface, typename Call>
bool GuardedGetInterface(Interface** out, Call&& call) {
  *out = nullptr;
  HRESULT hr = E_FAIL;
  const bool returned = GuardedInvoke([&] { hr = call(reinterpret_cast<void**>(out)); });
  if (returned && SUCCEEDED(hr) && *out != nullptr) return true;
  ReleaseComReference(*out);
  *out = nullptr;
  return false;
}

// The part of a swapchain's registration that both swapchain front-ends share: its native
// identity and what its description says.
void FillSwapchainRequest(CanonicalObjectRequest& request, const WeakUnwrapResult& unwrap,
                          const SwapchainDescription& desc, const void* device_key, const void* queue_key) {
  request.kind = kCanonicalSwapchain;
  request.native_identity = unwrap.final_identity;
  request.native_interface = unwrap.final_interface;
  request.device_pointer = device_key;
  request.queue_pointer = queue_key;
  request.window = reinterpret_cast<uint64_t>(desc.window);
  request.width = desc.width;
  request.height = desc.height;
  request.format = desc.format;
  request.buffer_count = desc.buffer_count;
}

}  // namespace

void SetStreamlineInterposerProver(StreamlineInterposerProver prover) { g_interposer_prover.store(prover); }
void SetDisplayEpochReader(DisplayEpochReader reader) { g_display_epoch_reader.store(reader); }

const void* CanonicalizeD3D11Device(const void* wrapper, void* raw_device, uint32_t flags, uint64_t* out_id) {
  return CanonicalizeDevice(true, wrapper, raw_device, flags, out_id);
}

const void* CanonicalizeD3D12Device(const void* wrapper, void* raw_device, uint32_t flags, uint64_t* out_id) {
  return CanonicalizeDevice(false, wrapper, raw_device, flags, out_id);
}

const void* CanonicalizeCommandQueue(const void* wrapper, void* raw_queue, uint32_t flags, uint64_t* out_id) {
  if (out_id != nullptr) *out_id = 0;
  if (raw_queue == nullptr) return nullptr;
  ObjectFrontEnd fe = PrepareObject(kCanonicalQueue, IidOf<ID3D12CommandQueue>(), wrapper, raw_queue, flags);

  void* queue_object = nullptr;
  if (QueryInterfaceOrNull(raw_queue, IidOf<ID3D12CommandQueue>(), &queue_object)) {
    ID3D12CommandQueue* queue = static_cast<ID3D12CommandQueue*>(queue_object);
    ID3D12Device* device = nullptr;
    if (GuardedGetInterface(&device, [queue](void** out) { return queue->GetDevice(__uuidof(ID3D12Device), out); })) {
      fe.request.device_pointer = CanonicalizeD3D12Device(device, device, flags, nullptr);
      ReleaseComReference(device);
    }
    D3D12_COMMAND_QUEUE_DESC desc{};
    if (GuardedInvoke([&] { desc = queue->GetDesc(); })) {
      fe.request.queue_type = CanonicalQueueType(static_cast<uint32_t>(desc.Type));
    }
    ReleaseComReference(queue);
  }

  RegistrationOutcome outcome = RegisterLocked(fe.request, fe.native_key);
  if (out_id != nullptr) *out_id = outcome.id;
  if (outcome.code == kCanonicalParentConflict && g_queue_conflict_log.NextFirstOnly(8)) {
    WriteLogLine("QVN_CANON: queue ownership conflict wrapper=%p raw=%p; existing canonical relationship retained",
                 wrapper, raw_queue);
  }
  if (outcome.is_new && g_new_queue_log.NextFirstOnly(32)) {
    WriteLogLine("QVN_CANON: queue wrapper=%p raw=%p -> queue #%llu device_key=%p type=%u", wrapper, raw_queue,
                 static_cast<unsigned long long>(outcome.id), fe.request.device_pointer, fe.request.queue_type);
  }
  return fe.native_key;
}

SwapchainDescription FillSwapchainSize(uint32_t width, uint32_t height, uint32_t format, uint32_t buffer_count,
                                       void* window) {
  SwapchainDescription d{width, height, format, buffer_count, window, 0, 0};
  if ((d.width == 0 || d.height == 0) && window != nullptr && IsWindow(static_cast<HWND>(window))) {
    RECT rect{};
    if (GetClientRect(static_cast<HWND>(window), &rect)) {
      if (d.width == 0 && rect.right - rect.left > 0) {
        d.width = static_cast<uint32_t>(rect.right - rect.left);
        d.size_from_client_rect = 1;
      }
      if (d.height == 0 && rect.bottom - rect.top > 0) {
        d.height = static_cast<uint32_t>(rect.bottom - rect.top);
        d.size_from_client_rect = 1;
      }
    }
  }
  d.size_known = d.width != 0 && d.height != 0 ? 1 : 0;
  return d;
}

SwapchainDescription DescribeSwapchain(void* native_swapchain, void* fallback_window) {
  uint32_t width = 0, height = 0, format = 0, buffers = 0;
  void* window = fallback_window;
  void* object = nullptr;
  if (QueryInterfaceOrNull(native_swapchain, IidOf<IDXGISwapChain>(), &object)) {
    IDXGISwapChain* swapchain = static_cast<IDXGISwapChain*>(object);
    DXGI_SWAP_CHAIN_DESC desc{};
    HRESULT hr = E_FAIL;
    const bool described = GuardedInvoke([&] { hr = swapchain->GetDesc(&desc); }) && SUCCEEDED(hr);
    ReleaseComReference(swapchain);
    if (described) {
      width = desc.BufferDesc.Width;
      height = desc.BufferDesc.Height;
      format = static_cast<uint32_t>(desc.BufferDesc.Format);
      buffers = desc.BufferCount;
      if (desc.OutputWindow != nullptr) window = desc.OutputWindow;
      return FillSwapchainSize(width, height, format, buffers, window);
    }
  }
  if (QueryInterfaceOrNull(native_swapchain, IidOf<IDXGISwapChain1>(), &object)) {
    IDXGISwapChain1* swapchain = static_cast<IDXGISwapChain1*>(object);
    HWND hwnd = nullptr;
    HRESULT hr = E_FAIL;
    if (GuardedInvoke([&] { hr = swapchain->GetHwnd(&hwnd); }) && SUCCEEDED(hr) && hwnd != nullptr) window = hwnd;
    DXGI_SWAP_CHAIN_DESC1 desc{};
    hr = E_FAIL;
    if (GuardedInvoke([&] { hr = swapchain->GetDesc1(&desc); }) && SUCCEEDED(hr)) {
      width = desc.Width;
      height = desc.Height;
      format = static_cast<uint32_t>(desc.Format);
      buffers = desc.BufferCount;
    }
    ReleaseComReference(swapchain);
  }
  return FillSwapchainSize(width, height, format, buffers, window);
}

void ObservePresentSwapchain(hostabi::command_queue* host_queue, hostabi::swapchain* host_swapchain,
                             uint32_t present_kind) {
  if (host_swapchain == nullptr) return;
  hostabi::device* host_device = HostDeviceOf(host_swapchain);
  if (host_device == nullptr) return;
  const uint32_t api = HostApi(host_device);
  if (api != kApiD3D11 && api != kApiD3D12) return;

  const void* device_key = nullptr;
  const void* queue_key = nullptr;
  void* native_queue = nullptr;
  if (api == kApiD3D12) {
    device_key = CanonicalizeD3D12Device(host_device, HostNative(host_device), kCanonicalFlagHostEvent, nullptr);
    if (host_queue != nullptr) {
      native_queue = HostNative(host_queue);
      queue_key = CanonicalizeCommandQueue(host_queue, native_queue, kCanonicalFlagHostEvent, nullptr);
    }
  } else {
    device_key = CanonicalizeD3D11Device(host_device, HostNative(host_device), kCanonicalFlagHostEvent, nullptr);
  }

  void* native_swapchain = HostNative(host_swapchain);
  const WeakUnwrapResult unwrap =
      ResolveNativeObjectWeak(ReadStreamlineNativeInterface(), native_swapchain, IidOf<IDXGISwapChain>());
  void* described = unwrap.final_interface != nullptr ? unwrap.final_interface : native_swapchain;
  const SwapchainDescription desc = DescribeSwapchain(described, HostWindow(host_swapchain));

  const PresentEvidenceInput evidence_in{StreamlinePresent(), StreamlineLoadOrder.load(), unwrap.kind,
                                         unwrap.input_identity, unwrap.final_identity};
  const uint32_t state = RecordPresentEvidence(ProcessPresentEvidence, evidence_in);

  ThreadState* thread = CurrentThreadState();
  thread->present_host_swapchain = nullptr;
  thread->present_native_swapchain = nullptr;
  thread->present_native_device = nullptr;
  thread->present_native_queue = nullptr;
  thread->present_display_epoch = 0;
  thread->present_valid = 0;
  thread->present_outside_streamline = 0;
  if (host_queue != nullptr && api == kApiD3D12) {
    DisplayEpochReader epoch = g_display_epoch_reader.load();
    thread->present_host_swapchain = host_swapchain;
    thread->present_native_swapchain = static_cast<IDXGISwapChain*>(described);
    thread->present_native_device =
        static_cast<ID3D12Device*>(NativeInterfaceOf(HostNative(host_device), IidOf<ID3D12Device>()));
    thread->present_native_queue =
        static_cast<ID3D12CommandQueue*>(NativeInterfaceOf(native_queue, IidOf<ID3D12CommandQueue>()));
    thread->present_display_epoch = epoch != nullptr ? epoch() : 0;
    thread->present_valid = 1;
    thread->present_outside_streamline =
        evidence_in.streamline_present && IsOutsideStreamlineNow(evidence_in) ? 1 : 0;
  }

  if (state != kPresentOrderUnknown) {
    uint32_t expected = 0;
    if (ProcessPresentEvidence.logged.compare_exchange_strong(expected, 1)) {
      WriteLogLine(
          "QVN_COMMON_PRESENT: order=%s observations=%llu outside=%llu inside=%llu ambiguous=%llu; runtime swapchain "
          "evidence is authoritative for Auto early-load policy",
          GetCommonPresentOrderName(state),
          static_cast<unsigned long long>(ProcessPresentEvidence.observations.load()),
          static_cast<unsigned long long>(ProcessPresentEvidence.outside.load()),
          static_cast<unsigned long long>(ProcessPresentEvidence.inside.load()),
          static_cast<unsigned long long>(ProcessPresentEvidence.ambiguous.load()));
    }
  }

  CanonicalObjectRequest request{};
  FillSwapchainRequest(request, unwrap, desc, device_key, queue_key);
  request.key_pointer = host_swapchain;
  request.raw_pointer = native_swapchain;
  request.flags = kCanonicalFlagHostEvent | (present_kind == 0 ? kCanonicalFlagPresent : kCanonicalFlagPresent1) |
                  UnwrapFlagBits(unwrap.kind, unwrap.final_identity);
  const void* lookup = unwrap.final_identity != nullptr ? unwrap.final_identity
                       : native_swapchain != nullptr    ? native_swapchain
                                                        : static_cast<const void*>(host_swapchain);
  RegistrationOutcome outcome = RegisterLocked(request, lookup);
  if (outcome.is_new && g_new_swapchain_log.NextFirstOnly(16)) {
    WriteLogLine("QVN_CANON: swapchain wrapper=%p raw=%p -> swapchain #%llu device_key=%p queue_key=%p present=%s",
                 static_cast<void*>(host_swapchain), native_swapchain, static_cast<unsigned long long>(outcome.id),
                 device_key, queue_key, present_kind == 0 ? "Present" : "Present1");
  }
}

void CanonicalizeCreatedSwapchain(void* swapchain, const void* device_key, const void* queue_key, bool second_flag,
                                  uint32_t flags, const void* factory_key) {
  if (swapchain == nullptr) return;
  const WeakUnwrapResult unwrap =
      ResolveNativeObjectWeak(ReadStreamlineNativeInterface(), swapchain, IidOf<IDXGISwapChain>());
  const SwapchainDescription desc =
      DescribeSwapchain(unwrap.final_interface != nullptr ? unwrap.final_interface : swapchain, nullptr);
  CanonicalObjectRequest request{};
  FillSwapchainRequest(request, unwrap, desc, device_key, queue_key);
  request.key_pointer = swapchain;
  request.raw_pointer = swapchain;
  request.factory_pointer = factory_key;
  request.flags = flags | (second_flag ? kCanonicalFlagPresent1 : 0u) | UnwrapFlagBits(unwrap.kind, unwrap.final_identity);
  const void* canonical = unwrap.final_identity != nullptr ? unwrap.final_identity : swapchain;
  RegistrationOutcome outcome = RegisterLocked(request, canonical);
  if (outcome.is_new && g_new_swapchain_log.NextFirstOnly(16)) {
    WriteLogLine(
        "QVN_CANON: created swapchain operational=%p canonical=%p -> swapchain #%llu device_key=%p queue_key=%p "
        "factory_key=%p hwnd=%p size=%ux%u format=%u buffers=%u window_sized=%s",
        swapchain, canonical, static_cast<unsigned long long>(outcome.id), device_key, queue_key, factory_key,
        desc.window, desc.width, desc.height, desc.format, desc.buffer_count, YesNo(desc.size_from_client_rect != 0));
  }
}

void CanonicalizeNgxFeature(uint32_t provider_slot, void* command_list, int32_t feature_type, const void* handle) {
  if (handle == nullptr) return;
  FeatureBindingRequest request{};
  request.provider_number = provider_slot + 1;
  request.handle = handle;
  if (command_list != nullptr) {
    ID3D12Device* device = nullptr;
    ID3D12GraphicsCommandList* list = static_cast<ID3D12GraphicsCommandList*>(command_list);
    if (GuardedGetInterface(&device, [list](void** out) { return list->GetDevice(__uuidof(ID3D12Device), out); })) {
      request.device_pointer = CanonicalizeD3D12Device(command_list, device, 0, nullptr);
      ReleaseComReference(device);
    }
  }
  request.feature_type = feature_type;
  request.thread = GetCurrentThreadId();
  uint64_t id = 0;
  EnterCriticalSection(&CanonicalRegistryLock);
  const uint32_t code = RegisterFeatureBinding(ProcessCanonicalRegistry, request, &id);
  LeaveCriticalSection(&CanonicalRegistryLock);
  if (code == kCanonicalDone && g_binding_log.NextFirstOnly(32)) {
    WriteLogLine("QVN_NGX: feature #%llu handle=%p provider=#%u type=%d device_key=%p thread=%lu",
                 static_cast<unsigned long long>(id), handle, request.provider_number, feature_type,
                 request.device_pointer, static_cast<unsigned long>(request.thread));
  }
}

bool QueryD3D12DeviceIdentity(hostabi::device* host_device, D3D12DeviceIdentity* out) {
  if (out == nullptr) return false;
  *out = D3D12DeviceIdentity{};
  if (host_device == nullptr || HostApi(host_device) != kApiD3D12) return false;
  void* native = HostNative(host_device);
  void* identity = nullptr;
  if (!QueryInterfaceOrNull(native, d3d12::kIidUnknown, &identity)) return false;
  ReleaseComReference(identity);
  void* device_object = nullptr;
  if (!QueryInterfaceOrNull(native, IidOf<ID3D12Device>(), &device_object)) return false;
  ID3D12Device* device = static_cast<ID3D12Device*>(device_object);
  LUID luid{};
  uint32_t node_count = 0;
  const bool described = GuardedInvoke([&] {
    luid = device->GetAdapterLuid();
    node_count = device->GetNodeCount();
  });
  ReleaseComReference(device);
  if (!described) return false;
  out->node_count = node_count;
  out->host_device = host_device;
  out->native_identity = reinterpret_cast<uint64_t>(identity);
  out->adapter_luid_low = luid.LowPart;
  out->adapter_luid_high = luid.HighPart;
  out->api = kApiD3D12;
  out->identity_flags = kIdentityFlagValidLuid;
  return true;
}

bool QuerySwapchainIdentity(hostabi::swapchain* host_swapchain, SwapchainIdentity* out) {
  if (out == nullptr) return false;
  *out = SwapchainIdentity{};
  out->dxgi_color_space = -1;
  if (host_swapchain == nullptr) return false;
  // Every host call at once: one that raises leaves the query false.
  hostabi::device* host_device = nullptr;
  hostabi::resource_desc desc{};
  HWND window = nullptr;
  uint64_t native_device = 0;
  uint32_t space = 0;
  bool described = false;
  if (!GuardedInvoke([&] {
        host_device = host_swapchain->get_device();
        if (host_device == nullptr || host_swapchain->get_back_buffer_count() == 0) return;
        hostabi::resource back_buffer{};
        host_swapchain->get_back_buffer(&back_buffer, host_swapchain->get_current_back_buffer_index());
        if (back_buffer.handle == 0) return;
        host_device->get_resource_desc(&desc, back_buffer);
        if (desc.type != hostabi::resource_type::texture_2d || desc.texture.width == 0 || desc.texture.height == 0)
          return;
        window = static_cast<HWND>(host_swapchain->get_hwnd());
        if (window == nullptr || GetAncestor(window, GA_ROOT) != window) return;
        native_device = host_device->get_native();
        space = static_cast<uint32_t>(host_swapchain->get_color_space());
        described = true;
      }) ||
      !described) {
    return false;
  }
  out->host_swapchain = host_swapchain;
  out->root_window = window;
  out->host_device = host_device;
  out->native_device = native_device;
  out->back_buffer_width = desc.texture.width;
  out->back_buffer_height = desc.texture.height;
  out->dxgi_color_space = DxgiColorSpaceFromHost(space);
  out->color_space_known = out->dxgi_color_space >= 0 ? 1 : 0;
  return true;
}

void RemoveCanonicalPointer(uint32_t kind, const void* pointer) {
  if (pointer == nullptr) return;
  EnterCriticalSection(&CanonicalRegistryLock);
  RemoveCanonicalObject(ProcessCanonicalRegistry, kind, pointer);
  LeaveCriticalSection(&CanonicalRegistryLock);
}

void RemoveCanonicalHostObject(uint32_t kind, hostabi::api_object* host_object) {
  if (host_object == nullptr) return;
  const void* native = HostNative(host_object);
  EnterCriticalSection(&CanonicalRegistryLock);
  RemoveCanonicalObject(ProcessCanonicalRegistry, kind, host_object);
  // An entry the host object never named (registered through its native pointer only).
  if (native != nullptr) RemoveCanonicalObject(ProcessCanonicalRegistry, kind, native);
  LeaveCriticalSection(&CanonicalRegistryLock);
}

void DropCanonicalCommandListAliases(hostabi::command_list* host_list) {
  if (host_list == nullptr) return;
  const void* native = HostNative(host_list);
  EnterCriticalSection(&CanonicalRegistryLock);
  RemoveCanonicalAlias(ProcessCanonicalRegistry, kCanonicalDevice, host_list);
  if (native != nullptr) RemoveCanonicalAlias(ProcessCanonicalRegistry, kCanonicalDevice, native);
  LeaveCriticalSection(&CanonicalRegistryLock);
}

}  // namespace qvn
