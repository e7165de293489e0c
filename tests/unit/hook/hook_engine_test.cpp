// The hook engine against the fixture DLL's hand-written prologues, under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/hook/hook_engine.h"
#include "tests/unit/hook/fixture_module.h"

namespace {

namespace hook = qvn::hook;
using qvnhooktest::FixtureFunction;
using qvnhooktest::LoadFixtureCopy;
using qvnhooktest::StartSpinningThread;

using IntFn = int (*)(int);
using WaitFn = int (*)(volatile int*);

constexpr long kInvalidBlock = 9;
constexpr long kInvalidData = 13;
constexpr long kNotSupported = 50;  // code branches back into the patched bytes
constexpr long kInvalidParameter = 87;
constexpr long kRetry = 1237;  // a thread would return into the patched bytes
constexpr long kInvalidOperation = 4317;
constexpr int kDetourMark = 7000000;

// Detours that add a mark to what the trampoline (the genuine function) returns.
IntFn g_trampolines[8];
template <int N>
int AddMark(int x) {
  return kDetourMark + g_trampolines[N](x);
}
constexpr IntFn kDetours[8] = {&AddMark<0>, &AddMark<1>, &AddMark<2>, &AddMark<3>,
                               &AddMark<4>, &AddMark<5>, &AddMark<6>, &AddMark<7>};

void** SlotOf(IntFn* slot) { return reinterpret_cast<void**>(slot); }
void* AsCode(IntFn fn) { return reinterpret_cast<void*>(fn); }

std::vector<uint8_t> FirstBytes(const void* code, size_t count = 16) {
  const auto* p = static_cast<const uint8_t*>(code);
  return std::vector<uint8_t>(p, p + count);
}

// True when the thread runs (its suspend count is 0).
bool IsRunning(HANDLE thread) {
  const DWORD previous = SuspendThread(thread);
  ResumeThread(thread);
  return previous == 0;
}

void StopAndClose(HANDLE thread, volatile LONG* stop) {
  *stop = 1;
  WaitForSingleObject(thread, 5000);
  CloseHandle(thread);
}

TEST(HookEngine, EveryFixturePrologueRunsThroughDetourAndTrampoline) {
  struct Case {
    const char* name;
    const char* hooked_body;  // for followed stubs: the code the stub leads to, hooked in its place
    int hooked_offset;        // where the patch goes, from the target or the hooked body
    const char* untouched;    // code a jump that is not followed leads to: it stays genuine
    std::vector<int> inputs;
  };
  const Case cases[] = {
      {"fx_rip_relative", nullptr, 0, nullptr, {0, 1, 2, 3}},
      {"fx_call_rel32", nullptr, 0, nullptr, {0, 5, -4}},
      {"fx_jcc_rel8", nullptr, 0, nullptr, {0, 3, -2}},
      // A jmp rel32 to a function of its own image: relocated, not followed.
      {"fx_jump_stub", nullptr, 0, "fx_stub_body", {0, 9}},
      {"fx_indirect_stub", "fx_indirect_body", 0, nullptr, {0, 9}},
      // The two-byte entry is followed back onto the long jump in the padding, which is patched.
      {"fx_hotpatched", nullptr, -5, "fx_hotpatch_body", {0, 9}},
      {"fx_spin", nullptr, 0, nullptr, {0, 41}},
  };
  constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);

  IntFn targets[kCases];
  std::vector<int> genuine[kCases];
  std::vector<uint8_t> stub_bytes[kCases];
  for (size_t i = 0; i < kCases; ++i) {
    targets[i] = FixtureFunction<IntFn>(fixture, cases[i].name);
    ASSERT_NE(targets[i], nullptr) << cases[i].name;
    for (int x : cases[i].inputs) genuine[i].push_back(targets[i](x));
    stub_bytes[i] = FirstBytes(AsCode(targets[i]));
    g_trampolines[i] = targets[i];
  }

  ASSERT_EQ(hook::TransactionBegin(), 0);
  for (size_t i = 0; i < kCases; ++i) ASSERT_EQ(hook::Attach(SlotOf(&g_trampolines[i]), AsCode(kDetours[i])), 0) << cases[i].name;
  ASSERT_EQ(hook::TransactionCommit(), 0);

  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].name);
    const IntFn named = cases[i].hooked_body ? FixtureFunction<IntFn>(fixture, cases[i].hooked_body) : targets[i];
    ASSERT_NE(named, nullptr);
    const IntFn body = reinterpret_cast<IntFn>(reinterpret_cast<uintptr_t>(named) + cases[i].hooked_offset);
    EXPECT_NE(g_trampolines[i], targets[i]);
    const int64_t distance = reinterpret_cast<intptr_t>(g_trampolines[i]) - reinterpret_cast<intptr_t>(body);
    EXPECT_LT(distance < 0 ? -distance : distance, int64_t{0x80000000}) << "trampoline beyond rel32 reach";
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(body), 0xE9);
    if (body != targets[i]) {
      EXPECT_EQ(FirstBytes(AsCode(targets[i])), stub_bytes[i]) << "the stub itself changed";
    }
    const IntFn untouched = cases[i].untouched ? FixtureFunction<IntFn>(fixture, cases[i].untouched) : nullptr;
    for (size_t k = 0; k < cases[i].inputs.size(); ++k) {
      const int x = cases[i].inputs[k];
      EXPECT_EQ(targets[i](x), kDetourMark + genuine[i][k]) << "x=" << x;
      EXPECT_EQ(g_trampolines[i](x), genuine[i][k]) << "x=" << x;
      EXPECT_EQ(body(x), kDetourMark + genuine[i][k]) << "x=" << x;
      if (untouched != nullptr) {
        EXPECT_EQ(untouched(x), genuine[i][k]) << "x=" << x << ": the jump's destination was hooked";
      }
    }
  }
}

