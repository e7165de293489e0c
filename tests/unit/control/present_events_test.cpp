// The present and finish_present events over a recording platform: what finish_present drives in
// each Frame Generation transition state, the thread's Present owner and the two-frame owner
// confirmation, the transition owner claim and its token, the Off resume and the Present fallback's
// size gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/frame_generation_transition.h"
#include "control/history_reset.h"
#include "control/present_events.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
// The evaluate routes' words the events read, for a program that links the events without them.
std::atomic<int64_t> DisplayEpoch{-1};
std::atomic<uint32_t> FrameGenerationOffResumePending{0};
}  // namespace qvn

namespace {

using qvn::PresentSwapchainIdentity;

struct FakeSwapchain {
  PresentSwapchainIdentity identity;
};

struct World {
  std::vector<std::string> calls;
  bool tracked = true;
  bool captured_source = false;
  uint32_t thread_id = 7;
  uint64_t dlssg_evaluates = 0;
  hostabi::swapchain* committed_swapchain = nullptr;
  uint32_t committed_token = 0;
  bool cadence_primary = false;
};
World* g_world = nullptr;

hostabi::swapchain* Handle(FakeSwapchain* s) { return reinterpret_cast<hostabi::swapchain*>(s); }

bool Query(hostabi::swapchain* swapchain, PresentSwapchainIdentity* out) {
  *out = reinterpret_cast<FakeSwapchain*>(swapchain)->identity;
  return true;
}

const qvn::PresentEventsPlatform kPlatform = {
    &Query,
    [](hostabi::command_queue*, hostabi::swapchain*) { g_world->calls.push_back("observe"); },
    [](hostabi::command_queue*) { return g_world->tracked; },
    [](hostabi::swapchain*) { return g_world->captured_source; },
    [](hostabi::command_queue*, hostabi::swapchain*, const PresentSwapchainIdentity&) {
      g_world->calls.push_back("fallback");
    },
    [](const PresentSwapchainIdentity&) {},
    [] { g_world->calls.push_back("reset-guide"); },
    [] { g_world->calls.push_back("clear-tags"); },
    [] { return g_world->dlssg_evaluates; },
    [] {},
    [](bool primary) { g_world->cadence_primary = primary; },
    [] { g_world->calls.push_back("clear-handoff"); },
    [](hostabi::swapchain* swapchain, uint32_t token) {
      g_world->calls.push_back("commit");
      g_world->committed_swapchain = swapchain;
      g_world->committed_token = token;
    },
    [] { g_world->calls.push_back("settle"); },
    [] { g_world->calls.push_back("tick"); },
    [] {},
    [] {},
    [] {},
    [] {},
    [] { return g_world->thread_id; },
    nullptr,
};

class PresentEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationIdle);
    qvn::FrameGenerationTransition.owner_swapchain.store(nullptr);
    qvn::FrameGenerationTransition.owner_thread.store(0);
    qvn::FrameGenerationTransition.token.store(0);
    qvn::PresentOwnerConfirmed = {};
    qvn::FrameGenerationOffResumePending.store(0);
    qvn::FrameGenerationPresentCount.store(0);
    qvn::ThreadState* thread = qvn::CurrentThreadState();
    thread->present_owner_swapchain = nullptr;
    thread->present_owner_token = 0;
    SetNativeOutput(1920, 1080);
    main_.identity.owner = {nullptr, Obj(1), Obj(2), 3, 1920, 1080};
    main_.identity.owner.swapchain = Handle(&main_);
    other_.identity.owner = {nullptr, Obj(1), Obj(2), 3, 1920, 1080};
    other_.identity.owner.swapchain = Handle(&other_);
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationIdle);
    qvn::FrameGenerationTransition.owner_swapchain.store(nullptr);
    SetNativeOutput(0, 0);
    g_world = nullptr;
  }
  static void* Obj(uintptr_t n) { return reinterpret_cast<void*>(0x1000 * n); }
  static void SetNativeOutput(uint32_t w, uint32_t h) {
    qvn::LastNativeDlssContract.output_width.store(w);
    qvn::LastNativeDlssContract.output_height.store(h);
  }
  hostabi::command_queue* Queue() { return reinterpret_cast<hostabi::command_queue*>(&queue_); }
  void Frame(FakeSwapchain* s) {
    qvn::RunPresentEvent(kPlatform, Queue(), Handle(s), true);
    qvn::RunFinishPresentEvent(kPlatform, Queue(), Handle(s), true);
  }
  bool Called(const std::string& name) const {
    for (const std::string& c : world_.calls) {
      if (c == name) return true;
    }
    return false;
  }

  World world_;
  int queue_ = 0;
  FakeSwapchain main_{};
  FakeSwapchain other_{};
};

