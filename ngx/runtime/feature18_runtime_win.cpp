/*
 * Binds feature-18 calls to one runtime and decides, on each request, whether that binding still
 * fits the caller. EnsureFeature18Runtime is the way in: unbound, it takes the command list's
 * device and tries the game's own provider, then the isolated runtime; bound, it compares device,
 * slot and the kept capability map. Either route ends in PublishBinding, which moves the device
 * reference, parameter map and entry points into the shared Feature18Runtime record, where state 2
 * means bound and -1 means the isolated attempt failed. SwitchFeature18ToIsolatedRuntime empties a
 * route-1 record, sets state 0 and goes through the bring-up again with route 1 ruled out.
 */
#include "ngx/runtime/feature18_runtime.h"

#include <windows.h>
#include <d3d12.h>

#include <cwchar>
#include <new>

#include "host/config/configuration.h"
#include "host/log.h"
#include "intercept/arming.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical/device_answers.h"
#include "intercept/competing_provider.h"
#include "intercept/hook_mode.h"
#include "intercept/loader/loader_hooks.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/ngx_result_names.h"
#include "platform/seh/seh_support.h"

namespace qvn {

std::atomic<uint32_t> Feature18RuntimeReady{0};
std::atomic<uint32_t> NeuralGraphCreationCount{0};

namespace {

// The non-throwing new turns a failed allocation into null, which TryIsolatedRuntime handles as an
// ordinary bring-up failure.
NgxParameterMap* AllocatePrivateMap() { return new (std::nothrow) NgxParameterMap(); }

// Log latches: exchange(1) returns 0 to the first caller alone, so a mismatch that recurs on every
// request is logged once. The requests themselves are still refused each time.
std::atomic<uint32_t> SkippedLogged{0};
std::atomic<uint32_t> CapabilityChangedLogged{0};

using BridgeCreateFn = PFN_NVSDK_NGX_D3D12_CreateFeature;
using BridgeEvaluateFn = PFN_NVSDK_NGX_D3D12_EvaluateFeature;
using BridgeReleaseFn = PFN_NVSDK_NGX_D3D12_ReleaseFeature;

// The module that holds this code.
HMODULE OwnModule() {
  // The address of this very function picks the module, so the result does not depend on the file
  // name the add-on was loaded under. The reference count is unchanged, so there is nothing to
  // free.
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

// Null for a null address, for one outside every loaded module and for a lookup that raised. The
// handle carries no reference: it is good for comparing, but it does not keep the module loaded.
HMODULE ModuleContaining(const void* address) {
  HMODULE module = nullptr;
  if (address == nullptr) return nullptr;
  GuardedInvoke([&] {
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
      module = nullptr;
    }
  });
  return module;
}

// Route 1 owns the capability map it was handed at bring-up (the provider creates a new one per
// call, so an address says nothing about a later call's map). The map is told apart by what it
// answers for the capability keys: one word per key, bit 32 set when the map holds the key as an
// int, the int in bits 0-31. Taken when the route binds, compared before each later use.
constexpr const char* kCapabilityKeys[] = {"SuperSampling.Available", "SuperSamplingDenoising.Available"};
constexpr size_t kCapabilityKeyCount = sizeof(kCapabilityKeys) / sizeof(kCapabilityKeys[0]);
using CapabilityContent = uint64_t[kCapabilityKeyCount];
// Written by TryNativeGameCore before the binding is published and compared word by word in
// KeptCapabilityMapUnchanged.
std::atomic<uint64_t> BoundCapabilityContent[kCapabilityKeyCount] = {};
// The module that held the bound DestroyParameters entry when the route bound (the provider
// itself, or the module its export forwards to).
std::atomic<void*> BoundDestroyModule{nullptr};

// Reads the map's capability content through its interface, guarded; false (with the code) when
// a read raised.
bool ReadCapabilityContent(NVSDK_NGX_Parameter* map, CapabilityContent& content, uint32_t* exception_code) {
  // When a read raises, content may be only partly filled, so callers must look at the return
  // value before they use it.
  SehFault fault;
  const bool returned = GuardedInvoke(
      [&] {
        for (size_t i = 0; i < kCapabilityKeyCount; ++i) {
          int value = 0;
          const bool present = map->GetI(kCapabilityKeys[i], &value) == NVSDK_NGX_Result_Success;
          // The cast to uint32_t stops sign extension from spilling into the presence bit and
          // above: a present -1 becomes 0x1FFFFFFFF. A present 0 becomes 0x100000000, which stays
          // distinct from the plain 0 of a missing key.
          content[i] = present ? (uint64_t{1} << 32) | static_cast<uint32_t>(value) : 0;
        }
      },
      &fault);
  *exception_code = returned ? 0 : fault.code;
  return returned;
}

// Frees a capability map the binding owned through the provider's DestroyParameters, guarded,
// and only while that entry still lies inside `entry_module`, the module that held it when the
// route bound (a provider the game unloaded meanwhile is not called). Returns the result, 0 when
// no call was made; *exception_code is the code of a caught exception, else 0.
uint32_t DestroyOwnedCapabilityMap(PFN_NVSDK_NGX_D3D12_DestroyParameters destroy, NVSDK_NGX_Parameter* map,
                                   void* entry_module, uint32_t* exception_code) {
  *exception_code = 0;
  // The containing module is looked up again at call time. A null destroy entry had no module at
  // bind time either, so entry_module is null as well and the map is left alone.
  if (destroy == nullptr || map == nullptr || entry_module == nullptr ||
      ModuleContaining(reinterpret_cast<const void*>(destroy)) != static_cast<HMODULE>(entry_module)) {
    return 0;
  }
  NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
  SehFault fault;
  if (!GuardedInvoke([&] { result = destroy(map); }, &fault)) {
    *exception_code = fault.code;
    return NVSDK_NGX_Result_FAIL_PlatformError;
  }
  // Success is 1 in NGX, so the 0 of a call not made never passes for a destroyed map in a caller
  // that compares with Success.
  return result;
}

// Looks an export up through the installed resolver. A missing resolver, a null module and a
// lookup that raised all give null, so callers need a single test. The address may lie in another
// module when the export is forwarded; ResolveOwn is the stricter form.
void* Resolve(HMODULE module, const char* name) {
  const ExportResolverFn resolver = ExportResolver.load();
  if (resolver == nullptr || module == nullptr) return nullptr;
  FARPROC address = nullptr;
  if (!GuardedInvoke([&] { address = resolver(module, name); })) return nullptr;
  return reinterpret_cast<void*>(address);
}

// Resolved and lying inside `module` itself (not forwarded elsewhere).
void* ResolveOwn(HMODULE module, const char* name) {
  void* address = Resolve(module, name);
  return address != nullptr && ModuleContaining(address) == module ? address : nullptr;
}

// The command list's device, with a reference the caller gives back; null when it has none.
ID3D12Device* DeviceOfList(ID3D12GraphicsCommandList* list) {
  return static_cast<ID3D12Device*>(ReportedDeviceWithReference(list));
}

void ReleaseDevice(ID3D12Device* device) {
  // The null test lets callers pass on whatever DeviceOfList gave them, and the guard keeps a
  // Release that raises from reaching the caller.
  if (device != nullptr) GuardedInvoke([&] { device->Release(); });
}

// Path text for log lines only. A null module or a failed query gives "<unknown>", so the text is
// always printable; a path longer than the buffer is cut.
struct ModulePathText {
  wchar_t path[MAX_PATH];
  explicit ModulePathText(void* module) {
    path[0] = L'\0';
    if (module == nullptr ||
        GetModuleFileNameW(static_cast<HMODULE>(module), path, MAX_PATH) == 0) {
      wcscpy(path, L"<unknown>");
    }
  }
};

// Publishes a complete binding: pointers first, then route, slot and the readiness flag, state
// last.
void PublishBinding(int32_t route, int32_t slot, ID3D12Device* device, void* runtime_module, void* bridge_module,
                    NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Parameter* private_map,
                    PFN_NVSDK_NGX_D3D12_DestroyParameters destroy_parameters, void* create, void* evaluate,
                    void* release) {
  // Takes over the caller's device reference and the map. The old values returned by the exchanges
  // are dropped without being released, so the record must hold nothing owned at this point;
  // EnsureFeature18Runtime sees to that by binding only when the state is neither 2 nor -1.
  Feature18RuntimeRecord& r = Feature18Runtime;
  r.device.exchange(device);
  r.runtime_module.exchange(runtime_module);
  r.bridge_module.exchange(bridge_module);
  r.parameters.exchange(parameters);
  r.private_map.exchange(private_map);
  r.destroy_parameters.exchange(destroy_parameters);
  r.create.exchange(reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(create));
  r.evaluate.exchange(reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(evaluate));
  r.release.exchange(reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(release));
  r.call_stub.exchange(&InvokeRuntimeEntry);
  r.route.exchange(route);
  r.slot.exchange(slot);
  Feature18RuntimeReady.exchange(1);
  // EnsureFeature18Runtime reads the state first and takes 2 to mean that every other field is
  // filled. Stored any earlier, it could let another thread use a half-written record.
  r.state.exchange(2);
}

// Marks the bring-up as failed for good: at state -1 EnsureFeature18Runtime returns false without
// loading or initializing anything again. Only the isolated route ends here, since a failed native
// attempt still has a route to fall back on.
bool Fail() {
  Feature18Runtime.state.exchange(-1);
  return false;
}

// Route 1's precondition and binding; false falls through to route 2.
bool TryNativeGameCore(intptr_t slot_index, ID3D12Device* device) {
  // The sign is tested before the cast to size_t, so the -2 of the Direct3D 11 path ends here and
  // never becomes an array index.
  if (slot_index < 0 || static_cast<size_t>(slot_index) >= kD3D12ProviderSlotCount) return false;
  const size_t slot = static_cast<size_t>(slot_index);
  if (!IsSlotInCurrentHookGeneration(&D3D12HookGenerations, slot) || ExportResolver.load() == nullptr) return false;
  const D3D12ProviderSlotValues values = D3D12ProviderSlots[slot].Load();
  void* evaluate = values.genuine_evaluate_feature;
  // The genuine evaluate entry may be held under the C variant alone. It stands in only when both
  // variants have the same non-null target, because then both names lead to the same function;
  // with different targets the slot is refused.
  if (evaluate == nullptr && values.evaluate_feature_target != nullptr &&
      values.evaluate_feature_target == values.evaluate_feature_c_target) {
    evaluate = values.genuine_evaluate_feature_c;
  }
  if (values.module == nullptr || values.genuine_create_feature == nullptr || evaluate == nullptr ||
      values.genuine_release_feature == nullptr) {
    return false;
  }
  HMODULE module = static_cast<HMODULE>(values.module);
  // Resolve and not ResolveOwn: a provider that forwards this export to another module is still
  // accepted. The same holds for DestroyParameters below, which is why the module of that entry is
  // recorded separately.
  auto capability = reinterpret_cast<PFN_NVSDK_NGX_D3D12_GetCapabilityParameters>(
      Resolve(module, "NVSDK_NGX_D3D12_GetCapabilityParameters"));
  if (capability == nullptr) {
    const ModulePathText path(module);
    WriteLogLine(
        "native game-core Feature-18 route unavailable: provider=%s slot=%zu has no D3D12 capability-parameter "
        "export; the compatibility runtime remains eligible",
        EscapedLogText(path.path).c_str(), slot);
    return false;
  }
  // The map handed out below is the binding's own, freed through DestroyParameters when the route
  // ends.
  auto destroy = reinterpret_cast<PFN_NVSDK_NGX_D3D12_DestroyParameters>(
      Resolve(module, "NVSDK_NGX_D3D12_DestroyParameters"));
  // Taken before the map is requested, so the give-back below and the later frees test against the
  // same module. A missing DestroyParameters export does not refuse the route; the module is then
  // null and no destroy call is made.
  void* destroy_module = ModuleContaining(reinterpret_cast<const void*>(destroy));
  NVSDK_NGX_Parameter* parameters = nullptr;
  uint32_t exception_code = 0;
  NVSDK_NGX_Result result = CallGuardedGetCapabilityParameters(capability, &parameters, &exception_code);
  CapabilityContent content = {};
  // This read both records the values for later comparison and shows that the map can be read at
  // all before anything depends on it.
  if (result == NVSDK_NGX_Result_Success && parameters != nullptr &&
      !ReadCapabilityContent(parameters, content, &exception_code)) {
    // A map that raises when read is not used; it is given back.
    uint32_t destroy_exception = 0;
    // A separate exception variable keeps the code of the failed read in exception_code, which is
    // the one the log line below reports.
    DestroyOwnedCapabilityMap(destroy, parameters, destroy_module, &destroy_exception);
    // Turns the success into a failure so that the next test rejects the map. Without it a map
    // that was just given back would be bound.
    result = NVSDK_NGX_Result_FAIL_PlatformError;
  }
  if (result != NVSDK_NGX_Result_Success || parameters == nullptr) {
    WriteLogLine(
        "native game-core Feature-18 route unavailable: slot=%zu GetCapabilityParameters result=0x%08X %s "
        "params=%p exception=0x%08lX; the compatibility runtime remains eligible",
        slot, static_cast<unsigned>(result), GetNgxResultName(result), static_cast<void*>(parameters),
        static_cast<unsigned long>(exception_code));
    // The device reference is not released on any false return of this method: the caller still
    // owns it and passes it on to the isolated route.
    return false;
  }
  // Stored ahead of PublishBinding, so whoever sees state 2 also finds the content and the module
  // that belong to this map.
  for (size_t i = 0; i < kCapabilityKeyCount; ++i) BoundCapabilityContent[i].exchange(content[i]);
  BoundDestroyModule.exchange(destroy_module);
  // The binding keeps the caller's device reference.
  PublishBinding(1, static_cast<int32_t>(slot), device, module, nullptr, parameters, nullptr, destroy,
                 values.genuine_create_feature, evaluate, values.genuine_release_feature);
  const ModulePathText path(module);
  WriteLogLine(
      "native game-core DLSSNR route initialized: provider=%s slot=%zu params=%p create=%p evaluate=%p release=%p; "
      "Init_Ext=game-owned parameterLifetime=borrowed feature18Owner=same-core-as-native-SR/RR",
      EscapedLogText(path.path).c_str(), slot, static_cast<void*>(parameters), values.genuine_create_feature, evaluate,
      values.genuine_release_feature);
  return true;
}

// The folder of this module with its trailing backslash.
bool AddonDataPath(wchar_t (&path)[MAX_PATH]) {
  // GetModuleFileNameW returns the buffer size when it has to cut the path, so n >= MAX_PATH means
  // a truncated path, whose last backslash could name the wrong folder.
  const DWORD n = GetModuleFileNameW(OwnModule(), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (slash == nullptr) return false;
  // Ends the string just after the last backslash: "D:\Game\addon.dll" becomes "D:\Game\".
  slash[1] = L'\0';
  return true;
}

// Brings up route 2 and owns the device reference from its first line: each failure gives it back
// and ends in Fail, while success hands it to the binding. The order matters: the runtime is
// initialized first, then the bridge learns its feature entries, then the private map is filled,
// and only a complete set is published.
bool TryIsolatedRuntime(ID3D12Device* device) {
  wchar_t runtime_path[MAX_PATH];
  HMODULE runtime = LoadLibraryBesideAddon(L"nvngx_dlssnr.dll", runtime_path);
  if (runtime == nullptr) {
    // Read before anything else runs, since the text conversion or the logging may change the
    // thread's last error.
    const DWORD error = GetLastError();
    WriteLogLine("standalone local DLSSNR runtime is missing: %s (Win32 %lu)", EscapedLogText(runtime_path).c_str(),
                 static_cast<unsigned long>(error));
    ReleaseDevice(device);
    return Fail();
  }
  wchar_t bridge_path[MAX_PATH];
  HMODULE bridge = LoadLibraryBesideAddon(L"quorvane-nvngx.dll", bridge_path);
  if (bridge == nullptr) {
    const DWORD error = GetLastError();
    WriteLogLine("standalone initialization bridge is missing: %s (Win32 %lu)", EscapedLogText(bridge_path).c_str(),
                 static_cast<unsigned long>(error));
    ReleaseDevice(device);
    return Fail();
  }
  // Every entry must lie inside the module it was asked from. A forwarded export counts as
  // missing, so a runtime or bridge file that merely passes calls on to another library is refused
  // by the test below.
  auto init_ext = reinterpret_cast<PFN_NVSDK_NGX_D3D12_Init_Ext>(ResolveOwn(runtime, "NVSDK_NGX_D3D12_Init_Ext"));
  void* runtime_create = ResolveOwn(runtime, "NVSDK_NGX_D3D12_CreateFeature");
  void* runtime_evaluate = ResolveOwn(runtime, "NVSDK_NGX_D3D12_EvaluateFeature");
  void* runtime_release = ResolveOwn(runtime, "NVSDK_NGX_D3D12_ReleaseFeature");
  auto populate = reinterpret_cast<PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl>(
      ResolveOwn(runtime, "NVSDK_NGX_D3D12_PopulateParameters_Impl"));
  auto bridge_init = reinterpret_cast<PFN_QvnCallNgxD3D12InitExt>(ResolveOwn(bridge, "QvnCallNgxD3D12InitExt"));
  auto bridge_configure = reinterpret_cast<PFN_QvnConfigureNgxD3D12FeatureExports>(
      ResolveOwn(bridge, "QvnConfigureNgxD3D12FeatureExports"));
  auto bridge_populate = reinterpret_cast<PFN_QvnCallNgxD3D12PopulateParameters>(
      ResolveOwn(bridge, "QvnCallNgxD3D12PopulateParameters"));
  void* bridge_create = ResolveOwn(bridge, "QvnCallNgxD3D12CreateFeature");
  void* bridge_evaluate = ResolveOwn(bridge, "QvnCallNgxD3D12EvaluateFeature");
  void* bridge_release = ResolveOwn(bridge, "QvnCallNgxD3D12ReleaseFeature");
  if (init_ext == nullptr || runtime_create == nullptr || runtime_evaluate == nullptr || runtime_release == nullptr ||
      populate == nullptr || bridge_init == nullptr || bridge_configure == nullptr || bridge_populate == nullptr ||
      bridge_create == nullptr || bridge_evaluate == nullptr || bridge_release == nullptr) {
    WriteLogLine("standalone direct DLSSNR/bridge export validation failed");
    ReleaseDevice(device);
    return Fail();
  }
  wchar_t data_path[MAX_PATH];
  if (!AddonDataPath(data_path)) {
    ReleaseDevice(device);
    return Fail();
  }

  const IsolatedCallResult init = CallIsolatedInitExt(bridge_init, init_ext, kFeature18ApplicationId, data_path,
                                                      device, kFeature18SdkVersion, nullptr);
  // The exception code and the result are both recorded before the result is tested, so a failed
  // initialization leaves its cause in the record.
  RecordIsolatedCallException(kIsolatedStageInitialization, "initialization", IsolatedCallExceptionCode(init));
  Feature18Runtime.last_result.exchange(IsolatedCallLow(init));
  if (IsolatedCallLow(init) != NVSDK_NGX_Result_Success) {
    WriteLogLine("standalone direct DLSSNR Init_Ext failed: app=0x%llX sdk=0x%X result=0x%08X %s",
                 kFeature18ApplicationId, kFeature18SdkVersion, IsolatedCallLow(init),
                 GetNgxResultName(IsolatedCallLow(init)));
    ReleaseDevice(device);
    return Fail();
  }

  // A runtime that is itself a hooked provider: bind the bridge to the hook's genuine entry, so
  // the private evaluate never re-enters the add-on's own evaluate hook.
  void* evaluate = runtime_evaluate;
  // Slots outside the current hook generation are passed over, and the first slot whose hooked
  // target equals this runtime's evaluate entry decides. With no match the runtime's own export
  // stays in use.
  for (size_t slot = 0; slot < kD3D12ProviderSlotCount; ++slot) {
    if (!IsSlotInCurrentHookGeneration(&D3D12HookGenerations, slot)) continue;
    const D3D12ProviderSlotValues values = D3D12ProviderSlots[slot].Load();
    if (values.evaluate_feature_target == runtime_evaluate && values.genuine_evaluate_feature != nullptr) {
      evaluate = values.genuine_evaluate_feature;
      break;
    }
    if (values.evaluate_feature_c_target == runtime_evaluate && values.genuine_evaluate_feature_c != nullptr) {
      evaluate = values.genuine_evaluate_feature_c;
      break;
    }
  }
  if (evaluate != runtime_evaluate) {
    WriteLogLine(
        "standalone private DLSSNR bridge bound directly to the published provider trampoline; recursive native "
        "observation cannot re-enter the layered graph");
  }

  // Only evaluate may have been replaced above; create and release are the runtime's own exports.
  // The bridge gets its targets here, so the search has to be finished before this call.
  const IsolatedCallResult configured = CallIsolatedConfigureFeatureExports(
      bridge_configure, reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(runtime_create),
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(evaluate),
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(runtime_release));
  RecordIsolatedCallException(kIsolatedStageBridgeConfiguration, "bridge configuration",
                              IsolatedCallExceptionCode(configured));
  // Here 1 is the only value accepted; any other, including the outcome of a call that raised,
  // ends the bring-up.
  if (IsolatedCallLow(configured) != 1) {
    WriteLogLine("standalone direct DLSSNR feature bridge configuration failed");
    ReleaseDevice(device);
    return Fail();
  }

  const PrivateMapAllocator allocate = Feature18PrivateMapAllocator.load();
  NgxParameterMap* map = allocate != nullptr ? allocate() : nullptr;
  if (map == nullptr) {
    WriteLogLine("standalone private NGX parameter map allocation failed");
    // last_result still holds the success of the initialization, so it is overwritten to show why
    // the bring-up ended.
    Feature18Runtime.last_result.exchange(NVSDK_NGX_Result_FAIL_OutOfGPUMemory);
    ReleaseDevice(device);
    return Fail();
  }
  const IsolatedCallResult populated = CallIsolatedPopulateParameters(bridge_populate, populate, map);
  RecordIsolatedCallException(kIsolatedStageParameterPopulation, "parameter population",
                              IsolatedCallExceptionCode(populated));
  if (IsolatedCallLow(populated) != NVSDK_NGX_Result_Success) {
    WriteLogLine("standalone direct DLSSNR parameter population failed: result=0x%08X %s", IsolatedCallLow(populated),
                 GetNgxResultName(IsolatedCallLow(populated)));
    // The map is not in the shared record yet, so this is its only owner and deleting it leaves no
    // stale pointer behind.
    delete map;
    Feature18Runtime.last_result.exchange(IsolatedCallLow(populated));
    ReleaseDevice(device);
    return Fail();
  }
  // The slot is -1 because route 2 belongs to no provider slot. The map goes in twice, as the
  // parameters in use and as the private map, and the destroy entry is null because this map was
  // made by the add-on's allocator and not by a provider.
  PublishBinding(2, -1, device, runtime, bridge, map, map, nullptr, bridge_create, bridge_evaluate, bridge_release);
  WriteLogLine(
      "standalone direct DLSSNR initialized through isolated bridge: app=0x%llX sdk=0x%X runtime=%s bridge=%s "
      "params=%p feature_calls=bridged populated=%zu",
      kFeature18ApplicationId, kFeature18SdkVersion, EscapedLogText(runtime_path).c_str(),
      EscapedLogText(bridge_path).c_str(), static_cast<void*>(map), map->Count());
  return true;
}

// Route 1's map still answers the capability keys as it did when the route bound.
bool KeptCapabilityMapUnchanged() {
  NVSDK_NGX_Parameter* map = Feature18Runtime.parameters.load();
  CapabilityContent content = {};
  uint32_t exception_code = 0;
  // A null map, a read that raised and a differing word all count as changed. For example, a key
  // bound as 0x100000001 (present, value 1) that now reads 0 (absent) makes the result false.
  bool unchanged = map != nullptr && ReadCapabilityContent(map, content, &exception_code);
  for (size_t i = 0; unchanged && i < kCapabilityKeyCount; ++i) {
    unchanged = content[i] == BoundCapabilityContent[i].load();
  }
  // Only the log line is latched. The comparison runs afresh on each call, and an exception code
  // of 0 in the line means that the values differed or the map was null.
  if (!unchanged && CapabilityChangedLogged.exchange(1) == 0) {
    WriteLogLine(
        "native game-core DLSSNR capability parameters no longer read as they did at initialization (params=%p "
        "exception=0x%08lX); QVN Feature 18 stays off on this binding",
        static_cast<void*>(map), static_cast<unsigned long>(exception_code));
  }
  return unchanged;
}

}  // namespace

std::atomic<PrivateMapAllocator> Feature18PrivateMapAllocator{&AllocatePrivateMap};

bool EnsureFeature18Runtime(intptr_t slot, bool force_isolated, ID3D12GraphicsCommandList* command_list) {
  // Tested before the state, so a competing provider latched after the binding was made still
  // turns requests down.
  if (LatchedCompetingProvider.load() != kNoCompetingProvider) return false;
  Feature18RuntimeRecord& r = Feature18Runtime;
  const int32_t state = r.state.load();
  if (state == 2) {
    ID3D12Device* device = DeviceOfList(command_list);
    const int32_t route = r.route.load();
    const int32_t bound_slot = r.slot.load();
    ID3D12Device* bound = r.device.load();
    // Compares the underlying COM objects and not the two pointers, since a wrapped device can
    // show a different address for the same device.
    const bool same_device = device != nullptr && bound != nullptr && IsSameUnderlyingObject(device, bound);
    ReleaseDevice(device);
    // The slot counts on route 1 only. Bound on route 1 to slot 2, a request for slot 3 is
    // refused; on route 2 the same request passes if the device matches.
    const bool same_slot = route != 1 || bound_slot == slot;
    if (same_device && same_slot) return route != 1 || KeptCapabilityMapUnchanged();
    if (SkippedLogged.exchange(1) == 0) {
      WriteLogLine(
          "standalone NR skipped: native provider/device changed after DLSSNR initialization (route=%ld "
          "initializedSlot=%ld requestedSlot=%zu sameDevice=%s)",
          static_cast<long>(route), static_cast<long>(bound_slot), static_cast<size_t>(slot),
          same_device ? "yes" : "no");
    }
    // The binding is kept as it is, so a later request from the original device and slot is still
    // served.
    return false;
  }
  // A null command list returns without touching the state, so a later call with a usable list can
  // still bind. The same goes for a list without a device below.
  if (state == -1 || command_list == nullptr) return false;
  // This reference travels with the bring-up: a successful native route keeps it, otherwise
  // TryIsolatedRuntime receives it and either keeps it or releases it. It must not be released
  // here as well.
  ID3D12Device* device = DeviceOfList(command_list);
  if (device == nullptr) return false;
  const HookMode mode = GetEffectiveHookMode();
  // Under any other hook mode the game's provider is not tried and the isolated route is the first
  // and only attempt.
  if (!force_isolated && (mode == HookMode::NATIVE_NGX_ONLY || mode == HookMode::AUTO)) {
    if (TryNativeGameCore(slot, device)) return true;
    WriteLogLine(
        "native game-core Feature-18 route could not initialize for slot=%zu; using the isolated compatibility "
        "runtime for this provider contract",
        static_cast<size_t>(slot));
  }
  return TryIsolatedRuntime(device);
}

bool SwitchFeature18ToIsolatedRuntime(intptr_t slot, ID3D12GraphicsCommandList* command_list,
                                      uint32_t create_result) {
  Feature18RuntimeRecord& r = Feature18Runtime;
  // All four conditions must hold: this exact failure code, a route-1 binding, the same slot, and
  // no live neural graph. Any other create failure leaves the binding untouched.
  if (create_result != NVSDK_NGX_Result_FAIL_UnableToInitializeFeature || r.route.load() != 1 ||
      r.slot.load() != slot || NeuralGraphCreationCount.load() != 0) {
    return false;
  }
  WriteLogLine(
      "native game-core Feature 18 is unavailable for this initialized provider (slot=%zu result=0x%08X %s); "
      "preserving native SR/RR and Streamline/DLSS-G ownership, then moving only QVN Feature 18 to the isolated "
      "compatibility runtime",
      static_cast<size_t>(slot), create_result, GetNgxResultName(create_result));
  // Route 1's capability map is the binding's own: taken out of the record first, freed after.
  NVSDK_NGX_Parameter* owned_map = r.parameters.exchange(nullptr);
  // Each exchange with null hands a pointer to one taker only, so this switch and
  // ReleaseFeature18RuntimeAtDetach cannot both destroy the same map.
  const auto destroy = r.destroy_parameters.exchange(nullptr);
  r.runtime_module.exchange(nullptr);
  r.private_map.exchange(nullptr);
  r.bridge_module.exchange(nullptr);
  // Gives back the reference the route-1 binding held. The new bring-up takes its own from the
  // command list.
  ReleaseDevice(r.device.exchange(nullptr));
  r.create.exchange(nullptr);
  r.evaluate.exchange(nullptr);
  r.release.exchange(nullptr);
  r.call_stub.exchange(nullptr);
  r.route.exchange(0);
  r.slot.exchange(-1);
  r.fault_stage.exchange(0);
  // Sends the call below through the bring-up. Left at 2, EnsureFeature18Runtime would compare
  // against the emptied device field and refuse the request.
  r.state.exchange(0);
  uint32_t exception_code = 0;
  const uint32_t destroyed =
      DestroyOwnedCapabilityMap(destroy, owned_map, BoundDestroyModule.exchange(nullptr), &exception_code);
  // Also true for the 0 of a destroy call that was not made, for instance because the provider's
  // module is gone. The switch goes on either way.
  if (destroyed != NVSDK_NGX_Result_Success) {
    WriteLogLine(
        "native game-core DLSSNR capability parameters were not destroyed: params=%p result=0x%08X %s "
        "exception=0x%08lX",
        static_cast<void*>(owned_map), destroyed, GetNgxResultName(destroyed),
        static_cast<unsigned long>(exception_code));
  }
  // Forcing the isolated route keeps the provider that has just failed from being bound again. If
  // this attempt fails too, the state becomes -1 and feature 18 stays off.
  return EnsureFeature18Runtime(slot, true, command_list);
}

void ReleaseFeature18RuntimeAtDetach() {
  Feature18RuntimeRecord& r = Feature18Runtime;
  // Only a route-1 map came from the provider, so a route-2 or empty record is left alone. After
  // the exchange below a late request fails as well, because KeptCapabilityMapUnchanged treats a
  // null map as changed.
  if (r.route.load() != 1) return;
  NVSDK_NGX_Parameter* owned_map = r.parameters.exchange(nullptr);
  const auto destroy = r.destroy_parameters.exchange(nullptr);
  uint32_t exception_code = 0;
  DestroyOwnedCapabilityMap(destroy, owned_map, BoundDestroyModule.exchange(nullptr), &exception_code);
}

void RearmFeature18Runtime() {
  const Feature18RuntimeRecord& r = Feature18Runtime;
  // Requires an armed pipeline and all four call pointers. After a switch whose isolated attempt
  // failed these are null, so rearming then has no effect.
  if (NeuralPipelineArmed.load() != 0 && r.create.load() != nullptr && r.evaluate.load() != nullptr &&
      r.release.load() != nullptr && r.call_stub.load() != nullptr) {
    Feature18RuntimeReady.exchange(1);
  }
}

}  // namespace qvn
