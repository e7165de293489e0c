/*
 * Checks how the six contract keys of a producer go from an NGX parameter object into a reading,
 * from the reading into a marker, and from there into a match or a feed source. The tests build
 * key sets by hand, put them on the program's own map or on a foreign object, read them back and
 * hand the reading to the parser or classifier. An accepted marker stands for the create, a second
 * key set for a later evaluate, and the two are compared. Case tables hold the expected results,
 * so a changed rule shows up as a named row.
 */
#include "control/feeder_interop.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "ngx/features/native_feature_table.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/parameter_map.h"

namespace qvn {
namespace {

// A reading gives this same value for an absent key, so the value alone says nothing: {1,
// 0xFFFFFFFF} is present with another type, {0, 0xFFFFFFFF} is absent.
constexpr uint32_t kOtherType = 0xFFFFFFFFu;  // a key present with another type than unsigned
constexpr uint32_t kDl5f = kInteropTagExternalFeeder;
constexpr uint32_t kQvrl = kInteropTagUniversalFeed;

using Key = std::optional<uint32_t>;

// ContractVersion, ProviderId, HostMode, EvaluateCadence, SourceFrameId, EvaluateOrdinal.
FeederContractKeys Keys(Key version, Key tag, Key host, Key cadence, Key source = {}, Key ordinal = {}) {
  FeederContractKeys keys{};
  // Entries are stored by position, so this order must stay that of the kFeederKey indexes and of
  // kFeederContractKeyNames. Source and ordinal default to absent, which lets a create's tuple be
  // written with four arguments.
  const Key values[kFeederKeyCount] = {version, tag, host, cadence, source, ordinal};
  for (uint32_t i = 0; i < kFeederKeyCount; ++i) {
    // An absent key gets the all-ones value because the reader reports that for a missing key.
    // ExpectSameKeys compares value as well as present, so a zero here would fail on a correct
    // read.
    keys.keys[i] = values[i] ? FeederContractReading{1, *values[i]} : FeederContractReading{0, 0xFFFFFFFFu};
  }
  return keys;
}

// The reading with its cadence entry not present, its value left as it was.
FeederContractKeys CadenceNotPresent(FeederContractKeys keys) {
  // Keys(1u, kQvrl, 0u, 1u) becomes a tuple whose cadence entry is {0, 1}. The value still equals
  // the marker's cadence of 1, so just a test of present can refuse it.
  keys.keys[kFeederKeyEvaluateCadence].present = 0;
  return keys;
}

// The keys as a producer puts them on a parameter object: unsigned, or (kOtherType) as a float.
void Put(NVSDK_NGX_Parameter* p, const FeederContractKeys& keys) {
  for (uint32_t i = 0; i < kFeederKeyCount; ++i) {
    const FeederContractReading& k = keys.keys[i];
    // This test must come before the one for kOtherType: an absent entry made by Keys holds the
    // same 0xFFFFFFFF and would otherwise be stored as a float, turning a missing key into a
    // present one.
    if (!k.present) continue;
    if (k.value == kOtherType) {
      // The number does not matter, the stored type does: an unsigned read of a float entry finds
      // the key but gives no unsigned value.
      p->SetF(kFeederContractKeyNames[i], 0.5f);
    } else {
      p->SetUI(kFeederContractKeyNames[i], k.value);
    }
  }
}

// A foreign parameter object: another maker's code, answering from a map of its own; a getter
// asked for `raising_key` raises a structured exception (under Windows).
class ForeignParameters final : public NVSDK_NGX_Parameter {
 public:
  NgxParameterMap& map() { return *map_; }
  // Empty by default, in which case no getter raises and the object answers straight from its map.
  std::string raising_key;

