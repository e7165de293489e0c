// The placement decision: the Auto table row by row, the feeder insertion proof over display
// epochs, the manual modes, the publication and its log cadence, and the name tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/placement.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "tests/unit/control/control_fakes.h"

namespace {

using namespace qvn;
using qvntest::FakeObject;

// Baseline in which the runtime gates pass. Tests copy it and change one field, so a new reason
// can be traced to that field. Repeated calls with it unchanged also repeat the same display
// epoch.
constexpr PlacementWorld kReady{2, 1, 0, 5};

FeederInteropMarker Abi1Feeder() {
  return FeederInteropMarker{kFeederMarkerValid, 1, kInteropTagExternalFeeder, 0, 1};
}

// Builds the evaluate-time keys that agree with a create-time marker. The leading 1 sets each
// entry apart from the zeroed block that stands for an absent marker, so even a field whose value
// is 0, such as host mode, counts as supplied.
FeederContractKeys KeysOf(const FeederInteropMarker& m) {
  FeederContractKeys k{};
  k.keys[kFeederKeyContractVersion] = {1, m.abi_version};
  k.keys[kFeederKeyProviderId] = {1, m.provider_tag};
  k.keys[kFeederKeyHostMode] = {1, m.host_mode};
  k.keys[kFeederKeyEvaluateCadence] = {1, m.evaluate_cadence};
  return k;
}

// Holds the record, capture, keys and outputs that one decision reads or writes. The record
// carries prover and log state from call to call, so the order of Decide calls within a test
// matters.
class Placement : public qvntest::ControlFixture {
 public:
  // Table tests call this again before each row, so whatever a row may alter has to be rebuilt
  // here. It does not touch keys_, marker_status_ or genuine_only_; rows that depend on the first
  // two must set them after calling it.
  void SetUp() override {
    ControlFixture::SetUp();
    StoreLiveInt(LiveSettings.neural_placement_mode, kPlacementModeAuto);
    StoreLiveInt(LiveSettings.neural_work_percent, 100);
    record_ = NativeFeatureRecord{};
    record_.in_use = 1;
    record_.native_handle = FakeObject<NVSDK_NGX_Handle>(1);
    record_.feature_type = 1;
    record_.create_flags = 0x21;
    capture_ = NativeEvaluateCapture{};
    capture_.color = color_;
    capture_.color_key = "Color";
    capture_.color_published_plain = 1;
    capture_.render_width = 1280;
    capture_.render_height = 720;
    capture_.output_width = 2560;
    capture_.output_height = 1440;
    capture_.quality = 1;
    // Shape and device are looked up by resource pointer. The texture is exactly as large as the
    // render size, so moving the subrect by one pixel or shrinking the texture makes the colour
    // unusable.
    qvntest::FakeShapes()[color_] = qvntest::Texture(1280, 720);
    qvntest::FakeDevices()[color_] = device_;
  }

  // The record as the feeder's create leaves it: a valid DL5F ABI-1 marker.
  void MakeFeeder() {
    // The marker counts only when the capture is flagged as a feeder frame and the evaluate keys
    // and status agree with it, so all four are set together.
    record_.interop_marker = Abi1Feeder();
    capture_.feeder_frame = 1;
    keys_ = KeysOf(record_.interop_marker);
    marker_status_ = kFeederMarkerValid;
  }

  // With captured false the capture pointer is null too, so capture_ cannot influence that
  // decision. The result is true for Upstream; genuine_only_ receives the second output.
  bool Decide(const PlacementWorld& world, bool captured = true, bool adopted_now = false) {
    return DecidePlacement(world, &record_, captured ? &capture_ : nullptr, captured, adopted_now, &keys_,
                           marker_status_, &genuine_only_);
  }
  bool DecideAt(int64_t epoch) {
    PlacementWorld w = kReady;
    w.display_epoch = epoch;
    return Decide(w);
  }
  uint32_t Reason() const { return record_.placement_log_reason; }

