// The settle tick over the real quiescence proofs and stand-in queues, fences and clock: the
// teardown state machine frame by frame (nothing released before the sibling epochs, the
// submission and Reset proofs and the boundary fences hold; every doubt blocks), the retained
// graph of a master disable, a request that arrives while fences are pending, the 350 ms
// structural settle and the deferred and live-control saves. The fenced release and the resume
// are stand-ins that count their calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/feeder_interop.h"
#include "control/frame_generation_transition.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/settings_apply/settings_apply.h"
#include "control/settle_state.h"
#include "control/settle_tick.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/submission/teardown_inputs.h"
#include "ngx/features/native_feature_table.h"
#include "tests/unit/submission/fake_gpu_world.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

namespace gw = qvntest::gpuworld;

NativeFeatureRecord g_records[kNativeFeatureRecordCount];
int g_releases = 0;
bool g_release_result = true;
int g_resumes = 0;
int g_saves = 0;
bool g_save_result = true;
// Both depths rise on lock and fall on unlock, so a non-zero value means that the lock is held at
// that moment. SetUp does not reset them, which lets TearDown catch an unbalanced path.
int g_config_depth = 0;
int g_gpu_depth = 0;
uint32_t g_retained = 0;  // what the audit finds left
bool g_uncertain = false;
int g_rearms = 0;

// The release stand-in does what the real one does to the records it is given.
bool FakeRelease() {
  // Counted before the result is looked at, so a failed attempt also counts. The blocked cases
  // rely on this to tell a release that failed from one that was never tried.
  ++g_releases;
  // A failed release leaves the graph pointers in place, so the records still look live
  // afterwards.
  if (!g_release_result) return false;
  for (NativeFeatureRecord& record : g_records) record.live_neural_graph = nullptr;
  return true;
}

// The entries are positional and must follow the member order of SettleTickPlatform. The lambdas
// capture nothing, so whatever they count or return has to live in the globals above.
const SettleTickPlatform kPlatform = {
    [] { ++g_config_depth; },
    [] { --g_config_depth; },
    [] {
      ++g_saves;
      EXPECT_EQ(g_config_depth, 0) << "saved outside ConfigFileLock";
      return g_save_result;
    },
    [] { ++g_gpu_depth; },
    [] { --g_gpu_depth; },
    &FakeRelease,
    [] {
      // Refusing each resume keeps a retained graph waiting, so a test can count one attempt per
      // frame.
      ++g_resumes;
      return false;
    },
};

// Also positional. The lambdas read the globals when they are called, so a test can change
// g_uncertain or g_retained after SetUp has installed the table.
const TeardownInputs kInputs = {
    nullptr, [] { return g_uncertain; }, nullptr, nullptr, nullptr, [] { return g_retained; },
    [] { return g_retained; }, nullptr, [] { ++g_rearms; }, nullptr,
};

// Counts matching lines, not matches: a line that holds the text twice adds one. Tests use it
// instead of LogContains where a message must appear exactly once over several ticks.
size_t LinesWith(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

class SettleTickTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The cast to void* marks the raw byte overwrite as intended, which keeps compilers from
    // warning about a type that is not trivial. It comes before Install, so the fake world starts
    // from an empty table.
    std::memset(static_cast<void*>(g_records), 0, sizeof g_records);
    gw::Install(g_records, nullptr, nullptr);
    SetSettleTickPlatform(kPlatform);
    SetTeardownInputs(kInputs);
    // Time comes from gw::now_ms, so a test reaches a deadline by adding to it and never sleeps.
    SetSettleClock([] { return gw::now_ms; });
    g_releases = g_resumes = g_saves = g_rearms = 0;
    g_release_result = g_save_result = true;
    g_retained = 0;
    g_uncertain = false;
    GraphTeardownState.store(kGraphTeardownIdle);
    // The starting epoch is 10, so the first request in a test yields 11 and a second one 12. The
    // literal epochs in the tests depend on this value.
    GraphRebuildRequest.epoch.store(10);
    GraphRebuildRequest.teardown_reason.store(0);
    GraphRebuildRequest.requested_reason.store(0);
    GraphRebuildRequest.retain_on_disable.store(0);
    GraphRebuildRequest.resume_epoch.store(0);
    StructuralSettle.pending.store(0);
    StructuralSettle.deadline_ms.store(0);
    LiveControlSave.pending.store(0);
    LiveControlSave.deadline_ms.store(0);
    DeferredSaveRequested.store(0);
    ActiveWrappedCallCount.store(0);
    TeardownWaitLogged.store(0);
    FrameGenerationTransition.state.store(kFrameGenerationIdle);
    StoreLiveInt(LiveSettings.enabled, 1);
    NeuralPipelineArmed.store(1);
    ProducerGateStateWord().store(kProducerGateStateOpen);
    // Cleared last, so that nothing logged during the setup above can satisfy or spoil a test's
    // log checks.
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    EXPECT_EQ(g_gpu_depth, 0) << "GpuLock left as often as entered";
    EXPECT_EQ(g_config_depth, 0);
    gw::Uninstall();
    // Empty tables replace the fixture's own, so a later test in the same process cannot reach
    // these counters through them.
    SetSettleTickPlatform(SettleTickPlatform{});
    SetTeardownInputs(TeardownInputs{});
    SetSettleClock(nullptr);
  }

  // The record's own address serves as the non-null graph pointer, so no graph object has to be
  // built. FakeRelease sets it back to null.
  void LiveGraph() {
    g_records[0].in_use = 1;
    g_records[0].live_neural_graph = &g_records[0];
  }
  // The full end state of a successful teardown: idle, armed, and the gate open with the given
  // epoch published in it. It expects exactly one rearm since SetUp, so it also fails if an
  // earlier teardown in the same test already rearmed.
  void ExpectRearmed(uint32_t epoch) {
    EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownIdle);
    EXPECT_EQ(NeuralPipelineArmed.load(), 1u);
    EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateOpen);
    EXPECT_EQ(ProducerGateEpochWord().load(), epoch);
    EXPECT_EQ(g_rearms, 1);
  }
  // A reference to the process-wide tracker, so tests can read its queue count or raise its flags
  // directly.
  SubmissionTracker& t = ProcessSubmissionTracker();
};

