// Per-pass controls written onto a shared NGX parameter object: every pass of a chain is
// evaluated (and created) on the caller's object, so a pass's controls are overrides written just
// before the pass and taken back just after it, each write read back. Protocol: remember -> Set ->
// Get back -> call -> restore -> verify; a failed read-back means the pass is not called.
//
// Holds the snapshots of what the caller bound (tuning keys, guide bindings, motion-vector
// scale), the operations that apply one pass's controls, restore, verify and roll them back, the
// equality probes they use, the UI-correction bundle decision, the scaling-ratio callback handed
// to the runtime and the pass-count names. All parameter access is guarded
// (ngx/geometry/parameter_access.h). Platform-neutral; nothing here throws or logs.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/config/settings_records.h"
#include "ngx/geometry/dimension_aliases.h"
#include "platform/ngx_abi.h"

namespace qvn {

// ---- Tuning keys ----

enum class TuningKeyType : uint8_t { kUint = 0, kFloat = 1, kInt = 2 };

struct TuningEntry {
  const char* key;
  TuningKeyType type;
  uint32_t saved;  // the value's 32 bits (a float's bit pattern)
  bool present;    // Get returned 1 and, for floats, the value is finite
  bool written;    // set by this code since the snapshot
};

enum TuningEntryIndex : int {
  kTuningPreset = 0,
  kTuningStyle = 1,
  kTuningIntensity = 2,
  kTuningLocalTone = 3,
  kTuningLocalStructure = 4,
  kTuningSkinStructure = 5,
  kTuningAutoMask = 6,
  kTuningUiCorrection = 7,
  kTuningDepthInverted = 8,
  kTuningEntryCount = 9,
};

struct TuningSnapshot {
  TuningEntry entries[kTuningEntryCount];
  float SavedFloat(int index) const;
};

void SnapshotTuningKeys(const NVSDK_NGX_Parameter* parameters, TuningSnapshot* snapshot);
// Writes back the saved value of every written entry and clears its written flag.
void RestoreTuningKeys(NVSDK_NGX_Parameter* parameters, TuningSnapshot* snapshot);
// Every present entry reads back equal to its saved value (floats finite and exactly equal).
bool VerifyTuningKeys(const NVSDK_NGX_Parameter* parameters, const TuningSnapshot& snapshot);
// Writes back every present entry, written or not, without reading back.
void RollbackTuningKeys(NVSDK_NGX_Parameter* parameters, const TuningSnapshot& snapshot);

// provider + (pass - provider) x w, w = influence clamped to [0, 1], a non-finite influence 1.
float LerpTowardPassValue(float provider_value, float pass_value, float influence);

struct PassControlsResult {
  bool ok;
  uint32_t applied_count;
  uint32_t preset, style;
  float intensity, local_tone, local_structure, skin_structure;
  uint8_t auto_mask_present, auto_mask_changed, auto_mask_value;
  uint8_t ui_correction_value;
  uint8_t depth_inverted_value;
};

// `decision_on` is set only for the owner pass; private passes run with UICorrection 0.
PassControlsResult ApplyPassControls(NVSDK_NGX_Parameter* parameters, TuningSnapshot* snapshot,
                                     const PassSettings& pass, bool decision_on);

// ---- Guide bindings ----

struct GuideBindingEntry {
  const char* key;
  void* saved;
  bool present;
};
struct GuideBindingSnapshot {
  GuideBindingEntry entries[5];  // "DLSSNR.Depth", "Depth", then "DLSSNR.MVec", "MVec", "MotionVectors"
  void* depth;
  void* motion_vectors;
  bool depth_resolved, motion_resolved;
  bool depth_suppressed, motion_suppressed;
};
void SnapshotGuideBindings(const NVSDK_NGX_Parameter* parameters, GuideBindingSnapshot* snapshot);
void SuppressPassGuides(NVSDK_NGX_Parameter* parameters, GuideBindingSnapshot* snapshot, const PassSettings& pass);
bool RestoreGuideBindings(NVSDK_NGX_Parameter* parameters, GuideBindingSnapshot* snapshot);
void RollbackGuideBindings(NVSDK_NGX_Parameter* parameters, const GuideBindingSnapshot& snapshot);
bool VerifyAliasBindings(const NVSDK_NGX_Parameter* parameters, const GuideBindingEntry* entries, int count);

// ---- Motion-vector scale ----

using MotionVectorScaleSnapshot = MotionVectorScaleProbe;  // a pair is present when valid

struct MotionVectorScaleOutcome {
  uint8_t requested, guide_on, complete_pair, incomplete_pair, applied, restored;
  float multiplier_x, multiplier_y;
  float scale_x, scale_y;
};
// A pass's motion-vector scale multiplier as it is applied: clamped to [0, 4], non-finite -> 1.
float ClampMotionVectorScaleMultiplier(float value);
bool ApplyPassMotionVectorScale(NVSDK_NGX_Parameter* parameters, const MotionVectorScaleSnapshot& snapshot,
                                const PassSettings& pass, MotionVectorScaleOutcome* outcome);
bool RestoreMotionVectorScale(NVSDK_NGX_Parameter* parameters, const MotionVectorScaleSnapshot& snapshot);
const char* GetMotionVectorScaleOutcomeName(const MotionVectorScaleOutcome& outcome);

// ---- Lookups and equality (Get only) ----

struct ResourceLookup {
  const char* key_found;  // the key that gave the resource, or null
  void* resource;
};
bool GetResourceByAliases(const NVSDK_NGX_Parameter* parameters, const char* primary_key, const char* fallback_key,
                          ResourceLookup* out);
bool ParameterResourceEquals(const NVSDK_NGX_Parameter* parameters, const char* key, void* expected);
bool ParameterIntEquals(const NVSDK_NGX_Parameter* parameters, const char* key, int32_t expected);
bool ParameterUintEquals(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t expected);
bool ParameterFloatEquals(const NVSDK_NGX_Parameter* parameters, const char* key, float expected);
bool ParameterFloatPairsEqual(const NVSDK_NGX_Parameter* parameters, const MotionVectorScaleSnapshot& snapshot);

// ---- UI correction ----

struct OptionalSurfaceCheck {
  bool present, valid, same_device, denies_shader_resource;
  uint32_t sample_count;
  uint64_t width;
  uint32_t height;
  bool found[4];
  uint32_t values[4];  // base x, base y, width, height
};
// Whether two resources belong to the same device (guarded, through the COM identities).
using SameDeviceFn = bool (*)(ID3D12Resource* a, ID3D12Resource* b);
extern std::atomic<SameDeviceFn> ResourceSameDevice;

void CheckOptionalResourceSubrect(OptionalSurfaceCheck* out, const NVSDK_NGX_Parameter* parameters,
                                  const char* resource_key, const char* base_x_key, const char* base_y_key,
                                  const char* width_key, const char* height_key, ID3D12Resource* output);

// Byte 0 reason code, byte 1 failing surface (1 UI, 2 UIAlpha, 3 Backbuffer), byte 2 bundle
// complete, byte 3 apply.
using UiBundleDecision = uint32_t;
constexpr uint32_t UiBundleReason(UiBundleDecision d) { return d & 0xFF; }
UiBundleDecision DecideUiBundle(const OptionalSurfaceCheck& ui, const OptionalSurfaceCheck& ui_alpha,
                                const OptionalSurfaceCheck& backbuffer, const uint32_t (&output_subrect)[4]);
UiBundleDecision ReadUiBundle(const NVSDK_NGX_Parameter* parameters, bool layer_flag, bool owner_flag);
const char* GetUiBundleReasonName(uint32_t reason);

// Published for the owner pass only.
struct UiCorrectionStatusRecord {
  std::atomic<uint32_t> reason{0};
  std::atomic<uint32_t> value{0};
  std::atomic<uint32_t> source{0};  // 1 "native scene", 2 "presentation"
};
extern UiCorrectionStatusRecord UiCorrectionStatus;
// Set by the native super-resolution capture when the game's own UI signal was seen.
extern std::atomic<uint32_t> NativeUiSignalLatch;

// ---- Callback and names ----

// Stored under "DLSSNRComputeScalingRatioCallback"; writes DLSSNR.ScalingRatio and DLSSNR.Scale =
// InputWidth / OutputWidth.
NVSDK_NGX_Result ComputeScalingRatioCallback(NVSDK_NGX_Parameter* parameters);

// "ONE_PASS" .. "TEN_PASSES"; above ten "%ld_PASSES" (capped at 30) in the calling thread's name
// buffer, valid until its next call.
const char* GetPassCountName(int32_t count);

}  // namespace qvn
