/*
 * Searches the loaded modules for Direct3D 12 NGX entry points, selects the export sets to use and
 * keeps their modules referenced in the result. A scan pins each enumerated module, evaluates it
 * at once or by tier, and notes which modules belong to the selection. The caller's token is read
 * before and after the scan; if it moved, the findings are dropped, otherwise the chosen
 * references pass from the scan's set to the result. Revalidation later rebuilds the candidates
 * from the stored entries and must arrive at the same selection, or the result is emptied. The
 * remaining functions move, reset and compare results.
 */
#include "intercept/modules/ngx_discovery.h"

#include <new>
#include <span>
#include <utility>

namespace qvn {

namespace {

// A null list is accepted as long as its count is 0. The token callback is required, because both
// discovery and revalidation compare tokens.
bool IsBadRequest(const NgxDiscoveryRequest& request) {
  return request.mode > kDiscoveryAllTiers || request.token_callback == nullptr ||
         (request.override_count != 0 && request.overrides == nullptr) ||
         (request.exclusion_count != 0 && request.exclusions == nullptr);
}

std::uint64_t ReadToken(const NgxDiscoveryRequest& request) { return request.token_callback(request.user_data); }

std::span<const DiscoveryOverrideEntry> OverridesOf(const NgxDiscoveryRequest& request) {
  // With a count of 0 the pointer is not looked at, whatever it holds.
  if (request.override_count == 0) return {};
  return {request.overrides, static_cast<std::size_t>(request.override_count)};
}

std::span<const DiscoveryExclusionEntry> ExclusionsOf(const NgxDiscoveryRequest& request) {
  if (request.exclusion_count == 0) return {};
  return {request.exclusions, static_cast<std::size_t>(request.exclusion_count)};
}

// Rethrows the exception being handled in order to sort it by type, so it may only be called from
// inside a catch block; elsewhere the bare throw would end the program.
std::uint32_t ErrorOfCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kDiscoveryErrorNotEnoughMemory;
  } catch (...) {
    return kDiscoveryErrorUnhandledException;
  }
}

// Selection, chosen sets, remembered modules and held modules go; status, tokens and error stay.
void EmptyResult(NgxDiscoveryResult& result) {
  ResetDiscoveryResult(result);
  ReleasePinnedModuleSet(result.held, nullptr);
}

// Keeps the order of first insertion, which is also the order in which CompleteFoundResult takes
// the references over, and lets it ask for each module once.
void AddUnique(std::vector<ModuleHandle>& list, ModuleHandle module) {
  for (ModuleHandle h : list) {
    if (h == module) return;
  }
  list.push_back(module);
}

// The owning-module path of the first description, remembered modules in list order and their
// entries in entry-point order, that belongs to `module` and has a path.
std::wstring PathOfSetModule(const std::vector<RememberedProviderModule>& remembered, ModuleHandle module) {
  for (const RememberedProviderModule& r : remembered) {
    for (const ExportAddressDescription& d : r.entry_points) {
      if (d.owning_module == module && !d.owning_path.empty()) return d.owning_path;
    }
  }
  return std::wstring();
}

// A usable module's own export set belongs to a selected group: same module, CreateFeature and
// ReleaseFeature, and every evaluate entry it has at the group's address.
bool RecordMatchesSet(const NgxExportSet& own, const NgxExportSet& group) {
  if (own.module != group.module || own.create_feature != group.create_feature ||
      own.release_feature != group.release_feature) {
    return false;
  }
  if (own.has_evaluate_feature && (!group.has_evaluate_feature || group.evaluate_feature != own.evaluate_feature)) {
    return false;
  }
  if (own.has_evaluate_feature_c &&
      (!group.has_evaluate_feature_c || group.evaluate_feature_c != own.evaluate_feature_c)) {
    return false;
  }
  return true;
}

// Both modes below kDiscoveryAllTiers share the decisive-tier selection; they differ only in when
// the scan evaluates its modules.
ExportSetSelection Select(std::uint8_t mode, const std::vector<ProviderModuleCandidate>& candidates) {
  return mode == kDiscoveryAllTiers ? SelectExportSetsAcrossTiers(candidates.data(), candidates.size())
                                    : SelectDecisiveTierExportSets(candidates.data(), candidates.size());
}

