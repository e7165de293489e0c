// The graph rebuild request: its three call shapes against every teardown state (retain mark,
// resume epoch, master enable, reasons), the pipeline disarmed and the producer gate closed at
// once, the words written inside RebuildRequestLock with the blocked line written after it, and
// the reason names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

// Searched for as part of a log line, so text around it does no harm, but a change of its wording
// in the program must be made here too.
constexpr char kBlockedLine[] =
    "neural graph rebuild remains blocked after an uncertain release; restart required before re-enabling";

// What the lock saw: depth, and the words as they stood when it was taken and left.
struct LockWitness {
  // Goes up in Lock and down in Unlock; TearDown expects 0, so a return path that forgets to
  // unlock fails the test it happens in.
  int depth = 0;
  int entries = 0;
  uint32_t epoch_at_entry = 0;
  uint32_t epoch_at_exit = 0;
  uint32_t armed_at_exit = 0;
  uint32_t gate_epoch_at_exit = 0;
  uint32_t state_at_exit = 0;
  size_t log_lines_at_exit = 0;
} g_lock;

// The gate words handed to the program by address. They have static storage, so the installed
// pointers stay valid until TearDown takes them out.
std::atomic<uint32_t> g_gate_state{0};
std::atomic<uint32_t> g_gate_epoch{0};

// Excludes nobody: the tests run on one thread, and the pair just records. Its state is in g_lock
// because the hooks are plain functions without a context argument.
void Lock() {
  ++g_lock.depth;
  ++g_lock.entries;
  g_lock.epoch_at_entry = GraphRebuildRequest.epoch.load();
}
// Takes its copies before the depth drops, that is, while the lock still counts as held. A later
// request overwrites them, so they describe the last one.
void Unlock() {
  g_lock.epoch_at_exit = GraphRebuildRequest.epoch.load();
  g_lock.armed_at_exit = NeuralPipelineArmed.load();
  g_lock.gate_epoch_at_exit = g_gate_epoch.load();
  g_lock.state_at_exit = GraphTeardownState.load();
  g_lock.log_lines_at_exit = qvntest::CapturedLogLines().size();
  --g_lock.depth;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
size_t LinesWith(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

class GraphRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lock = LockWitness{};
    SetRebuildRequestLock(&Lock, &Unlock);
    SetProducerGateWords(&g_gate_state, &g_gate_epoch);
    Prime(kGraphTeardownIdle, 0, 1);
    // Cleared last, so lines written while the state was being set up are not counted.
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    EXPECT_EQ(g_lock.depth, 0) << "RebuildRequestLock left as often as taken";
    SetRebuildRequestLock(nullptr, nullptr);
    SetProducerGateWords(nullptr, nullptr);
  }
  // A module with the pipeline running: gate open, armed, the wait line latched.
  static void Prime(uint32_t state, uint32_t retain, int32_t enabled) {
    // The starting values are chosen to make changes visible. Epoch 41 must become 42, and the old
    // resume epoch 7 must turn into 0 or 42, so a word left untouched cannot look like a right
    // result.
    GraphTeardownState.store(state);
    GraphRebuildRequest.epoch.store(41);
    GraphRebuildRequest.teardown_reason.store(state == kGraphTeardownIdle ? 0u : kGraphRebuildLiveModelSettings);
    GraphRebuildRequest.requested_reason.store(kGraphRebuildLiveModelSettings);
    GraphRebuildRequest.retain_on_disable.store(retain);
    GraphRebuildRequest.resume_epoch.store(7);
    StoreLiveInt(LiveSettings.enabled, enabled);
    NeuralPipelineArmed.store(1);
    TeardownWaitLogged.store(1);
    // Keeps gate and teardown state consistent: a blocked teardown starts with a blocked gate, the
    // other states with an open one that the request has to close.
    g_gate_state.store(state == kGraphTeardownBlocked ? kProducerGateStateBlocked : kProducerGateStateOpen);
    g_gate_epoch.store(41);
  }
};