TEST(HookEngine, SecondHookOnTheSameCodeChainsInFrontOfTheFirst) {
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  const IntFn target = FixtureFunction<IntFn>(fixture, "fx_spin");
  ASSERT_NE(target, nullptr);
  const std::vector<uint8_t> first_detour = FirstBytes(AsCode(kDetours[6]));

  g_trampolines[6] = target;
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(SlotOf(&g_trampolines[6]), AsCode(kDetours[6])), 0);
  ASSERT_EQ(hook::TransactionCommit(), 0);
  // The patched target now jumps to the first relay; the second hook must not follow that jump
  // into the first detour and patch it.
  g_trampolines[7] = target;
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(SlotOf(&g_trampolines[7]), AsCode(kDetours[7])), 0);
  ASSERT_EQ(hook::TransactionCommit(), 0);

  EXPECT_EQ(FirstBytes(AsCode(kDetours[6])), first_detour);
  EXPECT_EQ(target(4), 2 * kDetourMark + 5);
  EXPECT_EQ(g_trampolines[7](4), kDetourMark + 5);
  EXPECT_EQ(g_trampolines[6](4), 5);
}

TEST(HookEngine, FunctionShorterThanThePatchIsRefusedAndNothingChanges) {
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  const IntFn target = FixtureFunction<IntFn>(fixture, "fx_too_short");
  ASSERT_NE(target, nullptr);
  const std::vector<uint8_t> before = FirstBytes(AsCode(target));
  IntFn slot = target;

  ASSERT_EQ(hook::TransactionBegin(), 0);
  EXPECT_EQ(hook::Attach(SlotOf(&slot), AsCode(kDetours[0])), kInvalidBlock);
  EXPECT_EQ(hook::TransactionCommit(), kInvalidBlock);

  EXPECT_EQ(slot, target);
  EXPECT_EQ(FirstBytes(AsCode(target)), before);
  EXPECT_EQ(target(1), 0);
  // The failed transaction is over.
  ASSERT_EQ(hook::TransactionBegin(), 0);
  EXPECT_EQ(hook::TransactionAbort(), 0);
}

TEST(HookEngine, OnePendingTransactionOwnedByTheThreadThatBeganIt) {
  ASSERT_EQ(hook::TransactionBegin(), 0);
  EXPECT_EQ(hook::TransactionBegin(), kInvalidOperation);

  long from_other[5] = {};
  std::thread([&] {
    void* slot = reinterpret_cast<void*>(&Sleep);
    from_other[0] = hook::TransactionBegin();
    from_other[1] = hook::Attach(&slot, reinterpret_cast<void*>(&SleepEx));
    from_other[2] = hook::UpdateThread(GetCurrentThread());
    from_other[3] = hook::TransactionCommit();
    from_other[4] = hook::TransactionAbort();
  }).join();
  for (long result : from_other) EXPECT_EQ(result, kInvalidOperation);

  EXPECT_EQ(hook::TransactionAbort(), 0);
  EXPECT_EQ(hook::TransactionCommit(), kInvalidOperation);
  EXPECT_EQ(hook::TransactionAbort(), kInvalidOperation);
  EXPECT_EQ(hook::UpdateThread(GetCurrentThread()), kInvalidOperation);
}

TEST(HookEngine, EnrollingTheCallingThreadIsANoOp) {
  HANDLE own = OpenThread(THREAD_ALL_ACCESS, FALSE, GetCurrentThreadId());
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(hook::TransactionBegin(), 0);
  EXPECT_EQ(hook::UpdateThread(GetCurrentThread()), 0);
  EXPECT_EQ(hook::UpdateThread(own), 0);
  // Had either suspended this thread, the test would not get here.
  EXPECT_EQ(hook::TransactionCommit(), 0);
  CloseHandle(own);
}

