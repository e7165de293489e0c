/*
 * Decides whether Upstream work may start and whether a frame can be routed. An evaluate's capture
 * and record become a contract, and the prover compares it first with the parked contract and then
 * with its candidate. The prover's state lives in the caller's struct, so successive observations
 * must pass the same one. The readiness checks only read the frame, while the motion-scale memory
 * is kept in the native record between evaluates.
 */
#include "control/route_contracts.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qvn {

bool IsUpstreamContractComplete(const UpstreamContract& c) {
  // Format, origin, quality and create flags are not tested, so zero is accepted in them.
  return c.device != nullptr && c.color != nullptr && c.color_width != 0 && c.color_height != 0 &&
         c.render_width != 0 && c.render_height != 0 && c.output_width != 0 && c.output_height != 0 &&
         c.work_percent != 0;
}

bool UpstreamContractEquals(const UpstreamContract& a, const UpstreamContract& b) {
  return a.device == b.device && a.color_width == b.color_width && a.color_height == b.color_height &&
         a.color_format == b.color_format && a.render_width == b.render_width &&
         a.render_height == b.render_height && a.output_width == b.output_width &&
         a.output_height == b.output_height && a.color_origin_x == b.color_origin_x &&
         a.color_origin_y == b.color_origin_y && a.quality == b.quality &&
         a.native_create_flags == b.native_create_flags && a.work_percent == b.work_percent;
}

UpstreamContract BuildUpstreamContract(ID3D12Device* device, uint64_t color_width, uint32_t color_height,
                                       uint32_t color_format, const NativeEvaluateCapture& capture,
                                       const NativeFeatureRecord& record, int32_t live_work_percent) {
  UpstreamContract c{};
  c.device = device;
  c.color = capture.color;
  c.color_width = color_width;
  c.color_height = color_height;
  c.color_format = color_format;
  c.render_width = capture.render_width;
  c.render_height = capture.render_height;
  c.output_width = capture.output_width;
  c.output_height = capture.output_height;
  c.color_origin_x = capture.color_base_x;
  c.color_origin_y = capture.color_base_y;
  c.quality = capture.quality;
  c.native_create_flags = record.create_flags;
  // Clamped while still signed, so -5 gives 10 and 400 gives 150. The result is never 0 and passes
  // the completeness test.
  c.work_percent = static_cast<uint32_t>(std::clamp(live_work_percent, 10, 150));
  return c;
}

// Observing A, A, A answers unproven, proven now, proven earlier. A, B, A, B stays unproven
// throughout, because each change replaces the candidate and restarts its count at 1.
uint32_t ProveUpstreamContract(UpstreamContractProver* prover, const UpstreamContract& contract) {
  if (prover == nullptr || !IsUpstreamContractComplete(contract)) return kUpstreamProofIncomplete;
  if (prover->parked_valid && UpstreamContractEquals(contract, prover->parked)) return kUpstreamProofParked;
  if (prover->candidate_valid && UpstreamContractEquals(contract, prover->candidate)) {
    // The count stops at its maximum, since wrapping to 0 would make a proven contract unproven
    // again.
    if (prover->match_count != std::numeric_limits<uint32_t>::max()) ++prover->match_count;
    if (prover->match_count < 2) return kUpstreamProofUnproven;
    if (prover->proof_reported) return kUpstreamProofProvenEarlier;
    prover->proof_reported = 1;
    return kUpstreamProofProvenNow;
  }
  // Only a changed contract is stored. A match leaves the candidate as it is, so its colour
  // pointer remains the one from the first observation even when later ones bring another
  // resource.
  prover->candidate = contract;
  prover->candidate_valid = 1;
  prover->proof_reported = 0;
  prover->match_count = 1;
  return kUpstreamProofUnproven;
}

void ParkUpstreamContract(UpstreamContractProver* prover, const UpstreamContract& failed) {
  if (prover == nullptr) return;
  prover->parked = failed;
  prover->parked_valid = 1;
}

