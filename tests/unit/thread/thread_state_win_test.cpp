// The per-thread block in a module loaded after threads started, and the hook depths across an
// exception that a thunk's cleanup unwinds.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "intercept/thread/thread_state.h"
#include "platform/seh/seh_support.h"

namespace {

using namespace qvn;
using ProbeFn = ThreadState* (*)();

bool IsAllZero(const ThreadState* state) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(state);
  for (size_t i = 0; i < sizeof(ThreadState); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(ThreadStateInLateModule, ThreadsFromBeforeTheLoadSeeZeroedDistinctBlocks) {
  constexpr int kEarlyThreads = 6;
  ASSERT_EQ(nullptr, GetModuleHandleW(L"qvn_thread_probe.dll")) << "the module is loaded only below";
  HANDLE loaded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE all_written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> writers{0};
  ProbeFn probe = nullptr;
  struct Seen {
    ThreadState* block = nullptr;
    bool zero = false;
    bool kept = false;
  };
  std::vector<Seen> seen(kEarlyThreads + 2);

  auto visit = [&](Seen& out, int marker) {
    out.block = probe();
    out.zero = IsAllZero(out.block);
    out.block->gpu_lock_depth = marker;
    out.block->current_native_command_list = reinterpret_cast<ID3D12GraphicsCommandList*>(out.block);
    // Every thread reads its block back only once all of them wrote theirs.
    if (writers.fetch_add(1) + 1 == static_cast<int>(seen.size())) SetEvent(all_written);
    WaitForSingleObject(all_written, 10000);
    out.kept = probe() == out.block && out.block->gpu_lock_depth == marker &&
               out.block->current_native_command_list == reinterpret_cast<ID3D12GraphicsCommandList*>(out.block);
  };

  std::vector<HANDLE> running;
  std::vector<std::thread> early;
  for (int i = 0; i < kEarlyThreads; ++i) {
    running.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    early.emplace_back([&, i, started = running.back()] {
      SetEvent(started);
      WaitForSingleObject(loaded, INFINITE);
      visit(seen[i], 100 + i);
    });
  }
  // Every early thread runs before the module exists.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kEarlyThreads, running.data(), TRUE, 10000));

  HMODULE module = LoadLibraryW(L"qvn_thread_probe.dll");
  ASSERT_NE(nullptr, module);
  probe = reinterpret_cast<ProbeFn>(reinterpret_cast<void*>(GetProcAddress(module, "ProbeThreadState")));
  ASSERT_NE(nullptr, probe);
  SetEvent(loaded);
  std::thread late([&] { visit(seen[kEarlyThreads], 200); });
  visit(seen[kEarlyThreads + 1], 300);  // the loading thread itself
  for (auto& t : early) t.join();
  late.join();

  std::set<ThreadState*> blocks;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(nullptr, seen[i].block) << i;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(seen[i].block) % alignof(ThreadState)) << i;
    EXPECT_TRUE(seen[i].zero) << "thread " << i << " starts with every field zero";
    EXPECT_TRUE(seen[i].kept) << "thread " << i << " keeps its own values";
    blocks.insert(seen[i].block);
  }
  EXPECT_EQ(seen.size(), blocks.size()) << "every thread has its own block";
  for (HANDLE h : running) CloseHandle(h);
  CloseHandle(all_written);
  CloseHandle(loaded);
  FreeLibrary(module);
}

// What an entry thunk does: save the depth, run the interceptor under a cleanup that writes the
// saved depth back, so that an exception escaping the interceptor leaves the depths unchanged.
TEST(ThreadState, HookDepthsSurviveAnExceptionEscapingTheInterceptor) {
  uint8_t flag = 0;
  EnterEvaluateHookDepth(&flag);  // an outer evaluate already in progress
  const int32_t create_before = GetCreateHookDepth();
  const int32_t evaluate_before = GetEvaluateHookDepth();
  SehFault fault;
  EXPECT_FALSE(GuardedInvoke(
      [&] {
        const int32_t saved = GetCreateHookDepth();
        InvokeWithCleanup(
            [] {
              uint8_t inner = 0;
              EnterCreateHookDepth(&inner);
              EnterEvaluateHookDepth(&inner);
              RaiseException(0xC0000005, 0, 0, nullptr);
            },
            [saved] { SetCreateHookDepth(saved); });
      },
      &fault));
  EXPECT_EQ(0xC0000005u, fault.code);
  EXPECT_EQ(create_before, GetCreateHookDepth());
  SetEvaluateHookDepth(evaluate_before);  // the evaluate depth had no cleanup in this test
  LeaveEvaluateHookDepth();
}

}  // namespace