  ID3D12Resource* const color_ = FakeObject<ID3D12Resource>(2);
  ID3D12Device* const device_ = FakeObject<ID3D12Device>(3);
  NativeFeatureRecord record_;
  NativeEvaluateCapture capture_;
  FeederContractKeys keys_{};
  uint32_t marker_status_ = kFeederMarkerAbsent;
  // Starts true so that the first false a test reads must have been written by DecidePlacement.
  bool genuine_only_ = true;
};

// An unmodified record gives reason 19, so each row that keeps feature 1 and expects another
// reason also shows that its condition is matched ahead of the native SR baseline.
TEST_F(Placement, AutoTableFirstMatchWins) {
  struct Case {
    const char* name;
    // Arrange functions take references and capture nothing, which lets the lambdas convert to a
    // plain function pointer. They run after SetUp, so their edits are the only difference from
    // the baseline.
    void (*arrange)(NativeFeatureRecord& r, NativeEvaluateCapture& c, PlacementWorld& w, bool& adopted);
    bool upstream;
    uint32_t reason;
  };
  const Case cases[] = {
      {"runtime not ready", [](auto&, auto&, auto& w, auto&) { w.addon_init_state = 1; }, false, 10},
      {"pipeline disarmed", [](auto&, auto&, auto& w, auto&) { w.pipeline_armed = 0; }, false, 10},
      {"competing provider", [](auto&, auto&, auto& w, auto&) { w.competing_provider = 2; }, false, 11},
      {"ray reconstruction", [](auto& r, auto&, auto&, auto&) { r.feature_type = 13; }, false, 3},
      {"universal feed",
       [](auto& r, auto& c, auto&, auto&) {
         // Identical to the ABI-1 feeder marker except for the provider tag, so reason 5 rather
         // than 15 is due to the tag alone.
         r.interop_marker = FeederInteropMarker{kFeederMarkerValid, 1, kInteropTagUniversalFeed, 0, 1};
         c.feeder_frame = 1;
       },
       false, 5},
      {"adopted by this evaluate", [](auto&, auto&, auto&, auto& adopted) { adopted = true; }, false, 7},
      {"adopted earlier", [](auto& r, auto&, auto&, auto&) { r.adopted_at_evaluate = 1; }, false, 7},
      {"native SR created normally", [](auto&, auto&, auto&, auto&) {}, false, 19},
      {"other feature", [](auto& r, auto&, auto&, auto&) { r.feature_type = 11; }, false, 14},
      {"feeder ABI 2",
       [](auto& r, auto& c, auto&, auto&) {
         r.interop_marker = FeederInteropMarker{kFeederMarkerValid, 2, kInteropTagExternalFeeder, 0, 2};
         c.feeder_frame = 1;
       },
       false, 18},
      {"feeder first observation", [](auto& r, auto& c, auto&, auto&) {
         r.interop_marker = Abi1Feeder();
         c.feeder_frame = 1;
       },
       false, 15},
  };
  for (const Case& c : cases) {
    SetUp();
    PlacementWorld world = kReady;
    bool adopted = false;
    c.arrange(record_, capture_, world, adopted);
    // Keys and status are derived after the row has arranged its marker, so evaluate and create
    // agree. Reason 18 for ABI 2 therefore comes from the version, not from a mismatch between the
    // two.
    keys_ = KeysOf(record_.interop_marker);
    marker_status_ = record_.interop_marker.status;
    EXPECT_EQ(c.upstream, Decide(world, true, adopted)) << c.name;
    EXPECT_EQ(c.reason, Reason()) << c.name;
    EXPECT_EQ(0u, EffectivePlacement.load()) << c.name;
  }
  // No record at all: resolved-output fallback, logged with feature -1.
  SetUp();
  EXPECT_FALSE(DecidePlacement(kReady, nullptr, nullptr, false, false, nullptr, 0, &genuine_only_));
  // Two spellings are accepted because %p output for a null pointer depends on the C runtime: some
  // print (nil), others sixteen zeros.
  EXPECT_TRUE(qvntest::LogContains("reason=resolved-output-fallback source=none native=(nil) feature=-1") ||
              qvntest::LogContains("reason=resolved-output-fallback source=none native=0000000000000000 feature=-1"));
}

TEST_F(Placement, FeederInsertionIsProvenOncePerDisplayEpoch) {
  MakeFeeder();
  // Epoch 5: the first observation, seen twice; the prover takes one step.
  EXPECT_FALSE(DecideAt(5));
  EXPECT_TRUE(genuine_only_);
  EXPECT_EQ(15u, Reason());
  EXPECT_FALSE(DecideAt(5));
  EXPECT_TRUE(genuine_only_);
  // Two calls in epoch 5 still count as one match. Counting calls instead of display epochs would
  // prove the insertion within a single displayed frame.
  EXPECT_EQ(1u, record_.upstream_prover.match_count);
  // Epoch 6 proves it; the proof line is written once, the same epoch reads the proof back.
  EXPECT_TRUE(DecideAt(6));
  EXPECT_FALSE(genuine_only_);
  EXPECT_EQ(16u, Reason());
  EXPECT_EQ(1u, EffectivePlacement.load());
  EXPECT_TRUE(DecideAt(6));
  // The count stays at 2 after the second call in epoch 6; that call returns Upstream from the
  // stored proof instead of taking another step.
  EXPECT_EQ(2u, record_.upstream_prover.match_count);
  EXPECT_TRUE(DecideAt(7));
  int proven_lines = 0, observe_lines = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) {
    // find returning 0 means the line begins with the text; the comparison adds 1 or 0 to the
    // counter.
    proven_lines += line.find("DLSS5-Feeder insertion proven after two matching display epochs") == 0;
    observe_lines += line.find("DLSS5-Feeder insertion observe-only") == 0;
  }
  // Three calls returned Upstream (epoch 6 twice, epoch 7 once), yet only the one that completed
  // the proof reports it.
  EXPECT_EQ(1, proven_lines);
  EXPECT_EQ(2, observe_lines);  // epoch 5, both calls
  EXPECT_TRUE(qvntest::LogContains("1280x720->2560x1440; Auto switching from resolved-output to Upstream"));
}

