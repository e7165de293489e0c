#include "control/feeder_interop.h"

#include <gtest/gtest.h>

#include <optional>

namespace qvn {
namespace {

constexpr uint32_t kOtherType = 0xFFFFFFFFu;  // a key present with another type than unsigned
constexpr uint32_t kDl5f = kInteropTagExternalFeeder;
constexpr uint32_t kQvrl = kInteropTagUniversalFeed;

using Key = std::optional<uint32_t>;

// ContractVersion, ProviderId, HostMode, EvaluateCadence, SourceFrameId, EvaluateOrdinal.
FeederContractKeys Keys(Key version, Key tag, Key host, Key cadence, Key source = {}, Key ordinal = {}) {
  FeederContractKeys keys{};
  const Key values[kFeederKeyCount] = {version, tag, host, cadence, source, ordinal};
  for (uint32_t i = 0; i < kFeederKeyCount; ++i) {
    if (values[i]) keys.keys[i] = {1, *values[i]};
  }
  return keys;
}

// Each case: the create's classification and the evaluate's, which differ only in what an ABI-2
// marker needs of the producer's frame keys.
TEST(FeederInteropMarker, CreateAndEvaluateClassifyTheKeysAsTheirRulesSay) {
  struct Case {
    const char* name;
    FeederContractKeys keys;
    uint32_t create_status;
    uint32_t evaluate_status;
  };
  const Case cases[] = {
      {"no key", Keys({}, {}, {}, {}), kFeederMarkerAbsent, kFeederMarkerAbsent},
      {"only SourceFrameId", Keys({}, {}, {}, {}, 7u), kFeederMarkerAbsent, kFeederMarkerAbsent},
      {"ABI 1 of the external feeder", Keys(1u, kDl5f, 0u, 1u), kFeederMarkerValid, kFeederMarkerValid},
      {"ABI 1 of the universal feed, host mode 1", Keys(1u, kQvrl, 1u, 1u), kFeederMarkerValid, kFeederMarkerValid},
      {"ABI 1 with cadence 2", Keys(1u, kDl5f, 0u, 2u), kFeederMarkerInvalid, kFeederMarkerInvalid},
      {"ABI 2 with cadence 1", Keys(2u, kDl5f, 0u, 1u, 7u, 1u), kFeederMarkerInvalid, kFeederMarkerInvalid},
      {"ABI 3", Keys(3u, kDl5f, 0u, 3u), kFeederMarkerInvalid, kFeederMarkerInvalid},
      {"host mode 2", Keys(1u, kQvrl, 2u, 1u), kFeederMarkerInvalid, kFeederMarkerInvalid},
      {"an unknown tag", Keys(1u, 0x41424344u, 0u, 1u), kFeederMarkerInvalid, kFeederMarkerInvalid},
      {"a tag of another type", Keys(1u, kOtherType, 0u, 1u), kFeederMarkerInvalid, kFeederMarkerInvalid},
      {"three of the four keys", Keys(1u, kDl5f, 0u, {}), kFeederMarkerInvalid, kFeederMarkerInvalid},
      {"ABI 2 without the frame keys", Keys(2u, kQvrl, 0u, 2u), kFeederMarkerValid, kFeederMarkerInvalid},
      {"ABI 2 without SourceFrameId", Keys(2u, kQvrl, 0u, 2u, {}, 0u), kFeederMarkerValid, kFeederMarkerInvalid},
      {"ABI 2, ordinal 1", Keys(2u, kQvrl, 0u, 2u, 7u, 1u), kFeederMarkerValid, kFeederMarkerValid},
      {"ABI 2, ordinal 2", Keys(2u, kDl5f, 1u, 2u, 7u, 2u), kFeederMarkerValid, kFeederMarkerInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeederInteropMarker created{};
    ParseFeederInteropMarker(&created, c.keys);
    EXPECT_EQ(c.create_status, created.status);
    EvaluateFeederMarker evaluated{};
    ClassifyEvaluateFeederMarker(&evaluated, c.keys);
    EXPECT_EQ(c.evaluate_status, evaluated.marker.status);
    if (evaluated.marker.status == kFeederMarkerValid) {
      EXPECT_EQ(c.keys.keys[kFeederKeyProviderId].value, evaluated.marker.provider_tag);
      EXPECT_EQ(c.keys.keys[kFeederKeyHostMode].value, evaluated.marker.host_mode);
    }
  }
}

TEST(FeederInteropMarker, AnEvaluateMatchesOnlyAValidAcceptedMarkerOfItsOwnTuple) {
  FeederInteropMarker accepted{};
  ParseFeederInteropMarker(&accepted, Keys(1u, kQvrl, 0u, 1u));
  ASSERT_TRUE(NamesUniversalFeed(accepted));
  ASSERT_FALSE(NamesExternalFeeder(accepted));
  struct Case {
    const char* name;
    FeederContractKeys keys;
    bool matches;
  };
  const Case cases[] = {
      {"the same tuple", Keys(1u, kQvrl, 0u, 1u), true},
      {"another host mode", Keys(1u, kQvrl, 1u, 1u), false},
      {"another tag", Keys(1u, kDl5f, 0u, 1u), false},
      {"an ABI-2 tuple", Keys(2u, kQvrl, 0u, 2u, 7u, 1u), false},
      {"no marker", Keys({}, {}, {}, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluateFeederMarker evaluated{};
    ClassifyEvaluateFeederMarker(&evaluated, c.keys);
    EXPECT_EQ(c.matches, MatchesAcceptedMarker(accepted, evaluated));
  }

  // A marker the create found invalid is no universal feed and accepts nothing.
  FeederInteropMarker invalid{};
  ParseFeederInteropMarker(&invalid, Keys(1u, kQvrl, 2u, 1u));
  EXPECT_FALSE(NamesUniversalFeed(invalid));
  EvaluateFeederMarker same{};
  ClassifyEvaluateFeederMarker(&same, Keys(1u, kQvrl, 2u, 1u));
  EXPECT_FALSE(MatchesAcceptedMarker(invalid, same));
}

}  // namespace
}  // namespace qvn
