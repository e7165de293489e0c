// The Adaptive Detail Cascade in the feature-pair chain: once per multipass frame the pair's
// cascade is armed (created on first use within the helper memory budget, kept while its contract
// matches), then it prepares the input of every chained pass after the first, resolves that
// pass's output, prepares the owner's input and finally resolves into the owner's Output. The
// engine reaches it through the chain-stage entries (arm_cascade, prepare_cascade_input,
// resolve_cascade_stage, resolve_cascade_into_owner and destroy_helper for the pair release),
// which InstallCascadeStages fills at start-up.
//
// Stage n belongs to pass index n: with 4 passes the second and third private passes are stages 1
// and 2 and the owner is stage 3; with 2 passes only the owner (stage 1). The first private pass
// never takes part. Any failure logs, resets the cascade's history, latches the cascade off for
// the pair (its cascade notice) and disarms it for the rest of the call; the chain goes on with
// the texture it had. Both programs read the foundation (the first pass's intermediate) as a
// shader resource: every stage first moves it to NON_PIXEL_SHADER_RESOURCE and tracks that in
// the pair.
//
// Runs on the evaluating thread under GpuLock and SettingsLock with the pair's evaluating word
// held by the caller; the pair's latches are written without FeaturePairLock, the cascade pointer
// is stored under it. CommittedHelperBytes is raised here under GpuLock. Windows only.
#pragma once

#include <cstdint>

#include "ngx/chain_stages/chain_stages.h"

namespace qvn {

struct CascadeGuideBinding;

// Once per multipass frame: CascadeStatus 2 when not requested; otherwise the cascade armed for
// the frame (status 0, frame->cascade_armed and cascade_armed_at_setup set) or not (status 3).
void ArmCascadeStage(ChainStageFrame* frame);
// Before private pass `stage` (>= 1) and before the owner (stage = pass count - 1).
void PrepareCascadeStage(ChainStageFrame* frame, uint32_t stage, ChainTexture* input);
// After private pass `stage` (>= 1) succeeded; `reset` is the Reset value the pass was bound with.
void ResolveCascadeStage(ChainStageFrame* frame, uint32_t stage, int32_t reset, ChainTexture* output);
// After the owner succeeded: resolves its Output (in UNORDERED_ACCESS) and copies the result, and
// the debug capture when a debug view is chosen, into it. CascadeStatus 1 on success.
void ResolveCascadeIntoOwnerStage(ChainStageFrame* frame, ID3D12Resource* owner_output, int32_t reset);

// The guides of pass record `pass_index` as the cascade's resolve takes them: the depth guide
// when the pass uses depth and every present depth alias names the resolved depth texture (a
// Texture2D of a 32-bit width and a non-zero height); the motion guide likewise, and only when
// the scale snapshot holds a complete pair and none incomplete; the scale of the first complete
// pair times the pass's clamped multipliers (1 without the pass's scale override).
void BuildDepthGuideBinding(const ChainStageFrame& frame, uint32_t pass_index, CascadeGuideBinding* binding);

// The pair release's destruction of a helper it holds: an Adaptive Detail Cascade, a Material Lab
// helper, a depth-guide remap helper or an Environment Detail branch is deleted (its references
// released). The other kinds are left alone.
void DestroyPairHelper(PairHelperKind kind, void* helper);

// Sets the cascade entries and destroy_helper of the current chain-stage services, keeping the
// others.
void InstallCascadeStages();

}  // namespace qvn
