// Route contracts and readiness: the Upstream contract (building it, completeness, equality), the
// two-observation prover with its parked contract, the readiness classification of a unified
// neural frame, and the memory of the game's last valid motion-vector scale.
//
// Upstream work replaces the game's colour input before the game's own DLSS reads it, so it starts
// only on a contract that held still over two observations; what an observation is (one per
// display epoch, one per native evaluation) is the caller's choice. A contract on which Upstream
// work failed is parked: it is refused until the caller, seeing a different contract, clears it.
//
// Platform-neutral and lock-free; callers hold the lock that guards the prover (GpuLock for the
// Direct3D 12 records, the Direct3D 11 contract lock for the cookies).
#pragma once

#include <cstdint>

#include "control/upstream_contract.h"
#include "ngx/features/native_sr_capture.h"

namespace qvn {

// The answers of ProveUpstreamContract.
enum UpstreamProofState : uint32_t {
  kUpstreamProofIncomplete = 0,
  kUpstreamProofUnproven = 1,  // a new candidate, or one not yet seen twice
  kUpstreamProofProvenNow = 2,  // answered once per candidate
  kUpstreamProofProvenEarlier = 3,
  kUpstreamProofParked = 4,
};

// Device, colour resource, colour width and height, render and output sizes and work percent are
// all non-zero.
bool IsUpstreamContractComplete(const UpstreamContract& contract);
// Every field but the colour resource pointer is equal: a colour resource re-created with the same
// description, or two identical buffers used in turn, keep the contract.
bool UpstreamContractEquals(const UpstreamContract& a, const UpstreamContract& b);

// The contract of an evaluate: `device` is the route's device, the colour facts come from the
// colour resource's description, the sizes, origin and quality from the capture, the create flags
// from the record, and the live work percent is clamped to 10..150.
UpstreamContract BuildUpstreamContract(ID3D12Device* device, uint64_t color_width, uint32_t color_height,
                                       uint32_t color_format, const NativeEvaluateCapture& capture,
                                       const NativeFeatureRecord& record, int32_t live_work_percent);

// One observation of `contract`: an UpstreamProofState. An incomplete contract changes nothing; one
// equal to the valid parked contract is refused before the candidate is looked at.
uint32_t ProveUpstreamContract(UpstreamContractProver* prover, const UpstreamContract& contract);
// Parks `failed` (copied); the candidate and its count stay.
void ParkUpstreamContract(UpstreamContractProver* prover, const UpstreamContract& failed);
// Zeroes the parked contract and its flag; the candidate and its count stay.
void ClearParkedUpstreamContract(UpstreamContractProver* prover);
// Zeroes every field.
void ResetUpstreamContractProver(UpstreamContractProver* prover);

// Codes of RouteReadiness: 0 ready, otherwise the first check that failed.
enum RouteReadiness : uint32_t {
  kRouteReady = 0,
  kRouteUnknownRoute = 1,
  kRouteIncoherentEndpoint = 2,
  kRouteEndpointIdentityUnproven = 3,
  kRouteEndpointIdentityMismatch = 4,
  kRouteMissingColor = 5,
  kRouteMissingOutput = 6,
  kRouteMissingDepth = 7,
  kRouteMissingMotion = 8,
  kRouteInsufficientDepthConfidence = 9,
  kRouteInsufficientMotionConfidence = 10,
  kRouteUnknownDepthConvention = 11,
  kRouteInvalidDimensions = 12,
  kRouteAspectMismatch = 13,
  kRouteNonzeroOutputOrigin = 14,
  kRouteDepthRectMismatch = 15,
  kRouteMotionRectMismatch = 16,
  kRouteInvalidMotionScale = 17,
};

// The frame's readiness without its endpoint: negotiation, inputs, confidences (a
// negotiated-synthetic route takes medium depth confidence, every other route needs high), depth
// convention, dimensions, aspect, output origin, guide rectangles, motion scale.
uint32_t ClassifyRouteReadiness(const UnifiedNeuralFrame& frame);
// The above, then endpoint identity proven, endpoint coherent, endpoint identity matching.
uint32_t ClassifyRouteReadinessWithEndpoint(const UnifiedNeuralFrame& frame);

// Updates the record's motion-scale memory from the evaluate capture: both scale keys read store
// the scale with the capture's sizes and quality; otherwise a change of any of those five forgets
// it.
void RememberGameMotionScale(NativeFeatureRecord* record, const NativeEvaluateCapture& capture);

}  // namespace qvn