// finish_present always counts the epoch and clears the per-frame state, then runs exactly the
// one step of its transition state; before start-up has finished it stops after the clears.
TEST_F(PresentEvents, FinishPresentDrivesOneStepPerTransitionState) {
  struct Case {
    uint32_t state;
    bool ready;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {qvn::kFrameGenerationIdle, true, {"reset-guide", "clear-tags", "tick"}},
      {qvn::kFrameGenerationArming, true, {"reset-guide", "clear-tags"}},
      {qvn::kFrameGenerationArmed, true, {"reset-guide", "clear-tags"}},
      {qvn::kFrameGenerationDraining, true, {"reset-guide", "clear-tags"}},
      {qvn::kFrameGenerationDrained, true, {"reset-guide", "clear-tags", "commit"}},
      {qvn::kFrameGenerationCommitting, true, {"reset-guide", "clear-tags"}},
      {qvn::kFrameGenerationSettling, true, {"reset-guide", "clear-tags", "tick", "settle"}},
      {qvn::kFrameGenerationBlocked, true, {"reset-guide", "clear-tags"}},
      {qvn::kFrameGenerationIdle, false, {"reset-guide", "clear-tags"}},
  };
  for (const Case& c : cases) {
    world_.calls.clear();
    qvn::FrameGenerationTransition.state.store(c.state);
    const int64_t before = qvn::DisplayEpoch.load();
    qvn::RunFinishPresentEvent(kPlatform, Queue(), Handle(&main_), c.ready);
    EXPECT_EQ(qvn::DisplayEpoch.load(), before + 1) << "state " << c.state;
    EXPECT_EQ(world_.calls, c.expected) << "state " << c.state << " ready " << c.ready;
  }
}

// The fallback and the owner only for a back buffer at the native DLSS output size, and the owner
// only on a tracked queue; without an owner finish_present neither confirms nor is primary.
TEST_F(PresentEvents, OwnerOnlyAtNativeSizeOnTrackedQueue) {
  struct Case {
    uint32_t native_width;
    bool tracked;
    bool fallback;
    bool owner;
  };
  const Case cases[] = {
      {1920, true, true, true},
      {1280, true, false, false},
      {0, true, false, false},
      {1920, false, true, false},
  };
  for (const Case& c : cases) {
    world_ = World{};
    SetUp();
    world_.tracked = c.tracked;
    SetNativeOutput(c.native_width, 1080);
    for (int i = 0; i < 2; ++i) Frame(&main_);
    EXPECT_EQ(Called("observe"), true);
    EXPECT_EQ(Called("fallback"), c.fallback) << c.native_width << " tracked " << c.tracked;
    EXPECT_EQ(world_.cadence_primary, c.owner);
    EXPECT_EQ(qvn::PresentOwnerConfirmed.confirmed.swapchain, c.owner ? Handle(&main_) : nullptr);
  }
}

// The first frame of an identity only makes it the candidate; the second confirms it. One frame of
// another swapchain does not replace the confirmed owner, the second does; a size change of the
// candidate restarts the count.
TEST_F(PresentEvents, OwnerConfirmedOverTwoConsecutiveFrames) {
  Frame(&main_);
  EXPECT_EQ(qvn::PresentOwnerConfirmed.confirmed.swapchain, nullptr);
  EXPECT_EQ(qvn::PresentOwnerConfirmed.count, 1u);
  Frame(&main_);
  EXPECT_EQ(qvn::PresentOwnerConfirmed.confirmed.swapchain, Handle(&main_));
  Frame(&other_);
  EXPECT_EQ(qvn::PresentOwnerConfirmed.confirmed.swapchain, Handle(&main_));
  EXPECT_EQ(qvn::PresentOwnerConfirmed.candidate.swapchain, Handle(&other_));
  Frame(&other_);
  EXPECT_EQ(qvn::PresentOwnerConfirmed.confirmed.swapchain, Handle(&other_));

  qvn::PresentOwnerConfirmation record{};
  qvn::PresentOwnerSnapshot a = main_.identity.owner;
  qvn::ConfirmPresentOwnerFrame(record, a);
  a.width = 1280;
  qvn::ConfirmPresentOwnerFrame(record, a);
  EXPECT_EQ(record.count, 1u) << "a different size is a different identity";
  EXPECT_EQ(record.confirmed.swapchain, nullptr);
}

