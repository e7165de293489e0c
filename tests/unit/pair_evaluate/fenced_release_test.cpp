// The fenced release driven by the settle tick over the pair engine with the fake feature-18
// runtime, instrumented helper objects (the stage double counts destroys, counting COM objects
// their releases) and stand-in queues, fences and sibling epochs: nothing is freed before every
// proof holds and everything after; an uncertain release keeps everything; the Upstream proof by
// rebuild reason; the resume of a graph retained by a master disable.
#include <gtest/gtest.h>

#include <unknwn.h>

#include <algorithm>
#include <cstring>

#include "control/feeder_interop.h"
#include "control/fenced_release.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/settle_state.h"
#include "control/settle_tick.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/submission/teardown_inputs.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/thunks/gpu_lock.h"
#include "tests/unit/pair_evaluate/pair_world.h"
#include "tests/unit/submission/fake_gpu_world.h"
#include "tests/unit/support/log_capture.h"

namespace {

namespace gw = qvntest::gpuworld;
using pairtest::Handle;
using pairtest::Runtime;
using pairtest::Stages;

// A COM object that counts the references given back to it.
struct CountingUnknown : IUnknown {
  // Every fixture object is new for each test, so this count starts at zero without a reset.
  ULONG releases = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The fixed returns of 2 here and 1 in Release do not track ownership. Since neither ever
  // reports zero and nothing deletes the object, it can live as a fixture member while the pools
  // treat it as an owned resource.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return ++releases, 1; }
};

// This sits at namespace scope because the hook that raises it is a lambda without captures, which
// cannot reach fixture members. SetUp must therefore zero it for each test.
int g_codec_cache_releases = 0;
qvn::TeardownInputs g_saved_inputs{};

// Makes distinct, recognisable pointers 16 bytes apart: Fake(1) is 0x7010 and Fake(5) is 0x7050.
// No object exists at these addresses, so they may only go to code that compares, stores or passes
// them on and never reads through them.
template <typename T>
T* Fake(uintptr_t n) {
  return reinterpret_cast<T*>(0x7000 + n * 16);
}

// Counts the logged stage calls that start with "destroy". Giving rfind a start position of 0
// makes it a prefix test, so a call that merely contains the word later in its text is not
// counted.
size_t Destroys() {
  const std::vector<std::string>& calls = Stages().calls;
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                           [](const std::string& c) { return c.rfind("destroy", 0) == 0; }));
}

class FencedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvntest::ClearCapturedLog();
    // GTEST_SKIP returns from SetUp at once, so nothing below is installed on a machine without a
    // device. TearDown still runs after a skip, which is why it checks IsSkipped before undoing
    // anything.
    if (!w.SetUp()) GTEST_SKIP() << "no Direct3D 12 device";
    std::memset(static_cast<void*>(qvn::NativeFeatures.records), 0, sizeof qvn::NativeFeatures.records);
    // The two counters live beside the records array, so the memset above does not reach them.
    qvn::NativeFeatures.disabled_count.store(0);
    qvn::NativeFeatures.explicit_retry_count.store(0);
    gw::Install(qvn::NativeFeatures.records, &qvn::EnterGpuLock, &qvn::LeaveGpuLock);
    qvn::SettleTickPlatform platform{};
    platform.enter_gpu_lock = &qvn::EnterGpuLock;
    platform.leave_gpu_lock = &qvn::LeaveGpuLock;
    // The real release and resume functions are plugged in here, so a tick in these tests runs the
    // code under test and not a double.
    platform.release_all_fenced = &qvn::ReleaseAllFeature18Fenced;
    platform.resume_retained_graph = &qvn::ResumeRetainedGraph;
    qvn::SetSettleTickPlatform(platform);
    // Time comes from the fake world and moves only when a test changes now_ms, so a long wait
    // costs nothing and cannot be flaky.
    qvn::SetSettleClock([] { return gw::now_ms; });
    g_saved_inputs = qvn::CurrentTeardownInputs();
    // Starts from the current inputs and replaces a single hook, so the other hooks keep working
    // as they were.
    qvn::TeardownInputs inputs = g_saved_inputs;
    inputs.release_standalone_codec_cache = [] { ++g_codec_cache_releases; };
    qvn::SetTeardownInputs(inputs);
    g_codec_cache_releases = 0;
    qvn::GraphTeardownState.store(qvn::kGraphTeardownIdle);
    qvn::GraphRebuildRequest.epoch.store(20);
    qvn::GraphRebuildRequest.retain_on_disable.store(0);
    qvn::GraphRebuildRequest.resume_epoch.store(0);
    qvn::StructuralSettle.pending.store(0);
    qvn::StoreLiveInt(qvn::LiveSettings.enabled, 1);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Every path through a test, including refused and postponed releases, must leave the GPU lock
    // as often as it entered it on this thread.
    EXPECT_EQ(qvn::CurrentThreadState()->gpu_lock_depth, 0);
    std::memset(static_cast<void*>(qvn::NativeFeatures.records), 0, sizeof qvn::NativeFeatures.records);
    // The counting objects live on the test's stack: the pools forget them.
    std::memset(static_cast<void*>(&qvn::RetainedGpuHelperPools), 0, sizeof qvn::RetainedGpuHelperPools);
    qvn::SetTeardownInputs(g_saved_inputs);
    qvn::SetSettleTickPlatform(qvn::SettleTickPlatform{});
    qvn::SetSettleClock(nullptr);
    gw::Uninstall();
    w.TearDown();
  }

  // Record 0 serves a two-pass pair with helper objects of its own; record 1's game released its
  // feature; the pools hold what an earlier release retired, with a null gap.
  qvn::FeaturePair* GraphWithRetainedObjects() {
    qvn::FeaturePair* pair = w.MakePair(2);
    pair->material_lab_helpers[0] = Fake<qvn::MaterialLabHelper>(1);
    pair->environment_branch = Fake<qvn::EnvironmentDetailBranch>(2);
    qvn::NativeFeatureRecord& record = qvn::NativeFeatures.records[0];
    record.in_use = 1;
    // This handle is not one of the pair's instances. The expected release list holds only handles
    // 2, 1 and 0, so releasing this one would fail the first test.
    record.native_handle = Handle(50);
    record.live_neural_graph = Handle(0);
    qvn::NativeFeatureRecord& gone = qvn::NativeFeatures.records[1];
    gone.in_use = 1;
    gone.released = 1;
    gone.feature_type = 1;
    qvn::RetainedGpuHelperPoolsRecord& pools = qvn::RetainedGpuHelperPools;
    pools.resources[0] = &com[0];
    pools.resources[1] = &com[1];
    pools.resource_count = 2;
    // Slots 0 and 2 are filled and slot 1 stays null, so the count of 3 covers slots in use, not
    // live pointers. A drain has to walk all three and skip the null.
    pools.material_lab_helpers[0] = Fake<qvn::MaterialLabHelper>(3);
    pools.material_lab_helpers[2] = Fake<qvn::MaterialLabHelper>(4);
    pools.material_lab_count = 3;
    pools.cascades[0] = Fake<qvn::AdaptiveDetailCascade>(5);
    pools.cascade_count = 1;
    return pair;
  }

  // Valid only after GraphWithRetainedObjects, since it expects two pooled resources and a live
  // graph on record 0. The text passed in names the stage when a check fails.
  void ExpectNothingFreed(const char* why) {
    SCOPED_TRACE(why);
    EXPECT_TRUE(Runtime().releases.empty());
    EXPECT_EQ(Destroys(), 0u);
    EXPECT_EQ(com[0].releases + com[1].releases, 0u);
    EXPECT_EQ(g_codec_cache_releases, 0);
    EXPECT_EQ(qvn::RetainedGpuHelperPools.resource_count, 2u);
    EXPECT_NE(qvn::NativeFeatures.records[0].live_neural_graph, nullptr);
  }

  void Frames(int n) {
    for (int i = 0; i < n; ++i) qvn::TickSettledSettings();
  }

  pairtest::World& w = pairtest::TheWorld();
  CountingUnknown com[2];
};