// Holds the state of one discovery from the first token to the final release. What is still in
// `pinned` at the end is given back there.
struct ScanContext {
  explicit ScanContext(ProcessView& view) : pinned(view) {}

  NgxDiscoveryResult result;
  PinnedModuleSet pinned;  // every reference taken during the scan
  // Once the scan has set it up, this points at `pinned` in the same object, so the context must
  // stay where it was built.
  ProviderEvaluationScope scope;
  std::vector<ModuleHandle> selected;  // modules of the chosen groups; references stay in `pinned`
  std::vector<RevalidationEntry> revalidation;
};

// Works in three steps: pin the modules and evaluate or defer them, make the selection, then
// gather the modules and revalidation entries behind it. It may throw; DiscoverNgxRuntimeModules
// turns that into a failed result.
void ScanModulesForNgxExports(ModuleDiscoverySystem& system, const NgxDiscoveryRequest& request, ScanContext& ctx) {
  ProcessView& view = system.View();
  ProviderEvaluationScope& scope = ctx.scope;
  scope.view = &view;
  scope.pinned = &ctx.pinned;
  scope.overrides = OverridesOf(request);
  scope.exclusions = ExclusionsOf(request);
  scope.start_token = ctx.result.start_token;

  const ModuleEnumeration modules = system.EnumerateModules();
  // Returns before any module is pinned, with the enumeration's error passed on unchanged.
  if (modules.error != 0) {
    ctx.result.status = kDiscoveryStatusEnumerationFailed;
    ctx.result.error = modules.error;
    return;
  }
  if (!system.GetDriverStorePrefix(&scope.driver_store_prefix)) scope.driver_store_prefix.clear();

  std::vector<DeferredProviderModule> deferred;
  for (ModuleHandle module : modules.handles) {
    // The handle list is only a snapshot. Pinning by address takes a reference and names the
    // module found there now; another answer means the listed module is gone, and it is skipped.
    // The reads that follow depend on this reference.
    if (PinModuleOfAddress(ctx.pinned, module) != module) continue;
    std::wstring path;
    if (!view.GetModulePath(module, &path)) continue;
    if (IsModuleExcluded(module, path, scope.exclusions)) {
      // An excluded module is remembered with its path but without a tier or verdict. It never
      // becomes a candidate.
      RememberedProviderModule excluded;
      excluded.module = module;
      excluded.path = std::move(path);
      excluded.tier = kProviderTierNone;
      excluded.code = kExportSetMissingEntry;
      excluded.verdict = 0;
      scope.remembered.push_back(std::move(excluded));
      continue;
    }
    // The other modes evaluate every module right away, in enumeration order. Tiered mode only
    // ranks them here, so that the entry points of lower-ranked modules are looked at only when
    // needed.
    if (request.mode != kDiscoveryTiered) {
      EvaluateProviderModule(scope, module, path, nullptr);
      continue;
    }
    DeferredProviderModule d;
    d.module = module;
    GetModuleOverrideFlags(module, path, scope.start_token, scope.overrides, &d.first_override_flag,
                           &d.second_override_flag);
    d.tier = ClassifyProviderTier(path, scope.driver_store_prefix, d.first_override_flag, d.second_override_flag);
    // The path is moved last because the flags and the tier are both worked out from it.
    d.path = std::move(path);
    deferred.push_back(std::move(d));
  }

  ExportSetSelection selection;
  if (request.mode == kDiscoveryTiered) {
    // Evaluates tiers 0 to 3 in turn; a deferred module ranked 4 is never evaluated. Candidates
    // accumulate from round to round.
    for (ProviderTier tier = 0; tier < kProviderTierNone; ++tier) {
      for (const DeferredProviderModule& d : deferred) {
        if (d.tier == tier) EvaluateProviderModule(scope, d.module, d.path, &d);
      }
      selection = SelectDecisiveTierExportSets(scope.candidates.data(), scope.candidates.size());
      // A refusal ends the search just as a find does. If tier 0 yields nothing and tier 1 is
      // refused, tiers 2 and 3 are not evaluated and the result is ambiguous.
      if (selection.status != kSelectionNone) break;
    }
  } else {
    selection = Select(request.mode, scope.candidates);
  }

  NgxDiscoveryResult& result = ctx.result;
  result.selection = selection;
  // Moved before the early returns, so an ambiguous or empty outcome still lists the modules seen.
  // PathOfSetModule below also reads the list from its new place.
  result.remembered = std::move(scope.remembered);
  if (selection.status == kSelectionRefused) {
    result.status = kDiscoveryStatusAmbiguous;
    return;
  }
  if (selection.status != kSelectionFound) {
    result.status = kDiscoveryStatusNothing;
    return;
  }

  result.status = kDiscoveryStatusFound;
  ChosenExportSets& chosen = result.chosen;
  chosen.primary = selection.primary;
  chosen.count = selection.set_count;
  // The second bound keeps the index inside the fixed slot array, whatever count the selection
  // reports.
  for (std::size_t i = 0; i < selection.set_count && i < kMaxExportSetGroups; ++i) {
    chosen.slots[i].set = selection.sets[i];
    chosen.slots[i].path = PathOfSetModule(result.remembered, selection.sets[i].module);
    AddUnique(ctx.selected, selection.sets[i].module);
  }
  if (selection.set_count > 0) chosen.primary_path = chosen.slots[0].path;

  // Finds the evaluated modules that stand behind the chosen groups. In the decisive-tier modes a
  // usable record from another tier is passed over, as it had no part in the selection.
  for (const EvaluatedModuleRecord& record : scope.records) {
    if (record.classification.code != kExportSetUsable) continue;
    if (request.mode != kDiscoveryAllTiers && record.candidate.tier != selection.decisive_tier) continue;
    for (std::size_t i = 0; i < selection.set_count && i < kMaxExportSetGroups; ++i) {
      if (!RecordMatchesSet(record.classification.set, selection.sets[i])) continue;
      // The evaluated module is added beside the group's own module; AddUnique drops it when both
      // are the same handle. The break gives each record at most one revalidation entry.
      AddUnique(ctx.selected, record.module);
      ctx.revalidation.push_back({record.module, record.path, record.candidate.tier});
      break;
    }
  }
}

