// The module's one per-thread block. Every hook body runs on threads the program does not own
// and learns from this block, without a lock, what the same thread is already doing inside the
// program. The block exists for every thread from its first instruction (threads that ran before
// the module loaded included), starts all zero, is never reset and dies with the thread; only
// the owning thread touches it, so no field is atomic or locked. Platform-neutral.
#pragma once

#include <cstdint>

#include "platform/seh/image_tls.h"

struct IUnknown;
struct IDXGISwapChain;
struct ID3D12Device;
struct ID3D12CommandQueue;
struct ID3D12GraphicsCommandList;

namespace qvn {

struct StateGuardCacheEntry {
  uint64_t command_list_key;
  void* state_record;
};

struct BorrowedReferenceEntry {
  uint64_t ticket;
  IUnknown* object;
};

// A device child and the device it reported; the entry holds a reference on the child.
struct DeviceAnswerEntry {
  void* child;
  void* device;
};

constexpr uint32_t kStateGuardCacheEntries = 16;
constexpr uint32_t kSignatureObserverFlags = 4;
constexpr uint32_t kBorrowedReferenceEntries = 32;
constexpr uint32_t kDeviceAnswerEntries = 8;
constexpr uint32_t kPassNameTextLength = 32;

// Fields in their fixed order. The writers and readers named are the only ones.
struct ThreadState {
  // Set while a Direct3D 11 Evaluate body of this thread runs (Direct3D 11 thunks and bodies).
  uint8_t inside_d3d11_evaluate;
  // 1 while the program itself submits command lists on this thread; the ExecuteCommandLists
  // proof detour then passes the call straight through.
  uint8_t own_submission;
  // 0 outside, 1 while the genuine Direct3D 11 NGX call runs, 2 while the program's own code
  // runs after it.
  int32_t d3d11_call_phase;
  int32_t d3d11_hook_depth;

  // The last Direct3D 12 present observed on this thread (ObservePresentSwapchain); read by the
  // Present fallback, which clears `present_valid` after use.
  void* present_host_swapchain;
  IDXGISwapChain* present_native_swapchain;
  ID3D12Device* present_native_device;
  ID3D12CommandQueue* present_native_queue;
  uint64_t present_display_epoch;
  uint8_t present_valid;
  // The Streamline interposer is loaded and the host's swapchain lies outside its proxy.
  uint8_t present_outside_streamline;

  // Set while the program itself calls into a Vulkan NGX provider.
  uint8_t vulkan_hook_bypass;

  // The command list owned recording goes into on this thread; null when none.
  ID3D12GraphicsCommandList* current_native_command_list;

  int32_t vulkan_hook_depth;
  // How many times this thread holds GpuLock: raised after each enter, lowered before each leave.
  int32_t gpu_lock_depth;
  // Nesting of the patched LoadLibrary replacements on this thread.
  int32_t loader_call_depth;

  // Out-slots of the feature-pair evaluate an isolated call runs on this thread: A, the 64-bit
  // value the evaluate sets to 0; B, the evaluated pass count.
  uint64_t* nested_pair_value_out;
  int32_t* nested_pair_pass_count_out;

  // The thread id recorded when this thread became the Frame Generation Present owner, else 0,
  // the host swapchain presented last on this thread through a tracked queue, and the transition
  // owner token handed to this thread (0 when none).
  uint32_t present_owner_thread;
  void* present_owner_swapchain;
  uint32_t present_owner_token;

  // Buffer for "%ld_PASSES" of pass counts above ten.
  char pass_name_text[kPassNameTextLength];

  // Per-thread cache of the state-guard record lookup; entry = key hash modulo 16.
  StateGuardCacheEntry state_guard_cache[kStateGuardCacheEntries];

  // One per CreateCommandSignature observer hook: set while that observer calls the genuine
  // function on this thread.
  uint8_t signature_observer_reentry[kSignatureObserverFlags];

  // Raised by one around every isolated call into a private NGX runtime or the bridge module.
  int32_t isolated_call_depth;
  // Nesting of the Direct3D 12 EvaluateFeature / EvaluateFeature_C and CreateFeature interception.
  int32_t evaluate_hook_depth;
  int32_t create_hook_depth;

  // The borrowed-reference list.
  BorrowedReferenceEntry borrowed_references[kBorrowedReferenceEntries];
  uint32_t borrowed_reference_count;
  uint64_t next_borrow_ticket;

  // The devices the children named in one intercepted evaluate reported (device_answers.h): 1 in
  // device_answers_open while answers are kept.
  DeviceAnswerEntry device_answers[kDeviceAnswerEntries];
  uint32_t device_answer_count;
  uint8_t device_answers_open;
};

// The calling thread's block.
#if defined(_WIN32)
// The image TLS template (each thread gets its own zeroed copy from the loader).
extern ThreadState ThreadStateTemplate;
inline ThreadState* CurrentThreadState() { return ImageTlsInstance(&ThreadStateTemplate); }
#else
ThreadState* CurrentThreadState();
#endif

// The thread's nested pair-evaluate out-slots pointed at one frame's own words for the pass chain,
// and put back as they were (each route keeps one of these in its frame and puts the slots back on
// every way out).
struct NestedPairSlots {
  bool pointed;
  uint64_t* saved_value;
  int32_t* saved_count;
  void Point(uint64_t* value, int32_t* count) {
    ThreadState* state = CurrentThreadState();
    saved_value = state->nested_pair_value_out;
    saved_count = state->nested_pair_pass_count_out;
    state->nested_pair_value_out = value;
    state->nested_pair_pass_count_out = count;
    pointed = true;
  }
  void Restore() {
    if (!pointed) return;
    ThreadState* state = CurrentThreadState();
    state->nested_pair_value_out = saved_value;
    state->nested_pair_pass_count_out = saved_count;
    pointed = false;
  }
};

// Hook-depth operations of the NGX entry interception. The flag is one byte in the caller's
// frame: 1 when this call is the outermost intercepted call of its kind on the thread.
void EnterCreateHookDepth(uint8_t* outermost_flag);
void EnterEvaluateHookDepth(uint8_t* outermost_flag);
// Lower the depth by one unless it is 0.
void LeaveCreateHookDepth();
void LeaveEvaluateHookDepth();
bool IsOutermostHookCall(const uint8_t* outermost_flag);
// The evaluate depth's steps on `thread`, the calling thread's block, for a caller that holds it
// already: entering answers whether this call is the outermost one.
inline bool EnterEvaluateHookDepth(ThreadState* thread) { return thread->evaluate_hook_depth++ == 0; }
inline void LeaveEvaluateHookDepth(ThreadState* thread) {
  if (thread->evaluate_hook_depth > 0) --thread->evaluate_hook_depth;
}

int32_t GetCreateHookDepth();
void SetCreateHookDepth(int32_t depth);
int32_t GetEvaluateHookDepth();
void SetEvaluateHookDepth(int32_t depth);

}  // namespace qvn
