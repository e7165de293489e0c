// Registration with the host: finding the host module, taking its entry points and ImGui table,
// the overlay, the early-load proxy binding and the eighteen event callbacks.
#include <windows.h>

#include "apis/d3d11/d3d11_hooks.h"
#include "apis/vulkan/vulkan_events.h"
#include "control/host_events.h"
#include "host/addon_state.h"
#include "host/entry/entry.h"
#include "host/entry/host_candidates.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/modules/module_system_win.h"
#include "overlay/overlay.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

using hostabi::addon_event;

// One event and its callback with the type erased. Registration and detach walk the same table, so
// the host is given identical pairs both times.
struct EventRegistration {
  addon_event event;
  void* callback;
};

// The order is part of the contract: the host calls callbacks of one event in registration
// order, and the Vulkan destroy_device callback must run before the generic one.
const EventRegistration kEventCallbacks[18] = {
    {addon_event::init_device, reinterpret_cast<void*>(&OnInitDevice)},
    {addon_event::init_command_list, reinterpret_cast<void*>(&OnInitCommandList)},
    {addon_event::destroy_device, reinterpret_cast<void*>(&OnDestroyDeviceVulkan)},
    {addon_event::init_command_queue, reinterpret_cast<void*>(&OnInitCommandQueue)},
    {addon_event::destroy_command_queue, reinterpret_cast<void*>(&OnDestroyCommandQueue)},
    {addon_event::destroy_device, reinterpret_cast<void*>(&OnDestroyDevice)},
    {addon_event::init_swapchain, reinterpret_cast<void*>(&OnInitSwapchain)},
    {addon_event::destroy_swapchain, reinterpret_cast<void*>(&OnDestroySwapchain)},
    {addon_event::barrier, reinterpret_cast<void*>(&OnBarrier)},
    {addon_event::dispatch, reinterpret_cast<void*>(&OnDispatch)},
    {addon_event::destroy_command_list, reinterpret_cast<void*>(&OnDestroyCommandList)},
    {addon_event::reset_command_list, reinterpret_cast<void*>(&OnResetCommandList)},
    {addon_event::execute_command_list, reinterpret_cast<void*>(&OnExecuteCommandList)},
    {addon_event::reshade_present, reinterpret_cast<void*>(&OnReShadePresent)},
    {addon_event::reshade_open_overlay, reinterpret_cast<void*>(&OnReShadeOpenOverlay)},
    {addon_event::destroy_effect_runtime, reinterpret_cast<void*>(&OnDestroyEffectRuntime)},
    {addon_event::present, reinterpret_cast<void*>(&OnPresent)},
    {addon_event::finish_present, reinterpret_cast<void*>(&OnFinishPresent)},
};

// An export of a module whose tables were checked (ExportTablesSoundForLookup), looked up inside
// the guarded call.
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcessView().ResolveExport(module, name));
}

// Calls into the host and the proxy are calls into code we did not write: a fault inside one is
// taken as a refusal (or, for a call without a result, as a call that did nothing).
template <typename Fn, typename... Args>
bool CallForeign(Fn fn, Args... args) {
  // False means that `fn` was null or faulted. What `fn` returns is discarded, so a call whose
  // answer matters, such as the add-on registration, uses GuardedInvoke directly.
  return fn != nullptr && GuardedInvoke([&] { fn(args...); });
}

using PFN_EnumProcessModules = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
using PFN_BootstrapRegisterResolver = uint32_t (*)(HMODULE addon_module, void* resolver);
using PFN_BootstrapUnregisterResolver = void (*)(HMODULE addon_module);

}  // namespace

