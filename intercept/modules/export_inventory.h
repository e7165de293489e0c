// NGX entry-point inventory: checked export resolution, descriptions of export addresses, module
// references, the classification of one module's export set, and the selection of implementation
// groups across candidates. Platform-neutral over ProcessView.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "intercept/modules/module_image.h"
#include "intercept/modules/module_rules.h"
#include "intercept/modules/process_view.h"

namespace qvn {

// The first nine fields of ExportAddressDescription, carried by a candidate per entry point.
struct ShortExportDescription {
  void* address = nullptr;
  ModuleHandle owning_module = nullptr;  // null when no reference to it was taken
  std::uint32_t owning_path_hash = 0;    // 0 when the path was not read
  std::uint8_t committed = 0;
  std::uint8_t executable = 0;
  std::uint8_t image = 0;
  std::uint8_t base_matches = 0;
  std::uint8_t in_code_section = 0;
  std::uint8_t admissible = 0;

  bool operator==(const ShortExportDescription&) const = default;
};

struct ExportAddressDescription {
  void* address = nullptr;
  ModuleHandle owning_module = nullptr;
  std::uint32_t owning_path_hash = 0;
  std::uint8_t committed = 0;
  std::uint8_t executable = 0;
  std::uint8_t image = 0;
  std::uint8_t base_matches = 0;
  std::uint8_t in_code_section = 0;
  std::uint8_t admissible = 0;
  std::wstring owning_path;
  std::uint8_t excluded = 0;

  ShortExportDescription Short() const;
};

struct ProviderModuleCandidate {
  ModuleHandle module = nullptr;
  std::uint32_t path_hash = 0;
  ProviderTier tier = kProviderTierNone;
  NgxNameCounts name_counts{};
  std::array<ShortExportDescription, kNgxEntryCount> entry_points{};
  std::uint8_t first_override_flag = 0;
  std::uint8_t second_override_flag = 0;
};

// One implementation group.
struct NgxExportSet {
  ModuleHandle module = nullptr;
  void* create_feature = nullptr;
  void* evaluate_feature = nullptr;
  void* release_feature = nullptr;
  void* evaluate_feature_c = nullptr;
  std::uint8_t has_evaluate_feature = 0;
  std::uint8_t has_evaluate_feature_c = 0;
  std::uint32_t sharer_count = 0;

  bool operator==(const NgxExportSet&) const = default;
};

// Codes of ClassifyCandidateExportSet; 0 = usable.
enum ExportSetCode : std::uint8_t {
  kExportSetUsable = 0,
  kExportSetMissingEntry = 1,
  kExportSetDuplicateName = 2,
  kExportSetUnresolved = 3,
  kExportSetIncomplete = 4,
  kExportSetOtherModule = 5,
  kExportSetSharedAddress = 6,
  kExportSetEvaluateCUnusable = 7,
  kExportSetEvaluateCOtherModule = 8,
  kExportSetEvaluateCSharedAddress = 9,
};

struct ExportSetClassification {
  std::uint8_t code = 0;
  NgxExportSet set;  // all zero unless the code is 0
};

constexpr std::size_t kMaxExportSetGroups = 8;

enum ExportSetSelectionStatus : std::uint8_t {
  kSelectionNone = 0,
  kSelectionFound = 1,
  kSelectionRefused = 2,
};

struct ExportSetSelection {
  std::uint8_t status = kSelectionNone;
  std::uint8_t decisive_tier = kProviderTierNone;
  NgxExportSet primary;
  std::array<NgxExportSet, kMaxExportSetGroups> sets{};
  std::uint64_t set_count = 0;
  std::uint64_t passing_count = 0;
};

struct RememberedProviderModule {
  ModuleHandle module = nullptr;
  std::wstring path;
  ProviderTier tier = kProviderTierNone;
  NgxNameCounts name_counts{};
  std::array<ExportAddressDescription, kNgxEntryCount> entry_points;
  std::uint8_t code = 0;
  std::uint8_t verdict = 0;  // 3 usable, 1 codes 1-2, 2 codes 3-9, 0 excluded
  std::uint8_t first_override_flag = 0;
  std::uint8_t second_override_flag = 0;
};

struct EvaluatedModuleRecord {
  ModuleHandle module = nullptr;
  std::wstring path;
  ProviderModuleCandidate candidate;
  ExportSetClassification classification;
};

struct RevalidationEntry {
  ModuleHandle module = nullptr;
  std::wstring path;
  ProviderTier tier = kProviderTierNone;
};

// Module handles that each hold one loader reference, given back newest first when the set is
// destroyed or assigned over. Move-only.
class PinnedModuleSet {
 public:
  explicit PinnedModuleSet(ProcessView& view) : view_(&view) {}
  PinnedModuleSet(PinnedModuleSet&& other) noexcept;
  PinnedModuleSet& operator=(PinnedModuleSet&& other) noexcept;
  PinnedModuleSet(const PinnedModuleSet&) = delete;
  PinnedModuleSet& operator=(const PinnedModuleSet&) = delete;
  ~PinnedModuleSet() { ReleaseAll(); }

