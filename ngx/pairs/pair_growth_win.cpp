#include "ngx/pairs/pair_growth.h"

#include <atomic>
#include <cstring>

#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "host/log.h"
#include "ngx/geometry/dimension_aliases.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr uint32_t kFeature18 = 18;
constexpr NVSDK_NGX_Result kSuccess = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kInvalid = NVSDK_NGX_Result_FAIL_InvalidParameter;
constexpr uint32_t kUav = 8;  // D3D12_RESOURCE_STATE_UNORDERED_ACCESS
constexpr uint32_t kOwnerResetFlag = 29;

bool IsOneOf(const NVSDK_NGX_Handle* handle, NVSDK_NGX_Handle* const* handles, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (handles[i] == handle) return true;
  return false;
}

// The state of one growth, kept where the cleanup of an unwind can reach it.
struct Growth {
  ID3D12GraphicsCommandList* list;
  NVSDK_NGX_Parameter* parameters;
  FeaturePair* pair;
  uint32_t p;
  long e;
  uint64_t generation;
  bool started;   // the pair is CREATING on behalf of this call
  bool finished;  // the body ran to its end (commit or roll-back done)
  bool grew;
  NVSDK_NGX_Handle* created[kMaxPrivatePasses];
  uint32_t n;
  RestoreDimensionsOnScopeExit owner_restore;
};

// Puts a pair this call set CREATING back to IDLE, unless it was released or recreated meanwhile
// (then the lifecycle belongs to the slot's new owner). The caller holds FeaturePairLock.
void BackToIdleIfOurs(FeaturePair* pair, uint64_t generation) {
  if (pair->in_use && pair->generation == generation && pair->lifecycle == kPairCreating) pair->lifecycle = kPairIdle;
}

