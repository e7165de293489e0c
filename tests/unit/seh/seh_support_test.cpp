// The guarded call and the call with a cleanup, under Wine: access violations, raised codes, C++
// throws, nesting, non-volatile registers, cleanups during unwinds and repeated stack overflows.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/seh/seh_support.h"
#include "platform/seh/stack_commit.h"

namespace {

using qvn::GuardedInvoke;
using qvn::InvokeWithCleanup;
using qvn::SehFault;

void WriteThroughNull() {
  // Both the pointer and its target are volatile, so the compiler cannot work out that the address
  // is null and has to emit the store that faults.
  volatile int* volatile target = nullptr;
  *target = 1;
}

void Raise(DWORD code, DWORD flags = 0) { RaiseException(code, flags, 0, nullptr); }

// The counter must outlive the guarded frames, since it is read after they are gone.
struct Counted {
  int* counter;
  ~Counted() { ++*counter; }
};

TEST(GuardedCall, CatchesEveryKindOfExceptionAndReportsItsCode) {
  struct Case {
    const char* name;
    void (*body)();
    uint32_t code;
  };
  // 0xE06D7363 raised by hand keeps its own number, while the real C++ throws are expected as
  // kCppExceptionCode. The non-continuable case shows that the guard leaves the failed body and
  // does not try to resume it.
  const Case cases[] = {
      {"access violation", [] { WriteThroughNull(); }, qvn::kAccessViolationCode},
      {"raised application code", [] { Raise(0xE0001234); }, 0xE0001234},
      {"raised non-continuable", [] { Raise(0xC0000094, EXCEPTION_NONCONTINUABLE); }, 0xC0000094},
      {"raised informational code", [] { Raise(0x40010005); }, 0x40010005},
      {"foreign C++ code", [] { Raise(0xE06D7363); }, 0xE06D7363},
      {"C++ runtime_error", [] { throw std::runtime_error("x"); }, qvn::kCppExceptionCode},
      {"C++ int", [] { throw 7; }, qvn::kCppExceptionCode},
  };
  for (const Case& c : cases) {
    SehFault fault{0x1111, reinterpret_cast<void*>(1)};
    EXPECT_FALSE(GuardedInvoke(c.body, &fault)) << c.name;
    EXPECT_EQ(c.code, fault.code) << c.name;
  }
  // The fault starts with junk because a normal return must clear both fields too; a caller can
  // then reuse one SehFault for several calls.
  SehFault fault{0x1111, reinterpret_cast<void*>(1)};
  int ran = 0;
  EXPECT_TRUE(GuardedInvoke([&] { ++ran; }, &fault));
  EXPECT_EQ(1, ran);
  EXPECT_EQ(0u, fault.code);
  EXPECT_EQ(nullptr, fault.address);
  EXPECT_FALSE(GuardedInvoke([] { WriteThroughNull(); })) << "a null fault pointer is allowed";
}

TEST(GuardedCall, KeepsTheLastErrorValueOfAThreadsFirstGuardedCall) {
  DWORD after = 0;
  // A new thread is needed because earlier tests may already have made this thread's first guarded
  // call. Preparing the stack could change the last-error value, and 77 must still be there
  // afterwards.
  std::thread([&] {
    SetLastError(77);
    GuardedInvoke([] {});  // the first guarded call on a thread also prepares its stack
    after = GetLastError();
  }).join();
  EXPECT_EQ(77u, after);
}

TEST(GuardedCall, AccessViolationReportsTheFaultingAddress) {
  SehFault fault;
  ASSERT_FALSE(GuardedInvoke(&WriteThroughNull, &fault));
  HMODULE owner = nullptr;
  // Here the second argument is an address, not a name, and the unchanged-refcount flag means that
  // there is no handle to release. The address has to be that of the faulting instruction: the
  // null that it wrote to belongs to no module.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(fault.address), &owner));
  EXPECT_EQ(GetModuleHandleW(nullptr), owner) << "the fault lies in this program's code";
}

TEST(GuardedCall, CppThrowUnwindsItsOwnFramesAndStopsAtTheGuard) {
  int destroyed = 0;
  SehFault fault;
  EXPECT_FALSE(GuardedInvoke(
      [&] {
        Counted outer{&destroyed};
        [&] {
          Counted inner{&destroyed};
          throw std::string("escapes");
        }();
      },
      &fault));
  EXPECT_EQ(qvn::kCppExceptionCode, fault.code);
  EXPECT_EQ(nullptr, fault.address);
  EXPECT_EQ(2, destroyed) << "C++ exceptions keep their own unwinding up to the guard";
  // A handler beyond the guard never sees it: reaching this line is the proof, and a C++ catch
  // here would have run instead if it had escaped.
  bool escaped = false;
  try {
    GuardedInvoke([] { throw 1; });
  } catch (...) {
    escaped = true;
  }
  EXPECT_FALSE(escaped);
}

TEST(GuardedCall, NestedGuardsCatchAtTheInnermostAndTheOuterGoesOn) {
  std::vector<std::string> trace;
  SehFault outer_fault, inner_fault, innermost_fault;
  const bool outer = GuardedInvoke(
      [&] {
        trace.push_back("outer");
        // The middle guard returns true: the fault ended at the innermost one, and the middle body
        // then ran to its end.
        EXPECT_TRUE(GuardedInvoke(
            [&] {
              EXPECT_FALSE(GuardedInvoke([&] { WriteThroughNull(); }, &innermost_fault));
              trace.push_back("after innermost");
            },
            &inner_fault));
        EXPECT_FALSE(GuardedInvoke([&] { Raise(0xE0000002); }, &inner_fault));
        trace.push_back("after inner");
        Raise(0xE0000003);
        trace.push_back("unreachable");
      },
      &outer_fault);
  EXPECT_FALSE(outer);
  EXPECT_EQ(qvn::kAccessViolationCode, innermost_fault.code);
  EXPECT_EQ(0xE0000002u, inner_fault.code);
  EXPECT_EQ(0xE0000003u, outer_fault.code);
  EXPECT_EQ((std::vector<std::string>{"outer", "after innermost", "after inner"}), trace);
}

// A body that changes every non-volatile register (its prologue saves them, as any callee's
// does) and then faults: after the guard, the caller's values must be intact.
__attribute__((noinline)) void ClobberNonVolatilesAndFault() {
  // The clobber list makes the compiler save these registers on entry. The exception leaves the
  // function before its closing code can restore them, so the saved values come back only through
  // the unwind.
  asm volatile(
      "movq $0x1111, %%rbx\n movq $0x2222, %%rsi\n movq $0x3333, %%rdi\n movq $0x4444, %%r12\n"
      "movq $0x5555, %%r13\n movq $0x6666, %%r14\n movq $0x7777, %%r15\n pxor %%xmm6, %%xmm6\n"
      "pxor %%xmm7, %%xmm7\n pxor %%xmm15, %%xmm15\n" ::
          : "rbx", "rsi", "rdi", "r12", "r13", "r14", "r15", "xmm6", "xmm7", "xmm15", "memory");
  Raise(0xE0000010);
}

__attribute__((noinline)) uint64_t Mix(uint64_t seed) {
  // The volatile read keeps the product from being computed at compile time; a constant would need
  // no register across the call. The multiplication wraps modulo 2^64.
  volatile uint64_t v = seed;
  return v * 0x9E3779B97F4A7C15ull;
}

TEST(GuardedCall, CallerRegistersSurviveACaughtException) {
  // Values live across the call, so the compiler keeps them in non-volatile registers.
  uint64_t a = Mix(1), b = Mix(2), c = Mix(3), d = Mix(4), e = Mix(5), f = Mix(6), g = Mix(7);
  // Shifting right by 20 leaves at most 44 bits. These values and x * 3 + y fit the 53-bit
  // precision of a double, so the sums can be compared exactly.
  double x = static_cast<double>(Mix(8) >> 20), y = static_cast<double>(Mix(9) >> 20);
  // Seven values match the seven integer registers that the clobbering body overwrites. The
  // different shifts make two swapped values visible, which a plain XOR would hide.
  const uint64_t expected = a ^ (b << 1) ^ (c << 2) ^ (d << 3) ^ (e << 4) ^ (f << 5) ^ (g << 6);
  const double expected_sum = x * 3 + y;
  SehFault fault;
  // GuardedCall with a captureless function is used here: a lambda capturing by reference would
  // put the values in memory, and their registers would no longer be tested.
  EXPECT_FALSE(qvn::GuardedCall([](void*) { ClobberNonVolatilesAndFault(); }, nullptr, &fault));
  EXPECT_EQ(0xE0000010u, fault.code);
  EXPECT_EQ(expected, a ^ (b << 1) ^ (c << 2) ^ (d << 3) ^ (e << 4) ^ (f << 5) ^ (g << 6));
  EXPECT_EQ(expected_sum, x * 3 + y);
}

TEST(CallWithCleanup, RunsTheCleanupOnceOnEveryWayOut) {
  struct Case {
    const char* name;
    void (*body)();
    bool caught;
    uint32_t code;
  };
  const Case cases[] = {
      {"normal return", [] {}, false, 0},
      {"access violation", [] { WriteThroughNull(); }, true, qvn::kAccessViolationCode},
      {"raised code", [] { Raise(0xE0000020); }, true, 0xE0000020},
      {"C++ throw", [] { throw std::runtime_error("y"); }, true, qvn::kCppExceptionCode},
  };
  for (const Case& c : cases) {
    std::vector<std::string> trace;
    SehFault fault;
    // InvokeWithCleanup does not stop an exception: the cleanup runs and the exception goes on to
    // the guard. That is why "after" is traced only in the row that returns normally.
    const bool returned = GuardedInvoke(
        [&] {
          InvokeWithCleanup(
              [&] {
                trace.push_back("body");
                c.body();
                trace.push_back("body end");
              },
              [&] { trace.push_back("cleanup"); });
          trace.push_back("after");
        },
        &fault);
    EXPECT_EQ(!c.caught, returned) << c.name;
    EXPECT_EQ(c.code, fault.code) << c.name;
    const std::vector<std::string> expected =
        c.caught ? std::vector<std::string>{"body", "cleanup"}
                 : std::vector<std::string>{"body", "body end", "cleanup", "after"};
    EXPECT_EQ(expected, trace) << c.name;
  }
}

TEST(CallWithCleanup, NestedCleanupsRunInnermostFirstBeforeTheGuardReturns) {
  std::vector<int> order;
  bool guard_returned = false;
  {
    const bool returned = GuardedInvoke([&] {
      InvokeWithCleanup(
          [&] {
            InvokeWithCleanup([&] { InvokeWithCleanup([&] { Raise(0xE0000030); }, [&] { order.push_back(3); }); },
                              [&] { order.push_back(2); });
          },
          [&] { order.push_back(1); });
    });
    guard_returned = true;
    EXPECT_FALSE(returned);
  }
  EXPECT_TRUE(guard_returned);
  EXPECT_EQ((std::vector<int>{3, 2, 1}), order);
}

TEST(CallWithCleanup, ACleanupThatFaultsRunsOnlyOnce) {
  int runs = 0;
  SehFault fault;
  // The body ends normally and the cleanup then faults while InvokeWithCleanup is still on the
  // stack. The unwind passes that frame again and must not start the cleanup a second time.
  EXPECT_FALSE(GuardedInvoke([&] { InvokeWithCleanup([] {}, [&] { ++runs; Raise(0xE0000040); }); }, &fault));
  EXPECT_EQ(0xE0000040u, fault.code);
  EXPECT_EQ(1, runs);
}

// Recursion the optimiser cannot flatten: every frame keeps a live buffer.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  // Counting up from 0, the depth does not get to -1 before the stack is used up; the line only
  // gives the recursion an end that the compiler can see.
  if (depth == -1) return 0;
  const int below = Recurse(depth + 1);
  // Reading the buffer after the call keeps the frame alive and rules out a tail call, which would
  // turn the recursion into a loop.
  return below + frame[0];
}

