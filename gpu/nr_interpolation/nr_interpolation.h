// The neural evaluation of an augmented super-resolution or ray-reconstruction evaluate: the
// feature-18 chain on the native record's live graph, run through the exception-isolated call of
// the pair engine's evaluate on the program's own parameter object (the plain native-evaluate
// step). NR frame interpolation (the temporal reuse of the last residual) is not part of this
// module yet: every evaluate takes the plain step, also while nr_interpolation_enabled is set.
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

// The per-record state of the plain step (one entry per native record index).
struct NrInterpolationState {
  uint64_t owner_key;           // 0 none
  uint8_t last_frame_reused;    // the previous frame of this owner was a reuse frame
  uint8_t native_evaluate_failed;
};
extern NrInterpolationState NrInterpolationStates[16];
// Every native evaluate step while the feature is on.
extern std::atomic<int64_t> NrFullFrameCount;

// The plain step: when the owner's last frame was reused or its last native evaluate failed,
// "Reset" and "DLSSNR.Reset" are set to 1 on the program's own parameter object; the attempt is
// counted in the native cadence window (feature types 1 and 13; a busy window counts a drop); the
// record's feature-18 owner handle is evaluated through CallIsolatedEvaluateFeature with
// EvaluatePairFromThreadContext and a null fourth argument.
void RunNativeEvaluateStep(NrInterpolationState* state, const NativeFeatureRecord* record,
                           ID3D12GraphicsCommandList* command_list, bool feature_on, IsolatedCallResult* out);

// Low half the NGX result (1 success), high half a caught exception code (0 none). `passes` is the
// pass count the caller's out-slot points at (read by the temporal path only).
IsolatedCallResult EvaluateWithNrInterpolation(NativeFeatureRecord* record, Fp16Codec* codec,
                                               const NativeEvaluateCapture* capture,
                                               ID3D12GraphicsCommandList* command_list, ID3D12Device* device,
                                               int32_t* passes);

}  // namespace qvn