TEST_F(Placement, ParkedContractHoldsUntilAnotherIsProved) {
  MakeFeeder();
  DecideAt(1);
  ASSERT_TRUE(DecideAt(2));
  // Upstream work failed on this contract: the route parks it.
  record_.upstream_prover.parked = record_.upstream_prover.candidate;
  record_.upstream_prover.parked_valid = 1;
  // Neither repeating epoch 3 nor moving on to 4 lifts the park; time alone is not enough while
  // the contract stays the same.
  for (int64_t epoch : {3, 3, 4}) {
    EXPECT_FALSE(DecideAt(epoch)) << epoch;
    EXPECT_EQ(17u, Reason()) << epoch;
    EXPECT_FALSE(genuine_only_) << epoch;  // the resolved output still serves it
    EXPECT_EQ(0u, EffectivePlacement.load());
  }
  // A changed contract clears the park and must be proved over two display epochs again.
  capture_.render_width = 1920;
  capture_.render_height = 1080;
  // The texture must grow with the render size. A 1280x720 colour would not cover 1920x1080, the
  // prover would take no step, and epoch 6 could not succeed.
  qvntest::FakeShapes()[color_] = qvntest::Texture(1920, 1080);
  EXPECT_FALSE(DecideAt(5));
  EXPECT_EQ(15u, Reason());
  // The park goes at the first sight of the new contract, one epoch before that contract is
  // proven.
  EXPECT_FALSE(record_.upstream_prover.parked_valid);
  EXPECT_TRUE(DecideAt(6));
  EXPECT_EQ(16u, Reason());
}

// The reason reported is the runtime gate's 10, but the prover still steps at epochs 1 and 2. If
// it were skipped while the gate is closed, epoch 3 would be a first observation and return false.
TEST_F(Placement, ProverAdvancesWhileTheRuntimeIsUnavailable) {
  MakeFeeder();
  PlacementWorld w = kReady;
  w.addon_init_state = 1;
  w.display_epoch = 1;
  EXPECT_FALSE(Decide(w));
  w.display_epoch = 2;
  EXPECT_FALSE(Decide(w));
  EXPECT_EQ(10u, Reason());
  EXPECT_TRUE(record_.upstream_prover.proof_reported);
  EXPECT_TRUE(DecideAt(3));  // ready now: proven before
}

