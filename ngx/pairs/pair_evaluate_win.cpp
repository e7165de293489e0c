/*
 * Runs one evaluate for an owner handle: it derives the pass count, admits the pair, and then
 * either evaluates A alone or records a chain in which each private pass starts from the previous
 * result and A comes last. EvaluateCall holds what has to be given back (lock, evaluating word,
 * forced Reset, restorer), while Chain holds the working state of a multi-pass call on the stack.
 * Setup problems are found before the restorer is armed; from then on a failure sets the result
 * and returns, and the restorer puts the caller's parameters back. The history flags in the pair
 * carry over between frames and decide which passes run with Reset set to 1. The final cleanup
 * also covers an exception and leaves SettingsLock last.
 */
#include "ngx/pairs/pair_evaluate.h"

#include <cstdio>
#include <cstring>

#include "control/graph_teardown_state.h"
#include "control/settings_apply/settings_apply.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/thread/thread_state.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/owner_pass.h"
#include "ngx/pairs/pair_admission.h"
#include "ngx/pairs/pair_growth.h"
#include "ngx/pairs/pair_resources.h"
#include "ngx/pairs/model_update_log.h"
#include "ngx/parameter_map.h"
#include "ngx/pass_controls/pass_controls.h"
#include "ngx/runtime/feature18_runtime.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

using namespace ngxparam;

constexpr NVSDK_NGX_Result kSuccess = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kInvalid = NVSDK_NGX_Result_FAIL_InvalidParameter;
constexpr uint32_t kUav = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr uint32_t kNonPixel = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
constexpr uint32_t kCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;
constexpr uint32_t kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;
// The entries below this index in history_reset belong to the private passes, by pass index; this
// one belongs to the owner.
constexpr uint32_t kOwnerResetFlag = 29;

const char* Verified(bool ok) { return ok ? "verified" : "FAILED"; }

const char* RejectLifecycleName(int32_t lifecycle) {
  return lifecycle == kPairCreating ? "CREATING" : lifecycle == kPairReleasing ? "RELEASING" : "UNKNOWN";
}

// The scope guard of the call: runs once, clears the pair's evaluating word (the caller's guard
// then owns nothing more).
void RunRestorer(PassControlsRestorer* restorer, PairCallGuard* guard) {
  // An unarmed restorer means the call ended before the chain wrote its bindings. The guard's
  // claim is then left alone, so the later ReleaseClaim still clears the word.
  if (!restorer->armed) return;
  RestorePassControlsOnScopeExit(restorer);
  guard->claimed = nullptr;
}

// Filled in by the pass loop and kept until the whole chain has succeeded, so that the success log
// can describe every pass after the fact. PrivateFailure reads the scale outcome of the failing
// pass from it.
struct PassRecordOfCall {
  PassControlsResult controls;
  MotionVectorScaleOutcome scale;
  NVSDK_NGX_Result result;
};

// Lives in the frame of EvaluateFeaturePair, so the cleanup there can reach the guard and the
// restorer even when the body is left by an exception. The result starts as an invalid-parameter
// failure, so a way out that sets nothing does not report success.
struct EvaluateCall {
  ID3D12GraphicsCommandList* list;
  const NVSDK_NGX_Handle* owner;
  NVSDK_NGX_Parameter* parameters;
  PFN_NVSDK_NGX_ProgressCallback callback;
  int32_t* pass_count_out;
  NVSDK_NGX_Result result;
  PairCallGuard guard;
  PassControlsRestorer restorer;
};

// The count is written on success alone; after a failure the caller keeps the 0 stored at entry.
void ReportPasses(EvaluateCall* call, NVSDK_NGX_Result r, int32_t passes) {
  if (r == kSuccess && call->pass_count_out != nullptr) *call->pass_count_out = passes;
  call->result = r;
}

// Reads the game's Reset value: "DLSSNR.Reset", else "Reset"; the key found or null.
const char* ReadResetKey(const NVSDK_NGX_Parameter* parameters, int32_t* value) {
  *value = 0;
  if (parameters == nullptr) return nullptr;
  // The prefixed name wins when both are present. The key is returned so that later writes and
  // restores touch the name the game really used.
  if (GetInt(parameters, "DLSSNR.Reset", value)) return "DLSSNR.Reset";
  if (GetInt(parameters, "Reset", value)) return "Reset";
  *value = 0;
  return nullptr;
}

// ---- The one-pass path ----

void OnePass(EvaluateCall* call, FeaturePair* pair, bool reset_pending, int32_t count, long e,
             const PassSettings (&passes)[kPassSettingsCount]) {
  int32_t caller_reset = 0;
  const char* reset_key = ReadResetKey(call->parameters, &caller_reset);
  // A pending history reset is delivered by raising the caller's own Reset key to 1 for the call.
  // Without such a key nothing can be forced, and the flag stays set further down.
  if (reset_pending && reset_key != nullptr) call->guard.ForceReset(call->parameters, reset_key, caller_reset);
  // A standalone pair uses the settings of pass 0. Otherwise the owner keeps the settings of the
  // last requested pass: 25 tenths give count 3 and index 2.
  const uint32_t q = (pair != nullptr && pair->standalone) ? 0u : static_cast<uint32_t>(count - 1);
  const NVSDK_NGX_Result r = EvaluateOwnerWithPassControls(call->list, pair, call->owner, call->parameters,
                                                           call->callback, e, q, passes[q]);
  // The caller's value goes back before the lock is taken. It clears the stored key first, so the
  // cleanup may call it again without a second write.
  call->guard.PutResetBack();
  uint32_t created = 0, usable = 0;
  if (pair != nullptr) {
    call->guard.LockPairs();
    // FeaturePairLock was not held during the evaluate, so the pair is checked again before its
    // flags are touched.
    if (pair->in_use && pair->owner == call->owner) {
      // The private passes did not see this frame, so what they remember is out of date. Marking
      // them all makes each restart when a chain next uses it.
      std::memset(pair->history_reset, 1, kMaxPrivatePasses);
      // The owner's flag is cleared when A succeeded and a pending reset really reached it. With a
      // reset pending and no Reset key, the flag survives for a later frame.
      if (r == kSuccess && (!reset_pending || reset_key != nullptr)) pair->history_reset[kOwnerResetFlag] = 0;
    }
    created = pair->created_private_count;
    usable = pair->usable_private_count;
    call->guard.UnlockPairs();
    call->guard.ReleaseClaim();
  }
  if (e <= 3 || e % 1200 == 0) {
    WriteLogLine("evaluate #%ld A=%p one pass: requested=%ld created_private=%u usable_private=%u -> 0x%08X %s", e,
                 static_cast<const void*>(call->owner), static_cast<long>(count), created, usable,
                 static_cast<unsigned>(r), GetNgxResultName(r));
  }
  ReportPasses(call, r, 1);
}

