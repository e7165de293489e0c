/*
 * Drives RunEarlyLoadPolicy with no real process or file behind it. World holds the answers the
 * policy asks for and hands them out through callbacks that find it by the context pointer; edits
 * and log lines are recorded there instead of being carried out. The state, last-result and proof
 * words live in World too, so a second Run on the same World is a later pass in the same process,
 * while a new World is a fresh process. Tests set the fields, call Run, then compare the words,
 * the edits and the lines.
 */
#include "host/early_load/early_load_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qvn;

// Must not be zero, because an arm tick of 0 means the policy is not armed yet and Auto keeps
// waiting however late it is.
constexpr uint64_t kArm = 1000;

// A process as the policy sees it, with the entry's reader and editor recorded.
struct World {
  uint32_t api = 0x20;  // D3D12 host API value
  bool bootstrap = false;
  // 0 is Auto, 1 Always and 2 Never; an unknown value such as 7 behaves as Auto.
  int32_t policy = 0;
  // 0 is unknown, 1 means QVN loaded before Streamline and 2 means Streamline loaded first.
  uint32_t load_order = 0;
  // 0 is unknown, 1 puts ReShade outside Streamline, 2 puts it inside, and 3 is mixed evidence.
  uint32_t present = 0;
  int64_t captures = 0;
  uint64_t arm = kArm;
  uint64_t now = kArm + 60000;
  // 0 means the interposer is not loaded and leaves the question open; 1 is reported as Streamline
  // v1 and 2 as v2. A non-zero answer is kept in `proof`.
  uint32_t probe = 0;
  // What the reader reports: 1 means the entry is already there, so an add is skipped, and -2
  // means duplicates, so the file is left alone. With 0 or 2 the add goes ahead.
  int status = 0;
  // What the editor returns: 2 for a changed file, 1 for nothing to change, negative for a
  // failure. The policy stores it in `last`.
  int edit_result = 2;
  // An editor that holds its edit until the other of two runs has returned (or 5 s went by), so
  // the other run meets the decision half made.
  bool hold_edit = false;
  std::condition_variable returned_changed;
  int returned = 0;  // runs that have returned, under `mutex`

  std::atomic<uint32_t> state{0};
  std::atomic<int32_t> last{0};
  std::atomic<uint32_t> proof{0};
  std::mutex mutex;
  std::vector<bool> edits;  // add flags, in call order
  std::vector<std::string> lines;
  std::atomic<int> probes{0};

  EarlyLoadPolicyWords Words() { return {&state, &last, &proof}; }
  EarlyLoadPolicyEnv Env() {
    EarlyLoadPolicyEnv e{};
    e.context = this;
    e.primary_device_api = [](void* c) { return W(c).api; };
    e.bootstrap_resolver_active = [](void* c) { return W(c).bootstrap; };
    e.policy = [](void* c) { return W(c).policy; };
    e.streamline_load_order = [](void* c) { return W(c).load_order; };
    e.present_evidence_state = [](void* c) { return W(c).present; };
    e.native_feature1_captures = [](void* c) { return W(c).captures; };
    e.arm_tick_ms = [](void* c) { return W(c).arm; };
    e.now_ms = [](void* c) { return W(c).now; };
    e.probe_interposer = [](void* c) {
      W(c).probes.fetch_add(1);
      return W(c).probe;
    };
    e.read_status = [](void* c) { return W(c).status; };
    e.edit_entry = [](void* c, bool add) {
      World& w = W(c);
      std::unique_lock<std::mutex> lock(w.mutex);
      if (w.hold_edit) {
        // Waiting releases the mutex, which the other run needs to count itself in `returned`. If
        // that run were itself waiting for this edit, neither could move, and the five seconds end
        // the standstill.
        w.returned_changed.wait_for(lock, std::chrono::seconds(5), [&] { return w.returned != 0; });
      }
      w.edits.push_back(add);
      return w.edit_result;
    };
    e.log_line = [](void* c, const char* line) {
      std::lock_guard<std::mutex> lock(W(c).mutex);
      W(c).lines.push_back(line);
    };
    return e;
  }
  uint32_t Run() {
    // Called without the mutex held, because the edit and log callbacks lock it themselves and it
    // is not recursive.
    const uint32_t state = RunEarlyLoadPolicy(Words(), Env());
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++returned;
    }
    returned_changed.notify_all();
    return state;
  }
  static World& W(void* c) { return *static_cast<World*>(c); }
};