enum Shape { kDisable, kResume, kOther };
// Just the kOther shape passes enable_argument on; the other two fix their arguments, since those
// are what makes them a disable or a resume.
void Request(Shape shape, bool enable_argument = true) {
  if (shape == kDisable) RequestGraphRebuild(false, kGraphRebuildMasterDisable, false);
  if (shape == kResume) RequestGraphRebuild(true, kGraphRebuildManualRefresh, true);
  if (shape == kOther) RequestGraphRebuild(enable_argument, kGraphRebuildOutputContractChange, true);
}
GraphRebuildReason ReasonOf(Shape shape) {
  return shape == kDisable ? kGraphRebuildMasterDisable
                           : shape == kResume ? kGraphRebuildManualRefresh : kGraphRebuildOutputContractChange;
}

TEST_F(GraphRebuildTest, EveryShapeInEveryStateDisarmsAtOnceAndRaisesTheEpoch) {
  // What the rows say of the retain mark: from idle, a master disable sets it and the other shapes
  // clear it. While requested or working, a disable leaves it as it is, a resume keeps it and, if
  // it is set, stores the new epoch as resume epoch, and another request clears it. From fence
  // queued on, the rows end with the mark cleared.
  struct Case {
    const char* name;
    uint32_t state;
    uint32_t retain;
    Shape shape;
    int32_t enabled_before;
    uint32_t retain_after;
    bool resumes;
    int32_t enabled_after;
  } cases[] = {
      {"idle, master disable", kGraphTeardownIdle, 0, kDisable, 1, 1, false, 0},
      {"idle, resume", kGraphTeardownIdle, 1, kResume, 0, 0, false, 1},
      {"idle, other, enabled", kGraphTeardownIdle, 1, kOther, 1, 0, false, 1},
      {"idle, other, disabled", kGraphTeardownIdle, 0, kOther, 0, 0, false, 0},
      {"requested, master disable keeps the mark", kGraphTeardownRequested, 1, kDisable, 1, 1, false, 0},
      {"requested, master disable without a mark", kGraphTeardownRequested, 0, kDisable, 1, 0, false, 0},
      {"requested, resume of a retained graph", kGraphTeardownRequested, 1, kResume, 0, 1, true, 1},
      {"working, resume of a retained graph", kGraphTeardownWorking, 1, kResume, 0, 1, true, 1},
      {"working, resume without a mark", kGraphTeardownWorking, 0, kResume, 0, 0, false, 1},
      {"working, other clears the mark", kGraphTeardownWorking, 1, kOther, 1, 0, false, 1},
      {"fence queued, master disable", kGraphTeardownFenceQueued, 1, kDisable, 1, 0, false, 0},
      {"fence queued, resume", kGraphTeardownFenceQueued, 1, kResume, 0, 0, false, 1},
      {"reclaiming, other", kGraphTeardownReclaiming, 1, kOther, 0, 0, false, 0},
      {"blocked, resume", kGraphTeardownBlocked, 1, kResume, 0, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from epoch 41 again, which is why the expected epoch can be a constant. For
    // a working teardown with the mark set, a resume gives epoch 42, resume epoch 42, mark 1 and
    // enabled 1.
    Prime(c.state, c.retain, c.enabled_before);
    qvntest::ClearCapturedLog();
    // The argument is the opposite of the current setting: with enabled at 1 it is false, so a
    // request that obeyed it would leave 0 and fail the row.
    Request(c.shape, /*enable_argument=*/c.enabled_before == 0);  // "other" ignores its argument
    const uint32_t epoch = 42;
    EXPECT_EQ(GraphRebuildRequest.epoch.load(), epoch);
    EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), static_cast<uint32_t>(ReasonOf(c.shape)));
    EXPECT_EQ(GraphRebuildRequest.retain_on_disable.load(), c.retain_after);
    EXPECT_EQ(GraphRebuildRequest.resume_epoch.load(), c.resumes ? epoch : 0u);
    EXPECT_EQ(LoadLiveInt(LiveSettings.enabled), c.enabled_after);
    EXPECT_EQ(NeuralPipelineArmed.load(), 0u) << "disarmed at once";
    EXPECT_EQ(TeardownWaitLogged.load(), 0u);
    EXPECT_EQ(g_gate_epoch.load(), epoch);
    if (c.state == kGraphTeardownIdle) {
      EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownRequested);
      EXPECT_EQ(GraphRebuildRequest.teardown_reason.load(), static_cast<uint32_t>(ReasonOf(c.shape)));
    } else {
      EXPECT_EQ(GraphTeardownState.load(), c.state) << "a running teardown is never overwritten";
      // Prime's reason differs from the reasons of all three shapes, so an overwrite by the new
      // request would be seen.
      EXPECT_EQ(GraphRebuildRequest.teardown_reason.load(), kGraphRebuildLiveModelSettings);
    }
    if (c.state == kGraphTeardownBlocked) {
      EXPECT_EQ(g_gate_state.load(), kProducerGateStateBlocked) << "only a restart opens a blocked gate";
      EXPECT_EQ(LinesWith(kBlockedLine), 1u);
    } else {
      EXPECT_EQ(g_gate_state.load(), kProducerGateStateClosed);
      EXPECT_EQ(LinesWith(kBlockedLine), 0u);
    }
  }
}