// Each row breaks one precondition of the proof. Unlike a parked contract, where the resolved
// output still serves the frame, these set genuine_only, and the match count stays 0 because the
// prover is never stepped.
TEST_F(Placement, FeederThatCannotBeServedIsHeldOnTheGenuineCall) {
  struct Case {
    const char* name;
    void (*arrange)(Placement& t);
    bool genuine_only;
    uint32_t reason;
  };
  const Case cases[] = {
      {"capture incomplete", [](Placement& t) { t.capture_.frame.frame_id = 0; }, true, 15},
      {"colour too small", [](Placement& t) { qvntest::FakeShapes()[t.color_] = qvntest::Texture(640, 360); }, true,
       15},
      {"colour under two keys that disagree",
       [](Placement& t) {
         // The plain key is already published by SetUp, so adding the second one creates the
         // two-key case; the consistency flag then says they disagree.
         t.capture_.color_published_dlss = 1;
         t.capture_.color_keys_consistent = 0;
       },
       true, 15},
      {"no device", [](Placement& t) { qvntest::FakeDevices().clear(); }, true, 15},
      {"evaluate marker differs", [](Placement& t) { t.keys_.keys[kFeederKeyHostMode].value = 1; }, true, 15},
      {"evaluate marker absent", [](Placement& t) { t.keys_ = FeederContractKeys{}; }, true, 15},
  };
  for (const Case& c : cases) {
    SetUp();
    MakeFeeder();
    c.arrange(*this);
    // This row is picked out by its name and decided with a null capture. Renaming it in the table
    // without changing this string would hand the capture over instead.
    const bool incomplete = std::string(c.name) == "capture incomplete";
    PlacementWorld w = kReady;
    EXPECT_FALSE(Decide(w, !incomplete)) << c.name;
    EXPECT_EQ(c.genuine_only, genuine_only_) << c.name;
    EXPECT_EQ(c.reason, Reason()) << c.name;
    EXPECT_EQ(0u, record_.upstream_prover.match_count) << c.name;
  }
}

TEST_F(Placement, UpstreamGraphSurvivesATransientContract) {
  MakeFeeder();
  DecideAt(1);
  ASSERT_TRUE(DecideAt(2));
  int graph = 0;
  // Any non-null address serves as the live graph here. Together with the Upstream graph placement
  // and the earlier proof, it keeps the route when a call arrives without a capture.
  record_.live_neural_graph = &graph;
  record_.graph_placement = kPlacementUpstream;
  EXPECT_TRUE(Decide(kReady, false));
  EXPECT_EQ(16u, Reason());
  record_.graph_placement = kPlacementResolvedOutput;  // a graph built for the resolved output does not
  EXPECT_FALSE(Decide(kReady, false));
  EXPECT_TRUE(genuine_only_);
}

// legacy_exact identifies the feeder without a marker, and it is proven over two epochs like a
// marked one. Once marker keys appear at epoch 3 the match fails, even though the proof was
// already complete.
TEST_F(Placement, TransportFeederMatchesOnlyWithoutMarkerKeys) {
  record_.legacy_exact = 1;
  capture_.feeder_frame = 1;
  EXPECT_FALSE(DecideAt(1));
  EXPECT_TRUE(DecideAt(2));
  keys_ = KeysOf(Abi1Feeder());
  marker_status_ = kFeederMarkerValid;
  EXPECT_FALSE(DecideAt(3));
  EXPECT_TRUE(genuine_only_);
}

TEST_F(Placement, ManualModesPublishNothing) {
  struct Case {
    const char* name;
    int32_t mode;
    FeederInteropMarker marker;
    uint8_t feeder_frame;
    bool upstream;
  };
  const FeederInteropMarker none{};
  const Case cases[] = {
      {"Upscaled, native SR", kPlacementModeUpscaled, none, 0, false},
      {"Upscaled, proven-capable feeder", kPlacementModeUpscaled, Abi1Feeder(), 1, false},
      {"stored 3 reads as Upscaled", 3, none, 0, false},
      {"Upstream, native SR", kPlacementModeUpstream, none, 0, true},
      {"Upstream, feeder ABI 1", kPlacementModeUpstream, Abi1Feeder(), 1, true},
      {"Upstream, feeder ABI 2", kPlacementModeUpstream,
       FeederInteropMarker{kFeederMarkerValid, 2, kInteropTagExternalFeeder, 0, 2}, 1, false},
      {"Upstream, universal feed", kPlacementModeUpstream,
       FeederInteropMarker{kFeederMarkerValid, 1, kInteropTagUniversalFeed, 0, 1}, 1, true},
  };
  for (const Case& c : cases) {
    SetUp();
    StoreLiveInt(LiveSettings.neural_placement_mode, c.mode);
    // 7 is neither of the values Auto publishes (0 and 1), so any store by a manual mode would
    // show. The mode is also set after SetUp, which puts it back to Auto.
    EffectivePlacement.store(7);
    // Only the create-time marker is set; the evaluate keys stay empty. The feeder ABI 1 row still
    // goes Upstream, whereas Auto holds a feeder whose evaluate marker is absent.
    record_.interop_marker = c.marker;
    capture_.feeder_frame = c.feeder_frame;
    EXPECT_EQ(c.upstream, Decide(kReady)) << c.name;
    EXPECT_FALSE(genuine_only_) << c.name;
    EXPECT_EQ(7u, EffectivePlacement.load()) << c.name;
    EXPECT_EQ(0, AutoPlacementDecisionCount.load()) << c.name;
    EXPECT_FALSE(record_.placement_log_valid) << c.name;
    EXPECT_TRUE(qvntest::CapturedLogLines().empty()) << c.name;
  }
}