TEST(HookEngine, AFailedStepFailsTheCommitAndChangesNothing) {
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  const IntFn spin = FixtureFunction<IntFn>(fixture, "fx_spin");
  const IntFn stub = FixtureFunction<IntFn>(fixture, "fx_indirect_stub");
  const IntFn body = FixtureFunction<IntFn>(fixture, "fx_indirect_body");
  const std::vector<uint8_t> spin_before = FirstBytes(AsCode(spin));
  const std::vector<uint8_t> body_before = FirstBytes(AsCode(body));

  {
    SCOPED_TRACE("null slot");
    ASSERT_EQ(hook::TransactionBegin(), 0);
    EXPECT_EQ(hook::Attach(nullptr, AsCode(kDetours[0])), kInvalidParameter);
    EXPECT_EQ(hook::TransactionCommit(), kInvalidParameter);
  }
  {
    SCOPED_TRACE("attach after a thread was enrolled");
    volatile LONG stop = 0;
    HANDLE thread = StartSpinningThread(&stop);
    IntFn slot = spin;
    ASSERT_EQ(hook::TransactionBegin(), 0);
    ASSERT_EQ(hook::UpdateThread(thread), 0);
    EXPECT_EQ(hook::Attach(SlotOf(&slot), AsCode(kDetours[0])), kInvalidOperation);
    EXPECT_EQ(hook::TransactionCommit(), kInvalidOperation);
    EXPECT_EQ(slot, spin);
    EXPECT_TRUE(IsRunning(thread));
    StopAndClose(thread, &stop);
  }
  {
    SCOPED_TRACE("one target twice (through its stub and directly)");
    IntFn first = stub;
    IntFn second = body;
    ASSERT_EQ(hook::TransactionBegin(), 0);
    EXPECT_EQ(hook::Attach(SlotOf(&first), AsCode(kDetours[0])), 0);
    EXPECT_EQ(hook::Attach(SlotOf(&second), AsCode(kDetours[1])), kInvalidOperation);
    EXPECT_EQ(hook::TransactionCommit(), kInvalidOperation);
    EXPECT_EQ(first, stub);
    EXPECT_EQ(second, body);
  }
  EXPECT_EQ(FirstBytes(AsCode(spin)), spin_before);
  EXPECT_EQ(FirstBytes(AsCode(body)), body_before);
  EXPECT_EQ(stub(1), 513);
}

// Attaches four fixture functions of a fresh copy and enrols one spinning thread; the caller then
// ends the transaction some way other than a successful commit, and Check proves nothing changed.
class UncommittedTransaction : public ::testing::Test {
 protected:
  static constexpr const char* kNames[4] = {"fx_rip_relative", "fx_call_rel32", "fx_jcc_rel8", "fx_spin"};

  void SetUp() override {
    fixture_ = LoadFixtureCopy();
    ASSERT_NE(fixture_, nullptr);
    for (int i = 0; i < 4; ++i) {
      targets_[i] = FixtureFunction<IntFn>(fixture_, kNames[i]);
      ASSERT_NE(targets_[i], nullptr);
      before_[i] = FirstBytes(AsCode(targets_[i]));
      results_[i] = targets_[i](2);
      slots_[i] = targets_[i];
    }
    thread_ = StartSpinningThread(&stop_);
    ASSERT_EQ(hook::TransactionBegin(), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(hook::Attach(SlotOf(&slots_[i]), AsCode(kDetours[i])), 0);
    ASSERT_EQ(hook::UpdateThread(thread_), 0);
  }

  void TearDown() override { StopAndClose(thread_, &stop_); }

  void CheckNothingChanged() {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(kNames[i]);
      EXPECT_EQ(slots_[i], targets_[i]);
      EXPECT_EQ(FirstBytes(AsCode(targets_[i])), before_[i]);
      EXPECT_EQ(targets_[i](2), results_[i]);
    }
    EXPECT_TRUE(IsRunning(thread_));
  }

