// The discovery worker's scheduling core with recording stand-ins for the system and the
// installers: pass decisions and order, wake coalescing, ticket release, the observation table,
// the DLL notification body and the module-name classes.
#include "intercept/worker/discovery_core.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include "intercept/worker/installers_pending.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

// --- recording system and environment ---------------------------------------------------------

struct Recorder {
  int set_event_calls = 0;
  uint32_t last_error = 0;
  uint64_t now = 0;
  // SetUp copies this id into worker_thread_id, so a pass counts as running on the worker until a
  // case changes it here, as the refused pass with 99 does.
  uint32_t thread_id = 7;
  bool armed = true;
  uint32_t competing = 0;
  InterceptionState interception = InterceptionState::CLAIMING;
  int yield_calls = 0;
  bool settled = false;
  HookClassFlags flags{{1, 0, 0, 0, 1}};
  std::vector<std::string> calls;
  // Runs inside the Direct3D 12 installer, which lets a case act in the middle of a pass: load
  // more modules, take a ticket or throw. Being a plain function pointer it cannot capture, so it
  // reaches the fixture through g_state and g_barrier.
  void (*on_d3d12)() = nullptr;
};
// The lambdas below read this object when they are called, not when the environment is built. A
// case may therefore change a field after SetUp, and assigning a new Recorder resets everything
// they report.
Recorder rec;

SmartDiscoveryStateRecord* g_state = nullptr;
DiscoveryCompletionBarrier* g_barrier = nullptr;

// The clock stands still unless FakeWaitOnAddress moves it, so waits take no real time. Signalling
// the event only adds to a count, because no thread waits on it.
const DiscoverySystem kSystem{
    [](void*) { ++rec.set_event_calls; },
    [] { return rec.last_error; },
    [](uint32_t v) { rec.last_error = v; },
    [] { return rec.now; },
};

DiscoveryPassEnvironment MakeEnvironment() {
  DiscoveryPassEnvironment env{};
  env.system = kSystem;
  env.arm_gate = [] { return rec.armed; };
  env.current_thread_id = [] { return rec.thread_id; };
  env.check_competing_provider = [] { return rec.competing; };
  env.interception_state = [] { return rec.interception; };
  // The state changes along with the count, so a later query sees interception as inactive. The
  // count tells a pass that gave way itself from one that found interception already stopped.
  env.yield_interception = [] {
    ++rec.yield_calls;
    rec.interception = InterceptionState::YIELDED;
  };
  env.is_settled = [] { return rec.settled; };
  env.get_hook_class_flags = [](HookClassFlags* out) { *out = rec.flags; };
  // The entries are matched to the table's members by position, so their order must follow the
  // struct. The recorded names then show which member the core called. The Streamline recovery has
  // one entry although a full run calls it twice.
  env.installers = DiscoveryInstallerTable{
      [] { rec.calls.push_back("patch_loader_imports"); },
      [] { rec.calls.push_back("d3d11_creation_observers"); },
      [] { rec.calls.push_back("recover_streamline"); },
      [] {
        // The name is recorded before the hook runs, so an installer that throws still appears in
        // the list of calls.
        rec.calls.push_back("d3d12_entry_hooks");
        if (rec.on_d3d12) rec.on_d3d12();
      },
      [] { rec.calls.push_back("d3d11_provider_hooks"); },
      [] { rec.calls.push_back("vulkan_hooks"); },
      [] { rec.calls.push_back("resource_tag_handoff"); },
      [] { rec.calls.push_back("dlssg_observers"); },
      [] { rec.calls.push_back("early_load_policy"); },
  };
  return env;
}

// Plays the worker by calling passes on the test thread. No loop consumes the event, so a case
// calls Pass again itself where the real worker would wake.
class DiscoveryPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must come first, because worker_thread_id below is taken from the fresh recorder.
    rec = Recorder{};
    // Fresh words for every case (the cases below re-run SetUp inside one test).
    state.~SmartDiscoveryStateRecord();
    // The record is destroyed and rebuilt in place because its atomic words cannot be
    // copy-assigned. Its address stays the same, so the fixture's references and g_state remain
    // usable.
    new (&state) SmartDiscoveryStateRecord();
    barrier.~DiscoveryCompletionBarrier();
    new (&barrier) DiscoveryCompletionBarrier();
    g_state = &state;
    g_barrier = &barrier;
    state.worker_thread_id = rec.thread_id;
    // This is not a real handle. The recording system ignores the argument, so any non-null value
    // will do.
    state.event = reinterpret_cast<void*>(0x1234);
    qvntest::ClearCapturedLog();
  }
  DiscoveryPassOutcome Pass(bool timed) { return RunDiscoveryPassWith(state, barrier, env, timed); }

  SmartDiscoveryStateRecord state;
  DiscoveryCompletionBarrier barrier;
  DiscoveryPassEnvironment env = MakeEnvironment();
};

// The Direct3D 12 installer's part of the protocol: it records the loader generation it scanned.
void ScanSeesCurrentGeneration() { g_state->processed_generation = g_state->loader_generation.load(); }