// ---- The teardown state machine ------------------------------------------------------------------

TEST_F(SettleTickTest, WithNoOwnedGraphARequestCompletesInTheFirstTickWithoutAFence) {
  // The request moves the epoch from 10 to 11. Since no record holds a graph, a single tick then
  // goes from requested to idle and publishes 11 in the gate.
  RequestGraphRebuild(true, kGraphRebuildManualRefresh, false);
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u) << "the request disarms at once";
  EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateClosed);
  TickSettledSettings();
  ExpectRearmed(11);
  EXPECT_EQ(g_releases, 0);
  EXPECT_TRUE(gw::fences.empty());
  EXPECT_TRUE(qvntest::LogContains("neural graph refresh completed immediately: no owned GPU graph was active; "
                                   "pipeline=ENABLED"));
}

// Each proof in turn holds the release back, frame after frame, with the pipeline off and the gate
// closed; once the last one holds, one release runs and the pipeline is armed again.
TEST_F(SettleTickTest, NothingIsReleasedBeforeEveryProofHoldsAndAllAfter) {
  LiveGraph();
  // A sibling producer fed the graph.
  g_records[0].interop_marker.status = kFeederMarkerValid;
  // With this tag and host_mode 0, the epoch that the teardown waits for is the one at
  // kProducerInProcessFeed, which the test moves by hand below.
  g_records[0].interop_marker.provider_tag = kInteropTagUniversalFeed;
  g_records[0].interop_marker.host_mode = 0;
  gw::Fake list, later_list, queue;
  queue.completes_after_ms = UINT64_MAX;  // the boundary fence never signals until told
  gw::RecordAndSubmit(&list, &queue);
  // Retiring the first list at once means its Reset proof already holds, so the lagging sibling
  // epoch is the only thing holding back the first stage.
  RetireTrackedListAfterReset(&list);
  RequestGraphRebuild(true, kGraphRebuildNativeFeatureRecreation, false);
  const uint32_t epoch = GraphRebuildRequest.epoch.load();
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) TickSettledSettings();
  };
  // Checks everything that must stay true while a proof is missing, with the state as the only
  // part that differs between stages. The trace names the stage in a failure message.
  const auto held = [&](uint32_t state, const char* why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(g_releases, 0);
    EXPECT_EQ(GraphTeardownState.load(), state);
    EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
    EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateClosed);
  };

  // One behind the request: 10 against 11. The stages below supply one proof at a time, so each
  // hold has a single cause.
  gw::epochs[kProducerInProcessFeed] = epoch - 1;  // the sibling's epoch lags
  frames(3);
  held(kGraphTeardownRequested, "sibling epoch lags");
  gw::epochs[kProducerInProcessFeed] = epoch;
  // Submitted but not yet Reset, and the sibling epoch now matches, so this list alone causes the
  // next wait.
  gw::RecordAndSubmit(&later_list, &queue);
  frames(3);
  held(kGraphTeardownRequested, "a submitted list is still running: no Reset proof");
  EXPECT_EQ(LinesWith("neural graph teardown waiting for its D3D12 submission queue"), 1u) << "once per request";
  RetireTrackedListAfterReset(&later_list);
  // One tick is enough to queue the fence once the proofs hold, but it must not also release: the
  // boundary has not been passed yet.
  frames(1);
  held(kGraphTeardownFenceQueued, "fence queued");
  ASSERT_EQ(gw::fences.size(), 1u);
  EXPECT_TRUE(qvntest::LogContains("neural graph teardown fence queued on 1 D3D12 queue(s)"));
  // A minute of fake time shows that waiting longer never stands in for the signal: there is no
  // timeout after which the graph is released anyway.
  gw::now_ms += 60000;
  frames(5);
  held(kGraphTeardownFenceQueued, "the fence never signals");
  EXPECT_EQ(gw::fences.size(), 1u) << "no second boundary";
  gw::fences[0].completes_at = gw::now_ms;  // the queue passes its boundary
  frames(1);
  EXPECT_EQ(g_releases, 1);
  ExpectRearmed(epoch);
  EXPECT_TRUE(qvntest::LogContains("neural graph teardown complete after native DLSS feature recreation; QVN handles, "
                                   "pair slots, codecs and retained resources reclaimed; pipeline=ENABLED"));
  // The queue count falls to zero, the queue is back to a single reference and the fence has none,
  // so the teardown dropped the references it held.
  EXPECT_EQ(t.queue_count, 0u) << "tracking reset after the teardown";
  EXPECT_EQ(queue.refs, 1);
  EXPECT_EQ(gw::fences[0].refs, 0);
  frames(3);
  EXPECT_EQ(g_releases, 1) << "one release per teardown";
}

