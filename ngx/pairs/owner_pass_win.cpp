/*
 * Evaluates the owner handle A and passes its result on to Texture Boost. The widest entry point
 * snapshots the caller's parameters, writes the pass's guides, motion-vector scale and tuning
 * values onto them, calls A, then puts everything back and reads it back. On the way down, a
 * standalone upscale owner has its Color swapped for a padded carrier texture during the call, and
 * the innermost step turns a caught exception into a result code. The parameter object is the
 * state all steps share, so each step undoes its own writes before the next one relies on them.
 * When a bind or a restore cannot be confirmed, the pair's private passes are disabled under
 * FeaturePairLock.
 */
#include "ngx/pairs/owner_pass.h"

#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include "host/config/configuration.h"
#include "host/locks.h"
#include "host/log.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/pairs/model_update_log.h"
#include "ngx/pairs/texture_boost.h"
#include "ngx/pass_controls/pass_controls.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr NVSDK_NGX_Result kSuccess = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kInvalid = NVSDK_NGX_Result_FAIL_InvalidParameter;

// These two wordings keep the log lines apart: this one reports a read-back after A ran, while
// Restored reports the state after a rejected binding, before A runs.
const char* Verified(bool ok) { return ok ? "verified" : "FAILED"; }
const char* Restored(bool ok) { return ok ? "restored" : "RESTORE_FAILED"; }

// A null pair is a no-op, so failure paths may call this for a handle that belongs to no pair. It
// takes FeaturePairLock itself, and a critical section may be re-entered by the thread that owns
// it.
void DisableUnderLock(FeaturePair* pair, const char* reason) {
  if (pair == nullptr) return;
  EnterCriticalSection(&FeaturePairLock);
  DisablePairPrivatePasses(pair, reason);
  LeaveCriticalSection(&FeaturePairLock);
}

// Gives one code for every carrier failure, so the caller cannot tell from the result whether A
// ran. The log line written just before each call makes that distinction.
NVSDK_NGX_Result CarrierFailure(FeaturePair* pair, const char* reason) {
  DisableUnderLock(pair, reason);
  return kInvalid;
}

// On false the outputs are left untouched, so callers initialise them to 0 and a size that could
// not be read is logged as 0x0.
bool ResourceSize(ID3D12Resource* resource, unsigned long long* width, unsigned* height) {
  D3D12_RESOURCE_DESC desc{};
  if (resource == nullptr || !GuardedInvoke([&] { resource->GetDesc(&desc); })) return false;
  *width = desc.Width;
  *height = desc.Height;
  return true;
}

// Texture Boost after the owner: a stage entry installed in its place (the engine's test double)
// replaces the pass.
NVSDK_NGX_Result TextureBoostAfterOwner(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                        NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Result r, long e) {
  // The owner's result r is handed on whatever it is. This function does not filter failures, so
  // the pass that receives r has to look at it.
  if (CurrentChainStageServices().evaluate_texture_boost != nullptr) {
    return StageEvaluateTextureBoost(command_list, pair, parameters, r, e);
  }
  return EvaluateTextureBoost(command_list, pair, parameters, r, e);
}

}  // namespace

NVSDK_NGX_Result EvaluatePrivateFeatureIsolated(ID3D12GraphicsCommandList* command_list,
                                                const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                                                PFN_NVSDK_NGX_ProgressCallback callback) {
  // The returned value carries either a runtime result or an exception code. Its low part is
  // meaningful as a result just when no exception was caught, which is why that test comes before
  // the cast.
  const IsolatedCallResult result =
      CallIsolatedEvaluateFeature(&CallRuntimeEvaluateFeature, command_list, handle, parameters, callback);
  if (!IsolatedCallCaughtException(result)) return static_cast<NVSDK_NGX_Result>(IsolatedCallLow(result));
  const uint32_t code = IsolatedCallExceptionCode(result);
  RecordIsolatedCallException(kIsolatedStageEvaluate, "evaluate", code);
  LatchFeature18RuntimeFault(kIsolatedStageEvaluate, "evaluate", code);
  return NVSDK_NGX_Result_FAIL_PlatformError;
}

