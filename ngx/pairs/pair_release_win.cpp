/*
 * Releases a feature-18 handle by its role: the handle is looked up under the pair lock as an
 * owner, then as a private pass, then as a Texture Boost instance, and is released plainly if none
 * matches. Pair state is read and changed under that lock, but the runtime release calls run with
 * it dropped. The owner path therefore copies the pair, marks it kPairReleasing and works from the
 * copy, then locks again and compares before it frees or retires GPU objects and clears the slot.
 * Once the runtime is ready, the whole call runs inside SettingsLock with cleanup that also covers
 * exceptions.
 */
#include "ngx/pairs/pair_release.h"
#include "ngx/pairs/texture_boost.h"

#include <windows.h>
#include <unknwn.h>

#include <cstring>

#include "control/settings_apply/settings_apply.h"
#include "host/locks.h"
#include "host/log.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/pair_admission.h"
#include "ngx/runtime/feature18_runtime.h"
#include "platform/seh/seh_support.h"

namespace qvn {

RetainedGpuHelperPoolsRecord RetainedGpuHelperPools{};
// Advanced only by ReleaseBody, so handles released before the runtime is ready are not numbered.
std::atomic<int32_t> Feature18ReleaseCount{0};

namespace {

constexpr NVSDK_NGX_Result kSuccess = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kInvalid = NVSDK_NGX_Result_FAIL_InvalidParameter;

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// What the owner release saw of the pair under the lock.
struct PairSnapshot {
  // Compared again after the unlocked release calls, with the owner, to notice a slot that has
  // changed meanwhile.
  uint64_t generation;
  uint32_t n;
  NVSDK_NGX_Handle* handles[kMaxPrivatePasses];
  ID3D12Resource* intermediates[kMaxPrivatePasses];
  NVSDK_NGX_Handle* boost;
  ID3D12Resource* boost_input;
  ID3D12Resource* boost_output;
  ID3D12Resource* scratch;
  Resample2xHelper* upsample;
  Resample2xHelper* downsample;
  MaterialLabHelper* material_lab[30];
  EnvironmentDetailBranch* environment;
  AdaptiveDetailCascade* cascade;
  ReservedPairHelper* reserved;
  uint32_t depth_count;
  DepthGuideRemapHelper* depth[3];
  // False when the pair's depth count is above 3 or a counted helper is null. StillTheSame then
  // fails, so nothing of the snapshot is freed or retired.
  bool depth_mapping_valid;
  // Kept here because the pair fields it is derived from are zeroed before the claim is handed
  // back.
  bool held_boost_claim;
};

// Needs the pair lock, so that the handles, objects and generation belong to one consistent state.
// The pointers are copied without taking references.
void TakeSnapshot(const FeaturePair& pair, PairSnapshot* s) {
  *s = PairSnapshot{};
  s->generation = pair.generation;
  // The clamp keeps the array reads in bounds. StillTheSame compares with the unclamped count, so
  // a pair above the limit fails that check.
  s->n = pair.created_private_count < kMaxPrivatePasses ? pair.created_private_count : kMaxPrivatePasses;
  for (uint32_t i = 0; i < s->n; ++i) {
    s->handles[i] = pair.private_handles[i];
    s->intermediates[i] = pair.private_intermediates[i];
  }
  s->boost = pair.texture_boost_handle;
  s->boost_input = pair.boost_input;
  s->boost_output = pair.boost_output;
  s->scratch = pair.material_lab_scratch;
  s->upsample = pair.boost_upsample;
  s->downsample = pair.boost_downsample;
  // The destination sets the size, so exactly 30 pointers are copied, including null ones.
  std::memcpy(s->material_lab, pair.material_lab_helpers, sizeof s->material_lab);
  s->environment = pair.environment_branch;
  s->cascade = pair.detail_cascade;
  s->reserved = pair.reserved_helper;
  // A count of 5 gives depth_count 0 and an invalid mapping. A count of 2 with a null second
  // helper gives depth_count 2, but the mapping is still invalid.
  s->depth_count = pair.depth_helper_count <= 3 ? pair.depth_helper_count : 0;
  s->depth_mapping_valid = pair.depth_helper_count <= 3;
  for (uint32_t i = 0; i < s->depth_count; ++i) {
    s->depth[i] = pair.depth_helpers[i];
    if (s->depth[i] == nullptr) s->depth_mapping_valid = false;
  }
  // The pair holds the one Texture Boost lifetime while it has D or the boost contract it claimed.
  s->held_boost_claim = pair.texture_boost_handle != nullptr || pair.boost_width != 0;
}

// Tells whether the slot still holds the pair that was copied. The caller must hold the pair lock
// again. The lifecycle has to be the kPairReleasing that ReleaseOwner set before it unlocked; any
// other value means someone else changed the slot.
bool StillTheSame(const FeaturePair& pair, const NVSDK_NGX_Handle* owner, const PairSnapshot& s) {
  if (!pair.in_use || pair.owner != owner || pair.generation != s.generation || pair.lifecycle != kPairReleasing ||
      pair.created_private_count != s.n || pair.texture_boost_handle != s.boost ||
      pair.environment_branch != s.environment || pair.detail_cascade != s.cascade ||
      pair.reserved_helper != s.reserved || !s.depth_mapping_valid || pair.depth_helper_count != s.depth_count) {
    return false;
  }
  for (uint32_t i = 0; i < s.depth_count; ++i)
    if (pair.depth_helpers[i] != s.depth[i]) return false;
  for (uint32_t i = 0; i < s.n; ++i)
    if (pair.private_handles[i] != s.handles[i]) return false;
  return true;
}

// Accepts null, and runs the Release inside the guard so that an exception from one object does
// not stop the rest from being freed.
void ReleaseCom(ID3D12Resource* resource) {
  if (resource != nullptr) GuardedInvoke([&] { reinterpret_cast<IUnknown*>(resource)->Release(); });
}

// Frees everything of the snapshot (inside the fenced reclaim, after a clean release).
void FreeNow(const PairSnapshot& s) {
  for (uint32_t i = 0; i < s.n; ++i) ReleaseCom(s.intermediates[i]);
  ReleaseCom(s.boost_input);
  ReleaseCom(s.boost_output);
  ReleaseCom(s.scratch);
  DestroyTextureBoostResampler(s.upsample);
  DestroyTextureBoostResampler(s.downsample);
  for (MaterialLabHelper* helper : s.material_lab) StageDestroyHelper(PairHelperKind::kMaterialLab, helper);
  StageDestroyHelper(PairHelperKind::kEnvironmentDetail, s.environment);
  StageDestroyHelper(PairHelperKind::kAdaptiveDetailCascade, s.cascade);
  StageDestroyHelper(PairHelperKind::kReservedPairHelper, s.reserved);
  for (uint32_t i = 0; i < s.depth_count; ++i) StageDestroyHelper(PairHelperKind::kDepthGuideRemap, s.depth[i]);
}

// N is deduced from the array, so the bound always matches the pool passed in: with 16 entries and
// a count of 16 nothing is written and the count stays 16.
template <typename T, size_t N>
void Retire(T* (&pool)[N], uint32_t& count, T* object) {
  if (object != nullptr && count < N) pool[count++] = object;
}

// Retires every non-null object of the snapshot into its pool; the count of retained resources.
uint32_t RetireAll(const PairSnapshot& s) {
  RetainedGpuHelperPoolsRecord& p = RetainedGpuHelperPools;
  uint32_t resources = 0;
  // Textures of different roles share one pool, stored as IUnknown pointers since a later Release
  // needs no more than that. Null textures are not counted.
  auto retire_resource = [&](ID3D12Resource* resource) {
    if (resource == nullptr) return;
    Retire(p.resources, p.resource_count, reinterpret_cast<IUnknown*>(resource));
    ++resources;
  };
  for (uint32_t i = 0; i < s.n; ++i) retire_resource(s.intermediates[i]);
  retire_resource(s.boost_input);
  retire_resource(s.boost_output);
  retire_resource(s.scratch);
  Retire(p.upsamplers, p.upsampler_count, s.upsample);
  Retire(p.downsamplers, p.downsampler_count, s.downsample);
  for (MaterialLabHelper* helper : s.material_lab) Retire(p.material_lab_helpers, p.material_lab_count, helper);
  Retire(p.environment_branches, p.environment_count, s.environment);
  Retire(p.cascades, p.cascade_count, s.cascade);
  Retire(p.reserved_helpers, p.reserved_count, s.reserved);
  for (uint32_t i = 0; i < s.depth_count; ++i) Retire(p.depth_helpers, p.depth_count, s.depth[i]);
  return resources;
}

// Entered with the pair lock held and left with it dropped on both the rejected and the completed
// path. The returned result is that of A alone; a failure of D or of a private pass shows only in
// the log and in the uncertain-release latch.
NVSDK_NGX_Result ReleaseOwner(FeaturePair* pair, NVSDK_NGX_Handle* owner, PairCallGuard* guard) {
  // 1.
  if (pair->lifecycle != kPairIdle || EvaluatingWord(pair).load() != 0) {
    // The values for the log are copied before the unlock, because the slot may change as soon as
    // the lock is dropped.
    const int32_t lifecycle = pair->lifecycle;
    const bool evaluating = EvaluatingWord(pair).load() != 0;
    const unsigned long long generation = pair->generation;
    guard->UnlockPairs();
    WriteLogLine("release A=%p generation=%llu rejected: lifecycle=%s evaluating=%s", static_cast<void*>(owner),
                 generation, GetPairLifecycleName(lifecycle), YesNo(evaluating));
    return kInvalid;
  }
  // 2.
  PairSnapshot s;
  TakeSnapshot(*pair, &s);
  // While the lock is dropped, this mark makes a second release of the same owner, of a private
  // pass or of D fail the idle check.
  pair->lifecycle = kPairReleasing;
  guard->UnlockPairs();
  // 3.-5. D, the private passes last first, then A.
  const NVSDK_NGX_Result boost_result = s.boost != nullptr ? ReleasePrivateFeatureIsolated(s.boost) : kSuccess;
  // One failure anywhere in the chain clears this, but the remaining handles are still released.
  bool clean = boost_result == kSuccess;
  NVSDK_NGX_Result last_private = kSuccess;
  // Counts down from n so that i - 1 never wraps below zero: with n = 3 the handles go in the
  // order 2, 1, 0.
  for (uint32_t i = s.n; i > 0; --i) {
    NVSDK_NGX_Result r = kSuccess;
    // An entry can be null because a private pass released alone has its handle cleared. Skipping
    // it counts as success.
    if (s.handles[i - 1] != nullptr) {
      const IsolatedCallResult isolated = CallIsolatedReleaseFeature(&CallRuntimeReleaseFeature, s.handles[i - 1]);
      r = static_cast<NVSDK_NGX_Result>(IsolatedCallLow(isolated));
      // After a caught exception the low part is not used as the result; a platform error replaces
      // it, which also makes the release unclean.
      if (IsolatedCallCaughtException(isolated)) {
        RecordIsolatedCallException(kIsolatedStageRelease, "release", IsolatedCallExceptionCode(isolated));
        r = NVSDK_NGX_Result_FAIL_PlatformError;
      }
    }
    // Keeps the result of the highest pass, the first one released, for the log. With n = 0 it
    // stays at success.
    if (i == s.n) last_private = r;
    if (r != kSuccess) clean = false;
  }
  const IsolatedCallResult isolated_owner = CallIsolatedReleaseFeature(&CallRuntimeReleaseFeature, owner);
  NVSDK_NGX_Result result = static_cast<NVSDK_NGX_Result>(IsolatedCallLow(isolated_owner));
  if (IsolatedCallCaughtException(isolated_owner)) {
    RecordIsolatedCallException(kIsolatedStageRelease, "release", IsolatedCallExceptionCode(isolated_owner));
    result = NVSDK_NGX_Result_FAIL_PlatformError;
  }
  if (result != kSuccess) clean = false;
  // 6.
  if (!clean) LatchUncertainNgxRelease();
  // 7.-11.
  guard->LockPairs();
  // Must be checked before the pair is touched: the slot was open to change during the release
  // calls.
  const bool valid = StillTheSame(*pair, owner, s);
  // Stays null when the pair changed; the log then prints the lifecycle seen under the lock
  // instead.
  const char* mapping = nullptr;
  uint32_t retained = 0;
  int32_t observed_lifecycle = pair->lifecycle;
  if (!valid) {
    // The pair changed during the calls, so the snapshot no longer proves who owns the objects.
    // The slot and the claim are left alone, and the latch is raised even if each handle was
    // released cleanly.
    LatchUncertainNgxRelease();
  } else {
    // Both conditions are needed. Inside the reclaim an unclean release still retires the objects,
    // as an instance that may not be gone could still use them.
    const bool free_now = FencedReclaimActive.load() != 0 && clean;
    uint32_t retained_resources = 0;
    if (free_now) {
      FreeNow(s);
      mapping = "reclaimed-after-fence";
    } else {
      retained_resources = RetireAll(s);
      mapping = "retired-after-attempts";
      // Textures and depth helpers together: 4 textures and 2 depth helpers are logged as 6. The
      // immediate path leaves it at 0.
      retained = retained_resources + s.depth_count;
    }
    std::memset(static_cast<void*>(pair), 0, sizeof *pair);
    // Set after the memset, which would otherwise wipe it. It is the only field that can be
    // nonzero in the cleared slot.
    pair->retired_objects_pending = free_now ? 0 : 1;
    if (s.held_boost_claim) TextureBoostClaim.exchange(0);
  }
  guard->UnlockPairs();
  // 12.
  WriteLogLine("release pair A=%p -> 0x%08X %s; private prefix=%u released reverse (last handle=%p result=0x%08X "
               "%s); D=%p -> 0x%08X %s; generation=%llu mapping=%s resources_retained=%u depth_helpers=%u",
               static_cast<void*>(owner), static_cast<unsigned>(result), GetNgxResultName(result), s.n,
               s.n > 0 ? static_cast<void*>(s.handles[s.n - 1]) : nullptr, static_cast<unsigned>(last_private),
               GetNgxResultName(last_private), static_cast<void*>(s.boost), static_cast<unsigned>(boost_result),
               GetNgxResultName(boost_result), static_cast<unsigned long long>(s.generation),
               mapping != nullptr ? mapping : GetPairLifecycleName(observed_lifecycle), retained, s.depth_count);
  return result;
}

// Needs the pair lock, and the returned pair may be used only while it is held. A null handle is
// refused first, because a cleared entry of private_handles would match it. The index is written
// only on a match.
FeaturePair* FindPairByPrivateHandle(const NVSDK_NGX_Handle* handle, uint32_t* index) {
  if (handle == nullptr) return nullptr;
  for (FeaturePair& pair : FeaturePairTable) {
    if (!pair.in_use) continue;
    const uint32_t n = pair.created_private_count < kMaxPrivatePasses ? pair.created_private_count : kMaxPrivatePasses;
    for (uint32_t i = 0; i < n; ++i) {
      if (pair.private_handles[i] == handle) {
        *index = i;
        return &pair;
      }
    }
  }
  return nullptr;
}

// Carries the lock state out of ReleaseBody, so that the cleanup in ReleaseFeaturePair can tell
// whether the pair lock is still held after an exception.
struct ReleaseCall {
  NVSDK_NGX_Handle* handle;
  NVSDK_NGX_Result result;
  PairCallGuard guard;
};

// Takes the pair lock once and chooses the path by lookup. Each path drops the lock before it
// calls the runtime or writes its result line.
void ReleaseBody(ReleaseCall* call) {
  NVSDK_NGX_Handle* handle = call->handle;
  // fetch_add returns the old value, so adding 1 makes the first call number 1.
  const long number = static_cast<long>(Feature18ReleaseCount.fetch_add(1) + 1);
  call->guard.LockPairs();
  // 3. An owner.
  if (FeaturePair* pair = FindPairByOwner(handle); pair != nullptr) {
    call->result = ReleaseOwner(pair, handle, &call->guard);
    return;
  }
  // 4. A private pass alone.
  uint32_t index = 0;
  if (FeaturePair* pair = FindPairByPrivateHandle(handle, &index); pair != nullptr) {
    // Read under the lock, as the log lines that print it are written after the unlock.
    void* const a = pair->owner;
    if (pair->lifecycle != kPairIdle || EvaluatingWord(pair).load() != 0) {
      const int32_t lifecycle = pair->lifecycle;
      const bool evaluating = EvaluatingWord(pair).load() != 0;
      const unsigned long long generation = pair->generation;
      call->guard.UnlockPairs();
      WriteLogLine("release private pass %u handle=%p rejected: A=%p generation=%llu lifecycle=%s evaluating=%s",
                   index + 1, static_cast<void*>(handle), a, generation, GetPairLifecycleName(lifecycle),
                   YesNo(evaluating));
      call->result = kInvalid;
      return;
    }
    LimitPairPrivatePrefix(pair, index, "private handle released independently");
    // Cleared before the unlock, so that a release of the owner skips this handle instead of
    // releasing it twice. For index 2 the log speaks of pass 3, and the passes at 0 and 1 stay
    // with A.
    pair->private_handles[index] = nullptr;
    call->guard.UnlockPairs();
    const NVSDK_NGX_Result r = ReleasePrivateFeatureIsolated(handle);
    if (r != kSuccess) LatchUncertainNgxRelease();
    WriteLogLine("release private pass %u handle=%p -> 0x%08X %s; A=%p retains prefix before that pass", index + 1,
                 static_cast<void*>(handle), static_cast<unsigned>(r), GetNgxResultName(r), a);
    call->result = r;
    return;
  }
  // 5. D alone.
  if (FeaturePair* pair = handle != nullptr ? FindPairByTextureBoostHandle(handle) : nullptr; pair != nullptr) {
    void* const a = pair->owner;
    if (pair->lifecycle != kPairIdle || EvaluatingWord(pair).load() != 0) {
      const int32_t lifecycle = pair->lifecycle;
      const bool evaluating = EvaluatingWord(pair).load() != 0;
      call->guard.UnlockPairs();
      WriteLogLine("release private Texture Boost D=%p rejected: A=%p lifecycle=%s evaluating=%s",
                   static_cast<void*>(handle), a, GetPairLifecycleName(lifecycle), YesNo(evaluating));
      call->result = kInvalid;
      return;
    }
    pair->history_reset[30] = 1;
    TextureBoostDegraded.exchange(1);
    TextureBoostDisableCount.fetch_add(1);
    // The line is logged only on the change to failed; a pair that had already failed stays silent
    // here.
    if (!pair->boost_failed) {
      pair->boost_failed = 1;
      WriteLogLine("pair A=%p D=%p Texture Boost disabled (%s); A/B/C remain available and the owner output is "
                   "preserved",
                   a, static_cast<void*>(handle), "private D released independently");
    }
    // Cleared under the lock, so neither another lookup nor a release of the owner can reach the
    // handle while the runtime releases it. The boost textures and resamplers stay in the pair
    // until the owner goes.
    pair->texture_boost_handle = nullptr;
    // The lifetime goes back: this pair no longer holds it.
    pair->boost_width = pair->boost_height = 0;
    // With the handle null and the width 0, a later snapshot has held_boost_claim false. The
    // owner's release then does not give back a claim that another pair may have taken since.
    TextureBoostClaim.exchange(0);
    call->guard.UnlockPairs();
    const NVSDK_NGX_Result r = ReleasePrivateFeatureIsolated(handle);
    if (r != kSuccess) LatchUncertainNgxRelease();
    WriteLogLine("release private Texture Boost D=%p -> 0x%08X %s; A=%p retained", static_cast<void*>(handle),
                 static_cast<unsigned>(r), GetNgxResultName(r), a);
    call->result = r;
    return;
  }
  // 6. Unpaired.
  call->guard.UnlockPairs();
  const NVSDK_NGX_Result r = ReleasePrivateFeatureIsolated(handle);
  if (r != kSuccess) LatchUncertainNgxRelease();
  // The number counts paired releases too: an unpaired release that is the fourth call overall is
  // not logged, even if it is the first unpaired one.
  if (number <= 3) {
    WriteLogLine("release #%ld unpaired handle=%p -> 0x%08X %s", number, static_cast<void*>(handle),
                 static_cast<unsigned>(r), GetNgxResultName(r));
  }
  call->result = r;
}

}  // namespace

// Before the runtime is ready the handle is released directly, without locks, numbering or pair
// lookup. Otherwise the result starts as an invalid-parameter failure, so a call that never
// reaches an assignment does not report success.
NVSDK_NGX_Result ReleaseFeaturePair(NVSDK_NGX_Handle* handle) {
  // 1.
  if (Feature18RuntimeReady.load() == 0) return ReleasePrivateFeatureIsolated(handle);
  // 2. and 7., also when an exception unwinds through the call.
  EnterCriticalSection(&SettingsLock);
  ActiveWrappedCallCount.fetch_add(1);
  ReleaseCall call{handle, kInvalid, {}};
  InvokeWithCleanup([&] { ReleaseBody(&call); },
                    [&] {
                      // The ordinary paths have already dropped the pair lock. It is still held
                      // only when an exception left ReleaseBody early, and it must go before the
                      // settings lock, which was taken first.
                      if (call.guard.pair_lock_held) call.guard.UnlockPairs();
                      LeaveSettingsLockAfterWrappedCall();
                    });
  return call.result;
}

bool IsUncertainNgxReleaseLatched() { return UncertainNgxReleaseFlag.load() != 0; }

uint32_t CountLiveStandalonePairs() {
  EnterCriticalSection(&FeaturePairLock);
  uint32_t n = 0;
  for (const FeaturePair& pair : FeaturePairTable) n += (pair.in_use && pair.standalone) ? 1u : 0u;
  LeaveCriticalSection(&FeaturePairLock);
  return n;
}

uint32_t CountRetainedHelperObjects() {
  const RetainedGpuHelperPoolsRecord& p = RetainedGpuHelperPools;
  return p.resource_count + p.upsampler_count + p.downsampler_count + p.material_lab_count + p.environment_count +
         p.cascade_count + p.reserved_count + p.depth_count;
}

uint32_t CountRetainedResources() { return RetainedGpuHelperPools.resource_count; }

}  // namespace qvn
