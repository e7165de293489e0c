// What the feature-pair engine asks of the GPU processing subsystem while it evaluates a chain:
// the Adaptive Detail Cascade and Motion Stability stages between passes, the Texture Boost pass
// after the owner, the owner colour carrier copy of the standalone codec, and the destruction of
// the helper objects a pair owns. The engine calls these entries only; whoever provides the GPU
// work installs them. An entry left null answers "stage not available": nothing is recorded, the
// texture handed in goes on unchanged, Texture Boost returns the owner's result, the carrier is
// unavailable, and a helper is never destroyed (it stays allocated).
//
// All entries run on the evaluating thread with GpuLock and SettingsLock held and the pair's
// evaluating word owned by the caller; FeaturePairLock is not held. Windows only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "gpu/cascade_settings.h"
#include "host/config/settings_records.h"
#include "platform/ngx_abi.h"

namespace qvn {

struct FeaturePair;
class Fp16Codec;
struct GuideBindingSnapshot;
struct MotionVectorScaleProbe;

// Process-wide stage status words (read by the evaluate routes and the overlay).
// CascadeStatus: 0 armed for this frame, 1 resolved into the owner output, 2 not requested,
// 3 unavailable or failed, 4 requested but the frame ran one pass.
extern std::atomic<int32_t> CascadeStatus;
// +1 at every cascade failure or disable in the chain (the evaluate routes add their own faults).
extern std::atomic<uint32_t> CascadeFailureCount;
// Frames whose owner output the cascade resolved.
extern std::atomic<uint32_t> CascadeResolvedFrameCount;
// MotionStabilityStatus: 0 armed, 1 bridge recorded this frame, 2 one-pass frame, 3 unavailable,
// 4 strength zero.
extern std::atomic<int32_t> MotionStabilityStatus;
// Once-only latch of the "Motion Stability unavailable" line (cleared by the live settings apply).
extern std::atomic<uint32_t> MotionStabilityUnavailableLogged;
// Texture Boost was disabled for a pair this many times.
extern std::atomic<uint32_t> TextureBoostDisableCount;

// One multipass frame as the stages see it. The engine fills everything but `stage_state`, which
// belongs to the installed stages for the duration of the call.
struct ChainStageFrame {
  FeaturePair* pair;
  ID3D12GraphicsCommandList* command_list;
  NVSDK_NGX_Parameter* parameters;
  long evaluate_number;
  int32_t pass_count;
  const AdaptiveCascadeSettings* cascade;  // the call's normalised working copy
  const PassSettings* passes;              // the call's 30 sanitised working records
  int32_t caller_reset;                    // the game's Reset value
  bool owner_reset_pending;
  bool cascade_requested;                  // style 1 and 2 to 4 passes
  bool cascade_armed;                      // cleared by a stage failure for the rest of the call
  bool cascade_armed_at_setup;
  // What the caller bound: the guide snapshot and the motion-vector scale snapshot of the frame.
  const GuideBindingSnapshot* guides;
  const MotionVectorScaleProbe* scale;
  void* stage_state[4];
};

// A texture handed between passes with its tracked state.
struct ChainTexture {
  ID3D12Resource* resource;
  uint32_t state;  // D3D12_RESOURCE_STATES
};

// Helper objects a pair may hold.
enum class PairHelperKind : uint32_t {
  kResample2x = 1,
  kMaterialLab = 2,
  kDepthGuideRemap = 3,
  kEnvironmentDetail = 4,
  kAdaptiveDetailCascade = 5,
  kReservedPairHelper = 6,
};

struct ChainStageServices {
  // Every multipass call: the Motion Stability parameters and MotionStabilityStatus.
  void (*prepare_motion_stability)(ChainStageFrame* frame);
  // Once per multipass frame after the intermediates and snapshots exist: sets
  // frame->cascade_armed (and cascade_armed_at_setup) when the cascade runs this frame.
  void (*arm_cascade)(ChainStageFrame* frame);
  // Before private pass `stage` (>= 1) and before the owner (stage = count - 1): may replace
  // *input with the prepared expert input.
  void (*prepare_cascade_input)(ChainStageFrame* frame, uint32_t stage, ChainTexture* input);
  // After private pass `stage` (>= 1) succeeded: may replace *output with the resolved output.
  void (*resolve_cascade_stage)(ChainStageFrame* frame, uint32_t stage, int32_t reset, ChainTexture* output);
  // After private pass `pass_index` succeeded and the cascade step: may replace *output with the
  // stable inter-pass bridge.
  void (*bridge_motion_stability)(ChainStageFrame* frame, uint32_t pass_index, ChainTexture* output);
  // After the owner succeeded: resolves the cascade into the owner's output.
  void (*resolve_cascade_into_owner)(ChainStageFrame* frame, ID3D12Resource* owner_output, int32_t reset);
  // The Texture Boost pass after the owner (the owner's result in, the call's result out).
  NVSDK_NGX_Result (*evaluate_texture_boost)(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                             NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Result owner_result,
                                             long evaluate_number);
  // The codec's owner carrier texture (null when it has none) and its status text.
  ID3D12Resource* (*owner_carrier_texture)(Fp16Codec* codec);
  const char* (*codec_status_text)(Fp16Codec* codec);
  // Clears the carrier and copies the width x height region of `source` into it.
  HRESULT (*record_owner_carrier)(Fp16Codec* codec, ID3D12GraphicsCommandList* command_list, ID3D12Resource* source,
                                  uint32_t width, uint32_t height);
  // Destroys and frees a helper object of the pair.
  void (*destroy_helper)(PairHelperKind kind, void* helper);
};

// Installs the entries (copied); later calls replace them. Call between evaluates.
void SetChainStageServices(const ChainStageServices& services);
const ChainStageServices& CurrentChainStageServices();

// The engine's calls; each does the "stage not available" answer when its entry is null.
void StagePrepareMotionStability(ChainStageFrame* frame);
void StageArmCascade(ChainStageFrame* frame);
void StagePrepareCascadeInput(ChainStageFrame* frame, uint32_t stage, ChainTexture* input);
void StageResolveCascade(ChainStageFrame* frame, uint32_t stage, int32_t reset, ChainTexture* output);
void StageBridgeMotionStability(ChainStageFrame* frame, uint32_t pass_index, ChainTexture* output);
void StageResolveCascadeIntoOwner(ChainStageFrame* frame, ID3D12Resource* owner_output, int32_t reset);
NVSDK_NGX_Result StageEvaluateTextureBoost(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                           NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Result owner_result,
                                           long evaluate_number);
ID3D12Resource* StageOwnerCarrierTexture(Fp16Codec* codec);
const char* StageCodecStatusText(Fp16Codec* codec);
HRESULT StageRecordOwnerCarrier(Fp16Codec* codec, ID3D12GraphicsCommandList* command_list, ID3D12Resource* source,
                                uint32_t width, uint32_t height);
// False when no destroy entry is installed (the helper then stays allocated).
bool StageDestroyHelper(PairHelperKind kind, void* helper);

}  // namespace qvn
