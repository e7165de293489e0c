// The interceptor bodies behind the entry thunks, in their forwarding form: every call reaches the
// slot's genuine entry with the game's arguments and returns its result untouched. The counted native evaluate and the genuine-entry pick are the
// parts the full bodies keep.
#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/seh/seh_support.h"

namespace qvn {

std::atomic<int32_t> NativeEvaluateInFlight{0};
std::atomic<uint64_t> NativeEvaluateTotal{0};

NVSDK_NGX_Result CallNativeEvaluateCounted(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                           ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                           const NVSDK_NGX_Parameter* parameters, void* progress_callback) {
  struct Frame {
    PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine;
    ID3D12GraphicsCommandList* command_list;
    const NVSDK_NGX_Handle* handle;
    const NVSDK_NGX_Parameter* parameters;
    void* callback;
    NVSDK_NGX_Result result;
  } frame{genuine, command_list, handle, parameters, progress_callback, NVSDK_NGX_Result_FAIL_PlatformError};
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
  const bool evaluate_c = kind == kNgxEntryCodeEvaluateC;
  void* own = evaluate_c ? s.genuine_evaluate_feature_c.load() : s.genuine_evaluate_feature.load();
  if (own != nullptr) return own;
  // One function exported under both names was detoured once; its genuine word is the other's.
  void* target = s.evaluate_feature_target.load();
  if (target != nullptr && target == s.evaluate_feature_c_target.load()) {
    return evaluate_c ? s.genuine_evaluate_feature.load() : s.genuine_evaluate_feature_c.load();
  }
  return nullptr;
}

namespace {

// The hook generation is read before any of the slot's words. Inside the current generation the
// slot's entries are the ones its commit published, and the full interceptor work may run on
// them. Outside it the call came through a patch whose generation is not published yet (the
// engine resumes threads before the installer publishes); the genuine word was written while
// the threads were suspended, so the call is forwarded to it untouched. A failed transaction
// leaves the word empty and the call gets the no-entry result.
enum class SlotView { absent, forward_only, published };

SlotView ViewSlot(size_t slot) {
  if (slot >= kD3D12ProviderSlotCount) return SlotView::absent;
  return IsSlotInCurrentHookGeneration(&D3D12HookGenerations, slot) ? SlotView::published : SlotView::forward_only;
}

}  // namespace

NVSDK_NGX_Result InterceptD3D12CreateFeature(size_t slot, ID3D12GraphicsCommandList* command_list,
                                             NVSDK_NGX_Feature feature, NVSDK_NGX_Parameter* parameters,
                                             NVSDK_NGX_Handle** out_handle) {
  if (ViewSlot(slot) == SlotView::absent) return NVSDK_NGX_Result_FAIL_PlatformError;
  auto genuine =
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(D3D12ProviderSlots[slot].genuine_create_feature.load());
  if (genuine == nullptr) return NVSDK_NGX_Result_FAIL_PlatformError;
  return genuine(command_list, feature, parameters, out_handle);
}

NVSDK_NGX_Result InterceptD3D12EvaluateFeature(size_t slot, uint32_t kind, ID3D12GraphicsCommandList* command_list,
                                               const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                                               void* progress_callback, StateGuardSnapshot*, StateGuardStatus*) {
  if (ViewSlot(slot) == SlotView::absent) return NVSDK_NGX_Result_FAIL_PlatformError;
  auto genuine = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(PickGenuineEvaluate(slot, kind));
  if (genuine == nullptr) return NVSDK_NGX_Result_FAIL_PlatformError;
  return CallNativeEvaluateCounted(genuine, command_list, handle, parameters, progress_callback);
}

NVSDK_NGX_Result InterceptD3D12ReleaseFeature(size_t slot, NVSDK_NGX_Handle* handle) {
  if (ViewSlot(slot) == SlotView::absent) return NVSDK_NGX_Result_FAIL_PlatformError;
  auto genuine =
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(D3D12ProviderSlots[slot].genuine_release_feature.load());
  if (genuine == nullptr) return NVSDK_NGX_Result_FAIL_PlatformError;
  return genuine(handle);
}

}  // namespace qvn
