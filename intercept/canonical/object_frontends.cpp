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
  bool is_new;          // the lookup found nothing and the registration returned 0
  uint64_t generation;  // the registry's generation right after the registration
};

// The lookup that decides newness and the registration, as one step under the lock.
RegistrationOutcome RegisterLocked(const CanonicalObjectRequest& request, const void* lookup_pointer) {
  RegistrationOutcome outcome{};
  EnterCriticalSection(&CanonicalRegistryLock);
  const uint64_t existing = FindCanonicalId(ProcessCanonicalRegistry, request.kind, lookup_pointer);
  outcome.code = RegisterCanonicalObject(ProcessCanonicalRegistry, request, &outcome.id);
  outcome.generation = ProcessCanonicalRegistry.generation;
  LeaveCriticalSection(&CanonicalRegistryLock);
  outcome.is_new = existing == 0 && outcome.code == kCanonicalDone;
  return outcome;
}

// What the device and queue front-ends share: unwrapping and the request's match pointers.
struct ObjectFrontEnd {
  WeakUnwrapResult unwrap;
  CanonicalObjectRequest request;
  const void* native_key;
  const void* wrapper;
  void* raw;
};

ObjectFrontEnd PrepareObject(CanonicalObjectKind kind, const ComGuid& iid, const void* wrapper, void* raw,
                             uint32_t flags, const StreamlineNativeInterface& streamline) {
  ObjectFrontEnd fe{};
  fe.wrapper = wrapper;
  fe.raw = raw;
  fe.unwrap = ResolveNativeObjectWeak(streamline, raw, iid);
  fe.request.kind = kind;
  fe.request.key_pointer = wrapper != nullptr ? wrapper : raw;
  fe.request.native_identity = fe.unwrap.final_identity;
  fe.request.native_interface = fe.unwrap.final_interface;
  fe.request.raw_pointer = raw;
  fe.request.flags = flags | UnwrapFlagBits(fe.unwrap.kind, fe.unwrap.final_identity);
  fe.native_key = fe.unwrap.final_identity != nullptr ? fe.unwrap.final_identity : raw;
  return fe;
}

// A device front-end's unwrapping, which holds as long as the device lives; registration is
// RegisterDevice. Nothing for a null device.
ObjectFrontEnd PrepareDevice(bool d3d11, const void* wrapper, void* raw_device, uint32_t flags,
                             const StreamlineNativeInterface& streamline) {
  if (raw_device == nullptr) return ObjectFrontEnd{};
  return PrepareObject(kCanonicalDevice, d3d11 ? IidOf<ID3D11Device>() : IidOf<ID3D12Device>(), wrapper, raw_device,
                       flags, streamline);
}
ObjectFrontEnd PrepareDevice(bool d3d11, const void* wrapper, void* raw_device, uint32_t flags) {
  return PrepareDevice(d3d11, wrapper, raw_device, flags, ReadStreamlineNativeInterface());
}

bool SameStreamlineRecord(const StreamlineNativeInterface& a, const StreamlineNativeInterface& b) {
  return a.get_native_interface == b.get_native_interface && a.upgrade_interface == b.upgrade_interface &&
         a.set_d3d_device == b.set_d3d_device;
}

// The device front-end's last answers, kept because the game's evaluates canonicalise the same
// device through the same command list every frame, and unwrapping it costs some COM calls each
// time. An answer is used again for the same API, wrapper, raw pointer, flags and Streamline
// record while the registry's generation is the one its registration left: then the
// registration would change nothing and answer the same id, and the object it unwrapped is still
// the one at that address (a destroyed device's removal, or a new object's registration, moves
// the generation on). Only registrations that succeeded are kept. Guarded by
// CanonicalRegistryLock.
struct KeptDevice {
  bool valid;
  bool d3d11;
  const void* wrapper;
  void* raw;
  uint32_t flags;
  StreamlineNativeInterface streamline;
  uint64_t generation;
  const void* native_key;
  uint64_t id;
};
constexpr uint32_t kKeptDeviceCount = 4;
KeptDevice g_kept_devices[kKeptDeviceCount]{};
uint32_t g_next_kept_device = 0;

