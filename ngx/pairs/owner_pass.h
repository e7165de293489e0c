// The owner pass of a feature pair: the owner A is always the last evaluation of a frame and the
// only one whose output the game sees. It runs with its pass's controls (written onto the caller's
// parameter object for the call only, then taken back and verified), through the standalone
// owner colour carrier for an upscale owner, and hands its result to Texture Boost. Also the plain
// isolated evaluate every private pass uses. Windows only; runs under GpuLock and SettingsLock
// with the pair's evaluating word held by the caller.
#pragma once

#include "ngx/pairs/feature_pairs.h"

namespace qvn {

// The evaluate through the feature-18 runtime, isolated, with the fourth EvaluateFeature argument
// (the progress callback, passed to the owner only). A caught exception is recorded with stage 4
// ("evaluate") and gives 0xBAD00002.
NVSDK_NGX_Result EvaluatePrivateFeatureIsolated(ID3D12GraphicsCommandList* command_list,
                                                const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                                                PFN_NVSDK_NGX_ProgressCallback callback);

// A standalone upscale owner is evaluated on the owner carrier of its codec (the active region of
// its Color, zero-padded); every other owner plainly. 0xBAD00005 means A was not called, except
// after a failed Color restoration (A ran, its output is discarded).
NVSDK_NGX_Result EvaluateOwnerThroughCarrier(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                             const NVSDK_NGX_Handle* owner, NVSDK_NGX_Parameter* parameters,
                                             PFN_NVSDK_NGX_ProgressCallback callback, long evaluate_number);

NVSDK_NGX_Result EvaluateOwnerThenTextureBoost(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                               const NVSDK_NGX_Handle* owner, NVSDK_NGX_Parameter* parameters,
                                               PFN_NVSDK_NGX_ProgressCallback callback, long evaluate_number);

// A with the controls of `pass` (scaled by the fractional pass amount) for pass index
// `pass_index`, then Texture Boost.
NVSDK_NGX_Result EvaluateOwnerWithPassControls(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                               const NVSDK_NGX_Handle* owner, NVSDK_NGX_Parameter* parameters,
                                               PFN_NVSDK_NGX_ProgressCallback callback, long evaluate_number,
                                               uint32_t pass_index, const PassSettings& pass);

}  // namespace qvn
