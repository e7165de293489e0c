/*
 * Creates a feature-18 owner with its chain of private passes and optional Texture Boost instance,
 * and keeps the slot table, the live-codec registry and the degrade state around them.
 * CreateFeaturePair holds SettingsLock while CreatePairBody creates the owner, claims a slot under
 * FeaturePairLock, makes the private creates with that lock released, then takes it again and
 * commits if the slot's generation is unchanged. Tuned and private creates borrow the caller's
 * parameter object: keys are written for one create, then restored and verified. Locks nest as
 * SettingsLock, FeaturePairLock, then the codec lock.
 */
#include "ngx/pairs/feature_pairs.h"

#include <cmath>
#include <cstring>

#include "control/settings_apply/settings_apply.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/rate_limit.h"
#include "intercept/thread/thread_state.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pass_controls/pass_controls.h"
#include "ngx/runtime/feature18_runtime.h"
#include "ngx/thunks/gpu_lock.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// Static storage starts zeroed, which reads as a free slot in the idle state. A slot can be
// claimed when both in_use and retired_objects_pending are zero.
FeaturePair FeaturePairTable[kFeaturePairSlotCount];
// Source of the number each claim stores in its slot. A creation leaves FeaturePairLock between
// claim and commit, and this number tells its own claim from a later one in the same slot.
std::atomic<uint64_t> PairGenerationCounter{0};
std::atomic<int32_t> Feature18CreateCount{0};
// 0 when free, 1 while a pair holds the single Texture Boost instance. It is taken by
// compare-exchange at the claim, and goes back to 0 here when the instance turns out unusable or
// the commit fails.
std::atomic<uint32_t> TextureBoostClaim{0};
std::atomic<uint32_t> TextureBoostDegraded{0};
std::atomic<uint32_t> MultipassDegraded{0};
std::atomic<uint32_t> DepthBridgeDisableCount{0};
// The pass count that was asked for when step 16 of the creation lowered the live one.
std::atomic<int32_t> LimitedPassRequest{0};
std::atomic<uint32_t> PassAllocationLimited{0};
std::atomic<uint32_t> PassTopologyEpoch{0};
std::atomic<uint32_t> FencedReclaimActive{0};
std::atomic<uint32_t> FencedReclaimReleaseFailed{0};
std::atomic<uint32_t> UncertainNgxReleaseFlag{0};

void LatchUncertainNgxRelease() {
  // Both latches are raised here and neither is lowered, so one unproven release stays visible
  // however many later ones succeed.
  if (FencedReclaimActive.load() != 0) FencedReclaimReleaseFailed.exchange(1);
  UncertainNgxReleaseFlag.exchange(1);
}

namespace {

using namespace ngxparam;

constexpr uint32_t kFeature18 = 18;
constexpr uint32_t kSuccess = NVSDK_NGX_Result_Success;

// ---- Live codecs ----

constexpr size_t kLiveCodecCapacity = 16;
// An entry with a null codec is free; zeroed static storage makes the whole table start that way.
struct LiveCodecEntry {
  Fp16Codec* codec;
  LiveCodecInfo info;
};
// Guards g_codecs: exclusive to register or unregister, shared to look up. AcceptCodec takes it
// while FeaturePairLock is held, so code holding this lock must not enter FeaturePairLock.
SRWLOCK g_codec_lock = SRWLOCK_INIT;
LiveCodecEntry g_codecs[kLiveCodecCapacity];
LogSiteCounter g_unknown_codec_log;

// kUnknown means the pointer is not in the registry, kUnusable that it is registered but not ready
// or of another size. AcceptCodec logs the first and quietly declines the second.
enum class CodecState { kUnknown, kUnusable, kUsable };

// Whether a pointer is one of the live codecs, ready and of the expected size.
CodecState LiveCodecState(const void* pointer, uint32_t width, uint32_t height) {
  // Works on a copy of the registered description and does not touch the codec object itself. A
  // ready codec registered at 1920x1080 and asked for at 3840x2160 comes back as kUnusable.
  LiveCodecInfo info{};
  if (!FindLiveCodec(pointer, &info)) return CodecState::kUnknown;
  return info.ready && info.width == width && info.height == height ? CodecState::kUsable : CodecState::kUnusable;
}

// A codec pointer read from the parameter key, accepted only when registered, ready and of the
// expected size.
Fp16Codec* AcceptCodec(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t width, uint32_t height) {
  void* pointer = nullptr;
  // An absent key or a null pointer is the ordinary "no codec" case, so it returns before the log
  // below.
  if (!GetPointer(parameters, key, &pointer) || pointer == nullptr) return nullptr;
  const CodecState state = LiveCodecState(pointer, width, height);
  if (state == CodecState::kUnknown) {
    uint32_t n = 0;
    // Rate-limited, because a parameter object that keeps carrying the same stale pointer would
    // otherwise add a line at each create.
    if (g_unknown_codec_log.NextFirstThenEvery(3, 300, &n)) {
      WriteLogLine("parameter %s holds %p, which is not one of the program's live codecs; ignored (#%lu)", key,
                   pointer, static_cast<unsigned long>(n));
    }
    return nullptr;
  }
  return state == CodecState::kUsable ? static_cast<Fp16Codec*>(pointer) : nullptr;
}

// ---- Small helpers ----

float ClampFinite(float value, float low, float high, float fallback) {
  // Tested first because comparisons with NaN are false, so a NaN would pass both bounds
  // unchanged. An infinity also takes the fallback instead of the nearer bound, and the fallback
  // itself is not clamped.
  if (!IsFiniteFloat(value)) return fallback;
  return value < low ? low : value > high ? high : value;
}

// Entries 2 to 5 are the four strengths, which WriteOverride writes as floats; the other four are
// unsigned integers. The two functions must agree on this split.
const char* KeyColumn(const CreateTuningReport& report, int index) {
  if (!report.present[index]) return "missing";
  return (index >= 2 && index <= 5) ? "float" : "uint";
}

bool IsOneOf(const NVSDK_NGX_Handle* handle, NVSDK_NGX_Handle* const* handles, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (handles[i] == handle) return true;
  return false;
}

// Raises all 31 flags at once, the owner and Texture Boost included, since a degrade changes the
// chain that the accumulated histories belong to.
void MarkAllHistoryReset(FeaturePair* pair) { std::memset(pair->history_reset, 1, sizeof pair->history_reset); }

// Releases from the last handle to the first and goes on after a failure, which
// ReleaseCreatedFeature has already latched. `last` receives the result of the final release, that
// of handles[0], not the worst one. With a count of 0 it is not written, so the caller must preset
// it.
void ReleaseReverse(NVSDK_NGX_Handle* const* handles, uint32_t count, NVSDK_NGX_Result* last) {
  for (uint32_t i = count; i > 0; --i) {
    const NVSDK_NGX_Result result = ReleaseCreatedFeature(handles[i - 1]);
    if (last != nullptr) *last = result;
  }
}

// The eight tuning keys in their write order (entries 0..7 of the tuning snapshot).
bool WriteOverride(NVSDK_NGX_Parameter* parameters, const TuningEntry& entry, int index,
                   const CreateTuningOverrides& o, bool* valid) {
  *valid = true;
  // Each value is read back straight after the write, and a false return means it did not hold.
  // `valid` separates the other cause of false: a strength that is not finite, for which nothing
  // was written.
  switch (index) {
    case 0: return SetUint(parameters, entry.key, o.preset) && ParameterUintEquals(parameters, entry.key, o.preset);
    case 1: return SetUint(parameters, entry.key, o.style) && ParameterUintEquals(parameters, entry.key, o.style);
    case 6:
      return SetUint(parameters, entry.key, o.auto_mask) && ParameterUintEquals(parameters, entry.key, o.auto_mask);
    case 7:
      return SetUint(parameters, entry.key, o.ui_correction) &&
             ParameterUintEquals(parameters, entry.key, o.ui_correction);
    default: {
      const float value = index == 2 ? o.intensity : index == 3 ? o.local_tone : index == 4 ? o.local_structure
                                                                                         : o.skin_structure;
      // Leaving before the write lets the caller skip marking this entry as written, while the
      // false return still cancels the tuned create.
      if (!IsFiniteFloat(value)) {
        *valid = false;
        return false;
      }
      SetFloat(parameters, entry.key, value);
      return ParameterFloatEquals(parameters, entry.key, value);
    }
  }
}

}  // namespace

