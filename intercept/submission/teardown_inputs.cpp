/*
 * Forwards the teardown proofs' questions to whichever functions the owning parts have installed.
 * SetTeardownInputs fills one process-wide table, and each wrapper looks up its own entry at call
 * time, so a part that has not installed its function yet reads as holding nothing.
 */
#include "intercept/submission/teardown_inputs.h"

namespace qvn {

namespace {
// Value-initialised, so every entry is null and every wrapper already answers before the first
// install.
TeardownInputs g_inputs{};
}

// Replaces the whole table: an entry left null here drops the function installed earlier.
void SetTeardownInputs(const TeardownInputs& inputs) { g_inputs = inputs; }
const TeardownInputs& CurrentTeardownInputs() { return g_inputs; }

uint32_t TeardownLiveStandalonePairs() {
  return g_inputs.live_standalone_pairs != nullptr ? g_inputs.live_standalone_pairs() : 0;
}
// The null test must come first, as && then skips the call.
bool TeardownUncertainNgxRelease() {
  return g_inputs.uncertain_ngx_release != nullptr && g_inputs.uncertain_ngx_release();
}
uint32_t TeardownCodecCacheNodes() { return g_inputs.codec_cache_nodes != nullptr ? g_inputs.codec_cache_nodes() : 0; }
uint32_t TeardownCodecCount() { return g_inputs.codec_count != nullptr ? g_inputs.codec_count() : 0; }
uint64_t TeardownCommittedHelperBytes() {
  return g_inputs.committed_helper_bytes != nullptr ? g_inputs.committed_helper_bytes() : 0;
}
uint32_t TeardownRetainedHelperObjects() {
  return g_inputs.retained_helper_objects != nullptr ? g_inputs.retained_helper_objects() : 0;
}
uint32_t TeardownRetainedResources() {
  return g_inputs.retained_resources != nullptr ? g_inputs.retained_resources() : 0;
}
bool TeardownPresentRouteInstance() {
  return g_inputs.present_route_instance != nullptr && g_inputs.present_route_instance();
}
void TeardownRearmFeature18Runtime() {
  if (g_inputs.rearm_feature18_runtime != nullptr) g_inputs.rearm_feature18_runtime();
}
void TeardownReleaseStandaloneCodecCache() {
  if (g_inputs.release_standalone_codec_cache != nullptr) g_inputs.release_standalone_codec_cache();
}

}  // namespace qvn
