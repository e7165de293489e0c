// Admission of an evaluate of a feature pair, shared by the chain and the lean path: the lookups
// that refuse a handle, and the guard of what one evaluate holds (FeaturePairLock, the pair's
// evaluating word, a Reset value forced onto the caller's parameters for the owner) so that all of
// it is given back on every way out, also an unwind. Windows only.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/locks.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/pairs/feature_pairs.h"

namespace qvn {

enum class PairRejection : int32_t {
  kNone = 0,
  kNotIdle,     // the pair whose owner is A is being created or released
  kPrivate,     // A is a private pass handle of an in-use pair
  kBoost,       // A is the Texture Boost handle D of an in-use pair
  kEvaluating,  // the pair's evaluating word is set
};

struct PairAdmission {
  FeaturePair* pair;    // the in-use pair whose owner is A, or null
  PairRejection rejection;
  FeaturePair* holder;  // the pair holding A as a private pass or as D
  uint32_t pass_index;  // that private pass's index
};

// The caller holds FeaturePairLock.
PairAdmission AdmitPairEvaluate(const NVSDK_NGX_Handle* owner);

inline std::atomic_ref<int32_t> EvaluatingWord(FeaturePair* pair) { return std::atomic_ref<int32_t>(pair->evaluating); }

// What one evaluate holds. Unwind() gives back what is still held.
struct PairCallGuard {
  FeaturePair* claimed = nullptr;
  bool pair_lock_held = false;
  // The caller's Reset key and value while a one-pass path has it forced to 1.
  NVSDK_NGX_Parameter* reset_parameters = nullptr;
  const char* reset_key = nullptr;
  int32_t caller_reset = 0;

  void LockPairs() {
    EnterCriticalSection(&FeaturePairLock);
    pair_lock_held = true;
  }
  void UnlockPairs() {
    pair_lock_held = false;
    LeaveCriticalSection(&FeaturePairLock);
  }
  // Claims the word 0 -> 1; false when it was taken.
  bool Claim(FeaturePair* pair) {
    int32_t expected = 0;
    if (!EvaluatingWord(pair).compare_exchange_strong(expected, 1)) return false;
    claimed = pair;
    return true;
  }
  void ReleaseClaim() {
    if (claimed != nullptr) EvaluatingWord(claimed).store(0);
    claimed = nullptr;
  }
  // Writes 1 to `key` until PutResetBack writes `caller_value` back.
  void ForceReset(NVSDK_NGX_Parameter* parameters, const char* key, int32_t caller_value) {
    reset_parameters = parameters;
    reset_key = key;
    caller_reset = caller_value;
    ngxparam::SetInt(parameters, key, 1);
  }
  void PutResetBack() {
    const char* const key = reset_key;
    if (key == nullptr) return;
    reset_key = nullptr;
    ngxparam::SetInt(reset_parameters, key, caller_reset);
  }
  void Unwind() {
    if (pair_lock_held) UnlockPairs();
    PutResetBack();
    ReleaseClaim();
  }
};

}  // namespace qvn
