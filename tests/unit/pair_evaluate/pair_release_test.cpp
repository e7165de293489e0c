// The pair release: the order of the releases, refusals, free now versus retire, the single
// Texture Boost lifetime, and the uncertain-release latch.
#include <gtest/gtest.h>

#include "ngx/pairs/pair_evaluate.h"
#include "intercept/submission/teardown_inputs.h"
#include "ngx/pairs/pair_release.h"
#include "tests/unit/pair_evaluate/pair_world.h"
#include "tests/unit/support/log_capture.h"

namespace {

using pairtest::Handle;
using pairtest::Runtime;

// The count after the extra AddRef is undone equals the count before the call, so this reads the
// current value without changing it.
ULONG RefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

class PairReleaseTest : public ::testing::Test {
 protected:
  // The log is cleared first because the tests search it for text, and a line left by an earlier
  // test would satisfy them. A skip here drops the test body, but TearDown still runs.
  void SetUp() override {
    qvntest::ClearCapturedLog();
    if (!w.SetUp()) GTEST_SKIP() << "no Direct3D 12 device";
  }
  void TearDown() override { w.TearDown(); }

  // A pair whose intermediates were made by one evaluate on the device.
  qvn::FeaturePair* EvaluatedPair(uint32_t private_passes) {
    // The evaluate needs the list that BeginFrame opens, and SubmitAndRead waits on the fence, so
    // the GPU has finished with the intermediates before a test releases them. The release record
    // is emptied last, so a test sees just the calls it causes.
    qvn::FeaturePair* pair = w.MakePair(private_passes);
    EXPECT_TRUE(w.BeginFrame());
    EXPECT_EQ(qvn::EvaluateFeaturePair(w.list, Handle(0), w.parameters, nullptr, nullptr, nullptr),
              NVSDK_NGX_Result_Success);
    std::vector<pairtest::Rgba> out;
    EXPECT_TRUE(w.SubmitAndRead(&out));
    Runtime().releases.clear();
    return pair;
  }

  // One world serves the whole process: the device and textures stay between tests, while SetUp
  // resets the tables, flags and fakes.
  pairtest::World& w = pairtest::TheWorld();
};

// MakePair gives the owner Handle(0) and private pass n Handle(n), so three passes hold handles 1
// to 3. Texture Boost is attached by hand under 40, a number outside that range, which keeps it
// recognisable in the recorded order.
TEST_F(PairReleaseTest, ReleasesBoostThenPrivatePassesLastFirstThenTheOwner) {
  qvn::FeaturePair* pair = w.MakePair(3);
  pair->texture_boost_handle = Handle(40);
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
  const std::vector<const NVSDK_NGX_Handle*> expected = {Handle(40), Handle(3), Handle(2), Handle(1), Handle(0)};
  EXPECT_EQ(Runtime().releases, expected);
  // The pair pointer is a slot in a static table, not a heap object, so it can still be read after
  // the release.
  EXPECT_FALSE(pair->in_use);
  EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), 0u);
}

TEST_F(PairReleaseTest, RefusedWhileEvaluatingAndChangesNothing) {
  qvn::FeaturePair* pair = w.MakePair(3);
  // Setting the counter by hand stands for an evaluate in progress. The refusal must cover the
  // owner's handle and a private handle alike, and it must come before the first runtime release,
  // which is why the record has to be empty.
  pair->evaluating = 1;
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_FAIL_InvalidParameter);
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(2)), NVSDK_NGX_Result_FAIL_InvalidParameter);
  EXPECT_TRUE(Runtime().releases.empty());
  EXPECT_TRUE(pair->in_use);
  EXPECT_EQ(pair->lifecycle, qvn::kPairIdle);
  // Private handles are indexed from zero, so index 1 is pass 2, the one whose release was just
  // refused.
  EXPECT_EQ(pair->private_handles[1], Handle(2));
  EXPECT_TRUE(qvntest::LogContains("rejected: lifecycle=IDLE evaluating=yes"));
  pair->evaluating = 0;
}

