// The discovery worker loop with real threads, a real auto-reset event and real address waits:
// wake coalescing across a pass, ticket release by the right pass, budgets, timed passes, and the
// end of the loop on a failed wait.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "intercept/discovery.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

// A count that the code under test raises through a callback, and an auto-reset event set at
// every raise, so the test waits for a count without looking at a clock in between.
struct Progress {
  std::atomic<int> count{0};
  HANDLE raised = nullptr;

  void Raise() {
    count.fetch_add(1);
    SetEvent(raised);
  }
  bool WaitFor(int at_least, DWORD budget_ms = 5000) {
    const ULONGLONG deadline = GetTickCount64() + budget_ms;
    while (count.load() < at_least) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline || WaitForSingleObject(raised, static_cast<DWORD>(deadline - now)) == WAIT_FAILED) {
        return count.load() >= at_least;
      }
    }
    return true;
  }
};

SmartDiscoveryStateRecord* g_state = nullptr;
DiscoveryCompletionBarrier* g_barrier = nullptr;
Progress g_installer_passes;  // raised at the end of every installer run
Progress g_idle;              // raised each time the loop is about to wait for its event
std::atomic<int> g_timed_passes{0};
std::atomic<bool> g_hold_next{false};
HANDLE g_in_pass = nullptr;  // set when a held pass has started
HANDLE g_release = nullptr;  // auto-reset: lets one held pass finish

void RecordingD3D12Installer() {
  // The installer's share of the protocol: the scan saw the current loader generation.
  g_state->processed_generation = g_state->loader_generation.load();
  if (g_hold_next.exchange(false)) {
    SetEvent(g_in_pass);
    WaitForSingleObject(g_release, INFINITE);
  }
  g_installer_passes.Raise();
}

DiscoveryPassEnvironment TestEnvironment() {
  DiscoveryPassEnvironment env{};
  env.system = WindowsDiscoverySystem();
  env.arm_gate = [] { return true; };
  env.current_thread_id = [] { return static_cast<uint32_t>(GetCurrentThreadId()); };
  env.check_competing_provider = [] { return 0u; };
  env.interception_state = [] { return InterceptionState::CLAIMING; };
  env.yield_interception = [] {};
  env.is_settled = [] { return false; };
  env.get_hook_class_flags = [](HookClassFlags* out) { *out = ComputeHookClassFlags(HookMode::AUTO); };
  env.installers.install_d3d12_entry_hooks = RecordingD3D12Installer;
  return env;
}

const DiscoveryPassEnvironment kEnvironment = TestEnvironment();

void TestPass(bool timed) {
  if (timed) g_timed_passes.fetch_add(1);
  RunDiscoveryPassWith(*g_state, *g_barrier, kEnvironment, timed);
}

bool g_settled = false;
DiscoveryWorkerLoopConfig g_config;

// Per idle moment (up to the eighth): whether the loop's event was set as it came to its wait.
// Looked at on the loop's own thread, the only one that takes the event.
std::atomic<bool> g_event_set_at_idle[8];

// The loop asks whether the process is settled right before every wait for its event.
bool SettledAskedBeforeTheWait() {
  const int n = g_idle.count.load();
  auto event = static_cast<HANDLE>(g_state->event.load());
  if (n < 8 && event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
    g_event_set_at_idle[n] = true;
    SetEvent(event);  // put back what was taken
  }
  g_idle.Raise();
  return g_settled;
}

DWORD WINAPI WorkerThread(void*) { return RunDiscoveryWorkerLoop(*g_state, g_config); }

class DiscoveryWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.~SmartDiscoveryStateRecord();
    new (&state) SmartDiscoveryStateRecord();
    barrier.~DiscoveryCompletionBarrier();
    new (&barrier) DiscoveryCompletionBarrier();
    g_state = &state;
    g_barrier = &barrier;
    g_installer_passes.count = 0;
    g_idle.count = 0;
    for (std::atomic<bool>& set : g_event_set_at_idle) set = false;
    g_installer_passes.raised = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_idle.raised = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_timed_passes = 0;
    g_hold_next = false;
    g_settled = false;
    g_in_pass = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_release = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    state.event = event;
    HMODULE kernelbase = LoadLibraryW(L"kernelbase.dll");
    barrier.wait_on_address = reinterpret_cast<WaitOnAddressFn>(reinterpret_cast<void*>(GetProcAddress(kernelbase, "WaitOnAddress")));
    barrier.wake_by_address_all =
        reinterpret_cast<WakeByAddressAllFn>(reinterpret_cast<void*>(GetProcAddress(kernelbase, "WakeByAddressAll")));
    ASSERT_NE(barrier.wait_on_address.load(), nullptr);
    ASSERT_NE(barrier.wake_by_address_all.load(), nullptr);
    g_config = DiscoveryWorkerLoopConfig{};
    g_config.unsettled_period_ms = 60000;  // no timed pass unless a test asks for one
    g_config.settled_period_ms = 60000;
    g_config.is_settled = SettledAskedBeforeTheWait;
    g_config.run_pass = TestPass;
  }

  void StartWorker() {
    worker = CreateThread(nullptr, 0, WorkerThread, nullptr, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(g_idle.WaitFor(1)) << "the loop came to its first wait";
    ASSERT_EQ(state.worker_state.load(), kWorkerRunning);
  }

  void TearDown() override {
    if (worker != nullptr) {
      SetEvent(g_release);
      state.event = nullptr;  // the loop ends after the pass this wake causes
      SetEvent(event);
      EXPECT_EQ(WaitForSingleObject(worker, 5000), WAIT_OBJECT_0);
      EXPECT_EQ(state.worker_state.load(), kWorkerExited);
      EXPECT_EQ(state.worker_thread_id.load(), 0u);
      CloseHandle(worker);
    }
    CloseHandle(event);
    CloseHandle(g_in_pass);
    CloseHandle(g_release);
    CloseHandle(g_installer_passes.raised);
    CloseHandle(g_idle.raised);
  }

  SmartDiscoveryStateRecord state;
  DiscoveryCompletionBarrier barrier;
  HANDLE event = nullptr;
  HANDLE worker = nullptr;
};

TEST_F(DiscoveryWorkerTest, BurstOfLoadSignalsDuringAPassGivesExactlyOneMorePass) {
  StartWorker();
  g_hold_next = true;
  WakeDiscoveryWorkerWith(state, WindowsDiscoverySystem());
  ASSERT_EQ(WaitForSingleObject(g_in_pass, 5000), WAIT_OBJECT_0);
  for (int i = 0; i < 10; ++i) SignalLoaderActivityWith(state, barrier, false, WindowsDiscoverySystem());
  SetEvent(g_release);
  // Idle once before the first pass, once after it and once after the second: there the loop
  // waits, and only a wake left pending would start a third pass.
  ASSERT_TRUE(g_idle.WaitFor(3));
  EXPECT_EQ(g_installer_passes.count.load(), 2);
  EXPECT_FALSE(g_event_set_at_idle[2].load()) << "no wake is left for a third pass";
  EXPECT_EQ(g_timed_passes.load(), 0);
  EXPECT_EQ(state.loader_generation.load(), 10u);
  EXPECT_EQ(state.processed_generation.load(), 10u);
  EXPECT_EQ(state.wake_pending.load(), 0u);
}

struct Waiter {
  uint64_t ticket;
  uint32_t budget_ms;
  std::atomic<int> result{-1};  // -1 still waiting, 0 false, 1 true
  std::atomic<int> passes_at_return{-1};
  HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set once it came to its wait
  ~Waiter() { CloseHandle(waiting); }
};

// The wait asks its predicate before every wait on the barrier's address.
bool NoteWaiting(void* parameter) {
  SetEvent(static_cast<Waiter*>(parameter)->waiting);
  return false;
}

DWORD WINAPI WaiterThread(void* parameter) {
  auto* w = static_cast<Waiter*>(parameter);
  const bool released = WaitForDiscoveryCompletionWith(*g_barrier, w->ticket, w->budget_ms, NoteWaiting, w,
                                                       WindowsDiscoverySystem());
  w->passes_at_return = g_installer_passes.count.load();
  w->result = released ? 1 : 0;
  return 0;
}

HANDLE StartWaiter(Waiter* w) { return CreateThread(nullptr, 0, WaiterThread, w, 0, nullptr); }

