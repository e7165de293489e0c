// The feature-pair engine's table and its creation: one feature-18 handle a route asks for (the
// owner, "A") is backed by a FeaturePair, in which the owner is the last pass of a chain of up to
// 29 private feature-18 instances ("B", "C", ...), with one optional Texture Boost instance ("D")
// after it. CreateFeaturePair creates the owner with its pass's create-time tuning, claims one of
// the four slots, creates the private passes under a native contract of their own, creates D
// when the owner qualifies, and commits only if the slot still belongs to this owner. It returns
// the owner's create result: a failure to build the chain never fails the owner.
//
// Also the pair lookups, the degrade operations, the create-time tuning helpers and the lock
// guards every pair operation uses. Every NGX call goes through the isolated calls; FeaturePairLock
// is never held across one. Windows only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/config/settings_records.h"
#include "ngx/geometry/dimension_aliases.h"
#include "ngx/pass_controls/pass_controls.h"
#include "platform/ngx_abi.h"

namespace qvn {

constexpr size_t kFeaturePairSlotCount = 4;
constexpr uint32_t kMaxPrivatePasses = 29;

enum PairLifecycle : int32_t { kPairIdle = 0, kPairCreating = 1, kPairReleasing = 2 };

// Objects the later stages of the engine own; opaque here.
class Resample2xHelper;
struct MaterialLabHelper;
struct DepthGuideRemapHelper;
class Fp16Codec;
struct ReservedPairHelper;
struct EnvironmentDetailBranch;
class AdaptiveDetailCascade;

struct FeaturePair {
  NVSDK_NGX_Handle* owner;
  uint32_t create_presets[30];  // [0] the owner, [1..29] private passes 0..28
  NVSDK_NGX_Handle* private_handles[kMaxPrivatePasses];
  NVSDK_NGX_Handle* texture_boost_handle;
  ID3D12Resource* private_intermediates[kMaxPrivatePasses];
  ID3D12Resource* boost_input;
  ID3D12Resource* boost_output;
  ID3D12Resource* boost_output_identity;
  ID3D12Resource* material_lab_scratch;
  ID3D12Resource* material_lab_depth;
  Resample2xHelper* boost_upsample;
  Resample2xHelper* boost_downsample;
  MaterialLabHelper* material_lab_helpers[30];
  DepthGuideRemapHelper* depth_helpers[3];
  Fp16Codec* owner_carrier_codec;
  Fp16Codec* format_codec;
  ReservedPairHelper* reserved_helper;
  EnvironmentDetailBranch* environment_branch;
  AdaptiveDetailCascade* detail_cascade;
  uint8_t intermediate_description[64];  // D3D12_RESOURCE_DESC plus flags (Part of the intermediates)
  uint32_t intermediate_states[kMaxPrivatePasses];
  uint32_t boost_input_state, boost_output_state;
  uint32_t material_lab_scratch_state;
  uint32_t depth_helper_states[3];
  uint32_t depth_helper_count;
  uint64_t generation;
  uint64_t evaluate_count;
  int32_t degrade_count;
  int32_t evaluating;
  uint8_t private_disabled;
  uint8_t multipass_degraded;
  uint8_t history_reset[31];  // [0..28] private passes, [29] the owner, [30] Texture Boost
  uint8_t boost_failed;
  uint8_t material_lab_disabled, material_lab_depth_captured;
  uint8_t depth_slot_ready[3];
  uint8_t depth_bridge_disabled;
  uint8_t depth_bridge_contract_logged;  // the bridge's contract line was written for this pair
  uint8_t owner_carrier_logged;
  uint8_t motion_stability_unavailable, motion_stability_logged;
  uint8_t fractional_pass_logged;
  uint8_t environment_disabled;
  uint8_t environment_notice, cascade_notice, cascade_armed_logged;
  uint8_t in_use;
  uint8_t retired_objects_pending;
  uint8_t standalone;
  int32_t lifecycle;
  uint8_t upscale_owner;
  uint32_t input_width, input_height, output_width, output_height;
  uint32_t boost_width, boost_height;
  uint32_t created_private_count;
  uint32_t usable_private_count;
  uint32_t topology_epoch;
};

// Guarded by FeaturePairLock.
extern FeaturePair FeaturePairTable[kFeaturePairSlotCount];

extern std::atomic<uint64_t> PairGenerationCounter;
extern std::atomic<int32_t> Feature18CreateCount;
extern std::atomic<uint32_t> TextureBoostClaim;
extern std::atomic<uint32_t> TextureBoostDegraded;
extern std::atomic<uint32_t> MultipassDegraded;
extern std::atomic<uint32_t> DepthBridgeDisableCount;
extern std::atomic<int32_t> LimitedPassRequest;
extern std::atomic<uint32_t> PassAllocationLimited;
// Bumped whenever the live pass topology changes (live growth compares a pair's copy with it).
extern std::atomic<uint32_t> PassTopologyEpoch;

// The release latches every release of the engine answers to (the pair release and the clean-up
// of a pair creation alike). FencedReclaimActive is set by the fenced reclaim while it runs;
// FencedReclaimReleaseFailed: a release inside it failed; UncertainNgxReleaseFlag: an NGX release
// was not proven (teardown is refused until restart).
extern std::atomic<uint32_t> FencedReclaimActive;
extern std::atomic<uint32_t> FencedReclaimReleaseFailed;
extern std::atomic<uint32_t> UncertainNgxReleaseFlag;
// A release that was not proven: FencedReclaimReleaseFailed while the fenced reclaim runs, and
// always UncertainNgxReleaseFlag.
void LatchUncertainNgxRelease();

// ---- The codecs the standalone routes publish on their parameter objects ----

// A codec is used only while it is registered here by its owner; a pointer read from a parameter
// object that is not registered (planted, or a codec already freed) is ignored and logged.
struct LiveCodecInfo {
  bool ready;
  uint32_t width, height;
};
bool RegisterLiveCodec(Fp16Codec* codec, const LiveCodecInfo& info);
void UnregisterLiveCodec(Fp16Codec* codec);
bool FindLiveCodec(const void* pointer, LiveCodecInfo* out);
// For test programs: the count of ignored codec pointers of a process that met none yet.
void ResetUnknownCodecLinesForTesting();
// Asked again at every evaluate of a pair (the caller owns its evaluating word): a codec the pair
// took at creation that is no longer registered, ready and of the pair's size (the format codec
// at the input size, the owner carrier codec at the output size) is dropped from the pair, so
// nothing after it uses the pointer; the paths that need the codec then fail open as without one.
void RevalidatePairCodecs(FeaturePair* pair);

// ---- Creation ----

NVSDK_NGX_Result CreateFeaturePair(ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                   NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle);

// The private contract of an upscale owner's passes: every size alias at the owner's input size,
// scaling ratio and scale 1.0, Upscaling 0, PerfQualityValue 5, an output subrect (when the owner
// has one) over the input size.
DimensionAliases PrivateContractOf(const DimensionAliases& owner);
// A release by the clean-up of a creation or a growth (isolated): one that is not proven raises
// the release latches, as the pair release's own do.
NVSDK_NGX_Result ReleaseCreatedFeature(NVSDK_NGX_Handle* handle);

// One create's tuning: which of the eight keys to write and their values.
struct CreateTuningOverrides {
  bool write[8];  // preset, style, intensity, local tone, local structure, skin, auto mask, UI correction
  uint32_t preset, style;
  float intensity, local_tone, local_structure, skin_structure;
  uint32_t auto_mask, ui_correction;
};
struct CreateTuningReport {
  uint32_t written;     // keys written (the "tuning=%u/8" figure)
  bool present[8];      // the key was on the parameters
  bool applied;         // the tuned create ran ("applied"), else the caller's values ("original")
  bool restored;        // the keys read back their saved values afterwards
  CreateTuningOverrides values;
};
NVSDK_NGX_Result CreateFeatureWithOverrides(ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                            NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle,
                                            const CreateTuningOverrides& overrides, CreateTuningReport* report);
NVSDK_NGX_Result CreateFeatureWithPassTuning(ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                             NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle,
                                             const PassSettings& pass, bool owner, CreateTuningReport* report);
// The pass record with its strengths scaled by the fractional part of the pass amount.
PassSettings ApplyFractionalPass(const PassSettings& pass);
// v = the key's finite float, else `fallback`; s = strength in 0..2 (not finite 1); v + (target - v)
// x s, not finite -> target, clamped to 0..8.
float BlendTowardTarget(const NVSDK_NGX_Parameter* parameters, const char* key, float target, float strength,
                        float fallback);

// ---- Lookups and degrade operations (callers hold FeaturePairLock) ----

FeaturePair* FindPairByOwner(const NVSDK_NGX_Handle* handle);
FeaturePair* FindPairByTextureBoostHandle(const NVSDK_NGX_Handle* handle);
const char* GetPairLifecycleName(int32_t lifecycle);
void DisablePairDepthBridge(FeaturePair* pair, const char* reason);
void DisablePairPrivatePasses(FeaturePair* pair, const char* reason);
void LimitPairPrivatePrefix(FeaturePair* pair, uint32_t pass_index, const char* reason);

// ---- Lock guards ----

// Lowers ActiveWrappedCallCount, then leaves SettingsLock.
void LeaveSettingsLockAfterWrappedCall();
// Lowers the thread's GpuLock depth when it is non-zero, then leaves GpuLock once.
void LeaveGpuLockOnce();
// Writes a saved alias record back when armed; run it on every way out (also an unwind).
struct RestoreDimensionsOnScopeExit {
  NVSDK_NGX_Parameter* parameters;
  DimensionAliases saved;
  bool armed;
  void Run();
};

// ---- The scope guard of a pair evaluate ----

// What an evaluate of a pair bound on the caller's parameter object, and must give back.
struct PassControlsRestorer {
  NVSDK_NGX_Parameter* parameters;
  FeaturePair* pair;
  const char* color_key;
  ID3D12Resource* color;
  const char* output_key;
  ID3D12Resource* output;
  const char* reset_key;
  int32_t reset_value;
  TuningSnapshot* tuning;
  GuideBindingSnapshot* guides;
  const MotionVectorScaleSnapshot* scale;
  DimensionAliases owner_aliases;
  bool upscale_owner;
  long evaluate_number;
  bool armed;  // cleared by the one run
};
// Runs once (at the end of the evaluate, or from the cleanup while an exception unwinds it):
// restores and verifies the tuning keys, the guide bindings and the motion-vector scale, writes an
// upscale owner's aliases back, binds Color, Output and Reset to the caller's values; when any
// verification failed rolls everything back unverified and disables the pair's private passes;
// last clears the pair's evaluating word. Takes FeaturePairLock only for the degrade.
void RestorePassControlsOnScopeExit(PassControlsRestorer* restorer);

}  // namespace qvn