bool GuardPageBelowStackPointer() {
  volatile char marker = 0;
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(const_cast<char*>(&marker), &info, sizeof(info));
  // The walk starts at the lowest address of the stack's reservation and goes up one region at a
  // time until it reaches the local. The stack grows down, so the guard page lies somewhere in
  // that span.
  for (char* at = static_cast<char*>(info.AllocationBase); at < &marker;) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(at, &region, sizeof(region)) == 0) return false;
    if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD) != 0) return true;
    at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
  }
  return false;
}

TEST(GuardedCall, StackOverflowIsCaughtAgainAndAgainInOneThread) {
  std::vector<uint32_t> codes;
  std::vector<bool> guarded;
  // All three rounds have to share one thread, because an overflow uses up the guard page of its
  // own stack. If it were not put back, the next round would not end as a stack overflow.
  std::thread worker([&] {
    for (int round = 0; round < 3; ++round) {
      SehFault fault;
      GuardedInvoke([] { Recurse(0); }, &fault);
      codes.push_back(fault.code);
      guarded.push_back(GuardPageBelowStackPointer());
    }
  });
  worker.join();
  EXPECT_EQ((std::vector<uint32_t>{qvn::kStackOverflowCode, qvn::kStackOverflowCode, qvn::kStackOverflowCode}),
            codes);
  EXPECT_EQ((std::vector<bool>{true, true, true}), guarded) << "the guard page is back after every overflow";
}

