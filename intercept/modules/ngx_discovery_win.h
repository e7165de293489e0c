// NGX runtime module discovery over the own process: the module reader of Win32ProcessView, the
// loader's module list and the DriverStore prefix of the Windows directory. Windows only.
#pragma once

#include <cstdint>

#include "intercept/modules/ngx_discovery.h"

namespace qvn {

class Win32ModuleDiscoverySystem : public ModuleDiscoverySystem {
 public:
  ProcessView& View() override;
  ModuleEnumeration EnumerateModules() override;
  bool GetDriverStorePrefix(std::wstring* prefix) override;
};

// The process-wide instance.
Win32ModuleDiscoverySystem& GetModuleDiscoverySystem();

// The scan and the re-check over the own process.
NgxDiscoveryResult DiscoverNgxRuntimeModules(const NgxDiscoveryRequest& request);
std::uint8_t RevalidateNgxDiscovery(NgxDiscoveryResult& result, const NgxDiscoveryRequest& request);

}  // namespace qvn