  // The same functions can still be hooked, in one new transaction.
  void CheckHookableAgain() {
    for (int i = 0; i < 4; ++i) g_trampolines[i] = targets_[i];
    ASSERT_EQ(hook::TransactionBegin(), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(hook::Attach(SlotOf(&g_trampolines[i]), AsCode(kDetours[i])), 0);
    ASSERT_EQ(hook::TransactionCommit(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(targets_[i](2), kDetourMark + results_[i]) << kNames[i];
  }

  HMODULE fixture_ = nullptr;
  IntFn targets_[4] = {};
  IntFn slots_[4] = {};
  std::vector<uint8_t> before_[4];
  int results_[4] = {};
  volatile LONG stop_ = 0;
  HANDLE thread_ = nullptr;
};

TEST_F(UncommittedTransaction, AbortRestoresEverySlotAndByte) {
  EXPECT_EQ(hook::TransactionAbort(), 0);
  CheckNothingChanged();
  CheckHookableAgain();
}

TEST_F(UncommittedTransaction, FailedPatchWriteUndoesTheWritesBeforeIt) {
  constexpr long kAccessDenied = 5;
  hook::testing::FailPatchWriteAt(2, kAccessDenied);
  EXPECT_EQ(hook::TransactionCommit(), kAccessDenied);
  CheckNothingChanged();
  CheckHookableAgain();
}

TEST(HookEngine, EnrolledThreadsInsideMovedBytesContinueInTheTrampoline) {
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  const IntFn target = FixtureFunction<IntFn>(fixture, "fx_jcc_rel8");
  ASSERT_NE(target, nullptr);
  const uint64_t base = reinterpret_cast<uint64_t>(target);
  // fx_jcc_rel8 moves test (0), jz rel8 (2, widened to 6 bytes) and lea (4, at 8 in the copy);
  // its ret at 7 is not moved.
  struct Placement {
    uint64_t offset;
    bool moved;
    uint64_t trampoline_offset;
  };
  const Placement placements[] = {{0, true, 0}, {2, true, 2}, {4, true, 8}, {7, false, 0}};
  constexpr size_t kThreads = sizeof(placements) / sizeof(placements[0]);

  // Parked threads, each made to look as if suspended at one offset of the target.
  volatile LONG stop = 0;
  HANDLE threads[kThreads];
  alignas(16) CONTEXT saved[kThreads];
  for (size_t i = 0; i < kThreads; ++i) {
    threads[i] = StartSpinningThread(&stop);
    ASSERT_NE(SuspendThread(threads[i]), static_cast<DWORD>(-1));
    saved[i].ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(GetThreadContext(threads[i], &saved[i]));
    alignas(16) CONTEXT placed = saved[i];
    placed.Rip = base + placements[i].offset;
    ASSERT_TRUE(SetThreadContext(threads[i], &placed));
  }

  IntFn slot = target;
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(SlotOf(&slot), AsCode(kDetours[0])), 0);
  for (HANDLE thread : threads) ASSERT_EQ(hook::UpdateThread(thread), 0);
  ASSERT_EQ(hook::TransactionCommit(), 0);

  const uint64_t trampoline = reinterpret_cast<uint64_t>(slot);
  for (size_t i = 0; i < kThreads; ++i) {
    alignas(16) CONTEXT now;
    now.ContextFlags = CONTEXT_CONTROL;
    ASSERT_TRUE(GetThreadContext(threads[i], &now));
    const uint64_t expected =
        placements[i].moved ? trampoline + placements[i].trampoline_offset : base + placements[i].offset;
    EXPECT_EQ(now.Rip, expected) << "thread at offset " << placements[i].offset;
  }
  for (size_t i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(SetThreadContext(threads[i], &saved[i]));
    ResumeThread(threads[i]);
  }
  for (HANDLE thread : threads) StopAndClose(thread, &stop);
}

// The last enrolled thread's context cannot be set (its handle lacks THREAD_SET_CONTEXT): the
// commit fails after the first thread was moved into the trampoline, and the undo must put that
// thread back where it was, as well as the patch and the slot.
TEST(HookEngine, FailedThreadMoveUndoesTheThreadsAlreadyMoved) {
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  const IntFn target = FixtureFunction<IntFn>(fixture, "fx_spin");
  ASSERT_NE(target, nullptr);
  const std::vector<uint8_t> before = FirstBytes(AsCode(target));
  const uint64_t base = reinterpret_cast<uint64_t>(target);
  const uint64_t offsets[2] = {1, 3};  // mov ebx, ecx and lea eax, [rbx+1]: both moved

  volatile LONG stop = 0;
  HANDLE threads[2];
  alignas(16) CONTEXT saved[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = StartSpinningThread(&stop);
    ASSERT_NE(SuspendThread(threads[i]), static_cast<DWORD>(-1));
    saved[i].ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(GetThreadContext(threads[i], &saved[i]));
    alignas(16) CONTEXT placed = saved[i];
    placed.Rip = base + offsets[i];
    ASSERT_TRUE(SetThreadContext(threads[i], &placed));
  }
  HANDLE restricted = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                 GetThreadId(threads[1]));
  ASSERT_NE(restricted, nullptr);

  IntFn slot = target;
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(SlotOf(&slot), AsCode(kDetours[0])), 0);
  ASSERT_EQ(hook::UpdateThread(threads[0]), 0);
  ASSERT_EQ(hook::UpdateThread(restricted), 0);
  EXPECT_EQ(hook::TransactionCommit(), long{ERROR_ACCESS_DENIED});

  EXPECT_EQ(slot, target);
  EXPECT_EQ(FirstBytes(AsCode(target)), before);
  for (int i = 0; i < 2; ++i) {
    alignas(16) CONTEXT now;
    now.ContextFlags = CONTEXT_CONTROL;
    ASSERT_TRUE(GetThreadContext(threads[i], &now));
    EXPECT_EQ(now.Rip, base + offsets[i]) << "thread " << i;
    EXPECT_FALSE(IsRunning(threads[i])) << "thread " << i << " was resumed more often than it was suspended";
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SetThreadContext(threads[i], &saved[i]));
    ResumeThread(threads[i]);
  }
  CloseHandle(restricted);
  for (HANDLE thread : threads) StopAndClose(thread, &stop);
}

TEST(HookEngine, ThreadBetweenInstructionBoundariesFailsTheCommit) {
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  const IntFn target = FixtureFunction<IntFn>(fixture, "fx_spin");
  const std::vector<uint8_t> before = FirstBytes(AsCode(target));
  volatile LONG stop = 0;
  HANDLE thread = StartSpinningThread(&stop);
  ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
  alignas(16) CONTEXT saved;
  saved.ContextFlags = CONTEXT_FULL;
  ASSERT_TRUE(GetThreadContext(thread, &saved));
  alignas(16) CONTEXT placed = saved;
  placed.Rip = reinterpret_cast<uint64_t>(target) + 2;  // inside `mov ebx, ecx` (offsets 1..2)
  ASSERT_TRUE(SetThreadContext(thread, &placed));

  IntFn slot = target;
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(SlotOf(&slot), AsCode(kDetours[0])), 0);
  ASSERT_EQ(hook::UpdateThread(thread), 0);
  EXPECT_EQ(hook::TransactionCommit(), kInvalidData);
  EXPECT_EQ(slot, target);
  EXPECT_EQ(FirstBytes(AsCode(target)), before);

  ASSERT_TRUE(SetThreadContext(thread, &saved));
  ResumeThread(thread);
  StopAndClose(thread, &stop);
}

