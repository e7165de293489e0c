// What the teardown's quiescence proofs read of the pair engine: the live standalone pairs, the
// uncertain-release latch, the retained helper pools, and the feature-18 runtime's re-arm.
// Installed as the module's static data is initialised, before any event or detour can run.
#include "intercept/submission/teardown_inputs.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/runtime/feature18_runtime.h"

namespace qvn {

namespace {

struct PairTeardownInputsAtLoad {
  PairTeardownInputsAtLoad() {
    TeardownInputs inputs = CurrentTeardownInputs();
    inputs.live_standalone_pairs = &CountLiveStandalonePairs;
    inputs.uncertain_ngx_release = &IsUncertainNgxReleaseLatched;
    inputs.retained_helper_objects = &CountRetainedHelperObjects;
    inputs.retained_resources = &CountRetainedResources;
    inputs.rearm_feature18_runtime = &RearmFeature18Runtime;
    SetTeardownInputs(inputs);
  }
} g_pair_teardown_inputs_at_load;

}  // namespace

}  // namespace qvn
