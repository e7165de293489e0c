// The lean one-pass evaluate and the admission both evaluate paths share.
#include <cstring>

#include "host/config/configuration.h"
#include "host/log.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/owner_pass.h"
#include "ngx/pairs/pair_admission.h"
#include "ngx/pairs/pair_evaluate.h"
#include "platform/seh/seh_support.h"

namespace qvn {

std::atomic<uint32_t> PairEvaluateCounter{0};
// PairEvaluateCounter goes up before admission, so it also numbers rejected calls. This one goes
// up only after the owner's evaluate has returned, whether that succeeded or failed.
std::atomic<uint32_t> LeanEvaluateCounter{0};

// Looks the handle up as an owner first, then as a private pass or boost handle of the pairs in
// use; the first match decides the rejection. A handle found nowhere comes back as kNone with a
// null pair, so callers must test the pair even when nothing was rejected. For kPrivate and kBoost
// the pair may be null too, which is why the holder is reported separately. LeanBody calls this
// with the pairs locked.
PairAdmission AdmitPairEvaluate(const NVSDK_NGX_Handle* owner) {
  PairAdmission admission{FindPairByOwner(owner), PairRejection::kNone, nullptr, 0};
  if (admission.pair != nullptr && admission.pair->lifecycle != kPairIdle) {
    admission.rejection = PairRejection::kNotIdle;
    return admission;
  }
  for (FeaturePair& pair : FeaturePairTable) {
    if (!pair.in_use) continue;
    // The clamp keeps the scan within kMaxPrivatePasses slots even if the stored count is larger.
    const uint32_t created = pair.created_private_count < kMaxPrivatePasses ? pair.created_private_count
                                                                            : kMaxPrivatePasses;
    for (uint32_t i = 0; i < created; ++i) {
      if (pair.private_handles[i] != nullptr && pair.private_handles[i] == owner) {
        admission.rejection = PairRejection::kPrivate;
        admission.holder = &pair;
        admission.pass_index = i;
        return admission;
      }
    }
  }
  // Without this test a null owner would match a pair whose boost handle is null.
  if (owner != nullptr) {
    for (FeaturePair& pair : FeaturePairTable) {
      if (pair.in_use && pair.texture_boost_handle == owner) {
        admission.rejection = PairRejection::kBoost;
        admission.holder = &pair;
        return admission;
      }
    }
  }
  // This only reads the word. Taking it is left to the caller, as LeanBody does with Claim under
  // the same lock.
  if (admission.pair != nullptr && EvaluatingWord(admission.pair).load() != 0) {
    admission.rejection = PairRejection::kEvaluating;
  }
  return admission;
}

// Sets every byte, entry 29 included, so the next lean evaluate of this pair finds an owner reset
// pending.
void MarkPairHistoryReset(FeaturePair* pair) { std::memset(pair->history_reset, 1, sizeof pair->history_reset); }

namespace {

// Holds the arguments, the result and the guard of one call outside LeanBody, so the cleanup in
// EvaluateLeanOnePass can still reach the guard when LeanBody is left early.
struct LeanCall {
  ID3D12GraphicsCommandList* list;
  const NVSDK_NGX_Handle* owner;
  NVSDK_NGX_Parameter* parameters;
  PFN_NVSDK_NGX_ProgressCallback callback;
  int32_t* pass_count_out;
  NVSDK_NGX_Result result;
  PairCallGuard guard;
};

void LeanBody(LeanCall* call) {
  const void* a = call->owner;
  // 1. Pass 1's record, sanitised, not chained.
  PassSettings pass = LiveSettings.pass_settings[0];
  // The record is a local copy, so sanitising it leaves the live settings untouched.
  SanitizePassSettings(pass, false);
  const long e = static_cast<long>(PairEvaluateCounter.fetch_add(1) + 1);
  // 2. The stage status words of a one-pass frame.
  if (LoadLiveInt(LiveSettings.motion_stability_enabled) != 0) MotionStabilityStatus.exchange(2);
  AdaptiveCascadeSettings cascade = CurrentCascadeSettings;
  NormalizeCascadeSettings(cascade);
  CascadeStatus.exchange(cascade.style == 1 ? 4 : 2);
  // 3. Admission.
  call->guard.LockPairs();
  // The lock is held from here until the claim is made, so no other holder of it can change the
  // pair between the check and the claim. Each rejection unlocks before it writes its log line.
  const PairAdmission admission = AdmitPairEvaluate(call->owner);
  FeaturePair* const pair = admission.pair;
  switch (admission.rejection) {
    case PairRejection::kNotIdle:
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld Lean one-pass A=%p rejected: generation=%llu lifecycle=%s", e, a,
                   static_cast<unsigned long long>(pair->generation), GetPairLifecycleName(pair->lifecycle));
      call->result = NVSDK_NGX_Result_FAIL_InvalidParameter;
      return;
    case PairRejection::kPrivate:
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld Lean one-pass private pass %u handle=%p rejected: A=%p", e,
                   admission.pass_index + 1, a, static_cast<void*>(admission.holder->owner));
      call->result = NVSDK_NGX_Result_FAIL_InvalidParameter;
      return;
    case PairRejection::kBoost:
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld Lean one-pass Texture Boost D=%p rejected: A=%p", e, a,
                   static_cast<void*>(admission.holder->owner));
      call->result = NVSDK_NGX_Result_FAIL_InvalidParameter;
      return;
    case PairRejection::kEvaluating:
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld Lean one-pass owner A=%p rejected: generation=%llu already evaluating", e, a,
                   static_cast<unsigned long long>(pair->generation));
      call->result = NVSDK_NGX_Result_FAIL_InvalidParameter;
      return;
    case PairRejection::kNone: break;
  }
  // 4. The evaluating word.
  bool reset_pending = false;
  // A handle with no pair is still evaluated, but there is no word to claim and no reset history
  // to keep for it.
  if (pair != nullptr) {
    if (!call->guard.Claim(pair)) {
      call->guard.UnlockPairs();
      call->result = NVSDK_NGX_Result_FAIL_InvalidParameter;
      return;
    }
    // Entry 29 is the owner's own pending flag, read while the lock is still held.
    reset_pending = pair->history_reset[29] != 0;
  }
  // The owner's evaluate runs without the lock. The claimed word stands in for it, since admission
  // answers kEvaluating while that word is nonzero.
  call->guard.UnlockPairs();
  RevalidatePairCodecs(pair);
  // 5. A pending owner reset is applied only through an existing Reset key.
  const char* reset_key = nullptr;
  int32_t caller_reset = 0;
  if (call->parameters != nullptr) {
    // The first key that can be read wins, and its value is kept for restoring. With both keys
    // present only DLSSNR.Reset is forced; with neither, no key is added and the reset stays
    // pending.
    if (ngxparam::GetInt(call->parameters, "DLSSNR.Reset", &caller_reset)) {
      reset_key = "DLSSNR.Reset";
    } else if (ngxparam::GetInt(call->parameters, "Reset", &caller_reset)) {
      reset_key = "Reset";
    }
  }
  // (The guard puts the caller's value back also when an exception unwinds through the owner.)
  if (reset_pending && reset_key != nullptr) call->guard.ForceReset(call->parameters, reset_key, caller_reset);
  // 6. A with pass 1's controls.
  const NVSDK_NGX_Result r = EvaluateOwnerWithPassControls(call->list, pair, call->owner, call->parameters,
                                                           call->callback, e, 0, pass);
  // 7. The caller's Reset value back.
  call->guard.PutResetBack();
  // 8. The private passes restart their histories when the chain is used again.
  if (pair != nullptr) {
    call->guard.LockPairs();
    // The lock was free during the evaluate, so the slot is checked again before its history is
    // written; it might by now be unused or have another owner.
    if (pair->in_use && pair->owner == call->owner) {
      std::memset(pair->history_reset, 1, kMaxPrivatePasses);
      // The owner's flag is cleared only if the evaluate succeeded and a pending reset had a key
      // to travel through. For example, pending with no Reset key leaves the flag set, and the
      // next call tries again.
      if (r == NVSDK_NGX_Result_Success && (!reset_pending || reset_key != nullptr)) pair->history_reset[29] = 0;
    }
    call->guard.UnlockPairs();
    call->guard.ReleaseClaim();
  }
  // 9.
  const uint32_t n = LeanEvaluateCounter.fetch_add(1) + 1;
  // Logs calls 1, 2 and 3, then 1200, 2400 and so on, so a call made every frame does not flood
  // the log.
  if (n <= 3 || n % 1200 == 0) {
    WriteLogLine("evaluate #%ld Lean one-pass fast path #%ld: A=%p -> 0x%08X %s", e, static_cast<long>(n), a,
                 static_cast<unsigned>(r), GetNgxResultName(r));
  }
  // 10.
  if (r == NVSDK_NGX_Result_Success && call->pass_count_out != nullptr) *call->pass_count_out = 1;
  call->result = r;
}

}  // namespace

NVSDK_NGX_Result EvaluateLeanOnePass(ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* owner,
                                     NVSDK_NGX_Parameter* parameters, PFN_NVSDK_NGX_ProgressCallback callback,
                                     int32_t* pass_count_out) {
  // The result starts as a failure and stays one unless LeanBody runs to its end.
  LeanCall call{command_list, owner, parameters, callback, pass_count_out, NVSDK_NGX_Result_FAIL_InvalidParameter, {}};
  InvokeWithCleanup([&] { LeanBody(&call); }, [&] { call.guard.Unwind(); });
  return call.result;
}

}  // namespace qvn
