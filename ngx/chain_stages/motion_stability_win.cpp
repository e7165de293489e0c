/*
 * Steadies the output of a private pass through the pair's format codec, so the next pass reads
 * the bridged texture. The prepare step sets the status for the call, then the bridge step runs
 * after a pass, reserves memory against the shared helper budget, records the work and swaps the
 * output texture. Both steps read the live settings afresh. Failures meet in one helper that
 * latches the pair off, and the output texture is replaced only after every check has passed.
 */
#include "ngx/chain_stages/motion_stability.h"

#include <cmath>

#include "gpu/codec/codec_contract_cache.h"
#include "gpu/codec_object/fp16_codec.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "ngx/pairs/feature_pairs.h"

namespace qvn {

namespace {

constexpr float kStrengthFallback = 0.65f;
constexpr float kDetailFallback = 0.9f;
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032);

float UnitOr(float value, float fallback) {
  // Must come before the range tests: comparisons with NaN are false, so NaN would pass through
  // them unchanged. With fallback 0.65, NaN gives 0.65, 1.7 gives 1 and -0.2 gives 0.
  if (!std::isfinite(value)) return fallback;
  return value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
}

const char* YesNo(bool v) { return v ? "yes" : "no"; }

// Step 4: latched off for the pair; the raw pass output goes on.
void Unavailable(ChainStageFrame* frame, FeaturePair* pair, HRESULT result) {
  if (pair != nullptr) pair->motion_stability_unavailable = 1;
  MotionStabilityStatus.store(3);
  uint32_t expected = 0;
  // Only the caller that turns 0 into 1 writes the line; the latch and the status above are still
  // set on every failure.
  if (!MotionStabilityUnavailableLogged.compare_exchange_strong(expected, 1)) return;
  Fp16Codec* codec = pair != nullptr ? pair->format_codec : nullptr;
  // The status may quote compiler messages: escaped like any text from outside.
  const EscapedLogText status(codec != nullptr ? codec->status() : "standalone format codec not bound");
  WriteLogLine("evaluate #%ld Motion Stability unavailable (result=0x%08lX, standalone=%s codec=%s): %s; raw private "
               "output retained",
               frame->evaluate_number, static_cast<unsigned long>(static_cast<uint32_t>(result)),
               YesNo(pair != nullptr && pair->standalone != 0), YesNo(codec != nullptr), status.c_str());
}

}  // namespace

MotionStabilityParameters ReadMotionStabilityParameters() {
  MotionStabilityParameters p;
  p.enabled = LoadLiveInt(LiveSettings.motion_stability_enabled) != 0;
  p.strength = UnitOr(LiveSettings.motion_stability_strength, kStrengthFallback);
  p.detail = UnitOr(LiveSettings.motion_stability_detail_retention, kDetailFallback);
  p.edge_guard = LoadLiveInt(LiveSettings.motion_stability_edge_guard) != 0 ? 1.0f : 0.0f;
  return p;
}

void PrepareMotionStabilityStage(ChainStageFrame*) {
  const MotionStabilityParameters p = ReadMotionStabilityParameters();
  // When disabled, the status word keeps its previous value.
  if (p.enabled) MotionStabilityStatus.store(p.strength == 0.0f ? 4 : 0);
}

void BridgeMotionStabilityStage(ChainStageFrame* frame, uint32_t pass_index, ChainTexture* output) {
  if (frame == nullptr || output == nullptr || frame->cascade_armed_at_setup) return;
  const MotionStabilityParameters p = ReadMotionStabilityParameters();
  // Every pass after the first chains its input in the sanitised working copy, the owner's too.
  if (!p.enabled || !(p.strength > 0.0f)) return;
  FeaturePair* pair = frame->pair;
  // 1.
  if (pair == nullptr || pair->standalone == 0 || pair->format_codec == nullptr ||
      pair->motion_stability_unavailable != 0) {
    // A pair already latched off comes here on each later pass too, which puts status 3 back after
    // the prepare step has reset it.
    Unavailable(frame, pair, kNotSupported);
    return;
  }
  Fp16Codec* codec = pair->format_codec;
  // 2. The reservation, charged once per codec.
  const uint64_t committed = CommittedHelperBytes;
  // The subtraction is unsigned, so an overdrawn budget must become 0 instead of wrapping to a
  // huge allowance.
  const uint64_t remaining = committed > kHelperBudgetBytes ? 0 : kHelperBudgetBytes - committed;
  uint64_t bytes = 0;
  HRESULT hr = codec->PrepareStableBridge(remaining, &bytes);
  if (FAILED(hr)) {
    Unavailable(frame, pair, hr);
    return;
  }
  // Only S_OK charges the budget. Another success code carries on to the recording without adding
  // the bytes again.
  if (hr == S_OK) {
    CommittedHelperBytes = committed + bytes;
    WriteLogLine("Motion Stability reserved lazy FP16 bridge: bytes=%llu total=%llu budget=%llu",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(CommittedHelperBytes),
                 static_cast<unsigned long long>(kHelperBudgetBytes));
  }
  // 3. The bridge; the pass result's state is tracked in place.
  ID3D12Resource* pass_result = output->resource;
  uint32_t* pass_state = &output->state;
  ID3D12Resource* bridged = nullptr;
  uint32_t* bridged_state = nullptr;
  hr = codec->RecordStableBridge(frame->command_list, codec->color(), pass_result, pass_state, p.strength, p.detail,
                                 p.edge_guard, &bridged, &bridged_state);
  // Runs before the failure check, because the recording receives a pointer to this state and may
  // have changed it even when it fails. The pointer comparison keeps a texture that is not this
  // pass's intermediate from overwriting the tracked state.
  if (pass_index < kMaxPrivatePasses && pass_result != nullptr && pass_result == pair->private_intermediates[pass_index]) {
    pair->intermediate_states[pass_index] = output->state;
  }
  // A success code without both the texture and its state is handled as a failure too.
  if (hr != S_OK || bridged == nullptr || bridged_state == nullptr) {
    Unavailable(frame, pair, hr);
    return;
  }
  output->resource = bridged;
  // The state must travel with the texture, since the next user bases its transitions on it.
  output->state = *bridged_state;
  MotionStabilityStatus.store(1);
  if (pair->motion_stability_logged == 0) {
    WriteLogLine("evaluate #%ld Motion Stability active between neural passes: strength=%.2f detail=%.2f "
                 "edge_guard=%s; current-frame spatial bridge only",
                 frame->evaluate_number, static_cast<double>(p.strength), static_cast<double>(p.detail),
                 p.edge_guard != 0.0f ? "on" : "off");
    pair->motion_stability_logged = 1;
  }
}

void InstallMotionStabilityStages() {
  // Starts from a copy of the current table, because installing replaces all entries at once and
  // would otherwise drop those of other stages.
  ChainStageServices services = CurrentChainStageServices();
  services.prepare_motion_stability = &PrepareMotionStabilityStage;
  services.bridge_motion_stability = &BridgeMotionStabilityStage;
  SetChainStageServices(services);
}

}  // namespace qvn
