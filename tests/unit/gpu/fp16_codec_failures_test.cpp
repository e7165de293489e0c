// Every stage of the colour codec's Ensure failing in turn on the real device under Wine (the
// failures injected into the device's creations and checks): each writes its stage text with the
// device's result, leaves the codec released and not ready, holds no object it made, and leaves
// the game's resource and the device as they were. The same codec then succeeds when asked again.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "gpu/codec_object/fp16_codec.h"
#include "tests/unit/gpu/codec_device_fixture.h"

namespace qvn {
namespace {

class CodecFailureTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!world.Create()) GTEST_SKIP() << "no Direct3D 12 device";
    ResetCodecProgramsForTesting();
    seam.compile = CompileToCopyProgram;
    SetShaderCompilerSeamForTesting(&seam);
    game = world.Texture(96, 48, DXGI_FORMAT_R10G10B10A2_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                         D3D12_RESOURCE_STATE_RENDER_TARGET);
    ASSERT_NE(game, nullptr);
    world.keep.push_back(game);
    interposer = std::make_unique<qvngpu::DeviceInterposer>(world.device);
  }
  void TearDown() override {
    interposer.reset();
    SetShaderCompilerSeamForTesting(nullptr);
    ResetCodecProgramsForTesting();
  }

  qvngpu::D3D12World world;
  ShaderCompilerSeam seam;
  ID3D12Resource* game = nullptr;
  std::unique_ptr<qvngpu::DeviceInterposer> interposer;
};

using M = qvngpu::DeviceInterposer;

TEST_F(CodecFailureTest, AFailureAtEveryStageLeavesNothingBehind) {
  constexpr HRESULT kDeviceResult = static_cast<HRESULT>(0x887A0005);  // device removed
  struct Case {
    const char* stage;
    bool input;  // the input role with a carrier, else the output role
    M::Method method;
    int call;
  } cases[] = {
      {"game-output typed format support", false, M::kCheckFeatureSupport, 1},
      {"game-input shader-load support", true, M::kCheckFeatureSupport, 1},
      {"FP16 typed format support", false, M::kCheckFeatureSupport, 2},
      {"CreateRootSignature", false, M::kCreateRootSignature, 1},
      {"create proxy-encode pipeline", false, M::kCreatePipeline, 1},
      {"create proxy-decode pipeline", true, M::kCreatePipeline, 2},
      {"CreateDescriptorHeap", false, M::kCreateHeap, 1},
      {"CreateDescriptorHeap", true, M::kCreateHeap, 2},  // the carrier's CPU-only clear heap
      {"create native Original", false, M::kCreateResource, 1},
      {"create FP16 Color", true, M::kCreateResource, 2},
      {"create exposure cache", false, M::kCreateResource, 3},
      {"create FP16 owner carrier", true, M::kCreateResource, 4},
      {"create FP16 Output", false, M::kCreateResource, 4},
      {"create FP16 Output", true, M::kCreateResource, 5},
      {"create native Decoded", false, M::kCreateResource, 5},
      {"create native Decoded", true, M::kCreateResource, 6},
  };
  const ULONG device_refs = qvngpu::RefCount(world.device);
  const ULONG game_refs = qvngpu::RefCount(game);
  D3D12_RESOURCE_DESC game_desc{};
  game->GetDesc(&game_desc);
  for (const Case& c : cases) {
    const std::string what = std::string(c.stage) + (c.input ? " (input)" : " (output)");
    interposer->ResetCounts();
    interposer->FailAt(c.method, c.call, kDeviceResult);
    Fp16Codec codec;
    const HRESULT hr = c.input ? codec.EnsureForInput(world.device, game, 0, 0, true, 50)
                               : codec.EnsureForOutput(world.device, game, 50);
    EXPECT_EQ(hr, kDeviceResult) << what;
    EXPECT_EQ(std::string(codec.status()), std::string(c.stage) + " failed (0x887A0005)") << what;
    EXPECT_FALSE(codec.IsReady()) << what;
    EXPECT_EQ(codec.device(), nullptr) << what;
    EXPECT_EQ(codec.root_signature(), nullptr) << what;
    EXPECT_EQ(codec.descriptor_heap(), nullptr) << what;
    EXPECT_EQ(codec.original(), nullptr) << what;
    EXPECT_EQ(codec.work_width(), 0u) << what;
    EXPECT_EQ(interposer->LiveObjects(), 0) << what << ": objects the failed codec still holds";
    interposer->ReleaseMade();
    EXPECT_EQ(qvngpu::RefCount(world.device), device_refs) << what;
    EXPECT_EQ(qvngpu::RefCount(game), game_refs) << what;
    D3D12_RESOURCE_DESC after{};
    game->GetDesc(&after);
    EXPECT_EQ(std::memcmp(&after, &game_desc, sizeof(after)), 0) << what;

    // The same codec succeeds when nothing fails any more.
    interposer->FailAt(c.method, 0, S_OK);
    EXPECT_EQ(c.input ? codec.EnsureForInput(world.device, game, 0, 0, true, 50)
                      : codec.EnsureForOutput(world.device, game, 50),
              S_OK)
        << what << ": " << codec.status();
    codec.Release();
    EXPECT_EQ(interposer->LiveObjects(), 0) << what << ": objects a released codec still holds";
    interposer->ReleaseMade();
  }
  EXPECT_EQ(CodecProgramCompileAttempts(), 1u);
}