// Outside the fenced reclaim the intermediates go to the pools with their references; inside it,
// after a clean release, their references are given up at once and the slot is free.
TEST_F(PairReleaseTest, RetiresOutsideTheFencedReclaimAndFreesInsideIt) {
  // Each round starts from a rebuilt world. The captured log is not cleared in between, but the
  // rounds look for different mapping texts, so the first cannot satisfy the second.
  for (const bool reclaim : {false, true}) {
    SCOPED_TRACE(reclaim ? "inside the fenced reclaim" : "outside");
    qvn::FeaturePair* pair = EvaluatedPair(3);
    ID3D12Resource* intermediate = pair->private_intermediates[1];
    ASSERT_NE(intermediate, nullptr);
    // The test's own reference keeps the texture alive, so its count can still be read after the
    // pair gives its reference up. If the count is then 2, the reclaim round must end at 1 and the
    // other round at 2.
    intermediate->AddRef();
    const ULONG before = RefCount(intermediate);
    // The flag is raised just around the release, so the checks and the teardown run with it down
    // again.
    qvn::FencedReclaimActive.store(reclaim ? 1 : 0);
    EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
    qvn::FencedReclaimActive.store(0);
    EXPECT_FALSE(pair->in_use);
    if (reclaim) {
      EXPECT_EQ(RefCount(intermediate), before - 1) << "the pair's reference is given up";
      EXPECT_EQ(pair->retired_objects_pending, 0);
      EXPECT_EQ(qvn::CountRetainedResources(), 0u);
      EXPECT_TRUE(qvntest::LogContains("mapping=reclaimed-after-fence resources_retained=0"));
    } else {
      EXPECT_EQ(RefCount(intermediate), before) << "the pool holds the pair's reference";
      EXPECT_EQ(pair->retired_objects_pending, 1);
      // Three private passes made three intermediates, and each of them moves to the pool.
      EXPECT_EQ(qvn::CountRetainedResources(), 3u);
      EXPECT_TRUE(qvntest::LogContains("mapping=retired-after-attempts resources_retained=3"));
    }
    // The test's reference goes back before TearDown, which then drops the one held by the pool.
    intermediate->Release();
    w.TearDown();
    ASSERT_TRUE(w.SetUp());
  }
}

TEST_F(PairReleaseTest, FailedPrivateReleaseLatchesUncertaintyAndRetires) {
  qvn::FeaturePair* pair = EvaluatedPair(3);
  // Results are keyed by handle and a handle without an entry succeeds, so pass 2 alone fails
  // here.
  Runtime().release_results[Handle(2)] = NVSDK_NGX_Result_FAIL_PlatformError;
  qvn::FencedReclaimActive.store(1);
  // The caller gets the owner's result, which is success; the private failure shows in the flags
  // below.
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
  qvn::FencedReclaimActive.store(0);
  EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), 1u);
  EXPECT_EQ(qvn::FencedReclaimReleaseFailed.load(), 1u);
  // One failed release overrides the reclaim flag: the intermediates are retired as they would be
  // outside the fence, because a failed release leaves it uncertain whether the runtime is done
  // with them.
  EXPECT_EQ(pair->retired_objects_pending, 1);
  EXPECT_EQ(qvn::CountRetainedResources(), 3u);
}

TEST_F(PairReleaseTest, PrivatePassReleasedAloneKeepsThePrefixBeforeIt) {
  qvn::FeaturePair* pair = w.MakePair(3);
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(2)), NVSDK_NGX_Result_Success);
  // Releasing pass 2 of 3 leaves one usable pass, not two, since pass 3 lies behind the gap.
  EXPECT_EQ(pair->usable_private_count, 1u);
  EXPECT_EQ(pair->private_handles[1], nullptr);
  EXPECT_TRUE(pair->in_use);
  EXPECT_TRUE(qvntest::LogContains("release private pass 2 handle="));
  EXPECT_TRUE(qvntest::LogContains("retains prefix before that pass"));
}

// A failed release of a private pass or of D alone is as uncertain as a failed owner release.
TEST_F(PairReleaseTest, FailedIndependentReleaseLatchesUncertainty) {
  for (const uint32_t handle : {2u, 40u}) {
    SCOPED_TRACE(handle);
    qvn::FeaturePair* pair = w.MakePair(3);
    pair->texture_boost_handle = Handle(40);
    // The latch set by the first round would make the second pass without proof, so it is lowered
    // each time.
    qvn::UncertainNgxReleaseFlag.store(0);
    Runtime().release_results[Handle(handle)] = NVSDK_NGX_Result_FAIL_PlatformError;
    // For a handle released alone the caller gets that handle's own failure, unlike the owner
    // release, which hides a private one.
    EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(handle)), NVSDK_NGX_Result_FAIL_PlatformError);
    EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), 1u);
  }
}

