// ApplySettingsProfile over the stand-in engine: the unchanged snapshot, the normalisation, the
// classification of a change (live, stored only, settle, rebuild), deferral and NaN pass values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/settings_apply/settings_apply.h"
#include "host/addon_state.h"
#include "host/locks.h"
#include "ngx/thunks/gpu_lock.h"
#include "tests/unit/live_settings/live_world.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

using qvntest::World;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives the call its two output flags from locals, so a test that does not care about saved or
// waiting can leave the pointers null.
LiveSettingResult Apply(const SettingsProfile& p, bool* saved = nullptr, bool* waiting = nullptr) {
  bool s = false;
  bool w = false;
  const LiveSettingResult r = ApplySettingsProfile(p, &s, &w);
  if (saved) *saved = s;
  if (waiting) *waiting = w;
  return r;
}

// Copies the record as raw bytes so that a comparison covers all its fields at once, and a NaN
// equals itself, which a float comparison would deny.
std::vector<uint8_t> LiveBytes() {
  std::vector<uint8_t> bytes(sizeof(LiveSettingsRecord));
  std::memcpy(bytes.data(), &LiveSettings, sizeof(LiveSettingsRecord));
  return bytes;
}

class ApplySettings : public ::testing::Test {
 protected:
  void SetUp() override { qvntest::ResetLiveWorld(); }
};

TEST_F(ApplySettings, TheLiveSnapshotIsUnchangedAndSavesNothing) {
  qvntest::UsePair(0);
  World().graph_live = true;
  const std::vector<uint8_t> before = LiveBytes();
  bool saved = false;
  EXPECT_EQ(Apply(qvntest::LiveSnapshot(), &saved), LiveSettingResult::kUnchanged);
  // The flag starts false and comes back true although no save ran: with nothing changed there was
  // nothing to write.
  EXPECT_TRUE(saved);
  EXPECT_EQ(World().saves, 0);
  EXPECT_TRUE(LiveBytes() == before);
  EXPECT_TRUE(qvntest::NoneReset(World().pairs[0]));
  EXPECT_EQ(StructuralSettle.pending.load(), 0u);
  EXPECT_EQ(GraphRebuildRequest.epoch.load(), 0u);
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
}