// While Drained, a tracked Present of the captured source claims the transition owner; the
// finish_present of that thread commits with its token, a later claim of the same thread replaces
// the token, and an owner on another thread is not taken over.
TEST_F(PresentEvents, DrainedReplacementClaimsOwnerAndCommitsItsToken) {
  qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationDrained);
  world_.captured_source = true;
  SetNativeOutput(3840, 2160);  // a replacement Present needs no size match
  qvn::RunPresentEvent(kPlatform, Queue(), Handle(&main_), true);
  const uint32_t first = qvn::FrameGenerationTransition.token.load();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(qvn::FrameGenerationTransition.owner_swapchain.load(), Handle(&main_));
  EXPECT_EQ(qvn::FrameGenerationTransition.owner_thread.load(), 7u);
  EXPECT_EQ(qvn::FrameGenerationTransition.snapshot_width.load(), 1920u);
  EXPECT_FALSE(Called("fallback"));
  qvn::RunPresentEvent(kPlatform, Queue(), Handle(&main_), true);
  const uint32_t second = qvn::FrameGenerationTransition.token.load();
  EXPECT_NE(second, first) << "the latest Present's claim replaces the token";
  qvn::RunFinishPresentEvent(kPlatform, Queue(), Handle(&main_), true);
  EXPECT_EQ(world_.committed_swapchain, Handle(&main_));
  EXPECT_EQ(world_.committed_token, second);
  EXPECT_EQ(qvn::CurrentThreadState()->present_owner_token, 0u) << "the token is handed out once";

  // Another thread presenting the same swapchain does not take the claim over.
  world_.thread_id = 8;
  qvn::RunPresentEvent(kPlatform, Queue(), Handle(&main_), true);
  EXPECT_EQ(qvn::FrameGenerationTransition.token.load(), second);
  qvn::RunFinishPresentEvent(kPlatform, Queue(), Handle(&main_), true);
  EXPECT_EQ(world_.committed_token, 0u);

  // Not the captured source: no claim, and a Present at another size does nothing past registration.
  world_.captured_source = false;
  qvn::FrameGenerationTransition.owner_swapchain.store(nullptr);
  qvn::RunPresentEvent(kPlatform, Queue(), Handle(&other_), true);
  EXPECT_EQ(qvn::FrameGenerationTransition.owner_swapchain.load(), nullptr);
  EXPECT_EQ(qvn::CurrentThreadState()->present_owner_swapchain, nullptr);
}

// Frame Generation Off resumes only at the owner's finished Present: the colour handoff is
// cleared, the history-reset generation moves once and the line is written.
TEST_F(PresentEvents, OffResumeAtThePrimaryPresentOnly) {
  qvn::FrameGenerationOffResumePending.store(1);
  world_.tracked = false;
  Frame(&main_);
  EXPECT_EQ(qvn::FrameGenerationOffResumePending.load(), 1u) << "not the thread's Present owner";
  world_.tracked = true;
  const uint32_t generation = qvn::HistoryResetGeneration.load();
  Frame(&main_);
  EXPECT_EQ(qvn::FrameGenerationOffResumePending.load(), 0u);
  EXPECT_EQ(qvn::HistoryResetGeneration.load(), generation + 1);
  EXPECT_TRUE(Called("clear-handoff"));
  EXPECT_TRUE(qvntest::LogContains("Frame Generation Off reached a successful final Present"));
  Frame(&main_);
  EXPECT_EQ(qvn::HistoryResetGeneration.load(), generation + 1);
}

// Finished Presents are counted for Frame Generation once a genuine DLSS-G evaluate was seen,
// before start-up has finished too.
TEST_F(PresentEvents, FrameGenerationPresentsCountAfterTheFirstDlssgEvaluate) {
  qvn::RunFinishPresentEvent(kPlatform, Queue(), Handle(&main_), true);
  EXPECT_EQ(qvn::FrameGenerationPresentCount.load(), 0u);
  world_.dlssg_evaluates = 1;
  qvn::RunFinishPresentEvent(kPlatform, Queue(), Handle(&main_), false);
  qvn::RunFinishPresentEvent(kPlatform, Queue(), Handle(&main_), true);
  EXPECT_EQ(qvn::FrameGenerationPresentCount.load(), 2u);
}

// A destroyed swapchain stops being the thread's Present owner; the guide and tags are cleared.
TEST_F(PresentEvents, DestroyedSwapchainForgetsThePresentOwner) {
  qvn::RunPresentEvent(kPlatform, Queue(), Handle(&main_), true);
  ASSERT_EQ(qvn::CurrentThreadState()->present_owner_swapchain, Handle(&main_));
  qvn::RunDestroySwapchainPresentState(kPlatform, Handle(&other_));
  EXPECT_EQ(qvn::CurrentThreadState()->present_owner_swapchain, Handle(&main_));
  qvn::RunDestroySwapchainPresentState(kPlatform, Handle(&main_));
  EXPECT_EQ(qvn::CurrentThreadState()->present_owner_swapchain, nullptr);
  EXPECT_TRUE(Called("reset-guide"));
  EXPECT_TRUE(Called("clear-tags"));
}

}  // namespace