// Nothing was submitted, so there is no queue to put a fence on and the release runs in the same
// tick that finds the proofs. g_retained is 0, which is what makes the audit report clean=yes.
TEST_F(SettleTickTest, QuiescentWithoutATrackedQueueReclaimsWithoutASubmission) {
  LiveGraph();
  RequestGraphRebuild(true, kGraphRebuildOutputContractChange, false);
  TickSettledSettings();
  EXPECT_EQ(g_releases, 1);
  ExpectRearmed(11);
  EXPECT_TRUE(gw::fences.empty());
  EXPECT_TRUE(qvntest::LogContains("Reno-style cleanup audit: clean=yes"));
  EXPECT_TRUE(qvntest::LogContains("neural graph teardown complete after output contract change without a GPU "
                                   "submission; pipeline=ENABLED"));
}

// Every doubt ends in Blocked with the pipeline off and the gate not reopened; a later request only
// logs that the graph stays blocked.
TEST_F(SettleTickTest, EveryDoubtBlocksUntilRestart) {
  // One row per doubt. The releases field tells how far the teardown got: 0 means that it blocked
  // before trying a release, 1 that the release ran and either failed or left something for the
  // audit to find.
  struct Case {
    const char* name;
    uint32_t reason;
    bool queue;
    bool uncertain, release_fails, audit_dirty, lost, closed;
    int releases;
    const char* line;
  } cases[] = {
      {"uncertain release latched", 5, false, true, false, false, false, false, 0,
       "neural graph teardown blocked by an earlier uncertain NGX release"},
      {"tracking unreliable", 5, true, false, false, false, true, false, 0,
       "neural graph teardown queue tracking became unreliable"},
      {"no-submit release failed", 5, false, false, true, false, false, false, 1,
       "neural graph teardown blocked during no-submit reclamation"},
      {"fenced release failed", 5, true, false, true, false, false, false, 1,
       "neural graph teardown blocked after an uncertain NGX release; native DLSS remains active"},
      {"settings rebuild left state behind", 3, false, false, false, true, false, false, 1,
       "settings reconfiguration cleanup was incomplete"},
      {"tracking closed", 5, true, false, false, false, false, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp once per test, not per row, so each pass runs SetUp and TearDown
    // itself to stop a blocked state from leaking into the next row.
    SetUp();
    LiveGraph();
    gw::Fake list, queue;
    if (c.queue) {
      gw::RecordAndSubmit(&list, &queue);
      RetireTrackedListAfterReset(&list);
    }
    g_uncertain = c.uncertain;
    g_release_result = !c.release_fails;
    g_retained = c.audit_dirty ? 1 : 0;
    RequestGraphRebuild(true, static_cast<GraphRebuildReason>(c.reason), false);
    // Raised after the request, so the doubt appears while a teardown is already under way and the
    // tick has to notice it.
    if (c.lost) t.tracking_unreliable.store(1);
    if (c.closed) {
      LockSubmissionTracking();
      BlockSubmissionTrackingFailClosed();
      UnlockSubmissionTracking();
    }
    // Four ticks leave room for the fenced row, which needs one to queue the fence and another to
    // release. The extra ones show that a blocked teardown neither retries nor logs its line
    // again.
    for (int i = 0; i < 4; ++i) TickSettledSettings();
    EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownBlocked);
    EXPECT_EQ(g_releases, c.releases);
    EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
    EXPECT_NE(ProducerGateStateWord().load(), kProducerGateStateOpen);
    if (c.line != nullptr) {
      EXPECT_EQ(LinesWith(c.line), 1u);
    }
    RequestGraphRebuild(true, kGraphRebuildManualRefresh, false);
    TickSettledSettings();
    EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownBlocked);
    EXPECT_TRUE(qvntest::LogContains("neural graph rebuild remains blocked after an uncertain release"));
    EXPECT_EQ(g_rearms, 0);
    TearDown();
  }
  // The loop's last TearDown already detached everything, so this sets it up again for the
  // TearDown that the framework runs after the body.
  SetUp();
}