TEST_F(DiscoveryWorkerTest, TicketsAreReleasedByThePassThatCoversThemOrTimeOut) {
  StartWorker();
  g_hold_next = true;
  Waiter early{SignalLoaderActivityWith(state, barrier, true, WindowsDiscoverySystem()), 5000};
  ASSERT_EQ(early.ticket, 1u);
  HANDLE early_thread = StartWaiter(&early);
  ASSERT_EQ(WaitForSingleObject(g_in_pass, 5000), WAIT_OBJECT_0);

  // Taken while the first pass runs: the first pass does not cover it.
  Waiter late{SignalLoaderActivityWith(state, barrier, true, WindowsDiscoverySystem()), 5000};
  ASSERT_EQ(late.ticket, 2u);
  HANDLE late_thread = StartWaiter(&late);
  HANDLE both_waiting[2] = {early.waiting, late.waiting};
  ASSERT_EQ(WaitForMultipleObjects(2, both_waiting, TRUE, 5000), WAIT_OBJECT_0);
  // Nothing is released while the pass still runs: a waiter let go early ends at once, so this
  // moment's wait on the two threads decides nothing for correct code.
  HANDLE both_threads[2] = {early_thread, late_thread};
  EXPECT_EQ(WaitForMultipleObjects(2, both_threads, FALSE, 100), WAIT_TIMEOUT);
  EXPECT_EQ(early.result.load(), -1);
  EXPECT_EQ(late.result.load(), -1);

  g_hold_next = true;  // hold the second pass too, to see who released whom
  SetEvent(g_release);
  ASSERT_EQ(WaitForSingleObject(early_thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(early.result.load(), 1);
  EXPECT_EQ(early.passes_at_return.load(), 1);
  ASSERT_EQ(WaitForSingleObject(g_in_pass, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(late.result.load(), -1);

  // A third loader with a short budget while the worker is stuck in the second pass.
  Waiter short_budget{SignalLoaderActivityWith(state, barrier, true, WindowsDiscoverySystem()), 100};
  const ULONGLONG start = GetTickCount64();
  HANDLE short_thread = StartWaiter(&short_budget);
  ASSERT_EQ(WaitForSingleObject(short_thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(short_budget.result.load(), 0);
  EXPECT_GE(GetTickCount64() - start, 90u);

  g_hold_next = true;  // the third pass (for the short-budget ticket) must not finish before the
                       // late waiter has counted the passes
  SetEvent(g_release);
  ASSERT_EQ(WaitForSingleObject(late_thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(late.result.load(), 1);
  EXPECT_EQ(late.passes_at_return.load(), 2);
  ASSERT_EQ(WaitForSingleObject(g_in_pass, 5000), WAIT_OBJECT_0);
  SetEvent(g_release);
  EXPECT_TRUE(WaitForDiscoveryCompletionWith(barrier, 3, 5000, nullptr, nullptr, WindowsDiscoverySystem()));
  EXPECT_EQ(barrier.completed_generation.load(), 3u);
  for (HANDLE h : {early_thread, late_thread, short_thread}) CloseHandle(h);
}

TEST_F(DiscoveryWorkerTest, TimedPassesFollowThePeriodOfTheSettledState) {
  struct Case {
    bool settled;
    uint32_t unsettled_ms;
    uint32_t settled_ms;
  } cases[] = {{false, 20, 60000}, {true, 60000, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settled);
    g_settled = c.settled;
    g_config.unsettled_period_ms = c.unsettled_ms;
    g_config.settled_period_ms = c.settled_ms;
    StartWorker();
    // Every timed pass runs the installers, even with nothing new.
    EXPECT_TRUE(g_installer_passes.WaitFor(3, 3000));
    EXPECT_GE(g_timed_passes.load(), 3);
    TearDown();
    worker = nullptr;
    SetUp();
  }
}

TEST(DiscoveryWorkerLoop, FailedWaitEndsTheWorkerWithOneLine) {
  ResetDiscoveryWorkerStopLineForTesting();  // written once per process
  qvntest::ClearCapturedLog();
  SmartDiscoveryStateRecord state;
  state.event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xDEAD0));  // not a handle
  static int passes = 0;
  DiscoveryWorkerLoopConfig config;
  config.run_pass = [](bool) { ++passes; };
  RunDiscoveryWorkerLoop(state, config);
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(state.worker_state.load(), kWorkerExited);
  EXPECT_EQ(state.worker_thread_id.load(), 0u);
  auto lines = qvntest::CapturedLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("smart-discovery worker stopped: event wait result=0xFFFFFFFF win32=6;"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace qvn