TEST_F(Placement, DecisionsAreLoggedFirstEightOnChangeAndEvery1200th) {
  PlacementWorld w = kReady;
  for (int i = 1; i <= 2400; ++i) {
    // Decision 20 differs from 19 and is logged, 21 equals 20 and is not, and 22 is logged for the
    // change back. 1200 and 2400 are logged by count alone.
    w.competing_provider = i == 20 || i == 21 ? 1 : 0;  // a change at 20, back at 22
    Decide(w);
  }
  std::vector<long> logged;
  for (const std::string& line : qvntest::CapturedLogLines()) {
    long n = 0;
    // sscanf returns 1 only for lines that begin with the decision prefix and a number, so other
    // log lines are left out of the comparison.
    if (std::sscanf(line.c_str(), "Auto placement #%ld:", &n) == 1) logged.push_back(n);
  }
  EXPECT_EQ((std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 20, 22, 1200, 2400}), logged);
  EXPECT_TRUE(qvntest::LogContains("Auto placement #20: effective=Upscaled reason=competing-provider source=native-sr"));
  EXPECT_TRUE(qvntest::LogContains("feature=1 contract=complete color=upstream-ready adopted=no feeder=no"));
}

// An incompatible feeder sets -1 only while no compatible source has been seen. Native SR then
// raises the value to 1, and the same feeder coming back must leave it there.
TEST_F(Placement, CompatibleSourceIsNeverLostToALaterIncompatibleFeeder) {
  StoreLiveInt(LiveSettings.neural_placement_mode, kPlacementModeUpscaled);  // counted in every mode
  record_.interop_marker = FeederInteropMarker{kFeederMarkerValid, 2, kInteropTagExternalFeeder, 0, 2};
  capture_.feeder_frame = 1;
  Decide(kReady);
  EXPECT_EQ(-1, UpstreamCompatibleSource.load());
  record_.interop_marker = FeederInteropMarker{};
  capture_.feeder_frame = 0;
  Decide(kReady);
  EXPECT_EQ(1, UpstreamCompatibleSource.load());
  record_.interop_marker = FeederInteropMarker{kFeederMarkerValid, 2, kInteropTagExternalFeeder, 0, 2};
  capture_.feeder_frame = 1;
  Decide(kReady);
  EXPECT_EQ(1, UpstreamCompatibleSource.load());
}

TEST(PlacementFeedSource, ClassifiedByMarkerTransportAndFeature) {
  struct Case {
    bool sr, rr, marker, consumption;
    uint32_t tag, source;
  };
  const Case cases[] = {
      {true, false, false, true, 0, kFeedSourceExternalFeeder},
      {true, false, false, false, 0, kFeedSourceNativeSuperResolution},
      {false, true, false, false, 0, kFeedSourceNativeRayReconstruction},
      {false, false, false, false, 0, kFeedSourceNone},
      {true, false, true, false, kInteropTagExternalFeeder, kFeedSourceExternalFeeder},
      {true, false, true, false, kInteropTagUniversalFeed, kFeedSourceUniversalFeed},
      {true, false, true, false, 0x41424344u, kFeedSourceNone},
  };
  // The rows show the precedence: a marker overrides the SR flag, and an unrecognised tag gives
  // none instead of falling back to native SR. Without a marker, consumption alone is enough for
  // the external feeder.
  for (const Case& c : cases) {
    EXPECT_EQ(c.source, ClassifyFeedSource(c.sr, c.rr, c.marker, c.consumption, c.tag));
  }
  // The decision's own source: a capture that is not feeder-marked leaves a valid marker aside.
  NativeFeatureRecord r{};
  r.feature_type = 1;
  r.interop_marker = Abi1Feeder();
  NativeEvaluateCapture c{};
  EXPECT_EQ(kFeedSourceNativeSuperResolution, DecisionFeedSource(&r, &c, true));
  // With captured false the capture's feeder flag is not consulted, so the valid marker on the
  // record decides. The line above has the flag in play and gets native SR from the same record.
  EXPECT_EQ(kFeedSourceExternalFeeder, DecisionFeedSource(&r, &c, false));
  c.feeder_frame = 1;
  // An invalid marker is ignored even on a feeder frame, leaving the feature type to decide: 13
  // gives ray reconstruction. legacy_exact then overrides that without needing a valid marker.
  r.interop_marker.status = kFeederMarkerInvalid;
  r.feature_type = 13;
  EXPECT_EQ(kFeedSourceNativeRayReconstruction, DecisionFeedSource(&r, &c, true));
  r.legacy_exact = 1;
  EXPECT_EQ(kFeedSourceExternalFeeder, DecisionFeedSource(&r, &c, true));
  EXPECT_EQ(kFeedSourceNone, DecisionFeedSource(nullptr, &c, true));
}

