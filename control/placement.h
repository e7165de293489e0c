// Where the neural passes of an augmented native DLSS evaluate run: before the game's DLSS on the
// render-resolution input (Upstream) or after it on the resolved output. The user's placement mode
// decides, and in Auto the decision is made here per evaluate: Upstream only for a proven
// insertion behind the external DLSS5-Feeder, every native source on the resolved output. Also the
// small name tables the routing code and its logs share.
//
// A placement has one representation throughout: the Placement values below, which are also what
// EffectivePlacement publishes (0 resolved output, 1 Upstream, 3 the Present route produced the
// frame). The record's last decision keeps the same value.
//
// Platform-neutral. The two facts of the colour resource that need Direct3D 12 (its shape, through
// the geometry describer, and its device, through ResourceDeviceLookup) come through seams the
// Windows side installs. Called under GpuLock; the process-wide words are atomics the overlay reads
// without the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/feeder_interop.h"
#include "control/upstream_contract.h"
#include "platform/ngx_abi.h"

namespace qvn {

struct NativeFeatureRecord;
struct NativeEvaluateCapture;

enum PlacementModeValue : int32_t {
  kPlacementModeUpscaled = 0,
  kPlacementModeUpstream = 1,
  kPlacementModeAuto = 2,
};
// The live neural_placement_mode, read atomically; any other stored value reads as Upscaled.
int32_t ReadPlacementMode();

enum Placement : uint32_t {
  kPlacementResolvedOutput = 0,
  kPlacementUpstream = 1,
  kPlacementPresent = 3,  // written only by the Present route
};

enum PlacementReason : uint32_t {
  kPlacementReasonManualUpscaled = 0,
  kPlacementReasonManualUpstream = 1,
  kPlacementReasonNativeSrUpstreamReady = 2,
  kPlacementReasonRayReconstructionResolved = 3,
  kPlacementReasonExternalFeederResolved = 4,
  kPlacementReasonUniversalFeedResolved = 5,
  kPlacementReasonSyntheticIngressResolved = 6,
  kPlacementReasonLateAdoptedSrResolved = 7,
  kPlacementReasonUpstreamContractIncomplete = 8,
  kPlacementReasonUpstreamColorRejected = 9,
  kPlacementReasonRuntimeUnavailable = 10,
  kPlacementReasonCompetingProvider = 11,
  kPlacementReasonRetainUpstreamTransient = 12,
  kPlacementReasonPresentFallback = 13,
  kPlacementReasonResolvedOutputFallback = 14,
  kPlacementReasonExternalFeederObserving = 15,
  kPlacementReasonExternalFeederUpstreamProven = 16,
  kPlacementReasonExternalFeederUpstreamFallback = 17,
  kPlacementReasonExternalFeederAbi2Resolved = 18,
  kPlacementReasonNativeSrResolvedBaseline = 19,
};

// The published placement (a Placement value).
extern std::atomic<uint32_t> EffectivePlacement;
// 0 nothing seen yet, 1 a source Upstream can work on was seen, -1 only an incompatible feeder
// contract so far (moves to -1 only from 0).
extern std::atomic<int32_t> UpstreamCompatibleSource;
// Auto decisions made in this process.
extern std::atomic<int32_t> AutoPlacementDecisionCount;

// The device of a resource, no reference kept (null when it has none or cannot be asked).
using ResourceDeviceFn = ID3D12Device* (*)(ID3D12Resource* resource);
extern std::atomic<ResourceDeviceFn> ResourceDeviceLookup;

// ---- Decisions ----

// The source a placement decision works on (a FeedSource, control/feeder_interop.h): the
// ClassifyFeedSource of the record's feature type, its valid marker and its feeder-transport flag,
// the marker and the flag counting only when feeder-marked (the capture's feeder-marked byte when
// the capture is complete and given, else the record's own valid marker or transport flag). None
// without a record.
FeedSource DecisionFeedSource(const NativeFeatureRecord* record, const NativeEvaluateCapture* capture, bool captured);

// The capture's colour is bound through "Color" and/or "DLSS.Input.Color" (one resource), its
// subrect fits 32 bits, and it is a readable Texture2D covering origin + render size.
bool IsUpstreamColorReady(const NativeEvaluateCapture& capture);

// The process-wide words a decision reads besides the live settings (the Windows side fills them
// from AddonInitState, NeuralPipelineArmed, LatchedCompetingProvider and DisplayEpoch).
struct PlacementWorld {
  uint32_t addon_init_state;  // 2 ready
  uint32_t pipeline_armed;
  uint32_t competing_provider;
  int64_t display_epoch;
};

// DecideAutoPlacement's body over a given world (platform-neutral).
bool DecidePlacement(const PlacementWorld& world, NativeFeatureRecord* record, const NativeEvaluateCapture* capture,
                     bool captured, bool adopted_now, const FeederContractKeys* keys, uint32_t marker_status,
                     bool* genuine_only);

// Whether this evaluate runs on the Upstream route. `*genuine_only` is cleared on entry; it comes
// back set in Auto when an external-feeder source cannot be served this frame (the caller then
// forwards the genuine call untouched). Auto decisions are published in EffectivePlacement and
// logged; the record's prover advances at most once per display epoch. The command list is not
// used. Caller holds GpuLock. Windows only (control/placement_win.cpp).
bool DecideAutoPlacement(NativeFeatureRecord* record, const NativeEvaluateCapture* capture, bool captured,
                         bool adopted_now, ID3D12GraphicsCommandList* command_list, const FeederContractKeys* keys,
                         uint32_t marker_status, bool* genuine_only);

// ---- Names ----

const char* PlacementReasonName(uint32_t reason);  // above 19: the name of 14
// These five use only the low 8 bits of their argument.
const char* FeedSourceName(uint32_t source);
const char* GuideConfidenceName(uint32_t confidence);
const char* GuideSourceKindName(uint32_t kind);
const char* RouteNegotiationName(uint32_t negotiation);
const char* RouteReadinessName(uint32_t code);
const char* PresentSourceArbitrationName(uint32_t arbitration);

// Tests only: the decision counter and the process-wide words back to 0.
void ResetPlacementStateForTesting();

}  // namespace qvn