  // FreeLibrary-style release of every non-null handle, newest first; the set becomes empty.
  void ReleaseAll();
  bool Contains(ModuleHandle module) const;
  // Clears the handle's slot and returns true when the set held it: its reference now belongs to
  // the caller.
  bool TakeReference(ModuleHandle module);

  const std::vector<ModuleHandle>& handles() const { return handles_; }
  ProcessView& view() const { return *view_; }

  std::vector<RevalidationEntry> revalidation_entries;
  std::uint8_t revalidated = 0;

 private:
  friend ModuleHandle PinModuleOfAddress(PinnedModuleSet& set, const void* address);
  friend void AddPinnedModule(PinnedModuleSet& set, ModuleHandle module);

  ProcessView* view_;
  std::vector<ModuleHandle> handles_;
};

// The image that contains `address`, referenced at most once per set; null when the address is
// not committed image memory or no reference could be taken.
ModuleHandle PinModuleOfAddress(PinnedModuleSet& set, const void* address);

// Records a handle without taking a reference: the set adopts one reference the caller already
// holds and gives it back with the others (at once when the set cannot grow).
void AddPinnedModule(PinnedModuleSet& set, ModuleHandle module);

ExportAddressDescription DescribeExportAddress(const void* address, std::span<const DiscoveryExclusionEntry> exclusions,
                                               PinnedModuleSet& pinned);

// Resolves `name` twice around the description; a resolution that changes in between yields an
// all-zero (unresolved) description.
ExportAddressDescription ResolveCheckedExport(ModuleHandle module, const char* name,
                                              std::span<const DiscoveryExclusionEntry> exclusions,
                                              PinnedModuleSet& pinned);

ExportSetClassification ClassifyCandidateExportSet(const ProviderModuleCandidate& candidate);

// 3 for code 0, 1 for codes 1 and 2, 2 for codes 3 to 9.
std::uint8_t VerdictOfCode(std::uint8_t code);

ExportSetSelection SelectDecisiveTierExportSets(const ProviderModuleCandidate* candidates, std::size_t count);
ExportSetSelection SelectExportSetsAcrossTiers(const ProviderModuleCandidate* candidates, std::size_t count);

// What the caller of EvaluateProviderModule supplies and collects (the scan context keeps one).
struct ProviderEvaluationScope {
  ProcessView* view = nullptr;
  PinnedModuleSet* pinned = nullptr;
  std::span<const DiscoveryOverrideEntry> overrides;
  std::span<const DiscoveryExclusionEntry> exclusions;
  std::uint64_t start_token = 0;
  std::wstring driver_store_prefix;  // empty when unknown
  std::vector<ProviderModuleCandidate> candidates;
  std::vector<EvaluatedModuleRecord> records;
  std::vector<RememberedProviderModule> remembered;
};

// Tier and override flags decided before the evaluation (tiered discovery).
struct DeferredProviderModule {
  ModuleHandle module = nullptr;
  std::wstring path;
  ProviderTier tier = kProviderTierNone;
  std::uint8_t first_override_flag = 0;
  std::uint8_t second_override_flag = 0;
};

// Evaluates one module. A module whose headers or export names cannot be read, or that exports
// none of the four names, leaves no trace; otherwise one candidate, one record and one
// remembered module are appended to the scope.
void EvaluateProviderModule(ProviderEvaluationScope& scope, ModuleHandle module, std::wstring_view normalized_path,
                            const DeferredProviderModule* deferred);

}  // namespace qvn