TEST_F(GraphRebuildTest, TwoRequestsLeaveOneTeardownWithTheFirstReasonAndTheSecondEpoch) {
  RequestGraphRebuild(true, kGraphRebuildNativeFeatureRecreation, true);
  // The first request moved the state from idle to requested and fixed the teardown reason. This
  // one finds a teardown pending, so it changes the requested reason and raises the epoch from 42
  // to 43.
  RequestGraphRebuild(true, kGraphRebuildLiveModelSettings, true);
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownRequested);
  EXPECT_EQ(GraphRebuildRequest.teardown_reason.load(), static_cast<uint32_t>(kGraphRebuildNativeFeatureRecreation));
  EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), static_cast<uint32_t>(kGraphRebuildLiveModelSettings));
  EXPECT_EQ(GraphRebuildRequest.epoch.load(), 43u);
  EXPECT_EQ(g_gate_epoch.load(), 43u);
}

TEST_F(GraphRebuildTest, TheWordsChangeInsideTheLockAndTheBlockedLineAfterIt) {
  RequestGraphRebuild(true, kGraphRebuildOutputContractChange, true);
  EXPECT_EQ(g_lock.entries, 1);
  EXPECT_EQ(g_lock.epoch_at_entry, 41u) << "nothing written before the lock is taken";
  EXPECT_EQ(g_lock.epoch_at_exit, 42u);
  EXPECT_EQ(g_lock.armed_at_exit, 0u);
  EXPECT_EQ(g_lock.gate_epoch_at_exit, 42u);
  EXPECT_EQ(g_lock.state_at_exit, kGraphTeardownRequested);

  // Prime does not reset g_lock, so the entry count goes on from 1 to 2 below.
  Prime(kGraphTeardownBlocked, 0, 1);
  qvntest::ClearCapturedLog();
  RequestGraphRebuild(true, kGraphRebuildOutputContractChange, true);
  EXPECT_EQ(g_lock.entries, 2);
  // Zero lines when the lock was left and one line after the call together prove that the message
  // comes after the unlock.
  EXPECT_EQ(g_lock.log_lines_at_exit, 0u) << "no line is written while RebuildRequestLock is held";
  EXPECT_EQ(LinesWith(kBlockedLine), 1u);
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownBlocked);
}

TEST_F(GraphRebuildTest, WithoutInstalledWordsTheRequestClosesTheStandInGate) {
  SetProducerGateWords(nullptr, nullptr);
  // Opened first, so that the closed state below can only come from the request. With no words
  // installed, the accessors give a word of the program's own.
  ProducerGateStateWord().store(kProducerGateStateOpen);
  RequestGraphRebuild(true, kGraphRebuildManualRefresh, false);
  EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateClosed);
  EXPECT_EQ(ProducerGateEpochWord().load(), 42u);
  EXPECT_EQ(g_gate_state.load(), kProducerGateStateOpen) << "the words installed before are left alone";
}

TEST(GraphRebuildReasonTest, Names) {
  // The reasons are written as numbers, not as enumerators, so a renumbering is noticed. Zero and
  // values past 7 share the name "none".
  struct Case {
    uint32_t reason;
    const char* name;
  } cases[] = {
      {0, "none"},
      {1, "master disable"},
      {2, "manual refresh"},
      {3, "live model settings"},
      {4, "output contract change"},
      {5, "native DLSS feature recreation"},
      {6, "Frame Generation topology transition"},
      {7, "pass/model allocation change"},
      {8, "none"},
      {0xFFFFFFFFu, "none"},
  };
  for (const Case& c : cases) EXPECT_STREQ(GetGraphRebuildReasonName(c.reason), c.name) << c.reason;
}

}  // namespace
}  // namespace qvn
