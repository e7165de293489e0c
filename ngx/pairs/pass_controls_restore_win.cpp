/*
 * Puts back what a pass bound on the caller's parameter object: tuning, guides and motion-vector
 * scale with a check, dimension aliases, resources and reset with plain writes. A failed check
 * triggers a second, unchecked rewrite and disables the pair's private passes. Releasing the
 * pair's evaluating word comes last.
 */
#include <windows.h>

#include "host/locks.h"
#include "host/log.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/pairs/feature_pairs.h"

namespace qvn {

void RestorePassControlsOnScopeExit(PassControlsRestorer* r) {
  // Clearing the flag first makes a second call do nothing, so the evaluating word is given up
  // once per arming.
  if (r == nullptr || !r->armed) return;
  r->armed = false;
  NVSDK_NGX_Parameter* const p = r->parameters;
  bool strength = true, guides = true, scale = true;
  if (r->tuning != nullptr) {
    RestoreTuningKeys(p, r->tuning);
    strength = VerifyTuningKeys(p, *r->tuning);
  }
  if (r->guides != nullptr) {
    // Entries 0 to 1 and 2 to 4 are checked as separate groups.
    guides = RestoreGuideBindings(p, r->guides) && VerifyAliasBindings(p, r->guides->entries, 2) &&
             VerifyAliasBindings(p, r->guides->entries + 2, 3);
  }
  if (r->scale != nullptr) scale = RestoreMotionVectorScale(p, *r->scale);
  if (r->upscale_owner) WriteDimensionAliases(p, r->owner_aliases);
  if (r->color_key != nullptr) ngxparam::SetResource(p, r->color_key, r->color);
  if (r->output_key != nullptr) ngxparam::SetResource(p, r->output_key, r->output);
  if (r->reset_key != nullptr) ngxparam::SetInt(p, r->reset_key, r->reset_value);
  if (!strength || !guides || !scale) {
    if (r->tuning != nullptr) RollbackTuningKeys(p, *r->tuning);
    if (r->guides != nullptr) RollbackGuideBindings(p, *r->guides);
    if (r->scale != nullptr) RestoreMotionVectorScale(p, *r->scale);
    if (r->pair != nullptr) {
      // Taken just for the pair's state, after the parameter rewrites.
      EnterCriticalSection(&FeaturePairLock);
      DisablePairPrivatePasses(r->pair, "scoped pass-control restoration failed");
      LeaveCriticalSection(&FeaturePairLock);
    }
    WriteLogLine(
        "evaluate #%ld scoped control restoration failed (strength=%s guides=%s scale=%s); pair disabled and no later "
        "NGX call was made",
        r->evaluate_number, strength ? "verified" : "FAILED", guides ? "verified" : "FAILED",
        scale ? "verified" : "FAILED");
  }
  // Until this store, a history reset skips the pair.
  if (r->pair != nullptr) std::atomic_ref<int32_t>(r->pair->evaluating).store(0);
}

}  // namespace qvn