// Hand-assembled code in an executable allocation of its own, outside any image. Hooks are never
// removed, so every use takes a fresh one; the allocations live as long as the process.
uint8_t* PlaceCode(const std::vector<uint8_t>& bytes) {
  auto* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  if (code == nullptr) return nullptr;
  std::memset(code, 0xCC, 4096);
  std::memcpy(code, bytes.data(), bytes.size());
  FlushInstructionCache(GetCurrentProcess(), code, bytes.size());
  return code;
}

// The shape of fx_loop_long_head (taking (n, base), returning base + 3n): the entry jumps onto
// the loop head at 8, itself a long jump to the check at 15; the loop body is at 5.
const std::vector<uint8_t> kLoopLongHeadCode = {
    0xE9, 0x03, 0x00, 0x00, 0x00,  // 0: jmp 8
    0x83, 0xC2, 0x03,              // 5: add edx, 3
    0xE9, 0x02, 0x00, 0x00, 0x00,  // 8: jmp 15 (the loop head)
    0xCC, 0xCC,                    //
    0x83, 0xE9, 0x01,              // 15: sub ecx, 1
    0x79, 0xF1,                    // 18: jns 5
    0x89, 0xD0,                    // 20: mov eax, edx
    0xC3,                          // 22: ret
};

using LoopFn = int (*)(int, int);
LoopFn g_loop_trampolines[5];
volatile LONG g_loop_entries[5];
template <int N>
int CountLoopEntry(int n, int base) {
  InterlockedIncrement(&g_loop_entries[N]);
  return g_loop_trampolines[N](n, base);
}
constexpr LoopFn kLoopDetours[5] = {&CountLoopEntry<0>, &CountLoopEntry<1>, &CountLoopEntry<2>, &CountLoopEntry<3>,
                                    &CountLoopEntry<4>};

// A leading jump that lands inside its own code is no stub: hooked at its target, the detour
// would run on every loop check, n + 1 times per call (nested, since the trampoline's loop runs
// back into the patched check).
TEST(HookEngine, LeadingJumpIntoTheFunctionsOwnLoopIsNotFollowed) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>* code;  // placed in executable memory outside any image; else `name`
    long result;                       // of Attach and of the commit
  };
  const Case cases[] = {
      {"fx_loop_start", nullptr, kInvalidBlock},  // short jump at the entry: its loop head is at offset 2
      {"fx_loop_near", nullptr, 0},               // jmp rel32 at the entry: relocated
      {"fx_loop_after_setup", nullptr, 0},        // short jump completing the patched bytes: relocated
      {"fx_loop_long_head", nullptr, 0},          // jmp rel32 onto a long jump of its own image
      {"loop head in memory outside any image", &kLoopLongHeadCode, 0},
  };
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  for (int i = 0; i < 5; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const LoopFn target = c.code ? reinterpret_cast<LoopFn>(PlaceCode(*c.code)) : FixtureFunction<LoopFn>(fixture, c.name);
    ASSERT_NE(target, nullptr);
    // Where the loop head lies (code and fixture alike: the entry is a jmp rel32 onto it).
    const auto* head = reinterpret_cast<const uint8_t*>(target) + 8;
    const std::vector<uint8_t> head_before = FirstBytes(head, 5);
    const std::vector<uint8_t> before = FirstBytes(reinterpret_cast<void*>(target));
    g_loop_trampolines[i] = target;
    ASSERT_EQ(hook::TransactionBegin(), 0);
    EXPECT_EQ(hook::Attach(reinterpret_cast<void**>(&g_loop_trampolines[i]), reinterpret_cast<void*>(kLoopDetours[i])),
              c.result);
    EXPECT_EQ(hook::TransactionCommit(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(*reinterpret_cast<const uint8_t*>(target), 0xE9);
      EXPECT_NE(g_loop_trampolines[i], target);
      if (c.code != nullptr || std::string(c.name) == "fx_loop_long_head") {
        EXPECT_EQ(FirstBytes(head, 5), head_before) << "the loop head was patched";
      }
    } else {
      EXPECT_EQ(g_loop_trampolines[i], target);
      EXPECT_EQ(FirstBytes(reinterpret_cast<void*>(target)), before);
    }
    for (int n : {3, 1000}) {
      g_loop_entries[i] = 0;
      EXPECT_EQ(target(n, 11), 11 + 3 * n) << "n=" << n;
      EXPECT_EQ(g_loop_entries[i], c.result == 0 ? 1 : 0) << "detour entries for one call, n=" << n;
      EXPECT_EQ(g_loop_trampolines[i](n, 11), 11 + 3 * n) << "n=" << n;
      EXPECT_EQ(g_loop_entries[i], c.result == 0 ? 1 : 0) << "the trampoline entered the detour, n=" << n;
    }
  }
}