TEST_F(PairReleaseTest, BoostReleasedAloneFreesTheLifetimeAndKeepsThePair) {
  qvn::FeaturePair* pair = w.MakePair(3);
  pair->texture_boost_handle = Handle(40);
  pair->boost_width = 3840;
  pair->boost_height = 2160;
  // MakePair does not touch the claim, so it is taken by hand to match the boost handle.
  qvn::TextureBoostClaim.store(1);
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(40)), NVSDK_NGX_Result_Success);
  EXPECT_EQ(qvn::TextureBoostClaim.load(), 0u);
  // The flag goes up although the release succeeded; boost is now off for this pair while its
  // three private passes stay usable.
  EXPECT_TRUE(pair->boost_failed);
  EXPECT_EQ(pair->texture_boost_handle, nullptr);
  EXPECT_EQ(pair->usable_private_count, 3u);
  EXPECT_TRUE(qvntest::LogContains("Texture Boost disabled (private D released independently)"));
  // Another pair claims the lifetime; releasing this pair leaves that claim alone.
  qvn::TextureBoostClaim.store(1);
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
  EXPECT_EQ(qvn::TextureBoostClaim.load(), 1u);
}

// Only the pair that holds Texture Boost gives the claim back.
TEST_F(PairReleaseTest, ReleasingAPairWithoutBoostLeavesAnotherPairsClaim) {
  w.MakePair(1);
  // MakePair builds slot 0 and nothing else, so the second pair is filled in by hand in slot 1
  // with an owner handle of its own.
  qvn::FeaturePair& holder = qvn::FeaturePairTable[1];
  holder.in_use = 1;
  holder.owner = Handle(20);
  holder.generation = 9;
  holder.texture_boost_handle = Handle(41);
  holder.boost_width = 3840;
  holder.boost_height = 2160;
  qvn::TextureBoostClaim.store(1);
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
  EXPECT_EQ(qvn::TextureBoostClaim.load(), 1u);
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(20)), NVSDK_NGX_Result_Success);
  EXPECT_EQ(qvn::TextureBoostClaim.load(), 0u);
}

TEST_F(PairReleaseTest, UnpairedReleasesAreLoggedThreeTimesAndLatchOnFailure) {
  // World::SetUp does not reset this counter, so the number of lines still to come depends on the
  // tests before it: from 0 three lines appear, from 2 one, and from 3 upwards none.
  const int32_t first = qvn::Feature18ReleaseCount.load();
  // Handles 30 to 34 belong to no pair in the table, yet each release must still reach the
  // runtime.
  for (int i = 0; i < 5; ++i) qvn::ReleaseFeaturePair(Handle(30 + i));
  EXPECT_EQ(Runtime().releases.size(), 5u);
  size_t lines = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) lines += line.find("unpaired handle=") != std::string::npos;
  EXPECT_EQ(lines, first >= 3 ? 0u : static_cast<size_t>(3 - first));
  EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), 0u);
  Runtime().release_results[Handle(35)] = NVSDK_NGX_Result_Fail;
  qvn::ReleaseFeaturePair(Handle(35));
  EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), 1u);
}

}  // namespace

// The teardown's quiescence proofs read the pair engine through the inputs it installs at load.
TEST_F(PairReleaseTest, TheTeardownProofsSeeTheLatchTheLivePairsAndTheRetainedResources) {
  qvn::UncertainNgxReleaseFlag.store(0);
  const uint32_t pairs_before = qvn::TeardownLiveStandalonePairs();
  qvn::FeaturePair* pair = EvaluatedPair(3);
  // The expected rise is taken from the pair's own flag: 1 when it is standalone, otherwise 0.
  EXPECT_EQ(qvn::TeardownLiveStandalonePairs(), pairs_before + (pair->standalone ? 1u : 0u));
  EXPECT_FALSE(qvn::TeardownUncertainNgxRelease());
  Runtime().release_results[Handle(2)] = NVSDK_NGX_Result_FAIL_PlatformError;
  EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
  EXPECT_TRUE(qvn::TeardownUncertainNgxRelease());
  EXPECT_EQ(qvn::TeardownRetainedResources(), qvn::CountRetainedResources());
  // The equality above would also hold if both counts were zero; this shows that resources really
  // were retained.
  EXPECT_GT(qvn::TeardownRetainedResources(), 0u);
}
