/*
 * Adjusts an NGX parameter block for one neural pass and puts the caller's values back afterwards.
 * Work on the tuning keys, the guide bindings and the motion-vector scale follows one pattern:
 * take a snapshot, overwrite only what the snapshot found present, read the values back, then
 * restore from the snapshot. The snapshot must therefore be taken before the first write and
 * outlive the restore. The UI part checks three optional surfaces against the output rectangle and
 * packs the verdict into one integer, which ApplyPassControls publishes as status. The rest are
 * small lookups, a scaling-ratio callback and names for display.
 */
#include "ngx/pass_controls/pass_controls.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "intercept/thread/thread_state.h"
#include "ngx/geometry/parameter_access.h"

namespace qvn {

UiCorrectionStatusRecord UiCorrectionStatus;
// Nonzero turns UI correction on in ApplyPassControls when the live mode is neither 1 nor 2 and
// the pass has decision_on; this file only reads it.
std::atomic<uint32_t> NativeUiSignalLatch{0};
// While this hook is null, CheckOptionalResourceSubrect reports same_device as false, so a
// complete UI bundle is turned down with reason 7 at the latest.
std::atomic<SameDeviceFn> ResourceSameDevice{nullptr};

namespace {

using namespace ngxparam;

// Snapshots keep every value as 32 raw bits whatever its type, so floats pass through this pair of
// helpers. The memcpy keeps the exact bit pattern and avoids the undefined behaviour of a pointer
// cast.
uint32_t FloatBits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
float BitsFloat(uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Rows are addressed by position through the kTuning index constants, so their order must match
// those constants. The type picks which getter, setter and comparison a key goes through.
constexpr TuningEntry kTuningLayout[kTuningEntryCount] = {
    {"DLSSNR.Hint.Render.Preset", TuningKeyType::kUint, 0, false, false},
    {"DLSSNR.Style", TuningKeyType::kUint, 0, false, false},
    {"DLSSNR.Intensity", TuningKeyType::kFloat, 0, false, false},
    {"DLSSNR.LocalToneStrength", TuningKeyType::kFloat, 0, false, false},
    {"DLSSNR.LocalStructureStrength", TuningKeyType::kFloat, 0, false, false},
    {"DLSSNR.SkinStructureStrength", TuningKeyType::kFloat, 0, false, false},
    {"DLSSNR.UseAutoMask", TuningKeyType::kUint, 0, false, false},
    {"DLSSNR.UICorrection", TuningKeyType::kUint, 0, false, false},
    {"DLSSNR.DepthInverted", TuningKeyType::kInt, 0, false, false},
};

bool WriteEntry(NVSDK_NGX_Parameter* parameters, const TuningEntry& entry, uint32_t bits) {
  switch (entry.type) {
    case TuningKeyType::kUint:
      return SetUint(parameters, entry.key, bits);
    case TuningKeyType::kFloat:
      return SetFloat(parameters, entry.key, BitsFloat(bits));
    case TuningKeyType::kInt:
      return SetInt(parameters, entry.key, static_cast<int32_t>(bits));
  }
  return false;
}

// Compares through the getter of the entry's own type. Floats are compared by value and must be
// finite, so 0.0 matches -0.0 while a NaN never reads back.
bool EntryReadsBack(const NVSDK_NGX_Parameter* parameters, const TuningEntry& entry, uint32_t bits) {
  switch (entry.type) {
    case TuningKeyType::kUint:
      return ParameterUintEquals(parameters, entry.key, bits);
    case TuningKeyType::kFloat:
      return ParameterFloatEquals(parameters, entry.key, BitsFloat(bits));
    case TuningKeyType::kInt:
      return ParameterIntEquals(parameters, entry.key, static_cast<int32_t>(bits));
  }
  return false;
}

// Writes one entry, marks it written and tells whether it reads back.
bool WriteAndCheck(NVSDK_NGX_Parameter* parameters, TuningEntry* entry, uint32_t bits) {
  WriteEntry(parameters, *entry, bits);
  // The mark is set whatever the write returned, so RestoreTuningKeys also puts back a key whose
  // write failed or did not stick.
  entry->written = true;
  return EntryReadsBack(parameters, *entry, bits);
}

bool SetAliasGroup(NVSDK_NGX_Parameter* parameters, GuideBindingEntry* entries, int count, bool to_null) {
  for (int i = 0; i < count; ++i) {
    // Absent aliases are skipped, so clearing a group never adds a key that the caller had not
    // set.
    if (entries[i].present) {
      SetResource(parameters, entries[i].key, to_null ? nullptr : static_cast<ID3D12Resource*>(entries[i].saved));
    }
  }
  return true;
}

// Packs the reason into bits 0 to 7, the surface number into bits 8 to 15, complete into bit 16
// and apply into bit 24. Reason 12 on surface 3 gives 0x0000030C, and the accepted case gives
// 0x01010000. A reason or surface above 255 would spill into the next field.
constexpr UiBundleDecision MakeDecision(uint32_t reason, uint32_t surface, bool complete, bool apply) {
  return reason | (surface << 8) | (static_cast<uint32_t>(complete) << 16) | (static_cast<uint32_t>(apply) << 24);
}

}  // namespace

// Limits the multiplier to 0 to 4: 5 becomes 4 and -2 becomes 0. NaN and infinities become the
// neutral 1, which has to be tested first because a NaN would fail both comparisons and come
// through unchanged.
float ClampMotionVectorScaleMultiplier(float value) {
  if (!IsFiniteFloat(value)) return 1.0f;
  return value < 0.0f ? 0.0f : value > 4.0f ? 4.0f : value;
}

float TuningSnapshot::SavedFloat(int index) const { return BitsFloat(entries[index].saved); }

void SnapshotTuningKeys(const NVSDK_NGX_Parameter* parameters, TuningSnapshot* snapshot) {
  for (int i = 0; i < kTuningEntryCount; ++i) {
    TuningEntry& entry = snapshot->entries[i];
    // Copying the layout row resets the whole entry, including the written mark, so a snapshot
    // object can be reused for the next pass.
    entry = kTuningLayout[i];
    switch (entry.type) {
      case TuningKeyType::kUint: {
        uint32_t value = 0;
        entry.present = GetUint(parameters, entry.key, &value);
        entry.saved = value;
        break;
      }
      case TuningKeyType::kFloat: {
        float value = 0;
        // A non-finite float counts as absent. It is then neither overridden nor verified nor
        // rolled back, and the caller's odd value stays as it was.
        entry.present = GetFloat(parameters, entry.key, &value) && IsFiniteFloat(value);
        entry.saved = entry.present ? FloatBits(value) : 0;
        break;
      }
      case TuningKeyType::kInt: {
        int32_t value = 0;
        entry.present = GetInt(parameters, entry.key, &value);
        // The signed value is kept as its bit pattern: -1 is saved as 0xFFFFFFFF, and WriteEntry
        // casts it back to -1.
        entry.saved = static_cast<uint32_t>(value);
        break;
      }
    }
  }
}

// Puts back only the entries that WriteAndCheck marked and clears the marks, so a second call
// writes nothing. It does not check the outcome; VerifyTuningKeys does that by comparing the
// present keys with the snapshot.
void RestoreTuningKeys(NVSDK_NGX_Parameter* parameters, TuningSnapshot* snapshot) {
  for (TuningEntry& entry : snapshot->entries) {
    if (!entry.written) continue;
    WriteEntry(parameters, entry, entry.saved);
    entry.written = false;
  }
}

bool VerifyTuningKeys(const NVSDK_NGX_Parameter* parameters, const TuningSnapshot& snapshot) {
  bool ok = true;
  for (const TuningEntry& entry : snapshot.entries)
    if (entry.present && !EntryReadsBack(parameters, entry, entry.saved)) ok = false;
  return ok;
}

// The blunt counterpart of RestoreTuningKeys: it rewrites each present key whether or not it was
// marked as written, and leaves the marks alone because the snapshot is const.
void RollbackTuningKeys(NVSDK_NGX_Parameter* parameters, const TuningSnapshot& snapshot) {
  for (const TuningEntry& entry : snapshot.entries)
    if (entry.present) WriteEntry(parameters, entry, entry.saved);
}

// Blends from the provider's value to the pass value. With 0.4, 0.8 and influence 0.5 the result
// is 0.4 + 0.4 * 0.5 = 0.6. Influence is limited to 0 to 1, and a non-finite one counts as 1,
// meaning the full pass value. The two values themselves are not checked, so the caller must test
// the result.
float LerpTowardPassValue(float provider_value, float pass_value, float influence) {
  float w = IsFiniteFloat(influence) ? influence : 1.0f;
  w = w < 0.0f ? 0.0f : w > 1.0f ? 1.0f : w;
  return provider_value + (pass_value - provider_value) * w;
}

// Needs a snapshot freshly filled by SnapshotTuningKeys from the same parameters. A step that
// fails clears result.ok but does not stop the later steps, so on failure some keys may already be
// changed; the written marks tell RestoreTuningKeys which ones.
PassControlsResult ApplyPassControls(NVSDK_NGX_Parameter* parameters, TuningSnapshot* snapshot,
                                     const PassSettings& pass, bool decision_on) {
  TuningEntry* e = snapshot->entries;
  PassControlsResult result{};
  result.ok = true;
  // The result starts with the caller's saved values, so a key that gets no override still reports
  // what the pass will run with.
  result.preset = e[kTuningPreset].saved;
  result.style = e[kTuningStyle].saved;
  result.intensity = snapshot->SavedFloat(kTuningIntensity);
  result.local_tone = snapshot->SavedFloat(kTuningLocalTone);
  result.local_structure = snapshot->SavedFloat(kTuningLocalStructure);
  result.skin_structure = snapshot->SavedFloat(kTuningSkinStructure);
  result.auto_mask_present = e[kTuningAutoMask].present;
  result.auto_mask_value = static_cast<uint8_t>(e[kTuningAutoMask].saved != 0);
  result.ui_correction_value = static_cast<uint8_t>(e[kTuningUiCorrection].saved != 0);
  result.depth_inverted_value = static_cast<uint8_t>(e[kTuningDepthInverted].saved != 0);

  // 1. Model preset and style.
  if (e[kTuningPreset].present) {
    result.preset = pass.model_preset;
    ++result.applied_count;
    if (!WriteAndCheck(parameters, &e[kTuningPreset], pass.model_preset)) result.ok = false;
  }
  if (e[kTuningStyle].present) {
    result.style = pass.model_style;
    ++result.applied_count;
    if (!WriteAndCheck(parameters, &e[kTuningStyle], pass.model_style)) result.ok = false;
  }

  // 2. The four strengths.
  struct Strength {
    // Skin structure carries a fixed weight of 1, so its override goes fully to the pass value;
    // the other three are blended by the pass influence.
    int index;
    bool override_on;
    float pass_value;
    float weight;
    float* out;
  } strengths[] = {
      {kTuningIntensity, pass.override_intensity != 0, pass.intensity, pass.influence, &result.intensity},
      {kTuningLocalTone, pass.override_local_tone != 0, pass.local_tone, pass.influence, &result.local_tone},
      {kTuningLocalStructure, pass.override_local_structure != 0, pass.local_structure, pass.influence,
       &result.local_structure},
      {kTuningSkinStructure, pass.override_skin_structure != 0, pass.skin_structure, 1.0f, &result.skin_structure},
  };
  for (const Strength& s : strengths) {
    TuningEntry& entry = e[s.index];
    if (!entry.present) continue;
    if (s.override_on) {
      const float value = LerpTowardPassValue(snapshot->SavedFloat(s.index), s.pass_value, s.weight);
      *s.out = value;
      ++result.applied_count;
      // The finite test comes first, so a non-finite blend is never written and the entry stays
      // unmarked. It has been counted in applied_count by then, but ok turns false.
      if (!IsFiniteFloat(value) || !WriteAndCheck(parameters, &entry, FloatBits(value))) result.ok = false;
    } else if (!EntryReadsBack(parameters, entry, entry.saved)) {
      result.ok = false;
    }
  }

  // 3. Automatic mask (not counted).
  if (pass.override_auto_mask && e[kTuningAutoMask].present) {
    const uint32_t value = pass.auto_mask ? 1u : 0u;
    // Compared with the raw saved number, not with its truth value: a saved 2 overridden by 1
    // counts as changed although both mean on.
    result.auto_mask_changed = static_cast<uint8_t>(value != e[kTuningAutoMask].saved);
    result.auto_mask_value = static_cast<uint8_t>(value);
    if (!WriteAndCheck(parameters, &e[kTuningAutoMask], value)) result.ok = false;
  }

  // 4. UI correction.
  const UiBundleDecision decision = ReadUiBundle(parameters, pass.ui_correction != 0, decision_on);
  const int32_t mode = LoadLiveInt(LiveSettings.ui_correction_mode);
  const bool latch = NativeUiSignalLatch.load() != 0;
  // Mode 1 forces 0 and mode 2 forces 1. Any other mode yields 1 only when decision_on and the
  // latch are both set. The bundle decision does not enter this value; only its reason goes into
  // the status record.
  const uint32_t value = mode == 1 ? 0u : mode == 2 ? 1u : (decision_on && latch ? 1u : 0u);
  // Passes without decision_on leave the status untouched, so it keeps describing the last pass
  // that had it. The source is 2 when the latch was set and 1 otherwise.
  if (decision_on) {
    UiCorrectionStatus.reason.exchange(UiBundleReason(decision));
    UiCorrectionStatus.value.exchange(value);
    UiCorrectionStatus.source.exchange(latch ? 2u : 1u);
  }
  if (e[kTuningUiCorrection].present) {
    result.ui_correction_value = static_cast<uint8_t>(value);
    ++result.applied_count;
    if (!WriteAndCheck(parameters, &e[kTuningUiCorrection], value)) result.ok = false;
  }

  // 5. Depth convention (0 keeps the caller's value).
  if (pass.depth_convention != 0 && e[kTuningDepthInverted].present) {
    // Convention 2 writes 1, and other nonzero conventions write 0.
    const int32_t inverted = pass.depth_convention == 2 ? 1 : 0;
    result.depth_inverted_value = static_cast<uint8_t>(inverted);
    ++result.applied_count;
    if (!WriteAndCheck(parameters, &e[kTuningDepthInverted], static_cast<uint32_t>(inverted))) result.ok = false;
  }
  return result;
}

// ---- Guide bindings ----

void SnapshotGuideBindings(const NVSDK_NGX_Parameter* parameters, GuideBindingSnapshot* snapshot) {
  const GuideResources guides = ResolveGuideResources(parameters);
  *snapshot = GuideBindingSnapshot{};
  // The order of the five aliases matters: the functions below treat entries 0 and 1 as the depth
  // group and entries 2 to 4 as the motion-vector group.
  for (int i = 0; i < 5; ++i) {
    snapshot->entries[i] = {guides.aliases[i].key, guides.aliases[i].pointer, guides.aliases[i].present};
  }
  snapshot->depth = guides.depth;
  snapshot->motion_vectors = guides.motion_vectors;
  snapshot->depth_resolved = guides.depth_found;
  snapshot->motion_resolved = guides.motion_found;
}

// Binds null to the present aliases of each guide the pass does not use. The flags record which
// groups were cleared, and RestoreGuideBindings rebinds just those groups.
void SuppressPassGuides(NVSDK_NGX_Parameter* parameters, GuideBindingSnapshot* snapshot, const PassSettings& pass) {
  if (!pass.use_depth) {
    SetAliasGroup(parameters, snapshot->entries, 2, true);
    snapshot->depth_suppressed = true;
  }
  if (!pass.use_motion_vectors) {
    SetAliasGroup(parameters, snapshot->entries + 2, 3, true);
    snapshot->motion_suppressed = true;
  }
}

bool RestoreGuideBindings(NVSDK_NGX_Parameter* parameters, GuideBindingSnapshot* snapshot) {
  if (snapshot->depth_suppressed) SetAliasGroup(parameters, snapshot->entries, 2, false);
  if (snapshot->motion_suppressed) SetAliasGroup(parameters, snapshot->entries + 2, 3, false);
  // Both groups are verified even if only one was suppressed. The flags are cleared only on
  // success, so after a failure another call writes the same groups again.
  const bool ok =
      VerifyAliasBindings(parameters, snapshot->entries, 2) && VerifyAliasBindings(parameters, snapshot->entries + 2, 3);
  if (ok) snapshot->depth_suppressed = snapshot->motion_suppressed = false;
  return ok;
}

void RollbackGuideBindings(NVSDK_NGX_Parameter* parameters, const GuideBindingSnapshot& snapshot) {
  for (const GuideBindingEntry& entry : snapshot.entries)
    if (entry.present) SetResource(parameters, entry.key, static_cast<ID3D12Resource*>(entry.saved));
}

// A present alias may answer through the pointer getter, the resource getter or both. At least one
// must answer, and each one that does must return the saved pointer, so a stale value seen through
// either getter fails the check.
bool VerifyAliasBindings(const NVSDK_NGX_Parameter* parameters, const GuideBindingEntry* entries, int count) {
  for (int i = 0; i < count; ++i) {
    const GuideBindingEntry& entry = entries[i];
    if (!entry.present) continue;
    void* pointer = nullptr;
    ID3D12Resource* resource = nullptr;
    const bool pointer_found = GetPointer(parameters, entry.key, &pointer);
    const bool resource_found = GetResource(parameters, entry.key, &resource);
    if (!pointer_found && !resource_found) return false;
    if (pointer_found && pointer != entry.saved) return false;
    if (resource_found && resource != entry.saved) return false;
  }
  return true;
}

// ---- Motion-vector scale ----

bool ApplyPassMotionVectorScale(NVSDK_NGX_Parameter* parameters, const MotionVectorScaleSnapshot& snapshot,
                                const PassSettings& pass, MotionVectorScaleOutcome* outcome) {
  *outcome = MotionVectorScaleOutcome{};
  // Written as a negated equality so that a NaN multiplier also counts as a request; the clamp
  // below then turns it into 1. The test uses the raw multipliers, before clamping.
  outcome->requested = pass.override_mvec_scale != 0 &&
                       (!(pass.mvec_scale_x_multiplier == 1.0f) || !(pass.mvec_scale_y_multiplier == 1.0f));
  outcome->guide_on = pass.use_motion_vectors != 0;
  outcome->complete_pair = snapshot.any_valid;
  outcome->incomplete_pair = snapshot.inconsistent;
  outcome->multiplier_x = ClampMotionVectorScaleMultiplier(pass.mvec_scale_x_multiplier);
  outcome->multiplier_y = ClampMotionVectorScaleMultiplier(pass.mvec_scale_y_multiplier);
  for (const MotionVectorScalePair& pair : snapshot.pairs) {
    if (pair.valid) {
      outcome->scale_x = pair.x;
      outcome->scale_y = pair.y;
      break;
    }
  }
  if (!outcome->requested) return true;
  // An inconsistent snapshot is refused before anything is written, so restored here only tells
  // whether the valid pairs still hold their saved values.
  if (outcome->incomplete_pair) {
    outcome->restored = ParameterFloatPairsEqual(parameters, snapshot);
    return false;
  }
  if (!outcome->guide_on || !outcome->complete_pair) return true;
  // The products for both pairs are computed and checked before the first write. If 4 * 1e38
  // overflows to infinity in the second pair, the function returns false with the first pair still
  // untouched.
  float effective[2][2] = {};
  for (int i = 0; i < 2; ++i) {
    const MotionVectorScalePair& pair = snapshot.pairs[i];
    if (!pair.valid) continue;
    effective[i][0] = outcome->multiplier_x * pair.x;
    effective[i][1] = outcome->multiplier_y * pair.y;
    if (!IsFiniteFloat(effective[i][0]) || !IsFiniteFloat(effective[i][1])) return false;
  }
  bool applied = true;
  for (int i = 0; i < 2; ++i) {
    const MotionVectorScalePair& pair = snapshot.pairs[i];
    if (!pair.valid) continue;
    SetFloat(parameters, pair.x_key, effective[i][0]);
    SetFloat(parameters, pair.y_key, effective[i][1]);
  }
  // Read back only after both pairs are written, so a later write that disturbs an earlier key is
  // noticed too.
  for (int i = 0; i < 2; ++i) {
    const MotionVectorScalePair& pair = snapshot.pairs[i];
    if (!pair.valid) continue;
    if (!ParameterFloatEquals(parameters, pair.x_key, effective[i][0]) ||
        !ParameterFloatEquals(parameters, pair.y_key, effective[i][1])) {
      applied = false;
    }
  }
  // Reports the first valid pair. Falling back to index 1 relies on any_valid, tested above,
  // meaning that at least one pair is valid.
  const int shown = snapshot.pairs[0].valid ? 0 : 1;
  outcome->scale_x = effective[shown][0];
  outcome->scale_y = effective[shown][1];
  outcome->applied = applied;
  if (!applied) {
    outcome->restored = RestoreMotionVectorScale(parameters, snapshot);
    return false;
  }
  return true;
}

bool RestoreMotionVectorScale(NVSDK_NGX_Parameter* parameters, const MotionVectorScaleSnapshot& snapshot) {
  for (const MotionVectorScalePair& pair : snapshot.pairs) {
    if (!pair.valid) continue;
    SetFloat(parameters, pair.x_key, pair.x);
    SetFloat(parameters, pair.y_key, pair.y);
  }
  return ParameterFloatPairsEqual(parameters, snapshot);
}

// The tests follow the order of the early exits in ApplyPassMotionVectorScale, so the first
// matching state names the outcome. Moving guide_on above incomplete_pair, for example, would hide
// a rejection behind a skip.
const char* GetMotionVectorScaleOutcomeName(const MotionVectorScaleOutcome& o) {
  if (!o.requested) return "original";
  if (o.incomplete_pair) return "rejected-incomplete-pair";
  if (!o.guide_on) return "skipped-guide-off";
  if (!o.complete_pair) return "skipped-missing-pair";
  if (o.applied) return "scaled";
  if (o.restored) return "apply-failed-restored";
  return "apply-failed-restore-failed";
}

// ---- Lookups and equality ----

bool GetResourceByAliases(const NVSDK_NGX_Parameter* parameters, const char* primary_key, const char* fallback_key,
                          ResourceLookup* out) {
  *out = ResourceLookup{};
  void* pointer = nullptr;
  ID3D12Resource* resource = nullptr;
  // The primary key wins if it yields a non-null object. The fallback is then read as a resource
  // and after that as a plain pointer. A key that is present but holds null counts as not found,
  // and a null fallback key skips both attempts.
  if (ID3D12Resource* primary = GetPointerOrResource(parameters, primary_key)) {
    *out = {primary_key, primary};
  } else if (fallback_key != nullptr && GetResource(parameters, fallback_key, &resource) && resource != nullptr) {
    *out = {fallback_key, resource};
  } else if (fallback_key != nullptr && GetPointer(parameters, fallback_key, &pointer) && pointer != nullptr) {
    *out = {fallback_key, pointer};
  }
  return out->resource != nullptr;
}

// Both getters must agree with the expected pointer when both answer; one answer is enough
// otherwise. A key that neither getter finds is unequal even when null is expected.
bool ParameterResourceEquals(const NVSDK_NGX_Parameter* parameters, const char* key, void* expected) {
  void* pointer = nullptr;
  ID3D12Resource* resource = nullptr;
  const bool pointer_found = GetPointer(parameters, key, &pointer);
  if (pointer_found && pointer != expected) return false;
  if (GetResource(parameters, key, &resource)) return resource == expected;
  return pointer_found;
}

bool ParameterIntEquals(const NVSDK_NGX_Parameter* parameters, const char* key, int32_t expected) {
  int32_t value = 0;
  return GetInt(parameters, key, &value) && value == expected;
}

bool ParameterUintEquals(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t expected) {
  uint32_t value = 0;
  return GetUint(parameters, key, &value) && value == expected;
}

bool ParameterFloatEquals(const NVSDK_NGX_Parameter* parameters, const char* key, float expected) {
  float value = 0;
  return GetFloat(parameters, key, &value) && IsFiniteFloat(value) && value == expected;
}

bool ParameterFloatPairsEqual(const NVSDK_NGX_Parameter* parameters, const MotionVectorScaleSnapshot& snapshot) {
  for (const MotionVectorScalePair& pair : snapshot.pairs) {
    if (!pair.valid) continue;
    if (!ParameterFloatEquals(parameters, pair.x_key, pair.x) || !ParameterFloatEquals(parameters, pair.y_key, pair.y)) {
      return false;
    }
  }
  return true;
}

// ---- UI correction ----

void CheckOptionalResourceSubrect(OptionalSurfaceCheck* out, const NVSDK_NGX_Parameter* parameters,
                                  const char* resource_key, const char* base_x_key, const char* base_y_key,
                                  const char* width_key, const char* height_key, ID3D12Resource* output) {
  *out = OptionalSurfaceCheck{};
  ResourceLookup lookup;
  out->present = GetResourceByAliases(parameters, resource_key, resource_key, &lookup);
  const char* const keys[4] = {base_x_key, base_y_key, width_key, height_key};
  // The rectangle is read even when the surface is absent, in the order base x, base y, width,
  // height, which DecideUiBundle relies on by index.
  for (int i = 0; i < 4; ++i) out->found[i] = GetUint(parameters, keys[i], &out->values[i]);
  if (!out->present) return;
  ID3D12Resource* resource = static_cast<ID3D12Resource*>(lookup.resource);
  ResourceShape shape{};
  const DescribeResourceFn describe = ResourceDescriber.load();
  if (describe != nullptr && describe(resource, &shape)) {
    // Only a plain 2D texture with one slice and one mip counts as valid. The 32-bit limit on the
    // width matches the 32-bit subrect coordinates it is later compared with. If the describer is
    // null or fails, the fresh record's defaults stay in place.
    out->valid = shape.texture2d && shape.array_size == 1 && shape.mip_levels == 1 && shape.width <= 0xFFFFFFFFull;
    out->denies_shader_resource = shape.denies_shader_resource;
    out->sample_count = shape.sample_count;
    out->width = shape.width;
    out->height = shape.height;
  }
  const SameDeviceFn same_device = ResourceSameDevice.load();
  out->same_device = output != nullptr && same_device != nullptr && same_device(resource, output);
}

// The first failed test decides, going through the surfaces in the order UI (1), UI alpha (2),
// backbuffer (3), so the surface number names the first offender. With no surface present the
// reason is 3; with one or two it is 4.
UiBundleDecision DecideUiBundle(const OptionalSurfaceCheck& ui, const OptionalSurfaceCheck& ui_alpha,
                                const OptionalSurfaceCheck& backbuffer, const uint32_t (&output_subrect)[4]) {
  const int present = static_cast<int>(ui.present) + ui_alpha.present + backbuffer.present;
  if (present == 0) return MakeDecision(3, 0, false, false);
  if (present != 3) return MakeDecision(4, 0, false, false);
  const OptionalSurfaceCheck* surfaces[3] = {&ui, &ui_alpha, &backbuffer};
  for (uint32_t s = 0; s < 3; ++s) {
    const OptionalSurfaceCheck& c = *surfaces[s];
    const uint32_t surface = s + 1;
    if (!c.found[0] || !c.found[1] || !c.found[2] || !c.found[3]) return MakeDecision(5, surface, false, false);
    if (!c.valid) return MakeDecision(6, surface, false, false);
    if (!c.same_device) return MakeDecision(7, surface, false, false);
    if (c.sample_count != 1) return MakeDecision(8, surface, false, false);
    if (c.denies_shader_resource) return MakeDecision(9, surface, false, false);
    if (c.values[2] == 0 || c.values[3] == 0) return MakeDecision(10, surface, false, false);
    // Added in 64 bits so that the overflow test can work: 0xFFFFFFFF + 1 gives 0x100000000 and
    // reason 11, where a 32-bit sum would wrap to 0 and look as if it fitted. Base 100 with width
    // 1920 ends at 2020 and gets reason 12 on a surface 1920 wide.
    const uint64_t right = static_cast<uint64_t>(c.values[0]) + c.values[2];
    const uint64_t bottom = static_cast<uint64_t>(c.values[1]) + c.values[3];
    if (right > 0xFFFFFFFFull || bottom > 0xFFFFFFFFull) return MakeDecision(11, surface, false, false);
    if (right > c.width || bottom > c.height) return MakeDecision(12, surface, false, false);
  }
  for (int i = 0; i < 4; ++i)
    if (ui_alpha.values[i] != ui.values[i]) return MakeDecision(13, 2, false, false);
  // An output rectangle with zero width or height never matches, so the result is reason 14 and
  // not an accidental match.
  bool matches = output_subrect[2] != 0 && output_subrect[3] != 0;
  for (int i = 0; i < 4 && matches; ++i) matches = backbuffer.values[i] == output_subrect[i];
  if (matches) return MakeDecision(0, 0, true, true);
  return MakeDecision(14, 3, false, false);
}

UiBundleDecision ReadUiBundle(const NVSDK_NGX_Parameter* parameters, bool layer_flag, bool owner_flag) {
  // Both flags are tested before any parameter is read, so a pass that is switched off costs no
  // lookups. The layer flag comes first: with both off, the reason is 1.
  if (!layer_flag) return MakeDecision(1, 0, false, false);
  if (!owner_flag) return MakeDecision(2, 0, false, false);
  ResourceLookup output;
  GetResourceByAliases(parameters, "DLSSNR.Output", "Output", &output);
  ID3D12Resource* output_resource = static_cast<ID3D12Resource*>(output.resource);
  OptionalSurfaceCheck ui, alpha, backbuffer;
  CheckOptionalResourceSubrect(&ui, parameters, "DLSSNR.UI", "DLSSNR.UISubrectBaseX", "DLSSNR.UISubrectBaseY",
                               "DLSSNR.UISubrectWidth", "DLSSNR.UISubrectHeight", output_resource);
  CheckOptionalResourceSubrect(&alpha, parameters, "DLSSNR.UIAlpha", "DLSSNR.UIAlphaSubrectBaseX",
                               "DLSSNR.UIAlphaSubrectBaseY", "DLSSNR.UIAlphaSubrectWidth",
                               "DLSSNR.UIAlphaSubrectHeight", output_resource);
  CheckOptionalResourceSubrect(&backbuffer, parameters, "DLSSNR.Backbuffer", "DLSSNR.BackbufferSubrectBaseX",
                               "DLSSNR.BackbufferSubrectBaseY", "DLSSNR.BackbufferSubrectWidth",
                               "DLSSNR.BackbufferSubrectHeight", output_resource);
  static constexpr const char* kOutputRect[4] = {"DLSSNR.OutputSubrectBaseX", "DLSSNR.OutputSubrectBaseY",
                                                 "DLSSNR.OutputSubrectWidth", "DLSSNR.OutputSubrectHeight"};
  uint32_t rect[4] = {};
  bool all = true;
  for (int i = 0; i < 4; ++i) all = GetUint(parameters, kOutputRect[i], &rect[i]) && all;
  // A partly read output rectangle is made empty, which DecideUiBundle turns into reason 14 once
  // the surfaces themselves have passed.
  if (!all) rect[2] = rect[3] = 0;
  return DecideUiBundle(ui, alpha, backbuffer, rect);
}

const char* GetUiBundleReasonName(uint32_t reason) {
  // Indexed by the reason codes passed to MakeDecision, 0 to 14. A new code needs its text at the
  // same position; codes beyond the table get the generic text.
  static constexpr const char* kNames[] = {
      "active (complete native UI bundle; final owner)",
      "disabled by user",
      "disabled on private neural passes",
      "requested but unavailable (no UI bundle)",
      "rejected (partial UI bundle)",
      "rejected (incomplete UI subrect metadata)",
      "rejected (UI resource is not a Texture2D)",
      "rejected (UI resource belongs to a different device)",
      "rejected (multisampled UI resource)",
      "rejected (UI resource denies shader-resource views)",
      "rejected (empty UI subrect)",
      "rejected (UI subrect coordinate overflow)",
      "rejected (UI resource does not cover its subrect)",
      "rejected (UI and UI-alpha rectangles differ)",
      "rejected (backbuffer rectangle does not match output domain)",
  };
  return reason < sizeof(kNames) / sizeof(kNames[0]) ? kNames[reason] : "unknown UI-bundle status";
}

// ---- Callback and names ----

NVSDK_NGX_Result ComputeScalingRatioCallback(NVSDK_NGX_Parameter* parameters) {
  if (parameters == nullptr) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  uint32_t input = 0, output = 0;
  // Requiring 1 <= input <= output also rules out a zero output, so the division is defined and
  // the ratio lies above 0 and at most 1. For example, 960 over 1920 stores 0.5 under both keys.
  if (!GetUint(parameters, "DLSSNR.InputWidth", &input) || !GetUint(parameters, "DLSSNR.OutputWidth", &output) ||
      input == 0 || input > output) {
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  }
  const float ratio = static_cast<float>(input) / static_cast<float>(output);
  SetFloat(parameters, "DLSSNR.ScalingRatio", ratio);
  SetFloat(parameters, "DLSSNR.Scale", ratio);
  return NVSDK_NGX_Result_Success;
}

const char* GetPassCountName(int32_t count) {
  static constexpr const char* kNames[] = {"ONE_PASS",   "TWO_PASSES",   "THREE_PASSES", "FOUR_PASSES",
                                           "FIVE_PASSES", "SIX_PASSES",  "SEVEN_PASSES", "EIGHT_PASSES",
                                           "NINE_PASSES", "TEN_PASSES"};
  // Zero and negative counts are named like one pass.
  if (count <= 1) return kNames[0];
  if (count <= 10) return kNames[count - 1];
  // Names above ten are built in a buffer of the current thread: 12 gives "12_PASSES". The next
  // such call on the same thread overwrites the text, so copy it if it has to last. Smaller counts
  // return constant strings.
  char* buffer = CurrentThreadState()->pass_name_text;
  // The cap keeps the number at two digits, so 45 is shown as "30_PASSES" and the text needs ten
  // bytes with its terminator.
  const int32_t capped = count > 30 ? 30 : count;
  auto [end, error] = std::to_chars(buffer, buffer + 8, static_cast<long>(capped));
  (void)error;
  // std::to_chars writes no terminator; the eight bytes copied here are the seven characters of
  // the suffix and its NUL.
  std::memcpy(end, "_PASSES", 8);
  return buffer;
}

}  // namespace qvn