// Offers the add-on to each candidate in turn until one accepts, then stores that host's entry
// points. True means that a host accepted; the overlay is optional and its failure does not change
// the result.
bool RegisterWithReShadeHost(HMODULE addon_module, HMODULE host_module) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return false;
  // kernel32 exports this function under its K32 name, so psapi.dll need not be loaded, which
  // matters because this also runs under the loader lock.
  auto enum_modules = reinterpret_cast<PFN_EnumProcessModules>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "K32EnumProcessModules")));
  if (enum_modules == nullptr) return false;

  HMODULE process_modules[kMaxHostCandidates];
  void* candidates[kMaxHostCandidates];
  DWORD needed = 0;
  std::size_t process_count = 0;
  if (enum_modules(GetCurrentProcess(), process_modules, sizeof(process_modules), &needed)) {
    // `needed` is the size in bytes for all modules, even when the array was too small. With 1100
    // modules and 8-byte handles it is 8800, giving 1100, which is cut to the 1024 entries
    // actually written.
    process_count = needed / sizeof(HMODULE);
    if (process_count > kMaxHostCandidates) process_count = kMaxHostCandidates;
  }
  // The hint is null when the call comes from the attach; the list builder drops it, and the
  // module named ReShade64.dll, if loaded, comes first.
  std::size_t count = BuildHostCandidateList(host_module, GetModuleHandleW(L"ReShade64.dll"),
                                             reinterpret_cast<void* const*>(process_modules), process_count,
                                             candidates);

  HMODULE host = nullptr;
  for (std::size_t i = 0; i < count && host == nullptr; ++i) {
    HMODULE candidate = static_cast<HMODULE>(candidates[i]);
    // The export tables are checked before any lookup by name, since the candidates include every
    // kind of module in the process.
    if (!ExportTablesSoundForLookup(candidate)) continue;
    auto register_addon = Export<hostabi::PFN_ReShadeRegisterAddon>(candidate, "ReShadeRegisterAddon");
    bool accepted = false;
    // `accepted` counts only if the guarded call completed. A missing export, a fault or a refusal
    // leaves `host` null, and the loop goes on to the next candidate.
    if (register_addon != nullptr &&
        GuardedInvoke([&] { accepted = register_addon(addon_module, hostabi::kAddonApiVersion); }) && accepted) {
      host = candidate;
    }
  }
  if (host == nullptr) return false;

  // An entry that the host does not export is stored as null, so users of the table must test it,
  // as RegisterReShadeEventCallbacks does.
  HostEntryPoints.LogMessage.store(Export<hostabi::PFN_ReShadeLogMessage>(host, "ReShadeLogMessage"));
  HostEntryPoints.RegisterEventForAddon.store(
      Export<hostabi::PFN_ReShadeRegisterEventForAddon>(host, "ReShadeRegisterEventForAddon"));
  HostEntryPoints.UnregisterEventForAddon.store(
      Export<hostabi::PFN_ReShadeUnregisterEventForAddon>(host, "ReShadeUnregisterEventForAddon"));
  auto get_imgui_table = Export<hostabi::PFN_ReShadeGetImGuiFunctionTable>(host, "ReShadeGetImGuiFunctionTable");
  auto register_overlay = Export<hostabi::PFN_ReShadeRegisterOverlayForAddon>(host, "ReShadeRegisterOverlayForAddon");
  auto unregister_overlay =
      Export<hostabi::PFN_ReShadeUnregisterOverlayForAddon>(host, "ReShadeUnregisterOverlayForAddon");
  HostEntryPoints.UnregisterOverlayForAddon.store(unregister_overlay);
  // Stored last: a non-null unregister entry means that a host accepted the module.
  HostEntryPoints.UnregisterAddon.store(Export<hostabi::PFN_ReShadeUnregisterAddon>(host, "ReShadeUnregisterAddon"));

  // The add-on is already registered at this point, so from here on each early return gives true
  // and merely leaves the overlay out.
  if (get_imgui_table == nullptr) return true;
  const void* table = nullptr;
  if (!GuardedInvoke([&] { table = get_imgui_table(hostabi::kImGuiVersion); })) return true;
  if (table == nullptr || register_overlay == nullptr || unregister_overlay == nullptr) return true;
  // The table is the host's memory: a copy that faults leaves the overlay unregistered.
  bool complete = false;
  if (!GuardedInvoke([&] {
        hostabi::imgui::CopyImGuiEntryPoints(table, &ImGuiEntryPoints);
        complete = hostabi::imgui::HasRequiredImGuiEntries(table);
      })) {
    // A fault may have left the table half filled; it is emptied so that no mixture of copied and
    // missing entries remains.
    ImGuiEntryPoints = hostabi::imgui::ImGuiEntryPoints{};
    return true;
  }
  // The draw callback is registered only when the required ImGui entries are present. Detach must
  // pass the same title and function to withdraw it.
  if (complete && CallForeign(register_overlay, addon_module, kOverlayTitle, &OnDrawOverlay)) {
    OverlayRegistered.store(1);
  }
  return true;
}

