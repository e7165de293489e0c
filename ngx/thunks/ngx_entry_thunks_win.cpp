// The 32 entry thunks, generated from one definition per kind over the slot index. Every exit step
// runs in a cleanup that also runs while a structured exception unwinds through the thunk, so the
// thread leaves with the hook depths, GpuLock count, command list and borrows it came in with;
// the exception itself goes on to the game.
#include <windows.h>

#include "control/streamline/streamline.h"
#include "host/log.h"
#include "intercept/thread/thread_state.h"
#include "ngx/thunks/evaluate_snapshot_frame.h"
#include "ngx/thunks/frame_generation_handles.h"
#include "ngx/thunks/gpu_lock.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/seh/seh_support.h"
#include "platform/seh/stack_commit.h"

namespace qvn {

std::atomic<int32_t> FrameGenerationHotPassCount{0};

namespace {

// Per slot, in the order Create, Evaluate, Evaluate_C, Release.
std::atomic<uint32_t> g_callback_counters[kD3D12ProviderSlotCount][4];

constexpr int kCounterOfCode[] = {0, 1, 3, 2};  // Create, Evaluate, Release, Evaluate_C

__attribute__((noinline, cold)) void LogFirstNgxCallback(size_t slot, uint32_t entry_kind_code) {
  static constexpr const char* kNameOfCode[] = {"Create", "Evaluate", "Release", "Evaluate_C"};
  // Only the log line can change the thread's last-error value.
  const DWORD saved_error = GetLastError();
  WriteLogLine("CP106 native NGX callback observed: slot=%zu entry=%s; this confirms callback delivery, not neural "
               "success",
               slot, kNameOfCode[entry_kind_code]);
  SetLastError(saved_error);
}

// The counter of a slot and code known valid.
std::atomic<uint32_t>& CallbackCounter(size_t slot, uint32_t entry_kind_code) {
  return g_callback_counters[slot][kCounterOfCode[entry_kind_code]];
}

}  // namespace

void NoteFirstNgxCallback(size_t slot, uint32_t entry_kind_code) {
  if (slot >= kD3D12ProviderSlotCount || entry_kind_code > kNgxEntryCodeEvaluateC) return;
  if (CallbackCounter(slot, entry_kind_code).fetch_add(1) == 0) LogFirstNgxCallback(slot, entry_kind_code);
}

void ResetFirstNgxCallbacksForTesting() {
  for (auto& slot : g_callback_counters) {
    for (std::atomic<uint32_t>& counter : slot) counter.store(0);
  }
}

namespace {

NVSDK_NGX_Result RunCreateFeatureThunk(size_t slot, ID3D12GraphicsCommandList* command_list,
                                       NVSDK_NGX_Feature feature, NVSDK_NGX_Parameter* parameters,
                                       NVSDK_NGX_Handle** out_handle) {
  NoteFirstNgxCallback(slot, kNgxEntryCodeCreate);
  struct Frame {
    size_t slot;
    ID3D12GraphicsCommandList* command_list;
    NVSDK_NGX_Feature feature;
    NVSDK_NGX_Parameter* parameters;
    NVSDK_NGX_Handle** out_handle;
    int32_t saved_create_depth;
    int32_t saved_gpu_depth;
    NVSDK_NGX_Result result;
  } frame{slot,
          command_list,
          feature,
          parameters,
          out_handle,
          GetCreateHookDepth(),
          CurrentThreadState()->gpu_lock_depth,
          NVSDK_NGX_Result_FAIL_PlatformError};
  CallWithCleanup(
      [](void* c) {
        Frame* f = static_cast<Frame*>(c);
        f->result = InterceptD3D12CreateFeature(f->slot, f->command_list, f->feature, f->parameters, f->out_handle);
      },
      [](void* c) {
        Frame* f = static_cast<Frame*>(c);
        UnwindGpuLockToDepth(f->saved_gpu_depth);
        SetCreateHookDepth(f->saved_create_depth);
      },
      &frame);
  return frame.result;
}

NVSDK_NGX_Result RunReleaseFeatureThunk(size_t slot, NVSDK_NGX_Handle* handle) {
  NoteFirstNgxCallback(slot, kNgxEntryCodeRelease);
  struct Frame {
    size_t slot;
    NVSDK_NGX_Handle* handle;
    int32_t saved_gpu_depth;
    NVSDK_NGX_Result result;
  } frame{slot, handle, CurrentThreadState()->gpu_lock_depth, NVSDK_NGX_Result_FAIL_PlatformError};
  CallWithCleanup(
      [](void* c) {
        Frame* f = static_cast<Frame*>(c);
        f->result = InterceptD3D12ReleaseFeature(f->slot, f->handle);
      },
      [](void* c) { UnwindGpuLockToDepth(static_cast<Frame*>(c)->saved_gpu_depth); }, &frame);
  return frame.result;
}

__attribute__((noinline, cold)) void LogFrameGenerationPass(long n, NVSDK_NGX_Result result,
                                                            const DlssgFrameClassification& frame,
                                                            const DlssgFrameParameters& reading) {
  auto mark = [](uint8_t present) { return present != 0 ? "" : "unavailable/"; };
  const char* role = reading.hudless != nullptr      ? "hudless"
                     : reading.backbuffer != nullptr ? "backbuffer"
                                                     : "unknown";
  WriteLogLine("native DLSS-G Evaluate #%ld used strict Feature-11 hot pass-through; genuine result=0x%08X frame=%s "
               "logical=%llu index=%s%u count=%s%u source-role=%s backbuffer=%p hudless=%p motion=%p depth=%p "
               "QVNBaseHandoff=%s requestModified=NO resourceContentsModifiedHere=NO",
               n, static_cast<unsigned>(result), FrameGenerationFrameKindName(frame.kind),
               static_cast<unsigned long long>(frame.logical_frame), mark(reading.has_index), reading.index,
               mark(reading.has_count), reading.count, role, reading.backbuffer, reading.hudless,
               reading.motion_vectors, reading.depth, "native-producer-output/late-replay-disabled");
}

// A registered Frame Generation handle: its DLSS-G parameters read and the frame classified, then
// straight to the genuine entry, no hook depth, no lock, no snapshot and no interceptor; the game
// sees the genuine result and last-error value.
__attribute__((noinline)) NVSDK_NGX_Result PassFrameGenerationEvaluate(
    size_t slot, uint32_t kind, ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
    const NVSDK_NGX_Parameter* parameters, void* progress_callback) {
  auto genuine = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(PickGenuineEvaluate(slot, kind));
  if (genuine == nullptr) return NVSDK_NGX_Result_FAIL_PlatformError;
  const DWORD entry_error = GetLastError();
  DlssgFrameParameters reading{};
  DlssgFrameClassification frame{};
  CaptureDlssgFrameParameters(&frame, slot, handle, parameters, &reading);
  SetLastError(entry_error);
  const NVSDK_NGX_Result result =
      CallNativeEvaluateCounted(genuine, command_list, handle, parameters, progress_callback);
  const DWORD genuine_error = GetLastError();
  const long n = FrameGenerationHotPassCount.fetch_add(1) + 1;
  if (n <= 3 || frame.kind == kFrameKindInvalid || frame.kind == kFrameKindOrphanContinuation) {
    LogFrameGenerationPass(n, result, frame, reading);
  }
  SetLastError(genuine_error);
  return result;
}

// The evaluate after its callback was counted, from the Frame Generation test on. Its stack test
// and commit happen here, right before the snapshot frame.
__attribute__((noinline)) NVSDK_NGX_Result RunCountedEvaluate(size_t slot, uint32_t kind,
                                                             ID3D12GraphicsCommandList* command_list,
                                                             const NVSDK_NGX_Handle* handle,
                                                             const NVSDK_NGX_Parameter* parameters,
                                                             void* progress_callback) {
  if (MayHoldFrameGenerationHandles(FrameGenerationHandles, slot) &&
      FindFrameGenerationHandle(FrameGenerationHandles, slot, handle) >= 0) {
    return PassFrameGenerationEvaluate(slot, kind, command_list, handle, parameters, progress_callback);
  }
  EnsureStackCommitted(kEvaluateSnapshotFrameStackBytes);
  return RunEvaluateWithSnapshot(slot, kind, command_list, handle, parameters, progress_callback);
}

// The first counted call of its slot and kind: logged, then the evaluate goes on.
__attribute__((noinline, cold)) NVSDK_NGX_Result RunFirstCountedEvaluate(size_t slot, uint32_t kind,
                                                                        ID3D12GraphicsCommandList* command_list,
                                                                        const NVSDK_NGX_Handle* handle,
                                                                        const NVSDK_NGX_Parameter* parameters,
                                                                        void* progress_callback) {
  LogFirstNgxCallback(slot, kind);
  return RunCountedEvaluate(slot, kind, command_list, handle, parameters, progress_callback);
}

// Inlined into each Evaluate thunk, where the slot and the kind are constants: the callback count
// is one atomic increment of a fixed counter, and the usual evaluate (counted before, no Frame
// Generation handle registered for the slot, stack committed) calls nothing before the snapshot
// frame, so every other way goes on in a function of its own.
__attribute__((always_inline)) inline NVSDK_NGX_Result RunEvaluateFeatureThunk(
    size_t slot, uint32_t kind, ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
    const NVSDK_NGX_Parameter* parameters, void* progress_callback) {
  static_assert(kD3D12ProviderSlotCount == 8);  // the thunks' slots 0 to 7 are all valid
  if (CallbackCounter(slot, kind).fetch_add(1) == 0) {
    return RunFirstCountedEvaluate(slot, kind, command_list, handle, parameters, progress_callback);
  }
  if (MayHoldFrameGenerationHandles(FrameGenerationHandles, slot) ||
      !StackCommittedBelow(kEvaluateSnapshotFrameStackBytes)) {
    return RunCountedEvaluate(slot, kind, command_list, handle, parameters, progress_callback);
  }
  return RunEvaluateWithSnapshot(slot, kind, command_list, handle, parameters, progress_callback);
}

}  // namespace

// One definition per kind; the slot number is compiled into each function.
#define QVN_D3D12_NGX_ENTRY_THUNKS(S)                                                                           \
  NVSDK_NGX_Result D3D12CreateFeatureThunk##S(ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature, \
                                              NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {  \
    return RunCreateFeatureThunk(S, command_list, feature, parameters, out_handle);                             \
  }                                                                                                             \
  NVSDK_NGX_Result D3D12EvaluateFeatureThunk##S(ID3D12GraphicsCommandList* command_list,                        \
                                                const NVSDK_NGX_Handle* handle,                                 \
                                                const NVSDK_NGX_Parameter* parameters,                          \
                                                PFN_NVSDK_NGX_ProgressCallback callback) {                      \
    return RunEvaluateFeatureThunk(S, kNgxEntryCodeEvaluate, command_list, handle, parameters,                  \
                                   reinterpret_cast<void*>(callback));                                          \
  }                                                                                                             \
  NVSDK_NGX_Result D3D12EvaluateFeatureCThunk##S(ID3D12GraphicsCommandList* command_list,                       \
                                                 const NVSDK_NGX_Handle* handle,                                \
                                                 const NVSDK_NGX_Parameter* parameters,                         \
                                                 PFN_NVSDK_NGX_ProgressCallback_C callback) {                   \
    return RunEvaluateFeatureThunk(S, kNgxEntryCodeEvaluateC, command_list, handle, parameters,                 \
                                   reinterpret_cast<void*>(callback));                                          \
  }                                                                                                             \
  NVSDK_NGX_Result D3D12ReleaseFeatureThunk##S(NVSDK_NGX_Handle* handle) { return RunReleaseFeatureThunk(S, handle); }