// Moves the references of the chosen modules out of the scan's set into the result's held
// modules.
void CompleteFoundResult(ProcessView& view, ScanContext& ctx) {
  NgxDiscoveryResult& result = ctx.result;
  // The new set is built apart from the result and installed only on the last line, so a failure
  // on the way leaves the result without a partly filled set.
  auto held = std::make_unique<PinnedModuleSet>(view);
  held->revalidation_entries = std::move(ctx.revalidation);
  std::uint32_t error = 0;
  for (ModuleHandle module : ctx.selected) {
    // TakeReference moves ownership out of the scan's set, so its final ReleaseAll no longer gives
    // this reference back.
    if (module == nullptr || !ctx.pinned.TakeReference(module)) {
      error = kDiscoveryErrorInvalidHandle;
      break;
    }
    AddPinnedModule(*held, module);
  }
  // A found result needs both referenced modules and entries to check again; with either one
  // missing, revalidation would have nothing to work on.
  if (error == 0 && (held->handles().empty() || held->revalidation_entries.empty())) {
    error = kDiscoveryErrorInvalidData;
  }
  if (error != 0) {
    result.status = kDiscoveryStatusFailed;
    result.error = error;
    ResetDiscoveryResult(result);
    held.reset();
    return;
  }
  ReleasePinnedModuleSet(result.held, std::move(held));
}

}  // namespace

NgxDiscoveryResult::NgxDiscoveryResult(NgxDiscoveryResult&& other) noexcept { MoveDiscoveryResult(this, &other); }

NgxDiscoveryResult& NgxDiscoveryResult::operator=(NgxDiscoveryResult&& other) noexcept {
  MoveAssignDiscoveryResult(this, &other);
  return *this;
}

NgxDiscoveryResult::~NgxDiscoveryResult() { DestroyDiscoveryResult(this); }