bool SameDeviceRequest(const KeptDevice& kept, bool d3d11, const void* wrapper, void* raw, uint32_t flags,
                       const StreamlineNativeInterface& streamline) {
  return kept.valid && kept.d3d11 == d3d11 && kept.wrapper == wrapper && kept.raw == raw && kept.flags == flags &&
         SameStreamlineRecord(kept.streamline, streamline);
}

// The kept answer for this request, if it still holds (under the lock).
const KeptDevice* FindKeptDeviceLocked(bool d3d11, const void* wrapper, void* raw, uint32_t flags,
                                       const StreamlineNativeInterface& streamline) {
  for (const KeptDevice& kept : g_kept_devices) {
    if (SameDeviceRequest(kept, d3d11, wrapper, raw, flags, streamline) &&
        kept.generation == ProcessCanonicalRegistry.generation) {
      return &kept;
    }
  }
  return nullptr;
}

void KeepDeviceAnswer(bool d3d11, const ObjectFrontEnd& fe, uint32_t flags, const StreamlineNativeInterface& streamline,
                      const RegistrationOutcome& outcome) {
  if (outcome.code != kCanonicalDone || outcome.id == 0) return;
  EnterCriticalSection(&CanonicalRegistryLock);
  KeptDevice* slot = nullptr;
  for (KeptDevice& kept : g_kept_devices) {
    if (SameDeviceRequest(kept, d3d11, fe.wrapper, fe.raw, flags, streamline)) slot = &kept;
  }
  if (slot == nullptr) {
    slot = &g_kept_devices[g_next_kept_device];
    g_next_kept_device = (g_next_kept_device + 1) % kKeptDeviceCount;
  }
  *slot = KeptDevice{true, d3d11, fe.wrapper, fe.raw, flags, streamline, outcome.generation, fe.native_key, outcome.id};
  LeaveCriticalSection(&CanonicalRegistryLock);
}