// What one run must end in: the state, the edits (-1 none, 1 add, 0 remove), and the one log line
// (empty: none).
struct AutoCase {
  // Shown through SCOPED_TRACE, so a failure names its row.
  const char* name;
  int32_t policy;
  // `proof_before` is what an earlier pass had already recorded; `probe` is what looking at the
  // module now would give.
  uint32_t load_order, proof_before, probe, present;
  int64_t captures;
  uint64_t arm, elapsed;
  int status;
  uint32_t state;
  int edit;
  const char* line;
};

TEST(EarlyLoadPolicy, DecisionTable) {
  const char* kAdded = "QVN_EARLY_LOAD: Auto policy selected early load after measured Streamline=v2 "
                       "load_order=Streamline-before-QVN common_present=unknown; applies on next launch";
  // The rows around the limit show the delay: with Streamline first and proven, 60000 ms adds the
  // entry and 59999 ms stays undecided. Stronger evidence does not wait, so a captured native
  // feature decides after 10 ms. In the "proof failed" row the proof starts at 0, the probe
  // answers 1, and the line therefore says v1.
  const AutoCase cases[] = {
      {"no Streamline, nothing captured", 0, 0, 0, 0, 0, 0, kArm, 600000, 0, 0, -1, ""},
      {"Streamline first, proven, no evidence", 0, 2, 0, 2, 0, 0, kArm, 60000, 0, 2, 1, kAdded},
      {"same, one millisecond early", 0, 2, 0, 2, 0, 0, kArm, 59999, 0, 0, -1, ""},
      {"not armed yet", 0, 2, 2, 0, 0, 0, 0, 600000, 0, 0, -1, ""},
      {"interposer not loaded", 0, 2, 0, 0, 0, 0, kArm, 60000, 0, 0, -1, ""},
      {"native feature captured before the delay", 0, 2, 2, 0, 2, 1, kArm, 10, 0, 2, -1,
       "QVN_EARLY_LOAD: Auto kept normal registration because native Feature 1 was captured this session"},
      {"mixed evidence", 0, 0, 0, 0, 3, 0, kArm, 60000, 0, 2, -1,
       "QVN_EARLY_LOAD: Auto declined mixed Common Present evidence; ReShade.ini left unchanged"},
      {"host outside Streamline", 0, 2, 2, 0, 1, 0, kArm, 60000, 0, 2, -1,
       "QVN_EARLY_LOAD: policy=Auto Streamline=v2 load_order=Streamline-before-QVN "
       "common_present=ReShade-outside-Streamline; no automatic entry is required"},
      {"host inside, proof failed", 0, 2, 0, 1, 2, 0, kArm, 60000, 0, 2, -1,
       "QVN_EARLY_LOAD: policy=Auto Streamline=v1 load_order=Streamline-before-QVN "
       "common_present=ReShade-inside-Streamline; no automatic entry is required"},
      {"host inside, proven, we loaded first", 0, 1, 2, 0, 2, 0, kArm, 60000, 0, 2, 1,
       "QVN_EARLY_LOAD: Auto policy selected early load after measured Streamline=v2 "
       "load_order=QVN-before-Streamline common_present=ReShade-inside-Streamline; applies on next launch"},
      {"no evidence, we loaded first", 0, 1, 2, 0, 0, 0, kArm, 60000, 0, 2, -1,
       "QVN_EARLY_LOAD: policy=Auto Streamline=v2 load_order=QVN-before-Streamline common_present=unknown; no "
       "automatic entry is required"},
      {"no evidence, load order unknown", 0, 0, 2, 0, 0, 0, kArm, 60000, 0, 0, -1, ""},
      {"an unknown policy value is Auto", 7, 2, 0, 2, 0, 0, kArm, 60000, 0, 2, 1, kAdded},
      {"Auto finds the entry already there: kept", 0, 2, 2, 0, 0, 0, kArm, 60000, 1, 2, -1, ""},
      {"Always before any evidence", 1, 0, 0, 0, 0, 0, 0, 0, 2, 2, 1,
       "QVN_EARLY_LOAD: Always policy selected early load after measured Streamline=absent load_order=unknown "
       "common_present=unknown; applies on next launch"},
      {"Always with the entry present", 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, -1, ""},
      {"Always with duplicate sections", 1, 0, 0, 0, 0, 0, 0, 0, -2, 2, -1,
       "QVN_EARLY_LOAD: automatic policy declined unsafe ReShade.ini state=-2; file left byte-exact"},
      {"Never", 2, 2, 2, 0, 2, 0, kArm, 60000, 1, 2, -1,
       "QVN_EARLY_LOAD: policy=Never Streamline=v2 load_order=Streamline-before-QVN "
       "common_present=ReShade-inside-Streamline; no automatic entry is required"},
  };
  for (const AutoCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.policy = c.policy;
    w.load_order = c.load_order;
    w.proof.store(c.proof_before);
    w.probe = c.probe;
    w.present = c.present;
    w.captures = c.captures;
    w.arm = c.arm;
    // The unarmed row has arm 0 and elapsed 600000, so its clock is well past the delay and only
    // the missing arm tick can hold the decision back.
    w.now = c.arm + c.elapsed;
    w.status = c.status;
    EXPECT_EQ(w.Run(), c.state);
    if (c.edit < 0) {
      EXPECT_TRUE(w.edits.empty());
    } else {
      ASSERT_EQ(w.edits.size(), 1u);
      EXPECT_EQ(w.edits[0], c.edit == 1);
      // 2 is World's default edit result, which no row changes, so this shows that the editor's
      // answer was stored.
      EXPECT_EQ(w.last.load(), 2);
    }
    if (*c.line == 0) {
      EXPECT_TRUE(w.lines.empty()) << (w.lines.empty() ? "" : w.lines[0]);
    } else {
      ASSERT_EQ(w.lines.size(), 1u);
      EXPECT_EQ(w.lines[0], c.line);
    }
    // A decided process stays quiet; an undecided one keeps waiting.
    const size_t edits = w.edits.size();
    // The inputs are unchanged, so an undecided row must stay undecided and a decided one must
    // stop at its state word. Neither may add an edit or a second line.
    w.Run();
    EXPECT_EQ(w.edits.size(), edits);
    EXPECT_LE(w.lines.size(), 1u);
  }
}