TEST_F(DiscoveryPassTest, TimedPassRunsInstallersEvenWithNothingNew) {
  EXPECT_EQ(Pass(true), DiscoveryPassOutcome::installed);
  EXPECT_FALSE(rec.calls.empty());
  EXPECT_EQ(state.timed_pass_count.load(), 1u);
  // The pass takes over the timed count it acted on, 1 here, so the same tick does not count as
  // news for the next signalled pass.
  EXPECT_EQ(state.last_timed_count_processed.load(), 1u);
  EXPECT_EQ(rec.set_event_calls, 0);
}

TEST_F(DiscoveryPassTest, SignalledPassWithNothingNewInstallsNothingButReleasesLoaders) {
  EXPECT_EQ(Pass(true), DiscoveryPassOutcome::installed);  // brings last processed up to date
  rec.calls.clear();
  // Stands for four tickets already handed out. The skipped pass must still complete them, or
  // loader threads would wait out their whole budget for a pass that had nothing to install.
  barrier.requested_generation = 4;
  EXPECT_EQ(Pass(false), DiscoveryPassOutcome::skipped);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(barrier.completed_generation.load(), 4u);
  // One wake came from the timed pass and one from the skipped pass: publishing happens whether or
  // not installers ran.
  EXPECT_EQ(barrier.wake_counter.load(), 2u);
  EXPECT_EQ(state.pass_busy.load(), 0u);
}

TEST_F(DiscoveryPassTest, SignalledPassRunsForWakeFlagOrNewGeneration) {
  // The timed pass settles the bookkeeping first, so each later pass has a single reason to run:
  // the wake flag, then the loader generation.
  Pass(true);
  rec.calls.clear();
  state.wake_pending = 1;
  EXPECT_EQ(Pass(false), DiscoveryPassOutcome::installed);
  EXPECT_EQ(state.wake_pending.load(), 0u);
  rec.calls.clear();
  // Without this the generation would stay ahead of the scan, and the pass would ask for another
  // one.
  rec.on_d3d12 = ScanSeesCurrentGeneration;
  state.loader_generation = 3;  // a load whose wake was already taken
  EXPECT_EQ(Pass(false), DiscoveryPassOutcome::installed);
  EXPECT_EQ(state.processed_generation.load(), 3u);
}

