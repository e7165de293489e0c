/*
 * Keeps the records of hooked providers in two parts: slots of atomic words, and a table of
 * generations that says how many of those slots count. A writer validates its sets, begins a
 * generation beyond the current one, then commits or discards it through the ticket. Readers start
 * from the current index, so a pending generation stays invisible until the commit stores that
 * index. Lookups by entry address go through the same table, while entry names are classified from
 * a fixed list.
 */
#include "intercept/ngx_provider/provider_slots.h"

#include <cstring>

namespace qvn {

D3D12ProviderSlot D3D12ProviderSlots[kD3D12ProviderSlotCount];

// Zero generations, current index 0, count 1: constant-initialised, so it holds before any code
// of the module runs.
constinit HookGenerationTable D3D12HookGenerations{};

// Each word is read atomically but the ten together are not one snapshot; a concurrent writer can
// leave old and new fields mixed.
D3D12ProviderSlotValues D3D12ProviderSlot::Load() const {
  D3D12ProviderSlotValues v;
  v.module = module.load();
  v.create_feature_target = create_feature_target.load();
  v.evaluate_feature_target = evaluate_feature_target.load();
  v.release_feature_target = release_feature_target.load();
  v.evaluate_feature_c_target = evaluate_feature_c_target.load();
  v.genuine_create_feature = genuine_create_feature.load();
  v.genuine_evaluate_feature = genuine_evaluate_feature.load();
  v.genuine_release_feature = genuine_release_feature.load();
  v.genuine_evaluate_feature_c = genuine_evaluate_feature_c.load();
  v.hooked_entries = hooked_entries.load();
  return v;
}

void D3D12ProviderSlot::Store(const D3D12ProviderSlotValues& v) {
  module.store(v.module);
  create_feature_target.store(v.create_feature_target);
  evaluate_feature_target.store(v.evaluate_feature_target);
  release_feature_target.store(v.release_feature_target);
  evaluate_feature_c_target.store(v.evaluate_feature_c_target);
  genuine_create_feature.store(v.genuine_create_feature);
  genuine_evaluate_feature.store(v.genuine_evaluate_feature);
  genuine_release_feature.store(v.genuine_release_feature);
  genuine_evaluate_feature_c.store(v.genuine_evaluate_feature_c);
  // Stored last: a reader that sees a new bit here also sees the targets and genuine pointers
  // stored before it.
  hooked_entries.store(v.hooked_entries);
}

// The generations are cleared as plain memory, so nothing may be reading the table meanwhile. The
// count starts at 1 because index 0 is the permanent empty generation.
void InitHookGenerationTable(HookGenerationTable* table) {
  std::memset(static_cast<void*>(table->generations), 0, sizeof(table->generations));
  table->current_index.store(0);
  table->generation_count.store(1);
}

void CopyCurrentHookGeneration(const HookGenerationTable* table, HookGeneration* out, uint64_t* index_out) {
  const uint64_t current = table->current_index.load();
  // Delivered even when `out` is null or the index is out of range.
  if (index_out != nullptr) *index_out = current;
  if (out == nullptr) return;
  if (current >= kHookGenerationCapacity) {
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    return;
  }
  *out = table->generations[current];
}

// With both entries at one address the result is 0, since one detour covers both names. With two
// addresses, or EvaluateFeature_C alone, it is 1.
uint8_t ComputeSeparateEvaluateCDetour(const HookedExportSet& set) {
  return set.has_evaluate_feature_c != 0 &&
                 (set.has_evaluate_feature == 0 || set.evaluate_feature != set.evaluate_feature_c)
             ? 1
             : 0;
}

bool ValidateHookedExportSet(const HookedExportSet& chosen, HookedExportSet* out) {
  // Cleared before `chosen` is read, so the two must not be the same object.
  std::memset(static_cast<void*>(out), 0, sizeof(*out));
  if (chosen.module == nullptr || chosen.create_feature == nullptr || chosen.release_feature == nullptr ||
      chosen.create_feature == chosen.release_feature) {
    return false;
  }
  bool evaluate_ok;
  if (chosen.has_evaluate_feature != 0) {
    evaluate_ok = chosen.evaluate_feature != nullptr &&
                  (chosen.has_evaluate_feature_c == 0 || chosen.evaluate_feature_c != nullptr);
  } else {
    // Without EvaluateFeature, a usable EvaluateFeature_C is the only way to pass.
    evaluate_ok = chosen.has_evaluate_feature_c != 0 && chosen.evaluate_feature_c != nullptr;
  }
  if (!evaluate_ok) return false;
  *out = chosen;
  // The flag that came with the input is ignored and recomputed, which lets the result pass
  // IsStorableExportSet.
  out->separate_evaluate_c_detour = ComputeSeparateEvaluateCDetour(chosen);
  return true;
}

namespace {

// The stricter check of a set stored into a generation: the flag it carries must also be the one
// its addresses give.
bool IsStorableExportSet(const HookedExportSet& set) {
  if (set.module == nullptr || set.create_feature == nullptr || set.release_feature == nullptr ||
      set.create_feature == set.release_feature) {
    return false;
  }
  if (set.has_evaluate_feature != 0 && set.evaluate_feature == nullptr) return false;
  if (set.has_evaluate_feature_c != 0 && set.evaluate_feature_c == nullptr) return false;
  if (set.has_evaluate_feature == 0 && set.has_evaluate_feature_c == 0) return false;
  return set.separate_evaluate_c_detour == ComputeSeparateEvaluateCDetour(set);
}

}  // namespace

bool BeginHookGeneration(HookGenerationTable* table, const HookedExportSet* sets, size_t count,
                         HookGenerationTicket* ticket) {
  // Cleared first, so after a failure the ticket is not pending and a commit or discard with it
  // changes nothing.
  if (ticket != nullptr) *ticket = HookGenerationTicket{0, 0};
  if (table == nullptr || ticket == nullptr) return false;
  if ((count != 0 && sets == nullptr) || count > kD3D12ProviderSlotCount) return false;
  const uint64_t g = table->generation_count.load();
  // Indexes 1 to 16 are usable, so the table takes at most sixteen committed generations after the
  // empty one.
  if (g >= kHookGenerationCapacity) return false;
  HookGeneration& generation = table->generations[g];
  std::memset(static_cast<void*>(&generation), 0, sizeof(generation));
  generation.count = count;
  for (size_t i = 0; i < count; ++i) {
    if (!IsStorableExportSet(sets[i])) {
      // One bad set wipes those already copied; the count has not moved, so the same index is used
      // next time.
      std::memset(static_cast<void*>(&generation), 0, sizeof(generation));
      return false;
    }
    generation.sets[i] = sets[i];
  }
  // Raised only after every set is in place. The current index is untouched, so readers keep the
  // previous generation.
  table->generation_count.store(g + 1);
  *ticket = HookGenerationTicket{g, 1};
  return true;
}

// A committed ticket loses its pending mark, so a second call does nothing. A refused index leaves
// the mark set.
void CommitHookGeneration(HookGenerationTable* table, HookGenerationTicket* ticket) {
  if (table == nullptr || ticket == nullptr || ticket->pending == 0) return;
  if (ticket->generation_index == 0 || ticket->generation_index >= table->generation_count.load()) return;
  // This one store makes all the new slots count at once, so their fields must be filled before
  // it.
  table->current_index.store(ticket->generation_index);
  ticket->pending = 0;
}

void DiscardHookGeneration(HookGenerationTable* table, HookGenerationTicket* ticket) {
  if (table == nullptr || ticket == nullptr) return;
  // Only the last, uncommitted generation can be taken back. With a count of 4, a ticket for index
  // 3 lowers the count to 3 and frees that index; one for index 2 removes nothing, as index 3 lies
  // above it.
  if (ticket->pending != 0 && ticket->generation_index + 1 == table->generation_count.load() &&
      ticket->generation_index < kHookGenerationCapacity && ticket->generation_index != table->current_index.load()) {
    std::memset(static_cast<void*>(&table->generations[ticket->generation_index]), 0, sizeof(HookGeneration));
    table->generation_count.store(ticket->generation_index);
  }
  ticket->pending = 0;
}

bool IsPublishedD3D12ProviderEntry(const HookGenerationTable* table, const D3D12ProviderSlot* slots,
                                   const void* address) {
  // Targets a provider lacks are null, so a null address would otherwise match them.
  if (address == nullptr) return false;
  for (size_t i = 0; i < kD3D12ProviderSlotCount; ++i) {
    // Valid slots run from 0 without gaps, so the first one outside the generation ends the
    // search.
    if (!IsSlotInCurrentHookGeneration(table, i)) break;
    const D3D12ProviderSlot& slot = slots[i];
    if (address == slot.create_feature_target.load() || address == slot.evaluate_feature_target.load() ||
        address == slot.release_feature_target.load() || address == slot.evaluate_feature_c_target.load()) {
      return true;
    }
  }
  return false;
}

// Equal handle values under different slots are different keys, as each provider hands out its own
// handles.
bool FeatureKeyEquals(uint32_t slot_a, const void* handle_a, uint32_t slot_b, const void* handle_b) {
  return slot_a == slot_b && handle_a == handle_b;
}

uint32_t ClassifyNgxEntryName(const char* name) {
  // Must come before strcmp, which would read through an ordinal such as 0x12 as if it were a
  // pointer.
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) return 0;
  struct Entry {
    const char* name;
    uint32_t bit;
  };
  static constexpr Entry kEntries[] = {
      {"NVSDK_NGX_D3D11_CreateFeature", kNgxEntryCreateFeature},
      {"NVSDK_NGX_D3D12_CreateFeature", kNgxEntryCreateFeature},
      {"NVSDK_NGX_VULKAN_CreateFeature", kNgxEntryCreateFeature},
      {"NVSDK_NGX_VULKAN_CreateFeature1", kNgxEntryCreateFeature},
      {"NVSDK_NGX_D3D11_EvaluateFeature", kNgxEntryEvaluateFeature},
      {"NVSDK_NGX_D3D12_EvaluateFeature", kNgxEntryEvaluateFeature},
      {"NVSDK_NGX_VULKAN_EvaluateFeature", kNgxEntryEvaluateFeature},
      {"NVSDK_NGX_D3D11_ReleaseFeature", kNgxEntryReleaseFeature},
      {"NVSDK_NGX_D3D12_ReleaseFeature", kNgxEntryReleaseFeature},
      {"NVSDK_NGX_VULKAN_ReleaseFeature", kNgxEntryReleaseFeature},
      {"NVSDK_NGX_D3D11_EvaluateFeature_C", kNgxEntryEvaluateFeatureC},
      {"NVSDK_NGX_D3D12_EvaluateFeature_C", kNgxEntryEvaluateFeatureC},
      {"NVSDK_NGX_VULKAN_EvaluateFeature_C", kNgxEntryEvaluateFeatureC},
  };
  for (const Entry& e : kEntries) {
    // The whole string must match, so a name ending in _C can't fall to the shorter
    // EvaluateFeature entry and the table's order doesn't matter.
    if (std::strcmp(name, e.name) == 0) return e.bit;
  }
  return 0;
}

}  // namespace qvn
