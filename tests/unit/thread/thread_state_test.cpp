// The hook-depth operations of the per-thread block, and that each thread has its own block.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "intercept/thread/thread_state.h"

namespace {

using namespace qvn;

// Looks at the raw bytes of the whole block, so a field added later is covered without a change
// here.
bool IsAllZero(const ThreadState* state) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(state);
  for (size_t i = 0; i < sizeof(ThreadState); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(ThreadState, EachThreadStartsWithItsOwnZeroedBlock) {
  ThreadState* mine = CurrentThreadState();
  // A nonzero mark in this thread's block would show up in the other thread's check if the two
  // shared storage.
  mine->gpu_lock_depth = 5;
  ThreadState* other = nullptr;
  bool other_zero = false;
  // The block is examined inside the thread that owns it. After the join only its address is
  // compared, because the storage may be gone with the thread.
  std::thread([&] {
    other = CurrentThreadState();
    other_zero = IsAllZero(other);
  }).join();
  EXPECT_NE(mine, other);
  EXPECT_TRUE(other_zero);
  EXPECT_EQ(5, CurrentThreadState()->gpu_lock_depth);
  // Later tests run on this same thread and would otherwise see the mark.
  mine->gpu_lock_depth = 0;
}

TEST(ThreadState, NestedCallsOfOneKindAreNotOutermostAndKindsAreIndependent) {
  // The flags start at 9, and the last one at 0, so the answer has to come from what Enter writes
  // and not from what the caller left there.
  uint8_t create_outer = 9, create_inner = 9, evaluate_outer = 9, evaluate_inner = 9;
  EnterCreateHookDepth(&create_outer);
  EnterCreateHookDepth(&create_inner);
  EXPECT_TRUE(IsOutermostHookCall(&create_outer));
  EXPECT_FALSE(IsOutermostHookCall(&create_inner));
  EXPECT_EQ(2, GetCreateHookDepth());

  // An Evaluate inside two Creates is still the outermost Evaluate, and a Create inside it is not
  // the outermost Create.
  EnterEvaluateHookDepth(&evaluate_outer);
  EXPECT_TRUE(IsOutermostHookCall(&evaluate_outer));
  EnterEvaluateHookDepth(&evaluate_inner);
  EXPECT_FALSE(IsOutermostHookCall(&evaluate_inner));
  EXPECT_EQ(2, GetEvaluateHookDepth());

  LeaveEvaluateHookDepth();
  LeaveEvaluateHookDepth();
  LeaveCreateHookDepth();
  LeaveCreateHookDepth();
  EXPECT_EQ(0, GetCreateHookDepth());
  EXPECT_EQ(0, GetEvaluateHookDepth());

  uint8_t again = 0;
  EnterCreateHookDepth(&again);
  EXPECT_TRUE(IsOutermostHookCall(&again)) << "after the depth unwound, the next call is outermost again";
  LeaveCreateHookDepth();
}

TEST(ThreadState, LeaveWithoutEnterStaysAtZeroAndSetRestoresASavedDepth) {
  // A Leave without an Enter must stop at 0. At -1 the count would be off by one for each later
  // hook call on the thread.
  LeaveCreateHookDepth();
  LeaveEvaluateHookDepth();
  EXPECT_EQ(0, GetCreateHookDepth());
  EXPECT_EQ(0, GetEvaluateHookDepth());

  uint8_t flag = 0;
  // The saved depth is 0 and two Enters raise it to 2. Set goes back to 0 in one step, without
  // matching Leaves.
  const int32_t saved = GetEvaluateHookDepth();
  EnterEvaluateHookDepth(&flag);
  EnterEvaluateHookDepth(&flag);
  SetEvaluateHookDepth(saved);
  EXPECT_EQ(saved, GetEvaluateHookDepth());
  SetCreateHookDepth(3);
  EXPECT_EQ(3, GetCreateHookDepth());
  EXPECT_EQ(3, CurrentThreadState()->create_hook_depth);
  SetCreateHookDepth(0);
}

}  // namespace
