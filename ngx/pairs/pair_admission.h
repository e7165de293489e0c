// Admission of an evaluate of a feature pair, shared by the chain and the lean path: the lookups
// that refuse a handle, and the guard of what one evaluate holds (FeaturePairLock, the pair's
// evaluating word) so that both are given back on every way out, also an unwind. Windows only.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/locks.h"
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
  void Unwind() {
    if (pair_lock_held) UnlockPairs();
    ReleaseClaim();
  }
};

}  // namespace qvn