QVN_D3D12_NGX_ENTRY_THUNKS(0)
QVN_D3D12_NGX_ENTRY_THUNKS(1)
QVN_D3D12_NGX_ENTRY_THUNKS(2)
QVN_D3D12_NGX_ENTRY_THUNKS(3)
QVN_D3D12_NGX_ENTRY_THUNKS(4)
QVN_D3D12_NGX_ENTRY_THUNKS(5)
QVN_D3D12_NGX_ENTRY_THUNKS(6)
QVN_D3D12_NGX_ENTRY_THUNKS(7)

#undef QVN_D3D12_NGX_ENTRY_THUNKS

namespace {

// The D3D12NgxEntryThunk family: row = slot, columns Create, Evaluate, Release, Evaluate_C.
#define QVN_D3D12_NGX_THUNK_ROW(S)                                                                         \
  {reinterpret_cast<void*>(&D3D12CreateFeatureThunk##S), reinterpret_cast<void*>(&D3D12EvaluateFeatureThunk##S), \
   reinterpret_cast<void*>(&D3D12ReleaseFeatureThunk##S), reinterpret_cast<void*>(&D3D12EvaluateFeatureCThunk##S)}
void* const kD3D12NgxEntryThunks[kD3D12ProviderSlotCount][4] = {
    QVN_D3D12_NGX_THUNK_ROW(0), QVN_D3D12_NGX_THUNK_ROW(1), QVN_D3D12_NGX_THUNK_ROW(2), QVN_D3D12_NGX_THUNK_ROW(3),
    QVN_D3D12_NGX_THUNK_ROW(4), QVN_D3D12_NGX_THUNK_ROW(5), QVN_D3D12_NGX_THUNK_ROW(6), QVN_D3D12_NGX_THUNK_ROW(7),
};
#undef QVN_D3D12_NGX_THUNK_ROW

}  // namespace

void* GetD3D12NgxEntryThunk(size_t slot, uint32_t entry_bit) {
  if (slot >= kD3D12ProviderSlotCount) return nullptr;
  switch (entry_bit) {
    case kNgxEntryCreateFeature: return kD3D12NgxEntryThunks[slot][0];
    case kNgxEntryEvaluateFeature: return kD3D12NgxEntryThunks[slot][1];
    case kNgxEntryReleaseFeature: return kD3D12NgxEntryThunks[slot][2];
    case kNgxEntryEvaluateFeatureC: return kD3D12NgxEntryThunks[slot][3];
    default: return nullptr;
  }
}

}  // namespace qvn