// Returns a result to its initial state, giving back held references first. Moving also uses it to
// leave the source empty.
void InitDiscoveryResult(NgxDiscoveryResult* result) {
  ReleasePinnedModuleSet(result->held, nullptr);
  ResetDiscoveryResult(*result);
  result->status = kDiscoveryStatusNothing;
  result->start_token = 0;
  result->end_token = 0;
  result->error = 0;
}

void MoveDiscoveryResult(NgxDiscoveryResult* target, NgxDiscoveryResult* source) {
  // Without this test a move onto itself would end in InitDiscoveryResult and wipe the result.
  if (target == source) return;
  target->status = source->status;
  target->selection = source->selection;
  target->chosen.primary = source->chosen.primary;
  target->chosen.primary_path = std::move(source->chosen.primary_path);
  // Every slot is carried over, not just those below the count, so nothing from the target's
  // earlier selection survives.
  for (std::size_t i = 0; i < kMaxExportSetGroups; ++i) {
    target->chosen.slots[i].set = source->chosen.slots[i].set;
    target->chosen.slots[i].path = std::move(source->chosen.slots[i].path);
  }
  target->chosen.count = source->chosen.count;
  target->remembered = std::move(source->remembered);
  target->start_token = source->start_token;
  target->end_token = source->end_token;
  target->error = source->error;
  target->held = std::move(source->held);
  // Moved-from strings and vectors have unspecified contents. Resetting the source makes it a
  // definite empty result that holds no references.
  InitDiscoveryResult(source);
}

void MoveAssignDiscoveryResult(NgxDiscoveryResult* target, NgxDiscoveryResult* source) {
  if (target == source) return;
  // Gives back the target's old references before any field changes, instead of leaving that to
  // the assignment of `held` near the end of the move.
  ReleasePinnedModuleSet(target->held, nullptr);
  MoveDiscoveryResult(target, source);
}

void DestroyDiscoveryResult(NgxDiscoveryResult* result) {
  ReleasePinnedModuleSet(result->held, nullptr);
  ResetDiscoveryResult(*result);
}

std::uint64_t CountRetainedModules(const NgxDiscoveryResult& result) {
  // Both a missing set and null handles in the list count as nothing retained.
  if (!result.held) return 0;
  std::uint64_t count = 0;
  for (ModuleHandle h : result.held->handles()) {
    if (h != nullptr) ++count;
  }
  return count;
}

void ResetDiscoverySelection(NgxDiscoveryResult& result) {
  result.selection = ExportSetSelection();
  result.chosen.primary = NgxExportSet();
  result.chosen.primary_path.clear();
  for (ChosenExportSlot& slot : result.chosen.slots) {
    slot.set = NgxExportSet();
    slot.path.clear();
  }
  result.chosen.count = 0;
}

void ResetDiscoveryResult(NgxDiscoveryResult& result) {
  ResetDiscoverySelection(result);
  result.remembered.clear();
  // Clearing alone keeps the vector's capacity; this asks for the memory back as well.
  result.remembered.shrink_to_fit();
}

void ReleasePinnedModuleSet(std::unique_ptr<PinnedModuleSet>& held, std::unique_ptr<PinnedModuleSet> replacement) {
  // The member receives its new value before the old set is destroyed. Giving back a reference can
  // unload a module and run its code, and by then `held` no longer points at the old set.
  std::unique_ptr<PinnedModuleSet> previous = std::move(held);
  held = std::move(replacement);
  previous.reset();  // the set gives back its references newest first
}

bool SelectionHeadersEqual(const NgxExportSet& a, const NgxExportSet& b) {
  // Sharing modules are compared by their number only, so equal sets may still have different
  // sharers.
  return a.module == b.module && a.create_feature == b.create_feature && a.evaluate_feature == b.evaluate_feature &&
         a.release_feature == b.release_feature && a.evaluate_feature_c == b.evaluate_feature_c &&
         a.has_evaluate_feature == b.has_evaluate_feature && a.has_evaluate_feature_c == b.has_evaluate_feature_c &&
         a.sharer_count == b.sharer_count;
}