  // The setters do not look at raising_key, so keys can be put on the object whether or not one is
  // set to raise.
  void SetVoidPointer(const char* k, void* v) override { map_->SetVoidPointer(k, v); }
  void SetD3d12Resource(const char* k, ID3D12Resource* v) override { map_->SetD3d12Resource(k, v); }
  void SetD3d11Resource(const char* k, ID3D11Resource* v) override { map_->SetD3d11Resource(k, v); }
  void SetI(const char* k, int v) override { map_->SetI(k, v); }
  void SetUI(const char* k, unsigned int v) override { map_->SetUI(k, v); }
  void SetD(const char* k, double v) override { map_->SetD(k, v); }
  void SetF(const char* k, float v) override { map_->SetF(k, v); }
  void SetULL(const char* k, unsigned long long v) override { map_->SetULL(k, v); }
  // All the typed getters call Raise before they touch the map. Whichever type a reader asks for,
  // a read of the raising key fails before a value is written to the caller.
  NVSDK_NGX_Result GetVoidPointer(const char* k, void** v) const override {
    Raise(k);
    return map_->GetVoidPointer(k, v);
  }
  NVSDK_NGX_Result GetD3d12Resource(const char* k, ID3D12Resource** v) const override {
    Raise(k);
    return map_->GetD3d12Resource(k, v);
  }
  NVSDK_NGX_Result GetD3d11Resource(const char* k, ID3D11Resource** v) const override {
    Raise(k);
    return map_->GetD3d11Resource(k, v);
  }
  NVSDK_NGX_Result GetI(const char* k, int* v) const override {
    Raise(k);
    return map_->GetI(k, v);
  }
  NVSDK_NGX_Result GetUI(const char* k, unsigned int* v) const override {
    Raise(k);
    return map_->GetUI(k, v);
  }
  NVSDK_NGX_Result GetD(const char* k, double* v) const override {
    Raise(k);
    return map_->GetD(k, v);
  }
  NVSDK_NGX_Result GetF(const char* k, float* v) const override {
    Raise(k);
    return map_->GetF(k, v);
  }
  NVSDK_NGX_Result GetULL(const char* k, unsigned long long* v) const override {
    Raise(k);
    return map_->GetULL(k, v);
  }
  void Reset() override { map_->Reset(); }

