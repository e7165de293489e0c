/*
 * Feeds made-up present observations into RecordPresentEvidence and checks the verdict that builds
 * up in one CommonPresentEvidence. Each call adds to the observation count and at most one of the
 * outside, inside and ambiguous tallies, and the state leaves unknown once a tally reaches three.
 * The verdict depends on the whole history of an object, so each scenario starts a fresh one. The
 * last test pins the plain value mappings.
 */
#include "intercept/canonical/present_evidence.h"

#include <gtest/gtest.h>

#include "intercept/canonical/com_unwrap.h"

namespace qvn {
namespace {

// Made-up addresses with no object behind them; they can stand for identity and for being
// non-null, but must not be dereferenced.
const void* const kProxy = reinterpret_cast<const void*>(0x1000);
const void* const kNative = reinterpret_cast<const void*>(0x2000);

// Outside evidence: an unwrap step along the Streamline path that ended at a different object.
PresentEvidenceInput Outside(bool streamline_present = true) {
  return {streamline_present, 1, kUnwrapStreamlinePath, kProxy, kNative};
}
// The same pointer on both sides with no unwrap step; load_order then decides the tally, 2 giving
// inside and 1 ambiguous.
PresentEvidenceInput NativeSwapchain(uint32_t load_order, bool streamline_present = true) {
  return {streamline_present, load_order, kUnwrapNoStep, kNative, kNative};
}

struct Counts {
  uint64_t observations, outside, inside, ambiguous;
  uint32_t state;
};
// The fields are loaded one by one, so the snapshot is consistent only while no other thread
// records.
Counts Read(const CommonPresentEvidence& e) {
  return {e.observations.load(), e.outside.load(), e.inside.load(), e.ambiguous.load(), e.state.load()};
}

TEST(PresentEvidence, InsideAfterThreeNativePresentsWhenStreamlineLoadedFirst) {
  CommonPresentEvidence e;
  EXPECT_EQ(RecordPresentEvidence(e, NativeSwapchain(2)), kPresentOrderUnknown);
  EXPECT_EQ(RecordPresentEvidence(e, NativeSwapchain(2)), kPresentOrderUnknown);
  EXPECT_EQ(RecordPresentEvidence(e, NativeSwapchain(2)), kPresentOrderHostInside);
  Counts c = Read(e);
  EXPECT_EQ(c.inside, 3u);
  EXPECT_EQ(c.observations, 3u);
  EXPECT_STREQ(GetCommonPresentOrderName(c.state), "ReShade-inside-Streamline");
}

TEST(PresentEvidence, OutsideMixedAmbiguousAndAbsent) {
  CommonPresentEvidence outside;
  for (int i = 0; i < 3; ++i) RecordPresentEvidence(outside, Outside());
  EXPECT_EQ(Read(outside).state, kPresentOrderHostOutside);
  // Inside evidence after outside: the state stays until both pass two, then mixed.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(RecordPresentEvidence(outside, NativeSwapchain(2)), kPresentOrderHostOutside);
  // Three outside and two inside presents still read as outside; the third inside one brings both
  // tallies to three.
  EXPECT_EQ(RecordPresentEvidence(outside, NativeSwapchain(2)), kPresentOrderMixed);

  CommonPresentEvidence late;  // Streamline loaded after the module: only ambiguous rises
  for (int i = 0; i < 3; ++i) RecordPresentEvidence(late, NativeSwapchain(1));
  Counts c = Read(late);
  EXPECT_EQ(c.ambiguous, 3u);
  EXPECT_EQ(c.inside, 0u);
  EXPECT_EQ(c.state, kPresentOrderUnknown);

  CommonPresentEvidence absent;  // no Streamline: only observations rise
  for (int i = 0; i < 3; ++i) {
    RecordPresentEvidence(absent, Outside(false));
    RecordPresentEvidence(absent, NativeSwapchain(2, false));
  }
  c = Read(absent);
  EXPECT_EQ(c.observations, 6u);
  EXPECT_EQ(c.outside + c.inside + c.ambiguous, 0u);
  EXPECT_EQ(c.state, kPresentOrderUnknown);

  // A Streamline-path unwrap that reached no different object is no outside evidence.
  EXPECT_FALSE(IsOutsideStreamlineNow({true, 1, kUnwrapStreamlinePath, kNative, kNative}));
  // Differing pointers are not enough: the step must be on the Streamline path and the native
  // object non-null.
  EXPECT_FALSE(IsOutsideStreamlineNow({true, 1, kUnwrapSecondaryPath, kProxy, kNative}));
  EXPECT_FALSE(IsOutsideStreamlineNow({true, 1, kUnwrapStreamlinePath, kProxy, nullptr}));
}

TEST(PresentEvidence, NamesAndMappings) {
  EXPECT_STREQ(GetCommonPresentOrderName(0), "unknown");
  EXPECT_STREQ(GetCommonPresentOrderName(1), "ReShade-outside-Streamline");
  EXPECT_STREQ(GetCommonPresentOrderName(3), "mixed/ambiguous");
  EXPECT_STREQ(GetCommonPresentOrderName(4), "unknown");

  const int32_t color_spaces[] = {-1, 0, 1, 12, -1, -1};  // host 0 unknown .. 4 HLG, 5 out of range
  for (uint32_t host = 0; host < 6; ++host) EXPECT_EQ(DxgiColorSpaceFromHost(host), color_spaces[host]) << host;

  const uint32_t queue_types[] = {1, 0, 2, 3, 0};  // direct, bundle, compute, copy, video decode
  for (uint32_t type = 0; type < 5; ++type) EXPECT_EQ(CanonicalQueueType(type), queue_types[type]) << type;

  // Bit 1 marks the Streamline path; bit 0 needs both an unwrap step and a non-null result, so
  // kUnwrapNoStep gives 0 even with kNative.
  EXPECT_EQ(UnwrapFlagBits(kUnwrapStreamlinePath, kNative), 3u);
  EXPECT_EQ(UnwrapFlagBits(kUnwrapSecondaryPath, kNative), 1u);
  EXPECT_EQ(UnwrapFlagBits(kUnwrapStreamlinePath, nullptr), 2u);
  EXPECT_EQ(UnwrapFlagBits(kUnwrapNoStep, kNative), 0u);
  EXPECT_EQ(UnwrapFlagBits(kUnwrapNoInterface, nullptr), 0u);

  // Starting from ones shows that the zeros below were written by the call.
  DxgiObserverCounters counters{1, 1, 1, 1, 1, 1, 1};
  GetDxgiObserverCounters(&counters);
  EXPECT_EQ(counters.factory_creations + counters.present + counters.present1 + counters.resize_buffers +
                counters.rollbacks,
            0u);
}

}  // namespace
}  // namespace qvn