TEST_F(Placement, UpstreamColourNeedsOneBoundResourceCoveringTheSubrect) {
  EXPECT_TRUE(IsUpstreamColorReady(capture_));
  NativeEvaluateCapture c = capture_;
  c.color_key = nullptr;
  EXPECT_FALSE(IsUpstreamColorReady(c));
  c = capture_;
  c.color_published_plain = 0;
  EXPECT_FALSE(IsUpstreamColorReady(c));
  // Either publication flag is enough on its own; the check fails only when neither is set.
  c.color_published_dlss = 1;
  EXPECT_TRUE(IsUpstreamColorReady(c));
  c = capture_;
  c.color_base_x = 1;  // 1281 wide needed
  EXPECT_FALSE(IsUpstreamColorReady(c));
  c = capture_;
  // In 32 bits 0xFFFFFFFF + 720 wraps to 719, which would seem to fit a height of 720, so the sum
  // has to be checked for overflow and not just compared.
  c.color_base_y = 0xFFFFFFFFu;  // origin + render height overflows
  EXPECT_FALSE(IsUpstreamColorReady(c));
  // This changes the shared shape entry behind color_, which each copy of the capture points at,
  // so it comes last.
  qvntest::FakeShapes()[color_].denies_shader_resource = true;
  EXPECT_FALSE(IsUpstreamColorReady(capture_));
}

TEST(PlacementNames, TablesUseTheirDomainAndOutOfRangeNames) {
  struct Case {
    const char* (*name)(uint32_t);
    uint32_t value;
    const char* text;
  };
  // Values above 255 show which tables look at the low byte only: 0x104 reads as feed source 4 and
  // 0x10D as readiness 13. Placement reasons use the whole value: 0x113 has low byte 19 but gets
  // the out-of-range name.
  const Case cases[] = {
      {&PlacementReasonName, 0, "manual-upscaled"},
      {&PlacementReasonName, 19, "native-sr-resolved-color-baseline"},
      {&PlacementReasonName, 20, "resolved-output-fallback"},
      {&PlacementReasonName, 0x113, "resolved-output-fallback"},
      {&FeedSourceName, 3, "external-dlss5-feeder"},
      {&FeedSourceName, 0x104, "qvn-universal-feed"},
      {&FeedSourceName, 5, "none"},
      {&GuideConfidenceName, 4, "authoritative"},
      {&GuideConfidenceName, 0x203, "high"},
      {&GuideConfidenceName, 5, "unusable"},
      {&GuideSourceKindName, 5, "native-direct"},
      {&GuideSourceKindName, 0x101, "inferred"},
      {&GuideSourceKindName, 6, "missing"},
      {&RouteNegotiationName, 3, "negotiated-synthetic"},
      {&RouteNegotiationName, 0x102, "native-mirrored"},
      {&RouteNegotiationName, 4, "unknown"},
      {&RouteReadinessName, 0, "ready"},
      {&RouteReadinessName, 17, "invalid-motion-scale"},
      {&RouteReadinessName, 0x10D, "aspect-mismatch"},
      {&RouteReadinessName, 18, "unknown"},
      {&PresentSourceArbitrationName, 6, "synthetic-producer-boundary"},
      {&PresentSourceArbitrationName, 7, "source-unavailable"},
      {&PresentSourceArbitrationName, 0x100, "source-unavailable"},  // the whole value counts
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text, c.name(c.value)) << c.value;
}

}  // namespace
