// Structured exceptions raised by foreign code inside isolated and guarded calls, under Wine:
// every fault is caught and reported in the high half, the thread's depth comes back and its
// last-error value is kept.
#include <gtest/gtest.h>
#include <windows.h>

#include <csetjmp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "intercept/thread/thread_state.h"
#include "ngx/isolated/isolated_call.h"
#include "platform/seh/seh_support.h"

namespace {

using namespace qvn;

// The two values differ so that a check after the call can tell whether the caller's last error or
// the foreign one survived.
constexpr DWORD kCallerLastError = 0x00001234;
constexpr DWORD kForeignLastError = 0x00009999;

// These addresses are only passed along and compared. Nothing is mapped there, so any access
// through them would fault by itself.
auto* const kList = reinterpret_cast<ID3D12GraphicsCommandList*>(0x1100);
auto* const kParams = reinterpret_cast<NVSDK_NGX_Parameter*>(0x3300);
auto* const kHandle = reinterpret_cast<NVSDK_NGX_Handle*>(0x4400);
auto* const kWrittenHandle = reinterpret_cast<NVSDK_NGX_Handle*>(0x6600);

int ReadThroughNull() {
  // The outer volatile hides from the compiler that the pointer is null, and the inner one forces
  // the load. Without them the undefined read could be removed and no fault raised.
  volatile int* volatile source = nullptr;
  return *source;
}

// Recursion the optimiser cannot flatten: every frame keeps a live buffer.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  // Counting up from 0 does not reach -1 before the stack runs out. The exit only keeps the
  // recursion from being plainly endless to the compiler.
  if (depth == -1) return 0;
  const int below = Recurse(depth + 1);
  // Using the buffer after the call keeps the frame alive and prevents a tail call, which would
  // reuse one frame and not overflow.
  return below + frame[0];
}

// The fault the foreign create raises, after it set its own last error and wrote a handle.
void (*g_fault)() = nullptr;
// Reset to -1 before each run, so a create that was not reached cannot pass for one that ran at
// depth 0 or 1.
int32_t g_depth_inside = -1;

// All side effects come before the fault: the depth sample, the written handle and the changed
// last error. The guard therefore has something to undone in each respect when g_fault raises.
NVSDK_NGX_Result FaultingCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                                NVSDK_NGX_Handle** out) {
  g_depth_inside = CurrentThreadState()->isolated_call_depth;
  *out = kWrittenHandle;
  SetLastError(kForeignLastError);
  g_fault();
  return NVSDK_NGX_Result_Success;
}

// The defaults for the depth and the inside flag are the opposite of what a caught fault should
// leave, so a field that was not filled in fails the checks.
struct Outcome {
  IsolatedCallResult result = 0;
  NVSDK_NGX_Handle* out = nullptr;
  int32_t depth_after = -1;
  bool inside_after = true;
  DWORD last_error_after = 0;
};

Outcome RunFaultingCreate(void (*fault)()) {
  g_fault = fault;
  g_depth_inside = -1;
  Outcome o;
  o.out = kHandle;
  // Set directly before the call, so this is the value the guard has to bring back.
  SetLastError(kCallerLastError);
  o.result = CallIsolatedCreateFeature(&FaultingCreate, kList, 18, kParams, &o.out);
  // Read before anything else, since other calls in between could change the thread's last error.
  o.last_error_after = GetLastError();
  o.depth_after = CurrentThreadState()->isolated_call_depth;
  o.inside_after = IsInsideIsolatedCall();
  return o;
}

