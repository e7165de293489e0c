// Motion Stability as the pair engine's chain stage, on the recording fake Direct3D 12 with a ready
// output codec as the pair's format codec: the parameters and the status word of a multipass
// call; a bridge that becomes the next pass's input, charged to the helper budget once per codec,
// with its lines once per pair; every way it is unavailable (latched for the pair, the raw pass
// output kept, the line once per process with the codec's status text); and the installation that
// keeps the other stage entries.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gpu/codec/codec_contract_cache.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/shader_build/shader_compiler.h"
#include "host/config/settings_records.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/chain_stages/motion_stability.h"
#include "ngx/pairs/feature_pairs.h"
#include "testbed/fake_d3d12/fake_d3d12.h"
#include "tests/unit/gpu/codec_device_fixture.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

using qvnfake::FakeCommandList;
using qvnfake::FakeDevice;
using qvnfake::FakeResource;

// The two support words the fake device reports for R16G16B16A16_FLOAT. SetUp stores them before
// the codec is prepared for an output of that format.
constexpr uint32_t kFullSupport1 = 0x20 | 0x100 | 0x2000000;
constexpr uint32_t kFullSupport2 = 0x80;
constexpr uint32_t kUav = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr uint32_t kRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
// What one bridge costs the helper budget in these tests. The 64x48 texels at 8 bytes each take
// only 24576 bytes, but the expected charge is 65536, so a start of 1000 committed bytes ends at
// 66536.
constexpr uint64_t kAllocation = 65536;
constexpr uint32_t kPass = 1;  // the private pass after which the bridge runs

// Each test starts with a ready codec, a standalone pair whose pass kPass has an output in the
// unordered access state, and a frame that points at that pair. The stage also works on
// process-wide values (settings, committed bytes, status word, logged flag), so the fixture sets
// them before a test and puts them back afterwards.
class MotionStabilityStageTest : public testing::Test {
 protected:
  // The compiler seam and the format support have to be in place before EnsureForOutput, which
  // prepares the codec. The log and the recorded calls are cleared last, so a test sees only what
  // its own stage calls produce.
  void SetUp() override {
    ResetCodecProgramsForTesting();
    seam.compile = CompileToCopyProgram;
    SetShaderCompilerSeamForTesting(&seam);
    device = new FakeDevice(&world);
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kFullSupport1, kFullSupport2};
    list = new FakeCommandList(&world, device, D3D12_COMMAND_LIST_TYPE_DIRECT);
    game = Texture(64, 48);
    ASSERT_EQ(codec.EnsureForOutput(device, game, 100), S_OK) << codec.status();
    intermediate = Texture(64, 48);
    pair = FeaturePair{};
    pair.standalone = 1;
    pair.format_codec = &codec;
    pair.private_intermediates[kPass] = intermediate;
    pair.intermediate_states[kPass] = kUav;
    frame = ChainStageFrame{};
    frame.pair = &pair;
    frame.command_list = list;
    frame.evaluate_number = 12;
    frame.pass_count = 3;
    saved_settings = LiveSettings;
    // Strength is finite and kept, while the NaN detail makes the reader fall back to 0.9. That is
    // why the expected log line says strength=0.50 detail=0.90.
    Settings(1, 0.5f, std::numeric_limits<float>::quiet_NaN(), 0);
    saved_bytes = CommittedHelperBytes;
    // A start other than zero tells adding to the total apart from overwriting it: one bridge must
    // give 1000 + 65536 = 66536.
    CommittedHelperBytes = 1000;
    // The tests use -1 as a mark for "not written", so a stage that returns early can be told from
    // one that reports a status.
    MotionStabilityStatus.store(-1);
    MotionStabilityUnavailableLogged.store(0);
    qvntest::ClearCapturedLog();
    world.Clear();
  }
  // Every reference is dropped before the live count is checked, the device last, so anything
  // still counted is a leak. The process-wide values are reset afterwards because later tests in
  // the same process read them.
  void TearDown() override {
    codec.Release();
    list->Release();
    for (FakeResource* r : textures) r->Release();
    device->Release();
    EXPECT_EQ(world.live, 0) << "objects left alive";
    LiveSettings = saved_settings;
    CommittedHelperBytes = saved_bytes;
    MotionStabilityStatus.store(0);
    MotionStabilityUnavailableLogged.store(0);
    SetShaderCompilerSeamForTesting(nullptr);
    ResetCodecProgramsForTesting();
  }
  // The textures vector holds the creation reference and TearDown releases it, so callers must not
  // release the result. The last constructor argument grows with the index and stays distinct:
  // 0x40000000 for the first texture, 0x40010000 for the second.
  FakeResource* Texture(UINT64 width, UINT height, DXGI_FORMAT format = DXGI_FORMAT_R16G16B16A16_FLOAT) {
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    auto* r = new FakeResource(&world, device, desc, 0x40000000 + textures.size() * 0x10000);
    textures.push_back(r);
    return r;
  }
  // Writes the live settings exactly as given, with no clamping here, so NaN, infinities and
  // out-of-range values reach the code that reads them.
  static void Settings(int32_t enabled, float strength, float detail, int32_t edge_guard) {
    StoreLiveInt(LiveSettings.motion_stability_enabled, enabled);
    LiveSettings.motion_stability_strength = strength;
    LiveSettings.motion_stability_detail_retention = detail;
    StoreLiveInt(LiveSettings.motion_stability_edge_guard, edge_guard);
  }
  // The stage changes the ChainTexture in place. Returning it shows what the next pass would get:
  // the same resource and state mean the raw output was kept, another resource means the bridge
  // took its place.
  ChainTexture Bridge(ID3D12Resource* input, uint32_t state) {
    ChainTexture t{input, state};
    BridgeMotionStabilityStage(&frame, kPass, &t);
    return t;
  }
  // Looks only for dispatches, copies and barriers since the last world.Clear(), so other device
  // calls do not count as recorded work.
  bool Recorded() const {
    for (const qvnfake::D3D12Call& c : world.calls) {
      if (c.method == "Dispatch" || c.method == "CopyResource" || c.method == "ResourceBarrier") return true;
    }
    return false;
  }

  // Declared first and therefore destroyed last, after the codec and the other members that were
  // set up against it.
  qvnfake::D3D12World world;
  // Installed by address, so it must stay alive until TearDown puts nullptr back.
  ShaderCompilerSeam seam;
  FakeDevice* device = nullptr;
  FakeCommandList* list = nullptr;
  FakeResource* game = nullptr;
  FakeResource* intermediate = nullptr;
  std::vector<FakeResource*> textures;
  Fp16Codec codec;
  FeaturePair pair;
  ChainStageFrame frame;
  LiveSettingsRecord saved_settings;
  uint64_t saved_bytes = 0;
};

