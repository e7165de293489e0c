// The module's entry point, its exported functions and data, and the host's add-on protocol
// (AddonInit / AddonUninit). Loading the module only registers: under the loader lock nothing
// is created but the critical sections.
#include <windows.h>

#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/entry/entry.h"
#include "host/lifecycle_shadow.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/arming.h"
#include "intercept/device_api_names.h"
#include "intercept/modules/module_system_win.h"
#include "ngx/runtime/feature18_runtime.h"
#include "platform/seh/seh_support.h"

namespace qvn {

HMODULE AddonModule = nullptr;
HostEntryPointTable HostEntryPoints;
hostabi::imgui::ImGuiEntryPoints ImGuiEntryPoints{};
std::atomic<uint32_t> EventCallbacksRegistered{0};
std::atomic<uint32_t> OverlayRegistered{0};
std::atomic<uint32_t> BootstrapResolverActive{0};
BootstrapProxyBindingRecord BootstrapProxyBinding;
// Start-up progress: 0 not begun, 1 running, 2 finished. EnsureAddonInitialized claims the step
// from 0 to 1 by compare-exchange, so one thread runs start-up while others get false until it
// stores 2.
std::atomic<uint32_t> AddonInitState{0};
std::atomic<uint32_t> StreamlineLoadOrder{0};
// Keeps the API of the first device seen by OnInitDevice, 0 before that. EffectiveDeviceApi
// instead follows later devices and swapchains, so the two can differ.
std::atomic<uint32_t> PrimaryDeviceApi{0};
std::atomic<uint32_t> EffectiveDeviceApi{0};
std::atomic<uint32_t> VulkanRegistrationArmed{0};
std::atomic<uint32_t> ObservedBackBufferWidth{0};
std::atomic<uint32_t> ObservedBackBufferHeight{0};
std::atomic<uint32_t> D3D11NativeLifecycleCount{0};
std::atomic<int32_t> NeuralSuccessCount{0};
// Id of the thread inside OnProcessAttach, 0 outside it. IsThreadInsideLoaderCallout compares it
// with the current thread to keep start-up from running during our own attach.
std::atomic<DWORD> LoaderAttachThread{0};

namespace {

// True when `address` lies inside `module` (no reference is taken).
bool IsAddressInModule(const void* address, HMODULE module) {
  HMODULE owner = nullptr;
  return address != nullptr &&
         GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &owner) &&
         owner == module;
}

// Arms for Vulkan before a device exists, provided the native Vulkan setting is in effect and the
// host itself carries the three layer functions. Each early return leaves EffectiveDeviceApi as it
// was.
void ArmVulkanAtRegistration(HMODULE host_module) {
  if (NativeVulkanEffective.load() != 1 || host_module == nullptr) return;
  if (!ExportTablesSoundForLookup(host_module)) return;
  for (const char* name : {"vkGetInstanceProcAddr", "vkGetDeviceProcAddr", "vkNegotiateLoaderLayerInterfaceVersion"}) {
    // An export that is absent resolves to null and one that is forwarded lies in another module;
    // IsAddressInModule rejects both, and one rejection gives up the whole arm.
    if (!IsAddressInModule(reinterpret_cast<void*>(GetProcessView().ResolveExport(host_module, name)), host_module)) {
      return;
    }
  }
  uint32_t primary = PrimaryDeviceApi.load();
  // 0 means that no device has been seen and 0x20000 is Vulkan. With 0xC000 already recorded by a
  // Direct3D 12 device, for example, the arm is skipped and logged.
  if (primary != 0 && primary != 0x20000) {
    VulkanRegistrationArmed.store(0);
    WriteLogLine(
        "Vulkan registration-time provider arm SKIP: authoritative backend=%s; Vulkan layer exports remain passive",
        GetDeviceApiName(primary));
    return;
  }
  EffectiveDeviceApi.store(0x20000);
  VulkanRegistrationArmed.store(1);
  const bool initialized = EnsureAddonInitialized();
  if (initialized) ArmStandaloneProvider();
  WriteLogLine(
      "Vulkan registration-time provider arm %s: ReShade host owns the standard Vulkan layer exports; Init_Ext "
      "observation remains eligible until the first live Vulkan device",
      initialized ? "PASS" : "FAIL");
}

// Runs under the loader lock, so the order matters: the thread id is stored first, so that a host
// calling back from inside the registration gets false from EnsureAddonInitialized, and it is
// cleared last.
void OnProcessAttach(HMODULE module) {
  LoaderAttachThread.store(GetCurrentThreadId());
  AddonModule = module;
  // 2 records that the Streamline interposer was loaded before this module, 0 that it was not. The
  // handle is only tested, and GetModuleHandleW adds no reference to it.
  StreamlineLoadOrder.store(GetModuleHandleW(L"sl.interposer.dll") != nullptr ? 2 : 0);
  DisableThreadLibraryCalls(module);
  CreateProcessLocks();
  if (RegisterWithReShadeHost(module, nullptr)) {
    BindBootstrapResolver(module);
    RegisterReShadeEventCallbacks();
  }
  LoaderAttachThread.store(0);
}

}  // namespace
}  // namespace qvn