// A jmp rel32 in memory outside any image: nothing says where its function ends, so it is the
// function's first instruction and is relocated; the code it jumps to stays as it was.
TEST(HookEngine, LongJumpOutsideAnyImageIsRelocatedNotFollowed) {
  const std::vector<uint8_t> bytes = {
      0xE9, 0x0B, 0x00, 0x00, 0x00,                                // 0: jmp 16
      0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,  //
      0x8D, 0x41, 0x01,                                            // 16: lea eax, [rcx+1]
      0xC3,                                                        // 19: ret
  };
  uint8_t* code = PlaceCode(bytes);
  ASSERT_NE(code, nullptr);
  const IntFn stub = reinterpret_cast<IntFn>(code);
  const IntFn body = reinterpret_cast<IntFn>(code + 16);
  const std::vector<uint8_t> body_before = FirstBytes(code + 16, 4);

  g_trampolines[4] = stub;
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(SlotOf(&g_trampolines[4]), AsCode(kDetours[4])), 0);
  ASSERT_EQ(hook::TransactionCommit(), 0);

  EXPECT_EQ(FirstBytes(code + 16, 4), body_before) << "the jump was followed";
  EXPECT_NE(g_trampolines[4], stub);
  EXPECT_EQ(stub(4), kDetourMark + 5);
  EXPECT_EQ(g_trampolines[4](4), 5);
  EXPECT_EQ(body(4), 5);
}

// Later code of the function branches back into the bytes the patch would take: patched, a loop
// whose head is the entry would run the detour once per iteration, and a jump into the middle
// would land inside the patch. Refused, and nothing changes.
TEST(HookEngine, CodeThatBranchesBackIntoThePatchedBytesIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // (n, base) -> base + 3n for n >= 1
  };
  const Case cases[] = {
      {"loop whose head is the entry",
       {
           0x83, 0xC2, 0x03,  // 0: add edx, 3
           0x83, 0xE9, 0x01,  // 3: sub ecx, 1
           0x7F, 0xF8,        // 6: jg 0
           0x89, 0xD0,        // 8: mov eax, edx
           0xC3,              // 10: ret
       }},
      {"jump into the middle of the patched bytes",
       {
           0x89, 0xD0,        // 0: mov eax, edx
           0x83, 0xC0, 0x03,  // 2: add eax, 3
           0x83, 0xE9, 0x01,  // 5: sub ecx, 1
           0x7E, 0x02,        // 8: jle 12
           0xEB, 0xF6,        // 10: jmp 2
           0xC3,              // 12: ret
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* code = PlaceCode(c.bytes);
    ASSERT_NE(code, nullptr);
    const LoopFn target = reinterpret_cast<LoopFn>(code);
    LoopFn slot = target;
    ASSERT_EQ(hook::TransactionBegin(), 0);
    const long attached = hook::Attach(reinterpret_cast<void**>(&slot), reinterpret_cast<void*>(kLoopDetours[0]));
    EXPECT_EQ(attached, kNotSupported);
    // A commit of an accepted attach would patch code that cannot run patched.
    EXPECT_EQ(attached == 0 ? hook::TransactionAbort() : hook::TransactionCommit(),
              attached == 0 ? 0 : kNotSupported);
    EXPECT_EQ(slot, target);
    EXPECT_EQ(FirstBytes(code, c.bytes.size()), c.bytes);
    EXPECT_EQ(target(3, 11), 20);
  }
}

// A thread parked inside a call made from the bytes the patch would overwrite: its return address
// lies inside them. The commit must wait for that call to return, so it writes nothing and asks
// for a retry; once the thread is out, the same hook commits.
//   target (x, park): push rbx; call rdx; lea eax, [rax+1]; pop rbx; ret  -> park() + 1
//   park thunk:       sub rsp, 40; call [rip+cell]; add rsp, 40; ret      (aligns the stack, gives
//                     the C++ function its home area)
using CallFn = int (*)(int, void*);
HANDLE g_parked_event;
HANDLE g_release_event;
int Park() {
  SetEvent(g_parked_event);
  WaitForSingleObject(g_release_event, INFINITE);
  return 41;
}

CallFn g_call_trampoline;
volatile LONG g_call_entries;
int CountCallEntry(int x, void* park) {
  InterlockedIncrement(&g_call_entries);
  return kDetourMark + g_call_trampoline(x, park);
}

struct ParkedCall {
  CallFn target;
  void* park;
  int result;
};
DWORD WINAPI CallTargetAndPark(void* argument) {
  auto* call = static_cast<ParkedCall*>(argument);
  call->result = call->target(0, call->park);
  return 0;
}

TEST(HookEngine, ThreadInsideACallFromThePatchedBytesMakesTheCommitRetry) {
  std::vector<uint8_t> bytes = {
      0x53,              // 0: push rbx
      0xFF, 0xD2,        // 1: call rdx (returns to 3, inside the 6 moved bytes)
      0x8D, 0x40, 0x01,  // 3: lea eax, [rax+1]
      0x5B,              // 6: pop rbx
      0xC3,              // 7: ret
  };
  bytes.resize(64, 0xCC);
  const std::vector<uint8_t> thunk = {
      0x48, 0x83, 0xEC, 0x28,              // 64: sub rsp, 40
      0xFF, 0x15, 0x06, 0x00, 0x00, 0x00,  // 68: call [rip+6] (the cell at 80)
      0x48, 0x83, 0xC4, 0x28,              // 74: add rsp, 40
      0xC3, 0xCC,                          // 78: ret
  };
  bytes.insert(bytes.end(), thunk.begin(), thunk.end());
  int (*const park)() = &Park;
  const auto* park_bytes = reinterpret_cast<const uint8_t*>(&park);
  bytes.insert(bytes.end(), park_bytes, park_bytes + sizeof(park));
  uint8_t* code = PlaceCode(bytes);
  ASSERT_NE(code, nullptr);
  const std::vector<uint8_t> before = FirstBytes(code, 8);

  g_parked_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_release_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(g_parked_event != nullptr && g_release_event != nullptr);
  ParkedCall call{reinterpret_cast<CallFn>(code), code + 64, 0};
  HANDLE thread = CreateThread(nullptr, 0, &CallTargetAndPark, &call, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(g_parked_event, 10000), WAIT_OBJECT_0);

  g_call_trampoline = call.target;
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(reinterpret_cast<void**>(&g_call_trampoline), reinterpret_cast<void*>(&CountCallEntry)), 0);
  ASSERT_EQ(hook::UpdateThread(thread), 0);
  const long committed = hook::TransactionCommit();
  EXPECT_EQ(committed, kRetry);
  EXPECT_TRUE(IsRunning(thread));
  if (committed == 0) {
    // The parked call would return into the patch: the thread must not run on.
    TerminateThread(thread, 1);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    return;
  }
  EXPECT_EQ(g_call_trampoline, call.target);
  EXPECT_EQ(FirstBytes(code, 8), before);

  SetEvent(g_release_event);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(call.result, 42);

  // The call has returned: the retry commits, and the detour runs once per call.
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(reinterpret_cast<void**>(&g_call_trampoline), reinterpret_cast<void*>(&CountCallEntry)), 0);
  ASSERT_EQ(hook::TransactionCommit(), 0);
  g_call_entries = 0;
  EXPECT_EQ(call.target(0, code + 64), kDetourMark + 42);
  EXPECT_EQ(g_call_entries, 1);
  CloseHandle(g_parked_event);
  CloseHandle(g_release_event);
}