TEST_F(DiscoveryPassTest, BurstOfLoadsDuringPassGivesExactlyOneMorePass) {
  rec.on_d3d12 = [] {
    ScanSeesCurrentGeneration();
    // The pass has cleared wake_pending before the installers run. The first of the ten signals
    // therefore sets it again and signals the event, while the other nine find it set and only
    // raise the generation, from 1 to 10.
    for (int i = 0; i < 10; ++i) SignalLoaderActivityWith(*g_state, *g_barrier, false, kSystem);
  };
  // The flag is set directly and not through a signal, so set_event_calls still starts from 0.
  state.wake_pending = 1;
  EXPECT_EQ(Pass(false), DiscoveryPassOutcome::installed);
  EXPECT_EQ(state.loader_generation.load(), 10u);
  // One event signal for the whole burst: the worker runs exactly one more pass.
  EXPECT_EQ(rec.set_event_calls, 1);
  // The scan recorded generation 0 and ten loads followed, so the pass ends with the generation
  // ahead. It adds no second event, because the burst's wake is still pending.
  EXPECT_EQ(state.wake_pending.load(), 1u);

  // This scan records generation 10, which catches up with the loads, so the pass ends without a
  // new wake.
  rec.on_d3d12 = ScanSeesCurrentGeneration;
  EXPECT_EQ(Pass(false), DiscoveryPassOutcome::installed);
  EXPECT_EQ(rec.set_event_calls, 1);
  EXPECT_EQ(state.wake_pending.load(), 0u);
  // And the pass after that has nothing to do.
  rec.calls.clear();
  EXPECT_EQ(Pass(false), DiscoveryPassOutcome::skipped);
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(DiscoveryPassTest, GenerationStillAheadOfScanWakesAgain) {
  // The scan saw a moving generation (nothing recorded): the worker must come back at once.
  state.loader_generation = 2;
  // No hook is set, so nothing writes processed_generation and it stays behind the 2 set above.
  // The pass must leave both the flag and the event set, or the worker would sleep with a load
  // unscanned.
  EXPECT_EQ(Pass(false), DiscoveryPassOutcome::installed);
  EXPECT_EQ(rec.set_event_calls, 1);
  EXPECT_EQ(state.wake_pending.load(), 1u);
}

TEST_F(DiscoveryPassTest, TicketsHandedOutBeforeTheReadAreReleasedLaterOnesWait) {
  // With true, the signal also takes a ticket: the barrier's requested generation rises by one and
  // that number is returned, so five calls leave it at 5.
  for (int i = 0; i < 5; ++i) SignalLoaderActivityWith(state, barrier, true, kSystem);
  uint64_t late_ticket = 0;
  // A lambda without captures can still use a static, which is how the installer hook hands its
  // ticket back to the test.
  static uint64_t* late = nullptr;
  late = &late_ticket;
  rec.on_d3d12 = [] { *late = SignalLoaderActivityWith(*g_state, *g_barrier, true, kSystem); };
  // The pass reads the requested generation, 5, before it runs the installers. Ticket 6 is taken
  // while they run, perhaps after its module could have been seen, so completing it here could
  // release a loader too early.
  Pass(false);
  EXPECT_EQ(late_ticket, 6u);
  EXPECT_EQ(barrier.completed_generation.load(), 5u);  // ticket 5 released, ticket 6 not
  rec.on_d3d12 = nullptr;
  Pass(false);
  EXPECT_EQ(barrier.completed_generation.load(), 6u);
}

TEST_F(DiscoveryPassTest, CompetingProviderYieldsAndReleasesEveryWaiter) {
  barrier.requested_generation = 9;
  rec.competing = 2;
  EXPECT_EQ(Pass(true), DiscoveryPassOutcome::yielded);
  EXPECT_EQ(rec.yield_calls, 1);
  EXPECT_TRUE(rec.calls.empty());
  // Nothing was installed, yet all nine tickets are completed. The add-on has given way, so
  // holding the loaders back would gain nothing.
  EXPECT_EQ(barrier.completed_generation.load(), 9u);
  EXPECT_EQ(state.timed_pass_count.load(), 0u);  // step 3 is not passed
  EXPECT_EQ(state.pass_busy.load(), 0u);
}

TEST_F(DiscoveryPassTest, InactiveInterceptionReleasesWithoutYieldingAgain) {
  rec.interception = InterceptionState::FAILED;
  barrier.requested_generation = 2;
  // The outcome is the same as for a fresh yield. Only yield_calls shows that interception was
  // already inactive and was not told to yield again.
  EXPECT_EQ(Pass(false), DiscoveryPassOutcome::yielded);
  EXPECT_EQ(rec.yield_calls, 0);
  EXPECT_EQ(barrier.completed_generation.load(), 2u);
}

TEST_F(DiscoveryPassTest, RefusedPassesTouchNothing) {
  struct Case {
    const char* name;
    void (*arrange)(SmartDiscoveryStateRecord&);
  } cases[] = {
      {"not armed", [](SmartDiscoveryStateRecord&) { rec.armed = false; }},
      {"other thread", [](SmartDiscoveryStateRecord&) { rec.thread_id = 99; }},
      {"pass already running", [](SmartDiscoveryStateRecord& s) { s.pass_busy = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs new words, since the one before leaves its own refusal behind, such as the
    // foreign thread id. It must run before arrange, which changes what SetUp fills in.
    SetUp();
    barrier.requested_generation = 3;
    state.wake_pending = 1;
    c.arrange(state);
    // A timed pass would otherwise run without any news, so a refusal here can come only from the
    // gate under test.
    EXPECT_EQ(Pass(true), DiscoveryPassOutcome::refused);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(barrier.completed_generation.load(), 0u);
    // A refused pass must leave the wake in place. Taking it would lose the request for the pass
    // that is allowed to run.
    EXPECT_EQ(state.wake_pending.load(), 1u);
    EXPECT_EQ(state.timed_pass_count.load(), 0u);
  }
}

TEST_F(DiscoveryPassTest, SettledLineOnceWithTheNotificationVariant) {
  rec.settled = true;
  // A negative value selects the wording for a process without DLL notifications, and the 2 used
  // further down selects the other one. Both passes below are settled, but one line is expected.
  state.notification_state = -1;
  Pass(true);
  Pass(true);
  auto lines = qvntest::CapturedLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("smart discovery settled without DLL notifications: the worker-only full-module "
                          "fallback is reduced to once per 60 seconds; loader/resolver signals remain active"),
            std::string::npos);
  SetUp();
  // SetUp has replaced the recorder and emptied the captured log, so settled has to be set again
  // after it.
  rec.settled = true;
  state.notification_state = 2;
  Pass(false);
  EXPECT_TRUE(qvntest::LogContains("smart discovery settled: loader/resolver/Ldr-notification signals remain "
                                   "active; full reconciliation continues once per 60 seconds"));
}

// Signals are raised from within loader activity, where the interrupted code may still read its
// own last-error value, so both calls must leave that value as they found it.
TEST_F(DiscoveryPassTest, WakeAndSignalKeepTheLastErrorValue) {
  rec.last_error = 0x57;
  SignalLoaderActivityWith(state, barrier, true, kSystem);
  PublishDiscoveryCompletionWith(barrier, 1, kSystem);
  EXPECT_EQ(rec.last_error, 0x57u);
}

TEST(DiscoveryInstallers, OrderFollowsTheHookClassFlags) {
  struct Case {
    HookMode mode;
    std::vector<std::string> expected;
  } cases[] = {
      {HookMode::FULL,
       {"patch_loader_imports", "d3d11_creation_observers", "recover_streamline", "d3d12_entry_hooks",
        "d3d11_provider_hooks", "vulkan_hooks", "recover_streamline", "resource_tag_handoff", "dlssg_observers",
        "early_load_policy"}},
      {HookMode::AUTO,
       {"d3d11_creation_observers", "d3d12_entry_hooks", "d3d11_provider_hooks", "vulkan_hooks",
        "recover_streamline", "resource_tag_handoff", "dlssg_observers", "early_load_policy"}},
      {HookMode::OFF, {"early_load_policy"}},
  };
  // FULL recovers Streamline twice, before the provider hooks and again after the Vulkan ones.
  // AUTO drops the loader import patch and the first recovery, and OFF leaves only the early-load
  // policy.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    rec = Recorder{};
    // Calls the installer sequence without a pass, so no state, barrier or gate takes part. The
    // flags are passed in directly and rec.flags plays no role.
    RunDiscoveryInstallers(ComputeHookClassFlags(c.mode), MakeEnvironment().installers);
    EXPECT_EQ(rec.calls, c.expected);
  }
}

// An installer that throws (an allocation failed inside it) ends neither the worker nor the pass:
// the later installers run, the pass publishes its completion and the next pass may run.
TEST_F(DiscoveryPassTest, AnInstallerThatThrowsDoesNotEndThePass) {
  ResetDiscoveryLogLinesForTesting();  // the lines are thinned per process
  // AUTO gives eight installers with the throwing one second, so six more must still run after it.
  rec.flags = ComputeHookClassFlags(HookMode::AUTO);
  rec.on_d3d12 = [] { throw std::bad_alloc(); };
  state.wake_pending = 1;
  // The flag is already set, so the signal brings no second event, but it still takes a ticket.
  // The failing pass must complete that ticket.
  const uint64_t ticket = SignalLoaderActivityWith(state, barrier, true, kSystem);
  EXPECT_EQ(DiscoveryPassOutcome::installed, Pass(false));
  EXPECT_EQ((std::vector<std::string>{"d3d11_creation_observers", "d3d12_entry_hooks", "d3d11_provider_hooks",
                                      "vulkan_hooks", "recover_streamline", "resource_tag_handoff", "dlssg_observers",
                                      "early_load_policy"}),
            rec.calls);
  EXPECT_EQ(0u, state.pass_busy.load());
  EXPECT_GE(barrier.completed_generation.load(), ticket);
  EXPECT_TRUE(qvntest::LogContains("smart-discovery installer stopped by an exception: out of memory"));

  // An int does not derive from std::exception, so only a catch-all handler stops it. The log can
  // then name no reason beyond an unexpected exception.
  rec.on_d3d12 = [] { throw 7; };
  rec.calls.clear();
  EXPECT_EQ(DiscoveryPassOutcome::installed, Pass(true)) << "a timed pass runs again";
  EXPECT_EQ(8u, rec.calls.size());
  EXPECT_TRUE(qvntest::LogContains("smart-discovery installer stopped by an exception: unexpected exception"));
}

TEST(DiscoveryPassDecision, Cases) {
  struct Case {
    // The values are, in order, the loader generation, the one the last scan processed, the timed
    // count, the one last processed, the period and the wake flag.
    DiscoveryPassSnapshot s;
    bool run;
  } cases[] = {
      {{5, 5, 3, 3, 1, 0}, false},           // nothing new
      {{5, 5, 3, 3, 1, 1}, true},            // woken
      {{6, 5, 3, 3, 1, 0}, true},            // loaded since the scan
      {{5, 5, 3, 3, 0, 0}, true},            // period 0
      {{5, 5, 4, 3, 1, 0}, true},            // timed pass
      {{5, 5, 0, 0xFFFFFFFFu, 1, 0}, true},  // the 32-bit count wrapped
  };
  // In the wrapped case the timed count is 0 and the last processed one 0xFFFFFFFF. They must be
  // compared for being different: a greater-than test would miss that tick.
  for (const Case& c : cases) EXPECT_EQ(ShouldRunDiscoveryPass(c.s), c.run);
}

// --- completion barrier waits ------------------------------------------------------------------

struct FakeWait {
  int calls = 0;
  uint32_t advance_ms = 30;
  uint32_t fail_error = 0;  // non-zero: the wait fails with this error
  // Counts from 1, so 2 publishes during the second wait; 0 means that no wait publishes.
  uint64_t publish_on_call = 0;
  uint64_t publish_generation = 0;
  unsigned long last_timeout = 0;
};
FakeWait fake;
DiscoveryCompletionBarrier* wait_barrier = nullptr;

// Takes the place of WaitOnAddress and never blocks. It either publishes a completion and reports
// a wake, or moves the test clock on and reports a failed wait. The size of 8 shows that the
// barrier waits on a 64-bit word.
int FakeWaitOnAddress(volatile void*, void*, std::size_t size, unsigned long ms) {
  EXPECT_EQ(size, 8u);
  ++fake.calls;
  fake.last_timeout = ms;
  if (fake.publish_on_call != 0 && static_cast<uint64_t>(fake.calls) == fake.publish_on_call) {
    PublishDiscoveryCompletionWith(*wait_barrier, fake.publish_generation, kSystem);
    return 1;
  }
  // The step is cut to the requested timeout, so the clock cannot run past the deadline the caller
  // worked out.
  rec.now += fake.advance_ms < ms ? fake.advance_ms : ms;
  // The real function also reports a timeout through the last-error value. Overwriting it here
  // makes the waiter restore what its caller had.
  rec.last_error = fake.fail_error != 0 ? fake.fail_error : kErrorTimeout;
  return 0;
}

class BarrierWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorder{};
    fake = FakeWait{};
    wait_barrier = &barrier;
    barrier.wait_on_address = &FakeWaitOnAddress;
    barrier.wake_by_address_all = [](void*) {};
    // A marker value: a failed fake wait overwrites it, so finding it again afterwards shows that
    // the waiter put it back.
    rec.last_error = 0xABC;
  }
  DiscoveryCompletionBarrier barrier;
};