using namespace qvn;

extern "C" {

__attribute__((used)) const char* NAME = "Quorvane 2.0.0";
__attribute__((used)) const char* DESCRIPTION = "DLSS Neural Rendering control, placement and multipass processing.";
// QVN_Feature1InterceptionState is defined beside the interception states (intercept/hook_mode.cpp).
std::atomic<uint32_t> QVN_NativeFeature1Seen{0};
std::atomic<uint32_t> QVN_ProducerGateState{0};
std::atomic<uint32_t> QVN_ProducerGateEpoch{0};
const uint32_t QVN_FeederInteropAbi = 1;
const uint32_t QVN_FeederInteropAbiMax = 2;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    OnProcessAttach(instance);
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // At process exit no program code runs; an unload of a module that never armed unregisters.
    UnregisterFromHostAtDetach();
    ReleaseFeature18RuntimeAtDetach();
  }
  return TRUE;
}

// Registers only if the attach did not already succeed, which a non-null UnregisterAddon shows.
// The result reports registration alone: start-up that cannot run yet still returns true, and a
// later trigger runs it.
bool AddonInit(HMODULE addon_module, HMODULE host_module) {
  if (HostEntryPoints.UnregisterAddon.load() == nullptr && !RegisterWithReShadeHost(addon_module, host_module)) {
    return false;
  }
  BindBootstrapResolver(addon_module);
  RegisterReShadeEventCallbacks();
  if (!EnsureAddonInitialized()) return true;
  ArmVulkanAtRegistration(host_module);
  return true;
}

void AddonUninit(HMODULE addon_module, HMODULE host_module) {
  auto unregister_addon = HostEntryPoints.UnregisterAddon.load();
  // Without a stored entry the function is looked up in the host handed in, so the host is still
  // told when our own record is empty.
  if (unregister_addon == nullptr && host_module != nullptr && ExportTablesSoundForLookup(host_module)) {
    unregister_addon = reinterpret_cast<hostabi::PFN_ReShadeUnregisterAddon>(
        GetProcessView().ResolveExport(host_module, "ReShadeUnregisterAddon"));
  }
  if (unregister_addon != nullptr) GuardedInvoke([&] { unregister_addon(addon_module); });
  // Clearing the flags and entry points lets a later AddonInit register again from the start,
  // since both the registration and the event callbacks are skipped while their markers are set.
  EventCallbacksRegistered.store(0);
  OverlayRegistered.store(0);
  HostEntryPoints.LogMessage.store(nullptr);
  HostEntryPoints.UnregisterAddon.store(nullptr);
  HostEntryPoints.RegisterEventForAddon.store(nullptr);
  HostEntryPoints.UnregisterEventForAddon.store(nullptr);
  HostEntryPoints.UnregisterOverlayForAddon.store(nullptr);
}

int64_t QVN_GetNeuralSuccessCount() { return static_cast<int64_t>(NeuralSuccessCount.load()); }

uint32_t QvnCopyDeviceLifecycleShadowSnapshot(void* buffer, uint32_t buffer_size, uint32_t version) {
  // The copy may change the thread's last-error value; the exported call hands it back as the
  // caller left it.
  DWORD saved_error = GetLastError();
  uint32_t status = static_cast<uint32_t>(CopyLifecycleShadowSnapshot(buffer, buffer_size, version));
  SetLastError(saved_error);
  return status;
}

// QvnResolveNativeNgxBootstrapExport is defined beside the rest of the bootstrap path
// (bootstrap_resolver.cpp).

}  // extern "C"
