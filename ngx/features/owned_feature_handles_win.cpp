// The evaluate interceptor's test of the program's own feature-18 handles over the feature-pair
// table: the owner of an in-use pair created with the runtime's private parameter map, any pass
// handle of an in-use pair, or a pair's Texture Boost handle. FeaturePairLock is taken alone and
// left again before the caller goes on; a quick look at the pair-creation count skips it while
// no feature 18 was ever created.
#include <windows.h>

#include "host/locks.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/pairs/feature_pairs.h"

namespace qvn {

bool IsFeaturePairOwnedHandle(const NVSDK_NGX_Handle* handle) {
  if (handle == nullptr || Feature18CreateCount.load(std::memory_order_relaxed) == 0) return false;
  bool owned = false;
  EnterCriticalSection(&FeaturePairLock);
  for (const FeaturePair& pair : FeaturePairTable) {
    if (!pair.in_use) continue;
    owned = (pair.owner == handle && pair.standalone) || pair.texture_boost_handle == handle;
    for (NVSDK_NGX_Handle* pass : pair.private_handles) owned = owned || (pass != nullptr && pass == handle);
    if (owned) break;
  }
  LeaveCriticalSection(&FeaturePairLock);
  return owned;
}

namespace {

// Installed when the module's static objects are constructed: a plain store.
struct InstallOwnedHandleTest {
  InstallOwnedHandleTest() { ProgramOwnedHandle.store(&IsFeaturePairOwnedHandle); }
} install_owned_handle_test;

}  // namespace

}  // namespace qvn