TEST_F(BarrierWaitTest, MissingEntriesNeverWait) {
  // Without the wake entry no publisher could end a wait early, so the waiter gives up before its
  // first wait.
  barrier.wake_by_address_all = nullptr;
  EXPECT_FALSE(WaitForDiscoveryCompletionWith(barrier, 1, 100, nullptr, nullptr, kSystem));
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(BarrierWaitTest, ReleasedByCompletionThatReachesTheTicket) {
  // The first wait times out after 30 of the 100 ms. The second publishes generation 5, which
  // equals the ticket, and equality is enough.
  fake.publish_on_call = 2;
  fake.publish_generation = 5;
  EXPECT_TRUE(WaitForDiscoveryCompletionWith(barrier, 5, 100, nullptr, nullptr, kSystem));
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(rec.last_error, 0xABCu);
}

TEST_F(BarrierWaitTest, CompletionBelowTheTicketKeepsWaitingUntilTheBudget) {
  // Generation 5 does not reach ticket 6, so the early wake must lead to another wait. Three waits
  // of 30 ms follow, and the fifth call gets the 10 ms that are left.
  fake.publish_on_call = 1;
  fake.publish_generation = 5;
  EXPECT_FALSE(WaitForDiscoveryCompletionWith(barrier, 6, 100, nullptr, nullptr, kSystem));
  EXPECT_EQ(rec.now, 100u);          // the remaining time shrinks to the budget exactly
  EXPECT_EQ(fake.last_timeout, 10u);  // 30 + 30 + 30, then the last 10 ms
  EXPECT_EQ(rec.last_error, 0xABCu);
}

TEST_F(BarrierWaitTest, AlreadyCompletedOrPredicateEndsAtOnce) {
  barrier.completed_generation = 8;
  EXPECT_TRUE(WaitForDiscoveryCompletionWith(barrier, 8, 100, nullptr, nullptr, kSystem));
  // The predicate is true only for this address, so the test also checks that the argument is
  // passed through. Ticket 9 is above the completed 8, which leaves the predicate as the sole
  // reason to succeed.
  static int predicate_argument = 0;
  EXPECT_TRUE(WaitForDiscoveryCompletionWith(
      barrier, 9, 100, [](void* a) { return a == &predicate_argument; }, &predicate_argument, kSystem));
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(BarrierWaitTest, WaitFailureOtherThanTimeoutGivesUp) {
  // Any error but the timeout will do. Such a wait returns at once, so trying again could spin for
  // the whole budget.
  fake.fail_error = 87;
  EXPECT_FALSE(WaitForDiscoveryCompletionWith(barrier, 1, 100, nullptr, nullptr, kSystem));
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(rec.last_error, 0xABCu);
}

TEST(BarrierPublish, CompletedGenerationNeverFalls) {
  DiscoveryCompletionBarrier barrier;
  PublishDiscoveryCompletionWith(barrier, 7, kSystem);
  // A late, lower publication must not take back the release of tickets 4 to 7. It still wakes the
  // waiters, so the wake counter reaches 2.
  PublishDiscoveryCompletionWith(barrier, 3, kSystem);
  EXPECT_EQ(barrier.completed_generation.load(), 7u);
  EXPECT_EQ(barrier.wake_counter.load(), 2u);
}

// --- module observation table ------------------------------------------------------------------

void* Module(uintptr_t n) { return reinterpret_cast<void*>(n * 0x10000); }

TEST(ModuleObservations, RecordClaimsUpdatesAndReportsFull) {
  ModuleObservationTable table;
  EXPECT_EQ(RecordModuleExportKinds(table, nullptr, 1, 1), kModuleNothingToRecord);
  // Only the low four bits are kinds. 0x30 has none of them and claims no entry, while the 0x11
  // below is stored as 1.
  EXPECT_EQ(RecordModuleExportKinds(table, Module(1), 0x30, 1), kModuleNothingToRecord);
  EXPECT_EQ(RecordModuleExportKinds(table, Module(1), 0x11, 4), kModuleRecorded);
  EXPECT_EQ(RecordModuleExportKinds(table, Module(1), 2, 9), kModuleRecorded);
  EXPECT_EQ(RecordModuleExportKinds(table, Module(1), 4, 6), kModuleRecorded);
  const ModuleObservation& e = table.entries[0];
  EXPECT_EQ(e.id.load(), 1u);
  EXPECT_EQ(e.kinds.load(), 7u);
  // Generations 4, 9 and 6 arrive in that order. The first one stays, and the late 6 does not
  // lower the newest below 9.
  EXPECT_EQ(e.first_generation.load(), 4u);
  EXPECT_EQ(e.newest_generation.load(), 9u);  // raised only
  // Module 1 already holds one entry, so starting at 2 fills the table exactly.
  for (uintptr_t m = 2; m <= kModuleObservationCapacity; ++m) {
    EXPECT_EQ(RecordModuleExportKinds(table, Module(m), 1, 1), kModuleRecorded);
  }
  EXPECT_EQ(RecordModuleExportKinds(table, Module(100), 1, 1), kModuleTableFull);
  EXPECT_EQ(RecordModuleExportKinds(table, Module(5), 8, 1), kModuleRecorded);  // known modules still update
}

TEST(ModuleObservations, RecordSaysWhetherTheTableLearnedAnything) {
  ModuleObservationTable table;
  struct Case {
    uintptr_t module;
    uint32_t bits;
    uint64_t generation;
    uint32_t result;
    bool changed;
  };
  const Case cases[] = {
      {1, 1, 4, kModuleRecorded, true},          // a new entry
      {1, 1, 4, kModuleRecorded, false},         // the same again
      {1, 0x11, 3, kModuleRecorded, false},      // a held kind at an older generation
      {1, 2, 4, kModuleRecorded, true},          // a kind the entry lacked
      {1, 3, 4, kModuleRecorded, false},         // only held kinds
      {1, 1, 5, kModuleRecorded, true},          // a newer generation
      {2, 1, 5, kModuleRecorded, true},          // another module
      {1, 0x30, 9, kModuleNothingToRecord, false},
      {0, 1, 9, kModuleNothingToRecord, false},
  };
  // The rows share one table and build on each other, so their order matters: the fifth row finds
  // kinds 1 and 2 already held because of the rows before it.
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so the call has to write the flag on every
    // path, including those that record nothing.
    bool changed = !c.changed;
    EXPECT_EQ(RecordModuleExportKinds(table, c.module != 0 ? Module(c.module) : nullptr, c.bits, c.generation, &changed),
              c.result);
    EXPECT_EQ(changed, c.changed) << "module " << c.module << " bits " << c.bits << " generation " << c.generation;
  }
  ClearModuleObservations(table, Module(1));
  bool changed = false;
  EXPECT_EQ(RecordModuleExportKinds(table, Module(1), 1, 5, &changed), kModuleRecorded);
  EXPECT_TRUE(changed);  // the unloaded module's entry is gone, so this is a new one
  // Runs until the last entry is taken, whatever the capacity is, so the next new module finds no
  // room.
  for (uintptr_t m = 3; table.entries[kModuleObservationCapacity - 1].module.load() == nullptr; ++m) {
    RecordModuleExportKinds(table, Module(m), 1, 1);
  }
  changed = true;
  EXPECT_EQ(RecordModuleExportKinds(table, Module(500), 1, 1, &changed), kModuleTableFull);
  EXPECT_FALSE(changed);
}

TEST(ModuleObservations, UnloadFreesTheEntryAndANewRecordGetsANewId) {
  ModuleObservationTable table;
  RecordModuleExportKinds(table, Module(1), 1, 1);
  RecordModuleExportKinds(table, Module(2), 1, 1);
  ClearModuleObservations(table, Module(1));
  EXPECT_EQ(table.entries[0].module.load(), nullptr);
  EXPECT_EQ(table.entries[0].kinds.load(), 0u);
  EXPECT_EQ(table.entries[0].id.load(), 0u);
  EXPECT_EQ(table.spin.load(), 0u);
  RecordModuleExportKinds(table, Module(3), 2, 5);
  EXPECT_EQ(table.entries[0].module.load(), Module(3));
  // Ids 1 and 2 were used before, so the reused entry gets 3 and not the freed 1. A reader can
  // thus tell a new occupant from the old one.
  EXPECT_EQ(table.entries[0].id.load(), 3u);
  EXPECT_EQ(table.entries[0].kinds.load(), 2u);
}

TEST(ModuleObservations, UnloadUnderTheLoaderLockEndsWhenAHolderNeverLetsGo) {
  // A resolver thread suspended while holding the spin word and a reader count: the unload path
  // must return (bounded spins) and still free the module's entry.
  ModuleObservationTable table;
  RecordModuleExportKinds(table, Module(1), 5, 1);
  table.spin = 1;
  table.entries[0].readers = 1;
  ClearModuleObservations(table, Module(1));
  EXPECT_EQ(table.entries[0].module.load(), nullptr);
  // The unload path claims the entry while it clears it and must drop that claim, or no later
  // record could use the entry.
  EXPECT_EQ(table.entries[0].busy.load(), 0);
  EXPECT_EQ(table.spin.load(), 1u);  // not ours to release
}

TEST(ModuleObservations, ConcurrentRecordsAndUnloadsKeepEntriesConsistent) {
  ModuleObservationTable table;
  std::atomic<bool> stop{false};
  std::vector<std::thread> resolvers;
  for (int t = 0; t < 3; ++t) {
    resolvers.emplace_back([&table, &stop, t] {
      // The three threads start at different offsets but go through the same four modules, so they
      // often record one that another thread is claiming or the main thread is clearing.
      for (uint64_t g = 1; !stop.load(); ++g) RecordModuleExportKinds(table, Module(1 + (g + t) % 4), 1u << (g % 4), g);
    });
  }
  for (int i = 0; i < 20000; ++i) ClearModuleObservations(table, Module(1 + i % 4));
  stop = true;
  // The checks below hold only at rest. During the run an entry may rightly be busy or have
  // readers.
  for (std::thread& t : resolvers) t.join();
  for (const ModuleObservation& e : table.entries) {
    EXPECT_EQ(e.busy.load(), 0);
    EXPECT_EQ(e.readers.load(), 0u);
    if (e.module.load() != nullptr) {
      EXPECT_NE(e.id.load(), 0u);
    }
  }
  // Each module appears at most once.
  for (uintptr_t m = 1; m <= 4; ++m) {
    int seen = 0;
    // Two threads may both find a module missing and each claim an entry for it. At most one of
    // those entries may remain.
    for (const ModuleObservation& e : table.entries) seen += e.module.load() == Module(m);
    EXPECT_LE(seen, 1);
  }
}

bool ReadFakePath(void* module, std::wstring* path) {
  // Undoes the multiplication in Module, so module 5 gets the path ending in m5.dll.
  if (module == Module(3)) return false;
  *path = L"C:\\game\\m" + std::to_wstring(reinterpret_cast<uintptr_t>(module) / 0x10000) + L".dll";
  return true;
}

TEST(ModuleObservations, SnapshotKeepsCompleteProvidersWithReadablePaths) {
  ModuleObservationTable table;
  RecordModuleExportKinds(table, Module(1), 1 | 2 | 4, 1);  // create, evaluate, release
  RecordModuleExportKinds(table, Module(2), 1 | 4, 1);      // no evaluate
  RecordModuleExportKinds(table, Module(3), 1 | 8 | 4, 1);  // path unreadable
  RecordModuleExportKinds(table, Module(4), 2 | 4 | 8, 1);  // no create
  RecordModuleExportKinds(table, Module(5), 1 | 8 | 4, 1);  // evaluate_C counts
  std::vector<ObservedModulePath> modules;
  std::vector<DiscoveryOverrideEntry> overrides;
  // A module counts as complete with create, release and at least one of the two evaluate kinds.
  // That leaves 1, 3 and 5, and 3 drops out because its path cannot be read.
  SnapshotObservedModulesWith(table, 42, ReadFakePath, &modules, &overrides);
  ASSERT_EQ(modules.size(), 2u);
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[0].module, Module(1));
  EXPECT_EQ(overrides[1].module, Module(5));
  EXPECT_EQ(overrides[1].token, 42u);
  EXPECT_EQ(std::wstring(overrides[1].path), L"C:\\game\\m5.dll");
  EXPECT_EQ(overrides[1].first_flag, 1);
  EXPECT_EQ(overrides[1].second_flag, 0);

  // The vectors still hold the two results from before. A snapshot that cannot take the table must
  // empty them, or the caller would go on with old modules.
  table.spin = 1;  // held: no overrides this time
  SnapshotObservedModulesWith(table, 43, ReadFakePath, &modules, &overrides);
  EXPECT_TRUE(modules.empty());
  EXPECT_TRUE(overrides.empty());
}