NVSDK_NGX_Result EvaluateOwnerThroughCarrier(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                             const NVSDK_NGX_Handle* owner, NVSDK_NGX_Parameter* parameters,
                                             PFN_NVSDK_NGX_ProgressCallback callback, long e) {
  // 1. Only a standalone upscale owner goes through the carrier.
  if (pair == nullptr || !pair->standalone || !pair->upscale_owner) {
    // No parameter is written on this path, so there is nothing to take back afterwards.
    return EvaluatePrivateFeatureIsolated(command_list, owner, parameters, callback);
  }
  const void* a = owner;
  // 2. The carrier's inputs.
  ResourceLookup color{};
  // The order of the tests matters: the lookup runs after the null check on the parameters. It
  // also records which alias matched, and that same key is used for the later writes, so the other
  // name is left alone.
  if (command_list == nullptr || parameters == nullptr || pair->owner_carrier_codec == nullptr ||
      !GetResourceByAliases(parameters, "DLSSNR.Color", "Color", &color) || color.resource == nullptr) {
    WriteLogLine("evaluate #%ld final A=%p owner carrier contract missing; owner was not called", e, a);
    return CarrierFailure(pair, "standalone owner Color carrier unavailable");
  }
  Fp16Codec* codec = pair->owner_carrier_codec;
  ID3D12Resource* const caller_color = static_cast<ID3D12Resource*>(color.resource);
  // 3. The active region of Color into the zero-cleared carrier.
  ID3D12Resource* carrier = StageOwnerCarrierTexture(codec);
  // A missing carrier is turned into E_FAIL without recording anything. The copy covers
  // input_width by input_height, not the whole allocation: a 1280x720 active region in a 1920x1080
  // texture gives a 1280x720 copy.
  const HRESULT hr =
      carrier == nullptr
          ? E_FAIL
          : StageRecordOwnerCarrier(codec, command_list, caller_color, pair->input_width, pair->input_height);
  if (FAILED(hr) || carrier == nullptr) {
    WriteLogLine("evaluate #%ld final A=%p owner carrier preparation failed: %s; owner was not called", e, a,
                 StageCodecStatusText(codec));
    return CarrierFailure(pair, "standalone owner Color carrier preparation failed");
  }
  // 4. Color names the carrier for the call.
  ngxparam::SetResource(parameters, color.key_found, carrier);
  // The write is confirmed by reading the key back. If the carrier did not stick, the caller's
  // Color is written again before leaving, because A must not run on an unknown input.
  if (!ParameterResourceEquals(parameters, color.key_found, carrier)) {
    ngxparam::SetResource(parameters, color.key_found, caller_color);
    WriteLogLine("evaluate #%ld final A=%p owner carrier binding rejected; owner was not called", e, a);
    return CarrierFailure(pair, "standalone owner Color carrier binding failed");
  }
  // 5. Once per pair.
  if (!pair->owner_carrier_logged) {
    // The flag is set before the sizes are gathered, so a description that cannot be read does not
    // make the line repeat on later frames.
    pair->owner_carrier_logged = 1;
    unsigned long long source_width = 0, carrier_width = 0;
    unsigned source_height = 0, carrier_height = 0;
    ResourceSize(caller_color, &source_width, &source_height);
    ResourceSize(carrier, &carrier_width, &carrier_height);
    WriteLogLine("evaluate #%ld final A=%p owner Color: source allocation=%llux%u active=%ux%u carrier "
                 "allocation=%llux%u zero-padded=yes",
                 e, a, source_width, source_height, pair->input_width, pair->input_height, carrier_width,
                 carrier_height);
  }
  // 6. A, then Color back to the caller's resource.
  const NVSDK_NGX_Result r = EvaluatePrivateFeatureIsolated(command_list, owner, parameters, callback);
  // Color goes back whatever A returned, since the parameter object belongs to the caller and the
  // carrier belongs to the pair. A's own result is passed on when the read-back confirms the
  // restore.
  ngxparam::SetResource(parameters, color.key_found, caller_color);
  if (ParameterResourceEquals(parameters, color.key_found, caller_color)) return r;
  WriteLogLine("evaluate #%ld final A=%p owner Color restoration FAILED; neural output was discarded", e, a);
  return CarrierFailure(pair, "standalone owner Color restoration failed");
}

NVSDK_NGX_Result EvaluateOwnerThenTextureBoost(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                               const NVSDK_NGX_Handle* owner, NVSDK_NGX_Parameter* parameters,
                                               PFN_NVSDK_NGX_ProgressCallback callback, long e) {
  // The carrier step has already put the caller's Color back when Texture Boost starts, so the
  // boost sees the caller's binding and not the padded texture.
  const NVSDK_NGX_Result r = EvaluateOwnerThroughCarrier(command_list, pair, owner, parameters, callback, e);
  return TextureBoostAfterOwner(command_list, pair, parameters, r, e);
}

