// The Direct3D 12 NGX provider slots and the hook-generation table: what the entry thunks and the
// interceptors may trust about the hooked provider modules. Platform-neutral.
//
// Eight provider slots, slot i served by the four entry thunks of index i. A slot is filled once
// (its targets are written only while null, its hooked bits only grow) and keeps its module for
// the life of the process. Whether a slot counts is decided by the hook-generation table: an
// append-only series of at most 17 snapshots of the hooked export sets, one of them current; a
// slot is valid only while its index lies below the export-set count of the current generation,
// so a slot being filled by a transaction that later fails is never seen.
//
// Writers hold HookInstallLock; readers take no lock. Every slot field is an atomic word, and the
// current generation index is published last with one 64-bit store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qvn {

constexpr size_t kD3D12ProviderSlotCount = 8;
constexpr size_t kHookGenerationCapacity = 17;

// Entry-kind bits of the hooked entries and of ClassifyNgxEntryName.
enum NgxEntryBit : uint32_t {
  kNgxEntryCreateFeature = 1,
  kNgxEntryEvaluateFeature = 2,
  kNgxEntryReleaseFeature = 4,
  kNgxEntryEvaluateFeatureC = 8,
};

// A plain copy of one slot (backups, tests).
struct D3D12ProviderSlotValues {
  void* module;
  void* create_feature_target;
  void* evaluate_feature_target;  // null when the provider has none
  void* release_feature_target;
  void* evaluate_feature_c_target;  // null when the provider has none
  // Before the commit the target itself; after it the trampoline through which the thunks call
  // the provider.
  void* genuine_create_feature;
  // Stays null when EvaluateFeature and EvaluateFeature_C are one address and EvaluateFeature_C
  // was recorded first.
  void* genuine_evaluate_feature;
  void* genuine_release_feature;
  // Stays null when the provider's EvaluateFeature_C is its EvaluateFeature.
  void* genuine_evaluate_feature_c;
  uint32_t hooked_entries;  // NgxEntryBit of the detours in force

  bool operator==(const D3D12ProviderSlotValues&) const = default;
};

struct D3D12ProviderSlot {
  std::atomic<void*> module{nullptr};
  std::atomic<void*> create_feature_target{nullptr};
  std::atomic<void*> evaluate_feature_target{nullptr};
  std::atomic<void*> release_feature_target{nullptr};
  std::atomic<void*> evaluate_feature_c_target{nullptr};
  std::atomic<void*> genuine_create_feature{nullptr};
  std::atomic<void*> genuine_evaluate_feature{nullptr};
  std::atomic<void*> genuine_release_feature{nullptr};
  std::atomic<void*> genuine_evaluate_feature_c{nullptr};
  std::atomic<uint32_t> hooked_entries{0};

  D3D12ProviderSlotValues Load() const;
  void Store(const D3D12ProviderSlotValues& values);
};
static_assert(sizeof(std::atomic<void*>) == sizeof(void*));

extern D3D12ProviderSlot D3D12ProviderSlots[kD3D12ProviderSlotCount];

// One hooked implementation group, made from the first fields of a discovered export set.
struct HookedExportSet {
  void* module;
  void* create_feature;
  void* evaluate_feature;
  void* release_feature;
  void* evaluate_feature_c;
  uint8_t has_evaluate_feature;
  uint8_t has_evaluate_feature_c;
  // has EvaluateFeature_C and either no EvaluateFeature or a different EvaluateFeature address.
  uint8_t separate_evaluate_c_detour;

  bool operator==(const HookedExportSet&) const = default;
};

// Entry i describes provider slot i.
struct HookGeneration {
  HookedExportSet sets[kD3D12ProviderSlotCount];
  uint64_t count;  // 0 to 8
};

struct HookGenerationTable {
  HookGeneration generations[kHookGenerationCapacity];
  std::atomic<uint64_t> current_index{0};
  std::atomic<uint64_t> generation_count{1};  // generation 0 is the empty one
};

struct HookGenerationTicket {
  uint64_t generation_index;
  uint8_t pending;
};

// The process's table, in its initial state from static initialisation (before DllMain).
extern HookGenerationTable D3D12HookGenerations;

void InitHookGenerationTable(HookGenerationTable* table);
inline bool IsSlotInCurrentHookGeneration(const HookGenerationTable* table, size_t slot) {
  const uint64_t current = table->current_index.load();
  if (current >= kHookGenerationCapacity) return false;
  return slot < table->generations[current].count;
}
// Copies the current generation; `index_out`, when given, receives the current index.
void CopyCurrentHookGeneration(const HookGenerationTable* table, HookGeneration* out, uint64_t* index_out);

// The separate-detour flag a set must carry.
uint8_t ComputeSeparateEvaluateCDetour(const HookedExportSet& set);

// Zeroes *out; false unless module, CreateFeature and ReleaseFeature are non-null and the last two
// differ, and the evaluate entries that are present are usable (see the .cpp). On success copies
// the set and computes the separate-detour flag.
bool ValidateHookedExportSet(const HookedExportSet& chosen, HookedExportSet* out);

// Appends a pending generation (index = generation count) holding `sets`. False, with nothing
// appended, for a null array with a non-zero count, more than eight sets, a full table or any
// invalid set.
bool BeginHookGeneration(HookGenerationTable* table, const HookedExportSet* sets, size_t count,
                         HookGenerationTicket* ticket);
// A pending ticket with a non-zero index below the generation count becomes the current
// generation.
void CommitHookGeneration(HookGenerationTable* table, HookGenerationTicket* ticket);
// Drops the ticket's generation when it is the last one; clears pending in every case.
void DiscardHookGeneration(HookGenerationTable* table, HookGenerationTicket* ticket);

// The entry-kind bit of an NGX export name: 1 CreateFeature, 2 EvaluateFeature, 4 ReleaseFeature,
// 8 EvaluateFeature_C (D3D11, D3D12 and Vulkan names, compared exactly); 0 for any other name and
// for an ordinal (a pointer below 0x10000). Shared with the loader and resolver hooks.
uint32_t ClassifyNgxEntryName(const char* name);

// True when `address` is one of the four targets of a D3D12 provider slot of the current
// generation of `table`.
bool IsPublishedD3D12ProviderEntry(const HookGenerationTable* table, const D3D12ProviderSlot* slots,
                                   const void* address);

// The key comparison of native feature records: same provider slot and same NGX handle.
bool FeatureKeyEquals(uint32_t slot_a, const void* handle_a, uint32_t slot_b, const void* handle_b);

}  // namespace qvn
