// The owned feature-18 parameters: every key with its type read back from the program's own map,
// the public NGX keys among them spelled as NGX spells them, the refusals that write nothing, the
// stale inputs, the bias mask, the jitter, the UI correction and the motion scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "control/owned_parameters.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/parameter_map.h"
#include "ngx/pass_controls/pass_controls.h"
#include "tests/unit/control/control_fakes.h"

namespace {

using namespace qvn;
using qvntest::FakeObject;
using T = NgxParameterType;

// Compares whole names. Null means the key is not in the map, which the tests need to tell an
// erased key from one that was overwritten with zero.
const NgxParameterEntry* EntryNamed(const NgxParameterMap& map, const char* key) {
  for (size_t i = 0; i < map.Count(); ++i) {
    if (std::strcmp(map.EntryAt(i).name, key) == 0) return &map.EntryAt(i);
  }
  return nullptr;
}

// An entry keeps its value in 64 bits, a float in the low 32 with the rest zero: 1.0f gives
// 0x3F800000. Comparing bits also tells -0.0f from 0.0f.
uint64_t FloatBits(float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
uint64_t PointerBits(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The members are public because the arrange functions of the refusal cases change them through a
// reference to this class, which protected access would not allow from a derived test.
class OwnedParameters : public qvntest::ControlFixture {
 public:
  void SetUp() override {
    // Must run first: it clears the table of fake shapes, and the entries for the two carriers are
    // added further down.
    ControlFixture::SetUp();
    // Lines that are logged once per process would otherwise depend on which tests ran before.
    ResetOwnedParameterOnceLines();
    map_ = std::make_unique<NgxParameterMap>();
    game_ = std::make_unique<NgxParameterMap>();
    // With the private map set and the runtime's object null, the tests start on the route that
    // writes to the program's own map.
    Feature18Runtime.private_map.store(map_.get());
    Feature18Runtime.parameters.store(nullptr);
    StoreLiveInt(LiveSettings.ui_correction_mode, 0);
    // The display is 2560x1440 and the work size 1280x720. Both carriers are given the work size
    // just below, as a mismatch would be refused.
    codec_ = OwnedCodecView{&codec_storage_, color_, output_, 2560, 1440, 1280, 720};
    qvntest::FakeShapes()[color_] = qvntest::Texture(1280, 720);
    // The output carrier must allow unordered access; the colour carrier does not need it.
    qvntest::FakeShapes()[output_] = qvntest::Texture(1280, 720, true);
    capture_ = NativeEvaluateCapture{};
    capture_.depth = depth_;
    capture_.motion = motion_;
    capture_.render_width = 1280;
    capture_.render_height = 720;
    capture_.output_width = 2560;
    capture_.output_height = 1440;
    // The four base offsets are all different, so a swap of X with Y, or of depth with motion,
    // shows in the written keys.
    capture_.depth_base_x = 3;
    capture_.depth_base_y = 4;
    capture_.motion_base_x = 5;
    capture_.motion_base_y = 6;
    capture_.motion_width = 1280;
    capture_.motion_height = 720;
    capture_.motion_scale_x = -1280.0f;
    capture_.motion_scale_y = 720.0f;
    game_->SetI("Reset", 1);
    game_->SetF("Jitter.Offset.X", 0.25f);
    game_->SetF("Jitter.Offset.Y", -0.25f);
  }
  void TearDown() override {
    // The maps die with the fixture while these pointers are process-wide, so they are taken out
    // here, before the members are destroyed.
    Feature18Runtime.private_map.store(nullptr);
    Feature18Runtime.parameters.store(nullptr);
    ControlFixture::TearDown();
  }
  bool Populate(uint8_t upstream = 0, uint8_t force = 0, uint32_t flags = 0x21, uint32_t cmask = 1,
                uint32_t vmask = 1) {
    // The argument order differs from the helper's own: the masks and flags go before upstream and
    // force. The same codec view is passed twice, since two views of different codecs are refused.
    return PopulateOwnedFeature18Parameters(&codec_, &codec_, game_.get(), &capture_, cmask, vmask, flags, upstream,
                                            force);
  }
  void ExpectEntry(const char* key, T type, uint64_t value) {
    const NgxParameterEntry* e = EntryNamed(*map_, key);
    // This fatal check leaves the helper, not the calling test. It keeps a missing key from being
    // dereferenced, and the test goes on to its next key.
    ASSERT_NE(nullptr, e) << key;
    EXPECT_EQ(static_cast<uint8_t>(type), e->type) << key;
    EXPECT_EQ(value, e->value) << key;
  }
  float FloatOf(const char* key) {
    const NgxParameterEntry* e = EntryNamed(*map_, key);
    // NaN is equal to nothing, so a missing key fails the caller's comparison without a null
    // access.
    if (e == nullptr) return std::numeric_limits<float>::quiet_NaN();
    float f;
    const uint32_t bits = static_cast<uint32_t>(e->value);
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

  // Only the address is used, as the identity of the codec.
  int codec_storage_ = 0;
  // Numbers 10 to 14 give the addresses 0x10A00 to 0x10E00, all different, so an exchanged
  // resource changes the pointer an entry holds.
  ID3D12Resource* const color_ = FakeObject<ID3D12Resource>(10);
  ID3D12Resource* const output_ = FakeObject<ID3D12Resource>(11);
  ID3D12Resource* const depth_ = FakeObject<ID3D12Resource>(12);
  ID3D12Resource* const motion_ = FakeObject<ID3D12Resource>(13);
  ID3D12Resource* const mask_ = FakeObject<ID3D12Resource>(14);
  std::unique_ptr<NgxParameterMap> map_, game_;
  OwnedCodecView codec_{};
  NativeEvaluateCapture capture_{};
};

// The keys of NGX's public interface that the block writes, as NGX spells them.
const std::set<std::string> kPublicNgxKeys = {
    "Color", "Output", "Depth", "MotionVectors", "Width", "Height", "OutWidth", "OutHeight", "PerfQualityValue",
    "RTXValue", "DLSS.Feature.Create.Flags", "CreationNodeMask", "VisibilityNodeMask",
    "DLSS.Input.Bias.Current.Color.Mask", "Jitter.Offset.X", "Jitter.Offset.Y", "MV.Scale.X", "MV.Scale.Y", "Reset",
    "DLSS.Indicator.Invert.X.Axis", "DLSS.Indicator.Invert.Y.Axis", "DLSS.Input.Color.Subrect.Base.X",
    "DLSS.Input.Color.Subrect.Base.Y", "DLSS.Input.Depth.Subrect.Base.X", "DLSS.Input.Depth.Subrect.Base.Y",
    "DLSS.Input.MV.Subrect.Base.X", "DLSS.Input.MV.Subrect.Base.Y", "DLSS.Input.Bias.Current.Color.Subrect.Base.X",
    "DLSS.Input.Bias.Current.Color.Subrect.Base.Y", "DLSS.Output.Subrect.Base.X", "DLSS.Output.Subrect.Base.Y",
};

TEST_F(OwnedParameters, EveryKeyIsWrittenWithItsType) {
  ASSERT_TRUE(Populate());
  const uint64_t W = 1280, H = 720;
  // The captured scale times work size over display size: 1280 / 2560 * -1280 = -640 and 720 /
  // 1440 * 720 = 360. The sign of the game's scale must survive.
  const float scale_x = 1280.0f / 2560.0f * -1280.0f, scale_y = 720.0f / 1440.0f * 720.0f;
  const struct {
    const char* key;
    T type;
    uint64_t value;
  } expected[] = {
      {"Color", T::kD3D12Resource, PointerBits(color_)},
      {"Output", T::kD3D12Resource, PointerBits(output_)},
      {"Depth", T::kD3D12Resource, PointerBits(depth_)},
      {"MotionVectors", T::kD3D12Resource, PointerBits(motion_)},
      {"MVec", T::kD3D12Resource, PointerBits(motion_)},
      {"DLSSNR.Color", T::kD3D12Resource, PointerBits(color_)},
      {"DLSSNR.Output", T::kD3D12Resource, PointerBits(output_)},
      {"DLSSNR.Depth", T::kD3D12Resource, PointerBits(depth_)},
      {"DLSSNR.MVec", T::kD3D12Resource, PointerBits(motion_)},
      {"Width", T::kUnsigned32, W},
      {"Height", T::kUnsigned32, H},
      {"OutWidth", T::kUnsigned32, W},
      {"OutHeight", T::kUnsigned32, H},
      {"PerfQualityValue", T::kSigned32, 6},
      {"DLSSNR.Width", T::kUnsigned32, W},
      {"DLSSNR.Height", T::kUnsigned32, H},
      {"DLSSNR.InputWidth", T::kUnsigned32, W},
      {"DLSSNR.InputHeight", T::kUnsigned32, H},
      {"DLSSNR.OutputWidth", T::kUnsigned32, W},
      {"DLSSNR.OutputHeight", T::kUnsigned32, H},
      {"DLSSNR.Output.Width", T::kUnsigned32, W},
      {"DLSSNR.Output.Height", T::kUnsigned32, H},
      {"DLSSNR.ScalingRatio", T::kFloat, FloatBits(1.0f)},
      {"DLSSNR.Scale", T::kFloat, FloatBits(1.0f)},
      {"DLSSNR.Upscaling", T::kSigned32, 0},
      {"DLSSNRComputeScalingRatioCallback", T::kVoidPointer,
       PointerBits(reinterpret_cast<const void*>(&ComputeScalingRatioCallback))},
      {"DLSS.Input.Color.Subrect.Base.X", T::kUnsigned32, 0},
      {"DLSS.Input.Color.Subrect.Base.Y", T::kUnsigned32, 0},
      {"DLSS.Input.Depth.Subrect.Base.X", T::kUnsigned32, 3},
      {"DLSS.Input.Depth.Subrect.Base.Y", T::kUnsigned32, 4},
      {"DLSS.Input.MV.Subrect.Base.X", T::kUnsigned32, 5},
      {"DLSS.Input.MV.Subrect.Base.Y", T::kUnsigned32, 6},
      {"DLSS.Output.Subrect.Base.X", T::kUnsigned32, 0},
      {"DLSS.Output.Subrect.Base.Y", T::kUnsigned32, 0},
      {"DLSSNR.ColorSubrectBaseX", T::kUnsigned32, 0},
      {"DLSSNR.ColorSubrectBaseY", T::kUnsigned32, 0},
      {"DLSSNR.ColorSubrectWidth", T::kUnsigned32, W},
      {"DLSSNR.ColorSubrectHeight", T::kUnsigned32, H},
      {"DLSSNR.OutputSubrectBaseX", T::kUnsigned32, 0},
      {"DLSSNR.OutputSubrectBaseY", T::kUnsigned32, 0},
      {"DLSSNR.OutputSubrectWidth", T::kUnsigned32, W},
      {"DLSSNR.OutputSubrectHeight", T::kUnsigned32, H},
      {"DLSSNR.DepthSubrectBaseX", T::kUnsigned32, 3},
      {"DLSSNR.DepthSubrectBaseY", T::kUnsigned32, 4},
      {"DLSSNR.DepthSubrectWidth", T::kUnsigned32, 1280},
      {"DLSSNR.DepthSubrectHeight", T::kUnsigned32, 720},
      {"DLSSNR.MVecSubrectBaseX", T::kUnsigned32, 5},
      {"DLSSNR.MVecSubrectBaseY", T::kUnsigned32, 6},
      {"DLSSNR.MVecSubrectWidth", T::kUnsigned32, 1280},
      {"DLSSNR.MVecSubrectHeight", T::kUnsigned32, 720},
      {"Reset", T::kSigned32, 1},
      {"DLSSNR.Reset", T::kSigned32, 1},
      {"DLSS.Feature.Create.Flags", T::kSigned32, 0x21},
      {"DLSSNR.DepthInverted", T::kSigned32, 0},
      {"DLSS.Indicator.Invert.X.Axis", T::kSigned32, 0},
      {"DLSS.Indicator.Invert.Y.Axis", T::kSigned32, 0},
      {"DLSSNR.Enabled", T::kSigned32, 1},
      {"DLSSNR.Hint.Render.Preset", T::kUnsigned32, 1},
      {"DLSSNR.Style", T::kUnsigned32, 0},
      {"DLSSNR.UICorrection", T::kUnsigned32, 0},
      {"DLSSNR.Intensity", T::kFloat, FloatBits(1.0f)},
      {"DLSSNR.LocalToneStrength", T::kFloat, FloatBits(1.0f)},
      {"DLSSNR.LocalStructureStrength", T::kFloat, FloatBits(1.0f)},
      {"DLSSNR.SkinStructureStrength", T::kFloat, FloatBits(1.0f)},
      {"DLSSNR.UseAutoMask", T::kUnsigned32, 1},
      {"QVN.Standalone.FormatCodec", T::kVoidPointer, PointerBits(&codec_storage_)},
      {"CreationNodeMask", T::kUnsigned32, 1},
      {"VisibilityNodeMask", T::kUnsigned32, 1},
      {"RTXValue", T::kSigned32, 0},
      {"MV.Scale.X", T::kFloat, FloatBits(scale_x)},
      {"MV.Scale.Y", T::kFloat, FloatBits(scale_y)},
      {"DLSSNR.MVecScaleX", T::kFloat, FloatBits(scale_x)},
      {"DLSSNR.MVecScaleY", T::kFloat, FloatBits(scale_y)},
  };
  for (const auto& e : expected) ExpectEntry(e.key, e.type, e.value);
  // Nothing else: the resolved-output route forwards no jitter and this capture has no mask.
  EXPECT_EQ(std::size(expected), map_->Count());
  for (size_t i = 0; i < map_->Count(); ++i) {
    const std::string key = map_->EntryAt(i).name;
    // A search that may match only at position 0 is a prefix test. The prefix has no dot, so that
    // it also covers DLSSNRComputeScalingRatioCallback.
    const bool own = key.rfind("DLSSNR", 0) == 0 || key.rfind("QVN.", 0) == 0 || key == "MVec";
    EXPECT_TRUE(own || kPublicNgxKeys.count(key) == 1) << key << " is not spelled as NGX spells it";
  }
}

TEST_F(OwnedParameters, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and reach the fixture through their
    // argument.
    void (*arrange)(OwnedParameters& t);
    uint8_t upstream;
    uint32_t cmask, vmask;
  };
  // Each row spoils one condition of a setup that otherwise succeeds. The Upstream row needs no
  // arranging: the fixture's display size is 2560x1440 while the render size is 1280x720, and this
  // route is refused with them.
  const Case cases[] = {
      {"second GPU node (creation)", [](OwnedParameters&) {}, 0, 2, 1},
      {"second GPU node (visibility)", [](OwnedParameters&) {}, 0, 1, 2},
      {"Upstream with the output as display size", [](OwnedParameters&) {}, 1, 1, 1},
      {"no feature-18 parameter object", [](OwnedParameters&) { Feature18Runtime.private_map.store(nullptr); }, 0, 1,
       1},
      {"no colour carrier", [](OwnedParameters& t) { t.codec_.color = nullptr; }, 0, 1, 1},
      {"no work size", [](OwnedParameters& t) { t.codec_.work_height = 0; }, 0, 1, 1},
      {"colour carrier of another size",
       [](OwnedParameters& t) { qvntest::FakeShapes()[t.color_] = qvntest::Texture(1280, 721); }, 0, 1, 1},
      {"output carrier without unordered access",
       [](OwnedParameters& t) { qvntest::FakeShapes()[t.output_] = qvntest::Texture(1280, 720, false); }, 0, 1, 1},
  };
  for (const Case& c : cases) {
    // Builds the whole fixture again, so the damage done by one row is gone, and the map that is
    // checked for zero entries is a new one.
    SetUp();
    c.arrange(*this);
    EXPECT_FALSE(Populate(c.upstream, 0, 0x21, c.cmask, c.vmask)) << c.name;
    // A refusal has to be decided before the first write; a half-filled map would be seen here as
    // a count above 0.
    EXPECT_EQ(0u, map_->Count()) << c.name;
  }
  SetUp();
  OwnedCodecView other = codec_;
  int other_codec = 0;
  // The second view is equal in all but the codec's address, so the refusal rests on identity, not
  // on sizes or carriers.
  other.codec = &other_codec;
  EXPECT_FALSE(PopulateOwnedFeature18Parameters(&codec_, &other, game_.get(), &capture_, 1, 1, 0, 0, 0));
  EXPECT_FALSE(PopulateOwnedFeature18Parameters(&codec_, &codec_, nullptr, &capture_, 1, 1, 0, 0, 0));
  EXPECT_EQ(0u, map_->Count());
}

TEST_F(OwnedParameters, StaleInputsAreErasedFromTheOwnMapAndClearedElsewhere) {
  for (NgxParameterMap* m : {map_.get()}) {
    m->SetD3d12Resource("DLSS.Input.Bias.Current.Color.Mask", mask_);
    m->SetUI("DLSS.Input.Bias.Current.Color.Subrect.Base.X", 9);
    m->SetF("Jitter.Offset.X", 0.5f);
  }
  ASSERT_TRUE(Populate());
  // Null, not zero: on the own map the leftover keys are removed, so a later reader finds nothing
  // under them.
  EXPECT_EQ(nullptr, EntryNamed(*map_, "DLSS.Input.Bias.Current.Color.Mask"));
  EXPECT_EQ(nullptr, EntryNamed(*map_, "DLSS.Input.Bias.Current.Color.Subrect.Base.X"));
  EXPECT_EQ(nullptr, EntryNamed(*map_, "Jitter.Offset.X"));
  // The runtime's own object (game-core route) can only be overwritten.
  auto runtime = std::make_unique<NgxParameterMap>();
  runtime->SetD3d12Resource("DLSS.Input.Bias.Current.Color.Mask", mask_);
  runtime->SetF("Jitter.Offset.Y", 0.5f);
  // With no private map the writer falls back to the runtime's parameter object.
  Feature18Runtime.private_map.store(nullptr);
  Feature18Runtime.parameters.store(runtime.get());
  ASSERT_TRUE(Populate());
  // ExpectEntry looks into map_, so the runtime's object is put there for the checks and taken out
  // again after them.
  std::swap(map_, runtime);
  ExpectEntry("DLSS.Input.Bias.Current.Color.Mask", T::kD3D12Resource, 0);
  // This key was not on the object before. The writer stores zeros without asking what was there,
  // so all five optional inputs end up present and neutral.
  ExpectEntry("DLSS.Input.Bias.Current.Color.Subrect.Base.X", T::kUnsigned32, 0);
  ExpectEntry("DLSS.Input.Bias.Current.Color.Subrect.Base.Y", T::kUnsigned32, 0);
  ExpectEntry("Jitter.Offset.X", T::kFloat, FloatBits(0.0f));
  ExpectEntry("Jitter.Offset.Y", T::kFloat, FloatBits(0.0f));
  std::swap(map_, runtime);
}

TEST_F(OwnedParameters, BiasMaskIsForwardedOnlyOnTheWorkDomain) {
  capture_.bias_mask = mask_;
  // The mask counts once the capture has marked it as accepted; the base offsets 7 and 8 differ
  // from those of depth and motion, so a mix-up would show.
  capture_.bias_mask_accepted = 1;
  capture_.bias_base_x = 7;
  capture_.bias_base_y = 8;
  ASSERT_TRUE(Populate());
  ExpectEntry("DLSS.Input.Bias.Current.Color.Mask", T::kD3D12Resource, PointerBits(mask_));
  ExpectEntry("DLSS.Input.Bias.Current.Color.Subrect.Base.X", T::kUnsigned32, 7);
  ExpectEntry("DLSS.Input.Bias.Current.Color.Subrect.Base.Y", T::kUnsigned32, 8);
  EXPECT_TRUE(qvntest::LogContains(
      "native DLSS bias-current-colour mask accepted and forwarded at origin=(7,8), guide=1280x720"));
  // A 1920x1080 guide against a 1280x720 work size: omitted, the line written once.
  capture_.render_width = 1920;
  capture_.render_height = 1080;
  // Drops the line about the accepted mask, so the count below covers the two calls that follow.
  qvntest::ClearCapturedLog();
  // The first call must also remove the mask that the earlier success left in the map. The second
  // call is there to show that the message is not repeated.
  ASSERT_TRUE(Populate());
  ASSERT_TRUE(Populate());
  EXPECT_EQ(nullptr, EntryNamed(*map_, "DLSS.Input.Bias.Current.Color.Mask"));
  // Fatal, as the next check reads element 0 and needs it to exist.
  ASSERT_EQ(1u, qvntest::CapturedLogLines().size());
  EXPECT_EQ("native DLSS bias-current-colour mask validated but omitted: guide domain 1920x1080 does not match "
            "neural work domain 1280x720",
            qvntest::CapturedLogLines()[0]);
}

TEST_F(OwnedParameters, UpstreamForwardsAFiniteJitterAndScalesMotionToTheWork) {
  // Upstream: the display is the render size; work at 50 % of it halves the motion scale.
  codec_.display_width = 1280;
  // Display and render size now agree at 1280x720, which the Upstream route asks for.
  codec_.display_height = 720;
  codec_.work_width = 640;
  codec_.work_height = 360;
  capture_.motion_scale_x = 1.0f;
  capture_.motion_scale_y = 1.0f;
  // The carriers have to follow the new work size, or the call would be refused.
  qvntest::FakeShapes()[color_] = qvntest::Texture(640, 360);
  qvntest::FakeShapes()[output_] = qvntest::Texture(640, 360, true);
  // Flags 0x8 make DepthInverted 1, where the default 0x21 gave 0. The motion scale is 640 / 1280
  // * 1.0 = 0.5 on X and 360 / 720 * 1.0 = 0.5 on Y.
  ASSERT_TRUE(Populate(1, 0, 0x8));
  EXPECT_EQ(0.5f, FloatOf("MV.Scale.X"));
  EXPECT_EQ(0.5f, FloatOf("DLSSNR.MVecScaleY"));
  EXPECT_EQ(0.25f, FloatOf("Jitter.Offset.X"));
  EXPECT_EQ(-0.25f, FloatOf("Jitter.Offset.Y"));
  ExpectEntry("DLSSNR.DepthInverted", T::kSigned32, 1);
  // A NaN jitter is not forwarded: the keys stay erased.
  game_->SetF("Jitter.Offset.Y", std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(Populate(1));
  // X is still a finite 0.25 but goes too: the jitter is forwarded as a pair or not at all. The
  // values written by the first call are erased as well.
  EXPECT_EQ(nullptr, EntryNamed(*map_, "Jitter.Offset.X"));
  EXPECT_EQ(nullptr, EntryNamed(*map_, "Jitter.Offset.Y"));
  // Without a Reset key the game's reset reads 0.
  game_ = std::make_unique<NgxParameterMap>();
  // The helper asks for the game's map anew at each call, so the empty replacement is the one that
  // is read. The fixture's earlier reset of 1 must not linger in the own map.
  ASSERT_TRUE(Populate(1));
  ExpectEntry("Reset", T::kSigned32, 0);
  ExpectEntry("DLSSNR.Reset", T::kSigned32, 0);
}

TEST_F(OwnedParameters, UiCorrectionFollowsTheModeAndTheSource) {
  struct Case {
    int32_t mode;
    uint8_t feeder_frame, force;
    uint32_t value;
  };
  // Mode 0 follows the source: either a feeder frame or force turns the correction on. Mode 1
  // keeps it off even with both set, mode 2 turns it on with neither, and the out-of-range mode 7
  // gives 0.
  const Case cases[] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 0}, {2, 0, 0, 1}, {7, 0, 0, 0}};
  for (const Case& c : cases) {
    StoreLiveInt(LiveSettings.ui_correction_mode, c.mode);
    capture_.feeder_frame = c.feeder_frame;
    ASSERT_TRUE(Populate(0, c.force));
    // The rows share one map, so this also shows that the key is overwritten on each call, for
    // instance from 1 back to 0 between the third and fourth row.
    ExpectEntry("DLSSNR.UICorrection", T::kUnsigned32, c.value);
  }
}

}  // namespace
