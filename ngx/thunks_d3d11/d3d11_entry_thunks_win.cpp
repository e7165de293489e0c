// The 32 Direct3D 11 entry thunks, generated from one definition per kind over the slot index.
#include <windows.h>

#include "intercept/d3d11/d3d11_provider_slots.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "intercept/thread/thread_state.h"
#include "ngx/thunks/gpu_lock.h"
#include "ngx/thunks_d3d11/d3d11_entry_thunks.h"
#include "platform/ngx_abi.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// The values double as the kind index given to LoadD3D11GenuineEntry and follow the column order
// of kD3D11NgxEntryThunks, so a kind must not be renumbered on its own.
enum D3D11ThunkKind : uint32_t { kCreate = 0, kEvaluate = 1, kRelease = 2, kEvaluateC = 3 };

// What a thunk restores on the way out.
struct SavedD3D11ThreadFields {
  uint8_t inside_evaluate;
  int32_t call_phase;
  int32_t hook_depth;
  ID3D12GraphicsCommandList* command_list;
  // The depth on entry, which is the target of the unwind and not a number of levels to release.
  int32_t gpu_depth;
};

// Carries one call through CallWithCleanup, whose callbacks receive only a void pointer. It lives
// on the stack of RunD3D11Thunk, so neither callback may keep its address.
struct ThunkFrame {
  size_t slot;
  uint32_t kind;
  // Raw arguments in the genuine entry's order; Release fills only the first and leaves the rest
  // null.
  void* arguments[4];
  SavedD3D11ThreadFields saved;
  NVSDK_NGX_Result result;
};

// Looks up the genuine entry first, so a slot without one returns before a thread field changes.
// Otherwise it marks the thread, casts the raw arguments back to the kind's signature and calls
// through. RestoreThreadFields takes the marks off, not this function.
void RunBody(void* context) {
  auto* f = static_cast<ThunkFrame*>(context);
  void* genuine = LoadD3D11GenuineEntry(f->slot, f->kind);
  if (genuine == nullptr) return;  // the result stays FAIL_PlatformError
  ThreadState* thread = CurrentThreadState();
  // Added to rather than set, so a thunk entered from within another on the same thread goes from
  // 1 to 2, and its cleanup returns to 1.
  thread->d3d11_hook_depth += 1;
  if (f->kind == kEvaluate || f->kind == kEvaluateC) thread->inside_d3d11_evaluate = 1;
  thread->d3d11_call_phase = 1;
  void** a = f->arguments;
  switch (f->kind) {
    case kCreate:
      // The feature number travelled as a pointer value; it is turned back through uintptr_t and
      // must not be dereferenced.
      f->result = reinterpret_cast<PFN_NVSDK_NGX_D3D11_CreateFeature>(genuine)(
          static_cast<ID3D11DeviceContext*>(a[0]), static_cast<NVSDK_NGX_Feature>(reinterpret_cast<uintptr_t>(a[1])),
          static_cast<NVSDK_NGX_Parameter*>(a[2]), static_cast<NVSDK_NGX_Handle**>(a[3]));
      break;
    case kEvaluate:
    case kEvaluateC:
      // Both evaluate shapes pass four pointer-sized arguments; the callback travels as it came.
      f->result = reinterpret_cast<PFN_NVSDK_NGX_D3D11_EvaluateFeature>(genuine)(
          static_cast<ID3D11DeviceContext*>(a[0]), static_cast<const NVSDK_NGX_Handle*>(a[1]),
          static_cast<const NVSDK_NGX_Parameter*>(a[2]), reinterpret_cast<PFN_NVSDK_NGX_ProgressCallback>(a[3]));
      break;
    case kRelease:
      f->result = reinterpret_cast<PFN_NVSDK_NGX_D3D11_ReleaseFeature>(genuine)(static_cast<NVSDK_NGX_Handle*>(a[0]));
      break;
    default: break;
  }
  // Skipped if an exception leaves the genuine entry; the cleanup overwrites the phase in either
  // case.
  thread->d3d11_call_phase = 2;
}

// Writes back the saved values themselves instead of undoing steps, so the outcome is the same
// however far RunBody got, even if it found no genuine entry.
void RestoreThreadFields(void* context) {
  auto* f = static_cast<ThunkFrame*>(context);
  ThreadState* thread = CurrentThreadState();
  thread->inside_d3d11_evaluate = f->saved.inside_evaluate;
  thread->d3d11_call_phase = f->saved.call_phase;
  thread->d3d11_hook_depth = f->saved.hook_depth;
  if (f->kind == kEvaluate || f->kind == kEvaluateC) {
    thread->current_native_command_list = f->saved.command_list;
    UnwindGpuLockToDepth(f->saved.gpu_depth);
  }
}

// Saves the thread fields before the body can change them. The frame is filled by position, so
// this initialiser must follow the member order of ThunkFrame and SavedD3D11ThreadFields.
NVSDK_NGX_Result RunD3D11Thunk(size_t slot, uint32_t kind, void* a0, void* a1, void* a2, void* a3) {
  ThreadState* thread = CurrentThreadState();
  ThunkFrame frame{slot,
                   kind,
                   {a0, a1, a2, a3},
                   {thread->inside_d3d11_evaluate, thread->d3d11_call_phase, thread->d3d11_hook_depth,
                    thread->current_native_command_list, thread->gpu_lock_depth},
                   NVSDK_NGX_Result_FAIL_PlatformError};
  CallWithCleanup(&RunBody, &RestoreThreadFields, &frame);
  return frame.result;
}