TEST_F(SettleTickTest, AMasterDisableKeepsTheGraphUntilAnotherRequestClearsTheMark) {
  LiveGraph();
  RequestGraphRebuild(false, kGraphRebuildMasterDisable, false);
  for (int i = 0; i < 3; ++i) {
    TickSettledSettings();
    // No list was submitted, so nothing but the retain mark stops the release here; without it the
    // first frame would reclaim the graph, as in the no-submission test.
    EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownRequested) << "frame " << i;
  }
  EXPECT_EQ(g_resumes, 3) << "each frame tries the resume first";
  EXPECT_EQ(g_releases, 0);
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
  // A contract change while the graph is retained clears the mark: the graph is torn down.
  RequestGraphRebuild(true, kGraphRebuildOutputContractChange, false);
  TickSettledSettings();
  EXPECT_EQ(g_releases, 1);
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownIdle);
  // The second request passed true, yet that does not switch the pipeline back on: the teardown
  // finishes, but without arming or opening the gate.
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u) << "the master is still off";
  EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateClosed);
  EXPECT_TRUE(qvntest::LogContains("pipeline=off"));
}

// Sets the state words directly to test the commit check alone. Resume epoch 10 equals the current
// epoch and the master is on, so the resume is valid: the check returns false, and the state goes
// back from working to requested with the retain mark kept.
TEST_F(SettleTickTest, TheCommitCheckHandsAPendingResumeBackToTheNextTick) {
  GraphTeardownState.store(kGraphTeardownWorking);
  GraphRebuildRequest.retain_on_disable.store(1);
  GraphRebuildRequest.resume_epoch.store(10);
  EXPECT_FALSE(CheckTeardownCommit());
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownRequested);
  EXPECT_EQ(GraphRebuildRequest.retain_on_disable.load(), 1u);
  // A resume of an older epoch, or with the master off, is dropped and the teardown goes on.
  for (const bool stale : {true, false}) {
    // The first pass has resume epoch 9 against a current 10 with the master on; the second has a
    // matching 10 with the master off. Either mismatch alone must clear both the mark and the
    // resume epoch and let the commit proceed.
    GraphTeardownState.store(kGraphTeardownWorking);
    GraphRebuildRequest.retain_on_disable.store(1);
    GraphRebuildRequest.resume_epoch.store(stale ? 9 : 10);
    StoreLiveInt(LiveSettings.enabled, stale ? 1 : 0);
    EXPECT_TRUE(CheckTeardownCommit());
    EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownWorking);
    EXPECT_EQ(GraphRebuildRequest.retain_on_disable.load(), 0u);
    EXPECT_EQ(GraphRebuildRequest.resume_epoch.load(), 0u);
  }
  // Outside the working state the check refuses to commit and leaves the state as it found it.
  GraphTeardownState.store(kGraphTeardownFenceQueued);
  EXPECT_FALSE(CheckTeardownCommit());
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownFenceQueued);
}

