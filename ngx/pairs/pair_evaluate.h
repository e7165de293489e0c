// The feature-pair engine's EvaluateFeature for an owner handle A: for a pass amount of N tenths,
// ceil(N/10) evaluations of feature 18 in one chain on the caller's command list. The private
// passes B, C, ... each write their own FP16 intermediate; the owner A runs last, reads the final
// intermediate and writes the game-visible output, with a fractional amount scaling its
// strengths. Every pass's controls are written onto the caller's parameter object just for that
// pass, so the object reads exactly as before when the call returns. Every failure fails toward
// the one-pass result: the chain is shortened or disabled, and A is evaluated alone where that is
// still safe. One pass (10 tenths or less) takes the lean path.
//
// Callers hold GpuLock. The call holds SettingsLock with ActiveWrappedCallCount raised for its
// whole duration and takes FeaturePairLock only for short sections, never across an NGX call; the
// pair's evaluating word is owned from admission to the end of the call. All of them are given
// back also when an exception unwinds through the call. Windows only.
#pragma once

#include <atomic>
#include <cstdint>

#include "ngx/pairs/feature_pairs.h"

namespace qvn {

// Incremented once per call that gets past the one-pass test (shared with the lean path); its new
// value is the call's evaluate number ("evaluate #%ld").
extern std::atomic<uint32_t> PairEvaluateCounter;
extern std::atomic<uint32_t> LeanEvaluateCounter;

// `pass_count_out` (may be null) is written 0 at entry and, on success, the number of feature-18
// evaluations that produced the output. `second_out` (may be null) is written 0 and never set.
NVSDK_NGX_Result EvaluateFeaturePair(ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* owner,
                                     const NVSDK_NGX_Parameter* parameters, PFN_NVSDK_NGX_ProgressCallback callback,
                                     int32_t* pass_count_out, uint64_t* second_out);

// The EvaluateFeature shape, handed to CallIsolatedEvaluateFeature: EvaluateFeaturePair with the
// calling thread's nested pair-evaluate out-slots.
NVSDK_NGX_Result EvaluatePairFromThreadContext(ID3D12GraphicsCommandList* command_list,
                                               const NVSDK_NGX_Handle* owner, const NVSDK_NGX_Parameter* parameters,
                                               PFN_NVSDK_NGX_ProgressCallback callback);

// The one-pass fast path: A alone with pass 1's controls. Called by EvaluateFeaturePair with
// SettingsLock held and ActiveWrappedCallCount raised; `pass_count_out` is set to 1 on success.
NVSDK_NGX_Result EvaluateLeanOnePass(ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* owner,
                                     NVSDK_NGX_Parameter* parameters, PFN_NVSDK_NGX_ProgressCallback callback,
                                     int32_t* pass_count_out);

// Sets the 29 per-pass, the owner and the Texture Boost history-reset flags. The caller holds
// FeaturePairLock or owns the pair's evaluating word.
void MarkPairHistoryReset(FeaturePair* pair);

}  // namespace qvn