bool ReadPathOutOfMemory(void* module, std::wstring* path) {
  // Module 1 comes first and is read successfully, so the failure strikes with a partial result,
  // which must be dropped as well.
  if (module == Module(5)) throw std::bad_alloc();  // the path buffer could not grow
  return ReadFakePath(module, path);
}

TEST(ModuleObservations, ASnapshotThatRunsOutOfMemoryIsEmptyAndReleasesTheTable) {
  ResetDiscoveryLogLinesForTesting();  // the lines are thinned per process
  qvntest::ClearCapturedLog();
  ModuleObservationTable table;
  RecordModuleExportKinds(table, Module(1), 1 | 2 | 4, 1);
  RecordModuleExportKinds(table, Module(5), 1 | 8 | 4, 1);
  std::vector<ObservedModulePath> modules;
  std::vector<DiscoveryOverrideEntry> overrides;
  SnapshotObservedModulesWith(table, 42, ReadPathOutOfMemory, &modules, &overrides);
  EXPECT_TRUE(modules.empty());
  EXPECT_TRUE(overrides.empty());
  // The exception leaves while the table is held. If the spin word stayed set, later snapshots
  // would come back empty.
  EXPECT_EQ(0u, table.spin.load());
  EXPECT_TRUE(qvntest::LogContains(
      "module observation snapshot failed: out of memory (#1); discovery scans without observed-module overrides"));
  SnapshotObservedModulesWith(table, 43, ReadFakePath, &modules, &overrides);
  EXPECT_EQ(2u, overrides.size()) << "the next snapshot works again";
}