// Whether a large frame may skip its stack probe: only when the committed stack reaches the whole
// frame below a stack pointer that lies on the stack the thread records.
TEST(StackCommit, CoversOnlyAFrameThatEndsAboveTheLimitOfTheRecordedStack) {
  // The stack grows down: the base is its upper end and the limit the lowest committed address. A
  // frame of 0x10000 bytes from 0x110000 ends at exactly 0x100000 and is covered; one more byte
  // ends at 0xFFFFF and is not.
  constexpr uintptr_t kBase = 0x200000, kLimit = 0x100000;
  struct Case {
    const char* name;
    uintptr_t stack_pointer;
    size_t bytes;
    bool covered;
  } cases[] = {
      {"far above the limit", 0x180000, 0x10000, true},
      {"ends exactly at the limit", 0x110000, 0x10000, true},
      {"one byte past the limit", 0x110000, 0x10001, false},
      {"at the limit", kLimit, 1, false},
      {"below the limit (another stack)", 0x0F0000, 0x10, false},
      {"above the base (another stack)", 0x300000, 0x10, false},
      {"at the base", kBase, 0x10000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.covered, qvn::StackCommitCovers(c.stack_pointer, kLimit, kBase, c.bytes)) << c.name;
  }
}

}  // namespace

// ---- The guarded call of one virtual-table slot ----

