// The evaluate interceptor's test of the program's own feature-18 handles over the pair table.
#include <gtest/gtest.h>
#include <windows.h>

#include "ngx/features/evaluate_routing.h"
#include "ngx/pairs/feature_pairs.h"

namespace qvn {
// Fills the global pair table by hand and asks which handles count as the program's own. A handle
// qualifies as the owner, a private handle or the texture boost handle of a standalone pair in
// use, once the create count is above zero. The table and count are shared by the process, so the
// test clears them when done.
bool IsFeaturePairOwnedHandle(const NVSDK_NGX_Handle* handle);
}

namespace {

using namespace qvn;

TEST(OwnedFeatureHandles, OnlyTheHandlesOfInUsePairsAreTheProgramsOwn) {
  ASSERT_EQ(&IsFeaturePairOwnedHandle, ProgramOwnedHandle.load()) << "installed when the program loads";
  static NVSDK_NGX_Handle h[6];
  for (FeaturePair& pair : FeaturePairTable) pair = FeaturePair{};
  FeaturePair& pair = FeaturePairTable[2];
  pair.in_use = 1;
  pair.standalone = 1;
  pair.owner = &h[0];
  pair.private_handles[3] = &h[1];
  pair.texture_boost_handle = &h[2];
  FeaturePairTable[1].owner = &h[3];  // a pair that is not in use
  // In use but with `standalone` left at 0, so its owner is refused.
  FeaturePairTable[3].in_use = 1;
  FeaturePairTable[3].owner = &h[4];  // created on the game's parameters

  // At zero the answer is no, even for a handle already in the table.
  Feature18CreateCount.store(0);
  EXPECT_FALSE(IsFeaturePairOwnedHandle(&h[0])) << "no pair was ever created";
  Feature18CreateCount.store(3);
  EXPECT_TRUE(IsFeaturePairOwnedHandle(&h[0]));
  EXPECT_TRUE(IsFeaturePairOwnedHandle(&h[1]));
  EXPECT_TRUE(IsFeaturePairOwnedHandle(&h[2]));
  EXPECT_FALSE(IsFeaturePairOwnedHandle(&h[3]));
  EXPECT_FALSE(IsFeaturePairOwnedHandle(&h[4]));
  EXPECT_FALSE(IsFeaturePairOwnedHandle(&h[5]));
  EXPECT_FALSE(IsFeaturePairOwnedHandle(nullptr));
  for (FeaturePair& p : FeaturePairTable) p = FeaturePair{};
  Feature18CreateCount.store(0);
}

}  // namespace