TEST(EarlyLoadPolicy, TheProbeRecordsTheInterposerOnceAndOnlyWhenStreamlineCameFirst) {
  World w;
  w.load_order = 1;
  w.probe = 2;
  w.Run();
  EXPECT_EQ(w.probes.load(), 0);
  EXPECT_EQ(w.proof.load(), 0u);

  w.load_order = 2;
  // Ten milliseconds is short of the delay, so no decision is made and the third run is not
  // stopped by one before it could probe again.
  w.now = kArm + 10;  // still undecided
  w.Run();
  EXPECT_EQ(w.proof.load(), 2u);
  // A different answer on purpose: a repeated probe would raise the count and could turn the
  // recorded 2 into 1.
  w.probe = 1;
  w.Run();
  EXPECT_EQ(w.probes.load(), 1) << "a recorded proof is not examined again";
  EXPECT_EQ(w.proof.load(), 2u);
}

TEST(EarlyLoadPolicy, UndecidedAutoDecidesOnALaterPass) {
  World w;
  w.load_order = 2;
  w.probe = 2;
  // Each pass falls short of 60000 ms and must leave no trace that blocks the later decision; the
  // first one already records the proof.
  for (uint64_t elapsed : {0ull, 5000ull, 55000ull}) {
    w.now = kArm + elapsed;
    EXPECT_EQ(w.Run(), kEarlyLoadUndecided);
  }
  w.now = kArm + 60000;
  EXPECT_EQ(w.Run(), kEarlyLoadDecided);
  EXPECT_EQ(w.edits.size(), 1u);
  EXPECT_EQ(w.lines.size(), 1u);
}

