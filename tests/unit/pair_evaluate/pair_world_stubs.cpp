// The process-wide words of the add-on's arming that the feature-18 runtime reads, for a test
// program that links the pair engine without the interception layer.
#include "intercept/arming.h"
#include "intercept/competing_provider.h"

namespace qvn {

std::atomic<ExportResolverFn> ExportResolver{nullptr};
std::atomic<uint32_t> LatchedCompetingProvider{0};

}  // namespace qvn
