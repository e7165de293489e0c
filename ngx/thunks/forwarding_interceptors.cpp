// The counted native evaluate and the genuine-entry pick that the interceptor bodies behind the
// entry thunks (ngx/features/) share.
#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// Raised and lowered around one genuine call, so nested or concurrent calls add up; the total
// beside it is only ever raised.
std::atomic<int32_t> NativeEvaluateInFlight{0};
std::atomic<uint64_t> NativeEvaluateTotal{0};

NVSDK_NGX_Result CallNativeEvaluateCounted(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                           ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                           const NVSDK_NGX_Parameter* parameters, void* progress_callback) {
  // Both lambdas capture nothing and get a single context pointer, so the arguments and the result
  // travel through this struct.
  struct Frame {
    PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine;
    ID3D12GraphicsCommandList* command_list;
    const NVSDK_NGX_Handle* handle;
    const NVSDK_NGX_Parameter* parameters;
    void* callback;
    NVSDK_NGX_Result result;
  } frame{genuine, command_list, handle, parameters, progress_callback, NVSDK_NGX_Result_FAIL_PlatformError};
  // Raised before the guarded call, so the cleanup's single decrement always has its increment
  // behind it.
  NativeEvaluateInFlight.fetch_add(1);
  NativeEvaluateTotal.fetch_add(1);
  CallWithCleanup(
      [](void* c) {
        Frame* f = static_cast<Frame*>(c);
        f->result = f->genuine(f->command_list, f->handle, f->parameters,
                               reinterpret_cast<PFN_NVSDK_NGX_ProgressCallback>(f->callback));
      },
      [](void*) { NativeEvaluateInFlight.fetch_sub(1); }, &frame);
  return frame.result;
}

void* PickGenuineEvaluate(size_t slot, uint32_t kind) {
  if (slot >= kD3D12ProviderSlotCount) return nullptr;
  const D3D12ProviderSlot& s = D3D12ProviderSlots[slot];
  // Any kind other than Evaluate_C is treated as Evaluate.
  const bool evaluate_c = kind == kNgxEntryCodeEvaluateC;
  void* own = evaluate_c ? s.genuine_evaluate_feature_c.load() : s.genuine_evaluate_feature.load();
  if (own != nullptr) return own;
  // One function exported under both names was detoured once; its genuine word is the other's.
  void* target = s.evaluate_feature_target.load();
  // The null test matters because two unset targets would compare equal. For example, with both
  // targets at one address and only the Evaluate word set, kind 3 finds no entry of its own and
  // gets the Evaluate one. The result is still null if the other word is unset.
  if (target != nullptr && target == s.evaluate_feature_c_target.load()) {
    return evaluate_c ? s.genuine_evaluate_feature.load() : s.genuine_evaluate_feature_c.load();
  }
  return nullptr;
}

}  // namespace qvn