void ResetUnknownCodecLinesForTesting() { g_unknown_codec_log.ResetForTesting(); }

NVSDK_NGX_Result ReleaseCreatedFeature(NVSDK_NGX_Handle* handle) {
  const NVSDK_NGX_Result result = ReleasePrivateFeatureIsolated(handle);
  // Anything other than the exact success value counts as a release that was not proven.
  if (result != kSuccess) LatchUncertainNgxRelease();
  return result;
}

DimensionAliases PrivateContractOf(const DimensionAliases& owner) {
  // Starting from a copy carries over the fields not set below. An owner going from 1920x1080 to
  // 3840x2160 yields 1920x1080 for every width and height alias, so a private pass neither scales
  // nor sees the output size.
  DimensionAliases p = owner;
  p.width = p.out_width = p.nr_width = p.input_width = p.output_width = p.nr_output_width = owner.input_width;
  p.height = p.out_height = p.nr_height = p.input_height = p.output_height = p.nr_output_height = owner.input_height;
  p.scaling_ratio = 1.0f;
  p.scale = 1.0f;
  p.upscaling = 0;
  p.quality = 5;
  p.quality_present = 1;
  // The rectangle is rewritten just when the owner has one; otherwise the copy keeps it marked
  // absent.
  if (p.subrect_present) {
    p.subrect_x = p.subrect_y = 0;
    p.subrect_width = owner.input_width;
    p.subrect_height = owner.input_height;
  }
  return p;
}

// Registering a codec again updates its description in place, so a resize or a change of readiness
// uses the same call. Returns false for null, or when all 16 entries belong to other codecs; such
// a codec is then treated as unknown by the lookups.
bool RegisterLiveCodec(Fp16Codec* codec, const LiveCodecInfo& info) {
  if (codec == nullptr) return false;
  AcquireSRWLockExclusive(&g_codec_lock);
  LiveCodecEntry* free_entry = nullptr;
  bool stored = false;
  for (LiveCodecEntry& entry : g_codecs) {
    if (entry.codec == codec) {
      entry.info = info;
      stored = true;
      break;
    }
    // The first free entry is remembered but the scan continues, because the same codec may sit
    // further along. Stopping here could store it twice.
    if (entry.codec == nullptr && free_entry == nullptr) free_entry = &entry;
  }
  if (!stored && free_entry != nullptr) {
    *free_entry = {codec, info};
    stored = true;
  }
  ReleaseSRWLockExclusive(&g_codec_lock);
  return stored;
}

// Call this before the codec is freed: lookups compare addresses, so an entry left behind would
// still vouch for the dead pointer. A codec that is not registered, or null, leaves the table as
// it was.
void UnregisterLiveCodec(Fp16Codec* codec) {
  AcquireSRWLockExclusive(&g_codec_lock);
  for (LiveCodecEntry& entry : g_codecs)
    if (entry.codec == codec) entry = LiveCodecEntry{};
  ReleaseSRWLockExclusive(&g_codec_lock);
}

// Compares addresses without dereferencing, so a pointer of unknown origin may be passed. The
// description is copied out under the lock; when nothing matches, `out` keeps its previous
// contents, and it must not be null when something does.
bool FindLiveCodec(const void* pointer, LiveCodecInfo* out) {
  if (pointer == nullptr) return false;
  AcquireSRWLockShared(&g_codec_lock);
  bool found = false;
  for (const LiveCodecEntry& entry : g_codecs) {
    if (entry.codec != nullptr && entry.codec == pointer) {
      *out = entry.info;
      found = true;
      break;
    }
  }
  ReleaseSRWLockShared(&g_codec_lock);
  return found;
}

void RevalidatePairCodecs(FeaturePair* pair) {
  if (pair == nullptr) return;
  if (pair->format_codec != nullptr &&
      LiveCodecState(pair->format_codec, pair->input_width, pair->input_height) != CodecState::kUsable) {
    // Dropping is one-way: the parameter keys are read at the claim and not here, so a codec
    // registered again later does not return to this pair.
    pair->format_codec = nullptr;
  }
  if (pair->owner_carrier_codec != nullptr &&
      LiveCodecState(pair->owner_carrier_codec, pair->output_width, pair->output_height) != CodecState::kUsable) {
    pair->owner_carrier_codec = nullptr;
  }
}

