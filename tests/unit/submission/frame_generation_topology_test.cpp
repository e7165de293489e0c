// The Frame Generation topology transition driven by the present, finish_present and
// destroy_swapchain events over the real quiescence proofs, submission tracker, settle tick and
// stand-in queues, fences and clock (tests/unit/submission/fake_gpu_world.h); the swapchains, the
// native Frame Generation report and the fenced release are stand-ins. A table of event sequences
// walks the machine through every way it can go (drain, commit, settle, each block reason); a
// destroy on another thread meets an evaluate that is recording; the line of a transition that
// waits 30 s for its replacement swapchain.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/frame_generation_topology.h"
#include "control/frame_generation_transition.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/present_events.h"
#include "control/settle_state.h"
#include "control/settle_tick.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/submission/teardown_inputs.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/native_feature_table.h"
#include "tests/unit/submission/fake_gpu_world.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
// The evaluate routes' words the present events read, for a program that links them without them.
std::atomic<int64_t> DisplayEpoch{-1};
std::atomic<uint32_t> FrameGenerationOffResumePending{0};
}  // namespace qvn

namespace qvn {
namespace {

namespace gw = qvntest::gpuworld;

// ---- The stand-in world --------------------------------------------------------------------------

struct Swapchain {
  PresentOwnerSnapshot identity;
};
hostabi::swapchain* Handle(Swapchain* s) { return reinterpret_cast<hostabi::swapchain*>(s); }
Swapchain* Of(hostabi::swapchain* s) { return reinterpret_cast<Swapchain*>(s); }

NativeFeatureRecord g_records[kNativeFeatureRecordCount];
bool g_fg_affected = false;
bool g_release_result = true;
int g_releases = 0;
int g_rearms = 0;
std::atomic<uint32_t> g_thread_id{7};
std::function<void()> g_on_commit_query;  // runs when the commit takes the swapchain's identity
std::function<void()> g_on_sleep;         // runs when a boundary wait sleeps

// Re-entrant locks with their holders counted (the real ones are critical sections).
struct CountedLock {
  std::recursive_mutex mutex;
  std::atomic<int> depth{0};
  void Enter() {
    mutex.lock();
    ++depth;
  }
  void Leave() {
    --depth;
    mutex.unlock();
  }
};
CountedLock g_transition_lock, g_owner_lock, g_gpu_lock, g_tracking_lock;
// Called on the thread that is about to wait for GpuLock (before it waits).
std::function<void()> g_before_gpu_lock;

void EnterGpu() {
  if (g_before_gpu_lock) g_before_gpu_lock();
  g_gpu_lock.Enter();
}
void LeaveGpu() { g_gpu_lock.Leave(); }

void LiveGraph(bool live) {
  g_records[0].in_use = live ? 1 : 0;
  g_records[0].live_neural_graph = live ? &g_records[0] : nullptr;
}

// The release stand-in does to the records what the real one does; an uncertain release still
// answers false after it released what it could, and one can leave a graph behind.
bool g_release_leaves_graph = false;
bool FakeRelease() {
  ++g_releases;
  if (!g_release_leaves_graph) LiveGraph(false);
  return g_release_result;
}

bool QueryIdentity(hostabi::swapchain* swapchain, PresentOwnerSnapshot* out) {
  *out = Of(swapchain)->identity;
  return true;
}

// As the add-on's MatchesCapturedPresentSource does it.
bool MatchesCapturedSource(hostabi::swapchain* swapchain) {
  const PresentOwnerSnapshot& id = Of(swapchain)->identity;
  g_owner_lock.Enter();
  const PresentOwnerSnapshot snapshot = PresentOwnerRecord;
  g_owner_lock.Leave();
  return MatchesPresentOwnerSnapshot({id.root_window, id.host_device, id.native_device, id.width, id.height}, snapshot,
                                     LastNativeDlssContract.output_width.load(),
                                     LastNativeDlssContract.output_height.load(), 0, 0);
}

const TopologyTransitionPlatform kTopology = {
    [] { g_transition_lock.Enter(); },
    [] { g_transition_lock.Leave(); },
    [] { g_owner_lock.Enter(); },
    [] { g_owner_lock.Leave(); },
    &EnterGpu,
    &LeaveGpu,
    [](hostabi::swapchain* swapchain, PresentOwnerSnapshot* out) {
      if (g_on_commit_query) g_on_commit_query();
      return QueryIdentity(swapchain, out);
    },
    &MatchesCapturedSource,
    [] { return g_fg_affected; },
    &FakeRelease,
    [] { return gw::now_ms; },
    [] { return g_thread_id.load(); },
};

PresentEventsPlatform PresentPlatform() {
  PresentEventsPlatform p{};
  p.query_identity = [](hostabi::swapchain* swapchain, PresentSwapchainIdentity* out) {
    *out = PresentSwapchainIdentity{Of(swapchain)->identity, 0};
    return true;
  };
  p.matches_tracked_queue = [](hostabi::command_queue*) { return true; };
  p.matches_captured_present_source = &MatchesCapturedSource;
  p.commit_replacement_present = &CommitReplacementPresent;
  p.settle_transition = [] { SettleFrameGenerationTransition(); };
  p.tick_settled_settings = &TickSettledSettings;
  p.enter_transition_lock = [] { g_transition_lock.Enter(); };
  p.leave_transition_lock = [] { g_transition_lock.Leave(); };
  p.enter_present_owner_lock = [] { g_owner_lock.Enter(); };
  p.leave_present_owner_lock = [] { g_owner_lock.Leave(); };
  p.current_thread_id = [] { return g_thread_id.load(); };
  return p;
}
const PresentEventsPlatform kPresent = PresentPlatform();

std::string Log() {
  std::string text;
  for (const std::string& line : qvntest::CapturedLogLines()) text += "  " + line + "\n";
  return text;
}

size_t LinesWith(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

const char* StateName(uint32_t state) {
  static const char* const kNames[] = {"Idle",       "Arming",   "Armed",    "Draining",
                                       "Drained",    "Committing", "Settling", "Blocked"};
  return state < 8 ? kNames[state] : "?";
}

class FrameGenerationTopology : public ::testing::Test {
 public:
  void SetUp() override {
    std::memset(static_cast<void*>(g_records), 0, sizeof g_records);
    gw::Install(g_records, &EnterGpu, &LeaveGpu);
    // The proofs with the real-world locks and a clock that sleeping advances.
    SubmissionPlatform submission = gw::kSubmission;
    submission.lock = [] { g_tracking_lock.Enter(); };
    submission.unlock = [] { g_tracking_lock.Leave(); };
    SetSubmissionPlatform(submission);
    QuiescencePlatform q{};
    q.create_boundary_fence = [](void*) -> void* {
      gw::fences.emplace_back();
      return &gw::fences.back();
    };
    q.now_ms = [] { return gw::now_ms; };
    q.sleep_ms = [](uint32_t ms) {
      gw::now_ms += ms;
      if (g_on_sleep) g_on_sleep();
    };
    q.enter_gpu_lock = &EnterGpu;
    q.leave_gpu_lock = &LeaveGpu;
    q.enter_transition_lock = [] { g_transition_lock.Enter(); };
    q.leave_transition_lock = [] { g_transition_lock.Leave(); };
    q.enter_present_owner_lock = [] { g_owner_lock.Enter(); };
    q.leave_present_owner_lock = [] { g_owner_lock.Leave(); };
    q.native_records = []() -> const NativeFeatureRecord* { return g_records; };
    q.read_quiescence_epoch = [](uint32_t, uint32_t*) { return false; };
    SetQuiescencePlatform(q);
    SettleTickPlatform settle{};
    settle.enter_gpu_lock = &EnterGpu;
    settle.leave_gpu_lock = &LeaveGpu;
    settle.release_all_fenced = &FakeRelease;
    SetSettleTickPlatform(settle);
    SetSettleClock([] { return gw::now_ms; });
    TeardownInputs inputs{};
    inputs.rearm_feature18_runtime = [] { ++g_rearms; };
    SetTeardownInputs(inputs);
    SetTopologyTransitionPlatform(kTopology);

    g_fg_affected = false;
    g_release_result = true;
    g_release_leaves_graph = false;
    g_releases = g_rearms = 0;
    g_thread_id.store(7);
    g_on_commit_query = nullptr;
    g_on_sleep = nullptr;
    g_before_gpu_lock = nullptr;
    GraphTeardownState.store(kGraphTeardownIdle);
    GraphRebuildRequest.epoch.store(10);
    GraphRebuildRequest.teardown_reason.store(0);
    GraphRebuildRequest.requested_reason.store(0);
    GraphRebuildRequest.retain_on_disable.store(0);
    GraphRebuildRequest.resume_epoch.store(0);
    StructuralSettle.pending.store(0);
    TeardownWaitLogged.store(0);
    FrameGenerationTransitionRecord& t = FrameGenerationTransition;
    t.state.store(kFrameGenerationIdle);
    t.drain_kind.store(0);
    t.owner_swapchain.store(nullptr);
    t.owner_thread.store(0);
    t.token.store(0);
    t.boundary_fence.store(0);
    t.snapshot_swapchain.store(nullptr);
    t.waiting.store(0);
    t.wait_reported.store(0);
    t.transition_counter.store(0);
    t.desired_at_arm.store(0);
    DrainBoundaryValue.store(0);
    PresentOwnerConfirmed = {};
    PresentOwnerRecord = {};
    ThreadState* thread = CurrentThreadState();
    thread->present_owner_swapchain = nullptr;
    thread->present_owner_token = 0;
    StoreLiveInt(LiveSettings.enabled, 1);
    NeuralPipelineArmed.store(1);
    ProducerGateStateWord().store(kProducerGateStateOpen);
    ProducerGateEpochWord().store(10);
    LastNativeDlssContract.output_width.store(1920);
    LastNativeDlssContract.output_height.store(1080);
    queue_ = gw::Fake{};
    list_ = gw::Fake{};
    // The old swapchain, its replacement (same window, device and size) and one of another window.
    main_.identity = {Handle(&main_), Obj(1), Obj(2), 3, 1920, 1080};
    repl_.identity = {Handle(&repl_), Obj(1), Obj(2), 3, 1920, 1080};
    other_.identity = {Handle(&other_), Obj(5), Obj(2), 3, 1920, 1080};
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    EXPECT_EQ(g_gpu_lock.depth.load(), 0) << "GpuLock left as often as entered";
    EXPECT_EQ(g_transition_lock.depth.load(), 0);
    EXPECT_EQ(g_owner_lock.depth.load(), 0);
    EXPECT_EQ(g_tracking_lock.depth.load(), 0);
    SetTopologyTransitionPlatform(TopologyTransitionPlatform{});
    SetSettleTickPlatform(SettleTickPlatform{});
    SetSettleClock(nullptr);
    SetTeardownInputs(TeardownInputs{});
    gw::Uninstall();
    LastNativeDlssContract.output_width.store(0);
    LastNativeDlssContract.output_height.store(0);
  }

  static void* Obj(uintptr_t n) { return reinterpret_cast<void*>(0x1000 * n); }
  hostabi::command_queue* HostQueue() { return reinterpret_cast<hostabi::command_queue*>(&host_queue_); }
  Swapchain* Named(const std::string& name) {
    if (name == "main") return &main_;
    if (name == "repl") return &repl_;
    return &other_;
  }
  void Present(Swapchain* s) { RunPresentEvent(kPresent, HostQueue(), Handle(s), true); }
  void Finish(Swapchain* s) { RunFinishPresentEvent(kPresent, HostQueue(), Handle(s), true); }
  void Frame(Swapchain* s) {
    Present(s);
    Finish(s);
  }
  void Destroy(Swapchain* s) {
    RunDestroySwapchainPresentState(kPresent, Handle(s));
    RunFrameGenerationDestroySwapchain(Handle(s), true, true);
  }
  // The game's list, recorded into by us and (optionally) submitted on the game's queue.
  void Register() {
    void* previous = nullptr;
    SwapThreadCommandList(&previous, &list_, true);
    RestoreThreadCommandListOnScopeExit(previous);
  }
  void Submit() {
    void* lists[] = {&list_};
    CountTrackedSubmissions(&queue_, 1, lists);
  }
  void ResetList() {
    LockSubmissionTracking();
    RetireTrackedListAfterReset(&list_);
    UnlockSubmissionTracking();
  }

  // One step of a sequence.
  void Step(const std::string& step) {
    const size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "confirm") {  // two frames of the main swapchain confirm it as the Present owner
      Frame(&main_);
      Frame(&main_);
      ASSERT_EQ(PresentOwnerConfirmed.confirmed.swapchain, Handle(&main_));
    } else if (verb == "frame") {
      Frame(Named(arg));
    } else if (verb == "finish") {
      Finish(Named(arg));
    } else if (verb == "present") {
      Present(Named(arg));
    } else if (verb == "destroy") {
      Destroy(Named(arg));
    } else if (verb == "live") {
      LiveGraph(true);
    } else if (verb == "record") {  // recorded into and submitted
      Register();
      Submit();
    } else if (verb == "register") {  // recorded into, never submitted
      Register();
    } else if (verb == "submit") {
      Submit();
    } else if (verb == "reset-list") {
      ResetList();
    } else if (verb == "stuck-queue") {
      queue_.completes_after_ms = UINT64_MAX;
    } else if (verb == "slow-queue") {
      queue_.completes_after_ms = 5;
    } else if (verb == "counter+") {  // a tracked submission no queue saw
      ProcessSubmissionTracker().tracked_submission_counter.fetch_add(1);
    } else if (verb == "fg-on") {
      g_fg_affected = true;
    } else if (verb == "teardown") {
      GraphTeardownState.store(static_cast<uint32_t>(std::stoul(arg)));
    } else if (verb == "release-fails") {
      g_release_result = false;
    } else if (verb == "release-leaves-graph") {
      g_release_leaves_graph = true;
    } else if (verb == "thread") {
      g_thread_id.store(static_cast<uint32_t>(std::stoul(arg)));
    } else if (verb == "live-at-commit-query") {  // a graph appears while the commit checks the owner
      g_on_commit_query = [] {
        if (FrameGenerationTransition.state.load() == kFrameGenerationCommitting) LiveGraph(true);
      };
    } else if (verb == "counter+-at-commit-query") {  // ...or a tracked submission no queue saw
      g_on_commit_query = [] {
        if (FrameGenerationTransition.state.load() == kFrameGenerationCommitting) {
          ProcessSubmissionTracker().tracked_submission_counter.fetch_add(1);
        }
      };
    } else if (verb == "destroy-repl-in-wait") {  // the owner destroyed while the commit waits
      g_on_sleep = [this] {
        g_on_sleep = nullptr;
        Destroy(&repl_);
      };
    } else if (verb == "expect") {
      ASSERT_STREQ(StateName(FrameGenerationTransition.state.load()), arg.c_str()) << "mid-sequence";
    } else {
      FAIL() << "unknown step " << step;
    }
  }

  Swapchain main_{}, repl_{}, other_{};
  int host_queue_ = 0;
  gw::Fake queue_{}, list_{};
};

// ---- The table of event sequences ----------------------------------------------------------------

struct Sequence {
  const char* name;
  std::vector<std::string> steps;
  const char* state;       // at the end
  uint32_t gate;           // QVN_ProducerGateState at the end
  const char* line;        // a line written exactly once ("" none required)
  int releases;            // fenced releases
};

TEST_F(FrameGenerationTopology, EventSequencesDriveTheMachine) {
  constexpr uint32_t kOpen = kProducerGateStateOpen, kClosed = kProducerGateStateClosed,
                     kBlocked = kProducerGateStateBlocked;
  const std::vector<Sequence> table = {
      // Nothing is armed for a swapchain that is not the confirmed owner, or while native Frame
      // Generation is in play; the owner records naming it are cleared either way.
      {"not-the-owner", {"confirm", "destroy:other"}, "Idle", kOpen, "", 0},
      {"native-frame-generation", {"confirm", "fg-on", "destroy:main"}, "Idle", kOpen, "", 0},
      // No graph: the drain completes at once and the replacement's Present settles.
      {"no-graph",
       {"confirm", "destroy:main", "expect:Drained", "frame:repl"},
       "Idle", kOpen, "Frame Generation replacement Present settled: neural pipeline=rearmed for lazy feature creation "
                      "(desired_at_arm=enabled)", 0},
      // A live graph: the drain proves a boundary; the first replacement Present finds the list
      // not yet Reset and waits; after the Reset the next one releases under fences and settles.
      {"live-graph",
       {"live", "record", "confirm", "destroy:main", "expect:Drained", "frame:repl", "expect:Drained", "reset-list",
        "frame:repl"},
       "Idle", kOpen, "old QVN graph retained while waiting for command-list Reset/destroy proof", 1},
      // A rebuild only requested is shared; one that already works blocks at once.
      {"shares-requested-teardown", {"teardown:1", "confirm", "destroy:main", "expect:Drained", "frame:repl"}, "Idle",
       kOpen, "armed at primary swapchain destruction: resize=yes", 0},
      {"teardown-working", {"teardown:2", "confirm", "destroy:main"}, "Blocked", kBlocked,
       "drain blocked: an ordinary neural teardown already owned graph/fence lifetime", 0},
      // The drain's own block.
      {"drain-without-post-submit-proof", {"live", "register", "confirm", "destroy:main"}, "Blocked", kBlocked,
       "drain blocked: a recorded QVN command list has no post-submit proof", 0},
      // The commit's five blocks.
      {"no-boundary-fence", {"confirm", "destroy:main", "live", "frame:repl"}, "Blocked", kBlocked,
       "drain blocked: the replacement Present lacks a completed boundary fence", 0},
      {"post-present-queue-stuck",
       {"live", "record", "confirm", "destroy:main", "stuck-queue", "submit", "frame:repl"}, "Blocked", kBlocked,
       "drain blocked: post-Present D3D12 queues did not reach a stable fence within 5000 ms", 0},
      {"post-boundary-submission", {"live", "record", "confirm", "destroy:main", "counter+", "frame:repl"}, "Blocked",
       kBlocked, "drain blocked: a post-boundary submission has no queue fence proof", 0},
      {"graph-appears-during-commit", {"confirm", "destroy:main", "live-at-commit-query", "frame:repl"}, "Blocked",
       kBlocked, "drain blocked: owned graph presence changed before the validated commit", 0},
      {"release-uncertain",
       {"live", "record", "reset-list", "confirm", "destroy:main", "release-fails", "frame:repl"}, "Blocked", kBlocked,
       "drain blocked: the terminally fenced feature-18 release was uncertain", 1},
      {"release-leaves-a-graph",
       {"live", "record", "reset-list", "confirm", "destroy:main", "release-leaves-graph", "frame:repl"}, "Blocked",
       kBlocked, "drain blocked: the terminally fenced feature-18 release was uncertain", 1},
      // A tracked submission after the proofs of step 2 and before the release: no release, the next
      // Present tries again.
      {"submission-before-the-release",
       {"live", "record", "reset-list", "confirm", "destroy:main", "counter+-at-commit-query", "frame:repl"}, "Drained",
       kClosed, "", 0},
      // A finished Present without the owner's token, or on another thread, leaves Drained.
      {"finish-without-token", {"confirm", "destroy:main", "finish:repl"}, "Drained", kClosed, "", 0},
      {"finish-on-another-thread", {"confirm", "destroy:main", "present:repl", "thread:9", "finish:repl"}, "Drained",
       kClosed, "", 0},
      // A Present of another window is no replacement.
      {"another-window", {"confirm", "destroy:main", "frame:other", "frame:other"}, "Drained", kClosed, "", 0},
      // The owner destroyed while its commit waits for the boundary: back to Drained, nothing
      // blocked; the next Present of a replacement claims afresh.
      {"owner-destroyed-during-commit",
       {"live", "record", "confirm", "destroy:main", "slow-queue", "submit", "destroy-repl-in-wait", "frame:repl"},
       "Drained", kClosed, "Frame Generation validated Present owner was destroyed while old QVN command-list proof was "
                           "pending", 0},
      // A teardown still running at the settle keeps Settling, disarmed, until it is idle.
      {"settle-waits-for-teardown",
       {"confirm", "destroy:main", "teardown:2", "frame:repl", "expect:Settling", "teardown:0", "finish:repl"},
       "Idle", kOpen, "Frame Generation replacement Present settled", 0},
      // Blocked is never left.
      {"blocked-for-good", {"teardown:2", "confirm", "destroy:main", "teardown:0", "frame:repl", "frame:repl"},
       "Blocked", kBlocked, "restart required", 0},
  };
  for (const Sequence& s : table) {
    SCOPED_TRACE(s.name);
    TearDown();
    SetUp();
    for (const std::string& step : s.steps) {
      Step(step);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_STREQ(StateName(FrameGenerationTransition.state.load()), s.state) << Log();
    EXPECT_EQ(ProducerGateStateWord().load(), s.gate);
    if (s.line[0] != '\0') {
      EXPECT_EQ(LinesWith(s.line), 1u) << s.line;
    }
    EXPECT_EQ(g_releases, s.releases);
    EXPECT_EQ(LinesWith("drain blocked"), std::string(s.state) == "Blocked" ? 1u : 0u) << Log();
    // Whatever ended Idle went through one transition and is armed again (or never armed).
    if (std::string(s.state) == "Idle") {
      EXPECT_EQ(NeuralPipelineArmed.load(), 1u);
      EXPECT_EQ(LinesWith("armed at primary swapchain destruction"), g_rearms == 0 ? 0u : 1u);
    } else {
      EXPECT_EQ(NeuralPipelineArmed.load(), 0u) << "gated while a transition is in flight or blocked";
    }
  }
}

// What a completed transition leaves: the replacement is the confirmed owner at once (count 2, no
// new confirmation), the destruction snapshot is gone, the gate carries the transition's epoch and
// the settle line reports what was desired when it armed.
TEST_F(FrameGenerationTopology, ACompletedTransitionLeavesTheReplacementConfirmedAndTheGateOpen) {
  Step("confirm");
  Destroy(&main_);
  EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateClosed);
  EXPECT_EQ(ProducerGateEpochWord().load(), 11u) << "closed with the next rebuild epoch at arming";
  EXPECT_EQ(PresentOwnerRecord.swapchain, Handle(&main_)) << "the destruction snapshot";
  EXPECT_EQ(PresentOwnerConfirmed.confirmed.swapchain, nullptr);
  EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), kGraphRebuildFrameGenerationTransition);
  StoreLiveInt(LiveSettings.enabled, 0);  // switched off while the transition waits
  Frame(&repl_);
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationIdle);
  EXPECT_EQ(PresentOwnerConfirmed.confirmed.swapchain, Handle(&repl_));
  EXPECT_EQ(PresentOwnerConfirmed.count, 2u);
  EXPECT_EQ(PresentOwnerRecord.swapchain, nullptr);
  EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateClosed) << "the master is off";
  EXPECT_EQ(ProducerGateEpochWord().load(), 11u);
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
  EXPECT_EQ(g_rearms, 0);
  EXPECT_EQ(LinesWith("neural pipeline=off (desired_at_arm=enabled)"), 1u);
  // The replacement destroyed in turn arms the next transition at once.
  StoreLiveInt(LiveSettings.enabled, 1);
  Destroy(&repl_);
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  EXPECT_EQ(LinesWith("transition #2 armed"), 1u);
}

