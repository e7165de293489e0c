// The neural evaluation of an augmented super-resolution or ray-reconstruction evaluate: the
// feature-18 chain on the native record's live graph, run through the exception-isolated call of
// the pair engine's evaluate on the program's own parameter object (the plain native-evaluate
// step), or, while nr_interpolation_enabled is set, NR frame interpolation: full frames that run
// the chain and capture its residual, alternating with reuse frames that skip the chain and add
// the motion-reprojected residual to the current colour, each owner's temporal work proven by its
// fence timeline (nr_queue_steps.h). Every refusal falls back to the plain step of the same frame.
//
// Called under GpuLock on the game's recording thread by the evaluate routes, after they pointed
// the thread's two nested pair-evaluate out-slots at a zeroed pass count and a zeroed 64-bit value.
// Windows only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ngx/isolated/isolated_call.h"

struct ID3D12Device;
struct ID3D12GraphicsCommandList;

namespace qvn {

class Fp16Codec;
struct NativeFeatureRecord;
struct NativeEvaluateCapture;

class TemporalHelper;

inline constexpr uint32_t kNrFallbackReasons = 8;
inline constexpr uint32_t kNrReseedCauses = 8;

// The per-record state of NR interpolation (one entry per native record index), touched under
// GpuLock only.
struct NrInterpolationState {
  uint64_t fallback_events;
  uint64_t fallback_reasons[kNrFallbackReasons];  // unsupported, busy, missing recording, invalid proof,
                                                  // no slot, preflight, helper failure, unavailable
  uint64_t reseed_events;
  uint64_t reseed_causes[kNrReseedCauses];  // native reset, discarded, no history, evaluation gap,
                                            // settings, control, cascade, scale
  uint64_t owner_key;           // the record's generation this state belongs to (0 none)
  TemporalHelper* helper;       // created on first use; only the fenced teardown destroys it
  uint64_t last_logical_epoch;  // the record's evaluate epoch at the last capture
  uint64_t last_waiting_log_ms, last_fallback_log_ms, last_reseed_log_ms;
  uint64_t settings_generation, pass_parameter_generation;  // as seen at the last capture
  int32_t pass_topology_epoch;
  int32_t captured_passes;  // of the last full frame whose residual was captured (0 none)
  float motion_scale_x, motion_scale_y;
  uint8_t last_frame_reused;    // the previous frame of this owner was a reuse frame
  uint8_t native_evaluate_failed;
  uint8_t unusable;             // temporal work is off for this owner until teardown
};
extern NrInterpolationState NrInterpolationStates[16];
// 1 reused or steady full frame, 2 reseeded full frame, 3 waiting, 4 unsupported contract or
// budget preflight, 5 fallback; 0 before the first decision.
extern std::atomic<int32_t> NrInterpolationDecision;
// Every native evaluate step while the feature is on.
extern std::atomic<int64_t> NrFullFrameCount;
extern std::atomic<int64_t> NrReusedFrameCount;
extern std::atomic<int64_t> NrFallbackCount;

// The byte limit of all owners' temporal graphs together.
inline constexpr uint64_t kNrInterpolationBudget = 0xC0000000ull;

// The plain step: when the owner's last frame was reused or its last native evaluate failed,
// "Reset" and "DLSSNR.Reset" are set to 1 on the program's own parameter object; the attempt is
// counted in the native cadence window (feature types 1 and 13; a busy window counts a drop); the
// record's feature-18 owner handle is evaluated through CallIsolatedEvaluateFeature with
// EvaluatePairFromThreadContext and a null fourth argument.
void RunNativeEvaluateStep(NrInterpolationState* state, const NativeFeatureRecord* record,
                           ID3D12GraphicsCommandList* command_list, bool feature_on, IsolatedCallResult* out);

// Low half the NGX result (1 success), high half a caught exception code (0 none). `passes` is the
// pass count the caller's out-slot points at (read by the temporal path only).
// Records a fallback (while the feature is on: decision, counters, the throttled reason line)
// and runs the plain step. `reason` 1..8.
void FallBackToNativeEvaluate(NrInterpolationState* state, const NativeFeatureRecord* record,
                              ID3D12GraphicsCommandList* command_list, bool feature_on, int32_t decision,
                              uint32_t reason, IsolatedCallResult* out);
// Makes the owner unusable, resets its history and fails its timeline with `result` (E_FAIL when
// not negative).
void MarkNrStateFailed(NrInterpolationState* state, int32_t result);

// What the driver takes from the rest of the module: a new owner's temporal helper and the
// EvaluateFeature-shaped function its plain step runs isolated. The module's own are a new
// TemporalHelper and EvaluatePairFromThreadContext.
struct NrInterpolationServices {
  TemporalHelper* (*create_helper)();  // null when nothing could be allocated
  PFN_NVSDK_NGX_D3D12_EvaluateFeature evaluate;
};
// Replaces the services for the tests of this process; null restores the module's own. Set it
// before an evaluate runs.
void SetNrInterpolationServicesForTesting(const NrInterpolationServices* services);

IsolatedCallResult EvaluateWithNrInterpolation(NativeFeatureRecord* record, Fp16Codec* codec,
                                               const NativeEvaluateCapture* capture,
                                               ID3D12GraphicsCommandList* command_list, ID3D12Device* device,
                                               int32_t* passes);

}  // namespace qvn
