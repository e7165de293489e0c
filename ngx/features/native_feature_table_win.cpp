#include <windows.h>

#include <cstring>

#include "host/log.h"
#include "intercept/competing_provider.h"
#include "ngx/geometry/parameter_access.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/thunks/frame_generation_handles.h"
#include "ngx/thunks/ngx_entry_thunks.h"

namespace qvn {

constinit NativeFeatureTable NativeFeatures{};
std::atomic<uint32_t> StandaloneRetryEpoch{0};
std::atomic<uint32_t> LastNativeEpochOutcome{0};

const char* StandaloneFailureStageName(uint32_t stage) {
  switch (stage) {
    case kStandaloneStageNone: return "none";
    case kStandaloneStageUnsupportedCreateContract: return "unsupported native create contract";
    case kStandaloneStageDeviceLookup: return "device lookup";
    case kStandaloneStageCodecAcquisition: return "FP16 codec acquisition";
    case kStandaloneStageFeature18Create: return "feature-18 create";
    case kStandaloneStageInputEncode: return "input encode";
    case kStandaloneStageOutputPreserve: return "output preserve/encode";
    case kStandaloneStageFeature18Evaluate: return "feature-18 evaluate";
    case kStandaloneStageOutputDecode: return "output decode";
    case kStandaloneStageInvalidFeederMarker: return "invalid Feeder interop marker";
    default: return "unknown";
  }
}

namespace {

size_t IndexOf(const NativeFeatureRecord* record) {
  return static_cast<size_t>(record - NativeFeatures.records);
}

// A null handle never matches: a record released with a live graph has its handle cleared and
// must not answer for any feature.
bool HasKey(const NativeFeatureRecord& record, size_t slot, const NVSDK_NGX_Handle* handle) {
  return handle != nullptr && record.in_use && record.provider_slot == slot && record.native_handle == handle;
}

}  // namespace

NativeFeatureRecord* FindNativeFeatureRecord(size_t slot, const NVSDK_NGX_Handle* handle) {
  for (NativeFeatureRecord& record : NativeFeatures.records) {
    if (HasKey(record, slot, handle)) return &record;
  }
  return nullptr;
}

void ZeroNativeFeatureRecord(NativeFeatureRecord* record) { std::memset(record, 0, sizeof(*record)); }

const char* NativeGameModeName(uint32_t quality) {
  static constexpr const char* kNames[] = {"Performance",       "Balanced",      "Quality",
                                           "Ultra Performance", "Ultra Quality", "DLAA"};
  return quality <= 5 ? kNames[quality] : "Unknown";
}

NativeFeatureRecord* FindOrClaimNativeFeatureRecord(size_t slot, const NVSDK_NGX_Handle* handle) {
  if (handle == nullptr) return nullptr;
  if (NativeFeatureRecord* found = FindNativeFeatureRecord(slot, handle)) return found;
  for (NativeFeatureRecord& record : NativeFeatures.records) {
    if (record.in_use) continue;
    if (++NativeFeatures.generation == 0) NativeFeatures.generation = 1;
    // A claimed record starts clean: nothing of a previous occupant (its Upstream proof, its
    // placement log latch, its settings generation) carries over to the new feature, whichever
    // path freed the record.
    ZeroNativeFeatureRecord(&record);
    record.provider_slot = slot;
    record.native_handle = const_cast<NVSDK_NGX_Handle*>(handle);
    record.feature_type = 0;
    record.claim_generation = NativeFeatures.generation;
    record.graph_private_quality = -1;
    record.guide_quality = -1;
    record.retry_epoch = StandaloneRetryEpoch.load();
    record.disable_stage = kStandaloneStageNone;
    record.in_use = 1;
    const size_t index = IndexOf(&record);
    NativeFeatures.mirror_occupied.fetch_or(uint32_t{1} << index);
    NativeFeatures.mirror_generations[index].exchange(record.claim_generation);
    NativeFeatures.mirror_slots[index].exchange(static_cast<uint32_t>(slot + 1));
    NativeFeatures.mirror_handles[index].exchange(reinterpret_cast<uint64_t>(handle));
    return &record;
  }
  return nullptr;
}

bool OtherRecordHoldsNeuralGraph(size_t slot, const NVSDK_NGX_Handle* handle) {
  for (const NativeFeatureRecord& record : NativeFeatures.records) {
    if (!record.in_use || record.live_neural_graph == nullptr) continue;
    if (!FeatureKeyEquals(static_cast<uint32_t>(record.provider_slot), record.native_handle,
                          static_cast<uint32_t>(slot), handle)) {
      return true;
    }
  }
  return false;
}

void AdvanceNativeRecordEpoch(NativeFeatureRecord* record) {
  record->evaluated_generation = record->claim_generation;
  record->evaluate_epoch = record->evaluate_epoch == UINT64_MAX ? 1 : record->evaluate_epoch + 1;
  record->epoch_outcome = 0;
  LastNativeEpochOutcome.store(0);
}

namespace {

// The one walk over the record mirrors: visits, in entry order, only the entries that may hold a
// handle and do hold `key`, with the entry's slot + 1, until `visit` returns true.
template <typename Visit>
inline void WalkMirrorsHolding(uint64_t key, Visit&& visit) {
  static_assert(kNativeFeatureRecordCount <= 32);
  for (uint32_t occupied = NativeFeatures.mirror_occupied.load(std::memory_order_acquire); occupied != 0;
       occupied &= occupied - 1) {
    const int i = __builtin_ctz(occupied);
    if (NativeFeatures.mirror_handles[i].load(std::memory_order_acquire) != key) continue;
    if (visit(i, NativeFeatures.mirror_slots[i].load(std::memory_order_acquire))) return;
  }
}

}  // namespace

MirrorTracking ClassifyNativeRecordMirrors(size_t slot, const NVSDK_NGX_Handle* handle) {
  MirrorTracking t{false, false};
  WalkMirrorsHolding(reinterpret_cast<uint64_t>(handle), [&](int, uint32_t owner) {
    if (owner == slot + 1) {
      t.here = true;
      return true;
    }
    if (owner != 0) t.elsewhere = true;
    return false;
  });
  return t;
}

bool IsStandaloneTrackedHandle(size_t slot, const NVSDK_NGX_Handle* handle) {
  return handle != nullptr && ClassifyNativeRecordMirrors(slot, handle).here;
}

TrackedClaim FindTrackedClaim(size_t slot, const NVSDK_NGX_Handle* handle) {
  TrackedClaim claim{0, 0};
  if (handle == nullptr) return claim;
  const uint64_t key = reinterpret_cast<uint64_t>(handle);
  WalkMirrorsHolding(key, [&](int i, uint32_t) {
    // A claim writes the generation before the handle, so a handle read between two equal
    // generation reads belongs to that claim; a claim in between changes the generation.
    for (;;) {
      const uint64_t before = NativeFeatures.mirror_generations[i].load();
      const bool here =
          NativeFeatures.mirror_handles[i].load() == key && NativeFeatures.mirror_slots[i].load() == slot + 1;
      const uint64_t after = NativeFeatures.mirror_generations[i].load();
      if (before != after) continue;
      if (!here || after == 0) return false;
      claim = TrackedClaim{static_cast<size_t>(i), after};
      return true;
    }
  });
  return claim;
}

bool WasTrackedClaimReleased(const TrackedClaim& claim) {
  return claim.generation != 0 && claim.index < kNativeFeatureRecordCount &&
         NativeFeatures.released_generations[claim.index] == claim.generation;
}

bool NativeRecordHoldsClaim(const NativeFeatureRecord* record, size_t slot, const NVSDK_NGX_Handle* handle,
                            uint64_t claim_generation) {
  return record != nullptr && HasKey(*record, slot, handle) && record->claim_generation == claim_generation;
}

void ClearNativeRecordMirrorsAtRelease(const NativeFeatureRecord* record) {
  NativeFeatures.released_generations[IndexOf(record)] = record->claim_generation;
  ClearNativeRecordMirrors(record);
}

void ClearNativeRecordMirrors(const NativeFeatureRecord* record) {
  const size_t index = IndexOf(record);
  NativeFeatures.mirror_handles[index].exchange(0);
  NativeFeatures.mirror_slots[index].exchange(0);
  NativeFeatures.mirror_occupied.fetch_and(~(uint32_t{1} << index));
}

void DisableStandalonePathAtStage(NativeFeatureRecord* record, uint32_t stage, bool explicit_retry) {
  const bool was_disabled = record->disabled != 0;
  const bool had_explicit_retry = was_disabled && record->explicit_retry != 0;
  record->disabled = 1;
  record->explicit_retry = explicit_retry ? 1 : 0;
  record->retry_epoch = StandaloneRetryEpoch.load();
  record->disable_stage = stage;
  if (!was_disabled) NativeFeatures.disabled_count.fetch_add(1);
  if (explicit_retry && !had_explicit_retry) NativeFeatures.explicit_retry_count.fetch_add(1);
  if (!explicit_retry && had_explicit_retry) NativeFeatures.explicit_retry_count.fetch_sub(1);
  NativeFeatures.last_disable_stage.store(stage);
  WriteLogLine("standalone neural path disabled at %s; retry=%s epoch=%ld", StandaloneFailureStageName(stage),
               explicit_retry ? "explicit-button" : "native-recreate/restart", static_cast<long>(record->retry_epoch));
}

void StoreNativeCreateContract(NativeFeatureRecord* record, const NativeCreateContract& contract) {
  record->create_width = contract.width;
  record->create_height = contract.height;
  record->create_out_width = contract.out_width;
  record->create_out_height = contract.out_height;
  record->create_quality = contract.quality;
  record->uniform_scale = contract.uniform_scale;
  record->quality_valid = contract.quality_valid;
  record->adopted_at_evaluate = contract.adopted_at_evaluate;
  record->creation_node_mask = contract.creation_node_mask;
  record->visibility_node_mask = contract.visibility_node_mask;
  record->create_flags = contract.flags;
  record->create_flags_valid = contract.flags_valid;
}

void FillClaimedNativeRecord(NativeFeatureRecord* record, int32_t feature_type, const NativeCreateContract& contract,
                             const FeederInteropMarker& marker, const NVSDK_NGX_Parameter* parameters) {
  record->feature_type = feature_type;
  StoreNativeCreateContract(record, contract);
  record->interop_marker = marker;
  record->legacy_exact = marker.status == kFeederMarkerAbsent && FeederTransport.load() != 0;
  uint32_t ingress = 0;
  record->native_d3d11_ingress = ngxparam::GetUint(parameters, "QVN.NativeD3D11Ingress", &ingress) && ingress == 1;
}

namespace {

const NVSDK_NGX_Handle* const kClaimedEntry = reinterpret_cast<const NVSDK_NGX_Handle*>(uintptr_t{1});

PSRWLOCK EntryLock(size_t slot, size_t entry) {
  static_assert(sizeof(FrameGenerationEntryLock) == sizeof(SRWLOCK));
  return reinterpret_cast<PSRWLOCK>(&FrameGenerationHandles.locks[slot][entry]);
}

}  // namespace

bool RegisterFrameGenerationHandle(size_t slot, const NVSDK_NGX_Handle* handle) {
  if (slot >= kD3D12ProviderSlotCount || handle == nullptr) return false;
  if (FindFrameGenerationHandle(FrameGenerationHandles, slot, handle) >= 0) return true;
  for (size_t i = 0; i < kFrameGenerationHandlesPerSlot; ++i) {
    const NVSDK_NGX_Handle* expected = nullptr;
    if (!FrameGenerationHandles.handles[slot][i].compare_exchange_strong(expected, kClaimedEntry)) continue;
    FrameGenerationHandles.claimed[slot].fetch_add(1);
    AcquireSRWLockExclusive(EntryLock(slot, i));
    FrameGenerationHandles.sequences[slot][i] = DlssgFrameSequence{};
    ReleaseSRWLockExclusive(EntryLock(slot, i));
    FrameGenerationHandles.handles[slot][i].exchange(handle);
    return true;
  }
  return false;
}

void UnregisterFrameGenerationHandle(size_t slot, const NVSDK_NGX_Handle* handle) {
  if (slot >= kD3D12ProviderSlotCount || handle == nullptr) return;
  for (size_t i = 0; i < kFrameGenerationHandlesPerSlot; ++i) {
    if (FrameGenerationHandles.handles[slot][i].load() != handle) continue;
    AcquireSRWLockExclusive(EntryLock(slot, i));
    const NVSDK_NGX_Handle* expected = handle;
    if (FrameGenerationHandles.handles[slot][i].compare_exchange_strong(expected, nullptr)) {
      FrameGenerationHandles.sequences[slot][i] = DlssgFrameSequence{};
      FrameGenerationHandles.claimed[slot].fetch_sub(1);
    }
    ReleaseSRWLockExclusive(EntryLock(slot, i));
  }
}

uint32_t MarkNativeRecordsHistoryReset() {
  uint32_t flagged = 0;
  for (NativeFeatureRecord& record : NativeFeatures.records) {
    if (record.in_use == 0) continue;
    record.history_reset_pending = 1;
    ++flagged;
  }
  return flagged;
}

}  // namespace qvn
