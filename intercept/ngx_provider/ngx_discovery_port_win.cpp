// The installer's view of NGX runtime module discovery over the module reader and the entry-point
// inventory of intercept/modules/: one scan of the loaded modules, the decisive tier's groups,
// and a loader reference on each chosen module for as long as the result lives.
#include <exception>
#include <new>

#include "intercept/modules/module_system_win.h"
#include "intercept/ngx_provider/ngx_discovery_port.h"

namespace qvn {

namespace {

// Owns the loader references of a finished scan's chosen modules and is handed to the outcome only
// on success.
class PinnedModuleHold final : public NgxDiscoveryHold {
 public:
  explicit PinnedModuleHold(ProcessView& view) : set(view) {}
  uint64_t RetainedModuleCount() const override {
    // Null handles are skipped, so the result counts references rather than entries.
    uint64_t count = 0;
    for (ModuleHandle handle : set.handles()) count += handle != nullptr ? 1 : 0;
    return count;
  }
  PinnedModuleSet set;
};

// An array pointer may be null only while its count is 0. The token callback is required because
// ScanInto calls it unchecked.
bool IsBadQuery(const NgxDiscoveryQuery& query) {
  return query.mode > kDiscoveryModeAllTiers || query.token_callback == nullptr ||
         (query.override_count != 0 && query.overrides == nullptr) ||
         (query.exclusion_count != 0 && query.exclusions == nullptr);
}

// Fills the outcome only as far as the scan gets: an early return leaves the hold null and, unless
// set explicitly, the status at kDiscoveryNothing.
void ScanInto(const NgxDiscoveryQuery& query, NgxDiscoveryOutcome& outcome) {
  outcome.start_token = query.token_callback(query.user_data);
  const ModuleEnumeration modules = EnumerateProcessModules();
  if (modules.error != 0) {
    outcome.status = kDiscoveryEnumerationFailed;
    outcome.error = modules.error;
    outcome.end_token = query.token_callback(query.user_data);
    return;
  }
  ProcessView& view = GetProcessView();
  PinnedModuleSet pinned(view);  // references taken while looking; the unchosen go back at the end
  ProviderEvaluationScope scope;
  scope.view = &view;
  scope.pinned = &pinned;
  scope.overrides = std::span<const DiscoveryOverrideEntry>(query.overrides, query.override_count);
  scope.exclusions = std::span<const DiscoveryExclusionEntry>(query.exclusions, query.exclusion_count);
  scope.start_token = outcome.start_token;
  // The scan goes on with an empty prefix when the driver store prefix can't be had.
  if (!GetDriverStorePrefix(&scope.driver_store_prefix)) scope.driver_store_prefix.clear();
  for (ModuleHandle module : modules.handles) {
    std::wstring path;
    // The exclusion test needs the path, so a module whose path can't be read is passed over.
    if (!GetModulePath(module, &path)) continue;
    if (IsModuleExcluded(module, path, scope.exclusions)) continue;
    EvaluateProviderModule(scope, module, path, nullptr);
  }
  // Both kDiscoveryModeDecisiveTier and kDiscoveryModeTiered end in the decisive-tier selection;
  // only kDiscoveryModeAllTiers differs.
  const ExportSetSelection selection = query.mode == kDiscoveryModeAllTiers
                                           ? SelectExportSetsAcrossTiers(scope.candidates.data(), scope.candidates.size())
                                           : SelectDecisiveTierExportSets(scope.candidates.data(), scope.candidates.size());
  // Read after evaluation and selection, so that the two tokens bracket all the work. A start of
  // 41 and an end of 42 gives kDiscoveryChanged with nothing chosen.
  outcome.end_token = query.token_callback(query.user_data);
  if (outcome.end_token != outcome.start_token) {
    outcome.status = kDiscoveryChanged;
    return;
  }
  outcome.decisive_tier = selection.decisive_tier;
  if (selection.status == kSelectionRefused) {
    outcome.status = kDiscoveryAmbiguous;
    return;
  }
  if (selection.status != kSelectionFound || selection.set_count == 0) return;

  // Kept local until every reference is in it, so a failure halfway destroys it and gives back
  // those already moved.
  auto hold = std::make_unique<PinnedModuleHold>(view);
  for (uint64_t i = 0; i < selection.set_count && i < kMaxExportSetGroups; ++i) {
    const NgxExportSet& set = selection.sets[i];
    ChosenExportSet chosen{set, {}};
    for (const EvaluatedModuleRecord& record : scope.records) {
      if (record.module == set.module && !record.path.empty()) {
        chosen.path = record.path;
        break;
      }
    }
    outcome.chosen.push_back(std::move(chosen));
    // Two chosen groups may lie in one module: both are listed, but the module is referenced once.
    if (hold->set.Contains(set.module)) continue;
    if (set.module == nullptr || !pinned.TakeReference(set.module)) {
      // A chosen module without a reference could unload under the hooks.
      outcome.chosen.clear();
      outcome.status = kDiscoveryFailed;
      outcome.error = 6;
      return;
    }
    AddPinnedModule(hold->set, set.module);
  }
  outcome.status = kDiscoveryFound;
  outcome.hold = std::move(hold);
}

}  // namespace

NgxDiscoveryOutcome DiscoverNgxProvidersForInstaller(const NgxDiscoveryQuery& query) {
  NgxDiscoveryOutcome outcome;
  if (IsBadQuery(query)) {
    outcome.status = kDiscoveryBadRequest;
    return outcome;
  }
  try {
    ScanInto(query, outcome);
  } catch (const std::bad_alloc&) {
    // The scan may have thrown halfway, so the partly filled outcome is replaced whole and no
    // chosen set appears without its hold.
    outcome = NgxDiscoveryOutcome{};
    outcome.status = kDiscoveryFailed;
    outcome.error = 8;
  } catch (...) {
    outcome = NgxDiscoveryOutcome{};
    outcome.status = kDiscoveryFailed;
    outcome.error = 574;
  }
  return outcome;
}

// Repeats the whole scan and compares the end token, the number of groups and each group in order.
// On a match the older outcome keeps its own references and the fresh ones go when this returns.
uint8_t RevalidateNgxProvidersForInstaller(NgxDiscoveryOutcome& outcome, const NgxDiscoveryQuery& query) {
  NgxDiscoveryOutcome fresh = DiscoverNgxProvidersForInstaller(query);
  bool same = fresh.status == kDiscoveryFound && outcome.status == kDiscoveryFound &&
              fresh.end_token == outcome.end_token && fresh.chosen.size() == outcome.chosen.size();
  for (size_t i = 0; same && i < fresh.chosen.size(); ++i) same = fresh.chosen[i].set == outcome.chosen[i].set;
  if (same) return 0;
  // A moved token counts as a change even when the groups are equal: 7 before and 9 now gives
  // kDiscoveryChanged. Other groups under the same token give kDiscoveryNothing.
  const uint8_t status = fresh.status == kDiscoveryChanged || fresh.end_token != outcome.end_token
                             ? static_cast<uint8_t>(kDiscoveryChanged)
                             : static_cast<uint8_t>(kDiscoveryNothing);
  outcome = NgxDiscoveryOutcome{};
  outcome.status = status;
  // kDiscoveryNothing is 0, which callers read as unchanged, so 1 is returned in its place while
  // outcome.status stays 0.
  return status == kDiscoveryNothing ? 1 : status;
}

}  // namespace qvn