// Registers a prepared device; the native key (null for a null device). *outcome_out (optional)
// gets the registration's outcome.
const void* RegisterDevice(bool d3d11, const ObjectFrontEnd& fe, uint64_t* out_id,
                           RegistrationOutcome* outcome_out = nullptr) {
  if (out_id != nullptr) *out_id = 0;
  if (fe.raw == nullptr) return nullptr;
  const void* wrapper = fe.wrapper;
  void* raw_device = fe.raw;
  RegistrationOutcome outcome = RegisterLocked(fe.request, fe.native_key);
  if (outcome_out != nullptr) *outcome_out = outcome;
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

const void* CanonicalizeDevice(bool d3d11, const void* wrapper, void* raw_device, uint32_t flags, uint64_t* out_id) {
  if (raw_device == nullptr) return RegisterDevice(d3d11, ObjectFrontEnd{}, out_id);
  const StreamlineNativeInterface streamline = ReadStreamlineNativeInterface();
  EnterCriticalSection(&CanonicalRegistryLock);
  const KeptDevice* kept = FindKeptDeviceLocked(d3d11, wrapper, raw_device, flags, streamline);
  const void* kept_key = kept != nullptr ? kept->native_key : nullptr;
  const uint64_t kept_id = kept != nullptr ? kept->id : 0;
  LeaveCriticalSection(&CanonicalRegistryLock);
  if (kept_id != 0) {
    if (out_id != nullptr) *out_id = kept_id;
    return kept_key;
  }
  const ObjectFrontEnd fe = PrepareDevice(d3d11, wrapper, raw_device, flags, streamline);
  RegistrationOutcome outcome{};
  const void* key = RegisterDevice(d3d11, fe, out_id, &outcome);
  KeepDeviceAnswer(d3d11, fe, flags, streamline, outcome);
  return key;
}

// The native interface an unwrapping reached (no reference held), else the raw pointer itself.
void* NativeInterfaceOf(const ObjectFrontEnd& fe) {
  if (fe.raw == nullptr) return nullptr;
  return fe.unwrap.final_interface != nullptr ? fe.unwrap.final_interface : fe.raw;
}

// Whether Streamline's interposer is loaded and proven, looked up now.
bool LookUpStreamlinePresent(HMODULE* module) {
  HMODULE interposer = GetModuleHandleW(L"sl.interposer.dll");
  *module = interposer;
  if (interposer == nullptr) return false;
  StreamlineInterposerProver prover = g_interposer_prover.load();
  return prover != nullptr && prover(interposer);
}

// The answer of LookUpStreamlinePresent kept between presents. Under Wine a module lookup by a
// name that is not loaded searches the DLL path on disk (about a millisecond), so the answer is
// looked up again only when the loader reported a load or unload of a module of that name since
// (or the prover changed): the word holds the answer in bit 0 and, above it, the generation of
// those reports it was taken at. Kept only while the reports are known to arrive
// (EnableStreamlineInterposerCache); a module reported unloading is not kept while the loader
// still finds it, as the report may come before the module leaves the loader's list.
std::atomic<uint32_t> g_interposer_cache_enabled{0};
std::atomic<uint64_t> g_interposer_generation{0};
std::atomic<uint64_t> g_interposer_answer{UINT64_MAX};
std::atomic<const void*> g_interposer_unloading{nullptr};

bool StreamlinePresent() {
  HMODULE module = nullptr;
  if (g_interposer_cache_enabled.load(std::memory_order_acquire) == 0) return LookUpStreamlinePresent(&module);
  const uint64_t generation = g_interposer_generation.load(std::memory_order_acquire);
  uint64_t word = g_interposer_answer.load(std::memory_order_acquire);
  if (word >> 1 == generation) return (word & 1) != 0;
  const bool answer = LookUpStreamlinePresent(&module);
  if (module != nullptr && module == g_interposer_unloading.load(std::memory_order_acquire)) return answer;
  // Kept only when no report came in the meantime; a racing lookup of the same generation stores
  // the same answer.
  if (g_interposer_generation.load(std::memory_order_acquire) == generation) {
    g_interposer_answer.compare_exchange_strong(word, generation << 1 | (answer ? 1u : 0u), std::memory_order_acq_rel);
  }
  return answer;
}

// The unwrapping a Present observation does for its device, queue and swapchain, kept from one
// present to the next: COM calls into the runtime cost about a microsecond each under Wine, and
// a present made some thirty of them. The objects' answers do not change while they live, so the
// kept unwrapping is used again for the same host objects with the same native objects and the
// same Streamline record, as long as no canonical object was removed since (the host's destroy
// events remove theirs) and the registry still holds the three host objects. The registrations
// themselves run at every present. Guarded by CanonicalRegistryLock.
struct QueueFrontEnd {
  ObjectFrontEnd queue;
  ObjectFrontEnd device;  // the queue's own device, reached through itself; raw null when not had
  uint32_t queue_type;
};
struct PresentFrontEnds {
  hostabi::device* host_device;
  hostabi::command_queue* host_queue;  // null for a Direct3D 11 present or init_swapchain
  hostabi::swapchain* host_swapchain;
  void* native_device;
  void* native_queue;
  void* native_swapchain;
  uint32_t api;
  StreamlineNativeInterface streamline;
  ObjectFrontEnd device;
  QueueFrontEnd queue;
  WeakUnwrapResult swapchain;
};
bool g_present_kept = false;
PresentFrontEnds g_present_front_ends{};
uint64_t g_canonical_removals = 0;  // raised by every removal, under the lock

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

void SetStreamlineInterposerProver(StreamlineInterposerProver prover) {
  g_interposer_prover.store(prover);
  g_interposer_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Notifications raise the generation also while the cache is off, so a kept answer stays exact.
void EnableStreamlineInterposerCache(bool enabled) {
  g_interposer_cache_enabled.store(enabled ? 1 : 0, std::memory_order_release);
}

void NoteStreamlineInterposerNotification(uint32_t reason, const void* base) {
  // The loader's reasons: 1 loaded, 2 unloaded.
  if (reason == 2) {
    g_interposer_unloading.store(base, std::memory_order_release);
  } else if (reason == 1 && g_interposer_unloading.load(std::memory_order_acquire) == base) {
    g_interposer_unloading.store(nullptr, std::memory_order_release);
  }
  g_interposer_generation.fetch_add(1, std::memory_order_acq_rel);
}
void SetDisplayEpochReader(DisplayEpochReader reader) { g_display_epoch_reader.store(reader); }

const void* CanonicalizeD3D11Device(const void* wrapper, void* raw_device, uint32_t flags, uint64_t* out_id) {
  return CanonicalizeDevice(true, wrapper, raw_device, flags, out_id);
}

const void* CanonicalizeD3D12Device(const void* wrapper, void* raw_device, uint32_t flags, uint64_t* out_id) {
  return CanonicalizeDevice(false, wrapper, raw_device, flags, out_id);
}

namespace {

// A queue front-end's COM work: its unwrapping, its device's and its type. Nothing for a null queue.
QueueFrontEnd PrepareQueue(const void* wrapper, void* raw_queue, uint32_t flags) {
  QueueFrontEnd q{};
  if (raw_queue == nullptr) return q;
  q.queue = PrepareObject(kCanonicalQueue, IidOf<ID3D12CommandQueue>(), wrapper, raw_queue, flags,
                           ReadStreamlineNativeInterface());
  void* queue_object = nullptr;
  if (QueryInterfaceOrNull(raw_queue, IidOf<ID3D12CommandQueue>(), &queue_object)) {
    ID3D12CommandQueue* queue = static_cast<ID3D12CommandQueue*>(queue_object);
    ID3D12Device* device = nullptr;
    if (GuardedGetInterface(&device, [queue](void** out) { return queue->GetDevice(__uuidof(ID3D12Device), out); })) {
      // The registry keeps no reference: the device is unwrapped while it is held and registered later.
      q.device = PrepareDevice(false, device, device, flags);
      ReleaseComReference(device);
    }
    D3D12_COMMAND_QUEUE_DESC desc{};
    if (GuardedInvoke([&] { desc = queue->GetDesc(); })) q.queue_type = CanonicalQueueType(static_cast<uint32_t>(desc.Type));
    ReleaseComReference(queue);
  }
  return q;
}

// Registers a prepared queue under its device; the native key (null for a null queue).
const void* RegisterQueue(const QueueFrontEnd& q, uint64_t* out_id) {
  if (out_id != nullptr) *out_id = 0;
  if (q.queue.raw == nullptr) return nullptr;
  ObjectFrontEnd fe = q.queue;
  const void* wrapper = fe.wrapper;
  void* raw_queue = fe.raw;
  if (q.device.raw != nullptr) fe.request.device_pointer = RegisterDevice(false, q.device, nullptr);
  fe.request.queue_type = q.queue_type;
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

// The front-ends of this present: the kept ones when they still hold (see PresentFrontEnds),
// else newly unwrapped and kept.
// *removals gets the removal count the front-ends were prepared at; *kept whether they were kept ones.
PresentFrontEnds PreparePresent(const PresentFrontEnds& key, uint64_t* removals, bool* kept_ones) {
  EnterCriticalSection(&CanonicalRegistryLock);
  *removals = g_canonical_removals;
  const PresentFrontEnds& kept = g_present_front_ends;
  const bool hit = g_present_kept && kept.host_device == key.host_device && kept.host_queue == key.host_queue &&
                   kept.host_swapchain == key.host_swapchain && kept.native_device == key.native_device &&
                   kept.native_queue == key.native_queue && kept.native_swapchain == key.native_swapchain &&
                   kept.api == key.api && SameStreamlineRecord(kept.streamline, key.streamline) &&
                   FindCanonicalId(ProcessCanonicalRegistry, kCanonicalDevice, key.host_device) != 0 &&
                   (key.host_queue == nullptr ||
                    FindCanonicalId(ProcessCanonicalRegistry, kCanonicalQueue, key.host_queue) != 0) &&
                   FindCanonicalId(ProcessCanonicalRegistry, kCanonicalSwapchain, key.host_swapchain) != 0;
  PresentFrontEnds fe = hit ? kept : key;
  LeaveCriticalSection(&CanonicalRegistryLock);
  *kept_ones = hit;
  if (hit) return fe;

  const bool d3d11 = key.api == kApiD3D11;
  fe.device = PrepareDevice(d3d11, key.host_device, key.native_device, kCanonicalFlagHostEvent);
  if (key.host_queue != nullptr) fe.queue = PrepareQueue(key.host_queue, key.native_queue, kCanonicalFlagHostEvent);
  fe.swapchain = ResolveNativeObjectWeak(key.streamline, key.native_swapchain, IidOf<IDXGISwapChain>());
  return fe;
}

// Keeps this present's front-ends once its registrations are in, unless an object was removed
// since they were prepared.
void KeepPresent(const PresentFrontEnds& fe, uint64_t removals_before) {
  EnterCriticalSection(&CanonicalRegistryLock);
  if (g_canonical_removals == removals_before) {
    g_present_front_ends = fe;
    g_present_kept = true;
  }
  LeaveCriticalSection(&CanonicalRegistryLock);
}

}  // namespace

const void* CanonicalizeCommandQueue(const void* wrapper, void* raw_queue, uint32_t flags, uint64_t* out_id) {
  return RegisterQueue(PrepareQueue(wrapper, raw_queue, flags), out_id);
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

  PresentFrontEnds key{};
  key.host_device = host_device;
  key.api = api;
  key.native_device = HostNative(host_device);
  if (api == kApiD3D12 && host_queue != nullptr) {
    key.host_queue = host_queue;
    key.native_queue = HostNative(host_queue);
  }
  key.host_swapchain = host_swapchain;
  key.native_swapchain = HostNative(host_swapchain);
  key.streamline = ReadStreamlineNativeInterface();
  uint64_t removals = 0;
  bool kept = false;
  const PresentFrontEnds fe = PreparePresent(key, &removals, &kept);

  const void* device_key = RegisterDevice(api == kApiD3D11, fe.device, nullptr);
  const void* queue_key = key.host_queue != nullptr ? RegisterQueue(fe.queue, nullptr) : nullptr;
  void* native_swapchain = key.native_swapchain;
  const WeakUnwrapResult unwrap = fe.swapchain;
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
    thread->present_native_device = static_cast<ID3D12Device*>(NativeInterfaceOf(fe.device));
    thread->present_native_queue = static_cast<ID3D12CommandQueue*>(NativeInterfaceOf(fe.queue.queue));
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
  if (!kept) KeepPresent(fe, removals);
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
  ++g_canonical_removals;
  LeaveCriticalSection(&CanonicalRegistryLock);
}

void RemoveCanonicalHostObject(uint32_t kind, hostabi::api_object* host_object) {
  if (host_object == nullptr) return;
  const void* native = HostNative(host_object);
  EnterCriticalSection(&CanonicalRegistryLock);
  RemoveCanonicalObject(ProcessCanonicalRegistry, kind, host_object);
  // An entry the host object never named (registered through its native pointer only).
  if (native != nullptr) RemoveCanonicalObject(ProcessCanonicalRegistry, kind, native);
  ++g_canonical_removals;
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