// ---- Tuning helpers ----

// The pass record is copied whole: 104 bytes.
static_assert(sizeof(PassSettings) == 104);

// Used for the owner, which runs last in the chain, so a fractional amount weakens the final pass.
// An amount of 25 tenths gives f = 0.5, and an intensity of 0.8 becomes 0.4; at 30 tenths the
// record comes back unchanged. Skin structure and the other fields are not scaled.
PassSettings ApplyFractionalPass(const PassSettings& pass) {
  PassSettings copy = pass;
  const int32_t tenths = LoadLiveInt(LiveSettings.passes);
  // A whole or out-of-range amount returns the unscaled copy. Without the remainder test, 30
  // tenths would give f = 0 and switch the strengths off.
  if (tenths < kMinPassAmountTenths || tenths > kMaxPassAmountTenths || tenths % 10 == 0) return copy;
  const float f = static_cast<float>(tenths % 10) / 10.0f;
  copy.intensity = ClampFinite(f * pass.intensity, 0.0f, 10.0f, 1.0f);
  copy.local_tone = ClampFinite(f * pass.local_tone, 0.0f, 1.0f, 1.0f);
  copy.local_structure = ClampFinite(f * pass.local_structure, 0.0f, 1.0f, 1.0f);
  return copy;
}

float BlendTowardTarget(const NVSDK_NGX_Parameter* parameters, const char* key, float target, float strength,
                        float fallback) {
  float v = fallback;
  float read = 0;
  if (GetFloat(parameters, key, &read) && IsFiniteFloat(read)) v = read;
  const float s = ClampFinite(strength, 0.0f, 2.0f, 1.0f);
  // Strength 0 keeps v, 1 reaches the target and 2 overshoots it by the same distance: with v =
  // 1.0 and target 3.0 the results are 1.0, 3.0 and 5.0.
  float r = v + (target - v) * s;
  // A huge but finite v can overflow the arithmetic, in which case the target itself is used.
  if (!IsFiniteFloat(r)) r = target;
  return r < 0.0f ? 0.0f : r > 8.0f ? 8.0f : r;
}

NVSDK_NGX_Result CreateFeatureWithOverrides(ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                            NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle,
                                            const CreateTuningOverrides& overrides, CreateTuningReport* report) {
  // The report is optional; binding to a local stand-by lets the code below fill it without null
  // checks.
  CreateTuningReport local{};
  CreateTuningReport& r = report != nullptr ? *report : local;
  r = CreateTuningReport{};
  // Other features, or a null parameter object, get a plain create. The report stays zeroed, with
  // no key present, written or applied.
  if (feature_id != kFeature18 || parameters == nullptr) {
    return CreatePrivateFeatureIsolated(command_list, feature_id, parameters, out_handle);
  }
  r.values = overrides;
  TuningSnapshot snapshot;
  // Must come before the first write: these saved values are what both restore paths below put
  // back and verify.
  SnapshotTuningKeys(parameters, &snapshot);
  bool held = true;
  for (int i = 0; i < 8; ++i) {
    TuningEntry& entry = snapshot.entries[i];
    r.present[i] = entry.present;
    // A key the caller did not set is skipped, not added, and does not count as a failure. The
    // report's `written` can therefore be lower than the number of overrides asked for.
    if (!overrides.write[i] || !entry.present) continue;
    bool valid = true;
    const bool back = WriteOverride(parameters, entry, i, overrides, &valid);
    // An entry is marked written even when its read-back failed, because the key may have changed
    // and then needs restoring.
    if (valid) {
      entry.written = true;
      ++r.written;
    }
    if (!back) held = false;
  }
  // Tuning is all or nothing: one write that did not hold sends the call to the untuned create
  // below, instead of creating a feature from a mix of values.
  if (held) {
    const NVSDK_NGX_Result result = CreatePrivateFeatureIsolated(command_list, feature_id, parameters, out_handle);
    // Done whether the create succeeded or failed, so the caller's object has its own tuning back
    // before any return.
    RestoreTuningKeys(parameters, &snapshot);
    r.restored = VerifyTuningKeys(parameters, snapshot);
    r.applied = true;
    if (r.restored) return result;
    // The feature exists but the caller's keys could not be verified, so the call reports failure.
    // Releasing the feature and clearing the handle leaves the caller with nothing to own.
    if (result == kSuccess && out_handle != nullptr && *out_handle != nullptr) {
      ReleaseCreatedFeature(*out_handle);
    }
    if (out_handle != nullptr) *out_handle = nullptr;
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  }
  RestoreTuningKeys(parameters, &snapshot);
  r.restored = VerifyTuningKeys(parameters, snapshot);
  // The untuned create needs the caller's values proven back in place; otherwise it would run on
  // partly overwritten keys. `applied` stays false, which the log shows as "original".
  if (r.restored) return CreatePrivateFeatureIsolated(command_list, feature_id, parameters, out_handle);
  if (out_handle != nullptr) *out_handle = nullptr;
  return NVSDK_NGX_Result_FAIL_InvalidParameter;
}

// Turns one pass record into the eight overrides. Preset, style and UI correction are written for
// each pass; the others follow the record's override flags, and an override left off keeps the
// caller's value. Must run while the parameters still hold the caller's strengths, as the blends
// read them.
NVSDK_NGX_Result CreateFeatureWithPassTuning(ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                             NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle,
                                             const PassSettings& record, bool owner, CreateTuningReport* report) {
  const PassSettings pass = owner ? ApplyFractionalPass(record) : record;
  CreateTuningOverrides o{};
  o.write[0] = o.write[1] = true;
  o.preset = pass.model_preset;
  o.style = pass.model_style;
  // An influence that is not finite counts as 1.0, the top of its range.
  const float influence = ClampFinite(pass.influence, 0.0f, 1.0f, 1.0f);
  // The caller's current strength is the starting point of the blend; a missing or non-finite one
  // counts as 1.0.
  auto provider_value = [&](const char* key) {
    float value = 1.0f;
    float read = 0;
    if (GetFloat(parameters, key, &read) && IsFiniteFloat(read)) value = read;
    return value;
  };
  if (pass.override_intensity) {
    o.write[2] = true;
    o.intensity = LerpTowardPassValue(provider_value("DLSSNR.Intensity"), ClampFinite(pass.intensity, 0, 10, 1.0f),
                                      influence);
  }
  if (pass.override_local_tone) {
    o.write[3] = true;
    o.local_tone = LerpTowardPassValue(provider_value("DLSSNR.LocalToneStrength"),
                                       ClampFinite(pass.local_tone, 0, 1, 1.0f), influence);
  }
  if (pass.override_local_structure) {
    o.write[4] = true;
    o.local_structure = LerpTowardPassValue(provider_value("DLSSNR.LocalStructureStrength"),
                                            ClampFinite(pass.local_structure, 0, 1, 1.0f), influence);
  }
  if (pass.override_skin_structure) {
    o.write[5] = true;
    // Unlike the three strengths above, this one takes the record's clamped value directly,
    // without influence.
    o.skin_structure = ClampFinite(pass.skin_structure, 0, 1, 1.0f);
  }
  if (pass.override_auto_mask) {
    o.write[6] = true;
    o.auto_mask = pass.auto_mask ? 1u : 0u;
  }
  o.write[7] = true;
  // Private passes write an explicit 0, so a 1 on the caller's parameters is not inherited by
  // them; the owner follows its record.
  o.ui_correction = owner ? (pass.ui_correction ? 1u : 0u) : 0u;
  return CreateFeatureWithOverrides(command_list, feature_id, parameters, out_handle, o, report);
}