TEST_F(FencedReleaseTest, NothingIsFreedBeforeEveryProofHoldsAndEverythingAfter) {
  GraphWithRetainedObjects();
  qvn::NativeFeatureRecord& record = qvn::NativeFeatures.records[0];
  record.interop_marker.status = qvn::kFeederMarkerValid;
  record.interop_marker.provider_tag = qvn::kInteropTagUniversalFeed;
  record.interop_marker.host_mode = 0;
  gw::Fake list, later_list, queue;
  // With this completion time the queue's fence does not finish however far the clock is moved, so
  // the test decides when it signals.
  queue.completes_after_ms = UINT64_MAX;
  gw::RecordAndSubmit(&list, &queue);
  qvn::RetireTrackedListAfterReset(&list);
  qvn::RequestGraphRebuild(true, qvn::kGraphRebuildNativeFeatureRecreation, false);
  const uint32_t epoch = qvn::GraphRebuildRequest.epoch.load();

  // One behind the requested epoch: the sibling has not yet acknowledged this rebuild, and that
  // alone must hold the release back.
  gw::epochs[qvn::kProducerInProcessFeed] = epoch - 1;
  Frames(2);
  ExpectNothingFreed("a sibling whose epoch lags");
  gw::epochs[qvn::kProducerInProcessFeed] = epoch;
  // The sibling has caught up by now, so this newly submitted list, not yet reset, is what holds
  // the second stage back.
  gw::RecordAndSubmit(&later_list, &queue);
  Frames(2);
  ExpectNothingFreed("a queue still running a recorded list");
  qvn::RetireTrackedListAfterReset(&later_list);
  // A full minute passes with the fence unsignalled. Elapsed time must not count as proof that the
  // GPU is done.
  gw::now_ms += 60000;
  Frames(3);
  ExpectNothingFreed("a fence that never signals");
  // An assertion that stops the test, because the next step indexes the first fence and needs one
  // to have been queued.
  ASSERT_EQ(qvn::GraphTeardownState.load(), qvn::kGraphTeardownFenceQueued);

  gw::fences[0].completes_at = gw::now_ms;
  Frames(1);
  // Instances go in reverse order of their handles, the last pass first and the record's own
  // graph, Handle(0), at the end.
  const std::vector<const NVSDK_NGX_Handle*> order = {Handle(2), Handle(1), Handle(0)};
  EXPECT_EQ(Runtime().releases, order) << "every feature-18 instance, once";
  // The pair's two helpers at once; two pool helpers (the gap skipped) and the cascade.
  EXPECT_EQ(Destroys(), 5u);
  EXPECT_EQ(com[0].releases, 1u);
  EXPECT_EQ(com[1].releases, 1u);
  EXPECT_EQ(g_codec_cache_releases, 1);
  const qvn::RetainedGpuHelperPoolsRecord& pools = qvn::RetainedGpuHelperPools;
  EXPECT_EQ(pools.resource_count + pools.material_lab_count + pools.cascade_count, 0u);
  EXPECT_EQ(pools.resources[0], nullptr);
  EXPECT_EQ(record.live_neural_graph, nullptr);
  EXPECT_EQ(record.history_reset_pending, 1);
  EXPECT_EQ(record.in_use, 1);
  // Record 1 was marked released by its game, so its whole slot is wiped for reuse, while record 0
  // stays in use with only its graph handle cleared.
  const qvn::NativeFeatureRecord zero{};
  EXPECT_EQ(std::memcmp(&qvn::NativeFeatures.records[1], &zero, sizeof zero), 0) << "a free slot";
  EXPECT_FALSE(qvn::FeaturePairTable[0].in_use);
  EXPECT_EQ(qvn::GraphTeardownState.load(), qvn::kGraphTeardownIdle);
  EXPECT_EQ(qvn::NeuralPipelineArmed.load(), 1u);
  EXPECT_EQ(qvn::ProducerGateStateWord().load(), qvn::kProducerGateStateOpen);
  EXPECT_TRUE(qvntest::LogContains("fenced=yes"));
  EXPECT_TRUE(qvntest::LogContains("mapping=reclaimed-after-fence"));
}

TEST_F(FencedReleaseTest, AnUncertainReleaseKeepsEverything) {
  GraphWithRetainedObjects();
  // The failure hits the middle of the order 2, 1, 0. Three recorded releases then show that
  // Handle(0) is still tried after it, and that the later ticks do not retry.
  Runtime().release_results[Handle(1)] = NVSDK_NGX_Result_FAIL_PlatformError;
  qvn::RequestGraphRebuild(true, qvn::kGraphRebuildOutputContractChange, false);
  Frames(3);
  EXPECT_EQ(Runtime().releases.size(), 3u) << "every handle is attempted once";
  EXPECT_EQ(qvn::GraphTeardownState.load(), qvn::kGraphTeardownBlocked);
  EXPECT_EQ(Destroys(), 0u);
  EXPECT_EQ(com[0].releases + com[1].releases, 0u);
  EXPECT_EQ(g_codec_cache_releases, 0);
  const qvn::RetainedGpuHelperPoolsRecord& pools = qvn::RetainedGpuHelperPools;
  EXPECT_EQ(pools.resource_count, 2u);
  // The pool began with 3 slots in use and the pair's own helper makes 4. Helpers move to the
  // pools instead of being destroyed, because the GPU may still use them.
  EXPECT_EQ(pools.material_lab_count, 4u) << "the pair's helper retired beside the others";
  EXPECT_EQ(pools.environment_count, 1u);
  EXPECT_EQ(qvn::NeuralPipelineArmed.load(), 0u);
  EXPECT_TRUE(qvntest::LogContains("neural graph teardown blocked during no-submit reclamation"));
  // Any later release refuses at once.
  EXPECT_FALSE(qvn::ReleaseAllFeature18Fenced());
}