TEST(IsolatedCallSeh, EveryKindOfForeignExceptionIsCaughtReportedAndUndone) {
  struct Case {
    const char* name;
    void (*fault)();
    uint32_t code;
  };
  const Case cases[] = {
      {"access violation (null read)", [] { ReadThroughNull(); }, kAccessViolationCode},
      {"RaiseException with a custom code", [] { RaiseException(0xE0424242, 0, 0, nullptr); }, 0xE0424242},
      {"non-continuable raise", [] { RaiseException(0xC0000094, EXCEPTION_NONCONTINUABLE, 0, nullptr); }, 0xC0000094},
      {"g++ throw", [] { throw std::runtime_error("foreign"); }, kCppExceptionCode},
      {"breakpoint", [] { DebugBreak(); }, 0x80000003},
  };
  // The depth belongs to the thread and tests share that thread, so the expected values 1 and 0
  // need a known start.
  CurrentThreadState()->isolated_call_depth = 0;
  for (const Case& c : cases) {
    const Outcome o = RunFaultingCreate(c.fault);
    EXPECT_EQ(1, g_depth_inside) << c.name;
    EXPECT_EQ(c.code, IsolatedCallExceptionCode(o.result)) << c.name;
    EXPECT_EQ(0xBAD00002u, IsolatedCallLow(o.result)) << c.name;
    EXPECT_EQ(nullptr, o.out) << c.name << ": the handle written before the fault is cleared";
    EXPECT_EQ(0, o.depth_after) << c.name;
    EXPECT_FALSE(o.inside_after) << c.name;
    EXPECT_EQ(kCallerLastError, o.last_error_after) << c.name;
  }
}

// The counterpart to the fault case: the last error is put back only after an exception. A foreign
// function that returns normally may report through it, so its value must reach the caller.
TEST(IsolatedCallSeh, NormalReturnLeavesTheLastErrorAsTheForeignCallSetIt) {
  SetLastError(kCallerLastError);
  const IsolatedCallResult r = CallIsolatedReleaseFeature(
      [](NVSDK_NGX_Handle*) {
        SetLastError(kForeignLastError);
        return NVSDK_NGX_Result_Success;
      },
      kHandle);
  EXPECT_EQ(1u, r);
  EXPECT_EQ(kForeignLastError, GetLastError());
}

TEST(IsolatedCallSeh, NestedGuardsCatchTheInnerFaultAndTheOuterCallGoesOn) {
  // The callbacks are passed as plain function pointers and cannot capture, so their observations
  // go through statics.
  static IsolatedCallResult s_inner = 0, s_inner_second = 0;
  static int32_t s_depth_in_inner = -1, s_depth_after_inner = -1;
  CurrentThreadState()->isolated_call_depth = 0;
  const IsolatedCallResult outer = CallIsolatedEvaluateFeature(
      [](ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
         PFN_NVSDK_NGX_ProgressCallback) -> NVSDK_NGX_Result {
        s_inner = CallIsolatedReleaseFeature(
            [](NVSDK_NGX_Handle*) -> NVSDK_NGX_Result {
              s_depth_in_inner = CurrentThreadState()->isolated_call_depth;
              ReadThroughNull();
              return NVSDK_NGX_Result_Success;
            },
            kHandle);
        s_depth_after_inner = CurrentThreadState()->isolated_call_depth;
        // The inner guard is still usable, and a fault of the outer function itself is caught by
        // the outer guard.
        s_inner_second = CallIsolatedReleaseFeature(
            [](NVSDK_NGX_Handle*) -> NVSDK_NGX_Result {
              RaiseException(0xE0000002, 0, 0, nullptr);
              return NVSDK_NGX_Result_Success;
            },
            kHandle);
        // Raised after both inner calls have come back, so this code in the outer result shows
        // that the inner guards did not disturb the outer one.
        RaiseException(0xE0000003, 0, 0, nullptr);
        return NVSDK_NGX_Result_Success;
      },
      kList, kHandle, kParams, nullptr);
  // The exception code sits in the high 32 bits and the failure result in the low ones, here
  // 0xC0000005BAD00002.
  EXPECT_EQ((static_cast<uint64_t>(kAccessViolationCode) << 32) | 0xBAD00002u, s_inner);
  EXPECT_EQ((0xE0000002ull << 32) | 0xBAD00002u, s_inner_second);
  EXPECT_EQ((0xE0000003ull << 32) | 0xBAD00002u, outer);
  // The outer call raises the depth to 1 and the inner one to 2. The inner fault takes back only
  // its own step, and the outer fault the last one.
  EXPECT_EQ(2, s_depth_in_inner);
  EXPECT_EQ(1, s_depth_after_inner);
  EXPECT_EQ(0, CurrentThreadState()->isolated_call_depth);
}

