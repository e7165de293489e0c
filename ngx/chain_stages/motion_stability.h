// Motion Stability in the feature-pair chain: the stable inter-pass bridge of the pair's format
// codec, recorded after a private pass so that the next pass reads a steadied copy of its output.
// The engine reaches it through the chain-stage entries (prepare_motion_stability and
// bridge_motion_stability), which InstallMotionStabilityStages fills at start-up.
//
// Runs on the evaluating thread under GpuLock and SettingsLock; the pair's latches are written
// without FeaturePairLock (the pair's evaluating word excludes every other evaluate of it).
// CommittedHelperBytes is raised here under GpuLock. Windows only.
#pragma once

#include <cstdint>

#include "ngx/chain_stages/chain_stages.h"

namespace qvn {

// The call's parameters, read from LiveSettings: strength and detail clamped to 0..1 (a
// non-finite strength gives 0.65, a non-finite detail 0.9), the edge guard 1.0 or 0.0.
struct MotionStabilityParameters {
  bool enabled;
  float strength;
  float detail;
  float edge_guard;
};
MotionStabilityParameters ReadMotionStabilityParameters();

// Every call with two or more passes: when enabled, MotionStabilityStatus := 4 for strength 0,
// else 0.
void PrepareMotionStabilityStage(ChainStageFrame* frame);

// After private pass `pass_index` succeeded (the engine calls it only when the cascade was not
// armed at setup): when enabled with a strength above 0, reserves the bridge once per codec
// against the free part of the helper budget, records it, and makes the bridge texture *output
// (MotionStabilityStatus := 1; the active line once per pair). The pass result's new state is
// written into the pair's tracked state of its intermediate. Any failure latches the bridge off
// for the pair (MotionStabilityStatus := 3, the unavailable line once per process) and leaves
// *output naming the raw pass output.
void BridgeMotionStabilityStage(ChainStageFrame* frame, uint32_t pass_index, ChainTexture* output);

// Sets the two Motion Stability entries of the current chain-stage services, keeping the others.
void InstallMotionStabilityStages();

}  // namespace qvn