TEST_F(ApplySettings, RequestsAreNormalisedBeforeTheyApply) {
  // Each case pairs an edit with a check of what was stored. A zero amount is derived from the
  // layer count, 3 * 10 = 30, and 305 is cut to 300, which needs 30 layers.
  struct Case {
    const char* name;
    void (*edit)(SettingsProfile&);
    void (*check)();
  } cases[] = {
      {"amount 0 with 3 layers",
       [](SettingsProfile& p) {
         p.pass_amount_tenths = 0;
         p.pass_count = 3;
       },
       [] {
         EXPECT_EQ(LiveSettings.passes, 30);
         EXPECT_EQ(LiveSettings.layers, 3);
       }},
      {"amount 305", [](SettingsProfile& p) { p.pass_amount_tenths = 305; },
       [] {
         EXPECT_EQ(LiveSettings.passes, 300);
         EXPECT_EQ(LiveSettings.layers, 30);
       }},
      {"NaN paper white",
       [](SettingsProfile& p) {
         p.scene_paper_white_scale = kNaN;
         p.color_strength = 0.5f;  // something changes even if paper white were already 1.765
       },
       [] { EXPECT_EQ(LiveSettings.scene_paper_white_scale, 1.765f); }},
      {"Texture Boost at 75 %",
       [](SettingsProfile& p) {
         p.texture_boost = 1;
         p.neural_work_percent = 75;
       },
       [] {
         EXPECT_EQ(LiveSettings.texture_boost, 0);
         EXPECT_EQ(LiveSettings.neural_work_percent, 75);  // the rest of the request applies
         EXPECT_TRUE(qvntest::LogContains(
             "Texture Boost request ignored: set Neural working scale to 100% before enabling the separate "
             "exact-2x experiment"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvntest::ResetLiveWorld();
    SettingsProfile p = qvntest::LiveSnapshot();
    c.edit(p);
    EXPECT_EQ(Apply(p), LiveSettingResult::kApplied);
    c.check();
    // One save per request, however many fields were edited or corrected on the way.
    EXPECT_EQ(World().saves, 1);
  }
}

// What one change does: its history resets, its way to the GPU, its lines and its save.
TEST_F(ApplySettings, ChangesAreClassifiedByHowTheyReachTheGpu) {
  // The four flags are the expected outcome: a full pair reset, a reset of standalone records, a
  // delayed settle, and an immediate rebuild request. An active preset uses the settle, while
  // placement and work scale go straight to the rebuild.
  struct Case {
    const char* name;
    bool graph_live;
    void (*edit)(SettingsProfile&);
    bool full_reset;
    bool records_reset;
    bool settle;
    bool rebuild;
    std::vector<std::string> lines;
  } cases[] = {
      {"colour strength", true, [](SettingsProfile& p) { p.color_strength = 0.5f; }, false, false, false, false, {}},
      {"preset of an inactive pass", true, [](SettingsProfile& p) { p.passes[2].model_preset = 3; }, false, false,
       false, false, {}},
      {"preset of an active pass", true, [](SettingsProfile& p) { p.passes[1].model_preset = 3; }, true, true, true,
       false, {"structural neural settings changed; one fenced graph rebuild is queued after the edit settles"}},
      {"preset of an active pass without a live graph", false,
       [](SettingsProfile& p) { p.passes[1].model_preset = 3; }, true, true, false, false, {}},
      {"placement and work together", true,
       [](SettingsProfile& p) {
         p.placement_mode = 1;
         p.neural_work_percent = 75;
       },
       true, false, false, true,
       {"neural placement changed to Upstream; requesting a fenced QVN-only graph rebuild",
        "neural work scale changed to REDUCED (75%); requesting a fenced QVN-only graph rebuild"}},
      {"work above native", true, [](SettingsProfile& p) { p.neural_work_percent = 150; }, true, false, false,
       true,
       {"neural work scale changed to NEURAL_SUPERSAMPLE (150%); requesting a fenced QVN-only graph rebuild"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two layers make passes[1] active and passes[2] inactive, which is the only difference
    // between the two preset cases with a live graph.
    qvntest::ResetLiveWorld(20);  // two layers live and requested
    qvntest::UsePair(1);
    World().records[3].in_use = 1;
    // A known nonzero value is planted so the clearing of this field by a work scale change can be
    // seen at the end of the loop.
    World().records[3].last_working_percent = 100;
    World().graph_live = c.graph_live;
    SettingsProfile p = qvntest::LiveSnapshot();
    c.edit(p);
    bool saved = false;
    ASSERT_EQ(Apply(p, &saved), LiveSettingResult::kApplied);
    EXPECT_TRUE(saved);
    EXPECT_EQ(World().saves, 1);
    SettingsProfile again = qvntest::LiveSnapshot();
    // The same edit on a fresh snapshot must now find nothing to do. The checks below run after
    // this second call, so they also show that it queued no second rebuild and logged nothing.
    c.edit(again);
    EXPECT_EQ(Apply(again), LiveSettingResult::kUnchanged) << "the request was stored";
    EXPECT_EQ(qvntest::FullyReset(World().pairs[1]), c.full_reset);
    // FullyReset being false would also hold for a pair reset only in part, so the absence of any
    // reset is checked separately.
    if (!c.full_reset) {
      EXPECT_TRUE(qvntest::NoneReset(World().pairs[1]));
    }
    EXPECT_EQ(World().records[3].history_reset_pending != 0, c.records_reset);
    EXPECT_EQ(StructuralSettle.pending.load() != 0, c.settle);
    if (c.settle) {
      EXPECT_EQ(StructuralSettle.deadline_ms.load(), World().now_ms + 350);
    }
    // Changing placement and work scale in one profile gives two log lines but a single request,
    // so the epoch goes from 0 to 1 and not to 2.
    EXPECT_EQ(GraphRebuildRequest.epoch.load(), c.rebuild ? 1u : 0u) << "one rebuild request";
    if (c.rebuild) {
      EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownRequested);
      EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), kGraphRebuildOutputContractChange);
      EXPECT_EQ(LiveSettings.enabled, 1) << "the master enable is kept";
    }
    const bool work_changed = LiveSettings.neural_work_percent != 100;
    // A changed work scale sets the record's remembered percentage to 0; other changes leave the
    // planted 100.
    EXPECT_EQ(World().records[3].last_working_percent, work_changed ? 0u : 100u);
    // Compares the complete log, so an unexpected extra line fails as surely as a missing one.
    EXPECT_EQ(qvntest::CapturedLogLines(), c.lines);
  }
}

TEST_F(ApplySettings, DeferralLeavesEveryLiveValueUnchanged) {
  // Any one of these states is enough to defer: a raised call count, a pair being created or
  // released, or a pair in the middle of a call.
  struct Case {
    const char* name;
    void (*arrange)();
  } cases[] = {
      {"wrapped call active", [] { ActiveWrappedCallCount.store(1); }},
      {"pair creating", [] { qvntest::UsePair(2).lifecycle = kPairCreating; }},
      {"pair releasing", [] { qvntest::UsePair(0).lifecycle = kPairReleasing; }},
      {"pair call in progress", [] { qvntest::UsePair(3).evaluating = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvntest::ResetLiveWorld();
    qvntest::UsePair(1);
    World().graph_live = true;
    c.arrange();
    const std::vector<uint8_t> before = LiveBytes();
    SettingsProfile p = qvntest::LiveSnapshot();
    // The edits mix a live value, an active preset, a new amount and a new work scale, so a path
    // that applied its part before the busy check would show up in the byte comparison or in one
    // of the counters.
    p.pass_amount_tenths = 45;
    p.neural_work_percent = 50;
    p.color_strength = 0.25f;
    p.passes[0].model_preset = 2;
    bool saved = false;
    EXPECT_EQ(Apply(p, &saved), LiveSettingResult::kDeferred);
    // As in the unchanged case, saved is true here although nothing was written.
    EXPECT_TRUE(saved);
    EXPECT_TRUE(LiveBytes() == before);
    EXPECT_TRUE(qvntest::NoneReset(World().pairs[1]));
    EXPECT_EQ(World().saves, 0);
    EXPECT_EQ(GraphRebuildRequest.epoch.load(), 0u);
    EXPECT_EQ(StructuralSettle.pending.load(), 0u);
  }
}

TEST_F(ApplySettings, ANaNInALivePassAlwaysCountsAsChanged) {
  EnterCriticalSection(&SettingsLock);
  // The NaN is written straight into the live record, under the lock that guards it, because a
  // request sent the normal way would have it replaced.
  LiveSettings.pass_settings[4].intensity = kNaN;
  LiveSettings.pass_settings[4].override_intensity = 0;  // not even a compared value
  LiveSettingsRecord live = LiveSettings;
  LeaveCriticalSection(&SettingsLock);
  SettingsProfile request = qvntest::LiveSnapshot();
  bool dropped = false;
  request = NormalizeSettingsRequest(request, &dropped);
  // Set after normalising, so both sides hold a NaN when they are compared. NaN is unequal to
  // itself, so the pass record counts as changed.
  request.passes[4].intensity = kNaN;  // the same NaN on both sides still differs
  EXPECT_TRUE(ClassifySettingsChange(request, live, CurrentCascadeSettings).pass_record);

  EXPECT_EQ(Apply(qvntest::LiveSnapshot()), LiveSettingResult::kApplied);
  EXPECT_EQ(World().saves, 1);
  // The apply replaces the NaN with an ordinary number, which is why the next identical request is
  // kUnchanged. Were it kept, each apply would count as a change and save again.
  EXPECT_FALSE(std::isnan(LiveSettings.pass_settings[4].intensity));
  EXPECT_EQ(Apply(qvntest::LiveSnapshot()), LiveSettingResult::kUnchanged);
}

TEST_F(ApplySettings, NotReadyBeforeStartUpFinished) {
  // With the start-up state at 1 the apply is refused before it stores or saves anything. The
  // state is global, so it is set back to 2 afterwards.
  AddonInitState.store(1);
  SettingsProfile p = qvntest::LiveSnapshot();
  p.color_strength = 0.5f;
  EXPECT_EQ(Apply(p), LiveSettingResult::kNotReady);
  AddonInitState.store(2);
  EXPECT_EQ(World().saves, 0);
}

TEST_F(ApplySettings, TextureBoostWaitsForAPairWithItsPass) {
  // At any other work scale the boost would be dropped during normalisation, and the test would
  // never reach the waiting flag.
  StoreLiveInt(LiveSettings.neural_work_percent, 100);
  qvntest::UsePair(0);
  SettingsProfile p = qvntest::LiveSnapshot();
  p.texture_boost = 1;
  bool waiting = false;
  EXPECT_EQ(Apply(p, nullptr, &waiting), LiveSettingResult::kApplied);
  EXPECT_TRUE(waiting);
  // Only the boost's own slot, 30, is marked; slot 0 staying clear shows that the ordinary passes
  // keep their histories.
  EXPECT_EQ(World().pairs[0].history_reset[30], 1) << "Texture Boost reset pending";
  EXPECT_EQ(World().pairs[0].history_reset[0], 0);
  // A live graph: the pass comes with the fenced rebuild instead.
  World().graph_live = true;
  EXPECT_EQ(Apply(qvntest::LiveSnapshot(), nullptr, &waiting), LiveSettingResult::kUnchanged);
  EXPECT_FALSE(waiting);
}

}  // namespace
}  // namespace qvn