// A settings or contract rebuild starts the Upstream proof over and clears a parked contract; a
// Frame Generation or recreation rebuild keeps it and the record's native-only state.
TEST_F(FencedReleaseTest, TheUpstreamProofIsResetByRebuildReason) {
  struct Case {
    uint32_t reason;
    bool parked_kept;
  } cases[] = {{qvn::kGraphRebuildOutputContractChange, false},
               {qvn::kGraphRebuildLiveModelSettings, false},
               {qvn::kGraphRebuildNativeFeatureRecreation, true},
               {qvn::kGraphRebuildFrameGenerationTransition, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // This record has no graph handle, so the release succeeds with nothing to free and only the
    // bookkeeping is tested. The function is called directly and takes its reason from the request
    // word set below.
    qvn::NativeFeatureRecord& record = qvn::NativeFeatures.records[3];
    record = qvn::NativeFeatureRecord{};
    record.in_use = 1;
    record.upstream_prover.parked_valid = 1;
    record.upstream_prover.candidate_valid = 1;
    record.upstream_prover.match_count = 2;
    record.disabled = 1;
    record.explicit_retry = 1;
    // The counters must agree with the flags on the record: both drop from 1 to 0 when the flags
    // are cleared, and stay at 1 when they are kept.
    qvn::NativeFeatures.disabled_count.store(1);
    qvn::NativeFeatures.explicit_retry_count.store(1);
    qvn::GraphRebuildRequest.requested_reason.store(c.reason);
    ASSERT_TRUE(qvn::ReleaseAllFeature18Fenced());
    // The candidate and its match count are dropped for all four reasons; only the parked contract
    // and the disabled state depend on the reason.
    EXPECT_EQ(record.upstream_prover.candidate_valid, 0);
    EXPECT_EQ(record.upstream_prover.match_count, 0u);
    EXPECT_EQ(record.history_reset_pending, 1);
    EXPECT_EQ(record.upstream_prover.parked_valid, c.parked_kept ? 1 : 0);
    EXPECT_EQ(record.disabled, c.parked_kept ? 1 : 0);
    EXPECT_EQ(qvn::NativeFeatures.disabled_count.load(), c.parked_kept ? 1u : 0u);
    EXPECT_EQ(qvn::NativeFeatures.explicit_retry_count.load(), c.parked_kept ? 1u : 0u);
  }
  EXPECT_FALSE(qvntest::LogContains("standalone feature 18 release")) << "no handle, no release line";
}

TEST_F(FencedReleaseTest, ARetainedGraphResumesOnceItsPairsAreIdle) {
  qvn::FeaturePair* pair = GraphWithRetainedObjects();
  qvn::NativeFeatures.records[1] = qvn::NativeFeatureRecord{};  // no game release pending
  // A master disable leaves the teardown at the requested stage over several ticks, holding the
  // graph instead of releasing it.
  qvn::RequestGraphRebuild(false, qvn::kGraphRebuildMasterDisable, false);
  Frames(2);
  EXPECT_EQ(qvn::GraphTeardownState.load(), qvn::kGraphTeardownRequested);
  pair->evaluating = 1;
  qvn::RequestGraphRebuild(true, qvn::kGraphRebuildManualRefresh, true);
  Frames(2);
  EXPECT_EQ(qvn::GraphTeardownState.load(), qvn::kGraphTeardownRequested) << "postponed while evaluating";
  // The retain flag must survive the postponement, or the next tick would have no retained graph
  // to resume.
  EXPECT_EQ(qvn::GraphRebuildRequest.retain_on_disable.load(), 1u);
  pair->evaluating = 0;
  Frames(1);
  EXPECT_EQ(qvn::GraphTeardownState.load(), qvn::kGraphTeardownIdle);
  EXPECT_EQ(qvn::NeuralPipelineArmed.load(), 1u);
  EXPECT_EQ(qvn::ProducerGateStateWord().load(), qvn::kProducerGateStateOpen);
  EXPECT_EQ(pair->history_reset[29], 1);
  EXPECT_EQ(qvn::NativeFeatures.records[0].history_reset_pending, 1);
  // Also checks that record 0 still has its graph handle and that the pools were not drained, so
  // the resume reuses the old graph as it was.
  ExpectNothingFreed("resumed, nothing released");
  EXPECT_TRUE(qvntest::LogContains("master neural pipeline resumed retained graph after disable"));
}

}  // namespace
