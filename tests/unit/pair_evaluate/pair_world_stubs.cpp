// The process-wide words of the add-on's arming that the feature-18 runtime and the native feature
// table read, for a test program that links the pair engine without the interception layer, and
// the add-on's module handle (null: companions are loaded from this program's own folder).
#include "host/addon_state.h"
#include "intercept/arming.h"
#include "intercept/competing_provider.h"

namespace qvn {

std::atomic<ExportResolverFn> ExportResolver{nullptr};
std::atomic<uint32_t> LatchedCompetingProvider{0};
std::atomic<uint32_t> FeederTransport{0};
HMODULE AddonModule = nullptr;

}  // namespace qvn
