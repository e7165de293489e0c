// What the evaluate interceptor asks of the routes that run the program's own work around a
// game's super-resolution evaluate: the route readiness of a captured frame, the placement
// decision, the Lean Upstream evaluate and the neural frame on the resolved output; and the test
// of the program's own feature-18 handles. The routes register their answers here; until one
// does, each question has the answer that keeps the game native: every frame is ready (so a
// capture is judged by its own validation), placement is the decision of control/placement.h,
// the Lean Upstream evaluate declines and the resolved-output frame does nothing.
//
// The pointers are read with one atomic load each; a test double swaps the whole table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "control/feeder_interop.h"
#include "intercept/d3d12/state_guard_types.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/ngx_abi.h"

namespace qvn {

struct NativeFeatureRecord;
struct NativeEvaluateCapture;
struct UnifiedNeuralFrame;

struct PlacementDecision {
  uint32_t placement;  // a Placement value (control/placement.h): kPlacementUpstream or resolved output
  uint8_t hold;        // the external feeder's evaluate is held on the native output
};

struct PlacementRequest {
  NativeFeatureRecord* record;
  NativeEvaluateCapture* capture;  // null when the evaluate was not captured
  bool captured;
  bool adopted_now;
  ID3D12GraphicsCommandList* command_list;
  // This evaluate's interop keys as read: the four marker keys always; SourceFrameId and
  // EvaluateOrdinal with ContractVersion 2, and SourceFrameId for a feeder's captured frame;
  // otherwise those two entries read absent.
  const FeederContractKeys* keys;
  uint32_t marker_status;
};

// An evaluate on its way to the routes: the thunk's entry and the genuine function it reaches.
struct EvaluateCall : EvaluateEntry {
  PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine;
};

struct EvaluateRoutes {
  // 0 ready; any other code names why the frame cannot take a route.
  uint32_t (*classify_route_readiness)(const UnifiedNeuralFrame& frame);
  const char* (*route_readiness_name)(uint32_t code);
  PlacementDecision (*decide_auto_placement)(const PlacementRequest& request);
  // True when it served the call; *result is then what the game gets.
  bool (*run_lean_upstream_evaluate)(uint32_t placement, const EvaluateCall& call, NativeFeatureRecord* record,
                                     NativeEvaluateCapture* capture, NVSDK_NGX_Result* result);
  // The neural frame on the genuine output (the genuine call returned success); for a
  // ray-reconstruction feature placed Upstream it runs in render-resolution mode.
  void (*run_resolved_output_frame)(const EvaluateCall& call, NativeFeatureRecord* record,
                                    NativeEvaluateCapture* capture, bool captured, bool render_resolution_mode);
};

// The test of the program's own feature-18 handles (an owner, pass or Texture Boost handle of an
// in-use feature pair); null while no pair engine is linked, which owns none. The pair engine's
// test (owned_feature_handles_win.cpp) installs itself when the module loads.
using ProgramOwnedHandleTest = bool (*)(const NVSDK_NGX_Handle* handle);
extern std::atomic<ProgramOwnedHandleTest> ProgramOwnedHandle;

// The display epoch the Present bookkeeping advances (negative before the first Present).
extern std::atomic<int64_t> DisplayEpoch;
// Set while Frame Generation Off resumes; no neural work is recorded until it clears.
extern std::atomic<uint32_t> FrameGenerationOffResumePending;

// The answers that keep every evaluate native.
const EvaluateRoutes& DefaultEvaluateRoutes();
// The table in use (never null).
const EvaluateRoutes& CurrentEvaluateRoutes();
// Installs a table (null puts the defaults back); the table must outlive its use.
void SetEvaluateRoutes(const EvaluateRoutes* routes);

}  // namespace qvn