// --- DLL notifications and names ---------------------------------------------------------------

TEST(DllNotification, CountsSignalsAndIgnores) {
  struct Case {
    uint32_t reason;
    std::u16string name;
    std::size_t extra_byte;  // 1 makes the byte length odd
    bool with_base;
    // With a non-zero count, an unload that has a base only clears the module's entry. With 0, or
    // without a base, the unload raises the generation and wakes the worker.
    int32_t neural_success;
    DllNotificationOutcome outcome;
    uint64_t generation;
    int events;
  } cases[] = {
      {1, u"nvngx_dlss.dll", 0, true, 0, DllNotificationOutcome::signalled, 1, 1},
      {3, u"nvngx_dlss.dll", 0, true, 0, DllNotificationOutcome::not_counted, 0, 0},
      {1, u"sl.common.dll", 0, true, 0, DllNotificationOutcome::ignored, 0, 0},
      {2, u"SL.DLSS_G.DLL", 0, true, 0, DllNotificationOutcome::ignored, 0, 0},
      {1, u"NVNGX_DLSSG.dll", 0, true, 0, DllNotificationOutcome::ignored, 0, 0},
      {1, u"sl.dll", 0, true, 0, DllNotificationOutcome::signalled, 1, 1},  // six characters
      {1, u"sl.common.dll", 1, true, 0, DllNotificationOutcome::signalled, 1, 1},  // odd byte length
      {2, u"nvngx_dlss.dll", 0, true, 1, DllNotificationOutcome::cleared_only, 0, 0},
      {2, u"nvngx_dlss.dll", 0, true, 0, DllNotificationOutcome::signalled, 1, 1},
      {2, u"nvngx_dlss.dll", 0, false, 1, DllNotificationOutcome::signalled, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()) + " reason " + std::to_string(c.reason));
    rec = Recorder{};
    SmartDiscoveryStateRecord state;
    state.event = reinterpret_cast<void*>(0x1);
    ModuleObservationTable table;
    // Puts module 1 in the first entry, so the check at the end can see whether the notification
    // freed it.
    RecordModuleExportKinds(table, Module(1), 7, 1);
    // The extra character lies outside the counted length. Code that read on to a terminator would
    // no longer recognise the ignored names.
    std::u16string name = c.name + u'x';
    DllNotificationOutcome outcome = HandleDllNotificationWith(
        state, table, c.reason, name.data(), c.name.size() * 2 + c.extra_byte, c.with_base ? Module(1) : nullptr,
        c.neural_success, kSystem);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(state.loader_generation.load(), c.generation);
    EXPECT_EQ(rec.set_event_calls, c.events);
    EXPECT_EQ(state.ignored_notification_count.load(), c.outcome == DllNotificationOutcome::ignored ? 1 : 0);
    // An unload clears the entry even when it gives no signal, but an ignored name leaves the
    // table alone.
    const bool cleared = c.reason == 2 && c.with_base && c.outcome != DllNotificationOutcome::ignored;
    EXPECT_EQ(table.entries[0].module.load() == nullptr, cleared);
  }
}

