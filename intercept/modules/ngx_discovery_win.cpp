#include "intercept/modules/ngx_discovery_win.h"

#include "intercept/modules/module_system_win.h"

namespace qvn {

ProcessView& Win32ModuleDiscoverySystem::View() { return GetProcessView(); }

ModuleEnumeration Win32ModuleDiscoverySystem::EnumerateModules() { return EnumerateProcessModules(); }

bool Win32ModuleDiscoverySystem::GetDriverStorePrefix(std::wstring* prefix) { return qvn::GetDriverStorePrefix(prefix); }

Win32ModuleDiscoverySystem& GetModuleDiscoverySystem() {
  static Win32ModuleDiscoverySystem system;
  return system;
}

NgxDiscoveryResult DiscoverNgxRuntimeModules(const NgxDiscoveryRequest& request) {
  return DiscoverNgxRuntimeModules(GetModuleDiscoverySystem(), request);
}

std::uint8_t RevalidateNgxDiscovery(NgxDiscoveryResult& result, const NgxDiscoveryRequest& request) {
  return RevalidateNgxDiscovery(GetModuleDiscoverySystem(), result, request);
}

}  // namespace qvn