// ---- Lookups and degrade operations ----

FeaturePair* FindPairByOwner(const NVSDK_NGX_Handle* handle) {
  // in_use is set at the claim, so a pair still in kPairCreating is found too; callers that need a
  // finished pair must look at its lifecycle.
  if (handle == nullptr) return nullptr;
  for (FeaturePair& pair : FeaturePairTable)
    if (pair.in_use && pair.owner == handle) return &pair;
  return nullptr;
}

FeaturePair* FindPairByTextureBoostHandle(const NVSDK_NGX_Handle* handle) {
  // The null test matters here: a pair without Texture Boost holds a null handle and would match a
  // null argument.
  if (handle == nullptr) return nullptr;
  for (FeaturePair& pair : FeaturePairTable)
    if (pair.in_use && pair.texture_boost_handle == handle) return &pair;
  return nullptr;
}

const char* GetPairLifecycleName(int32_t lifecycle) {
  switch (lifecycle) {
    case kPairIdle: return "IDLE";
    case kPairCreating: return "CREATING";
    case kPairReleasing: return "RELEASING";
  }
  return "UNKNOWN";
}

void DisablePairDepthBridge(FeaturePair* pair, const char* reason) {
  // Histories are reset on each call, while the count and the log line below come once per pair.
  MarkAllHistoryReset(pair);
  if (pair->depth_bridge_disabled) return;
  pair->depth_bridge_disabled = 1;
  DepthBridgeDisableCount.fetch_add(1);
  WriteLogLine("pair A=%p true depth-guide bridge disabled (%s); all neural passes retain the original game Depth path",
               static_cast<void*>(pair->owner), reason);
}

// Marks the chain as unusable without releasing it: the handles stay in the pair for its later
// release. The degrade count and the flags are updated on each call, the log line is written on
// the first.
void DisablePairPrivatePasses(FeaturePair* pair, const char* reason) {
  MarkAllHistoryReset(pair);
  ++pair->degrade_count;
  MultipassDegraded.exchange(1);
  pair->multipass_degraded = 1;
  if (pair->private_disabled) return;
  pair->private_disabled = 1;
  WriteLogLine("pair A=%p B=%p C=%p disabled (%s); owner A remains on the original one-pass path",
               static_cast<void*>(pair->owner), static_cast<void*>(pair->private_handles[0]),
               static_cast<void*>(pair->private_handles[1]), reason);
}

// A pass takes its input from the one before, so losing one also loses those after it. With 5
// usable passes, pass_index 2 leaves passes 0 and 1, and the log names pass 3. A later call with a
// higher index cannot raise the prefix again, and index 0 disables the chain.
void LimitPairPrivatePrefix(FeaturePair* pair, uint32_t pass_index, const char* reason) {
  MarkAllHistoryReset(pair);
  ++pair->degrade_count;
  if (pass_index < pair->usable_private_count) pair->usable_private_count = pass_index;
  if (pair->usable_private_count == 0) pair->private_disabled = 1;
  WriteLogLine("pair A=%p private pass %u disabled (%s); usable private prefix=%u; owner one-pass fallback remains "
               "available",
               static_cast<void*>(pair->owner), pass_index + 1, reason, pair->usable_private_count);
}

// ---- Lock guards ----

void LeaveSettingsLockAfterWrappedCall() {
  // Lowered while the lock is still held, mirroring the entry, which raises the count after taking
  // the lock.
  ActiveWrappedCallCount.fetch_sub(1);
  LeaveCriticalSection(&SettingsLock);
}

void LeaveGpuLockOnce() { LeaveGpuLock(); }

void RestoreDimensionsOnScopeExit::Run() {
  if (!armed) return;
  // Cleared before the write, so a second run does nothing. CreatePairBody also clears it once it
  // has verified that the owner's contract is back.
  armed = false;
  WriteDimensionAliases(parameters, saved);
}

// ---- CreateFeaturePair ----