// An object called the way foreign code is: through its virtual table, by slot. What each method
// does is chosen by `behaviour`; the method records the arguments it received.
struct SlotTarget {
  enum Behaviour { kReturn, kAccessViolation, kRaise, kCppThrow, kOverflow };
  Behaviour behaviour = kReturn;
  uintptr_t got_a1 = 0, got_a2 = 0;
  float got_float = 0;
  double got_double = 0;
  int destroyed = 0;

  // The virtual methods take their slots in the order of declaration. A new virtual method, or a
  // virtual destructor, placed before them would shift the numbers that the tests pass.
  virtual uint32_t Integers(uintptr_t a1, uintptr_t a2) {  // slot 0
    // The arguments are recorded before Misbehave, which may not return.
    got_a1 = a1, got_a2 = a2;
    Misbehave();
    return 0x12345678u;
  }
  virtual uint32_t Float(uintptr_t a1, float value) {  // slot 1
    got_a1 = a1, got_float = value;
    Misbehave();
    return 2;
  }
  virtual void Double(uintptr_t a1, double value) {  // slot 2
    got_a1 = a1, got_double = value;
    Misbehave();
  }
  void Misbehave() {
    // A C++ throw must destroy this object on its way out, which the tests see in destroyed. A
    // normal return is counted as well.
    Counted unwound{&destroyed};
    switch (behaviour) {
      case kReturn: break;
      case kAccessViolation: WriteThroughNull(); break;
      case kRaise: Raise(0xE0000042); break;
      case kCppThrow: throw std::runtime_error("from a method");
      case kOverflow: Recurse(0); break;
    }
  }
};

// Packs a float or double into the integer argument. The bytes go into the low end and the rest
// stays zero: 2.75f becomes 0x40300000. T must not be larger than eight bytes.
template <typename T>
uintptr_t Bits(T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  return static_cast<uintptr_t>(bits);
}

TEST(GuardedSlotCall, CallsTheSlotWithItsArgumentsAndReturnsItsResult) {
  SlotTarget target;
  uint32_t result = 0;
  SehFault fault{0x1111, reinterpret_cast<void*>(1)};
  ASSERT_TRUE(qvn::GuardedSlotCall(&target, 0, 0xA1, 0xFFFFFFFFFFFF00A2ull, &result, &fault));
  EXPECT_EQ(0x12345678u, result);
  EXPECT_EQ(0xA1u, target.got_a1);
  EXPECT_EQ(0xFFFFFFFFFFFF00A2ull, target.got_a2);
  EXPECT_EQ(0u, fault.code);
  EXPECT_EQ(nullptr, fault.address);
  ASSERT_TRUE(qvn::GuardedSlotCall(&target, 1, 7, Bits(2.75f), &result, nullptr));
  EXPECT_EQ(2u, result);
  EXPECT_EQ(7u, target.got_a1);
  EXPECT_EQ(2.75f, target.got_float) << "a float argument arrives in its floating-point register";
  // This method returns nothing, so result is not checked. The value is far outside the range of a
  // float, so a double cut down to a float would be noticed.
  ASSERT_TRUE(qvn::GuardedSlotCall(&target, 2, 9, Bits(-1.0e300), &result, nullptr));
  EXPECT_EQ(-1.0e300, target.got_double);
}