// ---- The chain ----

struct Chain {
  EvaluateCall* call;
  FeaturePair* pair;
  long e;
  int32_t a;  // pass amount in tenths
  int32_t count;
  float fraction;
  // The request and what can be run are kept apart. An amount of 35 tenths needs 3 private passes;
  // if 2 are usable, p is 3 and k is 2, and the chain runs 2 private passes and then A.
  uint32_t p;  // needed private passes
  uint32_t k;  // effective private passes
  bool reset_pending;
  PassSettings* passes;
  AdaptiveCascadeSettings* cascade;
  ResourceLookup color, output;
  const char* reset_key;
  int32_t caller_reset;
  // Filled by the contract check of an upscale owner; for other owners it keeps its zeroed state
  // and is not verified.
  DimensionAliases owner_dimensions;
  TuningSnapshot tuning;
  GuideBindingSnapshot guides;
  MotionVectorScaleSnapshot scale;
  ChainStageFrame frame;
  PassRecordOfCall records[kMaxPrivatePasses];
};

ID3D12Resource* Res(void* pointer) { return static_cast<ID3D12Resource*>(pointer); }

// prefix, the decimal number, suffix: the names of a pass's intermediate, made on every evaluate
// without the formatting library.
template <typename Char, size_t N>
void PassText(const Char* prefix, uint32_t number, const Char* suffix, Char (&out)[N]) {
  size_t n = 0;
  // Room for the terminator is kept at each step, so a text that is too long is cut and still ends
  // in a zero.
  for (; *prefix != 0 && n + 1 < N; ++prefix) out[n++] = *prefix;
  // Ten digits hold the largest 32-bit value, 4294967295.
  Char digits[10];
  size_t d = 0;
  // Digits come out lowest first and are then copied in reverse: 12 is stored as '2', '1' and
  // written as "12". The loop tests at its end so that 0 still gives one digit.
  do {
    digits[d++] = static_cast<Char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (d > 0 && n + 1 < N) out[n++] = digits[--d];
  for (; *suffix != 0 && n + 1 < N; ++suffix) out[n++] = *suffix;
  out[n] = 0;
}

// Disable or limit under FeaturePairLock.
void DisablePair(Chain* c, const char* reason) {
  // Call this without FeaturePairLock held by the same guard. The guard remembers a flag and not a
  // depth, so a nested use would mark the lock as free while one level is still held.
  c->call->guard.LockPairs();
  DisablePairPrivatePasses(c->pair, reason);
  c->call->guard.UnlockPairs();
}

// The caller's controls back onto the parameters before a binding. `verify_strength` reads the
// tuning keys back here; the owner's binding (BindAndVerifyOwner) reads them back with its other
// bindings instead, after writes that touch none of them, so it leaves them for that one read.
struct Restoration {
  // dimensions and bindings start out true in RestoreCallerControls, because it does not check
  // them; BindAndVerifyOwner replaces them with real read-backs. For an owner that does not
  // upscale, dimensions simply stays true.
  bool strength, guides, scale, dimensions, bindings;
};

Restoration RestoreCallerControls(Chain* c, bool verify_strength) {
  Restoration r{};
  NVSDK_NGX_Parameter* params = c->call->parameters;
  RestoreTuningKeys(params, &c->tuning);
  // When the read-back is left for later, strength counts as true here and the tuning keys are
  // covered by the bindings flag instead.
  r.strength = !verify_strength || VerifyTuningKeys(params, c->tuning);
  r.guides = RestoreGuideBindings(params, &c->guides);
  r.scale = RestoreMotionVectorScale(params, c->scale);
  r.dimensions = true;
  r.bindings = true;
  return r;
}

// Color, Output and Reset bound for the owner, then every binding read back.
bool BindAndVerifyOwner(Chain* c, ID3D12Resource* color, int32_t reset, Restoration* r) {
  NVSDK_NGX_Parameter* params = c->call->parameters;
  // The writes use the aliases found at setup, so the game's own key names are changed and no
  // second name is added. All three come before the first read-back, so the checks see the final
  // state.
  SetResource(params, c->color.key_found, color);
  SetResource(params, c->output.key_found, Res(c->output.resource));
  SetInt(params, c->reset_key, reset);
  if (c->pair->upscale_owner) r->dimensions = VerifyDimensionAliases(params, c->owner_dimensions);
  // The test stops at the first mismatch, so a false value does not tell which binding failed. It
  // also includes the tuning keys, which is why log lines combine bindings with strength.
  r->bindings = ParameterResourceEquals(params, c->color.key_found, color) &&
                ParameterResourceEquals(params, c->output.key_found, Res(c->output.resource)) &&
                ParameterIntEquals(params, c->reset_key, reset) && VerifyTuningKeys(params, c->tuning) &&
                ParameterFloatPairsEqual(params, c->scale) && VerifyAliasBindings(params, c->guides.entries, 2) &&
                VerifyAliasBindings(params, c->guides.entries + 2, 3);
  return r->strength && r->guides && r->scale && r->dimensions && r->bindings;
}

// The owner's history restarts after A ran alone on a broken chain.
void ClearOwnerResetWhenAlone(Chain* c) {
  c->call->guard.LockPairs();
  // The flag is cleared just when no private pass is left. If a shorter chain remains, the next
  // frame feeds A a processed input again, and the flag is left as it is so a pending restart is
  // not lost.
  if (c->pair->usable_private_count == 0) c->pair->history_reset[kOwnerResetFlag] = 0;
  c->call->guard.UnlockPairs();
}

// Intermediate setup failed at index m with r.
void SetupFailure(Chain* c, uint32_t m, NVSDK_NGX_Result r, bool contract_passed, const char* optional_surface) {
  const void* a = c->call->owner;
  // Running out of GPU memory is counted as soft on top of the general soft class: the chain is
  // limited to the passes before m and A still runs. Other failures disable the private passes and
  // end the call without A.
  const bool soft = r == NVSDK_NGX_Result_FAIL_OutOfGPUMemory || IsSoftNgxFailure(r);
  c->call->guard.LockPairs();
  if (soft) {
    LimitPairPrivatePrefix(c->pair, m,
                           contract_passed ? "intermediate setup unavailable" : "owner Color/Output/reset contract invalid");
  } else {
    DisablePairPrivatePasses(c->pair, "fatal private intermediate setup failure");
  }
  // Read under the same lock as the change above, so the log reports the count that this failure
  // left behind.
  const uint32_t usable = c->pair->usable_private_count;
  c->call->guard.UnlockPairs();
  if (optional_surface != nullptr) {
    WriteLogLine("evaluate #%ld A=%p multi-pass path rejected optional resource %s", c->e, a, optional_surface);
  }
  WriteLogLine("evaluate #%ld A=%p pass %u setup failed -> 0x%08X %s; %s", c->e, a, m + 1, static_cast<unsigned>(r),
               GetNgxResultName(r), soft ? "owner original one-pass fallback" : "fatal class; no NGX work recorded");
  if (!soft) {
    // The restorer is not armed during setup, so the claim has to be released here by hand.
    c->call->guard.ReleaseClaim();
    c->call->result = r;
    return;
  }
  if (r == NVSDK_NGX_Result_FAIL_OutOfGPUMemory) {
    WriteLogLine("evaluate #%ld A=%p VRAM ceiling reached at private pass %u; degraded permanently to %u private "
                 "pass(es) for this feature lifetime",
                 c->e, a, m + 1, usable);
  }
  NVSDK_NGX_Parameter* params = c->call->parameters;
  // Reset is forced whether or not a flag was pending. A may have been reading the chain's result
  // on earlier frames and now gets the game's Color directly, so its history would not match.
  if (c->reset_key != nullptr) c->call->guard.ForceReset(params, c->reset_key, c->caller_reset);
  const uint32_t q = static_cast<uint32_t>(c->count - 1);
  const NVSDK_NGX_Result owner = EvaluateOwnerWithPassControls(c->call->list, c->pair, c->call->owner, params,
                                                               c->call->callback, c->e, q, c->passes[q]);
  c->call->guard.PutResetBack();
  c->call->guard.LockPairs();
  // Three things must hold before the owner's flag is cleared: A succeeded, there was a key to
  // carry the reset, and no private pass remains usable that would change A's input again.
  if (owner == kSuccess && c->reset_key != nullptr && c->pair->usable_private_count == 0) {
    c->pair->history_reset[kOwnerResetFlag] = 0;
  }
  c->call->guard.UnlockPairs();
  c->call->guard.ReleaseClaim();
  ReportPasses(c->call, owner, 1);
}

// Private pass l failed with r (also a pass that was not called).
void PrivateFailure(Chain* c, uint32_t l, NVSDK_NGX_Result r, bool called) {
  // A pass whose bindings did not read back arrives here with an invalid-parameter result and
  // called set to false; the same soft or fatal split applies to it.
  const bool soft = IsSoftNgxFailure(r);
  c->call->guard.LockPairs();
  if (soft) {
    LimitPairPrivatePrefix(c->pair, l, called ? "private evaluation failed" : "private binding rejected");
  } else {
    DisablePairPrivatePasses(c->pair, "fatal/unknown private evaluation failure");
  }
  c->call->guard.UnlockPairs();
  WriteLogLine("evaluate #%ld private pass %u handle=%p failed -> 0x%08X %s; MVecScale=%s; %s", c->e, l + 1,
               static_cast<void*>(c->pair->private_handles[l]), static_cast<unsigned>(r), GetNgxResultName(r),
               GetMotionVectorScaleOutcomeName(c->records[l].scale),
               soft ? "owner original one-pass fallback" : "fatal class; no further GPU work recorded");
  // A is not evaluated after a fatal result. The restorer is armed by now, so returning is enough
  // to have the caller's parameters put back.
  if (!soft) {
    c->call->result = r;
    return;
  }
  // The owner alone on the caller's bindings, with its history restarted.
  Restoration restored = RestoreCallerControls(c, false);
  // A is bound to the game's original Color and not to an intermediate. Reset is 1 because this
  // input differs from the processed one it would have had. Work recorded for earlier passes stays
  // on the command list, but A does not read it.
  if (!BindAndVerifyOwner(c, Res(c->color.resource), 1, &restored)) {
    // Without a confirmed restore A could read a pass's leftovers, so the call fails instead of
    // giving an output of unknown origin.
    DisablePair(c, "fallback owner restoration failed");
    WriteLogLine("evaluate #%ld pass %u fallback owner restoration failed (guides=%s scale=%s dimensions=%s "
                 "bindings=%s); A was not called",
                 c->e, l + 1, Verified(restored.guides), Verified(restored.scale), Verified(restored.dimensions),
                 Verified(restored.bindings && restored.strength));
    c->call->result = kInvalid;
    return;
  }
  const uint32_t q = static_cast<uint32_t>(c->count - 1);
  const NVSDK_NGX_Result owner = EvaluateOwnerWithPassControls(c->call->list, c->pair, c->call->owner,
                                                               c->call->parameters, c->call->callback, c->e, q,
                                                               c->passes[q]);
  // The reset was bound and verified as 1 above, so a success means that it reached A.
  if (owner == kSuccess) ClearOwnerResetWhenAlone(c);
  ReportPasses(c->call, owner, 1);
}

// Records the seed copy of `input` into intermediate l with the transitions around it: the
// barriers before the copy in one call, those after it in another.
void SeedIntermediate(Chain* c, ChainTexture* input, bool tracked, uint32_t l) {
  ID3D12GraphicsCommandList* list = c->call->list;
  ID3D12Resource* intermediate = c->pair->private_intermediates[l];
  // A reference into the pair, so the state changes below persist to the next frame.
  uint32_t& inter_state = c->pair->intermediate_states[l];
  BarrierBatch before(list);
  // The first pass reads the game's Color, whose state is not tracked and is taken to be readable
  // by non-pixel shaders. Later passes read a texture whose current state travels with it.
  if (tracked) {
    // The previous pass wrote this texture through unordered access. The barrier makes those
    // writes finish before the copy reads them.
    if (input->state == kUav) before.Uav(input->resource);
    before.Transition(input->resource, input->state, kCopySource);
  } else {
    before.Transition(input->resource, kNonPixel, kCopySource);
  }
  before.Transition(intermediate, inter_state, kCopyDest);
  // The copy needs both textures in their copy states, so the barriers are recorded before it.
  // Those that undo the states go into a second batch after it.
  before.Record();
  D3D12_TEXTURE_COPY_LOCATION dst{};
  dst.pResource = intermediate;
  dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  dst.SubresourceIndex = 0;
  D3D12_TEXTURE_COPY_LOCATION src{};
  src.pResource = input->resource;
  src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  src.SubresourceIndex = 0;
  GuardedInvoke([&] { list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr); });
  BarrierBatch after(list);
  // The input ends up readable for the pass that follows. For the game's Color this is also the
  // state it came in, so the caller finds it unchanged.
  after.Transition(input->resource, kCopySource, kNonPixel);
  if (tracked) input->state = kNonPixel;
  after.Transition(intermediate, kCopyDest, kUav);
  // The pass writes its output through unordered access, so the tracked state must match the
  // barrier just queued. A mismatch would give the next frame's transition a wrong starting state.
  inter_state = kUav;
  after.Record();
}