namespace {

// Lives in CreateFeaturePair's frame, outside the body, so the cleanup can still reach
// owner_restore when an exception has unwound the body.
struct PairCreateCall {
  ID3D12GraphicsCommandList* list;
  uint32_t feature;
  NVSDK_NGX_Parameter* parameters;
  NVSDK_NGX_Handle** out_handle;
  NVSDK_NGX_Result result;
  RestoreDimensionsOnScopeExit owner_restore;
};

// kInvalid does not fail the owner; it just prevents a slot claim and the private passes.
enum class ContractKind { kNative, kUpscale, kInvalid };

ContractKind ClassifyContract(const NVSDK_NGX_Parameter* parameters, uint32_t feature, DimensionAliases* aliases) {
  *aliases = DimensionAliases{};
  // Features other than 18 have no such contract: they count as native with zeroed aliases, and
  // the later steps test the feature id themselves.
  if (feature != kFeature18) return ContractKind::kNative;
  int32_t upscaling = 0;
  if (!GetInt(parameters, "DLSSNR.Upscaling", &upscaling)) return ContractKind::kInvalid;
  if (!ReadDimensionAliases(parameters, false, aliases)) return ContractKind::kInvalid;
  if (ClassifyOutputSubrect(parameters, aliases) == 2) return ContractKind::kInvalid;
  // The Upscaling key selects which check applies: 0 needs an exact native contract, 1 an upscale
  // contract, and other values are invalid.
  if (upscaling == 0) return CheckExactNativeContract(*aliases) ? ContractKind::kNative : ContractKind::kInvalid;
  if (upscaling == 1) return CheckUpscaleContract(*aliases) ? ContractKind::kUpscale : ContractKind::kInvalid;
  return ContractKind::kInvalid;
}

// Runs with SettingsLock held by CreateFeaturePair. The owner comes first and its result is final;
// what follows can shorten or drop the chain but not fail the owner. Creates and releases happen
// with FeaturePairLock released, so each later write to the slot checks the generation again.
void CreatePairBody(PairCreateCall* call) {
  ID3D12GraphicsCommandList* const list = call->list;
  const uint32_t feature = call->feature;
  NVSDK_NGX_Parameter* const parameters = call->parameters;
  const bool armed = NeuralPipelineArmed.load() != 0;
  const bool feature18 = feature == kFeature18;
  int32_t requested = LoadLiveInt(LiveSettings.layers);
  // The count includes the owner. A request of 3 means two private passes with records 0 and 1,
  // while the owner runs record 2.
  requested = requested < 1 ? 1 : requested > 30 ? 30 : requested;
  const uint32_t private_requested = static_cast<uint32_t>(requested - 1);
  const long number = Feature18CreateCount.fetch_add(1) + 1;
  // Standalone means that the caller passed the runtime's own parameter object, the one whose
  // codec keys are consulted below.
  const bool standalone = parameters != nullptr && parameters == Feature18Runtime.parameters.load();
  const bool texture_boost_on = LoadLiveInt(LiveSettings.texture_boost) != 0;

  // 3. The owner's contract.
  DimensionAliases aliases;
  // Read before any create touches the parameters, so `aliases` holds the caller's own values and
  // can serve as the restore record later.
  const ContractKind contract = ClassifyContract(parameters, feature, &aliases);
  // 4. Texture Boost eligibility.
  bool boost_eligible = false;
  DimensionAliases native_aliases{};
  if (armed && texture_boost_on && feature18 && contract == ContractKind::kNative) {
    DimensionAliases second;
    if (ReadDimensionAliases(parameters, false, &second) && ClassifyOutputSubrect(parameters, &second) != 2 &&
        CheckExactNativeContract(second) && second.width == 3840 && second.height == 2160) {
      boost_eligible = true;
      native_aliases = second;
    }
  }
  // 5. The sanitised pass records; the owner runs the last requested pass.
  PassSettings passes[kPassSettingsCount];
  // Sanitising works on a copy, which leaves the live settings as they are and gives the owner and
  // the private passes one consistent set.
  std::memcpy(passes, LiveSettings.pass_settings, sizeof passes);
  SanitizeAllPassSettings(passes);
  const PassSettings& owner_pass = passes[requested - 1];

  // 6. The owner.
  CreateTuningReport owner_report{};
  NVSDK_NGX_Result result;
  if (armed && feature18) {
    result = CreateFeatureWithPassTuning(list, feature, parameters, call->out_handle, owner_pass, true, &owner_report);
  } else {
    result = CreatePrivateFeatureIsolated(list, feature, parameters, call->out_handle);
  }
  // Not changed after this point, so trouble in the chain cannot turn a created owner into a
  // failure. A null out_handle leaves `owner` null, and then no chain is built.
  call->result = result;
  NVSDK_NGX_Handle* const owner =
      result == kSuccess && call->out_handle != nullptr ? *call->out_handle : nullptr;
  const CreateTuningOverrides& ov = owner_report.values;

  // 7. Lean Upstream one-pass owner.
  if (armed && feature18 && standalone && requested == 1 && contract == ContractKind::kNative && !texture_boost_on &&
      owner != nullptr) {
    WriteLogLine(
        "create #%ld Lean Upstream one-pass owner=%p: no FeaturePair or private neural handles allocated; create "
        "tuning=%u/8 values=(preset=%u style=%u intensity=%.3f tone=%.3f structure=%.3f skin=%.3f autoMask=%d "
        "uiCorrection=%d) restore=%s",
        number, static_cast<void*>(owner), owner_report.written, ov.preset, ov.style, ov.intensity, ov.local_tone,
        ov.local_structure, ov.skin_structure, static_cast<int>(ov.auto_mask), static_cast<int>(ov.ui_correction),
        owner_report.restored ? "verified" : "FAILED");
    // No slot was claimed, so FindPairByOwner finds nothing for this owner and the pair steps do
    // not apply to it.
    return;
  }

  bool build = armed && feature18;
  if (owner != nullptr && contract == ContractKind::kInvalid && build) {
    WriteLogLine(
        "create #%ld feature 18 has incomplete/invalid dimension metadata; A remains untouched and private passes are "
        "not created",
        number);
    build = false;
  }
  if (owner == nullptr) build = false;

  // 10. Claim a slot.
  size_t slot = kFeaturePairSlotCount;
  uint64_t generation = 0;
  bool owns_boost = false;
  bool upscale_owner = false;
  bool private_disabled_at_claim = false;
  bool slots_exhausted = false;
  if (build) {
    EnterCriticalSection(&FeaturePairLock);
    for (size_t i = 0; i < kFeaturePairSlotCount; ++i) {
      // A slot with retired objects pending is passed over although it is not in use: the memset
      // below would wipe the pointers to them.
      if (!FeaturePairTable[i].in_use && !FeaturePairTable[i].retired_objects_pending) {
        slot = i;
        break;
      }
    }
    if (slot == kFeaturePairSlotCount) {
      slots_exhausted = true;
    } else {
      FeaturePair& pair = FeaturePairTable[slot];
      std::memset(&pair, 0, sizeof pair);
      pair.owner = owner;
      pair.create_presets[0] = owner_pass.model_preset;
      uint64_t next = PairGenerationCounter.fetch_add(1) + 1;
      // Skips 0 on wrap-around, since that is the generation of a cleared slot.
      if (next == 0) {
        next = PairGenerationCounter.fetch_add(1) + 1;
      }
      generation = next;
      pair.generation = generation;
      pair.standalone = standalone;
      pair.topology_epoch = PassTopologyEpoch.load();
      // All 29 private flags are raised, however many passes get created. The owner's is raised
      // when a chain will feed it.
      std::memset(pair.history_reset, 1, 29);
      pair.history_reset[29] = requested > 1;
      pair.history_reset[30] = boost_eligible;
      // Together with in_use this reserves the slot while the lock is released for the NGX
      // creates; the commit looks for this same state.
      pair.lifecycle = kPairCreating;
      pair.in_use = 1;
      pair.input_width = aliases.input_width;
      pair.input_height = aliases.input_height;
      pair.output_width = aliases.output_width;
      pair.output_height = aliases.output_height;
      if (standalone) {
        pair.format_codec = AcceptCodec(parameters, "QVN.Standalone.FormatCodec", pair.input_width, pair.input_height);
      }
      if (contract == ContractKind::kUpscale) {
        pair.upscale_owner = 1;
        upscale_owner = true;
        if (standalone) {
          pair.owner_carrier_codec = AcceptCodec(parameters, "QVN.Standalone.OwnerColorCarrierCodec",
                                                 pair.output_width, pair.output_height);
        }
        // Without its carrier codec an upscale owner gets no private passes and runs alone. The
        // local flag carries this decision past the lock, so step 11 need not read the shared
        // slot.
        if (pair.owner_carrier_codec == nullptr) {
          pair.private_disabled = 1;
          private_disabled_at_claim = true;
        }
      } else if (boost_eligible) {
        uint32_t expected = 0;
        // One pair at a time can hold Texture Boost. A pair that loses the exchange goes on
        // without it.
        if (TextureBoostClaim.compare_exchange_strong(expected, 1)) {
          owns_boost = true;
          pair.boost_width = 3840;
          pair.boost_height = 2160;
        }
      }
    }
    LeaveCriticalSection(&FeaturePairLock);
  }
  const bool claimed = slot != kFeaturePairSlotCount;

  // 11. Private passes.
  NVSDK_NGX_Handle* privates[kMaxPrivatePasses] = {};
  uint32_t created = 0;
  // Starts as a failure so the summary does not report a success when no private create ran.
  NVSDK_NGX_Result first_private = NVSDK_NGX_Result_Fail;
  NVSDK_NGX_Handle* first_private_handle = nullptr;
  bool duplicate_owner = false;
  bool owner_restore_failed = false;
  bool private_create_failed = false;  // a private create returned a failure or no handle
  if (claimed && private_requested > 0 && !private_disabled_at_claim) {
    if (upscale_owner) {
      // Armed before the first private contract is put on the parameters, so an exception during a
      // create still brings the owner's values back.
      call->owner_restore = {parameters, aliases, true};
    }
    for (uint32_t i = 0; i < private_requested; ++i) {
      if (upscale_owner) {
        // The same contract as PrivateContractOf builds; the input aliases already match through
        // the copy. Keep the two in step.
        DimensionAliases c = aliases;
        c.width = c.out_width = c.nr_width = c.output_width = c.nr_output_width = aliases.input_width;
        c.height = c.out_height = c.nr_height = c.output_height = c.nr_output_height = aliases.input_height;
        c.scaling_ratio = c.scale = 1.0f;
        c.upscaling = 0;
        c.quality = 5;
        c.quality_present = 1;
        if (c.subrect_present) {
          c.subrect_x = c.subrect_y = 0;
          c.subrect_width = aliases.input_width;
          c.subrect_height = aliases.input_height;
        }
        // A contract that does not verify ends the chain before the create. private_create_failed
        // stays false, so step 16 does not take it for an allocation limit.
        if (!VerifyDimensionAliases(parameters, c)) break;
      }
      NVSDK_NGX_Handle* handle = nullptr;
      const NVSDK_NGX_Result r = CreateFeatureWithPassTuning(list, feature, parameters, &handle, passes[i], false,
                                                             nullptr);
      if (i == 0) {
        first_private = r;
        first_private_handle = handle;
        duplicate_owner = r == kSuccess && handle == owner;
      }
      if (r != kSuccess || handle == nullptr) {
        private_create_failed = true;
        break;
      }
      // A handle that belongs to the owner or an earlier pass ends the chain and is not released,
      // since that would destroy an instance still in use.
      if (handle == owner || IsOneOf(handle, privates, created)) break;
      privates[created++] = handle;
    }
    if (upscale_owner) {
      const bool verified = VerifyDimensionAliases(parameters, aliases);
      WriteLogLine(
          "create #%ld owner upscale contract %ux%u -> %ux%u; private contract=%ux%u native; created prefix=%u/%u; "
          "owner restore=%s",
          number, aliases.input_width, aliases.input_height, aliases.output_width, aliases.output_height,
          aliases.input_width, aliases.input_height, created, private_requested, verified ? "verified" : "FAILED");
      // With the contract verified the cleanup has nothing left to do. Otherwise the values are
      // written once more here, the guard stays armed for another attempt on the way out, and step
      // 13 drops the passes.
      if (verified) {
        call->owner_restore.armed = false;
      } else {
        WriteDimensionAliases(parameters, aliases);
        owner_restore_failed = true;
      }
    }
  }

  // 12. Texture Boost D.
  NVSDK_NGX_Handle* boost = nullptr;
  NVSDK_NGX_Result boost_result = NVSDK_NGX_Result_Fail;
  if (owns_boost) {
    // Texture Boost works at twice the owner's side lengths: 3840x2160 becomes 7680x4320 in all
    // size aliases, still as a native contract without scaling.
    DimensionAliases d = native_aliases;
    d.width = d.out_width = d.nr_width = d.input_width = d.output_width = d.nr_output_width = 7680;
    d.height = d.out_height = d.nr_height = d.input_height = d.output_height = d.nr_output_height = 4320;
    d.scaling_ratio = d.scale = 1.0f;
    d.upscaling = 0;
    if (d.subrect_present) {
      d.subrect_x = d.subrect_y = 0;
      d.subrect_width = 7680;
      d.subrect_height = 4320;
    }
    bool owner_restored = true;
    if (VerifyDimensionAliases(parameters, d)) {
      CreateTuningOverrides o{};
      // All eight keys are requested whatever the pass record's override flags say; keys absent
      // from the parameters are still skipped.
      for (bool& w : o.write) w = true;
      o.preset = owner_pass.model_preset;
      o.style = owner_pass.model_style;
      const float strength = LiveSettings.texture_boost_strength;
      // The owner's create has put the caller's strengths back, so each blend starts from those
      // and uses the pass record when a key is missing. A caller's intensity of 0.6 at strength
      // 0.5 becomes 0.8.
      o.intensity = BlendTowardTarget(parameters, "DLSSNR.Intensity", 1.0f, strength, owner_pass.intensity);
      o.local_tone = BlendTowardTarget(parameters, "DLSSNR.LocalToneStrength", 1.1f, strength, owner_pass.local_tone);
      o.local_structure =
          BlendTowardTarget(parameters, "DLSSNR.LocalStructureStrength", 3.0f, strength, owner_pass.local_structure);
      o.skin_structure =
          BlendTowardTarget(parameters, "DLSSNR.SkinStructureStrength", 4.0f, strength, owner_pass.skin_structure);
      o.auto_mask = 1;
      o.ui_correction = 0;
      boost_result = CreateFeatureWithOverrides(list, feature, parameters, &boost, o, nullptr);
    }
    // Runs whether or not the create took place, because the 7680x4320 contract may have been
    // written by then.
    owner_restored = VerifyDimensionAliases(parameters, native_aliases);
    if (!owner_restored) WriteDimensionAliases(parameters, native_aliases);
    const bool usable = boost_result == kSuccess && boost != nullptr && boost != owner && !IsOneOf(boost, privates, created);
    if (!usable || !owner_restored) {
      // An unusable result is not released: it is null, came from a failed create, or names an
      // instance already in use.
      if (usable) ReleaseCreatedFeature(boost);
      boost = nullptr;
      EnterCriticalSection(&FeaturePairLock);
      // The lock was released during the create, so the slot may belong to another pair by now,
      // whose fields must be left alone.
      if (FeaturePairTable[slot].generation == generation) {
        FeaturePairTable[slot].boost_width = FeaturePairTable[slot].boost_height = 0;
        FeaturePairTable[slot].boost_failed = 1;
      }
      LeaveCriticalSection(&FeaturePairLock);
      // Hands the claim back so that a later pair can try Texture Boost.
      TextureBoostClaim.exchange(0);
      TextureBoostDegraded.exchange(1);
      owns_boost = false;
    }
    WriteLogLine("create #%ld Texture Boost native contract %ux%u; private D native contract=%ux%u; D=0x%08X %s "
                 "handle=%p; owner restore=%s",
                 number, native_aliases.width, native_aliases.height, 7680u, 4320u, static_cast<unsigned>(boost_result),
                 GetNgxResultName(boost_result), static_cast<void*>(boost), owner_restored ? "verified" : "FAILED");
  }

  // 13. An upscale owner whose contract could not be put back keeps no private pass.
  if (owner_restore_failed) {
    // Still before the commit, so the slot holds none of these handles. The zero count then makes
    // the commit disable the private passes.
    ReleaseReverse(privates, created, nullptr);
    created = 0;
  }

  // 14. Commit.
  bool committed = false;
  uint32_t n = created;
  if (claimed) {
    EnterCriticalSection(&FeaturePairLock);
    FeaturePair& pair = FeaturePairTable[slot];
    const int32_t observed = pair.lifecycle;
    // A slot released and claimed again in the meantime differs in generation even if the owner
    // handle has the same address. The lifecycle is copied first so the failure line can report it
    // after the lock is left.
    if (pair.in_use && pair.owner == owner && pair.generation == generation && observed == kPairCreating) {
      pair.created_private_count = n;
      pair.usable_private_count = n;
      for (uint32_t i = 0; i < n; ++i) {
        pair.private_handles[i] = privates[i];
        // Shifted by one because entry 0 is the owner's preset.
        pair.create_presets[i + 1] = passes[i].model_preset;
        pair.intermediate_states[i] = 8;
      }
      // A chain with no pass at all is disabled, while a shorter prefix stays usable; both raise
      // the global degrade flag.
      if (private_requested > 0 && n == 0) {
        pair.private_disabled = 1;
        MultipassDegraded.exchange(1);
      } else if (n < private_requested) {
        MultipassDegraded.exchange(1);
      }
      if (boost != nullptr) {
        pair.texture_boost_handle = boost;
        pair.boost_input_state = pair.boost_output_state = 8;
        pair.boost_failed = 0;
        TextureBoostDegraded.exchange(0);
      }
      pair.lifecycle = kPairIdle;
      committed = true;
      LeaveCriticalSection(&FeaturePairLock);
    } else {
      // Left before the releases below, which are NGX calls.
      LeaveCriticalSection(&FeaturePairLock);
      NVSDK_NGX_Result boost_release = NVSDK_NGX_Result_Success;
      if (boost != nullptr) boost_release = ReleaseCreatedFeature(boost);
      NVSDK_NGX_Result last = NVSDK_NGX_Result_Success;
      // Undoes the creation backwards: Texture Boost went first, now the passes from last to
      // first. The owner is kept, as its handle has already been handed to the caller.
      ReleaseReverse(privates, created, &last);
      if (owns_boost) TextureBoostClaim.exchange(0);
      WriteLogLine(
          "create #%ld ownership validation failed for A=%p generation=%llu observed_lifecycle=%s; uncommitted D=%p "
          "release=0x%08X %s; private prefix=%u reverse release last=0x%08X %s",
          number, static_cast<void*>(owner), static_cast<unsigned long long>(generation),
          GetPairLifecycleName(observed), static_cast<void*>(boost), static_cast<unsigned>(boost_release),
          GetNgxResultName(boost_release), created, static_cast<unsigned>(last), GetNgxResultName(last));
      // Makes the summary report no private pass, while `created` kept the real count for the line
      // above.
      n = 0;
    }
  }

  // 15. Summary.
  if (feature18) {
    if (armed) {
      // Counts the owner as well: 4 requested with 2 private passes created gives 3.
      const uint32_t effective = (private_requested < n ? private_requested : n) + 1;
      WriteLogLine(
          "create #%ld feature 18: A=0x%08X %s handle=%p; MODE=%s requested=%ld created_private=%u effective=%u; owner "
          "create tuning=%u/8 Preset=%s Style=%s Intensity=%s LocalTone=%s LocalStructure=%s SkinStructure=%s "
          "AutoSkinMask=%s UICorrection=%s seed=%s values=(preset=%u style=%u intensity=%.3f tone=%.3f "
          "structure=%.3f skin=%.3f autoMask=%d uiCorrection=%d) restore=%s; first_private=0x%08X %s handle=%p; "
          "D=0x%08X %s handle=%p",
          number, static_cast<unsigned>(result), GetNgxResultName(result), static_cast<void*>(owner),
          GetPassCountName(requested), static_cast<long>(requested), n, effective, owner_report.written,
          KeyColumn(owner_report, 0), KeyColumn(owner_report, 1), KeyColumn(owner_report, 2),
          KeyColumn(owner_report, 3), KeyColumn(owner_report, 4), KeyColumn(owner_report, 5),
          KeyColumn(owner_report, 6), KeyColumn(owner_report, 7), owner_report.applied ? "applied" : "original",
          ov.preset, ov.style, ov.intensity, ov.local_tone, ov.local_structure, ov.skin_structure,
          static_cast<int>(ov.auto_mask), static_cast<int>(ov.ui_correction),
          owner_report.restored ? "verified" : "FAILED", static_cast<unsigned>(first_private),
          GetNgxResultName(first_private), static_cast<void*>(first_private_handle),
          static_cast<unsigned>(boost_result), GetNgxResultName(boost_result), static_cast<void*>(boost));
    } else {
      WriteLogLine(
          "create #%ld feature 18: A=0x%08X %s handle=%p; MODE=SAFE_FORWARD wrapper reached unexpectedly; private "
          "passes/D=not attempted",
          number, static_cast<unsigned>(result), GetNgxResultName(result), static_cast<void*>(owner));
    }
  }
  if (armed && texture_boost_on && owner != nullptr && contract == ContractKind::kNative && feature18) {
    if (!boost_eligible) {
      WriteLogLine("create #%ld Texture Boost not armed for A=%p: requires a complete exact native 3840x2160 create "
                   "contract",
                   number, static_cast<void*>(owner));
    } else if (!owns_boost && boost == nullptr && TextureBoostClaim.load() != 0) {
      WriteLogLine("create #%ld Texture Boost skipped for A=%p: the one-owner experimental lifetime is already claimed",
                   number, static_cast<void*>(owner));
    }
  }
  if (committed) {
    if (boost != nullptr) {
      WriteLogLine("paired native A=%p with independent Texture Boost D=%p generation=%llu; dormant state follows the "
                   "live toggle",
                   static_cast<void*>(owner), static_cast<void*>(boost), static_cast<unsigned long long>(generation));
    }
    if (n > 0) {
      WriteLogLine("paired feature 18 A=%p with distinct contiguous private prefix=%u generation=%llu; requested "
                   "passes=%ld effective=%u; only the requested prefix was allocated (no dormant neural features)",
                   static_cast<void*>(owner), n, static_cast<unsigned long long>(generation),
                   static_cast<long>(requested), (private_requested < n ? private_requested : n) + 1);
    } else if (duplicate_owner) {
      WriteLogLine("duplicate creation returned owner A=%p generation=%llu; B not retained and cascade disabled",
                   static_cast<void*>(owner), static_cast<unsigned long long>(generation));
    } else if (requested == 1) {
      WriteLogLine("feature 18 A=%p generation=%llu created as the requested one-pass owner; no private neural "
                   "features allocated",
                   static_cast<void*>(owner), static_cast<unsigned long long>(generation));
    } else {
      WriteLogLine("feature 18 private pass creation failed/returned null for A=%p generation=%llu; A remains one pass",
                   static_cast<void*>(owner), static_cast<unsigned long long>(generation));
    }
  }
  if (slots_exhausted) {
    WriteLogLine("feature-pair lifetime budget (%d) is exhausted; private passes were not created and native DLSS "
                 "remains active",
                 static_cast<int>(kFeaturePairSlotCount));
  }

  // 16. The allocation limit: only a committed pair whose chain stopped at a private create that
  // failed lowers the pass count, and the lowered count is saved. A chain short for any other
  // reason (a disarmed pipeline, an unusable contract, a full table, an upscale owner without its
  // carrier codec or whose contract could not be put back, a create that handed out a handle already
  // in use, a pair taken over meanwhile) says nothing about how many passes can be allocated.
  const uint32_t active = (committed ? n : 0) + 1;
  if (owner != nullptr && standalone && committed && private_create_failed && !owner_restore_failed &&
      active < static_cast<uint32_t>(requested)) {
    int32_t expected = requested;
    // Lowers the setting just when it still holds the count this create started from, so a change
    // made in the meantime wins. With 6 requested and 3 private passes created, active is 4.
    if (std::atomic_ref<int32_t>(LiveSettings.layers).compare_exchange_strong(expected, static_cast<int32_t>(active))) {
      // This setting is in tenths, so 4 passes are stored as 40 and any fractional part is dropped
      // with the lost passes.
      StoreLiveInt(LiveSettings.passes, static_cast<int32_t>(active * 10));
      PassTopologyEpoch.fetch_add(1);
      LimitedPassRequest.exchange(requested);
      PassAllocationLimited.exchange(1);
      WriteLogLine("neural pass allocation limited: requested=%ld active=%u; retained the working prefix; lower "
                   "processing resolution or retry",
                   static_cast<long>(requested), active);
    }
  }
}

}  // namespace

NVSDK_NGX_Result CreateFeaturePair(ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                   NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  // Until the runtime is ready the call is a plain create: no lock, no tuning and no pair.
  if (Feature18RuntimeReady.load() == 0) {
    return CreatePrivateFeatureIsolated(command_list, feature_id, parameters, out_handle);
  }
  // Held for the whole creation, NGX calls included, so the body works under one uninterrupted
  // hold of the settings lock.
  EnterCriticalSection(&SettingsLock);
  ActiveWrappedCallCount.fetch_add(1);
  PairCreateCall call{command_list, feature_id, parameters, out_handle, NVSDK_NGX_Result_Fail, {}};
  // The dimension keys go back and the settings lock is left on every way out, also when an
  // exception unwinds through the call.
  InvokeWithCleanup([&] { CreatePairBody(&call); },
                    [&] {
                      // The owner's dimensions go back before the lock is left, so the next
                      // wrapped call to enter does not meet a private contract on the parameters.
                      call.owner_restore.Run();
                      LeaveSettingsLockAfterWrappedCall();
                    });
  return call.result;
}

}  // namespace qvn
