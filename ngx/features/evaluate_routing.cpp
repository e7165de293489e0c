/*
 * Holds the process-wide atomics the evaluate path reads and the single pointer through which it
 * finds its route table. The pointer starts at a constant table of defaults and returns to it when
 * null is installed, so a reader can dereference it unchecked. The release store pairs with the
 * acquire load, so a table filled before it is installed is seen filled.
 */
#include "ngx/features/evaluate_routing.h"

#include "control/placement.h"


namespace qvn {

std::atomic<int64_t> DisplayEpoch{-1};
std::atomic<uint32_t> FrameGenerationOffResumePending{0};
std::atomic<ProgramOwnedHandleTest> ProgramOwnedHandle{nullptr};

namespace {

uint32_t AlwaysReady(const UnifiedNeuralFrame&) { return 0; }
PlacementDecision DecidePlacementOfRequest(const PlacementRequest& r) {
  bool genuine_only = false;
  // The placement answer and the genuine_only flag are separate results; the flag becomes hold,
  // whichever placement was chosen.
  const bool upstream = DecideAutoPlacement(r.record, r.capture, r.captured, r.adopted_now, r.command_list, r.keys,
                                            r.marker_status, &genuine_only);
  return PlacementDecision{upstream ? kPlacementUpstream : kPlacementResolvedOutput,
                           static_cast<uint8_t>(genuine_only ? 1 : 0)};
}
bool DeclineLeanUpstream(uint32_t, const EvaluateCall&, NativeFeatureRecord*, NativeEvaluateCapture*,
                         NVSDK_NGX_Result*) {
  return false;
}
void NoResolvedOutputFrame(const EvaluateCall&, NativeFeatureRecord*, NativeEvaluateCapture*, bool, bool) {}

const EvaluateRoutes kDefaultRoutes{&AlwaysReady, &RouteReadinessName, &DecidePlacementOfRequest, &DeclineLeanUpstream,
                                    &NoResolvedOutputFrame};

std::atomic<const EvaluateRoutes*> g_routes{&kDefaultRoutes};

}  // namespace

const EvaluateRoutes& DefaultEvaluateRoutes() { return kDefaultRoutes; }

const EvaluateRoutes& CurrentEvaluateRoutes() { return *g_routes.load(std::memory_order_acquire); }

void SetEvaluateRoutes(const EvaluateRoutes* routes) {
  g_routes.store(routes != nullptr ? routes : &kDefaultRoutes, std::memory_order_release);
}

}  // namespace qvn