// A texture of the chain and, when it is one of the pair's intermediates, its index (its tracked
// state then lives in the pair).
struct ChainOutput {
  ChainTexture texture;
  int32_t intermediate;  // -1 for a stage's texture
};

void SyncState(Chain* c, const ChainOutput& out) {
  // Textures owned by a stage carry index -1 and have no slot in the pair, so there is nothing to
  // store for them.
  if (out.intermediate >= 0) c->pair->intermediate_states[out.intermediate] = out.texture.state;
}

// What a stage handed back: its own texture in place of *out, or *out's texture in the state the
// stage left it in.
void TakeStageTexture(Chain* c, ChainOutput* out, const ChainTexture& stage) {
  // A replacement drops the link to the intermediate. Otherwise later state changes of the stage's
  // texture would be written over the tracked state of an intermediate that did not change.
  if (stage.resource != out->texture.resource) {
    *out = {stage, -1};
    return;
  }
  // Same texture, possibly in a new state: the pair's copy is updated at once so that the barriers
  // at the end of the chain start from the right state.
  out->texture.state = stage.state;
  SyncState(c, *out);
}

// Works in three parts: setup, which can still fall back to A alone before any snapshot exists;
// the loop over the k private passes; and the final evaluation of A. Call it with the pair's
// evaluating word claimed and FeaturePairLock free, since the helpers take that lock themselves.
void RunChain(Chain* c) {
  EvaluateCall* call = c->call;
  FeaturePair* pair = c->pair;
  NVSDK_NGX_Parameter* params = call->parameters;
  const void* a = call->owner;
  const long e = c->e;
  // Setup 1. The caller's bindings.
  const bool have_color = GetResourceByAliases(params, "DLSSNR.Color", "Color", &c->color);
  const bool have_output = GetResourceByAliases(params, "DLSSNR.Output", "Output", &c->output);
  // Looked up before the contract is judged, because SetupFailure needs the key and the caller's
  // value even when the rest of the contract fails.
  c->reset_key = ReadResetKey(params, &c->caller_reset);
  // 2.-3. The contract.
  const char* optional_surface = pair->upscale_owner ? FindOptionalPrivateSurface(params) : nullptr;
  // A Reset key is required for a chain, since each pass must be able to restart its own history.
  // The null checks on both textures come first, so the size checks below receive real resources.
  bool contract = have_color && have_output && c->reset_key != nullptr && c->color.resource != nullptr &&
                  c->output.resource != nullptr && optional_surface == nullptr;
  if (contract) {
    if (pair->upscale_owner) {
      const OwnerContractSizes sizes{true, pair->input_width, pair->input_height, pair->output_width,
                                     pair->output_height};
      contract = CheckOwnerCarrierGuideContract(params, sizes, Res(c->color.resource), Res(c->output.resource),
                                                &c->owner_dimensions);
    } else {
      contract = CheckPrivateSubrectContract(params, Res(c->color.resource), Res(c->output.resource));
    }
  }
  if (!contract) {
    // Index 0 applies the limit to the whole private chain, so a soft result leaves A on its own.
    SetupFailure(c, 0, kInvalid, false, optional_surface);
    return;
  }
  // 4. The intermediates.
  ID3D12Resource* basis = Res(pair->upscale_owner ? c->color.resource : c->output.resource);
  // Textures are prepared for the k passes that will run, not for all that were requested. They
  // follow Color for an upscale owner, whose Color the chain replaces, and Output otherwise. Index
  // 0 is labelled as pass 1.
  for (uint32_t l = 0; l < c->k; ++l) {
    wchar_t name[64];
    char label[48];
    PassText(L"Quorvane pass ", l + 1, L" intermediate", name);
    PassText("private pass ", l + 1, " intermediate", label);
    const NVSDK_NGX_Result r = EnsurePairIntermediate(pair, basis, &pair->private_intermediates[l],
                                                      &pair->intermediate_states[l], name, label, pair->upscale_owner);
    if (r != kSuccess) {
      // A failure at index 2 passes 2 as the limit, so the two passes before it can still serve
      // later frames.
      SetupFailure(c, l, r, true, nullptr);
      return;
    }
  }
  // 5.-6.
  ++pair->evaluate_count;
  // Taken after the last setup failure exit and before the first write of the chain, so they hold
  // the caller's values. Every restore in the loop and at the owner works from them.
  SnapshotTuningKeys(params, &c->tuning);
  SnapshotGuideBindings(params, &c->guides);
  c->scale = SnapshotMotionVectorScale(params);
  // 7. The cascade for this frame.
  c->frame.caller_reset = c->caller_reset;
  StageArmCascade(&c->frame);
  // 8. From here every way out restores the caller's object once.
  call->restorer = PassControlsRestorer{params,
                                        pair,
                                        c->color.key_found,
                                        Res(c->color.resource),
                                        c->output.key_found,
                                        Res(c->output.resource),
                                        c->reset_key,
                                        c->caller_reset,
                                        &c->tuning,
                                        &c->guides,
                                        &c->scale,
                                        c->owner_dimensions,
                                        pair->upscale_owner != 0,
                                        e,
                                        true};
  const DimensionAliases private_contract = PrivateContractOf(c->owner_dimensions);
  // The chain starts from the game's Color, which has no slot in the pair.
  ChainOutput current{{Res(c->color.resource), kNonPixel}, -1};
  // With k = 2 and no stage replacing a texture, pass 0 copies Color into intermediate 0 and
  // writes it, pass 1 copies intermediate 0 into intermediate 1 and writes that, and A then reads
  // intermediate 1.
  for (uint32_t l = 0; l < c->k; ++l) {
    // 1. The caller's controls back before this pass binds its own.
    Restoration restored = RestoreCallerControls(c, true);
    // Starting each pass from the caller's values keeps the overrides of one pass from leaking
    // into the next. Dimensions and bindings are not tested here because the restore does not
    // check them.
    if (!restored.strength || !restored.guides || !restored.scale) {
      DisablePair(c, "original pass-control restoration failed");
      WriteLogLine("evaluate #%ld pass %u original pass-control restoration failed before private binding "
                   "(strength=%s guides=%s scale=%s); A was not called",
                   e, l + 1, Verified(restored.strength), Verified(restored.guides), Verified(restored.scale));
      call->result = kInvalid;
      return;
    }
    // 2. The input: the game's Color, or the previous pass's output.
    ChainOutput input = current;
    if (l > 0 && input.texture.resource == nullptr) {
      DisablePair(c, "processed private input tracking lost");
      WriteLogLine("evaluate #%ld pass %u processed input tracking lost; A was not called", e, l + 1);
      call->result = kInvalid;
      return;
    }
    // 3. Cascade preparation of a chained input.
    if (l > 0) {
      // The stage works on a copy, which TakeStageTexture compares with the tracked one to see
      // whether the texture was replaced or just changed state.
      ChainTexture prepared = input.texture;
      StagePrepareCascadeInput(&c->frame, l, &prepared);
      TakeStageTexture(c, &input, prepared);
    }
    // 4. Seed the intermediate with the input.
    SeedIntermediate(c, &input.texture, l > 0, l);
    // Seeding left a chained input readable, and that state is so far held in the local copy. It
    // is stored in the pair here; for the first pass there is no slot and nothing happens.
    SyncState(c, input);
    // 5.-7. Bindings and controls of the pass.
    ID3D12Resource* intermediate = pair->private_intermediates[l];
    // The caller's Reset applies to every pass, and a pass's own flag adds to it: a caller value
    // of 0 with the flag set still gives 1. The flags are cleared after the whole chain succeeded,
    // so a broken chain repeats the restart.
    const int32_t reset = (c->caller_reset != 0 || pair->history_reset[l] != 0) ? 1 : 0;
    SetResource(params, c->color.key_found, input.texture.resource);
    SetResource(params, c->output.key_found, intermediate);
    SetInt(params, c->reset_key, reset);
    const PassSettings& pass = c->passes[l];
    SuppressPassGuides(params, &c->guides, pass);
    PassRecordOfCall& record = c->records[l];
    const bool scale_ok = ApplyPassMotionVectorScale(params, c->scale, pass, &record.scale);
    record.controls = ApplyPassControls(params, &c->tuning, pass, false);
    // The private passes of an upscale owner work to a size contract derived from the owner's, so
    // the read-back is compared with that one and not with the owner's.
    const bool dimensions_ok = !pair->upscale_owner || VerifyDimensionAliases(params, private_contract);
    // 8. Called only on bindings that read back.
    const bool bound = scale_ok && record.controls.ok && dimensions_ok &&
                       ParameterResourceEquals(params, c->color.key_found, input.texture.resource) &&
                       ParameterResourceEquals(params, c->output.key_found, intermediate) &&
                       ParameterIntEquals(params, c->reset_key, reset);
    // The progress callback is withheld from private passes, so the game gets reports for A alone.
    // A pass whose bindings did not read back is not called and counts as an invalid-parameter
    // failure.
    record.result = bound ? EvaluatePrivateFeatureIsolated(call->list, pair->private_handles[l], params, nullptr)
                          : kInvalid;
    // 9.-11.
    LogModelUpdate(pair->private_handles[l], params, l, record.controls, record.result);
    if (record.result != kSuccess) {
      PrivateFailure(c, l, record.result, bound);
      return;
    }
    // The state comes from the pair, where seeding left it as unordered access. It now travels
    // with the texture to the next pass or to A.
    current = {{intermediate, pair->intermediate_states[l]}, static_cast<int32_t>(l)};
    if (l > 0) {
      ChainTexture resolved = current.texture;
      StageResolveCascade(&c->frame, l, reset, &resolved);
      TakeStageTexture(c, &current, resolved);
    }
    ChainTexture bridged = current.texture;
    // Runs after the first pass too, unlike the cascade resolve above it. What it hands back
    // becomes the input of the next pass or of A.
    StageBridgeMotionStability(&c->frame, l, &bridged);
    TakeStageTexture(c, &current, bridged);
  }
  // Final owner edge. 1. The final input, readable.
  if (current.texture.resource == nullptr) {
    DisablePair(c, "final processed input tracking lost");
    call->result = kInvalid;
    return;
  }
  BarrierBatch readable(call->list);
  // The last writer may have used unordered access, so its writes must be complete before A reads
  // the texture as its Color.
  if (current.texture.state == kUav) readable.Uav(current.texture.resource);
  readable.Transition(current.texture.resource, current.texture.state, kNonPixel);
  readable.Record();
  current.texture.state = kNonPixel;
  SyncState(c, current);
  // 2.
  ChainTexture final_input = current.texture;
  // The index is that of the requested final pass and not k: with 4 passes requested and 2 private
  // ones usable, the owner is still prepared as index 3.
  StagePrepareCascadeInput(&c->frame, static_cast<uint32_t>(c->count - 1), &final_input);
  TakeStageTexture(c, &current, final_input);
  // 3. The fractional final pass.
  const bool fractional = (c->a % 10) != 0 && c->k == c->p && c->fraction > 0.0f && c->fraction < 1.0f;
  // 4. The caller's controls, the chain's result as Color, the caller's Output.
  Restoration restored = RestoreCallerControls(c, false);
  const int32_t owner_reset = (c->caller_reset != 0 || pair->history_reset[kOwnerResetFlag] != 0) ? 1 : 0;
  // From here A must see the caller's controls and Output, with the chain's result as its Color.
  // The restore above skipped the tuning read-back, and this call makes up for it.
  if (!BindAndVerifyOwner(c, final_input.resource, owner_reset, &restored)) {
    DisablePair(c, "final owner guide/dimension restore failed");
    WriteLogLine("evaluate #%ld final A=%p restoration failed (guides=%s scale=%s dimensions=%s bindings=%s); A was "
                 "not called",
                 e, a, Verified(restored.guides), Verified(restored.scale), Verified(restored.dimensions),
                 Verified(restored.bindings && restored.strength));
    call->result = kInvalid;
    return;
  }
  // 5. The owner, last.
  const uint32_t q = static_cast<uint32_t>(c->count - 1);
  // This call takes its own snapshots, which is why the caller's controls had to be back first.
  // Color holds the chain's result at this point, and the restorer later puts the game's texture
  // back.
  const NVSDK_NGX_Result r =
      EvaluateOwnerWithPassControls(call->list, pair, call->owner, params, call->callback, e, q, c->passes[q]);
  // 6.
  if (r != kSuccess) {
    // A is not tried a second time. Its output may be partly written, so the failure is reported
    // and the private passes are disabled.
    DisablePair(c, "final owner evaluation failed");
    WriteLogLine("evaluate #%ld final A=%p failed -> 0x%08X %s; output undefined", e, a, static_cast<unsigned>(r),
                 GetNgxResultName(r));
    call->result = r;
    return;
  }
  // 7.
  const uint64_t frames = pair->evaluate_count;
  // This branch affects logging and the logged flag; the strengths were already scaled inside the
  // owner's evaluation. For 25 tenths with both private passes running, the line shows amount 2.5,
  // full 2, final pass 3 and strength 50%.
  if (fractional) {
    if (!pair->fractional_pass_logged || frames <= 3 || frames % 600 == 0) {
      WriteLogLine("evaluate #%ld fractional pass active: amount=%.1f full=%ld finalPass=%ld nativeStrength=%.0f%%; "
                   "no post-provider GPU blend or output transition recorded",
                   e, c->a / 10.0, static_cast<long>(c->a / 10), static_cast<long>(c->count), c->fraction * 100.0);
    }
    pair->fractional_pass_logged = 1;
  }
  // Recorded after A, since it works on the Output that A has just written, and given the same
  // reset value that A had.
  StageResolveCascadeIntoOwner(&c->frame, Res(c->output.resource), owner_reset);
  BarrierBatch back_to_uav(call->list);
  // Every intermediate that was used goes back to unordered access, so the next frame starts from
  // one known state whichever stages ran on this one.
  for (uint32_t l = 0; l < c->k; ++l) {
    back_to_uav.Transition(pair->private_intermediates[l], pair->intermediate_states[l], kUav);
    pair->intermediate_states[l] = kUav;
  }
  back_to_uav.Record();
  call->guard.LockPairs();
  // The owner's evaluation can itself disable the private passes when its controls do not come
  // back. All histories are then marked for a restart instead of being declared current.
  if (pair->private_disabled) {
    MarkPairHistoryReset(pair);
  } else {
    // Just the passes that ran are cleared. With k = 2, entries 0 and 1 become current, while
    // entry 2 keeps its flag and restarts when it joins the chain.
    std::memset(pair->history_reset, 0, c->k);
    pair->history_reset[kOwnerResetFlag] = 0;
  }
  const uint32_t created = pair->created_private_count, usable = pair->usable_private_count;
  call->guard.UnlockPairs();
  if (frames <= 3 || frames % 600 == 0) {
    WriteLogLine("evaluate #%ld A=%p multi-pass success: requested=%.1f topology=%ld created=%u usable=%u "
                 "effective=%u fractionalFinal=%.0f%% callback=A-only pair_frames=%llu",
                 e, a, c->a / 10.0, static_cast<long>(c->count), created, usable, c->k + 1,
                 fractional ? c->fraction * 100.0 : 100.0, static_cast<unsigned long long>(frames));
    for (uint32_t l = 0; l < c->k; ++l) {
      const PassRecordOfCall& rec = c->records[l];
      const PassSettings& pass = c->passes[l];
      WriteLogLine("evaluate #%ld pass %u handle=%p Color=%s Depth=%s MVec=%s MVecScale=%s multipliers=(%.2f,%.2f) "
                   "effective=(%.6g,%.6g) controls=%u tone=%.3f -> 0x%08X",
                   e, l + 1, static_cast<void*>(pair->private_handles[l]), l == 0 ? "game" : "previous-pass",
                   pass.use_depth ? "game" : "suppressed", pass.use_motion_vectors ? "game" : "suppressed",
                   GetMotionVectorScaleOutcomeName(rec.scale), rec.scale.multiplier_x, rec.scale.multiplier_y,
                   rec.scale.scale_x, rec.scale.scale_y, rec.controls.applied_count, rec.controls.local_tone,
                   static_cast<unsigned>(rec.result));
    }
  }
  // Counts the evaluations that really happened: 2 private passes and A give 3, even when more
  // were requested.
  ReportPasses(call, kSuccess, static_cast<int32_t>(c->k + 1));
}