// Binds the early-load proxy if one is present. The system library is also called version.dll, so
// the name proves nothing and the three exports identify the proxy; without all three, nothing is
// changed.
void BindBootstrapResolver(HMODULE addon_module) {
  HMODULE proxy = GetModuleHandleW(L"version.dll");
  if (proxy == nullptr || !ExportTablesSoundForLookup(proxy)) return;
  auto register_resolver = Export<PFN_BootstrapRegisterResolver>(proxy, "QvnBootstrapRegisterResolver");
  auto unregister_resolver = Export<PFN_BootstrapUnregisterResolver>(proxy, "QvnBootstrapUnregisterResolver");
  void* get_status = Export<void*>(proxy, "QvnBootstrapGetStatus");
  if (register_resolver == nullptr || unregister_resolver == nullptr || get_status == nullptr) return;

  // Active before the call, so that a synchronous call back from the proxy is answered.
  BootstrapResolverActive.store(1);
  uint32_t registered = 0;
  if (!GuardedInvoke([&] {
        registered = register_resolver(addon_module, reinterpret_cast<void*>(&QvnResolveNativeNgxBootstrapExport));
      }) ||
      registered == 0) {
    // A fault or a zero result takes the activation back, and QvnResolveNativeNgxBootstrapExport
    // then answers null to every request.
    BootstrapResolverActive.store(0);
    return;
  }
  // Recorded only after the proxy accepted, so that detach has an unregister function to call only
  // for a binding that was made.
  BootstrapProxyBinding.Module.store(proxy);
  BootstrapProxyBinding.UnregisterResolver.store(unregister_resolver);
  BootstrapProxyBinding.GetStatus.store(get_status);
}

// Safe to call from both the attach and AddonInit: the exchange from 0 to 1 lets one caller
// through. A missing host entry returns before the exchange, so a later call can still register.
void RegisterReShadeEventCallbacks() {
  auto register_event = HostEntryPoints.RegisterEventForAddon.load();
  if (register_event == nullptr) return;
  uint32_t expected = 0;
  if (!EventCallbacksRegistered.compare_exchange_strong(expected, 1)) return;
  for (const EventRegistration& entry : kEventCallbacks) {
    // The result is ignored, so a fault while registering one callback does not keep the remaining
    // ones from being registered.
    CallForeign(register_event, AddonModule, static_cast<uint32_t>(entry.event), entry.callback);
  }
}

// Undoes the registration in steps: the resolver is switched off first, then the proxy, events and
// overlay are withdrawn, and the add-on itself goes last. Steps that were never set up hold null
// entries and are skipped.
void UnregisterFromHostAtDetach() {
  BootstrapResolverActive.store(0);
  CallForeign(BootstrapProxyBinding.UnregisterResolver.load(), AddonModule);
  BootstrapProxyBinding.Module.store(nullptr);
  BootstrapProxyBinding.UnregisterResolver.store(nullptr);
  BootstrapProxyBinding.GetStatus.store(nullptr);

  if (auto unregister_event = HostEntryPoints.UnregisterEventForAddon.load()) {
    for (const EventRegistration& entry : kEventCallbacks) {
      CallForeign(unregister_event, AddonModule, static_cast<uint32_t>(entry.event), entry.callback);
    }
  }
  // The flag is set only after a successful overlay registration, so an overlay the host never
  // received is not withdrawn.
  if (OverlayRegistered.load() == 1) {
    if (auto unregister_overlay = HostEntryPoints.UnregisterOverlayForAddon.load()) {
      CallForeign(unregister_overlay, AddonModule, kOverlayTitle, &OnDrawOverlay);
      OverlayRegistered.store(0);
    }
  }
  CallForeign(HostEntryPoints.UnregisterAddon.load(), AddonModule);
}

}  // namespace qvn