 private:
  // Compares the characters, not the pointer, so a name from any table matches. Outside Windows
  // the body is empty and raising_key has no effect, which is why the test that needs it is
  // compiled for Windows alone.
  void Raise(const char* k) const {
#if defined(_WIN32)
    if (!raising_key.empty() && raising_key == k) RaiseException(0xE0465244u, 0, 0, nullptr);
#endif
  }
  // Held as a member, not inherited: the object is an NVSDK_NGX_Parameter but not an
  // NgxParameterMap, which is what makes it foreign to the reader.
  std::unique_ptr<NgxParameterMap> map_ = std::make_unique<NgxParameterMap>();
};

// Names the map as the thread's direct parameter object for the scope.
struct DirectScope {
  // Keeps what the setter returns and puts it back on leaving, so scopes may nest. The object
  // named must outlive the scope.
  explicit DirectScope(const NVSDK_NGX_Parameter* p) : previous(ngxparam::SetDirectParameterObject(p)) {}
  ~DirectScope() { ngxparam::SetDirectParameterObject(previous); }
  const NVSDK_NGX_Parameter* previous;
};

// The expectations are not fatal, so a mismatch in one key still lets the others be compared, and
// the trace says which key differs.
void ExpectSameKeys(const FeederContractKeys& expected, const FeederContractKeys& read) {
  for (uint32_t i = 0; i < kFeederKeyCount; ++i) {
    SCOPED_TRACE(kFeederContractKeyNames[i]);
    EXPECT_EQ(expected.keys[i].present, read.keys[i].present);
    EXPECT_EQ(expected.keys[i].value, read.keys[i].value);
  }
}

// The create's classification of the four marker keys, on readings made by hand, read back from
// the program's own parameter map (called directly and under the guard) and from a foreign object
// under the guard. A valid marker carries what was read; absent and invalid ones carry zeros.
TEST(FeederInteropMarker, TheFourMarkerKeysClassifyAsTheCreateRuleSaysWhereverTheyAreRead) {
  struct Case {
    const char* name;
    FeederContractKeys keys;
    FeederInteropMarker marker;
  };
  // The expected marker for refused tuples: the status alone says invalid, and none of the values
  // read may show through.
  const FeederInteropMarker invalid{kFeederMarkerInvalid, 0, 0, 0, 0};
  // A valid row has version 1 or 2, one of the two known tags, host mode 0 or 1 and a cadence
  // equal to the version. Equality alone is not enough, since version 3 with cadence 3 is refused.
  // Presence counts, not value: HostMode 0 on its own is invalid, not absent. The frame keys are
  // not weighed here, so ABI 2 is valid without them and they do not make a marker by themselves.
  const Case cases[] = {
      {"no key", Keys({}, {}, {}, {}), {}},
      {"only SourceFrameId", Keys({}, {}, {}, {}, 7u), {}},
      {"only EvaluateOrdinal and SourceFrameId", Keys({}, {}, {}, {}, 7u, 1u), {}},
      {"ABI 1 of the external feeder", Keys(1u, kDl5f, 0u, 1u), {kFeederMarkerValid, 1, kDl5f, 0, 1}},
      {"ABI 1 of the universal feed, host mode 1", Keys(1u, kQvrl, 1u, 1u), {kFeederMarkerValid, 1, kQvrl, 1, 1}},
      {"ABI 2 of the external feeder, host mode 1", Keys(2u, kDl5f, 1u, 2u), {kFeederMarkerValid, 2, kDl5f, 1, 2}},
      {"ABI 2 of the universal feed with frame keys", Keys(2u, kQvrl, 0u, 2u, 9u, 0u),
       {kFeederMarkerValid, 2, kQvrl, 0, 2}},
      {"ABI 1 with cadence 2", Keys(1u, kDl5f, 0u, 2u), invalid},
      {"ABI 1 with cadence 0", Keys(1u, kDl5f, 0u, 0u), invalid},
      {"ABI 2 with cadence 1", Keys(2u, kDl5f, 0u, 1u, 7u, 1u), invalid},
      {"ABI 0", Keys(0u, kDl5f, 0u, 1u), invalid},
      {"ABI 3", Keys(3u, kDl5f, 0u, 3u), invalid},
      {"host mode 2", Keys(1u, kQvrl, 2u, 1u), invalid},
      {"ABI 2, host mode 2", Keys(2u, kQvrl, 2u, 2u), invalid},
      {"an unknown tag", Keys(1u, 0x41424344u, 0u, 1u), invalid},
      {"a tag of another type", Keys(1u, kOtherType, 0u, 1u), invalid},
      {"a version of another type", Keys(kOtherType, kDl5f, 0u, 1u), invalid},
      {"three of the four keys", Keys(1u, kDl5f, 0u, {}), invalid},
      {"ABI 2 without ProviderId", Keys(2u, {}, 0u, 2u), invalid},
      {"only ContractVersion 2", Keys(2u, {}, {}, {}), invalid},
      {"only HostMode", Keys({}, {}, 0u, {}), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignParameters foreign;
    NgxParameterMap own;
    Put(&foreign, c.keys);
    Put(&own, c.keys);
    FeederContractKeys from_foreign{}, from_own{}, from_own_direct{};
    ReadFeederContractKeys(&from_foreign, &foreign);
    ReadFeederContractKeys(&from_own, &own);
    {
      // The same map has just been read without being named direct; naming it in this block sends
      // the second read down the direct path. Both must give the same six entries.
      DirectScope direct(&own);
      ReadFeederContractKeys(&from_own_direct, &own);
    }
    ExpectSameKeys(c.keys, from_foreign);
    ExpectSameKeys(c.keys, from_own);
    ExpectSameKeys(c.keys, from_own_direct);

    FeederInteropMarker m;
    // Fills the marker with a value no case expects, so a field the parser fails to write shows
    // up. Without it a skipped zero in the absent and invalid rows could pass by chance.
    std::memset(&m, 0xCD, sizeof m);
    // One reading is enough here, because all three were just compared with the same expected
    // keys.
    ParseFeederInteropMarker(&m, from_foreign);
    EXPECT_EQ(c.marker.status, m.status);
    EXPECT_EQ(c.marker.abi_version, m.abi_version);
    EXPECT_EQ(c.marker.provider_tag, m.provider_tag);
    EXPECT_EQ(c.marker.host_mode, m.host_mode);
    EXPECT_EQ(c.marker.evaluate_cadence, m.evaluate_cadence);
  }
}

TEST(FeederInteropPresence, AKeyReadsUnsignedOrPresentWithAnotherTypeOrAbsent) {
  NgxParameterMap map;
  map.SetUI("u", 7);
  map.SetF("f", 0.5f);
  // Any non-null address would do; the map's own is at hand.
  map.SetVoidPointer("p", &map);
  // A negative integer must not wrap: -3 reads as present but not unsigned, instead of as
  // 4294967293.
  map.SetI("negative", -3);
  struct Case {
    const char* key;
    ParameterReading reading;
  };
  // Readings are {present, is_unsigned, value}. A wrong type and a missing key share the value
  // 0xFFFFFFFF, so callers have to look at present to tell them apart.
  const Case cases[] = {
      {"u", {1, 1, 7}},
      {"f", {1, 0, 0xFFFFFFFFu}},
      {"p", {1, 0, 0xFFFFFFFFu}},
      {"negative", {1, 0, 0xFFFFFFFFu}},
      {"missing", {0, 0, 0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ParameterReading r = ReadUnsignedParameterPresence(&map, c.key);
    EXPECT_EQ(c.reading.present, r.present);
    EXPECT_EQ(c.reading.is_unsigned, r.is_unsigned);
    EXPECT_EQ(c.reading.value, r.value);
  }
  // Without an object or a key there is nothing to read: all zero.
  for (const ParameterReading& r :
       {ReadUnsignedParameterPresence(nullptr, "u"), ReadUnsignedParameterPresence(&map, nullptr)}) {
    // This differs from a missing key on a real object, whose value reads 0xFFFFFFFF.
    EXPECT_EQ(0, r.present);
    EXPECT_EQ(0, r.is_unsigned);
    EXPECT_EQ(0u, r.value);
  }
}

#if defined(_WIN32)
// A foreign getter that raises is a failed read, contained by the guard: the key it holds counts
// as absent, and the keys around it read as they are.
TEST(FeederInteropPresence, AForeignGetterThatRaisesCountsAsAbsent) {
  ForeignParameters foreign;
  Put(&foreign, Keys(1u, kDl5f, 0u, 1u));
  // HostMode is third of the four marker keys, so the cadence read after it shows that the reader
  // goes on once a getter has raised.
  foreign.raising_key = kFeederContractKeyNames[kFeederKeyHostMode];
  FeederContractKeys keys{};
  ReadFeederContractKeys(&keys, &foreign);
  ExpectSameKeys(Keys(1u, kDl5f, {}, 1u), keys);
  FeederInteropMarker m{};
  ParseFeederInteropMarker(&m, keys);
  // Three keys are left, and an incomplete tuple is invalid, not absent. A single failed read
  // therefore turns a valid marker into a refused one.
  EXPECT_EQ(kFeederMarkerInvalid, m.status);
}
#endif

// Evaluates against an accepted marker: only a complete ABI-1 tuple equal to it matches.
TEST(FeederInteropMarker, AnEvaluateMatchesOnlyAValidAcceptedMarkerOfItsOwnAbi1Tuple) {
  FeederInteropMarker universal{};
  ParseFeederInteropMarker(&universal, Keys(1u, kQvrl, 0u, 1u));
  // Fatal on purpose: if the accepted marker were not valid, the rows that expect no match would
  // pass for the wrong reason.
  ASSERT_TRUE(NamesUniversalFeed(universal));
  FeederInteropMarker feeder{};
  ParseFeederInteropMarker(&feeder, Keys(1u, kDl5f, 1u, 1u));
  ASSERT_TRUE(NamesExternalFeeder(feeder));
  FeederInteropMarker abi2{};
  ParseFeederInteropMarker(&abi2, Keys(2u, kQvrl, 0u, 2u));
  ASSERT_EQ(kFeederMarkerValid, abi2.status);
  // A marker made by hand that no create would accept: the evaluate's own tuple must be valid.
  const FeederInteropMarker host_mode_2{kFeederMarkerValid, 1, kQvrl, 2, 1};
  FeederInteropMarker invalid{};
  // Host mode 2 is refused, so this marker holds zeros. Keys(0u, 0u, 0u, 0u) then equals it field
  // by field, and it must still not match.
  ParseFeederInteropMarker(&invalid, Keys(1u, kQvrl, 2u, 1u));
  struct Case {
    const char* name;
    const FeederInteropMarker* accepted;
    FeederContractKeys keys;
    bool matches;
  };
  // The ABI-2 tuple against its own ABI-2 marker is false too: this function answers for ABI 1,
  // and ABI 2 has a matcher of its own. The frame keys neither help nor hinder an ABI-1 match.
  const Case cases[] = {
      {"the same tuple", &universal, Keys(1u, kQvrl, 0u, 1u), true},
      {"the same tuple with frame keys", &universal, Keys(1u, kQvrl, 0u, 1u, 5u, 1u), true},
      {"the external feeder's tuple", &feeder, Keys(1u, kDl5f, 1u, 1u), true},
      {"another host mode", &universal, Keys(1u, kQvrl, 1u, 1u), false},
      {"another tag", &universal, Keys(1u, kDl5f, 0u, 1u), false},
      {"an ABI-2 tuple", &universal, Keys(2u, kQvrl, 0u, 2u, 7u, 1u), false},
      {"an ABI-2 tuple against an ABI-2 marker", &abi2, Keys(2u, kQvrl, 0u, 2u, 7u, 1u), false},
      {"no marker", &universal, Keys({}, {}, {}, {}), false},
      {"three of the four keys", &universal, Keys(1u, kQvrl, 0u, {}), false},
      {"the tuple with its cadence entry not present", &universal, CadenceNotPresent(Keys(1u, kQvrl, 0u, 1u)), false},
      {"a tag of another type", &universal, Keys(1u, kOtherType, 0u, 1u), false},
      {"host mode 2 equal to the marker", &host_mode_2, Keys(1u, kQvrl, 2u, 1u), false},
      {"an invalid accepted marker", &invalid, Keys(1u, kQvrl, 2u, 1u), false},
      {"an invalid accepted marker, keys of zeros", &invalid, Keys(0u, 0u, 0u, 0u), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.matches, MatchesAcceptedFeederMarker(*c.accepted, c.keys));
  }
}

// The evaluate's ABI-2 classification and match: a complete tuple of six keys equal to the
// accepted ABI-2 marker.
TEST(FeederInteropMarker, AnAbi2EvaluateNeedsItsFrameKeysAndMatchesOnlyAnAbi2Marker) {
  struct Case {
    const char* name;
    FeederContractKeys keys;
    uint32_t status;
  };
  // The evaluate is stricter than the create: the first row is a tuple the create accepts, but
  // here ABI 2 also needs SourceFrameId and an EvaluateOrdinal below 2. Ordinal 1 passes and
  // ordinal 2 does not; ordinal 0 is used further down.
  const Case cases[] = {
      {"ABI 2 without the frame keys", Keys(2u, kQvrl, 0u, 2u), kFeederMarkerInvalid},
      {"ABI 2 without SourceFrameId", Keys(2u, kQvrl, 0u, 2u, {}, 0u), kFeederMarkerInvalid},
      {"ABI 2, ordinal 1", Keys(2u, kQvrl, 0u, 2u, 7u, 1u), kFeederMarkerValid},
      {"ABI 2, ordinal 2", Keys(2u, kDl5f, 1u, 2u, 7u, 2u), kFeederMarkerInvalid},
      {"ABI 1 needs no frame keys", Keys(1u, kDl5f, 1u, 1u), kFeederMarkerValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluateFeederMarker e{};
    ClassifyEvaluateFeederMarker(&e, c.keys);
    EXPECT_EQ(c.status, e.marker.status);
    if (c.status == kFeederMarkerInvalid) {
      EXPECT_EQ(0u, e.marker.abi_version) << "an invalid marker carries zeros";
    }
  }
  FeederInteropMarker abi2{}, abi1{};
  ParseFeederInteropMarker(&abi2, Keys(2u, kQvrl, 0u, 2u));
  ParseFeederInteropMarker(&abi1, Keys(1u, kQvrl, 0u, 1u));
  EvaluateFeederMarker same{}, other_tag{}, abi1_evaluate{};
  ClassifyEvaluateFeederMarker(&same, Keys(2u, kQvrl, 0u, 2u, 7u, 0u));
  ClassifyEvaluateFeederMarker(&other_tag, Keys(2u, kDl5f, 0u, 2u, 7u, 0u));
  ClassifyEvaluateFeederMarker(&abi1_evaluate, Keys(1u, kQvrl, 0u, 1u));
  EXPECT_TRUE(MatchesAcceptedAbi2Marker(abi2, same));
  EXPECT_FALSE(MatchesAcceptedAbi2Marker(abi2, other_tag));
  // Both sides are valid and carry the same ABI-1 tuple, yet the answer is no, because equality
  // does not replace the demand for an ABI-2 marker.
  EXPECT_FALSE(MatchesAcceptedAbi2Marker(abi1, abi1_evaluate));
  EXPECT_FALSE(MatchesAcceptedAbi2Marker(abi2, abi1_evaluate));
}

TEST(FeedSource, FeederConsumptionThenTheMarkerTagThenTheFeatureTypeDecide) {
  struct Case {
    bool sr, rr, marker, consumption;
    uint32_t tag;
    FeedSource source;
  };
  // The rows fix the order of precedence. Consumption wins even over a valid universal tag. The
  // tag counts only when the marker flag is set, so kQvrl without it falls through to the feature
  // type, where ray reconstruction goes before super resolution. A marker with an unknown tag
  // gives no source and does not fall back to the feature.
  const Case cases[] = {
      {false, false, false, false, 0, kFeedSourceNone},
      {true, false, false, false, 0, kFeedSourceNativeSuperResolution},
      {false, true, false, false, 0, kFeedSourceNativeRayReconstruction},
      {true, true, false, false, kQvrl, kFeedSourceNativeRayReconstruction},
      {true, false, false, true, 0, kFeedSourceExternalFeeder},
      {true, false, true, true, kQvrl, kFeedSourceExternalFeeder},
      {true, false, true, false, kDl5f, kFeedSourceExternalFeeder},
      {false, true, true, false, kQvrl, kFeedSourceUniversalFeed},
      {true, false, true, false, 0x41424344u, kFeedSourceNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sr=" << c.sr << " rr=" << c.rr << " marker=" << c.marker
                                      << " consumption=" << c.consumption << " tag=" << std::hex << c.tag);
    EXPECT_EQ(c.source, ClassifyFeedSource(c.sr, c.rr, c.marker, c.consumption, c.tag));
  }
}

TEST(FeedSource, AUniversalFeedRecordIsAD3D11IngressOrCarriesAValidQvrlMarker) {
  struct Case {
    const char* name;
    uint8_t ingress;
    FeederInteropMarker marker;
    bool universal;
  };
  // Ingress is enough by itself. Without it the marker must be valid, carry the QVRL tag and have
  // host mode 0 or 1; the last two rows each break one of these while the tag stays right.
  const Case cases[] = {
      {"nothing", 0, {}, false},
      {"a native D3D11 ingress without a marker", 1, {}, true},
      {"the universal feed, host mode 0", 0, {kFeederMarkerValid, 1, kQvrl, 0, 1}, true},
      {"the universal feed, host mode 1, ABI 2", 0, {kFeederMarkerValid, 2, kQvrl, 1, 2}, true},
      {"the external feeder", 0, {kFeederMarkerValid, 1, kDl5f, 0, 1}, false},
      {"an invalid marker", 0, {kFeederMarkerInvalid, 0, 0, 0, 0}, false},
      {"a QVRL tag on an invalid marker", 0, {kFeederMarkerInvalid, 1, kQvrl, 0, 1}, false},
      {"a QVRL marker of host mode 2", 0, {kFeederMarkerValid, 1, kQvrl, 2, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new value-initialised record for each row, so nothing set by an earlier row can decide a
    // later one.
    auto record = std::make_unique<NativeFeatureRecord>();
    record->native_d3d11_ingress = c.ingress;
    record->interop_marker = c.marker;
    EXPECT_EQ(c.universal, HasUniversalFeedMarker(*record));
  }
}

}  // namespace
}  // namespace qvn
