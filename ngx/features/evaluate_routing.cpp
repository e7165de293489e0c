#include "ngx/features/evaluate_routing.h"


namespace qvn {

std::atomic<int64_t> DisplayEpoch{-1};
std::atomic<uint32_t> FrameGenerationOffResumePending{0};
std::atomic<ProgramOwnedHandleTest> ProgramOwnedHandle{nullptr};

namespace {

uint32_t AlwaysReady(const UnifiedNeuralFrame&) { return 0; }
const char* ReadinessName(uint32_t code) { return code == 0 ? "ready" : "route-not-ready"; }
PlacementDecision StayOnResolvedOutput(const PlacementRequest&) { return PlacementDecision{0, 0}; }
bool DeclineLeanUpstream(uint32_t, const EvaluateCall&, NativeFeatureRecord*, NativeEvaluateCapture*,
                         NVSDK_NGX_Result*) {
  return false;
}
void NoResolvedOutputFrame(const EvaluateCall&, NativeFeatureRecord*, NativeEvaluateCapture*, bool, bool) {}

const EvaluateRoutes kDefaultRoutes{&AlwaysReady, &ReadinessName, &StayOnResolvedOutput, &DeclineLeanUpstream,
                                    &NoResolvedOutputFrame};

std::atomic<const EvaluateRoutes*> g_routes{&kDefaultRoutes};

}  // namespace

const EvaluateRoutes& DefaultEvaluateRoutes() { return kDefaultRoutes; }

const EvaluateRoutes& CurrentEvaluateRoutes() { return *g_routes.load(std::memory_order_acquire); }

void SetEvaluateRoutes(const EvaluateRoutes* routes) {
  g_routes.store(routes != nullptr ? routes : &kDefaultRoutes, std::memory_order_release);
}

}  // namespace qvn
