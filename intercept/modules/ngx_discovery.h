// NGX runtime module discovery: which loaded modules implement the four NGX Direct3D 12 entry
// points, ranked by path and grouped into implementation groups, with one loader reference per
// chosen module owned by the result; and a cheap re-check of a found result before hooks are
// committed. Platform-neutral over ModuleDiscoverySystem; ngx_discovery_win.h binds the real
// process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "intercept/modules/export_inventory.h"
#include "intercept/modules/module_rules.h"
#include "intercept/modules/process_view.h"

namespace qvn {

// What a scan needs from the process beyond the module reader: the module list and the DriverStore
// prefix.
class ModuleDiscoverySystem {
 public:
  virtual ~ModuleDiscoverySystem() = default;
  virtual ProcessView& View() = 0;
  // Handles ascending without duplicates, or the enumeration's error.
  virtual ModuleEnumeration EnumerateModules() = 0;
  // False when the prefix cannot be computed.
  virtual bool GetDriverStorePrefix(std::wstring* prefix) = 0;
};

// Returns the current loader-generation token.
using NgxDiscoveryTokenCallback = std::uint64_t (*)(std::uint64_t user_data);

enum DiscoveryMode : std::uint8_t {
  kDiscoveryDecisiveTier = 0,  // evaluate everything, pick the best tier that has groups
  kDiscoveryTiered = 1,        // evaluate tier by tier and stop at the first decision
  kDiscoveryAllTiers = 2,      // evaluate everything, collect groups of every tier
};

struct NgxDiscoveryRequest {
  const DiscoveryOverrideEntry* overrides = nullptr;  // may be null when the count is 0
  std::uint64_t override_count = 0;
  const DiscoveryExclusionEntry* exclusions = nullptr;  // may be null when the count is 0
  std::uint64_t exclusion_count = 0;
  NgxDiscoveryTokenCallback token_callback = nullptr;
  std::uint64_t user_data = 0;
  std::uint8_t mode = kDiscoveryTiered;
};

enum DiscoveryStatus : std::uint8_t {
  kDiscoveryStatusNothing = 0,
  kDiscoveryStatusFound = 1,
  kDiscoveryStatusAmbiguous = 2,
  kDiscoveryStatusChanged = 3,
  kDiscoveryStatusEnumerationFailed = 4,
  kDiscoveryStatusBadRequest = 5,
  kDiscoveryStatusFailed = 6,
};

// Windows error codes of the result's error field.
constexpr std::uint32_t kDiscoveryErrorInvalidHandle = 6;
constexpr std::uint32_t kDiscoveryErrorNotEnoughMemory = 8;
constexpr std::uint32_t kDiscoveryErrorInvalidData = 13;
constexpr std::uint32_t kDiscoveryErrorUnhandledException = 574;

struct ChosenExportSlot {
  NgxExportSet set;
  std::wstring path;  // empty when no remembered description names the set's module with a path
};

struct ChosenExportSets {
  NgxExportSet primary;  // equals slot 0
  std::wstring primary_path;
  std::array<ChosenExportSlot, kMaxExportSetGroups> slots;
  std::uint64_t count = 0;
};

// Owns its strings, lists and loader references: moved, never copied.
struct NgxDiscoveryResult {
  std::uint8_t status = kDiscoveryStatusNothing;
  ExportSetSelection selection;
  ChosenExportSets chosen;
  std::vector<RememberedProviderModule> remembered;
  std::uint64_t start_token = 0;
  std::uint64_t end_token = 0;
  std::uint32_t error = 0;
  std::unique_ptr<PinnedModuleSet> held;

  NgxDiscoveryResult() = default;
  NgxDiscoveryResult(NgxDiscoveryResult&& other) noexcept;
  NgxDiscoveryResult& operator=(NgxDiscoveryResult&& other) noexcept;
  NgxDiscoveryResult(const NgxDiscoveryResult&) = delete;
  NgxDiscoveryResult& operator=(const NgxDiscoveryResult&) = delete;
  ~NgxDiscoveryResult();
};

// Status 0, empty selection with tier 4, empty chosen sets, no remembered modules, tokens and
// error 0, no held modules (what was held before is released).
void InitDiscoveryResult(NgxDiscoveryResult* result);
// Moves every field of `source` into the uninitialised-or-empty `target`; `source` is left empty.
void MoveDiscoveryResult(NgxDiscoveryResult* target, NgxDiscoveryResult* source);
// Releases the target's held modules first, then moves every field.
void MoveAssignDiscoveryResult(NgxDiscoveryResult* target, NgxDiscoveryResult* source);
// Releases the held modules (newest first), then the remembered modules and the strings.
void DestroyDiscoveryResult(NgxDiscoveryResult* result);

// The full scan. Never throws; every outcome is in the result's status and error.
NgxDiscoveryResult DiscoverNgxRuntimeModules(ModuleDiscoverySystem& system, const NgxDiscoveryRequest& request);

// Re-checks a found result in place: 0 when nothing changed (the held modules are marked
// revalidated); otherwise the result has been emptied (1 bad request, 2 not a revalidatable found
// result, 3 loader generation moved, 4 a module or export set differs, 5 exception).
std::uint8_t RevalidateNgxDiscovery(ModuleDiscoverySystem& system, NgxDiscoveryResult& result,
                                    const NgxDiscoveryRequest& request);

// Handles in the result's held modules; 0 without a set.
std::uint64_t CountRetainedModules(const NgxDiscoveryResult& result);

// Empties the selection and the chosen sets only.
void ResetDiscoverySelection(NgxDiscoveryResult& result);
// ResetDiscoverySelection, then the remembered modules are destroyed.
void ResetDiscoveryResult(NgxDiscoveryResult& result);

// Stores `replacement` (may be null) and destroys the previous set: every non-null handle is
// released, newest first.
void ReleasePinnedModuleSet(std::unique_ptr<PinnedModuleSet>& held, std::unique_ptr<PinnedModuleSet> replacement);

// Rebuilds the candidate of one revalidation entry into `candidate`, references of resolved
// exports going into `pinned`. False when the module's path changed, it is excluded now, its
// headers or export names cannot be read, it exports none of the four names, or its export set is
// not usable.
bool ReevaluateRememberedModule(const RevalidationEntry& entry, const NgxDiscoveryRequest& request,
                                std::uint64_t token, std::wstring_view driver_store_prefix, PinnedModuleSet& pinned,
                                ProviderModuleCandidate* candidate);

// Field-by-field equality of two export sets.
bool SelectionHeadersEqual(const NgxExportSet& a, const NgxExportSet& b);
// The chosen sets describe exactly the selection's groups: equal primary sets, equal counts of at
// most 8, every slot equal.
bool SelectionsEqual(const ChosenExportSets& chosen, const ExportSetSelection& selection);

}  // namespace qvn
