// The native features the program tracks: one NativeFeatureRecord for every super-resolution
// (feature 1) or ray-reconstruction (feature 13) feature a game created through a Direct3D 12
// provider slot, keyed by (provider slot, native handle), sixteen of them in the process-wide
// NativeFeatureTable; the Frame Generation handle registration; and the small shared rules of the
// interceptors: the provider-entry pick, the soft-failure result set and the standalone failure
// stages.
//
// Records and the generation counter are written only under GpuLock. The two mirrors (handle and
// slot + 1 per record index) are written with atomic exchanges and read without a lock, so the
// interceptors can classify a handle before deciding whether to take GpuLock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "control/feeder_interop.h"
#include "control/upstream_contract.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/ngx_abi.h"

namespace qvn {

constexpr size_t kNativeFeatureRecordCount = 16;

// Why the standalone neural path of a record was disabled.
enum StandaloneFailureStage : uint32_t {
  kStandaloneStageNone = 0,
  kStandaloneStageUnsupportedCreateContract = 1,
  kStandaloneStageDeviceLookup = 2,
  kStandaloneStageCodecAcquisition = 3,
  kStandaloneStageFeature18Create = 4,
  kStandaloneStageInputEncode = 5,
  kStandaloneStageOutputPreserve = 6,
  kStandaloneStageFeature18Evaluate = 7,
  kStandaloneStageOutputDecode = 8,
  kStandaloneStageInvalidFeederMarker = 9,
};
const char* StandaloneFailureStageName(uint32_t stage);
// The game's quality mode as the log names it: "Performance", "Balanced", "Quality",
// "Ultra Performance", "Ultra Quality", "DLAA" for 0..5, else "Unknown".
const char* NativeGameModeName(uint32_t quality);

struct NativeFeatureRecord {
  uint64_t provider_slot;
  NVSDK_NGX_Handle* native_handle;
  int32_t feature_type;
  uint64_t claim_generation;
  uint64_t evaluated_generation;
  uint64_t evaluate_epoch;
  uint32_t epoch_outcome;
  void* live_neural_graph;  // the feature-18 owner handle serving this record; null when none
  uint8_t released;
  uint32_t create_width, create_height, create_out_width, create_out_height, create_quality;
  uint8_t uniform_scale;
  uint8_t quality_valid;
  uint8_t adopted_at_evaluate;
  FeederInteropMarker interop_marker;
  uint8_t legacy_exact;
  uint8_t native_d3d11_ingress;
  uint8_t feeder_epoch_gate_valid;
  uint64_t feeder_epoch_gate_display_epoch;
  uint8_t abi2_gate_valid;
  uint64_t abi2_gate_display_epoch;
  uint8_t abi2_source_frame_valid;
  uint32_t abi2_source_frame_id;
  uint8_t abi2_ordinal0_seen;
  uint8_t abi2_ordinal1_processed;
  uint32_t marker_mismatch_count;
  GameMotionScaleMemory motion_scale_memory;  // RememberGameMotionScale
  ColorSubrectOriginMemory color_subrect_origin;  // CaptureColorSubrectOrigin
  UpstreamContractProver upstream_prover;
  // The display epoch of the feeder insertion proof's last step.
  uint8_t feeder_proof_epoch_seen;
  int64_t feeder_proof_epoch;
  void* graph_device;
  uint32_t guide_render_width, guide_render_height;
  uint32_t graph_display_width, graph_display_height;
  uint32_t graph_work_width, graph_work_height;
  uint32_t graph_work_percent;
  int32_t graph_private_quality;
  uint32_t graph_configured_percent;
  uint32_t graph_placement;
  // The Upstream graph's creation proof: the initialisation ticket of the list that recorded the
  // create (0 when none) and whether its fence has completed (evaluations run only then).
  uint64_t initialization_ticket_id;
  uint8_t initialization_complete;
  // The last Upstream frame was a direct Upstream frame (no colour work after the game's DLSS).
  uint8_t direct_upstream;
  uint8_t placement_log_valid;
  uint32_t placement_log_decision;
  uint32_t placement_log_reason;
  uint32_t last_working_percent;
  uint32_t last_working_display_width, last_working_display_height;
  void* last_working_device;
  int32_t guide_quality;
  uint32_t creation_node_mask, visibility_node_mask;
  uint32_t create_flags;
  uint8_t create_flags_valid;
  uint8_t contract_logged;
  uint8_t accepted_logged;
  uint8_t rejection_latched;
  uint8_t suspended;
  uint32_t settings_generation_seen;
  const char* skip_reason_pre;
  const char* skip_reason_post;
  uint32_t skip_count;
  uint8_t history_reset_pending;
  uint8_t disabled;
  uint8_t explicit_retry;
  uint32_t retry_epoch;
  uint32_t disable_stage;
  uint8_t in_use;
};

// What a record keeps of the create that made its feature ("Width", "Height", "OutWidth",
// "OutHeight", "PerfQualityValue", the node masks and "DLSS.Feature.Create.Flags"), or of the
// evaluate an adoption detected in its place.
struct NativeCreateContract {
  uint32_t width, height, out_width, out_height, quality;
  uint8_t uniform_scale;
  uint8_t quality_valid;
  uint8_t adopted_at_evaluate;
  uint32_t creation_node_mask, visibility_node_mask;
  uint32_t flags;
  uint8_t flags_valid;
};

struct NativeFeatureTable {
  NativeFeatureRecord records[kNativeFeatureRecordCount];
  std::atomic<uint64_t> mirror_handles[kNativeFeatureRecordCount];
  std::atomic<uint32_t> mirror_slots[kNativeFeatureRecordCount];  // provider slot + 1, 0 = empty
  // The claim generation of the record whose handle the entry holds: written before the handle,
  // left in place when the entry is cleared.
  std::atomic<uint64_t> mirror_generations[kNativeFeatureRecordCount];
  // The claim generation of the last record of each index that a release of its handle retired
  // (GpuLock): tells a release that waited for the lock a double release from an adoption that
  // was undone meanwhile.
  uint64_t released_generations[kNativeFeatureRecordCount];
  // Bit i is set while mirror entry i may hold a handle: raised before the entry is published and
  // lowered after it is cleared (both under GpuLock), so a reader visits only these entries.
  std::atomic<uint32_t> mirror_occupied;
  uint64_t generation;
  std::atomic<uint32_t> disabled_count;
  std::atomic<uint32_t> explicit_retry_count;
  std::atomic<uint32_t> last_disable_stage;
};

extern NativeFeatureTable NativeFeatures;
// Bumped by the overlay's explicit retry and the per-pass history reset.
extern std::atomic<uint32_t> StandaloneRetryEpoch;
// The outcome word of the last evaluate epoch, published for the frame bookkeeping.
extern std::atomic<uint32_t> LastNativeEpochOutcome;

// The in-use record with this key, else the first free record claimed for it (starting clean),
// else null. Caller holds GpuLock.
NativeFeatureRecord* FindOrClaimNativeFeatureRecord(size_t slot, const NVSDK_NGX_Handle* handle);
// The in-use record with this key, or null. Caller holds GpuLock.
NativeFeatureRecord* FindNativeFeatureRecord(size_t slot, const NVSDK_NGX_Handle* handle);
// Any other in-use record (another slot or handle) has a live neural graph. Caller holds GpuLock.
bool OtherRecordHoldsNeuralGraph(size_t slot, const NVSDK_NGX_Handle* handle);
void AdvanceNativeRecordEpoch(NativeFeatureRecord* record);
// Lock-free: whether a mirror entry holds the handle with slot + 1 (here), or only under another
// non-zero slot (elsewhere). The handle is not null.
struct MirrorTracking {
  bool here;
  bool elsewhere;
};
MirrorTracking ClassifyNativeRecordMirrors(size_t slot, const NVSDK_NGX_Handle* handle);
// Lock-free: a mirror entry holds the handle with slot + 1. A null handle is never tracked.
bool IsStandaloneTrackedHandle(size_t slot, const NVSDK_NGX_Handle* handle);
// Lock-free: the mirror entry holding the handle with slot + 1 and the claim generation of its
// record, read consistently; generation 0 when there is none (a null handle never has one).
struct TrackedClaim {
  size_t index;
  uint64_t generation;
};
TrackedClaim FindTrackedClaim(size_t slot, const NVSDK_NGX_Handle* handle);
// Whether a release retired the record of this claim. Caller holds GpuLock.
bool WasTrackedClaimReleased(const TrackedClaim& claim);
// The record still serves the feature it was claimed for: in use, with the key and the claim
// generation (a release, or a release and a new claim, on this thread may have intervened).
// Caller holds GpuLock.
bool NativeRecordHoldsClaim(const NativeFeatureRecord* record, size_t slot, const NVSDK_NGX_Handle* handle,
                            uint64_t claim_generation);
// Clears the record's mirror entries (atomic exchanges).
void ClearNativeRecordMirrors(const NativeFeatureRecord* record);
// Notes that a release of the record's handle retired it, then clears its mirror entries.
void ClearNativeRecordMirrorsAtRelease(const NativeFeatureRecord* record);
// Zeroes the record (in use cleared); its mirror entries must be cleared already.
void ZeroNativeFeatureRecord(NativeFeatureRecord* record);
// Sets the history-reset request of every record in use; returns how many were flagged. The
// caller holds GpuLock or SettingsLock.
uint32_t MarkNativeRecordsHistoryReset();
void DisableStandalonePathAtStage(NativeFeatureRecord* record, uint32_t stage, bool explicit_retry);
// The record's feature is an external producer's: it carries a valid interop marker, or it is
// legacy exact.
inline bool IsFeederRecord(const NativeFeatureRecord& record) {
  return record.interop_marker.status == kFeederMarkerValid || record.legacy_exact != 0;
}
// Writes the contract into the record's fields.
void StoreNativeCreateContract(NativeFeatureRecord* record, const NativeCreateContract& contract);
// Fills a record that a create, or an adoption at an evaluate, has just claimed: the feature type,
// the contract, the interop marker as parsed; legacy exact when there is no marker while an
// external feeder transport is present; native D3D11 ingress when "QVN.NativeD3D11Ingress" reads 1
// (unsigned) from the parameters.
void FillClaimedNativeRecord(NativeFeatureRecord* record, int32_t feature_type, const NativeCreateContract& contract,
                             const FeederInteropMarker& marker, const NVSDK_NGX_Parameter* parameters);

// The genuine Evaluate (kind 1) or Evaluate_C (kind 3) function of a slot; null otherwise.
inline void* PickProviderEntry(size_t slot, uint32_t kind) {
  if (kind != kNgxEntryCodeEvaluate && kind != kNgxEntryCodeEvaluateC) return nullptr;
  return PickGenuineEvaluate(slot, kind);
}

// Frame Generation handles: registers `handle` for `slot` (true when it already is); false for a
// slot above 7, a null handle or a full slot.
bool RegisterFrameGenerationHandle(size_t slot, const NVSDK_NGX_Handle* handle);
// Clears every entry of the slot holding the handle, each under its lock, resetting its sequence.
void UnregisterFrameGenerationHandle(size_t slot, const NVSDK_NGX_Handle* handle);

}  // namespace qvn