void GrowBody(Growth* g) {
  FeaturePair* const pair = g->pair;
  const uint32_t p = g->p;
  // 2. The sanitised working copy and the epoch this attempt belongs to.
  PassSettings passes[kPassSettingsCount];
  std::memcpy(passes, LiveSettings.pass_settings, sizeof passes);
  SanitizeAllPassSettings(passes);
  const uint32_t t = PassTopologyEpoch.load();

  // 3. The start test.
  uint32_t s = 0;
  bool upscale_owner = false;
  NVSDK_NGX_Handle* owner = nullptr;
  NVSDK_NGX_Handle* existing[kMaxPrivatePasses] = {};
  EnterCriticalSection(&FeaturePairLock);
  if (!pair->in_use || !pair->standalone || pair->lifecycle != kPairIdle ||
      std::atomic_ref<int32_t>(pair->evaluating).load() != 0 || pair->created_private_count >= p ||
      pair->topology_epoch == t) {
    LeaveCriticalSection(&FeaturePairLock);
    g->finished = true;
    return;
  }
  pair->topology_epoch = t;
  g->generation = pair->generation;
  pair->lifecycle = kPairCreating;
  g->started = true;
  s = pair->created_private_count;
  if (s > kMaxPrivatePasses) s = kMaxPrivatePasses;
  std::memcpy(existing, pair->private_handles, sizeof existing);
  owner = pair->owner;
  upscale_owner = pair->upscale_owner != 0;
  LeaveCriticalSection(&FeaturePairLock);

  NVSDK_NGX_Result last = kSuccess;
  bool create_failed = false;  // the loop stopped at a create that failed or handed out no handle
  bool owner_restored = true;
  // 4. An upscale owner's contract, from which the private contract is derived.
  DimensionAliases aliases{};
  bool contract = true;
  if (upscale_owner) {
    int32_t upscaling = 0;
    contract = ngxparam::GetInt(g->parameters, "DLSSNR.Upscaling", &upscaling) && upscaling == 1 &&
               ReadDimensionAliases(g->parameters, false, &aliases) &&
               ClassifyOutputSubrect(g->parameters, &aliases) != 2 && CheckUpscaleContract(aliases);
    if (!contract) last = kInvalid;
  }
  // 5. The creates.
  if (contract) {
    const DimensionAliases private_contract = upscale_owner ? PrivateContractOf(aliases) : DimensionAliases{};
    if (upscale_owner) g->owner_restore = {g->parameters, aliases, true};
    for (uint32_t j = s; j < p; ++j) {
      if (upscale_owner && !VerifyDimensionAliases(g->parameters, private_contract)) {
        last = kInvalid;
        WriteDimensionAliases(g->parameters, aliases);
        break;
      }
      NVSDK_NGX_Handle* handle = nullptr;
      last = CreateFeatureWithPassTuning(g->list, kFeature18, g->parameters, &handle, passes[j], false, nullptr);
      if (last != kSuccess || handle == nullptr) {
        create_failed = true;
        break;
      }
      // A handle the pair or this call already holds is never released: it is not a new instance.
      if (handle == owner || IsOneOf(handle, existing, s) || IsOneOf(handle, g->created, g->n)) break;
      g->created[g->n++] = handle;
    }
    // 6. The owner's own contract back.
    if (upscale_owner) {
      owner_restored = VerifyDimensionAliases(g->parameters, aliases);
      if (owner_restored) {
        g->owner_restore.armed = false;
      } else {
        WriteDimensionAliases(g->parameters, aliases);
      }
    }
  }

  // 7. The commit test.
  const uint32_t n = g->n;
  bool committed = false;
  uint32_t effective = s;
  EnterCriticalSection(&FeaturePairLock);
  if (pair->in_use && pair->standalone && pair->generation == g->generation && pair->lifecycle == kPairCreating &&
      pair->created_private_count == s && owner_restored) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t j = s + i;
      pair->private_handles[j] = g->created[i];
      pair->create_presets[j + 1] = passes[j].model_preset;
      pair->intermediate_states[j] = kUav;
      pair->history_reset[j] = 1;
    }
    pair->created_private_count = s + n;
    if (!pair->multipass_degraded) pair->usable_private_count = s + n;
    // Only ever raised here: a pair whose private passes were turned off (a fatal failure, an
    // upscale owner without its carrier codec) stays off when it grows.
    if (p > 0 && pair->usable_private_count == 0) pair->private_disabled = 1;
    pair->history_reset[kOwnerResetFlag] = 1;
    if (s + n < p) MultipassDegraded.exchange(1);
    pair->lifecycle = kPairIdle;
    committed = true;
    effective = s + n;
  } else {
    BackToIdleIfOurs(pair, g->generation);
  }
  LeaveCriticalSection(&FeaturePairLock);
  g->finished = true;
  if (!committed) {
    // Newest first; each release is isolated and a caught exception is recorded and logged there.
    for (uint32_t i = n; i > 0; --i) ReleaseCreatedFeature(g->created[i - 1]);
  }

  // 8.
  WriteLogLine("evaluate #%ld live pass growth: requested_private=%u start=%u created=%u effective=%u "
               "result=0x%08X %s owner_restore=%s commit=%s",
               g->e, p, s, n, effective, static_cast<unsigned>(last), GetNgxResultName(last),
               owner_restored ? "verified" : "FAILED", committed ? "yes" : "no");
  // 9.
  if (!committed) return;
  // 10. A shortfall lowers the live pass count, only when the chain stopped at a create that
  // failed: a contract that could not be written or a handle already in use says nothing about
  // how many passes can be allocated (as at the pair's creation).
  if (s + n < p && create_failed) {
    int32_t expected = static_cast<int32_t>(p + 1);
    const int32_t active = static_cast<int32_t>(s + n + 1);
    if (std::atomic_ref<int32_t>(LiveSettings.layers).compare_exchange_strong(expected, active)) {
      StoreLiveInt(LiveSettings.passes, active * 10);
      PassTopologyEpoch.fetch_add(1);
      LimitedPassRequest.exchange(static_cast<int32_t>(p + 1));
      PassAllocationLimited.exchange(1);
      WriteLogLine("neural pass allocation limited: requested=%ld active=%u; retained the working prefix; lower "
                   "processing resolution or retry",
                   static_cast<long>(p + 1), static_cast<unsigned>(active));
    }
  }
  // 11.
  g->grew = n > 0;
}

}  // namespace

bool GrowPrivatePasses(ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Parameter* parameters, FeaturePair* pair,
                       uint32_t requested_private, long evaluate_number) {
  // 1.
  if (command_list == nullptr || parameters == nullptr || pair == nullptr || requested_private > kMaxPrivatePasses) {
    return false;
  }
  Growth g{};
  g.list = command_list;
  g.parameters = parameters;
  g.pair = pair;
  g.p = requested_private;
  g.e = evaluate_number;
  // On an unwind the owner's contract goes back and the pair leaves CREATING; instances created
  // before it belong to no record and cannot be proven released, so the teardown is kept from
  // freeing anything.
  InvokeWithCleanup([&] { GrowBody(&g); },
                    [&] {
                      g.owner_restore.Run();
                      if (g.finished || !g.started) return;
                      EnterCriticalSection(&FeaturePairLock);
                      BackToIdleIfOurs(g.pair, g.generation);
                      LeaveCriticalSection(&FeaturePairLock);
                      if (g.n > 0) LatchUncertainNgxRelease();
                    });
  return g.grew;
}

}  // namespace qvn