// Decisions are made in a fixed order: amount, lean path, private copies of the settings,
// admission, growth, claim, then chain or single pass. FeaturePairLock is held from admission to
// the claim, except while growing, so the pair cannot change between being judged and being
// claimed.
void EvaluateBody(EvaluateCall* call) {
  const void* a = call->owner;
  // 4. Pass count and fraction.
  int32_t amount = LoadLiveInt(LiveSettings.passes);
  if (amount < kMinPassAmountTenths) amount = kMinPassAmountTenths;
  if (amount > kMaxPassAmountTenths) amount = kMaxPassAmountTenths;
  // Rounds up to whole passes: 20 tenths give 2, while 21 and 25 both give 3. The second limit
  // keeps the count inside the settings array.
  int32_t count = (amount + 9) / 10;
  if (count > kPassSettingsCount) count = kPassSettingsCount;
  // The share of the last pass: 25 tenths give 0.5, and a whole amount such as 30 gives 1.0 and
  // not 0.
  const float fraction = amount % 10 == 0 ? 1.0f : static_cast<float>(amount % 10) / 10.0f;
  // 5.
  if (count == 1) {
    call->result = EvaluateLeanOnePass(call->list, call->owner, call->parameters, call->callback,
                                       call->pass_count_out);
    return;
  }
  // 6. Working copies, all on this stack.
  const uint32_t p = static_cast<uint32_t>(count - 1);
  PassSettings passes[kPassSettingsCount];
  // SettingsLock is held, so the copy is consistent. Limits and cascade values are then applied to
  // the copy and the live settings stay as the user left them.
  std::memcpy(passes, LiveSettings.pass_settings, sizeof passes);
  SanitizeAllPassSettings(passes);
  AdaptiveCascadeSettings cascade = CurrentCascadeSettings;
  NormalizeCascadeSettings(cascade);
  // The cascade takes effect for 2 to 4 passes; with 5 or more the per-pass settings stand even
  // when its style is selected.
  const bool cascade_requested = cascade.style == 1 && count >= 2 && count <= 4;
  if (cascade_requested) {
    for (int32_t i = 0; i < count; ++i) {
      passes[i].intensity = cascade.bands[i].intensity;
      passes[i].local_tone = cascade.bands[i].tone;
      passes[i].local_structure = cascade.bands[i].structure;
      // The override flags are raised along with the values, so that the band values are marked as
      // overrides even where the user had left them off.
      passes[i].override_intensity = passes[i].override_local_tone = passes[i].override_local_structure = 1;
    }
  }
  static_assert(sizeof(Chain) < 16384, "the chain's working state lives on the stack");
  Chain chain{};
  chain.call = call;
  chain.passes = passes;
  chain.cascade = &cascade;
  chain.a = amount;
  chain.count = count;
  chain.fraction = fraction;
  chain.p = p;
  chain.frame.command_list = call->list;
  chain.frame.parameters = call->parameters;
  chain.frame.pass_count = count;
  chain.frame.cascade = &cascade;
  chain.frame.passes = passes;
  chain.frame.cascade_requested = cascade_requested;
  // The frame points into the chain that contains it, so this object must not be copied or moved
  // once these pointers are set.
  chain.frame.guides = &chain.guides;
  chain.frame.scale = &chain.scale;
  StagePrepareMotionStability(&chain.frame);
  // fetch_add gives the value before the increment, so the first call is number 1.
  const long e = static_cast<long>(PairEvaluateCounter.fetch_add(1) + 1);
  chain.e = e;
  chain.frame.evaluate_number = e;
  // 7. Admission.
  call->guard.LockPairs();
  PairAdmission admission = AdmitPairEvaluate(call->owner);
  FeaturePair* pair = admission.pair;
  auto reject = [&]() { call->result = kInvalid; };
  // Each rejecting case drops FeaturePairLock before writing its log line, so the lock is not held
  // during logging. For a private or Texture Boost handle, the owner to report is found through
  // holder, since the handle passed in is not an owner.
  switch (admission.rejection) {
    case PairRejection::kNotIdle:
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld A=%p rejected: generation=%llu lifecycle=%s", e, a,
                   static_cast<unsigned long long>(pair->generation), RejectLifecycleName(pair->lifecycle));
      return reject();
    case PairRejection::kPrivate:
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld private pass %u handle=%p rejected: A=%p generation=%llu lifecycle=%s", e,
                   admission.pass_index + 1, a, static_cast<void*>(admission.holder->owner),
                   static_cast<unsigned long long>(admission.holder->generation),
                   GetPairLifecycleName(admission.holder->lifecycle));
      return reject();
    case PairRejection::kBoost:
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld private Texture Boost D=%p rejected: A=%p lifecycle=%s", e, a,
                   static_cast<void*>(admission.holder->owner), GetPairLifecycleName(admission.holder->lifecycle));
      return reject();
    case PairRejection::kEvaluating:
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld owner A=%p rejected: generation=%llu already evaluating; private work was not "
                   "reported successful and no second transaction was recorded",
                   e, a, static_cast<unsigned long long>(pair->generation));
      return reject();
    case PairRejection::kNone: break;
  }
  // 8. Live growth.
  if (pair != nullptr && GraphTeardownState.load() == kGraphTeardownIdle && NeuralPipelineArmed.load() != 0 &&
      pair->standalone && pair->created_private_count < p && PassTopologyEpoch.load() != pair->topology_epoch) {
    // Growth makes new private passes through the runtime, so the lock is given up for it and
    // nothing learned before this point can be relied on afterwards.
    call->guard.UnlockPairs();
    GrowPrivatePasses(call->list, call->parameters, pair, p, e);
    call->guard.LockPairs();
    // The old pointer may no longer belong to this owner, so the pair is looked up again and its
    // lifecycle and evaluating word are tested once more. If it is gone, the call goes on as a
    // single pass.
    pair = FindPairByOwner(call->owner);
    if (pair != nullptr && (pair->lifecycle != kPairIdle || EvaluatingWord(pair).load() != 0)) {
      const int32_t lifecycle = pair->lifecycle;
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld A=%p rejected after live growth: lifecycle=%s", e, a, GetPairLifecycleName(lifecycle));
      return reject();
    }
  }
  // 9. The effective chain.
  uint32_t k = 0;
  if (pair != nullptr) {
    // The smallest of the three counts wins: 3 needed, 3 created and 2 usable give k = 2.
    k = p;
    if (pair->created_private_count < k) k = pair->created_private_count;
    if (pair->usable_private_count < k) k = pair->usable_private_count;
  }
  const bool multipass = NeuralPipelineArmed.load() != 0 && pair != nullptr && k > 0 && !pair->private_disabled &&
                         call->list != nullptr && call->parameters != nullptr;
  // 10. The evaluating word.
  bool reset_pending = false;
  if (pair != nullptr) {
    // The word is taken while the lock is still held, so nothing can come between the checks above
    // and the claim. From here the pair stays reserved after the lock is left.
    if (!call->guard.Claim(pair)) {
      call->guard.UnlockPairs();
      WriteLogLine("evaluate #%ld owner A=%p rejected: paired re-entry", e, a);
      return reject();
    }
    reset_pending = pair->history_reset[kOwnerResetFlag] != 0;
  }
  call->guard.UnlockPairs();
  RevalidatePairCodecs(pair);
  // OnePass releases the claim itself when there is a pair. A handle that belongs to no pair also
  // ends up here.
  if (!multipass) {
    OnePass(call, pair, reset_pending, count, e, passes);
    return;
  }
  chain.pair = pair;
  chain.k = k;
  chain.reset_pending = reset_pending;
  chain.frame.pair = pair;
  chain.frame.owner_reset_pending = reset_pending;
  // The restorer points to the snapshots inside chain, so it has to run while chain still exists,
  // before this function returns.
  RunChain(&chain);
  // The restorer runs before SettingsLock is left, on this path and on an unwind alike.
  RunRestorer(&call->restorer, &call->guard);
}

