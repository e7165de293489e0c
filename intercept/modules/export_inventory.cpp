#include "intercept/modules/export_inventory.h"

#include <utility>

namespace qvn {

namespace {

std::uintptr_t AddressValue(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
ModuleHandle HandleAt(std::uintptr_t base) { return reinterpret_cast<ModuleHandle>(base); }

bool IsCommittedImage(const MemoryRegionInfo& region) {
  return region.state == kMemCommit && region.type == kMemImage && region.allocation_base != 0;
}

bool IsExecutableProtection(std::uint32_t protect) {
  if ((protect & (kPageGuard | kPageNoAccess)) != 0) return false;
  const std::uint32_t access = protect & 0xFFu;
  return access == kPageExecute || access == kPageExecuteRead || access == kPageExecuteReadWrite ||
         access == kPageExecuteWriteCopy;
}

bool IsComplete(const ShortExportDescription& d) {
  return d.owning_module != nullptr && d.committed && d.executable && d.image && d.base_matches &&
         d.in_code_section && d.admissible;
}

bool SameModule(const ShortExportDescription& a, const ShortExportDescription& b) {
  return a.owning_module == b.owning_module && a.owning_path_hash == b.owning_path_hash;
}

bool InExecutableSection(ProcessView& view, ModuleHandle module, std::uintptr_t address) {
  ModuleImageHeaders headers;
  if (!ReadModuleHeaders(view, module, &headers)) return false;
  if (address < headers.module_base || address - headers.module_base >= headers.image_size) return false;
  const std::uint64_t offset = address - headers.module_base;
  for (const ImageSectionHeader& section : headers.sections) {
    const std::uint64_t extent =
        section.virtual_size > section.size_of_raw_data ? section.virtual_size : section.size_of_raw_data;
    if (offset >= section.virtual_address && offset < std::uint64_t{section.virtual_address} + extent) {
      return (section.characteristics & kSectionMemExecute) != 0;
    }
  }
  return false;
}

enum class GroupOutcome { kMerged, kAdded, kRefused };

// Implementation groups in order of first appearance.
struct GroupList {
  std::array<NgxExportSet, kMaxExportSetGroups> sets{};
  std::size_t count = 0;

  GroupOutcome Add(const NgxExportSet& set) {
    for (std::size_t i = 0; i < count; ++i) {
      NgxExportSet& group = sets[i];
      if (group.module != set.module || group.create_feature != set.create_feature ||
          group.release_feature != set.release_feature) {
        continue;
      }
      // The group collects the union of the evaluate entries its members resolved; two members
      // that disagree on one of them make the whole selection ambiguous.
      if (set.has_evaluate_feature) {
        if (group.has_evaluate_feature && group.evaluate_feature != set.evaluate_feature) return GroupOutcome::kRefused;
        group.evaluate_feature = set.evaluate_feature;
        group.has_evaluate_feature = 1;
      }
      if (set.has_evaluate_feature_c) {
        if (group.has_evaluate_feature_c && group.evaluate_feature_c != set.evaluate_feature_c) {
          return GroupOutcome::kRefused;
        }
        group.evaluate_feature_c = set.evaluate_feature_c;
        group.has_evaluate_feature_c = 1;
      }
      if (group.sharer_count != 0xFFFFFFFFu) ++group.sharer_count;
      return GroupOutcome::kMerged;
    }
    if (count == kMaxExportSetGroups) return GroupOutcome::kRefused;
    sets[count++] = set;
    return GroupOutcome::kAdded;
  }
};

ExportSetSelection Refused(std::uint8_t tier, std::uint64_t passing) {
  ExportSetSelection selection;
  selection.status = kSelectionRefused;
  selection.decisive_tier = tier;
  selection.passing_count = passing;
  return selection;
}

ExportSetSelection Found(std::uint8_t tier, const GroupList& groups, std::uint64_t passing) {
  ExportSetSelection selection;
  selection.status = kSelectionFound;
  selection.decisive_tier = tier;
  selection.sets = groups.sets;
  selection.set_count = groups.count;
  selection.primary = groups.sets[0];
  selection.passing_count = passing;
  return selection;
}

}  // namespace

ShortExportDescription ExportAddressDescription::Short() const {
  ShortExportDescription s;
  s.address = address;
  s.owning_module = owning_module;
  s.owning_path_hash = owning_path_hash;
  s.committed = committed;
  s.executable = executable;
  s.image = image;
  s.base_matches = base_matches;
  s.in_code_section = in_code_section;
  s.admissible = admissible;
  return s;
}

PinnedModuleSet::PinnedModuleSet(PinnedModuleSet&& other) noexcept
    : revalidation_entries(std::move(other.revalidation_entries)),
      revalidated(other.revalidated),
      view_(other.view_),
      handles_(std::move(other.handles_)) {
  other.handles_.clear();
  other.revalidation_entries.clear();
  other.revalidated = 0;
}

PinnedModuleSet& PinnedModuleSet::operator=(PinnedModuleSet&& other) noexcept {
  if (this != &other) {
    ReleaseAll();
    view_ = other.view_;
    handles_ = std::move(other.handles_);
    revalidation_entries = std::move(other.revalidation_entries);
    revalidated = other.revalidated;
    other.handles_.clear();
    other.revalidation_entries.clear();
    other.revalidated = 0;
  }
  return *this;
}

void PinnedModuleSet::ReleaseAll() {
  while (!handles_.empty()) {
    ModuleHandle module = handles_.back();
    handles_.pop_back();
    if (module != nullptr) view_->ReleaseModule(module);
  }
}

bool PinnedModuleSet::Contains(ModuleHandle module) const {
  if (module == nullptr) return false;
  for (ModuleHandle h : handles_) {
    if (h == module) return true;
  }
  return false;
}

bool PinnedModuleSet::TakeReference(ModuleHandle module) {
  if (module == nullptr) return false;
  for (ModuleHandle& h : handles_) {
    if (h == module) {
      h = nullptr;
      return true;
    }
  }
  return false;
}

ModuleHandle PinModuleOfAddress(PinnedModuleSet& set, const void* address) {
  ProcessView& view = *set.view_;
  MemoryRegionInfo region;
  if (address == nullptr || !view.QueryRegion(AddressValue(address), &region) || !IsCommittedImage(region)) {
    return nullptr;
  }
  const ModuleHandle base = HandleAt(region.allocation_base);
  if (set.Contains(base)) return base;

  const ModuleHandle module = view.ReferenceModuleFromAddress(AddressValue(address));
  if (module == nullptr) return nullptr;
  MemoryRegionInfo again;
  if (!view.QueryRegion(AddressValue(address), &again) || !IsCommittedImage(again) ||
      HandleAt(again.allocation_base) != module) {
    view.ReleaseModule(module);
    return nullptr;
  }
  if (set.Contains(module)) {  // the image moved under the first query: keep one reference only
    view.ReleaseModule(module);
    return module;
  }
  try {
    set.handles_.push_back(module);
  } catch (...) {
    view.ReleaseModule(module);
    throw;
  }
  return module;
}

void AddPinnedModule(PinnedModuleSet& set, ModuleHandle module) {
  try {
    set.handles_.push_back(module);
  } catch (...) {
    // The set could not adopt the reference: give it back rather than lose it.
    if (module != nullptr) set.view_->ReleaseModule(module);
    throw;
  }
}

ExportAddressDescription DescribeExportAddress(const void* address, std::span<const DiscoveryExclusionEntry> exclusions,
                                               PinnedModuleSet& pinned) {
  ExportAddressDescription d;
  if (address == nullptr) return d;
  d.address = const_cast<void*>(address);
  const ModuleHandle pinned_module = PinModuleOfAddress(pinned, address);
  if (pinned_module == nullptr) return d;
  ProcessView& view = pinned.view();
  MemoryRegionInfo region;
  if (!view.QueryRegion(AddressValue(address), &region)) return d;
  d.committed = region.state == kMemCommit;
  d.executable = IsExecutableProtection(region.protect);
  d.image = region.type == kMemImage;
  d.owning_module = HandleAt(region.allocation_base);
  if (d.owning_module != pinned_module) return d;

  std::uintptr_t base = 0;
  std::uint32_t size = 0;
  d.base_matches = view.QueryModuleInformation(d.owning_module, &base, &size) && base == region.allocation_base;
  if (view.GetModulePath(d.owning_module, &d.owning_path) && !d.owning_path.empty()) {
    d.owning_path_hash = ComputeModulePathHash(d.owning_path);
    d.excluded = IsModuleExcluded(d.owning_module, d.owning_path, exclusions);
    d.admissible = !d.excluded;
  } else {
    d.owning_path.clear();
  }
  d.in_code_section = InExecutableSection(view, d.owning_module, AddressValue(address));
  return d;
}

ExportAddressDescription ResolveCheckedExport(ModuleHandle module, const char* name,
                                              std::span<const DiscoveryExclusionEntry> exclusions,
                                              PinnedModuleSet& pinned) {
  ProcessView& view = pinned.view();
  const std::uintptr_t first = view.ResolveExport(module, name);
  ExportAddressDescription d = DescribeExportAddress(reinterpret_cast<const void*>(first), exclusions, pinned);
  const std::uintptr_t second = view.ResolveExport(module, name);
  if (first != second) return ExportAddressDescription();
  return d;
}

ExportSetClassification ClassifyCandidateExportSet(const ProviderModuleCandidate& candidate) {
  ExportSetClassification result;
  const NgxNameCounts& counts = candidate.name_counts;
  for (std::size_t k : {kNgxCreateFeature, kNgxReleaseFeature}) {
    if (counts[k] == 0) {
      result.code = kExportSetMissingEntry;
      return result;
    }
    if (counts[k] > 1) {
      result.code = kExportSetDuplicateName;
      return result;
    }
  }
  if (counts[kNgxEvaluateFeature] > 1 || counts[kNgxEvaluateFeatureC] > 1) {
    result.code = kExportSetDuplicateName;
    return result;
  }
  if (counts[kNgxEvaluateFeature] == 0 && counts[kNgxEvaluateFeatureC] == 0) {
    result.code = kExportSetMissingEntry;
    return result;
  }

  const ShortExportDescription& create = candidate.entry_points[kNgxCreateFeature];
  const ShortExportDescription& release = candidate.entry_points[kNgxReleaseFeature];
  for (const ShortExportDescription* d : {&create, &release}) {
    if (d->address == nullptr) {
      result.code = kExportSetUnresolved;
      return result;
    }
    if (!IsComplete(*d)) {
      result.code = kExportSetIncomplete;
      return result;
    }
  }
  if (!SameModule(release, create)) {
    result.code = kExportSetOtherModule;
    return result;
  }
  if (create.address == release.address) {
    result.code = kExportSetSharedAddress;
    return result;
  }

  NgxExportSet& set = result.set;
  set.module = create.owning_module;
  set.create_feature = create.address;
  set.release_feature = release.address;
  set.sharer_count = 1;

  auto fail = [&result](std::uint8_t code) {
    result.code = code;
    result.set = NgxExportSet();
    return result;
  };
  if (counts[kNgxEvaluateFeature] == 1) {
    const ShortExportDescription& evaluate = candidate.entry_points[kNgxEvaluateFeature];
    if (evaluate.address == nullptr) return fail(kExportSetUnresolved);
    if (!IsComplete(evaluate)) return fail(kExportSetIncomplete);
    if (!SameModule(evaluate, create)) return fail(kExportSetOtherModule);
    if (evaluate.address == create.address || evaluate.address == release.address) {
      return fail(kExportSetSharedAddress);
    }
    set.evaluate_feature = evaluate.address;
    set.has_evaluate_feature = 1;
  }
  if (counts[kNgxEvaluateFeatureC] == 1) {
    const ShortExportDescription& evaluate_c = candidate.entry_points[kNgxEvaluateFeatureC];
    if (evaluate_c.address == nullptr || !IsComplete(evaluate_c)) return fail(kExportSetEvaluateCUnusable);
    if (!SameModule(evaluate_c, create)) return fail(kExportSetEvaluateCOtherModule);
    if (evaluate_c.address == create.address || evaluate_c.address == release.address) {
      return fail(kExportSetEvaluateCSharedAddress);
    }
    set.evaluate_feature_c = evaluate_c.address;
    set.has_evaluate_feature_c = 1;
  }
  result.code = kExportSetUsable;
  return result;
}

std::uint8_t VerdictOfCode(std::uint8_t code) {
  if (code == kExportSetUsable) return 3;
  if (code == kExportSetMissingEntry || code == kExportSetDuplicateName) return 1;
  return 2;
}

ExportSetSelection SelectDecisiveTierExportSets(const ProviderModuleCandidate* candidates, std::size_t count) {
  for (std::uint8_t tier = 0; tier < kProviderTierNone; ++tier) {
    GroupList groups;
    std::uint64_t passing = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (candidates[i].tier != tier) continue;
      const ExportSetClassification c = ClassifyCandidateExportSet(candidates[i]);
      if (c.code != kExportSetUsable) continue;
      ++passing;
      if (groups.Add(c.set) == GroupOutcome::kRefused) return Refused(tier, passing);
    }
    if (groups.count == 0) continue;
    // Modules outside the known runtime names are trusted only when they agree on one
    // implementation.
    if (tier == 3 && groups.count > 1) return Refused(tier, passing);
    return Found(tier, groups, passing);
  }
  return ExportSetSelection();
}

ExportSetSelection SelectExportSetsAcrossTiers(const ProviderModuleCandidate* candidates, std::size_t count) {
  GroupList groups;
  std::uint64_t passing = 0;
  std::uint8_t decisive = kProviderTierNone;
  for (std::uint8_t tier = 0; tier < kProviderTierNone; ++tier) {
    for (std::size_t i = 0; i < count; ++i) {
      if (candidates[i].tier != tier) continue;
      const ExportSetClassification c = ClassifyCandidateExportSet(candidates[i]);
      if (c.code != kExportSetUsable) continue;
      ++passing;
      const GroupOutcome outcome = groups.Add(c.set);
      if (outcome == GroupOutcome::kRefused) return Refused(tier, passing);
      if (outcome == GroupOutcome::kAdded && groups.count == 1) decisive = tier;
    }
  }
  if (groups.count == 0) return ExportSetSelection();
  return Found(decisive, groups, passing);
}

void EvaluateProviderModule(ProviderEvaluationScope& scope, ModuleHandle module, std::wstring_view normalized_path,
                            const DeferredProviderModule* deferred) {
  ProcessView& view = *scope.view;
  ModuleImageHeaders headers;
  NgxNameCounts counts{};
  if (!ReadModuleHeaders(view, module, &headers) || !CountNgxD3D12Exports(view, headers, &counts)) return;
  if (counts[0] == 0 && counts[1] == 0 && counts[2] == 0 && counts[3] == 0) return;

  ProviderModuleCandidate candidate;
  candidate.module = module;
  candidate.path_hash = ComputeModulePathHash(normalized_path);
  candidate.name_counts = counts;
  if (deferred != nullptr) {
    candidate.first_override_flag = deferred->first_override_flag;
    candidate.second_override_flag = deferred->second_override_flag;
    candidate.tier = deferred->tier;
  } else {
    GetModuleOverrideFlags(module, normalized_path, scope.start_token, scope.overrides, &candidate.first_override_flag,
                           &candidate.second_override_flag);
    candidate.tier = ClassifyProviderTier(normalized_path, scope.driver_store_prefix, candidate.first_override_flag,
                                          candidate.second_override_flag);
  }

  RememberedProviderModule remembered;
  remembered.module = module;
  remembered.path.assign(normalized_path);
  remembered.tier = candidate.tier;
  remembered.name_counts = counts;
  remembered.first_override_flag = candidate.first_override_flag;
  remembered.second_override_flag = candidate.second_override_flag;
  for (std::size_t k = 0; k < kNgxEntryCount; ++k) {
    if (counts[k] != 1) continue;
    remembered.entry_points[k] = ResolveCheckedExport(module, kNgxD3D12EntryNames[k], scope.exclusions, *scope.pinned);
    candidate.entry_points[k] = remembered.entry_points[k].Short();
  }

  EvaluatedModuleRecord record;
  record.module = module;
  record.path = remembered.path;
  record.candidate = candidate;
  record.classification = ClassifyCandidateExportSet(candidate);
  remembered.code = record.classification.code;
  remembered.verdict = VerdictOfCode(remembered.code);

  scope.candidates.push_back(candidate);
  scope.records.push_back(std::move(record));
  scope.remembered.push_back(std::move(remembered));
}

}  // namespace qvn