// The notification base names that tell the Present observation its interposer answer is stale:
// counted strings (not terminated), compared whole, ASCII case ignored.
TEST(ModuleNames, StreamlineInterposerBaseName) {
  struct Case {
    std::u16string name;
    std::size_t extra_byte;  // 1 makes the byte length odd
    bool match;
  } cases[] = {
      {u"sl.interposer.dll", 0, true},  {u"SL.Interposer.DLL", 0, true}, {u"sl.interposer.dll", 1, false},
      {u"sl.interposer.dl", 0, false},  {u"sl.interposer.dllx", 0, false}, {u"sl.common.dll", 0, false},
      {u"xsl.interposer.dll", 0, false}, {u"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    std::u16string buffer = c.name + u"x.dll";  // what follows the counted string is not read
    EXPECT_EQ(IsStreamlineInterposerBaseName(buffer.data(), c.name.size() * 2 + c.extra_byte), c.match);
  }
  // 34 bytes is the exact length of the 17-character name, so the length alone cannot reject this
  // call and the null pointer must be checked.
  EXPECT_FALSE(IsStreamlineInterposerBaseName(nullptr, 34));
}

TEST(ModuleNames, NgxProviderNames) {
  // Only the part after the last slash or backslash counts, compared whole and without regard to
  // case. A trailing backslash therefore leaves an empty name, which does not match.
  struct Case {
    const char* path;
    bool match;
  } cases[] = {
      {"nvngx.dll", true},
      {"C:\\Games\\X\\NVNGX_DLSS.DLL", true},
      {"C:/Games/X/nvngx_dlssd.dll", true},
      {"D:\\a/b\\_nvngx.dll", true},
      {"sl.interposer.dll", true},
      {"nvngx_dlssg.dll", false},
      {"nvngx.dll.bak", false},
      {"C:\\nvngx.dll\\", false},
      {"xnvngx.dll", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsNgxProviderModuleNameA(c.path), c.match);
    std::wstring wide(c.path, c.path + std::string(c.path).size());
    EXPECT_EQ(IsNgxProviderModuleNameW(wide.c_str()), c.match);
  }
  EXPECT_FALSE(IsNgxProviderModuleNameA(nullptr));
  EXPECT_FALSE(IsNgxProviderModuleNameW(nullptr));
  // The end of the path, backslash included, adds ten characters. 32767 + 10 is over the limit and
  // is refused despite the matching name, while 32757 + 10 = 32767 is just accepted.
  std::string long_path(32767, 'a');
  EXPECT_FALSE(IsNgxProviderModuleNameA((long_path + "\\nvngx.dll").c_str()));
  EXPECT_TRUE(IsNgxProviderModuleNameA((std::string(32757, 'a') + "\\nvngx.dll").c_str()));
}

TEST(NgxEntryNames, ClassifiedExactly) {
  // These are the bits the observation table stores as kinds. The comparison is exact in case and
  // suffix: CreateFeature1 counts for Vulkan but not for Direct3D 12, and a lower-case _c gives 0.
  struct Case {
    const char* name;
    uint32_t bit;
  } cases[] = {
      {"NVSDK_NGX_D3D12_CreateFeature", 1},      {"NVSDK_NGX_VULKAN_CreateFeature1", 1},
      {"NVSDK_NGX_D3D11_EvaluateFeature", 2},    {"NVSDK_NGX_VULKAN_ReleaseFeature", 4},
      {"NVSDK_NGX_D3D12_EvaluateFeature_C", 8},  {"NVSDK_NGX_D3D12_EvaluateFeature_c", 0},
      {"NVSDK_NGX_D3D12_CreateFeature1", 0},     {"NVSDK_NGX_D3D12_Init", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyNgxEntryName(c.name), c.bit) << c.name;
  // GetProcAddress also accepts an ordinal in place of the name pointer. Reading address 5 as text
  // would crash, so such small values must be turned away before the first character is read.
  EXPECT_EQ(ClassifyNgxEntryName(reinterpret_cast<const char*>(uintptr_t{5})), 0u);  // an ordinal
}

}  // namespace
}  // namespace qvn