bool SelectionsEqual(const ChosenExportSets& chosen, const ExportSetSelection& selection) {
  // Both counts are checked against the array size before either is used as a bound for indexing.
  if (chosen.count > kMaxExportSetGroups || selection.set_count > kMaxExportSetGroups ||
      chosen.count != selection.set_count) {
    return false;
  }
  if (!SelectionHeadersEqual(chosen.primary, selection.primary)) return false;
  for (std::size_t i = 0; i < chosen.count; ++i) {
    if (!SelectionHeadersEqual(chosen.slots[i].set, selection.sets[i])) return false;
  }
  return true;
}

// Repeats the checks on one stored module from its current state, without using earlier findings
// beyond the handle and path. The caller's candidate is written only when all checks pass.
bool ReevaluateRememberedModule(const RevalidationEntry& entry, const NgxDiscoveryRequest& request,
                                std::uint64_t token, std::wstring_view driver_store_prefix, PinnedModuleSet& pinned,
                                ProviderModuleCandidate* candidate) {
  ProcessView& view = pinned.view();
  std::wstring path;
  // The handle must still lead to the recorded file. Case is ignored, so a mere difference in
  // spelling does not fail the entry.
  if (!view.GetModulePath(entry.module, &path) || !EqualsOrdinalIgnoreCase(path, entry.path)) return false;
  const std::span<const DiscoveryExclusionEntry> exclusions = ExclusionsOf(request);
  if (IsModuleExcluded(entry.module, path, exclusions)) return false;

  ModuleImageHeaders headers;
  NgxNameCounts counts{};
  if (!ReadModuleHeaders(view, entry.module, &headers) || !CountNgxD3D12Exports(view, headers, &counts)) return false;
  // A module that exports none of the four entry names has nothing to classify.
  if (counts[0] == 0 && counts[1] == 0 && counts[2] == 0 && counts[3] == 0) return false;

  ProviderModuleCandidate rebuilt;
  rebuilt.module = entry.module;
  rebuilt.path_hash = ComputeModulePathHash(path);
  GetModuleOverrideFlags(entry.module, path, token, OverridesOf(request), &rebuilt.first_override_flag,
                         &rebuilt.second_override_flag);
  rebuilt.tier =
      ClassifyProviderTier(path, driver_store_prefix, rebuilt.first_override_flag, rebuilt.second_override_flag);
  rebuilt.name_counts = counts;
  for (std::size_t k = 0; k < kNgxEntryCount; ++k) {
    // Only a name exported exactly once is resolved. With counts of 1, 1, 0 and 2, the first two
    // are looked up and the others keep their default entry, leaving the verdict to the
    // classification.
    if (counts[k] != 1) continue;
    rebuilt.entry_points[k] = ResolveCheckedExport(entry.module, kNgxD3D12EntryNames[k], exclusions, pinned).Short();
  }
  if (ClassifyCandidateExportSet(rebuilt).code != kExportSetUsable) return false;
  *candidate = rebuilt;
  return true;
}

NgxDiscoveryResult DiscoverNgxRuntimeModules(ModuleDiscoverySystem& system, const NgxDiscoveryRequest& request) {
  if (IsBadRequest(request)) {
    NgxDiscoveryResult bad;
    bad.status = kDiscoveryStatusBadRequest;
    return bad;
  }
  ProcessView& view = system.View();
  ScanContext ctx(view);
  // Read before the scan touches any module, so that a change during enumeration shows up against
  // the end token.
  ctx.result.start_token = ReadToken(request);
  bool completed = false;
  try {
    ScanModulesForNgxExports(system, request, ctx);
    completed = true;
  } catch (...) {
    ctx.result.status = kDiscoveryStatusFailed;
    ctx.result.error = ErrorOfCurrentException();
    EmptyResult(ctx.result);
  }
  ctx.result.end_token = ReadToken(request);

  // A moved token overrides whatever the completed scan reported, including an enumeration error,
  // which is cleared. A scan that threw keeps its failed status instead.
  if (completed && ctx.result.end_token != ctx.result.start_token) {
    ctx.result.status = kDiscoveryStatusChanged;
    ctx.result.error = 0;
    EmptyResult(ctx.result);
  } else if (completed && ctx.result.status == kDiscoveryStatusFound) {
    try {
      // Runs only after the tokens have matched, so references move into the result only for a
      // selection that is still current.
      CompleteFoundResult(view, ctx);
    } catch (...) {
      ctx.result.status = kDiscoveryStatusFailed;
      ctx.result.error = ErrorOfCurrentException();
      EmptyResult(ctx.result);
    }
  }
  // Must come after CompleteFoundResult, which takes the chosen references out of this set. What
  // is left belongs to modules that were looked at but not kept.
  ctx.pinned.ReleaseAll();
  // The result is a member of the context, not a local variable, so it would not be moved without
  // the explicit call.
  return std::move(ctx.result);
}