bool IsLoaded(const std::wstring& path) { return GetModuleHandleW(path.c_str()) != nullptr; }

std::wstring PathOf(HMODULE module) {
  wchar_t path[MAX_PATH];
  return std::wstring(path, GetModuleFileNameW(module, path, MAX_PATH));
}

// A stub in one module whose pointer leads into another: the hook patches the other module's
// code, so that module keeps a reference once the hook commits, and gets it back when not.
TEST(HookEngine, StubIntoAnotherModuleHoldsThatModuleOnlyOnceCommitted) {
  HMODULE holder = LoadFixtureCopy();
  ASSERT_NE(holder, nullptr);
  void** cell = reinterpret_cast<void**>(GetProcAddress(holder, "fx_indirect_cell"));
  const IntFn stub = FixtureFunction<IntFn>(holder, "fx_indirect_stub");
  ASSERT_TRUE(cell != nullptr && stub != nullptr);
  void* const own_body = *cell;

  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "aborted");
    HMODULE other = LoadFixtureCopy();  // the test's one reference
    ASSERT_NE(other, nullptr);
    const std::wstring path = PathOf(other);
    const IntFn body = FixtureFunction<IntFn>(other, "fx_spin");
    ASSERT_NE(body, nullptr);
    *cell = reinterpret_cast<void*>(body);
    const std::vector<uint8_t> stub_before = FirstBytes(AsCode(stub));

    g_trampolines[commit] = stub;
    ASSERT_EQ(hook::TransactionBegin(), 0);
    ASSERT_EQ(hook::Attach(SlotOf(&g_trampolines[commit]), AsCode(kDetours[commit])), 0);
    ASSERT_EQ(commit ? hook::TransactionCommit() : hook::TransactionAbort(), 0);
    EXPECT_EQ(FirstBytes(AsCode(stub)), stub_before) << "the stub itself changed";
    FreeLibrary(other);

    if (commit) {
      ASSERT_TRUE(IsLoaded(path)) << "the hooked code's module was unloaded";
      EXPECT_EQ(stub(4), kDetourMark + 5);
      EXPECT_EQ(body(4), kDetourMark + 5);
      EXPECT_EQ(g_trampolines[commit](4), 5);
    } else {
      EXPECT_FALSE(IsLoaded(path)) << "the aborted attach kept its reference";
      *cell = own_body;
    }
  }
}

WaitFn g_wait_trampoline;
int WaitDetour(volatile int* flag) { return kDetourMark + g_wait_trampoline(flag); }

struct WaitRun {
  WaitFn target;
  volatile int flag;
  int first;
  int second;
};

DWORD WINAPI WaitTwice(void* argument) {
  auto* run = static_cast<WaitRun*>(argument);
  run->first = run->target(&run->flag);   // spins on the target's first instructions
  run->second = run->target(&run->flag);  // a fresh call, after the commit
  return 0;
}