// Every kind of exception raised in the method, or in reading the object's table, is caught
// with its code; a C++ exception unwinds the method's own frames first; nothing reaches a handler
// beyond the call, and the stack's guard page is back after an overflow.
TEST(GuardedSlotCall, CatchesEveryKindOfExceptionAndReportsItsCode) {
  struct Case {
    const char* name;
    SlotTarget::Behaviour behaviour;
    uint32_t code;
  } cases[] = {
      {"access violation", SlotTarget::kAccessViolation, qvn::kAccessViolationCode},
      {"raised code", SlotTarget::kRaise, 0xE0000042},
      {"C++ exception", SlotTarget::kCppThrow, qvn::kCppExceptionCode},
      {"stack overflow", SlotTarget::kOverflow, qvn::kStackOverflowCode},
      {"second stack overflow", SlotTarget::kOverflow, qvn::kStackOverflowCode},
  };
  std::thread([&] {
    for (const Case& c : cases) {
      for (uint32_t slot : {0u, 1u, 2u}) {
        SCOPED_TRACE(std::string(c.name) + " in slot " + std::to_string(slot));
        SlotTarget target;
        target.behaviour = c.behaviour;
        // A marker that no slot returns, so a write to result after an exception would show.
        uint32_t result = 0xAAAA;
        SehFault fault;
        bool escaped = false;
        try {
          EXPECT_FALSE(qvn::GuardedSlotCall(&target, slot, 1, 2, &result, &fault));
        } catch (...) {
          escaped = true;
        }
        EXPECT_FALSE(escaped);
        EXPECT_EQ(c.code, fault.code);
        EXPECT_EQ(0xAAAAu, result) << "no result after a caught exception";
        if (c.behaviour == SlotTarget::kCppThrow) {
          EXPECT_EQ(1, target.destroyed);
        }
        if (c.behaviour == SlotTarget::kOverflow) {
          EXPECT_TRUE(GuardPageBelowStackPointer());
        }
      }
    }
  }).join();
  // An object whose table pointer is garbage faults inside the guard.
  uintptr_t garbage[2] = {0x10, 0};
  uint32_t result = 0;
  SehFault fault;
  // The table pointer is 0x10, so slot 3 is read at 0x10 + 3 * 8 = 0x28, an address that is not
  // mapped.
  EXPECT_FALSE(qvn::GuardedSlotCall(garbage, 3, 0, 0, &result, &fault));
  EXPECT_EQ(qvn::kAccessViolationCode, fault.code);
}

TEST(GuardedSlotCall, CallerRegistersSurviveACaughtException) {
  struct Clobbering {
    virtual void Fault() { ClobberNonVolatilesAndFault(); }
  } target;
  uint64_t a = Mix(1), b = Mix(2), c = Mix(3), d = Mix(4), e = Mix(5), f = Mix(6), g = Mix(7);
  double x = static_cast<double>(Mix(8) >> 20), y = static_cast<double>(Mix(9) >> 20);
  const uint64_t expected = a ^ (b << 1) ^ (c << 2) ^ (d << 3) ^ (e << 4) ^ (f << 5) ^ (g << 6);
  const double expected_sum = x * 3 + y;
  uint32_t result = 0;
  SehFault fault;
  // The call gets the address of target but none of the values, so they can stay in registers
  // across it, as in the GuardedCall test above.
  EXPECT_FALSE(qvn::GuardedSlotCall(&target, 0, 0, 0, &result, &fault));
  EXPECT_EQ(0xE0000010u, fault.code);
  EXPECT_EQ(expected, a ^ (b << 1) ^ (c << 2) ^ (d << 3) ^ (e << 4) ^ (f << 5) ^ (g << 6));
  EXPECT_EQ(expected_sum, x * 3 + y);
}