// Returns 0 when the selection still holds, 1 for a bad request, 2 for a result that was not
// complete, 3 for a moved token, 4 when the check gives another outcome and 5 after an exception.
// Each value but 0 leaves the result emptied, references included.
std::uint8_t RevalidateNgxDiscovery(ModuleDiscoverySystem& system, NgxDiscoveryResult& result,
                                    const NgxDiscoveryRequest& request) {
  if (IsBadRequest(request)) {
    EmptyResult(result);
    result.status = kDiscoveryStatusBadRequest;
    return 1;
  }
  if (result.status != kDiscoveryStatusFound || !result.held || result.selection.set_count == 0 ||
      !SelectionsEqual(result.chosen, result.selection)) {
    EmptyResult(result);
    result.status = kDiscoveryStatusNothing;
    result.error = kDiscoveryErrorInvalidData;
    return 2;
  }
  const std::uint64_t before = ReadToken(request);
  // Continues the comparison from discovery: with an end token of 7 and a current one of 8, the
  // result is dropped without looking at a module.
  if (before != result.end_token) {
    EmptyResult(result);
    result.status = kDiscoveryStatusChanged;
    return 3;
  }

  // Starts as a mismatch, so an entry that fails or a selection that differs needs no assignment
  // of its own.
  std::uint8_t outcome = 4;
  std::uint32_t error = 0;
  try {
    std::wstring prefix;
    if (!system.GetDriverStorePrefix(&prefix)) prefix.clear();
    PinnedModuleSet temporary(system.View());
    std::vector<ProviderModuleCandidate> candidates;
    bool every_entry_passed = true;
    for (const RevalidationEntry& entry : result.held->revalidation_entries) {
      ProviderModuleCandidate candidate;
      if (!ReevaluateRememberedModule(entry, request, before, prefix, temporary, &candidate)) {
        every_entry_passed = false;
        break;
      }
      candidates.push_back(candidate);
    }
    if (every_entry_passed) {
      // Selects again from the rebuilt candidates alone, so the request must carry the same mode
      // as at discovery to reach the same answer. Modules outside the stored entries play no part.
      const ExportSetSelection again = Select(request.mode, candidates);
      const ExportSetSelection& stored = result.selection;
      bool equal = again.status == stored.status && again.decisive_tier == stored.decisive_tier &&
                   again.set_count == stored.set_count && again.passing_count == stored.passing_count &&
                   again.set_count <= kMaxExportSetGroups && SelectionHeadersEqual(again.primary, stored.primary);
      for (std::size_t i = 0; equal && i < again.set_count; ++i) {
        equal = SelectionHeadersEqual(again.sets[i], stored.sets[i]);
      }
      // The chosen sets are stored separately from the selection, so they are compared with the
      // new outcome as well.
      if (equal && SelectionsEqual(result.chosen, again)) outcome = 0;
    }
    temporary.ReleaseAll();
  } catch (...) {
    outcome = 5;
    error = ErrorOfCurrentException();
  }

  const std::uint64_t after = ReadToken(request);
  // The token is tested before the outcome is used: a change during the check returns 3 even if
  // the entries passed or an exception occurred.
  if (after != before || after != result.end_token) {
    EmptyResult(result);
    result.status = kDiscoveryStatusChanged;
    return 3;
  }
  if (outcome == 0) {
    result.held->revalidated = 1;
    return 0;
  }
  // Emptying leaves status and error alone, so both are written afterwards.
  EmptyResult(result);
  if (outcome == 5) {
    result.status = kDiscoveryStatusFailed;
    result.error = error;
    return 5;
  }
  result.status = kDiscoveryStatusNothing;
  result.error = kDiscoveryErrorInvalidData;
  return 4;
}

}  // namespace qvn