TEST_F(CodecFailureTest, AReadyCodecCreatesNothingForItsOwnContractAndReleasesEverything) {
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForInput(world.device, game, 0, 0, true, 100), S_OK) << codec.status();
  const int resources = interposer->calls(M::kCreateResource);
  const int pipelines = interposer->calls(M::kCreatePipeline);
  EXPECT_EQ(resources, 6);
  EXPECT_EQ(pipelines, 2);
  EXPECT_EQ(interposer->calls(M::kCreateHeap), 2);  // the main heap and the carrier's clear heap
  EXPECT_EQ(interposer->LiveObjects(), 11);  // root signature, two pipelines, two heaps, six resources
  for (int i = 0; i < 3; ++i) ASSERT_EQ(codec.EnsureForInput(world.device, game, 0, 0, true, 100), S_OK);
  EXPECT_EQ(interposer->calls(M::kCreateResource), resources);
  EXPECT_EQ(interposer->calls(M::kCreatePipeline), pipelines);
  const ULONG device_refs = qvngpu::RefCount(world.device);
  codec.Release();
  EXPECT_EQ(interposer->LiveObjects(), 0);
  EXPECT_EQ(qvngpu::RefCount(world.device), device_refs - 1);  // the codec's own device reference
}

// A structured exception from the device in the last two steps: while the heap's descriptors are
// written, and in the device's AddRef at the commit. Each is reported at its own stage, leaves the
// codec released with nothing held, and a reference the AddRef did not take is never given back
// (the device's count is where it was after the codec is gone).
TEST_F(CodecFailureTest, AFaultWritingDescriptorsOrTakingTheDeviceReferenceIsReportedAtItsStage) {
  struct Case {
    const char* stage;
    bool add_ref;
  } cases[] = {{kWriteDescriptorsStage, false}, {kDeviceReferenceStage, true}};
  for (const Case& c : cases) {
    const ULONG device_refs = qvngpu::RefCount(world.device);
    {
      Fp16Codec codec;
      if (c.add_ref) {
        interposer->RaiseInAddRefAfterViews();
      } else {
        interposer->RaiseInNextView();
      }
      const int raised = interposer->raised();
      EXPECT_EQ(codec.EnsureForInput(world.device, game, 0, 0, true, 50), E_FAIL) << c.stage;
      EXPECT_EQ(interposer->raised(), raised + 1) << c.stage;
      EXPECT_EQ(std::string(codec.status()), std::string(c.stage) + " failed (0x80004005)");
      EXPECT_FALSE(codec.IsReady()) << c.stage;
      EXPECT_EQ(codec.device(), nullptr) << c.stage;
      EXPECT_EQ(interposer->LiveObjects(), 0) << c.stage;
      codec.Release();
    }
    interposer->ReleaseMade();
    EXPECT_EQ(qvngpu::RefCount(world.device), device_refs) << c.stage << ": the device's references";
  }
}

}  // namespace
}  // namespace qvn
