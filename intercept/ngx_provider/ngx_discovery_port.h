// What the Direct3D 12 entry-hook installer needs of NGX runtime module discovery: the request it
// builds, the part of a discovery result it reads, and a result that keeps its module references
// for as long as it lives. The Windows side (ngx_discovery_port_win.cpp) fills these from the
// module scan of intercept/modules/. Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "intercept/modules/export_inventory.h"
#include "intercept/modules/module_rules.h"

namespace qvn {

// Discovery modes; the installer always asks for tiered discovery.
enum NgxDiscoveryMode : uint8_t {
  kDiscoveryModeDecisiveTier = 0,
  kDiscoveryModeTiered = 1,
  kDiscoveryModeAllTiers = 2,
};

// Discovery statuses.
enum NgxDiscoveryStatus : uint8_t {
  kDiscoveryNothing = 0,
  kDiscoveryFound = 1,
  kDiscoveryAmbiguous = 2,
  kDiscoveryChanged = 3,
  kDiscoveryEnumerationFailed = 4,
  kDiscoveryBadRequest = 5,
  kDiscoveryFailed = 6,
};

struct NgxDiscoveryQuery {
  const DiscoveryOverrideEntry* overrides = nullptr;  // may be null when the count is 0
  uint64_t override_count = 0;
  const DiscoveryExclusionEntry* exclusions = nullptr;
  uint64_t exclusion_count = 0;
  uint64_t (*token_callback)(uint64_t user_data) = nullptr;
  uint64_t user_data = 0;
  uint8_t mode = kDiscoveryModeTiered;
};

struct ChosenExportSet {
  NgxExportSet set;
  std::wstring path;  // empty when unknown
};

// Whatever keeps the chosen modules loaded; destroying it gives their references back.
class NgxDiscoveryHold {
 public:
  virtual ~NgxDiscoveryHold() = default;
  // Loader references held.
  virtual uint64_t RetainedModuleCount() const = 0;
};

struct NgxDiscoveryOutcome {
  uint8_t status = kDiscoveryNothing;
  uint8_t decisive_tier = kProviderTierNone;
  uint64_t start_token = 0;
  uint64_t end_token = 0;
  uint32_t error = 0;
  std::vector<ChosenExportSet> chosen;  // filled only for status 1 (1 to 8 sets)
  std::unique_ptr<NgxDiscoveryHold> hold;

  uint64_t RetainedModuleCount() const { return hold ? hold->RetainedModuleCount() : 0; }
};

// The Windows scan (ngx_discovery_port_win.cpp): every loaded module that is not excluded and
// exports D3D12 NGX names is evaluated, and the best tier's groups are chosen; the result holds
// one loader reference per chosen module. Never throws.
NgxDiscoveryOutcome DiscoverNgxProvidersForInstaller(const NgxDiscoveryQuery& query);
// 0 when a new scan with a fresh token finds the same groups; otherwise the outcome is emptied
// (its references given back) and the status value is returned.
uint8_t RevalidateNgxProvidersForInstaller(NgxDiscoveryOutcome& outcome, const NgxDiscoveryQuery& query);

}  // namespace qvn