TEST(EarlyLoadPolicy, FailedEditsCountAsDecidedWithoutAPolicyLine) {
  World w;
  w.policy = 1;
  // The failure is kept in `last` and the process still counts as decided. The "applies on next
  // launch" line would be untrue here, so it must not appear.
  w.edit_result = -4;
  EXPECT_EQ(w.Run(), kEarlyLoadDecided);
  EXPECT_EQ(w.last.load(), -4);
  EXPECT_TRUE(w.lines.empty());
}

TEST(EarlyLoadPolicy, VulkanRemovesTheEntryWhateverThePolicy) {
  const struct {
    int32_t policy;
    int result;
    const char* line;
  } cases[] = {
      {1, 2,
       "QVN_EARLY_LOAD: native Vulkan device observed; normal ReShade add-on scan is authoritative and QVN "
       "LoadFromDllMain is removed"},
      {0, 1,
       "QVN_EARLY_LOAD: native Vulkan device observed; normal ReShade add-on scan is authoritative and QVN "
       "LoadFromDllMain is not present"},
      {2, -3,
       "QVN_EARLY_LOAD: native Vulkan device observed; normal ReShade add-on scan is authoritative but removing "
       "QVN LoadFromDllMain failed (result=-3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    World w;
    // The Vulkan value of the host API. It overrides even Always, which would otherwise add the
    // entry, and the three rows cover an entry removed, one already absent and a removal that
    // failed.
    w.api = 0x20000;
    w.policy = c.policy;
    w.edit_result = c.result;
    EXPECT_EQ(w.Run(), kEarlyLoadDecided);
    ASSERT_EQ(w.edits.size(), 1u);
    EXPECT_FALSE(w.edits[0]);
    EXPECT_EQ(w.last.load(), c.result);
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0], c.line);
    w.Run();
    EXPECT_EQ(w.edits.size(), 1u);
  }
}

TEST(EarlyLoadPolicy, BootstrapWritesNothing) {
  World w;
  w.bootstrap = true;
  // Always is the policy that adds without waiting for evidence, so an empty edit list shows that
  // the bootstrap check comes first.
  w.policy = 1;
  EXPECT_EQ(w.Run(), kEarlyLoadDecided);
  EXPECT_TRUE(w.edits.empty());
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0],
            "QVN_EARLY_LOAD: dedicated native-NGX bootstrap is active; ReShade LoadFromDllMain is neither required "
            "nor written");
}

// Two threads (the discovery worker and a host thread) deciding at once: one edit, one line.
TEST(EarlyLoadPolicy, TwoThreadsAtOnceMakeOneDecision) {
  for (int32_t policy : {0, 1, 2}) {
    for (int round = 0; round < 50; ++round) {
      World w;
      w.policy = policy;
      w.load_order = 2;
      w.probe = 2;
      // Holds the edit in rounds 0, 5, 10 and so on, ten of the fifty. The other thread then meets
      // a decision in progress and has to return without a second edit or line. Under Never
      // nothing is edited, so the hold has no effect.
      w.hold_edit = round % 5 == 0;
      std::atomic<int> ready{0};
      auto body = [&] {
        // A spin barrier: neither thread enters Run until both have started, which makes the two
        // runs overlap far more often.
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        w.Run();
      };
      std::thread a(body), b(body);
      a.join();
      b.join();
      // Both threads are joined, so the vectors can be read without the mutex.
      ASSERT_EQ(w.lines.size(), 1u) << "policy " << policy;
      // Never still logs its one line but edits nothing; Auto and Always each add the entry once.
      ASSERT_EQ(w.edits.size(), policy == 2 ? 0u : 1u);
      ASSERT_EQ(w.state.load(), kEarlyLoadDecided);
    }
  }
}

}  // namespace