// Suspends `thread` at a moment its next instruction is `at`: true once it is held there, false
// when it did not come there within the budget (it then runs on).
bool SuspendAtInstruction(HANDLE thread, const void* at, DWORD budget_ms) {
  const ULONGLONG deadline = GetTickCount64() + budget_ms;
  do {
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(thread, &context) && context.Rip == reinterpret_cast<DWORD64>(at)) return true;
    ResumeThread(thread);
    SwitchToThread();
  } while (GetTickCount64() < deadline);
  return false;
}

// The interrupted call was already inside the genuine code: it is moved into the trampoline and
// finishes there, without the detour; the thread's next call goes through the detour. The thread
// is held at each instruction of the moved loop in turn (mov, test, jz at offsets 0, 2 and 4), so
// the commit meets it exactly there. A suspension seldom lands on the mov right after the taken
// jump, so for offset 0 the thread held at the jz (whose jump leads there) is set there, a place
// from which the loop reloads everything it reads.
TEST(HookEngine, ThreadSpinningOnTheFirstInstructionFinishesThatCallInTheTrampoline) {
  for (int offset : {0, 2, 4}) {
    SCOPED_TRACE(offset);
    HMODULE fixture = LoadFixtureCopy();
    ASSERT_NE(fixture, nullptr);
    WaitRun run{};
    run.target = FixtureFunction<WaitFn>(fixture, "fx_wait_flag");
    ASSERT_NE(run.target, nullptr);
    g_wait_trampoline = run.target;
    HANDLE thread = CreateThread(nullptr, 0, &WaitTwice, &run, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const char* const loop = reinterpret_cast<const char*>(run.target);
    bool held = SuspendAtInstruction(thread, loop + (offset == 0 ? 4 : offset), 10000);
    if (held && offset == 0) {
      CONTEXT context{};
      context.ContextFlags = CONTEXT_CONTROL;
      held = GetThreadContext(thread, &context) != 0;
      context.Rip = reinterpret_cast<DWORD64>(loop);
      held = held && SetThreadContext(thread, &context) != 0;
    }
    if (!held) {
      run.flag = 5;
      WaitForSingleObject(thread, 10000);
      CloseHandle(thread);
      FAIL() << "the thread never stood at the loop's instruction";
    }

    ASSERT_EQ(hook::TransactionBegin(), 0);
    ASSERT_EQ(hook::Attach(reinterpret_cast<void**>(&g_wait_trampoline), reinterpret_cast<void*>(&WaitDetour)), 0);
    ASSERT_EQ(hook::UpdateThread(thread), 0);
    ASSERT_EQ(hook::TransactionCommit(), 0);
    ResumeThread(thread);  // the engine's own suspension is over; this ends the test's

    run.flag = 5;
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(run.first, 5);
    EXPECT_EQ(run.second, kDetourMark + 5);
  }
}

struct Hammer {
  IntFn target;
  int input;
  volatile LONG* stop;
  volatile LONG saw_detour;
  std::atomic<int>* calling;  // threads that made their first call
  HANDLE all_calling;         // set by the last of them
  int threads;
};

DWORD WINAPI HammerUntilDetoured(void* argument) {
  auto* hammer = static_cast<Hammer*>(argument);
  bool first = true;
  while (*hammer->stop == 0) {
    const int result = hammer->target(hammer->input);
    if (first && hammer->calling->fetch_add(1) + 1 == hammer->threads) SetEvent(hammer->all_calling);
    first = false;
    if (result == kDetourMark + hammer->input + 1) {
      hammer->saw_detour = 1;
      return 0;
    }
    if (result != hammer->input + 1) return 1;
  }
  return 2;
}

TEST(HookEngine, CommitWithManyEnrolledThreadsCallingTheTarget) {
  constexpr int kThreads = 128;
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  const IntFn target = FixtureFunction<IntFn>(fixture, "fx_spin");
  ASSERT_NE(target, nullptr);
  volatile LONG stop = 0;
  std::atomic<int> calling{0};
  HANDLE all_calling = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<Hammer> hammers(kThreads);
  std::vector<HANDLE> threads(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    hammers[i] = Hammer{target, i, &stop, 0, &calling, all_calling, kThreads};
    threads[i] = CreateThread(nullptr, 0, &HammerUntilDetoured, &hammers[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  // The commit comes while every thread is calling the target.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(all_calling, 30000));
  CloseHandle(all_calling);

  g_trampolines[5] = target;
  ASSERT_EQ(hook::TransactionBegin(), 0);
  ASSERT_EQ(hook::Attach(SlotOf(&g_trampolines[5]), AsCode(kDetours[5])), 0);
  for (HANDLE thread : threads) ASSERT_EQ(hook::UpdateThread(thread), 0);
  ASSERT_EQ(hook::TransactionCommit(), 0);

  int detoured = 0;
  for (int i = 0; i < kThreads; ++i) {
    const bool ended = WaitForSingleObject(threads[i], 10000) == WAIT_OBJECT_0;
    DWORD code = 99;
    GetExitCodeThread(threads[i], &code);
    EXPECT_TRUE(ended && code == 0) << "thread " << i << " exit " << code;
    detoured += hammers[i].saw_detour;
  }
  stop = 1;
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
  }
  EXPECT_EQ(detoured, kThreads);
}

}  // namespace
