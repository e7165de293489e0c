// The 160 Vulkan NGX entry thunks, generated from one definition over (entry kind, slot): each
// calls its slot's genuine entry of its kind with the game's arguments, with the thread's Vulkan
// hook depth raised for the call and restored afterwards, also when an exception passes.
#include <windows.h>

#include <array>
#include <tuple>
#include <utility>

#include "intercept/thread/thread_state.h"
#include "intercept/vulkan/vulkan_ngx_hooks.h"
#include "intercept/vulkan/vulkan_ngx_installer.h"
#include "platform/ngx_abi.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// The shared body of all thunks. The arguments pass through unchanged, and the genuine function's
// result is returned as it is.
template <typename Fn, typename... Args>
NVSDK_NGX_Result ForwardToGenuine(size_t slot, uint32_t kind, Args... args) {
  // One atomic load into a local, so the null test and the call use the same address even if the
  // slot changes meanwhile.
  void* genuine = __atomic_load_n(VulkanProviderSlots[slot].Genuine(kind), __ATOMIC_SEQ_CST);
  // An empty entry fails here, before the depth is touched, so there is nothing to restore.
  if (genuine == nullptr) return NVSDK_NGX_Result_FAIL_PlatformError;
  // Both callbacks receive only a void pointer, so the function, its arguments, the old depth and
  // the result travel together in this frame.
  struct Frame {
    Fn fn;
    std::tuple<Args...> args;
    int32_t saved_depth;
    NVSDK_NGX_Result result;
  } frame{reinterpret_cast<Fn>(genuine), std::tuple<Args...>(args...), CurrentThreadState()->vulkan_hook_depth,
          NVSDK_NGX_Result_FAIL_PlatformError};
  // The cleanup writes the saved depth back instead of subtracting one: entered at 2, the call
  // runs at 3 and leaves 2, whatever nested calls did to the counter.
  CallWithCleanup(
      [](void* c) {
        auto* f = static_cast<Frame*>(c);
        CurrentThreadState()->vulkan_hook_depth = f->saved_depth + 1;
        f->result = std::apply(f->fn, f->args);
      },
      [](void* c) { CurrentThreadState()->vulkan_hook_depth = static_cast<Frame*>(c)->saved_depth; }, &frame);
  return frame.result;
}

// Left undefined, so a function type that the specialization below does not match fails to
// compile.
template <uint32_t Kind, size_t Slot, typename Fn>
struct VulkanEntryThunk;

// Recovers the parameter list from the function pointer type, giving Call the signature the game
// calls through. Slot and kind are template constants because the game's call carries neither.
template <uint32_t Kind, size_t Slot, typename... Args>
struct VulkanEntryThunk<Kind, Slot, NVSDK_NGX_Result (*)(Args...)> {
  static NVSDK_NGX_Result Call(Args... args) {
    return ForwardToGenuine<NVSDK_NGX_Result (*)(Args...)>(Slot, Kind, args...);
  }
};

// Maps an entry kind to its function type. A kind without a specialization stops the build once
// ThunkRow expands it.
template <uint32_t Kind>
struct KindFunction;
template <> struct KindFunction<kVulkanInit> { using type = PFN_NVSDK_NGX_VULKAN_Init; };
template <> struct KindFunction<kVulkanInitExt> { using type = PFN_NVSDK_NGX_VULKAN_Init_Ext; };
template <> struct KindFunction<kVulkanInitExt2> { using type = PFN_NVSDK_NGX_VULKAN_Init_Ext2; };
template <> struct KindFunction<kVulkanInitProjectId> { using type = PFN_NVSDK_NGX_VULKAN_Init_with_ProjectID; };
template <> struct KindFunction<kVulkanInitProjectIdExt> { using type = PFN_NVSDK_NGX_VULKAN_Init_ProjectID_Ext; };
template <> struct KindFunction<kVulkanCreateFeature> { using type = PFN_NVSDK_NGX_VULKAN_CreateFeature; };
template <> struct KindFunction<kVulkanCreateFeature1> { using type = PFN_NVSDK_NGX_VULKAN_CreateFeature1; };
template <> struct KindFunction<kVulkanEvaluateFeature> { using type = PFN_NVSDK_NGX_VULKAN_EvaluateFeature; };
template <> struct KindFunction<kVulkanEvaluateFeatureC> { using type = PFN_NVSDK_NGX_VULKAN_EvaluateFeature_C; };
template <> struct KindFunction<kVulkanReleaseFeature> { using type = PFN_NVSDK_NGX_VULKAN_ReleaseFeature; };

// Kinds expand in ascending order from 0, so an entry's position in the row is its kind.
template <size_t Slot, uint32_t... Kinds>
std::array<void*, kVulkanEntryKindCount> ThunkRow(std::integer_sequence<uint32_t, Kinds...>) {
  return {reinterpret_cast<void*>(&VulkanEntryThunk<Kinds, Slot, typename KindFunction<Kinds>::type>::Call)...};
}

// One row per slot, again in ascending order: 16 slots of 10 kinds give the 160 thunks.
template <size_t... Slots>
std::array<std::array<void*, kVulkanEntryKindCount>, kVulkanProviderSlotCount> ThunkTable(
    std::index_sequence<Slots...>) {
  return {ThunkRow<Slots>(std::make_integer_sequence<uint32_t, kVulkanEntryKindCount>())...};
}

// Nothing writes the table after its initialisation, so lookups take no lock.
const auto kVulkanNgxEntryThunks = ThunkTable(std::make_index_sequence<kVulkanProviderSlotCount>());

}  // namespace

void* GetVulkanNgxEntryThunk(size_t slot, uint32_t kind) {
  // Both indices are checked before the table is read; slot 16, for example, is one past the last
  // row and answers null.
  if (slot >= kVulkanProviderSlotCount || kind >= kVulkanEntryKindCount) return nullptr;
  return kVulkanNgxEntryThunks[slot][kind];
}

}  // namespace qvn