// Whether the parameter object is the program's own map: its first word, read under the guard
// (the object may be anything a game passed), is the map's interface table.
bool IsProgramParameterMap(const NVSDK_NGX_Parameter* parameters) {
  // Compares the object's first word, where a class with virtual functions keeps its table
  // pointer. Without a known table nothing can match, and an object that cannot be read counts as
  // foreign and keeps the guarded access.
  const void* const table = NgxParameterMap::InterfaceTable();
  if (parameters == nullptr || table == nullptr) return false;
  const void* first = nullptr;
  if (!GuardedInvoke([&] { first = *reinterpret_cast<const void* const volatile*>(parameters); })) return false;
  return first == table;
}

}  // namespace

NVSDK_NGX_Result EvaluateFeaturePair(ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* owner,
                                     const NVSDK_NGX_Parameter* parameters, PFN_NVSDK_NGX_ProgressCallback callback,
                                     int32_t* pass_count_out, uint64_t* second_out) {
  // 1.
  if (pass_count_out != nullptr) *pass_count_out = 0;
  if (second_out != nullptr) *second_out = 0;
  // 2. Without the runtime's binding A is evaluated plainly; no lock is taken.
  if (Feature18RuntimeReady.load() == 0) {
    // No pass controls are applied here, so the parameters are handed on as they came and a
    // success counts as one pass.
    const NVSDK_NGX_Result r = EvaluatePrivateFeatureIsolated(command_list, owner, parameters, callback);
    if (r == kSuccess && pass_count_out != nullptr) *pass_count_out = 1;
    return r;
  }
  // 3. SettingsLock with the wrapped-call count raised, both given back on every way out.
  EnterCriticalSection(&SettingsLock);
  ActiveWrappedCallCount.fetch_add(1);
  // The const is cast away because controls and bindings are written onto the object during the
  // call. The guard and the restorer start out empty, which makes the cleanup below harmless for a
  // call that stops early.
  EvaluateCall call{command_list, owner, const_cast<NVSDK_NGX_Parameter*>(parameters), callback, pass_count_out,
                    kInvalid, {}, {}};
  // The program's own map is read and written without the guard for the whole call.
  const NVSDK_NGX_Parameter* const direct_before = DirectParameterObject();
  // The former direct object is remembered and put back at the end, so a nested call does not take
  // the setting away from the outer one.
  if (IsProgramParameterMap(parameters)) SetDirectParameterObject(parameters);
  InvokeWithCleanup([&] { EvaluateBody(&call); },
                    [&] {
                      // Each step tests whether there is still something to give back, so this
                      // also works after a normal return. The order matters: parameters are
                      // restored before the evaluating word is cleared, and SettingsLock is left
                      // last so that no other call sees a half-restored state.
                      if (call.guard.pair_lock_held) call.guard.UnlockPairs();
                      call.guard.PutResetBack();
                      RunRestorer(&call.restorer, &call.guard);
                      call.guard.ReleaseClaim();
                      SetDirectParameterObject(direct_before);
                      LeaveSettingsLockAfterWrappedCall();
                    });
  return call.result;
}

NVSDK_NGX_Result EvaluatePairFromThreadContext(ID3D12GraphicsCommandList* command_list,
                                               const NVSDK_NGX_Handle* owner, const NVSDK_NGX_Parameter* parameters,
                                               PFN_NVSDK_NGX_ProgressCallback callback) {
  // The EvaluateFeature shape has no room for the two extra outputs, so they are passed through
  // the thread's state. Either may be null.
  ThreadState* state = CurrentThreadState();
  return EvaluateFeaturePair(command_list, owner, parameters, callback, state->nested_pair_pass_count_out,
                             state->nested_pair_value_out);
}

}  // namespace qvn
