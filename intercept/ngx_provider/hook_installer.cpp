#include "intercept/ngx_provider/hook_installer.h"

#include <cstring>
#include <iterator>
#include <new>

#include "host/log.h"
#include "intercept/hooks/hook_transaction_failures.h"

namespace qvn {

D3D12NgxInstallerState D3D12NgxInstaller;

HookedExportSet ToHookedExportSet(const NgxExportSet& set) {
  HookedExportSet out{};
  out.module = set.module;
  out.create_feature = set.create_feature;
  out.evaluate_feature = set.evaluate_feature;
  out.release_feature = set.release_feature;
  out.evaluate_feature_c = set.evaluate_feature_c;
  out.has_evaluate_feature = set.has_evaluate_feature;
  out.has_evaluate_feature_c = set.has_evaluate_feature_c;
  out.separate_evaluate_c_detour = ComputeSeparateEvaluateCDetour(out);
  return out;
}

void BuildInstallerExclusions(void* addon_module, DiscoveryExclusionEntry out[kDiscoveryExclusionCount]) {
  static_assert(std::size(kDiscoveryExcludedModuleNames) + 1 == kDiscoveryExclusionCount);
  out[0] = DiscoveryExclusionEntry{addon_module, nullptr};
  for (size_t i = 0; i < std::size(kDiscoveryExcludedModuleNames); ++i) {
    out[i + 1] = DiscoveryExclusionEntry{nullptr, kDiscoveryExcludedModuleNames[i]};
  }
}

MergeOutcome MergeDiscoveredExportSets(const ChosenExportSets& chosen, HookedExportSet* merged, size_t* count,
                                       bool* changed) {
  *changed = false;
  if (chosen.count > chosen.slots.size()) return MergeOutcome::invalid_set;
  for (size_t j = 0; j < chosen.count; ++j) {
    HookedExportSet candidate;
    if (!ValidateHookedExportSet(ToHookedExportSet(chosen.slots[j].set), &candidate)) return MergeOutcome::invalid_set;
    HookedExportSet* same = nullptr;
    for (size_t i = 0; i < *count; ++i) {
      if (merged[i].module == candidate.module && merged[i].create_feature == candidate.create_feature &&
          merged[i].release_feature == candidate.release_feature) {
        same = &merged[i];
        break;
      }
    }
    if (same != nullptr) {
      if (same->has_evaluate_feature != 0 && candidate.has_evaluate_feature != 0 &&
          same->evaluate_feature != candidate.evaluate_feature) {
        return MergeOutcome::conflicting_entry;
      }
      if (same->has_evaluate_feature_c != 0 && candidate.has_evaluate_feature_c != 0 &&
          same->evaluate_feature_c != candidate.evaluate_feature_c) {
        return MergeOutcome::conflicting_entry;
      }
      const uint8_t had_evaluate = same->has_evaluate_feature;
      const uint8_t had_evaluate_c = same->has_evaluate_feature_c;
      if (candidate.has_evaluate_feature != 0) {
        same->evaluate_feature = candidate.evaluate_feature;
        same->has_evaluate_feature = 1;
      }
      if (candidate.has_evaluate_feature_c != 0) {
        same->evaluate_feature_c = candidate.evaluate_feature_c;
        same->has_evaluate_feature_c = 1;
      }
      same->separate_evaluate_c_detour = ComputeSeparateEvaluateCDetour(*same);
      if (same->has_evaluate_feature != had_evaluate || same->has_evaluate_feature_c != had_evaluate_c) {
        *changed = true;
      }
    } else {
      if (*count >= kD3D12ProviderSlotCount) return MergeOutcome::no_free_slot;
      merged[(*count)++] = candidate;
      *changed = true;
    }
  }
  return MergeOutcome::merged;
}

uint32_t ComputeEntriesToAttach(const HookedExportSet& set, uint32_t hooked) {
  uint32_t bits = 0;
  if (set.create_feature != nullptr && (hooked & kNgxEntryCreateFeature) == 0) bits |= kNgxEntryCreateFeature;
  if (set.release_feature != nullptr && (hooked & kNgxEntryReleaseFeature) == 0) bits |= kNgxEntryReleaseFeature;
  const bool has_evaluate = set.has_evaluate_feature != 0 && set.evaluate_feature != nullptr;
  const bool has_evaluate_c = set.has_evaluate_feature_c != 0 && set.evaluate_feature_c != nullptr;
  const bool same = has_evaluate && has_evaluate_c && set.evaluate_feature == set.evaluate_feature_c;
  if (has_evaluate && (hooked & kNgxEntryEvaluateFeature) == 0 &&
      (!same || (hooked & kNgxEntryEvaluateFeatureC) == 0)) {
    bits |= kNgxEntryEvaluateFeature;
  }
  if (has_evaluate_c && (hooked & kNgxEntryEvaluateFeatureC) == 0 &&
      (!same || ((hooked | bits) & kNgxEntryEvaluateFeature) == 0)) {
    bits |= kNgxEntryEvaluateFeatureC;
  }
  return bits;
}

namespace {

// Writes the merged set's entries into a slot wherever the slot has none yet.
void FillSlotFromSet(D3D12ProviderSlotValues& slot, const HookedExportSet& set) {
  slot.module = set.module;
  if (slot.create_feature_target == nullptr) {
    slot.create_feature_target = set.create_feature;
    slot.genuine_create_feature = set.create_feature;
  }
  if (slot.release_feature_target == nullptr) {
    slot.release_feature_target = set.release_feature;
    slot.genuine_release_feature = set.release_feature;
  }
  if (set.has_evaluate_feature != 0 && slot.evaluate_feature_target == nullptr) {
    slot.evaluate_feature_target = set.evaluate_feature;
    if (set.evaluate_feature != slot.evaluate_feature_c_target) slot.genuine_evaluate_feature = set.evaluate_feature;
  }
  if (set.has_evaluate_feature_c != 0 && slot.evaluate_feature_c_target == nullptr) {
    slot.evaluate_feature_c_target = set.evaluate_feature_c;
    if (set.evaluate_feature_c != slot.evaluate_feature_target) {
      slot.genuine_evaluate_feature_c = set.evaluate_feature_c;
    }
  }
}

// The genuine word of one entry as the hook engine's slot. An atomic pointer has the layout of a
// plain one; the engine writes it only while the other threads are suspended.
void** GenuineWordOf(D3D12ProviderSlot& slot, uint32_t bit) {
  std::atomic<void*>* word;
  switch (bit) {
    case kNgxEntryCreateFeature: word = &slot.genuine_create_feature; break;
    case kNgxEntryEvaluateFeature: word = &slot.genuine_evaluate_feature; break;
    case kNgxEntryReleaseFeature: word = &slot.genuine_release_feature; break;
    default: word = &slot.genuine_evaluate_feature_c; break;
  }
  return reinterpret_cast<void**>(word);
}

void LogCommittedGeneration(const NgxDiscoveryResult& result, size_t groups) {
  const unsigned tier = static_cast<unsigned>(result.selection.decisive_tier);
  WriteLogLine(
      "CP158 native-NGX entry hooks committed for %zu canonical owner group(s), decisiveTier=%u retainedModules=%zu; "
      "weaker provider tiers remain game-owned; callback delivery is reported separately",
      groups, tier, static_cast<size_t>(CountRetainedModules(result)));
  for (size_t j = 0; j < result.chosen.count && j < result.chosen.slots.size(); ++j) {
    const ChosenExportSlot& chosen = result.chosen.slots[j];
    const NgxExportSet& set = chosen.set;
    WriteLogLine("CP158 native-NGX owner[%zu] PASS path=%s owner=%p Create=%p Evaluate=%p EvaluateC=%p Release=%p tier=%u",
                 j, chosen.path.empty() ? "<unavailable>" : EscapedLogText(chosen.path.data(), chosen.path.size()).c_str(),
                 set.module, set.create_feature,
                 set.has_evaluate_feature != 0 ? set.evaluate_feature : nullptr,
                 set.has_evaluate_feature_c != 0 ? set.evaluate_feature_c : nullptr, set.release_feature, tier);
  }
}

// The discovered groups that match no hooked set, each distinct group counted once (invalid sets,
// which abort the merge on their own, are not counted).
size_t CountNewGroups(const ChosenExportSets& chosen, const HookedExportSet* hooked, size_t hooked_count) {
  const size_t count = chosen.count < chosen.slots.size() ? static_cast<size_t>(chosen.count) : chosen.slots.size();
  auto same_group = [](const NgxExportSet& a, const void* module, const void* create, const void* release) {
    return a.module == module && a.create_feature == create && a.release_feature == release;
  };
  size_t fresh = 0;
  for (size_t j = 0; j < count; ++j) {
    const NgxExportSet& set = chosen.slots[j].set;
    HookedExportSet valid;
    if (!ValidateHookedExportSet(ToHookedExportSet(set), &valid)) continue;
    bool known = false;
    for (size_t i = 0; i < hooked_count && !known; ++i) {
      known = same_group(set, hooked[i].module, hooked[i].create_feature, hooked[i].release_feature);
    }
    for (size_t k = 0; k < j && !known; ++k) {
      known = same_group(chosen.slots[k].set, set.module, set.create_feature, set.release_feature);
    }
    if (!known) ++fresh;
  }
  return fresh;
}

// A discovery that needs more provider slots than are free. Every slot in use is a permanent
// exhaustion, said once; otherwise the line names the numbers and is said again when they change
// (the attempt aborts on every pass while discovery keeps finding the same groups).
void NoteSlotsRefused(D3D12NgxInstallerState& state, const ChosenExportSets& chosen, const HookedExportSet* hooked,
                      size_t in_use) {
  if (in_use >= kD3D12ProviderSlotCount) {
    if (!state.slots_exhausted_note.NextFirstOnly(1)) return;
    WriteLogLine(
        "CP106 native-NGX entry-hook capacity exhausted: all eight provider slots are in use; newly discovered "
        "providers stay game-owned and the hooks in force remain active");
    return;
  }
  const size_t fresh = CountNewGroups(chosen, hooked, in_use);
  const uint64_t signature = (static_cast<uint64_t>(in_use) << 32) | static_cast<uint32_t>(fresh);
  if (state.last_overflow_noted == signature) return;
  state.last_overflow_noted = signature;
  WriteLogLine(
      "CP106 native-NGX entry-hook capacity exceeded: discovery found %zu new provider group(s) but only %zu of the "
      "eight provider slots are free (%zu in use); none of the new groups is hooked, they stay game-owned and the "
      "hooks in force remain active",
      fresh, kD3D12ProviderSlotCount - in_use, in_use);
}

// Every generation place is used: no further change of the hooked set can be committed.
void NoteGenerationsExhausted(D3D12NgxInstallerState& state) {
  if (!state.generations_exhausted_note.NextFirstOnly(1)) return;
  WriteLogLine(
      "CP106 native-NGX entry-hook capacity exhausted: all 16 hook generations are committed; newly discovered "
      "providers stay game-owned and the hooks in force remain active");
}

// The port's discovery side builds paths and lists and may run out of memory; whatever it throws
// stops here, and the attempt publishes nothing.
template <typename Call>
bool CallPortWithoutThrowing(D3D12NgxInstallerState& state, const char* stage, Call&& call) {
  const char* what = nullptr;
  try {
    call();
    return true;
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (...) {
    what = "unexpected exception";
  }
  uint32_t n = 0;
  if (state.port_exception_note.NextFirstThenEvery(3, 600, &n)) {
    WriteLogLine(
        "native-NGX entry-hook %s failed: %s (#%lu); nothing new was published, the hooks in force remain active and "
        "discovery will retry",
        stage, what, static_cast<unsigned long>(n));
  }
  return false;
}

}  // namespace

bool RunD3D12NgxEntryHookInstall(InstallerPort& port, HookGenerationTable& table, D3D12ProviderSlot* slots,
                                 D3D12NgxInstallerState& state) {
  if (!port.PassesGate()) return false;

  port.EnterInstallLock();
  HookGeneration current;
  CopyCurrentHookGeneration(&table, &current, nullptr);
  const bool had = current.count > 0;
  const uint32_t idle = had ? kInstallerIdleHooked : kInstallerIdleNothingHooked;
  uint32_t expected = idle;
  if (!state.run_state.compare_exchange_strong(expected, kInstallerRunning)) {
    port.LeaveInstallLock();
    return had;
  }
  auto leave_with = [&](uint32_t run_state, bool result) {
    state.run_state.store(run_state);
    port.LeaveInstallLock();
    return result;
  };

  // The request: the modules the loader hooks observed, the fixed exclusions, tiered discovery.
  const uint64_t generation = port.LoaderGeneration();
  // Without the snapshot the scan runs without overrides, as when the observation table is busy.
  std::vector<DiscoveryOverrideEntry> overrides;
  CallPortWithoutThrowing(state, "module observation snapshot", [&] { overrides = port.SnapshotOverrides(generation); });
  DiscoveryExclusionEntry exclusions[kDiscoveryExclusionCount];
  BuildInstallerExclusions(port.AddonModuleHandle(), exclusions);
  NgxDiscoveryRequest request;
  request.overrides = overrides.empty() ? nullptr : overrides.data();
  request.override_count = overrides.size();
  request.exclusions = exclusions;
  request.exclusion_count = kDiscoveryExclusionCount;
  request.token_callback = port.TokenCallback();
  request.user_data = 0;
  request.mode = kDiscoveryTiered;

  // A result that is not kept (every return below but the commit) gives its module references
  // back when it goes out of scope.
  NgxDiscoveryResult outcome;
  if (!CallPortWithoutThrowing(state, "discovery", [&] { outcome = port.Discover(request); })) {
    return leave_with(idle, had);
  }
  if (outcome.status != kDiscoveryStatusChanged) port.SetProcessedGeneration(outcome.end_token);
  if (outcome.status != kDiscoveryStatusFound) return leave_with(idle, had);

  // Merge into the sets already hooked.
  HookedExportSet merged[kD3D12ProviderSlotCount];
  std::memset(static_cast<void*>(merged), 0, sizeof(merged));
  size_t n = current.count;
  for (size_t i = 0; i < n; ++i) merged[i] = current.sets[i];
  bool changed = false;
  const MergeOutcome merge = MergeDiscoveredExportSets(outcome.chosen, merged, &n, &changed);
  if (merge == MergeOutcome::no_free_slot) NoteSlotsRefused(state, outcome.chosen, current.sets, current.count);
  if (merge != MergeOutcome::merged) return leave_with(idle, had);

  uint32_t attach_bits[kD3D12ProviderSlotCount] = {};
  for (size_t i = 0; i < n; ++i) {
    attach_bits[i] = ComputeEntriesToAttach(merged[i], slots[i].hooked_entries.load());
    if (attach_bits[i] != 0) changed = true;
  }

  if (!changed) {
    port.MarkArmed();
    return leave_with(kInstallerIdleHooked, true);
  }

  if (state.retained_count >= kRetainedDiscoveryCapacity) {
    // Every place is used: the hooks in force stay as they are, and no new provider is hooked.
    NoteGenerationsExhausted(state);
    return leave_with(idle, had);
  }
  if (!port.PinAddon()) return leave_with(idle, had);

  // Prepare.
  long e = port.OpenThreads();
  if (e == 0) {
    uint8_t revalidated = 0;
    if (!CallPortWithoutThrowing(state, "revalidation", [&] { revalidated = port.Revalidate(outcome, request); })) {
      e = static_cast<long>(kErrorNotEnoughMemory);
    } else if (revalidated != 0) {
      e = static_cast<long>(kErrorRetry);
    }
  }
  HookGenerationTicket ticket{0, 0};
  if (e == 0 && !BeginHookGeneration(&table, merged, n, &ticket)) e = static_cast<long>(kErrorNotEnoughMemory);
  NgxDiscoveryResult* record = nullptr;
  if (e == 0) {
    record = new (std::nothrow) NgxDiscoveryResult(std::move(outcome));
    if (record == nullptr) e = static_cast<long>(kErrorNotEnoughMemory);
  }
  D3D12ProviderSlotValues backup[kD3D12ProviderSlotCount];
  for (size_t i = 0; i < kD3D12ProviderSlotCount; ++i) backup[i] = slots[i].Load();

  if (e == 0) {
    // Fill the slots, then attach each missing entry with the slot's own genuine word as the
    // transaction's slot: the engine turns it into the trampoline during the commit, while every
    // other thread is suspended, so no thunk ever sees a detoured target as its genuine entry.
    for (size_t i = 0; i < n; ++i) {
      D3D12ProviderSlotValues filled = backup[i];
      FillSlotFromSet(filled, merged[i]);
      slots[i].Store(filled);
    }
    ProviderHookAttachment attachments[kD3D12ProviderSlotCount * 4];
    size_t attachment_count = 0;
    static constexpr uint32_t kAttachOrder[] = {kNgxEntryCreateFeature, kNgxEntryReleaseFeature,
                                                kNgxEntryEvaluateFeature, kNgxEntryEvaluateFeatureC};
    for (size_t i = 0; i < n; ++i) {
      for (uint32_t bit : kAttachOrder) {
        if ((attach_bits[i] & bit) == 0) continue;
        attachments[attachment_count++] = ProviderHookAttachment{GenuineWordOf(slots[i], bit), port.EntryThunk(i, bit)};
      }
    }
    e = port.AttachAndCommit(attachments, attachment_count);
    if (e == 0) {
      for (size_t i = 0; i < n; ++i) slots[i].hooked_entries.fetch_or(attach_bits[i]);
    }
  }

  if (e != 0) {
    port.CloseThreads();
    for (size_t i = 0; i < kD3D12ProviderSlotCount; ++i) slots[i].Store(backup[i]);
    DiscardHookGeneration(&table, &ticket);
    delete record;  // gives its module references back
    const uint32_t attempt = state.failed_attempts.fetch_add(1) + 1;
    if (ShouldLogFailedHookTransaction(attempt)) {
      WriteLogLine(
          "CP106 native-NGX entry-hook transaction failed: win32=%ld attempt=%ld; no new installation state was "
          "published; previous hooks remain active and discovery will retry",
          e, static_cast<long>(attempt));
    }
    return leave_with(idle, had);
  }

  // The detours are live from the commit on, and a thunk trusts its slot only inside the current
  // generation: publish it before anything slower (closing the thread handles, the log lines).
  state.retained[state.retained_count++] = record;
  CommitHookGeneration(&table, &ticket);
  state.run_state.store(kInstallerIdleHooked);
  port.MarkArmed();
  state.last_committed_index.store(ticket.generation_index);
  port.CloseThreads();
  LogCommittedGeneration(*record, n);
  port.LeaveInstallLock();
  return true;
}

bool IsD3D12ProviderModuleHooked(const HookGenerationTable& table, const D3D12NgxInstallerState& state,
                                 const void* module, bool armed) {
  if (module == nullptr) return false;
  HookGeneration current;
  uint64_t index = 0;
  CopyCurrentHookGeneration(&table, &current, &index);
  for (size_t i = 0; i < current.count && i < kD3D12ProviderSlotCount; ++i) {
    if (current.sets[i].module == module) return state.last_committed_index.load() >= index && armed;
  }
  return false;
}

}  // namespace qvn