// Finite values are clamped to 0..1, and values that are not finite become the defaults 0.65 and
// 0.9. The status follows the clamped strength: -2.0 becomes 0.0 and gives 4, while 1.5 becomes
// 1.0 and gives 0. When disabled, the parameters are still read but the status word is left alone.
TEST_F(MotionStabilityStageTest, TheParametersAreClampedAndSetTheStatusWord) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int32_t enabled;
    float strength, detail;
    int32_t edge_guard;
    float want_strength, want_detail, want_edge_guard;
    int32_t status;  // after the prepare entry; -1: untouched
  } cases[] = {
      {1, 0.5f, 0.25f, 1, 0.5f, 0.25f, 1.0f, 0},  {1, nan, nan, 0, 0.65f, 0.9f, 0.0f, 0},
      {1, inf, -inf, 1, 0.65f, 0.9f, 1.0f, 0},    {1, 1.5f, -0.5f, 0, 1.0f, 0.0f, 0.0f, 0},
      {1, 0.0f, 1.0f, 0, 0.0f, 1.0f, 0.0f, 4},    {1, -2.0f, 0.5f, 0, 0.0f, 0.5f, 0.0f, 4},
      {0, 0.5f, 0.5f, 1, 0.5f, 0.5f, 1.0f, -1},
  };
  for (const Case& c : cases) {
    Settings(c.enabled, c.strength, c.detail, c.edge_guard);
    const MotionStabilityParameters p = ReadMotionStabilityParameters();
    EXPECT_EQ(p.enabled, c.enabled != 0);
    EXPECT_EQ(p.strength, c.want_strength) << c.strength;
    EXPECT_EQ(p.detail, c.want_detail) << c.detail;
    EXPECT_EQ(p.edge_guard, c.want_edge_guard);
    // The word keeps its value between cases, so without this reset the disabled case would see
    // the 4 of the case before it.
    MotionStabilityStatus.store(-1);
    PrepareMotionStabilityStage(&frame);
    EXPECT_EQ(MotionStabilityStatus.load(), c.status) << c.strength;
  }
}