// A destroyed swapchain that arms nothing leaves no owner record naming it: not the confirmed
// owner (its candidate count is gone, so a new swapchain at its address starts over), or the owner
// while native Frame Generation is in play.
TEST_F(FrameGenerationTopology, ADestructionThatArmsNothingForgetsTheSwapchain) {
  Step("confirm");
  Frame(&other_);
  ASSERT_EQ(PresentOwnerConfirmed.candidate.swapchain, Handle(&other_));
  Destroy(&other_);
  EXPECT_EQ(PresentOwnerConfirmed.candidate.swapchain, nullptr);
  EXPECT_EQ(PresentOwnerConfirmed.count, 0u);
  EXPECT_EQ(PresentOwnerConfirmed.confirmed.swapchain, Handle(&main_));
  g_fg_affected = true;
  Destroy(&main_);
  EXPECT_EQ(PresentOwnerConfirmed.confirmed.swapchain, nullptr);
  EXPECT_EQ(PresentOwnerRecord.swapchain, nullptr) << "nothing captured";
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationIdle);
  EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateOpen);
}

// A destroy on another thread while an evaluate records: the arming gates recording before the
// drain waits for GpuLock, so the evaluate that holds it sees the pipeline disarmed and the gate
// closed, the drain sees the list the evaluate submitted, and no evaluate records after it.
TEST_F(FrameGenerationTopology, ADestroyOnAnotherThreadWaitsForTheRecordingEvaluateAndGatesTheNext) {
  LiveGraph(true);
  Step("confirm");
  std::promise<void> recording, drain_waits;
  std::atomic<int> registrations{0};
  std::atomic<uint32_t> armed_seen{1}, gate_seen{0};
  // One evaluate: records only while the pipeline is armed and no transition runs.
  const auto evaluate = [&](bool first) {
    EnterGpu();
    if (NeuralPipelineArmed.load() != 0 && FrameGenerationTransition.state.load() == kFrameGenerationIdle) {
      ++registrations;
      Register();
      if (first) {
        recording.set_value();
        // Held inside GpuLock until the destroy is waiting for it.
        EXPECT_EQ(drain_waits.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        armed_seen.store(NeuralPipelineArmed.load());
        gate_seen.store(ProducerGateStateWord().load());
      }
      Submit();
    }
    LeaveGpu();
  };
  std::thread game([&] {
    evaluate(true);
    evaluate(false);  // the next frame's evaluate
  });
  ASSERT_EQ(recording.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::thread destroyer([&] {
    const std::thread::id self = std::this_thread::get_id();
    bool told = false;
    g_before_gpu_lock = [&, self] {
      if (std::this_thread::get_id() == self && !told) {
        told = true;
        drain_waits.set_value();
      }
    };
    Destroy(&main_);
  });
  destroyer.join();
  game.join();
  g_before_gpu_lock = nullptr;
  EXPECT_EQ(armed_seen.load(), 0u) << "recording was gated before the drain took GpuLock";
  EXPECT_EQ(gate_seen.load(), kProducerGateStateClosed);
  EXPECT_EQ(registrations.load(), 1) << "no evaluate recorded after the arming";
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  EXPECT_EQ(FrameGenerationTransition.boundary_fence.load(), 1u);
  EXPECT_EQ(DrainBoundaryValue.load(), 1u) << "the evaluate's submission is inside the proven boundary";
  EXPECT_EQ(LinesWith("submitted_lists=1 queues=1"), 1u);
}

// 30 s in Drained with no replacement swapchain: one line says why the neural path is off; the
// block state and the wait stay as they are. While a replacement owner is claimed (its proofs
// pending) the line is not written.
TEST_F(FrameGenerationTopology, ThirtySecondsWithoutAReplacementSwapchainAreReportedOnce) {
  constexpr char kLine[] = "still waits for its replacement swapchain after 30 s";
  Step("confirm");
  Destroy(&main_);
  ASSERT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  gw::now_ms += kReplacementWaitReportMs - 1;
  Frame(&other_);
  EXPECT_EQ(LinesWith("still waits for its replacement swapchain"), 0u);
  gw::now_ms += 1;
  Frame(&other_);
  EXPECT_EQ(LinesWith(kLine), 1u);
  EXPECT_TRUE(qvntest::LogContains("transition #1 still waits"));
  gw::now_ms += 60000;
  Frame(&other_);
  EXPECT_EQ(LinesWith("still waits for its replacement swapchain"), 1u) << "once per transition";
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
  // The replacement still settles it.
  Frame(&repl_);
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationIdle);

  // The next transition reports again, but not while its replacement owner is claimed.
  LiveGraph(true);
  Register();
  Submit();
  qvntest::ClearCapturedLog();
  Destroy(&repl_);
  ASSERT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  Present(&main_);  // claims: the list is not Reset yet, so its commit keeps retrying
  gw::now_ms += kReplacementWaitReportMs;
  Finish(&main_);
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  EXPECT_EQ(LinesWith("still waits for its replacement swapchain"), 0u) << "a replacement is there";
  EXPECT_EQ(LinesWith("waiting for command-list Reset/destroy proof"), 1u);
  Step("destroy:main");  // the replacement owner goes away again
  Frame(&other_);
  EXPECT_EQ(LinesWith("transition #2 still waits"), 1u);
}

}  // namespace
}  // namespace qvn