TEST_F(SettleTickTest, ARequestWhileFencesArePendingLeadsToASecondTeardown) {
  LiveGraph();
  gw::Fake list, queue;
  queue.completes_after_ms = 5;
  gw::RecordAndSubmit(&list, &queue);
  RetireTrackedListAfterReset(&list);
  RequestGraphRebuild(true, kGraphRebuildOutputContractChange, false);
  TickSettledSettings();
  ASSERT_EQ(GraphTeardownState.load(), kGraphTeardownFenceQueued);
  RequestGraphRebuild(true, kGraphRebuildManualRefresh, false);  // only bumps the epoch
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownFenceQueued);
  // Exactly the fence's delay, so this also checks that a fence counts as complete at its due time
  // and not only after it.
  gw::now_ms += 5;
  TickSettledSettings();
  EXPECT_EQ(g_releases, 1);
  EXPECT_TRUE(qvntest::LogContains("neural graph teardown reclaimed the completed graph, but a newer request was "
                                   "queued"));
  // The release belonged to epoch 11 while the current one is 12, so the state returns to
  // requested instead of idle and the pipeline stays off.
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownRequested);
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
  TickSettledSettings();  // the second teardown finds nothing live
  // Epoch 12 is published, not 11. The single rearm expected here also proves that the first
  // teardown did not rearm for a request that was already outdated.
  ExpectRearmed(12);
}

// ---- Structural settle and saves -----------------------------------------------------------------

TEST_F(SettleTickTest, AQuietStructuralEditBecomesOneRebuildAfter350Ms) {
  // The deadline is stored before the pending flag, so the flag is never raised over an old
  // deadline.
  const auto edit = [] {
    StructuralSettle.deadline_ms.store(SettleClockMs() + kStructuralSettleQuietMs);
    StructuralSettle.pending.store(1);
  };
  edit();
  gw::now_ms += 200;
  edit();  // a second edit inside the window pushes the deadline
  // With the first edit at T, the second at T+200 moves the deadline from T+350 to T+550. The tick
  // at T+549 is well past the first deadline, so an unchanged epoch shows that the window really
  // restarted.
  gw::now_ms += 349;
  TickSettledSettings();
  EXPECT_EQ(GraphRebuildRequest.epoch.load(), 10u) << "still inside the quiet window";
  // While a Frame Generation transition runs the settle stays pending.
  FrameGenerationTransition.state.store(kFrameGenerationArmed);
  // The clock now stands exactly on the deadline, so only the transition holds the rebuild back.
  // Once it is idle again, the next tick fires without any more time passing.
  gw::now_ms += 1;
  TickSettledSettings();
  EXPECT_EQ(GraphRebuildRequest.epoch.load(), 10u);
  EXPECT_EQ(StructuralSettle.pending.load(), 1u);
  FrameGenerationTransition.state.store(kFrameGenerationIdle);
  TickSettledSettings();
  EXPECT_EQ(GraphRebuildRequest.epoch.load(), 11u) << "one rebuild request";
  EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), kGraphRebuildLiveModelSettings);
  EXPECT_EQ(StructuralSettle.pending.load(), 0u);
  EXPECT_EQ(LinesWith("Structural Feature-18 settings settled after 350 ms; starting one fenced graph rebuild"), 1u);
  // The same tick ran the rebuild's teardown: nothing was live.
  ExpectRearmed(11);
  // Pending was cleared when the request was made, so a further tick past the same deadline must
  // not start another rebuild.
  TickSettledSettings();
  EXPECT_EQ(GraphRebuildRequest.epoch.load(), 11u);
}

TEST_F(SettleTickTest, DeferredAndLiveControlSaves) {
  DeferredSaveRequested.store(1);
  // The first tick uses up the request flag, so the second finds nothing to save.
  TickSettledSettings();
  TickSettledSettings();
  EXPECT_EQ(g_saves, 1) << "one deferred save";

  LiveControlSave.deadline_ms.store(gw::now_ms + kStructuralSettleQuietMs);
  LiveControlSave.pending.store(1);
  gw::now_ms += 349;
  TickSettledSettings();
  EXPECT_EQ(g_saves, 1) << "before the deadline";
  gw::now_ms += 1;
  // The deadline has been reached here, so the running wrapped call is the only reason left not to
  // save; the save stays pending until the count drops to zero.
  ActiveWrappedCallCount.store(1);
  TickSettledSettings();
  EXPECT_EQ(g_saves, 1) << "while a wrapped call runs";
  ActiveWrappedCallCount.store(0);
  // The attempt still counts, so g_saves reaches 2. Pending is cleared in spite of the failure,
  // and the last tick confirms that the save is reported once and not retried every frame.
  g_save_result = false;
  TickSettledSettings();
  EXPECT_EQ(g_saves, 2);
  EXPECT_EQ(LiveControlSave.pending.load(), 0u);
  EXPECT_TRUE(qvntest::LogContains("settled live neural controls: config=SESSION_ONLY_SAVE_FAILED"));
  TickSettledSettings();
  EXPECT_EQ(g_saves, 2);
}

}  // namespace
}  // namespace qvn