TEST_F(MotionStabilityStageTest, TheBridgeBecomesTheNextInputAndTheBudgetIsChargedOnce) {
  const ChainTexture t = Bridge(intermediate, kUav);
  ASSERT_EQ(t.resource, codec.bridge_texture()) << codec.status();
  EXPECT_NE(t.resource, nullptr);
  EXPECT_EQ(t.state, kRead);
  // The stage leaves the pass output readable and must record that in the pair, or a later barrier
  // would start from the wrong state.
  EXPECT_EQ(pair.intermediate_states[kPass], kRead) << "the pass result's recorded state is the pair's";
  EXPECT_EQ(MotionStabilityStatus.load(), 1);
  EXPECT_EQ(CommittedHelperBytes, 1000 + kAllocation);
  EXPECT_EQ(pair.motion_stability_unavailable, 0);
  // Comparing the whole list also fixes the order, reservation before activation, and rules out
  // extra lines.
  EXPECT_EQ(qvntest::CapturedLogLines(),
            (std::vector<std::string>{
                "Motion Stability reserved lazy FP16 bridge: bytes=65536 total=66536 budget=1073741824",
                "evaluate #12 Motion Stability active between neural passes: strength=0.50 detail=0.90 "
                "edge_guard=off; current-frame spatial bridge only"}));

  // The next frame: bridged again, nothing charged or logged again.
  qvntest::ClearCapturedLog();
  // Reset so that the 1 checked below can only come from the second call.
  MotionStabilityStatus.store(0);
  world.Clear();
  const ChainTexture again = Bridge(intermediate, kUav);
  EXPECT_EQ(again.resource, codec.bridge_texture());
  // The same texture coming back is not enough: its contents must be produced again for each
  // frame, so work has to be recorded.
  EXPECT_TRUE(Recorded());
  EXPECT_EQ(MotionStabilityStatus.load(), 1);
  EXPECT_EQ(CommittedHelperBytes, 1000 + kAllocation);
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
}

// These cases are a quiet skip, not a failure: the status stays -1, the pair is not latched and no
// bridge is prepared. As each case leaves nothing behind, the loop needs no reset between them.
TEST_F(MotionStabilityStageTest, NothingRunsWithStrengthZeroDisabledOrTheCascadeArmedAtSetup) {
  struct Case {
    const char* name;
    int32_t enabled;
    float strength;
    bool cascade;
  } cases[] = {{"strength 0", 1, 0.0f, false}, {"disabled", 0, 0.5f, false}, {"cascade armed", 1, 0.5f, true}};
  for (const Case& c : cases) {
    Settings(c.enabled, c.strength, 0.5f, 1);
    frame.cascade_armed_at_setup = c.cascade;
    const ChainTexture t = Bridge(intermediate, kUav);
    EXPECT_EQ(t.resource, intermediate) << c.name;
    EXPECT_EQ(t.state, kUav) << c.name;
    EXPECT_FALSE(Recorded()) << c.name;
    EXPECT_EQ(MotionStabilityStatus.load(), -1) << c.name;
    EXPECT_EQ(pair.motion_stability_unavailable, 0) << c.name;
    EXPECT_EQ(CommittedHelperBytes, 1000u) << c.name;
    EXPECT_FALSE(codec.bridge_prepared()) << c.name;
  }
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
}

