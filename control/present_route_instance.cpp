/*
 * Defines the shared instance record zeroed, its pointer null and the reset request lowered.
 */
#include "control/present_route_instance.h"

namespace qvn {

PresentRouteInstance SharedFeature18Instance{};
std::atomic<PresentRouteInstance*> SharedPresentRouteInstance{nullptr};
std::atomic<uint8_t> PresentRouteHistoryResetRequest{0};

}  // namespace qvn