// Turns an integer or a function pointer into the void pointer that the frame holds; static_cast
// does neither conversion.
template <typename T>
void* Arg(T value) {
  return reinterpret_cast<void*>(value);
}

}  // namespace

// One definition per kind; the slot number is compiled into each function.
#define QVN_D3D11_NGX_ENTRY_THUNKS(S)                                                                              \
  NVSDK_NGX_Result D3D11CreateFeatureThunk##S(ID3D11DeviceContext* context, NVSDK_NGX_Feature feature,             \
                                              NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {     \
    return RunD3D11Thunk(S, kCreate, context, Arg(static_cast<uintptr_t>(feature)), parameters, out_handle);       \
  }                                                                                                                \
  NVSDK_NGX_Result D3D11EvaluateFeatureThunk##S(ID3D11DeviceContext* context, const NVSDK_NGX_Handle* handle,      \
                                                const NVSDK_NGX_Parameter* parameters,                             \
                                                PFN_NVSDK_NGX_ProgressCallback callback) {                         \
    return RunD3D11Thunk(S, kEvaluate, context, const_cast<NVSDK_NGX_Handle*>(handle),                             \
                         const_cast<NVSDK_NGX_Parameter*>(parameters), Arg(callback));                             \
  }                                                                                                                \
  NVSDK_NGX_Result D3D11EvaluateFeatureCThunk##S(ID3D11DeviceContext* context, const NVSDK_NGX_Handle* handle,     \
                                                 const NVSDK_NGX_Parameter* parameters,                            \
                                                 PFN_NVSDK_NGX_ProgressCallback_C callback) {                      \
    return RunD3D11Thunk(S, kEvaluateC, context, const_cast<NVSDK_NGX_Handle*>(handle),                            \
                         const_cast<NVSDK_NGX_Parameter*>(parameters), Arg(callback));                             \
  }                                                                                                                \
  NVSDK_NGX_Result D3D11ReleaseFeatureThunk##S(NVSDK_NGX_Handle* handle) {                                         \
    return RunD3D11Thunk(S, kRelease, handle, nullptr, nullptr, nullptr);                                          \
  }

// Callers pass only the NGX arguments, so the slot has to be fixed per function. A further slot
// needs a line here and a row in the table below.
QVN_D3D11_NGX_ENTRY_THUNKS(0)
QVN_D3D11_NGX_ENTRY_THUNKS(1)
QVN_D3D11_NGX_ENTRY_THUNKS(2)
QVN_D3D11_NGX_ENTRY_THUNKS(3)
QVN_D3D11_NGX_ENTRY_THUNKS(4)
QVN_D3D11_NGX_ENTRY_THUNKS(5)
QVN_D3D11_NGX_ENTRY_THUNKS(6)
QVN_D3D11_NGX_ENTRY_THUNKS(7)

#undef QVN_D3D11_NGX_ENTRY_THUNKS

namespace {

// The D3D11NgxEntryThunk family: row = slot, columns Create, Evaluate, Release, Evaluate_C.
#define QVN_D3D11_NGX_THUNK_ROW(S)                                                                         \
  {reinterpret_cast<void*>(&D3D11CreateFeatureThunk##S), reinterpret_cast<void*>(&D3D11EvaluateFeatureThunk##S), \
   reinterpret_cast<void*>(&D3D11ReleaseFeatureThunk##S), reinterpret_cast<void*>(&D3D11EvaluateFeatureCThunk##S)}
// The rows are written out by hand while the size comes from kD3D11ProviderSlotCount: a larger
// count would leave the added rows null, and a smaller one would not compile.
void* const kD3D11NgxEntryThunks[kD3D11ProviderSlotCount][4] = {
    QVN_D3D11_NGX_THUNK_ROW(0), QVN_D3D11_NGX_THUNK_ROW(1), QVN_D3D11_NGX_THUNK_ROW(2), QVN_D3D11_NGX_THUNK_ROW(3),
    QVN_D3D11_NGX_THUNK_ROW(4), QVN_D3D11_NGX_THUNK_ROW(5), QVN_D3D11_NGX_THUNK_ROW(6), QVN_D3D11_NGX_THUNK_ROW(7),
};
#undef QVN_D3D11_NGX_THUNK_ROW

}  // namespace

// The bits are not column numbers (bit 4 is column 2, bit 8 is column 3), so the switch maps them.
// A combined mask such as 3 matches no case and gives null.
void* GetD3D11NgxEntryThunk(size_t slot, uint32_t entry_bit) {
  if (slot >= kD3D11ProviderSlotCount) return nullptr;
  switch (entry_bit) {
    case kNgxEntryCreateFeature: return kD3D11NgxEntryThunks[slot][0];
    case kNgxEntryEvaluateFeature: return kD3D11NgxEntryThunks[slot][1];
    case kNgxEntryReleaseFeature: return kD3D11NgxEntryThunks[slot][2];
    case kNgxEntryEvaluateFeatureC: return kD3D11NgxEntryThunks[slot][3];
    default: return nullptr;
  }
}

}  // namespace qvn
