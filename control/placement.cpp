/*
 * Chooses between Upstream and resolved-output placement for a native evaluate. DecidePlacement
 * classifies the source, notes whether it could work Upstream and returns early for the manual
 * modes. In Auto, an external feeder goes through ProveFeederInsertion, Decide ranks the resulting
 * flags against the runtime state, and PublishAndLog stores the outcome and throttles the log.
 * Proof progress lives in the feature record and carries over between calls; Auto reaches Upstream
 * only through a proven external feeder.
 */
#include "control/placement.h"

#include "control/readable_texture.h"
#include "control/route_contracts.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/geometry/dimension_aliases.h"

namespace qvn {

std::atomic<uint32_t> EffectivePlacement{0};
// 0 until a source has told, 1 once an Upstream-capable source was seen, -1 while only an
// incapable feeder was.
std::atomic<int32_t> UpstreamCompatibleSource{0};
// Counts Auto decisions only, and paces the log in PublishAndLog.
std::atomic<int32_t> AutoPlacementDecisionCount{0};
// While this is null, no device can be found for the colour resource, so a feeder contract cannot
// take a proving step.
std::atomic<ResourceDeviceFn> ResourceDeviceLookup{nullptr};

namespace {

constexpr uint32_t kFeatureSuperResolution = 1;
constexpr uint32_t kFeatureRayReconstruction = 13;

bool MarkerValid(const FeederInteropMarker& m) { return m.status == kFeederMarkerValid; }

// A valid DL5F marker of ABI 1 with cadence 1: the feeder contract Upstream can work on.
bool Abi1FeederMarker(const FeederInteropMarker& m) {
  return MarkerValid(m) && m.provider_tag == kInteropTagExternalFeeder && m.abi_version == 1 &&
         m.evaluate_cadence == 1;
}

// The record's accepted marker against this evaluate's keys (a complete ABI-1 tuple equal to it).
bool MatchesEvaluateKeys(const FeederInteropMarker& accepted, const FeederContractKeys* keys) {
  return keys != nullptr && MatchesAcceptedFeederMarker(accepted, *keys);
}

// Upstream can work on an external-feeder source: the record was taken on the feeder's transport,
// or carries a valid DL5F ABI-1 marker.
bool FeederUpstreamCapable(const NativeFeatureRecord& record) {
  return record.legacy_exact != 0 || Abi1FeederMarker(record.interop_marker);
}

// Other sources, such as none or the universal feed, leave the word unchanged.
void NoteCompatibleSource(const NativeFeatureRecord& record, uint32_t source) {
  if (source == kFeedSourceNativeSuperResolution || source == kFeedSourceNativeRayReconstruction) {
    UpstreamCompatibleSource.store(1);
  } else if (source == kFeedSourceExternalFeeder) {
    if (FeederUpstreamCapable(record)) {
      UpstreamCompatibleSource.store(1);
    } else {
      // Only an untouched 0 becomes -1, so an earlier capable source is not overwritten. A capable
      // source seen later still turns -1 into 1.
      int32_t expected = 0;
      UpstreamCompatibleSource.compare_exchange_strong(expected, -1);
    }
  }
}

// The colour readiness of this evaluate, asked of the describer at most once per decision.
struct ColorReadiness {
  const NativeEvaluateCapture* capture;
  // -1 means not asked yet; 0 and 1 are the remembered answer.
  int8_t known = -1;
  bool Ready() {
    if (known < 0) known = capture != nullptr && IsUpstreamColorReady(*capture) ? 1 : 0;
    return known == 1;
  }
};

// What ProveFeederInsertion found. All flags stay false when the source is not an external feeder,
// and Decide then ignores them.
struct ProofFlags {
  bool abi2 = false;
  bool equals_parked = false;
  bool proven = false;
  // The feeder's own call is to be forwarded with nothing allocated for it this frame.
  bool genuine_only = false;
};

UpstreamContract BuildContract(const NativeFeatureRecord& record, const NativeEvaluateCapture& capture,
                               ID3D12Device* device) {
  const DescribeResourceFn describe = ResourceDescriber.load();
  ResourceShape shape{};
  // A missing describer, a null colour or a failed description gives a zeroed shape, so no partly
  // filled values enter the contract.
  if (describe == nullptr || capture.color == nullptr || !describe(capture.color, &shape)) shape = ResourceShape{};
  return BuildUpstreamContract(device, shape.width, shape.height, shape.format, capture, record,
                               ReadNeuralWorkPercent());
}

// The state of this display epoch's step when it was already taken: read back from the prover.
uint32_t ReadBackProofState(const UpstreamContractProver& p, const UpstreamContract& c) {
  // Parked is tested first, so a contract that is both parked and the proven candidate reads as
  // parked. A proof reported for a different candidate does not count for this contract.
  if (p.parked_valid && UpstreamContractEquals(p.parked, c)) return kUpstreamProofParked;
  if (p.proof_reported && p.candidate_valid && UpstreamContractEquals(p.candidate, c)) {
    return kUpstreamProofProvenEarlier;
  }
  return kUpstreamProofUnproven;
}

ProofFlags ProveFeederInsertion(const PlacementWorld& world, NativeFeatureRecord& record,
                                const NativeEvaluateCapture* capture, bool captured, const FeederContractKeys* keys,
                                uint32_t marker_status, ColorReadiness& color) {
  ProofFlags f;
  const FeederInteropMarker& marker = record.interop_marker;
  f.abi2 = MarkerValid(marker) && marker.abi_version == 2;
  const bool transport = record.legacy_exact != 0;
  // A record with neither the feeder transport nor a usable ABI-1 marker cannot be proved. An
  // ABI-2 marker leaves here with only abi2 set.
  if (!transport && !Abi1FeederMarker(marker)) return f;
  // On the transport the evaluate must carry no marker at all; otherwise its keys must equal the
  // marker the record accepted.
  const bool matches =
      transport ? marker_status == kFeederMarkerAbsent : MatchesEvaluateKeys(marker, keys);

  // Neither outcome here steps the prover or records the epoch, so a later complete call in the
  // same display epoch can still take the step.
  if (!captured || capture == nullptr || !color.Ready()) {
    if (record.live_neural_graph != nullptr && record.graph_placement == kPlacementUpstream &&
        record.upstream_prover.proof_reported) {
      f.proven = true;  // the Upstream graph survives a transient contract
    } else {
      f.genuine_only = true;
    }
    return f;
  }
  const ResourceDeviceFn lookup = ResourceDeviceLookup.load();
  // The device is looked up only for matching keys. A mismatch or an unknown device means
  // observing, and the prover is left untouched.
  ID3D12Device* device = matches && lookup != nullptr ? lookup(capture->color) : nullptr;
  if (!matches || device == nullptr) {
    f.genuine_only = true;
    return f;
  }
  const UpstreamContract contract = BuildContract(record, *capture, device);

  UpstreamContractProver& prover = record.upstream_prover;
  uint32_t state;
  // The prover steps at most once per display epoch, so several evaluates in one frame cannot pass
  // for several matching frames. Calls in epochs 7, 7 and 8 step it at the first 7 and at 8; the
  // second 7 only reads back. The seen flag is needed because an epoch number alone cannot show
  // that no step was taken yet.
  if (record.feeder_proof_epoch_seen && record.feeder_proof_epoch == world.display_epoch) {
    state = ReadBackProofState(prover, contract);
  } else {
    record.feeder_proof_epoch_seen = 1;
    record.feeder_proof_epoch = world.display_epoch;
    state = ProveUpstreamContract(&prover, contract);
  }
  if (state != kUpstreamProofParked && prover.parked_valid && !UpstreamContractEquals(prover.parked, contract)) {
    ClearParkedUpstreamContract(&prover);  // a changed contract may be proved again
  }
  // Exactly one of these three flags is true from here on: the two states exclude each other and
  // genuine_only is what remains.
  f.equals_parked = state == kUpstreamProofParked;
  f.proven = state == kUpstreamProofProvenNow || state == kUpstreamProofProvenEarlier;
  f.genuine_only = !f.equals_parked && !f.proven;

  // The switch is logged only by the step that completes the proof, and the observing line on each
  // unproven call. Parked and earlier-proven contracts stay silent.
  if (state == kUpstreamProofProvenNow) {
    WriteLogLine("DLSS5-Feeder insertion proven after two matching display epochs: native=%p %ux%u->%ux%u; Auto "
                 "switching from resolved-output to Upstream",
                 static_cast<void*>(record.native_handle), contract.render_width, contract.render_height,
                 contract.output_width, contract.output_height);
  } else if (state == kUpstreamProofUnproven) {
    WriteLogLine("DLSS5-Feeder insertion observe-only: native=%p %ux%u->%ux%u; genuine Feeder call forwarded with "
                 "no QVN allocation this frame",
                 static_cast<void*>(record.native_handle), contract.render_width, contract.render_height,
                 contract.output_width, contract.output_height);
  }
  return f;
}

struct Decision {
  uint32_t placement;
  uint32_t reason;
};

// The order of the tests is the priority, and the first match supplies the reason. An unavailable
// runtime or a competing provider therefore overrides even a proven feeder.
Decision Decide(const PlacementWorld& world, const NativeFeatureRecord* record, uint32_t source, bool adopted_now,
                const ProofFlags& proof) {
  const auto resolved = [](uint32_t reason) { return Decision{kPlacementResolvedOutput, reason}; };
  if (world.addon_init_state != 2 || world.pipeline_armed == 0) return resolved(kPlacementReasonRuntimeUnavailable);
  if (world.competing_provider != 0) return resolved(kPlacementReasonCompetingProvider);
  // Tested before the source, so ray reconstruction stays on the resolved output whatever feeds
  // it.
  if (record != nullptr && record->feature_type == static_cast<int32_t>(kFeatureRayReconstruction)) {
    return resolved(kPlacementReasonRayReconstructionResolved);
  }
  // All paths in this block give the resolved output; they differ only in the reason reported.
  if (source != kFeedSourceExternalFeeder) {
    if (source == kFeedSourceUniversalFeed) return resolved(kPlacementReasonUniversalFeedResolved);
    // Comes before the super-resolution test, because an adopted record can have that feature type
    // too and would otherwise be reported as the baseline.
    if (record != nullptr && (adopted_now || record->adopted_at_evaluate)) {
      return resolved(kPlacementReasonLateAdoptedSrResolved);
    }
    if (record != nullptr && record->feature_type == static_cast<int32_t>(kFeatureSuperResolution)) {
      return resolved(kPlacementReasonNativeSrResolvedBaseline);
    }
    return resolved(kPlacementReasonResolvedOutputFallback);
  }
  // ABI 2 and a parked contract outrank a proof, so neither can reach Upstream.
  if (proof.abi2) return resolved(kPlacementReasonExternalFeederAbi2Resolved);
  if (proof.equals_parked) return resolved(kPlacementReasonExternalFeederUpstreamFallback);
  if (proof.proven) return Decision{kPlacementUpstream, kPlacementReasonExternalFeederUpstreamProven};
  if (proof.genuine_only) return resolved(kPlacementReasonExternalFeederObserving);
  // Reached when no flag is set, for instance by an ABI-1 marker with cadence 2 and no feeder
  // transport.
  return resolved(kPlacementReasonExternalFeederResolved);
}

void PublishAndLog(NativeFeatureRecord* record, const NativeEvaluateCapture* capture, bool captured, bool adopted_now,
                   uint32_t source, const Decision& d, ColorReadiness& color) {
  // Published on each Auto decision, ahead of the log throttle below.
  EffectivePlacement.exchange(d.placement == kPlacementUpstream ? kPlacementUpstream : kPlacementResolvedOutput);
  const int32_t n = AutoPlacementDecisionCount.fetch_add(1) + 1;
  bool changed = false;
  if (record != nullptr) {
    const uint32_t flag = d.placement == kPlacementUpstream ? kPlacementUpstream : kPlacementResolvedOutput;
    // Change is tracked per record: its first decision, another placement or another reason.
    // Without a record nothing counts as changed.
    changed = !record->placement_log_valid || record->placement_log_decision != flag ||
              record->placement_log_reason != d.reason;
    if (changed) {
      record->placement_log_valid = 1;
      record->placement_log_decision = flag;
      record->placement_log_reason = d.reason;
    }
  }
  // The first eight decisions are logged, then only changes and every 1200th. An unchanged
  // decision 9 is silent, while 1200 and 2400 are written.
  if (n > 8 && !changed && n % 1200 != 0) return;
  const bool complete = captured && capture != nullptr;
  WriteLogLine("Auto placement #%ld: effective=%s reason=%s source=%s native=%p feature=%d contract=%s color=%s "
               "adopted=%s feeder=%s",
               static_cast<long>(n), d.placement == kPlacementUpstream ? "Upstream" : "Upscaled",
               PlacementReasonName(d.reason), FeedSourceName(source),
               record != nullptr ? static_cast<void*>(record->native_handle) : nullptr,
               record != nullptr ? static_cast<int>(record->feature_type) : -1, complete ? "complete" : "incomplete",
               complete && color.Ready() ? "upstream-ready" : "fallback", adopted_now ? "yes" : "no",
               source == kFeedSourceExternalFeeder || source == kFeedSourceUniversalFeed ? "yes" : "no");
}

}  // namespace

int32_t ReadPlacementMode() {
  const int32_t mode = LoadLiveInt(LiveSettings.neural_placement_mode);
  // Unknown values fall back to Upscaled, so callers have three modes to handle.
  return mode == kPlacementModeUpstream || mode == kPlacementModeAuto ? mode : kPlacementModeUpscaled;
}

FeedSource DecisionFeedSource(const NativeFeatureRecord* record, const NativeEvaluateCapture* capture, bool captured) {
  if (record == nullptr) return kFeedSourceNone;
  // A complete capture says whether this frame came from a feeder; otherwise the record decides.
  // Marker and transport are passed on only for a feeder call, so a marker left on the record does
  // not count for a plain game evaluate.
  const bool feeder = captured && capture != nullptr ? capture->feeder_frame != 0 : IsFeederRecord(*record);
  return ClassifyFeedSource(record->feature_type == static_cast<int32_t>(kFeatureSuperResolution),
                            record->feature_type == static_cast<int32_t>(kFeatureRayReconstruction),
                            feeder && MarkerValid(record->interop_marker), feeder && record->legacy_exact != 0,
                            record->interop_marker.provider_tag);
}

bool IsUpstreamColorReady(const NativeEvaluateCapture& c) {
  if (c.color == nullptr || c.color_key == nullptr) return false;
  // At least one of the two key names must have published the colour, and when both did they must
  // agree.
  if (!c.color_published_plain && !c.color_published_dlss) return false;
  if (c.color_published_plain && c.color_published_dlss && !c.color_keys_consistent) return false;
  // Summed in 64 bits so an overflow is seen: base 0xFFFFFFF0 plus width 1280 would wrap to 1264
  // in 32 bits and look like a small extent.
  const uint64_t right = static_cast<uint64_t>(c.color_base_x) + c.render_width;
  const uint64_t bottom = static_cast<uint64_t>(c.color_base_y) + c.render_height;
  if (right > 0xFFFFFFFFull || bottom > 0xFFFFFFFFull) return false;
  // The far edge is passed, not the render size: base 64 with width 1280 asks for 1344.
  return IsReadableTexture2D(c.color, static_cast<uint32_t>(right), static_cast<uint32_t>(bottom), false);
}

bool DecidePlacement(const PlacementWorld& world, NativeFeatureRecord* record, const NativeEvaluateCapture* capture,
                     bool captured, bool adopted_now, const FeederContractKeys* keys, uint32_t marker_status,
                     bool* genuine_only) {
  // Cleared first, so the early returns of the manual modes leave a defined value.
  if (genuine_only != nullptr) *genuine_only = false;
  const uint32_t source = DecisionFeedSource(record, capture, captured);
  // Runs before the mode is read, so compatibility is tracked in the manual modes too.
  if (record != nullptr) NoteCompatibleSource(*record, source);

  const int32_t mode = ReadPlacementMode();
  // Both manual modes return before PublishAndLog, so EffectivePlacement and the decision counter
  // keep the values of the last Auto decision.
  if (mode == kPlacementModeUpscaled) return false;
  if (mode == kPlacementModeUpstream) {
    // The dereference needs no null test: a null record classifies as no source, which makes the
    // left side true.
    return source != kFeedSourceExternalFeeder || FeederUpstreamCapable(*record);
  }

  // An incomplete capture is withheld, so readiness is then false without asking the describer.
  ColorReadiness color{captured ? capture : nullptr};
  ProofFlags proof;
  if (source == kFeedSourceExternalFeeder) {
    proof = ProveFeederInsertion(world, *record, capture, captured, keys, marker_status, color);
  }
  const Decision d = Decide(world, record, source, adopted_now, proof);
  PublishAndLog(record, capture, captured, adopted_now, source, d, color);
  // Reported as the proof found it, even when Decide chose another reason, such as an unavailable
  // runtime.
  if (genuine_only != nullptr) *genuine_only = proof.genuine_only;
  return d.placement == kPlacementUpstream;
}

// ---- Names ----

const char* PlacementReasonName(uint32_t reason) {
  // Indexed by the reason value, so entries must keep the order of the reason constants, and the
  // bound 19 below must grow with the table.
  static constexpr const char* kNames[] = {
      "manual-upscaled",
      "manual-upstream",
      "native-sr-upstream-ready",
      "ray-reconstruction-resolved-output",
      "external-feeder-resolved-output",
      "universal-feed-resolved-output",
      "synthetic-ingress-resolved-output",
      "late-adopted-sr-resolved-output",
      "upstream-contract-incomplete",
      "upstream-color-contract-rejected",
      "runtime-unavailable",
      "competing-provider",
      "retain-upstream-transient-contract",
      "present-fallback",
      "resolved-output-fallback",
      "external-feeder-observing",
      "external-feeder-upstream-proven",
      "external-feeder-upstream-fallback",
      "external-feeder-abi2-resolved",
      "native-sr-resolved-color-baseline",
  };
  return kNames[reason <= 19 ? reason : kPlacementReasonResolvedOutputFallback];
}

namespace {

template <size_t N>
const char* LowByteName(const char* const (&names)[N], uint32_t value, const char* other) {
  // Only the low byte selects the name: 0x101 reads entry 1. The bound follows the table's size
  // through the template.
  const uint32_t low = value & 0xFFu;
  return low < N ? names[low] : other;
}

}  // namespace

const char* FeedSourceName(uint32_t source) {
  static constexpr const char* kNames[] = {"none", "native-sr", "native-rr", "external-dlss5-feeder",
                                           "qvn-universal-feed"};
  return LowByteName(kNames, source, "none");
}

const char* GuideConfidenceName(uint32_t confidence) {
  static constexpr const char* kNames[] = {"unusable", "low", "medium", "high", "authoritative"};
  return LowByteName(kNames, confidence, "unusable");
}

const char* GuideSourceKindName(uint32_t kind) {
  static constexpr const char* kNames[] = {"missing",   "inferred",        "captured-game",
                                           "synthetic", "native-mirrored", "native-direct"};
  return LowByteName(kNames, kind, "missing");
}

const char* RouteNegotiationName(uint32_t negotiation) {
  static constexpr const char* kNames[] = {"unknown", "native-direct", "native-mirrored", "negotiated-synthetic"};
  return LowByteName(kNames, negotiation, "unknown");
}

const char* RouteReadinessName(uint32_t code) {
  static constexpr const char* kNames[] = {
      "ready",
      "unknown-route",
      "incoherent-endpoint",
      "endpoint-identity-unproven",
      "endpoint-identity-mismatch",
      "missing-color",
      "missing-output",
      "missing-depth",
      "missing-motion",
      "insufficient-depth-confidence",
      "insufficient-motion-confidence",
      "unknown-depth-convention",
      "invalid-dimensions",
      "aspect-mismatch",
      "nonzero-output-origin",
      "depth-rect-mismatch",
      "motion-rect-mismatch",
      "invalid-motion-scale",
  };
  // Code 0 is "ready", so an out-of-range code gets its own word and cannot be read as success.
  return LowByteName(kNames, code, "unknown");
}

const char* PresentSourceArbitrationName(uint32_t arbitration) {
  static constexpr const char* kNames[] = {"first-native-source",         "rr-supersedes-sr",
                                           "rr-retained-over-sr",         "exact-duplicate-observation",
                                           "multiple-native-evaluations", "conflicting-native-sources",
                                           "synthetic-producer-boundary"};
  // The whole value is compared here, unlike in LowByteName: 0x101 gives "source-unavailable", not
  // entry 1.
  return arbitration < 7 ? kNames[arbitration] : "source-unavailable";
}

// Leaves the installed device lookup and the proof and log state held in feature records as they
// are.
void ResetPlacementStateForTesting() {
  EffectivePlacement.store(0);
  UpstreamCompatibleSource.store(0);
  AutoPlacementDecisionCount.store(0);
}

}  // namespace qvn
