// The Direct3D 12 NGX entry thunks: one fixed function per entry kind and provider slot (four
// kinds times eight slots), the detour targets of the entry-hook installer. A thunk is the only
// code between the game's call and the interceptor bodies; it does the bookkeeping that must
// happen on every path, exceptional ones included: the first-callback note, the thread's hook
// depths and GpuLock depth, the Frame Generation hot pass-through, the command-list state
// snapshot, the thread's current native command list and its borrowed references.
//
// Also here: the interceptor bodies the thunks call (defined in ngx/features/), the counted native
// evaluate and the in-flight counters the Present arbitration reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ngx/thunks/state_guard_reserve.h"
#include "platform/ngx_abi.h"

namespace qvn {

struct ThreadState;

// Entry-kind codes of the thunks and of NoteFirstNgxCallback.
enum NgxEntryKindCode : uint32_t {
  kNgxEntryCodeCreate = 0,
  kNgxEntryCodeEvaluate = 1,
  kNgxEntryCodeRelease = 2,
  kNgxEntryCodeEvaluateC = 3,
};

// The thunk of `slot` (0 to 7) for one entry-kind bit (1 Create, 2 Evaluate, 4 Release,
// 8 Evaluate_C); null for anything else. Each is a distinct, fixed function.
void* GetD3D12NgxEntryThunk(size_t slot, uint32_t entry_bit);

// Counts one call of (slot, entry-kind code); the first one of each pair is logged. Slots above 7
// are ignored. Keeps the thread's last-error value.
void NoteFirstNgxCallback(size_t slot, uint32_t entry_kind_code);
// For test programs: every (slot, entry-kind code) counts as not called yet.
void ResetFirstNgxCallbacksForTesting();

// Genuine Frame Generation evaluates under way and in total (the Present arbitration reads both).
extern std::atomic<int32_t> NativeEvaluateInFlight;
extern std::atomic<uint64_t> NativeEvaluateTotal;

// Calls the genuine evaluate of a Frame Generation feature with both counters raised; the
// in-flight count drops again also when an exception passes (which is not caught). Returns the
// genuine result unchanged. Every other evaluate reaches the provider through CallGenuineEvaluate.
NVSDK_NGX_Result CallNativeEvaluateCounted(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                           ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                           const NVSDK_NGX_Parameter* parameters, void* progress_callback);

// A forwarded evaluate: the genuine entry with the game's four arguments, its result unchanged and
// no counter touched (an exception passes to the caller, whose thunk gives back what it holds).
inline NVSDK_NGX_Result CallGenuineEvaluate(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                            ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                            const NVSDK_NGX_Parameter* parameters, void* progress_callback) {
  return genuine(command_list, handle, parameters, reinterpret_cast<PFN_NVSDK_NGX_ProgressCallback>(progress_callback));
}

// The genuine function an Evaluate (kind 1) or Evaluate_C (kind 3) call of `slot` reaches: the
// kind's own genuine entry, else the other kind's when the provider exports both names at one
// address. Null when there is none.
void* PickGenuineEvaluate(size_t slot, uint32_t kind);

// Frame Generation evaluates that took the hot pass-through.
extern std::atomic<int32_t> FrameGenerationHotPassCount;

// The interceptor bodies (ngx/features/). Each returns NVSDK_NGX_Result_FAIL_PlatformError, calling
// nothing, for a slot above 7 or one without the genuine entry, and forwards untouched to the
// genuine entry when the slot lies outside the current hook generation.
NVSDK_NGX_Result InterceptD3D12CreateFeature(size_t slot, ID3D12GraphicsCommandList* command_list,
                                             NVSDK_NGX_Feature feature, NVSDK_NGX_Parameter* parameters,
                                             NVSDK_NGX_Handle** out_handle);
NVSDK_NGX_Result InterceptD3D12EvaluateFeature(size_t slot, uint32_t kind, ID3D12GraphicsCommandList* command_list,
                                               const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                                               void* progress_callback, StateGuardSnapshot* snapshot,
                                               StateGuardStatus* status);
// One evaluate as the Evaluate thunk received it, with the thunk's snapshot, the restore status
// and the calling thread's block; the thunk keeps it in its frame for the interceptor to read.
struct EvaluateEntry {
  size_t slot;
  uint32_t kind;
  ID3D12GraphicsCommandList* command_list;
  const NVSDK_NGX_Handle* handle;
  const NVSDK_NGX_Parameter* parameters;
  void* progress_callback;
  StateGuardSnapshot* snapshot;
  StateGuardStatus* status;
  ThreadState* thread;
};
// The evaluate interceptor on an entry; InterceptD3D12EvaluateFeature builds the entry on the
// calling thread and calls it.
NVSDK_NGX_Result InterceptD3D12Evaluate(const EvaluateEntry& entry);
NVSDK_NGX_Result InterceptD3D12ReleaseFeature(size_t slot, NVSDK_NGX_Handle* handle);

}  // namespace qvn
