// The functions of the composition root: the module's entry and exports, registration with the
// host, the one-time start-up and the module's own host events. Only the entry room itself (and
// its tests) includes this header; services below it never call into it.
#pragma once

#include <windows.h>

#include "platform/host_addon_abi.h"

namespace qvn {

// True while the calling thread holds the loader lock for a module entry point or a loader
// notification: nothing may be created then (startup.cpp).
bool IsThreadInsideLoaderCallout();

// Registration with the host (host_registration.cpp).
bool RegisterWithReShadeHost(HMODULE addon_module, HMODULE host_module);
void BindBootstrapResolver(HMODULE addon_module);
void RegisterReShadeEventCallbacks();
void UnregisterFromHostAtDetach();

// One-time start-up outside the loader lock (startup.cpp).
bool EnsureAddonInitialized();

// The module's own lifetime callbacks (device_events.cpp).
void OnInitDevice(hostabi::device* device);
void OnInitSwapchain(hostabi::swapchain* swapchain, bool resize);

}  // namespace qvn

// The early-load proxy's resolver, an export of the module (bootstrap_resolver.cpp).
extern "C" void* QvnResolveNativeNgxBootstrapExport(void* genuine_export, const char* export_name);
