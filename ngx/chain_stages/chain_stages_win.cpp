/*
 * Holds the installed table of stage entries and the process-wide status words, and sends each
 * engine call through the table. A wrapper tests its entry first and supplies the fallback answer
 * itself, so the engine needs no null checks of its own. Arming comes first in a frame: the flags
 * it leaves decide whether the later cascade calls or the Motion Stability bridge get through.
 */
#include "ngx/chain_stages/chain_stages.h"

#include "ngx/pairs/feature_pairs.h"

namespace qvn {

std::atomic<uint32_t> CascadeFailureCount{0};
std::atomic<uint32_t> CascadeResolvedFrameCount{0};
// Starts at 2 (not requested), so a reader sees no failure before the first multipass frame.
std::atomic<int32_t> CascadeStatus{2};
std::atomic<int32_t> MotionStabilityStatus{0};
std::atomic<uint32_t> MotionStabilityUnavailableLogged{0};
std::atomic<uint32_t> TextureBoostDisableCount{0};

namespace {

// Installed between evaluates (under GpuLock by the installer); read on the evaluating thread.
ChainStageServices g_services{};
SRWLOCK g_services_lock = SRWLOCK_INIT;

}  // namespace

void SetChainStageServices(const ChainStageServices& services) {
  // The struct is copied whole under the lock, so the argument may be a local of the caller.
  AcquireSRWLockExclusive(&g_services_lock);
  g_services = services;
  ReleaseSRWLockExclusive(&g_services_lock);
}

// Returns the live table, not a snapshot: a later install changes what the reference shows. Copy
// it before editing.
const ChainStageServices& CurrentChainStageServices() { return g_services; }

void StagePrepareMotionStability(ChainStageFrame* frame) {
  if (g_services.prepare_motion_stability != nullptr) g_services.prepare_motion_stability(frame);
}

void StageArmCascade(ChainStageFrame* frame) {
  if (g_services.arm_cascade != nullptr) {
    g_services.arm_cascade(frame);
    return;
  }
  // Clearing both flags matters: the first stops the later cascade calls of this frame, the second
  // lets the Motion Stability bridge run instead.
  frame->cascade_armed = frame->cascade_armed_at_setup = false;
  CascadeStatus.exchange(frame->cascade_requested ? 3 : 2);
}

void StagePrepareCascadeInput(ChainStageFrame* frame, uint32_t stage, ChainTexture* input) {
  if (frame->cascade_armed && g_services.prepare_cascade_input != nullptr) {
    g_services.prepare_cascade_input(frame, stage, input);
  }
}

void StageResolveCascade(ChainStageFrame* frame, uint32_t stage, int32_t reset, ChainTexture* output) {
  if (frame->cascade_armed && g_services.resolve_cascade_stage != nullptr) {
    g_services.resolve_cascade_stage(frame, stage, reset, output);
  }
}

void StageBridgeMotionStability(ChainStageFrame* frame, uint32_t pass_index, ChainTexture* output) {
  // Tests the setup flag, not cascade_armed: when a cascade fails midway, the bridge still stays
  // out for the rest of the call.
  if (!frame->cascade_armed_at_setup && g_services.bridge_motion_stability != nullptr) {
    g_services.bridge_motion_stability(frame, pass_index, output);
  }
}

void StageResolveCascadeIntoOwner(ChainStageFrame* frame, ID3D12Resource* owner_output, int32_t reset) {
  if (frame->cascade_armed && g_services.resolve_cascade_into_owner != nullptr) {
    g_services.resolve_cascade_into_owner(frame, owner_output, reset);
  }
}

NVSDK_NGX_Result StageEvaluateTextureBoost(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                           NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Result owner_result,
                                           long evaluate_number) {
  if (g_services.evaluate_texture_boost != nullptr) {
    return g_services.evaluate_texture_boost(command_list, pair, parameters, owner_result, evaluate_number);
  }
  // Without the pass: D is dormant, and its history restarts once it runs again.
  if (pair == nullptr) return owner_result;
  pair->history_reset[30] = 1;
  return owner_result;
}

ID3D12Resource* StageOwnerCarrierTexture(Fp16Codec* codec) {
  return codec != nullptr && g_services.owner_carrier_texture != nullptr ? g_services.owner_carrier_texture(codec)
                                                                          : nullptr;
}

const char* StageCodecStatusText(Fp16Codec* codec) {
  const char* text = codec != nullptr && g_services.codec_status_text != nullptr ? g_services.codec_status_text(codec)
                                                                                 : nullptr;
  // Also covers an installed entry that returns null, so the result can be printed without a
  // check.
  return text != nullptr ? text : "owner carrier unavailable";
}

HRESULT StageRecordOwnerCarrier(Fp16Codec* codec, ID3D12GraphicsCommandList* command_list, ID3D12Resource* source,
                                uint32_t width, uint32_t height) {
  // E_NOTIMPL is a failing HRESULT, so a FAILED test catches the absent entry.
  if (g_services.record_owner_carrier == nullptr) return E_NOTIMPL;
  return g_services.record_owner_carrier(codec, command_list, source, width, height);
}

bool StageDestroyHelper(PairHelperKind kind, void* helper) {
  // Nothing to destroy counts as success, even with no entry installed; false therefore means a
  // live helper remains allocated.
  if (helper == nullptr) return true;
  if (g_services.destroy_helper == nullptr) return false;
  g_services.destroy_helper(kind, helper);
  return true;
}

}  // namespace qvn