NVSDK_NGX_Result EvaluateOwnerWithPassControls(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                               const NVSDK_NGX_Handle* owner, NVSDK_NGX_Parameter* parameters,
                                               PFN_NVSDK_NGX_ProgressCallback callback, long e, uint32_t pass_index,
                                               const PassSettings& record) {
  // 1. Nothing to apply.
  if (parameters == nullptr || NeuralPipelineArmed.load() == 0) {
    return EvaluateOwnerThenTextureBoost(command_list, pair, owner, parameters, callback, e);
  }
  // 2. The owner's record, scaled by the fractional pass; what the caller bound.
  const PassSettings pass = ApplyFractionalPass(record);
  // All three snapshots are taken before the first write. The restore, verify and rollback calls
  // below work from them, so a snapshot taken later would record the pass's values as if they were
  // the caller's.
  TuningSnapshot tuning;
  SnapshotTuningKeys(parameters, &tuning);
  GuideBindingSnapshot guides;
  SnapshotGuideBindings(parameters, &guides);
  const MotionVectorScaleSnapshot scale = SnapshotMotionVectorScale(parameters);
  // 3.-4. Guides, motion-vector scale and controls of the pass.
  SuppressPassGuides(parameters, &guides, pass);
  MotionVectorScaleOutcome outcome{};
  const bool scale_ok = ApplyPassMotionVectorScale(parameters, scale, pass, &outcome);
  // The controls are applied even when the scale was refused. The rejection branch restores all
  // three groups regardless of which one failed, so a partial application needs no separate
  // handling.
  const PassControlsResult controls = ApplyPassControls(parameters, &tuning, pass, true);
  // Logs count passes from 1 while the settings are indexed from 0: index 2 is reported as pass 3.
  const unsigned pass_number = pass_index + 1;
  if (scale_ok && controls.ok) {
    // 5. A, then the controls taken back.
    const NVSDK_NGX_Result r = EvaluateOwnerThroughCarrier(command_list, pair, owner, parameters, callback, e);
    // This runs before the restore, while the parameters still carry the pass's values that A was
    // evaluated with.
    LogModelUpdate(owner, parameters, pass_index, controls, r);
    RestoreTuningKeys(parameters, &tuning);
    // The three outcomes are computed in separate statements, so one failure does not skip the
    // remaining restores and the log can name each of them.
    const bool strength = VerifyTuningKeys(parameters, tuning);
    const bool guides_ok = RestoreGuideBindings(parameters, &guides);
    const bool scale_back = RestoreMotionVectorScale(parameters, scale);
    // A has already run, so its result is still returned, but Texture Boost is skipped. The
    // private passes are disabled and the writes are tried once more from the snapshots.
    if (!strength || !guides_ok || !scale_back) {
      WriteLogLine("evaluate #%ld pass %u owner control restoration FAILED (strength=%s guides=%s scale=%s)", e,
                   pass_number, Verified(strength), Verified(guides_ok), Verified(scale_back));
      DisableUnderLock(pair, "owner control post-call restoration failed");
      RollbackTuningKeys(parameters, tuning);
      RollbackGuideBindings(parameters, guides);
      RestoreMotionVectorScale(parameters, scale);
      return r;
    }
    // Logs evaluates 1 to 3, then 1200, 2400 and so on.
    if (e < 4 || e % 1200 == 0) {
      WriteLogLine("evaluate #%ld pass %u owner controls: Depth=%s MVec=%s MVecScale=%s multipliers=(%.2f,%.2f) "
                   "controls=%u values=(preset=%u style=%u intensity=%.3f tone=%.3f structure=%.3f skin=%.3f "
                   "autoMask=%d uiCorrection=%d)",
                   e, pass_number, pass.use_depth ? "game" : "suppressed",
                   pass.use_motion_vectors ? "game" : "suppressed", GetMotionVectorScaleOutcomeName(outcome),
                   outcome.multiplier_x, outcome.multiplier_y, controls.applied_count, controls.preset,
                   controls.style, controls.intensity, controls.local_tone, controls.local_structure,
                   controls.skin_structure, controls.auto_mask_value, controls.ui_correction_value);
    }
    // Texture Boost starts after the restore was verified, so it reads the caller's own controls
    // and not those of this pass.
    return TextureBoostAfterOwner(command_list, pair, parameters, r, e);
  }
  // 6. Binding rejected: A runs with the caller's own controls when they are all back.
  RestoreTuningKeys(parameters, &tuning);
  const bool strength = VerifyTuningKeys(parameters, tuning);
  const bool guides_ok = RestoreGuideBindings(parameters, &guides);
  const bool scale_back = RestoreMotionVectorScale(parameters, scale);
  WriteLogLine("evaluate #%ld pass %u owner control binding rejected (strength=%s guides=%s scale=%s)", e,
               pass_number, Restored(strength), Restored(guides_ok), Restored(scale_back));
  // The pass's settings are given up here and A runs on exactly what the caller bound. If a group
  // is not back, A is not called, because its inputs would be a mixture of both.
  if (strength && guides_ok && scale_back) {
    return EvaluateOwnerThenTextureBoost(command_list, pair, owner, parameters, callback, e);
  }
  RollbackTuningKeys(parameters, tuning);
  RollbackGuideBindings(parameters, guides);
  RestoreMotionVectorScale(parameters, scale);
  DisableUnderLock(pair, "owner control pre-call restoration failed");
  return kInvalid;
}

}  // namespace qvn