TEST(IsolatedCallSeh, StackOverflowInAForeignCallIsCaughtTwiceInARowOnOneThread) {
  std::vector<Outcome> outcomes;
  std::thread worker([&] {
    // A stack overflow uses up the guard page of the thread's stack. If it were not put back after
    // the first round, the second overflow would end the process instead of raising an exception
    // that can be caught.
    for (int round = 0; round < 2; ++round) outcomes.push_back(RunFaultingCreate([] { Recurse(0); }));
    // The thread is still sound afterwards: an ordinary isolated call works.
    outcomes.push_back(Outcome{});
    outcomes.back().result = CallIsolatedReleaseFeature([](NVSDK_NGX_Handle*) { return NVSDK_NGX_Result_Success; },
                                                        kHandle);
  });
  // The join makes the worker's writes to outcomes visible here, so the vector needs no lock.
  worker.join();
  ASSERT_EQ(3u, outcomes.size());
  for (int round = 0; round < 2; ++round) {
    const Outcome& o = outcomes[round];
    EXPECT_EQ((static_cast<uint64_t>(kStackOverflowCode) << 32) | 0xBAD00002u, o.result) << round;
    EXPECT_EQ(nullptr, o.out) << round;
    EXPECT_EQ(0, o.depth_after) << round;
    EXPECT_EQ(kCallerLastError, o.last_error_after) << round;
  }
  EXPECT_EQ(1u, outcomes[2].result);
}

TEST(IsolatedCallSeh, GuardedCapabilityCallReportsABreakpointAsAnAccessViolation) {
  CurrentThreadState()->isolated_call_depth = 0;
  NVSDK_NGX_Parameter* out = kParams;
  uint32_t code = 0;
  SetLastError(kCallerLastError);
  // The real exception is a breakpoint, 0x80000003, yet the guarded call reports one fixed code
  // for it. The handle-like out pointer and the last error are undone as in an isolated call.
  const NVSDK_NGX_Result r = CallGuardedGetCapabilityParameters(
      [](NVSDK_NGX_Parameter** o) {
        *o = kParams;
        if (IsInsideIsolatedCall()) return NVSDK_NGX_Result_Fail;  // the guarded call has no depth
        SetLastError(kForeignLastError);
        DebugBreak();
        return NVSDK_NGX_Result_Success;
      },
      &out, &code);
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, r);
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(kAccessViolationCode, code);
  EXPECT_EQ(kCallerLastError, GetLastError());
}

// A non-local exit through the isolated call (a foreign longjmp to a frame outside it) unwinds
// past the guard without an exception to catch: the depth still comes back.
jmp_buf g_escape;

TEST(IsolatedCallSeh, AnUnwindPassingThroughRestoresTheDepth) {
  CurrentThreadState()->isolated_call_depth = 0;
  // Volatile because it changes between setjmp and longjmp. An ordinary local would have an
  // indeterminate value after the jump.
  volatile int32_t depth_inside = -1;
  static volatile int32_t* s_depth_inside = nullptr;
  s_depth_inside = &depth_inside;
  // The jump makes setjmp return a second time, now with 1, so control skips this block and goes
  // on to the checks. ADD_FAILURE is reached only if the isolated call returns normally.
  if (setjmp(g_escape) == 0) {
    CallIsolatedReleaseFeature(
        [](NVSDK_NGX_Handle*) -> NVSDK_NGX_Result {
          *s_depth_inside = CurrentThreadState()->isolated_call_depth;
          longjmp(g_escape, 1);
        },
        kHandle);
    ADD_FAILURE() << "longjmp returned";
  }
  EXPECT_EQ(1, depth_inside);
  EXPECT_EQ(0, CurrentThreadState()->isolated_call_depth);
}

}  // namespace
