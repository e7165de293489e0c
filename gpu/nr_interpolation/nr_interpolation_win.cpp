#include "gpu/nr_interpolation/nr_interpolation.h"

#include "host/config/settings_records.h"
#include "host/diagnostics/native_cadence_window.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/pairs/pair_evaluate.h"

namespace qvn {

NrInterpolationState NrInterpolationStates[16];
std::atomic<int64_t> NrFullFrameCount{0};

namespace {

NVSDK_NGX_Parameter* OwnedParameterObject() {
  NVSDK_NGX_Parameter* const map = Feature18Runtime.private_map.load();
  return map != nullptr ? map : Feature18Runtime.parameters.load();
}

void CountNeuralAttempt(int32_t feature_type) {
  if (feature_type != 1 && feature_type != 13) return;
  if (!TryEnterNativeCadenceWindow(&NativeCadence)) {
    NativeCadence.dropped.fetch_add(1);
    return;
  }
  if (feature_type == 1) {
    ++NativeCadence.counters.sr_neural_attempts;
  } else {
    ++NativeCadence.counters.rr_neural_attempts;
  }
  LeaveNativeCadenceWindow(&NativeCadence);
}

}  // namespace

void RunNativeEvaluateStep(NrInterpolationState* state, const NativeFeatureRecord* record,
                           ID3D12GraphicsCommandList* command_list, bool feature_on, IsolatedCallResult* out) {
  NVSDK_NGX_Parameter* const parameters = OwnedParameterObject();
  if (state != nullptr && (state->last_frame_reused || state->native_evaluate_failed) && parameters != nullptr) {
    ngxparam::SetInt(parameters, "Reset", 1);
    ngxparam::SetInt(parameters, "DLSSNR.Reset", 1);
  }
  CountNeuralAttempt(record->feature_type);
  const IsolatedCallResult result =
      CallIsolatedEvaluateFeature(&EvaluatePairFromThreadContext, command_list,
                                  static_cast<const NVSDK_NGX_Handle*>(record->live_neural_graph), parameters, nullptr);
  if (state != nullptr && state->owner_key != 0) {
    state->native_evaluate_failed =
        (IsolatedCallLow(result) != NVSDK_NGX_Result_Success || IsolatedCallCaughtException(result)) ? 1 : 0;
  }
  if (state != nullptr) state->last_frame_reused = 0;
  if (feature_on) NrFullFrameCount.fetch_add(1);
  *out = result;
}

IsolatedCallResult EvaluateWithNrInterpolation(NativeFeatureRecord* record, Fp16Codec*, const NativeEvaluateCapture*,
                                               ID3D12GraphicsCommandList* command_list, ID3D12Device*, int32_t*) {
  if (record == nullptr) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  const ptrdiff_t index = record - NativeFeatures.records;
  NrInterpolationState* state =
      index >= 0 && index < static_cast<ptrdiff_t>(kNativeFeatureRecordCount) ? &NrInterpolationStates[index] : nullptr;
  // The temporal reuse is not built yet: with the feature on, every frame is a plain full frame
  // (no helper exists whose history would need a reset).
  const bool feature_on = LoadLiveInt(LiveSettings.nr_interpolation_enabled) != 0;
  IsolatedCallResult result = 0;
  RunNativeEvaluateStep(state, record, command_list, feature_on, &result);
  return result;
}

}  // namespace qvn
