// The Upstream contract (completeness, equality, building), the two-observation prover with its
// parked contract, the route readiness classification in its order of checks, and the memory of
// the game's last valid motion-vector scale.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "control/route_contracts.h"

namespace qvn {
namespace {

// Only the addresses matter: they give distinct non-null pointers without a graphics device.
// Nothing may call through them.
char g_device_a, g_device_b, g_color_a, g_color_b;
ID3D12Device* DeviceA() { return reinterpret_cast<ID3D12Device*>(&g_device_a); }
ID3D12Device* DeviceB() { return reinterpret_cast<ID3D12Device*>(&g_device_b); }
ID3D12Resource* ColorA() { return reinterpret_cast<ID3D12Resource*>(&g_color_a); }
ID3D12Resource* ColorB() { return reinterpret_cast<ID3D12Resource*>(&g_color_b); }

// A complete contract that the tests change one field at a time. Colour, render and output have
// three different sizes, so a comparison that mixes them up would show.
UpstreamContract ContractA() {
  UpstreamContract c{};
  c.device = DeviceA();
  c.color = ColorA();
  c.color_width = 1920;
  c.color_height = 1080;
  c.color_format = 10;
  c.render_width = 1280;
  c.render_height = 720;
  c.output_width = 2560;
  c.output_height = 1440;
  c.color_origin_x = 0;
  c.color_origin_y = 0;
  c.quality = 1;
  c.native_create_flags = 2;
  c.work_percent = 100;
  return c;
}

// Compares whole objects byte by byte, so a change to any prover field is noticed without naming
// it here. The provers are value-initialised for this reason.
bool SameBytes(const UpstreamContractProver& a, const UpstreamContractProver& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// ---- The contract ------------------------------------------------------------------------------

TEST(UpstreamContractTest, CompletenessNeedsEveryRequiredFieldAndNoOptionalOne) {
  // Each change is applied to a fresh contract A, so one row tests one required field, and the
  // last row clears all the optional ones together.
  struct Case {
    const char* name;
    std::function<void(UpstreamContract&)> change;
    bool complete;
  } cases[] = {
      {"device", [](UpstreamContract& c) { c.device = nullptr; }, false},
      {"colour resource", [](UpstreamContract& c) { c.color = nullptr; }, false},
      {"colour width", [](UpstreamContract& c) { c.color_width = 0; }, false},
      {"colour height", [](UpstreamContract& c) { c.color_height = 0; }, false},
      {"render width", [](UpstreamContract& c) { c.render_width = 0; }, false},
      {"render height", [](UpstreamContract& c) { c.render_height = 0; }, false},
      {"output width", [](UpstreamContract& c) { c.output_width = 0; }, false},
      {"output height", [](UpstreamContract& c) { c.output_height = 0; }, false},
      {"work percent", [](UpstreamContract& c) { c.work_percent = 0; }, false},
      {"format, origin, quality and flags may be zero",
       [](UpstreamContract& c) {
         // All five optional fields are zeroed at once. The result is complete but no longer equal
         // to A, which matters for the observations below.
         c.color_format = c.color_origin_x = c.color_origin_y = c.quality = c.native_create_flags = 0;
       },
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    UpstreamContract c = ContractA();
    k.change(c);
    EXPECT_EQ(IsUpstreamContractComplete(c), k.complete);
    // An incomplete contract is never observed: the prover is left exactly as it was.
    UpstreamContractProver prover{};
    // Gives the prover a candidate first, so that an incomplete contract has something it could
    // wrongly replace or count up.
    ASSERT_EQ(ProveUpstreamContract(&prover, ContractA()), kUpstreamProofUnproven);
    const UpstreamContractProver before = prover;
    // The answers for the complete row. Its contract differs from the candidate A, so it starts
    // over as unproven, is proven at the second observation and counts as proven earlier from the
    // third.
    const uint32_t complete_states[] = {kUpstreamProofUnproven, kUpstreamProofProvenNow, kUpstreamProofProvenEarlier};
    for (uint32_t expected : complete_states) {
      // An incomplete contract gets the same answer all three times, however often it is repeated.
      EXPECT_EQ(ProveUpstreamContract(&prover, c), k.complete ? expected : kUpstreamProofIncomplete);
    }
    if (!k.complete) {
      EXPECT_TRUE(SameBytes(prover, before));
    }
  }
}

TEST(UpstreamContractTest, EveryFieldButTheColourPointerTakesPartInEquality) {
  struct Case {
    const char* name;
    std::function<void(UpstreamContract&)> change;
  } cases[] = {
      {"device", [](UpstreamContract& c) { c.device = DeviceB(); }},
      {"colour width", [](UpstreamContract& c) { c.color_width = 1921; }},
      {"colour height", [](UpstreamContract& c) { c.color_height = 1081; }},
      {"colour format", [](UpstreamContract& c) { c.color_format = 11; }},
      {"render width", [](UpstreamContract& c) { c.render_width = 1281; }},
      {"render height", [](UpstreamContract& c) { c.render_height = 721; }},
      {"output width", [](UpstreamContract& c) { c.output_width = 2561; }},
      {"output height", [](UpstreamContract& c) { c.output_height = 1441; }},
      {"colour origin x", [](UpstreamContract& c) { c.color_origin_x = 1; }},
      {"colour origin y", [](UpstreamContract& c) { c.color_origin_y = 1; }},
      {"quality", [](UpstreamContract& c) { c.quality = 2; }},
      {"create flags", [](UpstreamContract& c) { c.native_create_flags = 3; }},
      {"work percent", [](UpstreamContract& c) { c.work_percent = 75; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each change moves a field to another non-zero value, so the contract stays complete and only
    // equality can tell the two apart.
    UpstreamContract changed = ContractA();
    k.change(changed);
    // Compared in both directions, since equality has to be symmetric.
    EXPECT_FALSE(UpstreamContractEquals(ContractA(), changed));
    EXPECT_FALSE(UpstreamContractEquals(changed, ContractA()));
  }
  UpstreamContract other_buffer = ContractA();
  // The colour pointer is left out of equality so that alternating between buffers of one
  // description can still reach a proof. The prover's sequence with 'A' and 'a' relies on this.
  other_buffer.color = ColorB();
  EXPECT_TRUE(UpstreamContractEquals(ContractA(), other_buffer)) << "a colour resource with the same description";
}

TEST(UpstreamContractTest, BuildingTakesTheCaptureTheRecordAndTheClampedWorkPercent) {
  // Width and height, and the two origins, differ within each pair, so a swapped assignment would
  // fail one of the checks below.
  NativeEvaluateCapture capture{};
  capture.color = ColorA();
  capture.render_width = 1280;
  capture.render_height = 720;
  capture.output_width = 2560;
  capture.output_height = 1440;
  capture.color_base_x = 16;
  capture.color_base_y = 8;
  capture.quality = 2;
  NativeFeatureRecord record{};
  record.create_flags = 0x43;
  // The colour size and format come in as arguments, because the capture carries only the render
  // and output sizes. The create flags come from the record and the origin from the capture's
  // colour base.
  const UpstreamContract c = BuildUpstreamContract(DeviceA(), 1920, 1088, 10, capture, record, 100);
  EXPECT_EQ(c.device, DeviceA());
  EXPECT_EQ(c.color, ColorA());
  EXPECT_EQ(c.color_width, 1920u);
  EXPECT_EQ(c.color_height, 1088u);
  EXPECT_EQ(c.color_format, 10u);
  EXPECT_EQ(c.render_width, 1280u);
  EXPECT_EQ(c.render_height, 720u);
  EXPECT_EQ(c.output_width, 2560u);
  EXPECT_EQ(c.output_height, 1440u);
  EXPECT_EQ(c.color_origin_x, 16u);
  EXPECT_EQ(c.color_origin_y, 8u);
  EXPECT_EQ(c.quality, 2u);
  EXPECT_EQ(c.native_create_flags, 0x43u);
  EXPECT_EQ(c.work_percent, 100u);
  // The work percent is clamped to 10 through 150, so 0 and 9 become 10 and 151 becomes 150. A
  // built contract therefore never has the zero that would make it incomplete.
  EXPECT_EQ(BuildUpstreamContract(DeviceA(), 1920, 1088, 10, capture, record, 0).work_percent, 10u);
  EXPECT_EQ(BuildUpstreamContract(DeviceA(), 1920, 1088, 10, capture, record, 9).work_percent, 10u);
  EXPECT_EQ(BuildUpstreamContract(DeviceA(), 1920, 1088, 10, capture, record, 151).work_percent, 150u);
  // A negative percent must be clamped while it is still signed. Converted to unsigned first, -5
  // would be a huge number and end at 150.
  EXPECT_EQ(BuildUpstreamContract(DeviceA(), 1920, 1088, 10, capture, record, -5).work_percent, 10u);
}

// ---- The prover --------------------------------------------------------------------------------

enum Op { kObserve, kPark, kClear };
// One step of a sequence. Only observations use expected, and clearing uses neither the contract
// nor expected, so those entries are placeholders.
struct Step {
  Op op;
  char contract;       // 'A', 'a' (A on the other colour buffer), 'B', 'I' (incomplete)
  uint32_t expected;  // for kObserve
};

// Any other letter, such as 'A', gives contract A unchanged. 'a' is still equal to A because only
// its colour pointer differs, while 'B' has another render size and is a different contract.
UpstreamContract Named(char name) {
  UpstreamContract c = ContractA();
  if (name == 'a') c.color = ColorB();
  // The comma keeps both assignments under the condition. With a semicolon the height would be
  // changed for every name.
  if (name == 'B') c.render_width = 1440, c.render_height = 810;
  if (name == 'I') c.render_height = 0;
  return c;
}

TEST(UpstreamContractProverTest, SequencesOfObservations) {
  struct Case {
    const char* name;
    // The expected digits are 0 for incomplete, 1 for unproven, 2 for proven now, 3 for proven
    // earlier and 4 for parked.
    std::vector<Step> steps;
  } cases[] = {
      {"one contract: new, proven now, proven earlier",
       {{kObserve, 'A', 1}, {kObserve, 'A', 2}, {kObserve, 'A', 3}, {kObserve, 'A', 3}}},
      {"a contract that changes every time never proves",
       {{kObserve, 'A', 1}, {kObserve, 'B', 1}, {kObserve, 'A', 1}, {kObserve, 'B', 1}}},
      {"two colour buffers with equal descriptions prove like one",
       {{kObserve, 'A', 1}, {kObserve, 'a', 2}, {kObserve, 'A', 3}, {kObserve, 'a', 3}}},
      {"an incomplete contract changes nothing",
       {{kObserve, 'I', 0}, {kObserve, 'I', 0}, {kObserve, 'A', 1}, {kObserve, 'I', 0}, {kObserve, 'A', 2}}},
      {"a parked contract is refused, proven or not",
       {{kObserve, 'A', 1}, {kObserve, 'A', 2}, {kPark, 'A', 0}, {kObserve, 'A', 4}, {kObserve, 'a', 4},
        {kObserve, 'A', 4}}},
      {"parking leaves the candidate",
       {{kObserve, 'A', 1}, {kPark, 'B', 0}, {kObserve, 'A', 2}, {kObserve, 'B', 4}}},
      {"after the park is cleared a new contract needs two observations",
       {{kObserve, 'A', 1}, {kObserve, 'A', 2}, {kPark, 'A', 0}, {kObserve, 'A', 4}, {kObserve, 'B', 1},
        {kClear, 'B', 0}, {kObserve, 'B', 2}, {kObserve, 'A', 1}, {kObserve, 'A', 2}}},
      {"clearing keeps the candidate and its count",
       {{kObserve, 'A', 1}, {kPark, 'A', 0}, {kClear, 'A', 0}, {kObserve, 'A', 2}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case has its own prover, so neither a candidate nor a park carries over.
    UpstreamContractProver prover{};
    // The answers are joined into strings so that a failure prints the whole sequence. The first
    // case must give 1233, for example. This works because each answer is a single digit.
    std::string got, want;
    for (const Step& s : k.steps) {
      // Parking and clearing add nothing to the strings. Their effect shows only in later
      // observations: after A is parked, observing A gives 4, and so does 'a', because the park is
      // compared by equality too.
      if (s.op == kPark) {
        ParkUpstreamContract(&prover, Named(s.contract));
      } else if (s.op == kClear) {
        ClearParkedUpstreamContract(&prover);
      } else {
        // Only a consecutive match counts. In A, B, A the second A starts over at 1, because B has
        // replaced it as the candidate.
        got += std::to_string(ProveUpstreamContract(&prover, Named(s.contract)));
        want += std::to_string(s.expected);
      }
    }
    EXPECT_EQ(got, want);
  }
}

TEST(UpstreamContractProverTest, TheMatchCountSaturates) {
  UpstreamContractProver prover{};
  ASSERT_EQ(ProveUpstreamContract(&prover, ContractA()), kUpstreamProofUnproven);
  ASSERT_EQ(ProveUpstreamContract(&prover, ContractA()), kUpstreamProofProvenNow);
  // Sets the count just below its limit, since four billion observations cannot be run. The
  // earlier two calls make the proof genuine first.
  prover.match_count = std::numeric_limits<uint32_t>::max() - 1;
  // The first round brings the count to the maximum and the next two must leave it there. A count
  // that wrapped to zero would make a long-proven contract look new.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ProveUpstreamContract(&prover, ContractA()), kUpstreamProofProvenEarlier);
    EXPECT_EQ(prover.match_count, std::numeric_limits<uint32_t>::max());
  }
}

TEST(UpstreamContractProverTest, ClearingTheParkAndResettingTheProver) {
  UpstreamContractProver prover{};
  ProveUpstreamContract(&prover, ContractA());
  // The second observation proves A, which leaves a count of 2 and the proof marked as reported.
  // Both must survive parking and clearing another contract.
  ProveUpstreamContract(&prover, ContractA());
  ParkUpstreamContract(&prover, Named('B'));
  ClearParkedUpstreamContract(&prover);
  EXPECT_EQ(prover.parked_valid, 0);
  UpstreamContractProver zero{};
  // Clearing wipes the parked contract itself and not just its flag, so no old device or colour
  // pointer stays behind.
  EXPECT_EQ(std::memcmp(&prover.parked, &zero.parked, sizeof(prover.parked)), 0);
  EXPECT_EQ(prover.candidate_valid, 1);
  EXPECT_EQ(prover.match_count, 2u);
  EXPECT_EQ(prover.proof_reported, 1);

  // Parks again so that the reset has a candidate, a count, a reported proof and a park to clear.
  ParkUpstreamContract(&prover, Named('B'));
  ResetUpstreamContractProver(&prover);
  EXPECT_TRUE(SameBytes(prover, zero));
  EXPECT_EQ(ProveUpstreamContract(&prover, ContractA()), kUpstreamProofUnproven) << "proved afresh";
  // This would answer parked if the park had survived the reset. B is unproven here because it
  // differs from the candidate A observed on the line before.
  EXPECT_EQ(ProveUpstreamContract(&prover, Named('B')), kUpstreamProofUnproven) << "no park left";
}

// ---- Readiness ---------------------------------------------------------------------------------

UnifiedNeuralFrame ReadyFrame(uint32_t negotiation = kRouteNegotiationNativeDirect) {
  // A frame that passes every check, so that a test can spoil one thing and know the cause of the
  // answer. The parameter selects the route, on which the depth confidence needed depends.
  UnifiedNeuralFrame f{};
  f.route_negotiation = negotiation;
  // Depth gets high confidence because the default native route does not accept medium. The tests
  // that vary confidence overwrite it.
  for (uint32_t i : {kFrameInputColor, kFrameInputOutput, kFrameInputDepth, kFrameInputMotion}) {
    f.inputs[i] = GuideInput{kGuideSourceNativeDirect, kGuideConfidenceHigh, 1};
  }
  f.render_width = 1280;
  f.render_height = 720;
  f.output_width = 2560;
  f.output_height = 1440;
  f.depth_convention_known = f.aspect_ratio_agrees = f.output_origin_zero = 1;
  f.depth_rect_matches = f.motion_rect_matches = f.motion_scale_valid = 1;
  // These three flags matter only to the classification with the endpoint; the plain one gives the
  // same answer without them.
  f.endpoint_coherent = f.endpoint_proven = f.endpoint_same_device = 1;
  return f;
}

// A check's code together with the smallest change that makes a ready frame fail it. The name only
// labels the trace.
struct Breakage {
  uint32_t code;
  const char* name;
  std::function<void(UnifiedNeuralFrame&)> apply;
};

// One breakage per check, in the order the classification makes them.
const std::vector<Breakage>& ChecksInOrder() {
  // Built once and returned by reference. The order of the rows is itself under test, so a new
  // check has to be entered at the place where the classification makes it.
  static const std::vector<Breakage> checks = {
      {kRouteUnknownRoute, "unknown-route", [](UnifiedNeuralFrame& f) { f.route_negotiation = kRouteNegotiationNone; }},
      {kRouteMissingColor, "missing-color", [](UnifiedNeuralFrame& f) { f.inputs[kFrameInputColor].present = 0; }},
      {kRouteMissingOutput, "missing-output", [](UnifiedNeuralFrame& f) { f.inputs[kFrameInputOutput].present = 0; }},
      {kRouteMissingDepth, "missing-depth", [](UnifiedNeuralFrame& f) { f.inputs[kFrameInputDepth].present = 0; }},
      {kRouteMissingMotion, "missing-motion", [](UnifiedNeuralFrame& f) { f.inputs[kFrameInputMotion].present = 0; }},
      {kRouteInsufficientDepthConfidence, "insufficient-depth-confidence",
       [](UnifiedNeuralFrame& f) { f.inputs[kFrameInputDepth].confidence = kGuideConfidenceNone; }},
      {kRouteInsufficientMotionConfidence, "insufficient-motion-confidence",
       [](UnifiedNeuralFrame& f) { f.inputs[kFrameInputMotion].confidence = 1; }},
      {kRouteUnknownDepthConvention, "unknown-depth-convention",
       [](UnifiedNeuralFrame& f) { f.depth_convention_known = 0; }},
      {kRouteInvalidDimensions, "invalid-dimensions", [](UnifiedNeuralFrame& f) { f.output_height = 0; }},
      {kRouteAspectMismatch, "aspect-mismatch", [](UnifiedNeuralFrame& f) { f.aspect_ratio_agrees = 0; }},
      {kRouteNonzeroOutputOrigin, "nonzero-output-origin", [](UnifiedNeuralFrame& f) { f.output_origin_zero = 0; }},
      {kRouteDepthRectMismatch, "depth-rect-mismatch", [](UnifiedNeuralFrame& f) { f.depth_rect_matches = 0; }},
      {kRouteMotionRectMismatch, "motion-rect-mismatch", [](UnifiedNeuralFrame& f) { f.motion_rect_matches = 0; }},
      {kRouteInvalidMotionScale, "invalid-motion-scale", [](UnifiedNeuralFrame& f) { f.motion_scale_valid = 0; }},
      {kRouteEndpointIdentityUnproven, "endpoint-identity-unproven",
       [](UnifiedNeuralFrame& f) { f.endpoint_proven = 0; }},
      {kRouteIncoherentEndpoint, "incoherent-endpoint", [](UnifiedNeuralFrame& f) { f.endpoint_coherent = 0; }},
      {kRouteEndpointIdentityMismatch, "endpoint-identity-mismatch",
       [](UnifiedNeuralFrame& f) { f.endpoint_same_device = 0; }},
  };
  return checks;
}
// The index of endpoint-identity-unproven, the first of the last three rows. It has to move when a
// check is added or removed before that row.
constexpr size_t kFirstEndpointCheck = 14;

TEST(RouteReadinessTest, TheFirstFailingCheckNamesTheFrame) {
  const std::vector<Breakage>& checks = ChecksInOrder();
  EXPECT_EQ(ClassifyRouteReadiness(ReadyFrame()), kRouteReady);
  EXPECT_EQ(ClassifyRouteReadinessWithEndpoint(ReadyFrame()), kRouteReady);
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i].name);
    // This check and every later one fail: the earliest must win.
    UnifiedNeuralFrame f = ReadyFrame();
    // Starting at i keeps all earlier checks passing. For i = 3 the frame lacks depth and motion
    // and fails everything after them, yet the answer must be the missing depth.
    for (size_t j = i; j < checks.size(); ++j) checks[j].apply(f);
    EXPECT_EQ(ClassifyRouteReadinessWithEndpoint(f), checks[i].code);
    // From index 14 on only endpoint flags are broken, so the plain classification must still call
    // the frame ready.
    EXPECT_EQ(ClassifyRouteReadiness(f), i < kFirstEndpointCheck ? checks[i].code : kRouteReady)
        << "the endpoint is not looked at without it";
    // This check alone fails.
    UnifiedNeuralFrame alone = ReadyFrame();
    // The round above would also pass if a check fired only together with later ones. Breaking it
    // alone shows that it is enough by itself.
    checks[i].apply(alone);
    EXPECT_EQ(ClassifyRouteReadinessWithEndpoint(alone), checks[i].code);
  }
}

TEST(RouteReadinessTest, EachOfTheFourDimensionsMustBeNonZero) {
  // Walks the fields through member pointers. The table of checks spoils only the output height,
  // so the other three dimensions are covered here.
  for (uint32_t UnifiedNeuralFrame::*size : {&UnifiedNeuralFrame::render_width, &UnifiedNeuralFrame::render_height,
                                             &UnifiedNeuralFrame::output_width, &UnifiedNeuralFrame::output_height}) {
    UnifiedNeuralFrame f = ReadyFrame();
    f.*size = 0;
    EXPECT_EQ(ClassifyRouteReadiness(f), kRouteInvalidDimensions);
  }
}

TEST(RouteReadinessTest, DepthConfidenceNeededDependsOnTheRoute) {
  struct Case {
    uint32_t negotiation;
    // Depth and motion are varied apart because their thresholds differ: motion passes with medium
    // on both named routes, while depth needs high unless the route is the negotiated synthetic
    // one.
    uint32_t depth_confidence;
    uint32_t motion_confidence;
    uint32_t expected;
  } cases[] = {
      {kRouteNegotiationNegotiatedSynthetic, kGuideConfidenceMedium, kGuideConfidenceMedium, kRouteReady},
      {kRouteNegotiationNegotiatedSynthetic, 1, kGuideConfidenceMedium, kRouteInsufficientDepthConfidence},
      {kRouteNegotiationNativeDirect, kGuideConfidenceMedium, kGuideConfidenceMedium,
       kRouteInsufficientDepthConfidence},
      {kRouteNegotiationNativeDirect, kGuideConfidenceHigh, kGuideConfidenceMedium, kRouteReady},
      {kRouteNegotiationNativeDirect, kGuideConfidenceAuthoritative, kGuideConfidenceAuthoritative, kRouteReady},
      {2, kGuideConfidenceMedium, kGuideConfidenceHigh, kRouteInsufficientDepthConfidence},
      {kRouteNegotiationNegotiatedSynthetic, kGuideConfidenceMedium, 1, kRouteInsufficientMotionConfidence},
  };
  // The route given as the bare number 2 is refused medium depth just as the native one is, so the
  // lower threshold belongs to the synthetic route alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "route " << c.negotiation << " depth " << c.depth_confidence << " motion "
                                    << c.motion_confidence);
    // Everything else in the frame is ready, so the two confidences decide the result.
    UnifiedNeuralFrame f = ReadyFrame(c.negotiation);
    f.inputs[kFrameInputDepth].confidence = c.depth_confidence;
    f.inputs[kFrameInputMotion].confidence = c.motion_confidence;
    EXPECT_EQ(ClassifyRouteReadiness(f), c.expected);
  }
}

// ---- Motion-scale memory -----------------------------------------------------------------------

NativeEvaluateCapture Capture(bool x, bool y) {
  // The parameters set only the presence flags. The scale values are filled in either way, so a
  // test can tell whether the code goes by the flags or by the values.
  NativeEvaluateCapture c{};
  c.render_width = 1280;
  c.render_height = 720;
  c.output_width = 2560;
  c.output_height = 1440;
  c.quality = 1;
  // A negative scale is valid and has to be kept with its sign.
  c.motion_scale_x = -1280.0f;
  c.motion_scale_y = 720.0f;
  c.motion_scale_x_present = x;
  c.motion_scale_y_present = y;
  return c;
}

TEST(GameMotionScaleMemoryTest, BothKeysStoreTheScaleWithItsSizes) {
  NativeFeatureRecord record{};
  // Starts from an empty record, so a scale with only one of its two keys must leave the memory
  // empty.
  RememberGameMotionScale(&record, Capture(true, false));
  EXPECT_EQ(record.motion_scale_memory.valid, 0) << "one key is not a scale";
  RememberGameMotionScale(&record, Capture(true, true));
  // A reference into the record, not a copy, so the checks after the later evaluate see the new
  // values.
  const GameMotionScaleMemory& m = record.motion_scale_memory;
  EXPECT_EQ(m.valid, 1);
  EXPECT_EQ(m.scale_x, -1280.0f);
  EXPECT_EQ(m.scale_y, 720.0f);
  EXPECT_EQ(m.render_width, 1280u);
  EXPECT_EQ(m.render_height, 720u);
  EXPECT_EQ(m.output_width, 2560u);
  EXPECT_EQ(m.output_height, 1440u);
  EXPECT_EQ(m.quality, 1u);
  // A later evaluate with both keys replaces it.
  NativeEvaluateCapture later = Capture(true, true);
  // The scale and a size change together. With both keys present a new size does not clear the
  // memory but is stored along with the new scale.
  later.motion_scale_x = 64.0f;
  later.render_width = 1440;
  RememberGameMotionScale(&record, later);
  EXPECT_EQ(m.scale_x, 64.0f);
  EXPECT_EQ(m.render_width, 1440u);
}

TEST(GameMotionScaleMemoryTest, AnEvaluateWithoutTheKeysForgetsItWhenAnySizeChanged) {
  struct Case {
    const char* name;
    std::function<void(NativeEvaluateCapture&)> change;
    // Kept is true only for the row without a change. Any one of the four sizes or the quality is
    // enough to drop the stored scale.
    bool kept;
  } cases[] = {
      {"same sizes", [](NativeEvaluateCapture&) {}, true},
      {"render width", [](NativeEvaluateCapture& c) { c.render_width = 1281; }, false},
      {"render height", [](NativeEvaluateCapture& c) { c.render_height = 721; }, false},
      {"output width", [](NativeEvaluateCapture& c) { c.output_width = 2561; }, false},
      {"output height", [](NativeEvaluateCapture& c) { c.output_height = 1441; }, false},
      {"quality", [](NativeEvaluateCapture& c) { c.quality = 2; }, false},
  };
  for (const Case& k : cases) {
    // One key alone is treated like none, so each change runs with all three incomplete
    // combinations, 18 rounds in all.
    for (const auto& keys : {std::pair<bool, bool>{false, false}, {true, false}, {false, true}}) {
      SCOPED_TRACE(testing::Message() << k.name << " keys " << keys.first << keys.second);
      NativeFeatureRecord record{};
      // Stores a genuine scale first, so that each round has something to keep or to forget.
      RememberGameMotionScale(&record, Capture(true, true));
      NativeEvaluateCapture omitted = Capture(keys.first, keys.second);
      // Puts a value in the capture that the game did not supply. If it were stored, the kept case
      // would read 99 instead of -1280.
      omitted.motion_scale_x = omitted.motion_scale_y = 99.0f;
      k.change(omitted);
      RememberGameMotionScale(&record, omitted);
      const GameMotionScaleMemory& m = record.motion_scale_memory;
      if (k.kept) {
        EXPECT_EQ(m.valid, 1);
        EXPECT_EQ(m.scale_x, -1280.0f) << "a fallback never overwrites the game's scale";
      } else {
        GameMotionScaleMemory zero{};
        // Comparing all bytes with an empty memory shows that the old scale and sizes are gone as
        // well, not only marked invalid.
        EXPECT_EQ(std::memcmp(&m, &zero, sizeof(m)), 0) << "values, sizes and flag cleared";
      }
    }
  }
}

}  // namespace
}  // namespace qvn
