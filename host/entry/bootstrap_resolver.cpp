// The resolver the early-load proxy calls for each NGX export the game resolves through it. It
// runs inside the game's GetProcAddress: it notes the resolution, arms, and leaves every hook
// installation to the discovery worker, so the game's lookup returns at once.
#include <windows.h>

#include "apis/d3d11/d3d11_hooks.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/entry/entry.h"
#include "intercept/arming.h"
#include "intercept/d3d11/d3d11_installers.h"
#include "intercept/d3d12/ngx_entry_hooks.h"
#include "intercept/discovery.h"
#include "intercept/hook_mode.h"
#include "intercept/loader/loader_hooks_core.h"

using namespace qvn;

extern "C" void* QvnResolveNativeNgxBootstrapExport(void* genuine_export, const char* export_name) {
  if (genuine_export == nullptr || reinterpret_cast<uintptr_t>(export_name) < 0x10000 ||
      BootstrapResolverActive.load() == 0) {
    return nullptr;
  }
  if (IsD3D11NgxBootstrapExport(export_name)) D3D11NativeLifecycleCount.fetch_add(1);
  if (!EnsureAddonInitialized()) {
    // Until the configuration is published the hook mode is unknown, and a configured OFF must
    // not be bypassed: the game keeps the genuine address.
    if (ConfigurationPublished.load() == 0) return nullptr;
    return SubstituteD3D11ProviderEntry(genuine_export, export_name);
  }
  HMODULE owner = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(genuine_export), &owner)) {
    NoteNgxExportResolution(owner, export_name);
  }
  ArmStandaloneProvider();
  void* substitute = SubstituteD3D11ProviderEntry(genuine_export, export_name);
  HookClassFlags flags{};
  GetHookClassFlags(&flags);
  if (substitute != nullptr || flags.flag[4] == 0) return substitute;
  // The provider-entry installers scan every loaded module and suspend every thread for their
  // transaction: seconds under Wine, far too long for the game's lookup. The worker's pass runs
  // them (the first pass after arming, or the one this wake asks for); the detours it commits
  // sit on the genuine entries, so the genuine address the game keeps is intercepted from then
  // on. Only when no worker runs any more (it failed to start or stopped) do they run here, as
  // arming does without a worker, since nothing else would install them.
  if (SmartDiscoveryState.worker_state.load() != kWorkerExited) {
    WakeDiscoveryWorker();
    return nullptr;
  }
  InstallD3D12NativeNgxEntryHooks();
  InstallD3D11ProviderEntryHooks();
  return SubstituteD3D11ProviderEntry(genuine_export, export_name);
}
