/*
 * Tracks how deeply intercepted create and evaluate calls are nested on the current thread, so a
 * hook body can tell an outermost call from one made inside it. Entering fills a flag in the
 * caller's frame and raises the depth; each enter needs its matching leave.
 */
#include "intercept/thread/thread_state.h"

#include <type_traits>

#include "platform/seh/image_tls.h"

static_assert(std::is_trivially_copyable_v<qvn::ThreadState> && std::is_standard_layout_v<qvn::ThreadState>,
              "ThreadState lives in raw per-thread storage that no constructor initialises");

namespace qvn {

#if defined(_WIN32)
QVN_IMAGE_TLS ThreadState ThreadStateTemplate;
#endif

namespace {

#if !defined(_WIN32)
// Native builds have real zero-initialised TLS.
thread_local ThreadState g_thread_state;
#endif

// The flag is taken before the increment: depth 0 gives flag 1 and depth 1, a nested enter then
// gives flag 0 and depth 2.
void EnterDepth(int32_t& depth, uint8_t* outermost_flag) {
  *outermost_flag = depth == 0 ? 1 : 0;
  ++depth;
}

// Stopping at 0 matters: at -1 the next outermost enter would be flagged as nested.
void LeaveDepth(int32_t& depth) {
  if (depth > 0) --depth;
}

}  // namespace

#if !defined(_WIN32)
ThreadState* CurrentThreadState() { return &g_thread_state; }
#endif

void EnterCreateHookDepth(uint8_t* outermost_flag) { EnterDepth(CurrentThreadState()->create_hook_depth, outermost_flag); }
void EnterEvaluateHookDepth(uint8_t* outermost_flag) {
  *outermost_flag = EnterEvaluateHookDepth(CurrentThreadState()) ? 1 : 0;
}
void LeaveCreateHookDepth() { LeaveDepth(CurrentThreadState()->create_hook_depth); }
void LeaveEvaluateHookDepth() { LeaveEvaluateHookDepth(CurrentThreadState()); }
bool IsOutermostHookCall(const uint8_t* outermost_flag) { return *outermost_flag == 1; }

int32_t GetCreateHookDepth() { return CurrentThreadState()->create_hook_depth; }
void SetCreateHookDepth(int32_t depth) { CurrentThreadState()->create_hook_depth = depth; }
int32_t GetEvaluateHookDepth() { return CurrentThreadState()->evaluate_hook_depth; }
void SetEvaluateHookDepth(int32_t depth) { CurrentThreadState()->evaluate_hook_depth = depth; }

}  // namespace qvn