// Because the candidate survives, a contract that was proven, parked and then cleared answers
// proven earlier at its next observation, not proven now, as long as it is still the candidate.
void ClearParkedUpstreamContract(UpstreamContractProver* prover) {
  if (prover == nullptr) return;
  prover->parked = UpstreamContract{};
  prover->parked_valid = 0;
}

void ResetUpstreamContractProver(UpstreamContractProver* prover) {
  // Zero bytes lower both valid flags, so the next complete contract becomes a new candidate with
  // a count of 1.
  if (prover != nullptr) std::memset(static_cast<void*>(prover), 0, sizeof(*prover));
}

// The order of the tests decides the answer when several things are wrong, and it does not follow
// the numeric order of the codes. A frame with no depth input and a zero render width reports
// kRouteMissingDepth.
uint32_t ClassifyRouteReadiness(const UnifiedNeuralFrame& f) {
  if (f.route_negotiation == kRouteNegotiationNone) return kRouteUnknownRoute;
  if (!f.inputs[kFrameInputColor].present) return kRouteMissingColor;
  if (!f.inputs[kFrameInputOutput].present) return kRouteMissingOutput;
  if (!f.inputs[kFrameInputDepth].present) return kRouteMissingDepth;
  if (!f.inputs[kFrameInputMotion].present) return kRouteMissingMotion;
  // Only the depth threshold depends on the route: medium depth confidence passes a
  // negotiated-synthetic route and fails the others. Motion needs medium on every route.
  const uint32_t depth_needed =
      f.route_negotiation == kRouteNegotiationNegotiatedSynthetic ? kGuideConfidenceMedium : kGuideConfidenceHigh;
  if (f.inputs[kFrameInputDepth].confidence < depth_needed) return kRouteInsufficientDepthConfidence;
  if (f.inputs[kFrameInputMotion].confidence < kGuideConfidenceMedium) return kRouteInsufficientMotionConfidence;
  if (!f.depth_convention_known) return kRouteUnknownDepthConvention;
  if (f.render_width == 0 || f.render_height == 0 || f.output_width == 0 || f.output_height == 0) {
    return kRouteInvalidDimensions;
  }
  if (!f.aspect_ratio_agrees) return kRouteAspectMismatch;
  if (!f.output_origin_zero) return kRouteNonzeroOutputOrigin;
  if (!f.depth_rect_matches) return kRouteDepthRectMismatch;
  if (!f.motion_rect_matches) return kRouteMotionRectMismatch;
  if (!f.motion_scale_valid) return kRouteInvalidMotionScale;
  return kRouteReady;
}

uint32_t ClassifyRouteReadinessWithEndpoint(const UnifiedNeuralFrame& f) {
  // A frame fault hides any endpoint fault, so the endpoint codes appear only for a frame that is
  // otherwise ready.
  const uint32_t code = ClassifyRouteReadiness(f);
  if (code != kRouteReady) return code;
  if (!f.endpoint_proven) return kRouteEndpointIdentityUnproven;
  if (!f.endpoint_coherent) return kRouteIncoherentEndpoint;
  if (!f.endpoint_same_device) return kRouteEndpointIdentityMismatch;
  return kRouteReady;
}

void RememberGameMotionScale(NativeFeatureRecord* record, const NativeEvaluateCapture& c) {
  if (record == nullptr) return;
  GameMotionScaleMemory& m = record->motion_scale_memory;
  // One key alone counts as no reading, so a stored pair is never mixed from two evaluates.
  if (c.motion_scale_x_present && c.motion_scale_y_present) {
    m = GameMotionScaleMemory{c.motion_scale_x, c.motion_scale_y, c.render_width, c.render_height,
                              c.output_width,   c.output_height,  c.quality,      1};
    return;
  }
  // Without both keys the memory lasts only while the setup is unchanged. A scale stored at a
  // 1280x720 render size survives further 1280x720 captures and is dropped at the first 1920x1080
  // one.
  if (m.valid && (m.render_width != c.render_width || m.render_height != c.render_height ||
                  m.output_width != c.output_width || m.output_height != c.output_height || m.quality != c.quality)) {
    m = GameMotionScaleMemory{};
  }
}

}  // namespace qvn