TEST_F(MotionStabilityStageTest, AnUnavailableBridgeLatchesThePairAndKeepsTheRawOutput) {
  FakeResource* copy_dest = intermediate;
  struct Case {
    const char* name;
    bool standalone;
    bool with_codec;
    // With the budget of 1073741824 from the log, the "one byte short" case commits 1073676289 and
    // leaves 65535 of the 65536 needed. The "over the budget" case is one byte past the limit,
    // where a plain unsigned subtraction would wrap to a huge remainder.
    uint64_t committed;
    uint32_t state;
    const char* line;
    // Only the COPY_DEST case gets as far as the reservation, and its charge stays after the
    // failure. It comes last because the codec is charged once, and the budget cases need a codec
    // that has no bridge yet.
    uint64_t reserved = 0;  // charged before the recording failed
  } cases[] = {
      {"no format codec", true, false, 1000, kUav,
       "evaluate #12 Motion Stability unavailable (result=0x80070032, standalone=yes codec=no): standalone format "
       "codec not bound; raw private output retained"},
      {"not standalone", false, true, 1000, kUav,
       "evaluate #12 Motion Stability unavailable (result=0x80070032, standalone=no codec=yes): ready: "
       "DisplayExtent=64x48 WorkExtent=64x48/100% ActiveSourceExtent=64x48 ResidualReferenceExtent=64x48 "
       "carrier=64x48 native=10 view=10 cleanVelm=deferred; raw private output retained"},
      // One byte short of the bridge: a budget above the committed bytes counts as nothing left.
      {"the budget one byte short", true, true, kHelperBudgetBytes - kAllocation + 1, kUav,
       "evaluate #12 Motion Stability unavailable (result=0x8007000E, standalone=yes codec=yes): prepare stable "
       "inter-pass bridge failed (0x8007000E); raw private output retained"},
      {"over the budget", true, true, kHelperBudgetBytes + 1, kUav,
       "evaluate #12 Motion Stability unavailable (result=0x8007000E, standalone=yes codec=yes): prepare stable "
       "inter-pass bridge failed (0x8007000E); raw private output retained"},
      {"a pass result in COPY_DEST", true, true, 1000, D3D12_RESOURCE_STATE_COPY_DEST,
       "evaluate #12 Motion Stability unavailable (result=0x80070057, standalone=yes codec=yes): stable inter-pass "
       "bridge arguments failed (0x80070057); raw private output retained",
       kAllocation},
  };
  for (const Case& c : cases) {
    // Clears the latch of the previous case, so that each case fails for its own reason.
    pair.motion_stability_unavailable = 0;
    pair.standalone = c.standalone ? 1 : 0;
    pair.format_codec = c.with_codec ? &codec : nullptr;
    CommittedHelperBytes = c.committed;
    MotionStabilityStatus.store(-1);
    // The unavailable line is written once per process, so the flag must be cleared for each case
    // to log its own text.
    MotionStabilityUnavailableLogged.store(0);
    qvntest::ClearCapturedLog();
    world.Clear();
    const ChainTexture t = Bridge(copy_dest, c.state);
    EXPECT_EQ(t.resource, copy_dest) << c.name;
    EXPECT_EQ(t.state, c.state) << c.name;
    EXPECT_FALSE(Recorded()) << c.name;
    EXPECT_EQ(pair.motion_stability_unavailable, 1) << c.name;
    EXPECT_EQ(MotionStabilityStatus.load(), 3) << c.name;
    EXPECT_EQ(CommittedHelperBytes, c.committed + c.reserved) << c.name;
    std::vector<std::string> lines;
    if (c.reserved != 0) {
      lines.push_back("Motion Stability reserved lazy FP16 bridge: bytes=65536 total=66536 budget=1073741824");
    }
    lines.push_back(c.line);
    EXPECT_EQ(qvntest::CapturedLogLines(), lines) << c.name;
    // Latched: a sound call later is unavailable too; the line is not written again.
    qvntest::ClearCapturedLog();
    // Everything that made the case fail is made sound again, so only the latch can keep the
    // bridge from running.
    pair.standalone = 1;
    pair.format_codec = &codec;
    CommittedHelperBytes = 1000;
    const ChainTexture later = Bridge(copy_dest, kUav);
    EXPECT_EQ(later.resource, copy_dest) << c.name;
    EXPECT_FALSE(Recorded()) << c.name;
    EXPECT_EQ(MotionStabilityStatus.load(), 3) << c.name;
    EXPECT_TRUE(qvntest::CapturedLogLines().empty()) << c.name;
  }
}

// A stand-in for the entry installed beside Motion Stability.
NVSDK_NGX_Result BoostStandIn(ID3D12GraphicsCommandList*, FeaturePair*, NVSDK_NGX_Parameter*, NVSDK_NGX_Result r,
                              long) {
  // Passes the result through. The test only compares its address, to see that the entry survived
  // the installation.
  return r;
}

// The installation has to add its two entries to the table in force, not replace the table, or the
// boost entry set just before would be lost.
TEST_F(MotionStabilityStageTest, TheInstallationKeepsTheOtherEntries) {
  // A copy, not a reference, because the table is replaced below and has to be restored at the
  // end.
  const ChainStageServices before = CurrentChainStageServices();
  ChainStageServices others{};
  others.evaluate_texture_boost = &BoostStandIn;
  SetChainStageServices(others);
  InstallMotionStabilityStages();
  const ChainStageServices& now = CurrentChainStageServices();
  EXPECT_EQ(now.evaluate_texture_boost, &BoostStandIn);
  EXPECT_EQ(now.prepare_motion_stability, &PrepareMotionStabilityStage);
  EXPECT_EQ(now.bridge_motion_stability, &BridgeMotionStabilityStage);
  // Through the engine's call: the bridge is recorded.
  ChainTexture t{intermediate, kUav};
  // Goes through the installed table instead of calling the stage directly, which shows that the
  // entry is reached with the frame, pass and texture intact.
  StageBridgeMotionStability(&frame, kPass, &t);
  EXPECT_EQ(t.resource, codec.bridge_texture());
  // The table outlives the test. The checks above are EXPECTs, which carry on after a failure, so
  // this restore is still reached.
  SetChainStageServices(before);
}

}  // namespace
}  // namespace qvn
