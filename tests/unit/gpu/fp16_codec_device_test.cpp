// The colour codec object on the real Direct3D 12 device under Wine. With Wine's own compiler the
// codec fails open at compilation, once per process. With the hand-assembled copy program handed
// in place of the compiled programs (through the compiler seam), Ensure creates the pipelines,
// views and resources of each role, and a dispatch of the encode pipeline copies Original into
// Color, as the read-back shows. Contracts are reused, refused and estimated on the same device.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_record.h"
#include "gpu/codec_object/fp16_codec.h"
#include "tests/unit/gpu/codec_device_fixture.h"

namespace qvn {
namespace {

TEST_F(CodecDeviceTest, WinesCompilerFailsOpenAtCompilationOncePerProcess) {
  ID3D12Resource* game = GameTexture(64, 32);
  ID3D12Resource* input = GameTexture(32, 16);
  ASSERT_NE(game, nullptr);
  const ULONG device_refs = qvngpu::RefCount(world.device);
  const ULONG game_refs = qvngpu::RefCount(game);
  Fp16Codec first;
  const HRESULT hr = first.EnsureForOutput(world.device, game, 100);
  EXPECT_LT(hr, 0);
  const std::string status = first.status();
  EXPECT_EQ(status.rfind("compile proxy-encode program failed (0x8", 0), 0u) << status;
  EXPECT_FALSE(first.IsReady());
  EXPECT_EQ(first.root_signature(), nullptr);
  EXPECT_EQ(first.original(), nullptr);

  // Another codec, another contract: the same line at once, without a second compilation.
  Fp16Codec second;
  EXPECT_EQ(second.EnsureForInput(world.device, input, 0, 0, true, 50), hr);
  EXPECT_EQ(std::string(second.status()), status);
  EXPECT_EQ(CodecProgramCompileAttempts(), 1u);
  EXPECT_EQ(qvngpu::RefCount(world.device), device_refs);
  EXPECT_EQ(qvngpu::RefCount(game), game_refs);
}

TEST_F(CodecDeviceTest, EachRoleCreatesItsResourcesAndHeapAndEstimatesThem) {
  UseCopyProgram();
  ID3D12Resource* game = GameTexture(200, 100, DXGI_FORMAT_R16G16B16A16_TYPELESS);
  ASSERT_NE(game, nullptr);
  struct Case {
    const char* what;
    bool read_only;
    uint32_t residual_w, residual_h;
    bool carrier;
    uint32_t percent, active_w, active_h;
    UINT descriptors;
    bool has_carrier;
    const char* status;
  } cases[] = {
      {"output", false, 0, 0, false, 50, 0, 0, 10, false,
       "ready: DisplayExtent=200x100 WorkExtent=100x50/50% ActiveSourceExtent=200x100 ResidualReferenceExtent=100x50 "
       "carrier=100x50 native=9 view=10 cleanVelm=deferred"},
      {"input with carrier", true, 120, 0, true, 50, 0, 0, 11, true,
       "read-only input ready: DisplayExtent=200x100 WorkExtent=100x50/50% ActiveSourceExtent=200x100 "
       "ResidualReferenceExtent=100x50 carrier=60x50 native=9 view=10 cleanVelm=n/a"},
      {"input without carrier", true, 0, 0, false, 100, 0, 0, 10, false,
       "read-only input ready: DisplayExtent=200x100 WorkExtent=200x100/100% ActiveSourceExtent=200x100 "
       "ResidualReferenceExtent=200x100 carrier=200x100 native=9 view=10 cleanVelm=n/a"},
      {"active input", true, 150, 75, false, 100, 150, 75, 10, false,
       "read-only input ready: DisplayExtent=150x75 WorkExtent=150x75/100% ActiveSourceExtent=150x75 "
       "ResidualReferenceExtent=150x75 carrier=150x75 native=9 view=10 cleanVelm=n/a"},
  };
  for (const Case& c : cases) {
    Fp16Codec codec;
    uint64_t estimate = 0;
    ASSERT_EQ(EstimateCodecBytes(world.device, game, c.read_only, c.residual_w, c.residual_h, c.carrier, &estimate,
                                 c.percent, c.active_w, c.active_h),
              S_OK)
        << c.what;
    ASSERT_EQ(codec.Ensure(world.device, game, c.read_only, c.residual_w, c.residual_h, c.carrier, c.percent,
                           c.active_w, c.active_h),
              S_OK)
        << c.what << ": " << codec.status();
    EXPECT_STREQ(codec.status(), c.status) << c.what;
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
    codec.descriptor_heap()->GetDesc(&heap_desc);
    EXPECT_EQ(heap_desc.NumDescriptors, c.descriptors) << c.what;
    EXPECT_EQ(codec.owner_carrier() != nullptr, c.has_carrier) << c.what;
    // The estimate is the sum of the allocation sizes of what was created.
    uint64_t sum = 0;
    for (ID3D12Resource* r : {codec.original(), codec.color(), codec.exposure_cache(), codec.owner_carrier(),
                              codec.output(), codec.decoded()}) {
      if (r == nullptr) continue;
      D3D12_RESOURCE_DESC d{};
      r->GetDesc(&d);
      D3D12_RESOURCE_ALLOCATION_INFO info{};
      world.device->GetResourceAllocationInfo(&info, 0, 1, &d);
      sum += info.SizeInBytes;
    }
    EXPECT_EQ(estimate, sum) << c.what;
    EXPECT_TRUE(HelperBudgetAllows(0, estimate));
    D3D12_RESOURCE_DESC decoded{};
    codec.decoded()->GetDesc(&decoded);
    EXPECT_EQ(decoded.Format, DXGI_FORMAT_R16G16B16A16_TYPELESS) << c.what;
    EXPECT_NE(decoded.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, 0) << c.what;
    EXPECT_EQ(decoded.Width, codec.display_width()) << c.what;
  }
  // The programs were compiled once for all four codecs.
  EXPECT_EQ(CodecProgramCompileAttempts(), 1u);
}

TEST_F(CodecDeviceTest, AReadyContractIsReusedAndADifferentRequestIsRefusedWithoutRelease) {
  UseCopyProgram();
  ID3D12Resource* game = GameTexture(64, 32);
  ID3D12Resource* other_size = GameTexture(80, 32);
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForOutput(world.device, game, 100), S_OK) << codec.status();
  ID3D12Resource* color = codec.color();
  codec.set_dispatch_traced(false);
  EXPECT_EQ(codec.EnsureForOutput(world.device, game, 100), S_OK);
  EXPECT_EQ(codec.color(), color);
  // The reuse rewrites the ready line without the Clean Velm field.
  EXPECT_STREQ(codec.status(),
               "ready: DisplayExtent=64x32 WorkExtent=64x32/100% ActiveSourceExtent=64x32 "
               "ResidualReferenceExtent=64x32 carrier=64x32 native=10 view=10");
  EXPECT_TRUE(codec.MatchesOutputContract(world.device, game, 100));
  EXPECT_FALSE(codec.MatchesOutputContract(world.device, game, 99));
  EXPECT_FALSE(codec.MatchesOutputContract(world.device, other_size, 100));
  EXPECT_FALSE(codec.MatchesInputContract(world.device, game, 0, 0, false, 100));

  EXPECT_EQ(codec.EnsureForOutput(world.device, game, 99), E_INVALIDARG);
  EXPECT_STREQ(codec.status(), "immutable codec contract mismatch failed (0x80070057)");
  EXPECT_TRUE(codec.IsReady());
  EXPECT_EQ(codec.color(), color);
  EXPECT_EQ(codec.EnsureForOutput(world.device, other_size, 100), E_INVALIDARG);
  EXPECT_EQ(codec.EnsureForInput(world.device, game, 0, 0, false, 100), E_INVALIDARG);
  EXPECT_TRUE(codec.IsReady());

  // After a release the codec takes a new contract.
  codec.Release();
  EXPECT_FALSE(codec.IsReady());
  EXPECT_STREQ(codec.status(), "immutable codec contract mismatch failed (0x80070057)");
  ASSERT_EQ(codec.EnsureForOutput(world.device, other_size, 75), S_OK) << codec.status();
  EXPECT_EQ(codec.work_width(), 60u);
  EXPECT_EQ(codec.work_height(), 24u);
}

TEST_F(CodecDeviceTest, ReuseTestsOfTheInputRoles) {
  UseCopyProgram();
  ID3D12Resource* game = GameTexture(64, 32);
  Fp16Codec input;
  ASSERT_EQ(input.EnsureForInput(world.device, game, 48, 0, true, 50), S_OK) << input.status();
  EXPECT_TRUE(input.MatchesInputContract(world.device, game, 48, 0, true, 50));
  EXPECT_TRUE(input.MatchesInputContract(world.device, game, 48, 32, true, 50));  // 32 is the display height
  EXPECT_FALSE(input.MatchesInputContract(world.device, game, 48, 0, false, 50));
  EXPECT_FALSE(input.MatchesInputContract(world.device, game, 0, 0, true, 50));
  EXPECT_FALSE(input.MatchesOutputContract(world.device, game, 50));
  EXPECT_FALSE(input.MatchesActiveInputContract(world.device, game, 48, 32, 50));

  Fp16Codec active;
  ASSERT_EQ(active.EnsureForActiveInput(world.device, game, 40, 20, 100), S_OK) << active.status();
  EXPECT_TRUE(active.MatchesActiveInputContract(world.device, game, 40, 20, 100));
  EXPECT_FALSE(active.MatchesActiveInputContract(world.device, game, 40, 21, 100));
  EXPECT_FALSE(active.MatchesActiveInputContract(world.device, game, 40, 20, 90));
  EXPECT_FALSE(active.MatchesInputContract(world.device, game, 40, 20, false, 100));

  // An equal texture on another device is never served by either codec, whether the caller names
  // that device or the codec's own.
  ID3D12Device* other = nullptr;
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, reinterpret_cast<void**>(&other)),
            S_OK);
  ASSERT_NE(other, world.device);
  ID3D12Resource* twin =
      qvntest::CreateCommitted(other, D3D12_HEAP_TYPE_DEFAULT,
                               qvntest::TextureDesc2D(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE),
                               D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_NE(twin, nullptr);
  for (ID3D12Device* asked : {world.device, other}) {
    SCOPED_TRACE(asked == other ? "the other device" : "the codec's device");
    EXPECT_FALSE(input.MatchesInputContract(asked, twin, 48, 0, true, 50));
    EXPECT_FALSE(active.MatchesActiveInputContract(asked, twin, 40, 20, 100));
    EXPECT_EQ(input.EnsureForInput(asked, twin, 48, 0, true, 50), E_INVALIDARG);
    EXPECT_EQ(active.EnsureForActiveInput(asked, twin, 40, 20, 100), E_INVALIDARG);
  }
  EXPECT_TRUE(input.IsReady());
  EXPECT_TRUE(active.IsReady());
  twin->Release();
  other->Release();
}

TEST_F(CodecDeviceTest, RefusedRequestsCreateNothing) {
  UseCopyProgram();
  ID3D12Resource* plain = GameTexture(64, 32);
  ID3D12Resource* srgb = GameTexture(64, 32, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
  ID3D12Resource* deny = GameTexture(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                     D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET | D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE);
  ID3D12Resource* slices = world.Texture(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE,
                                         D3D12_RESOURCE_STATE_COMMON, 2);
  ID3D12Resource* mips = world.Texture(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE,
                                       D3D12_RESOURCE_STATE_COMMON, 1, 2);
  ID3D12Resource* wide = GameTexture(10923, 4);
  ID3D12Resource* widest_ok = GameTexture(10922, 4);
  for (ID3D12Resource* r : {slices, mips}) {
    if (r) world.keep.push_back(r);
  }
  ASSERT_TRUE(srgb && deny && slices && mips && wide && widest_ok);
  struct Case {
    const char* what;
    ID3D12Resource* resource;
    bool read_only;
    uint32_t percent, active_w, active_h;
    HRESULT result;
    const char* status;
  } cases[] = {
      {"no resource", nullptr, false, 100, 0, 0, E_INVALIDARG, "Ensure arguments failed (0x80070057)"},
      {"percentage 9", plain, false, 9, 0, 0, E_INVALIDARG, "Ensure arguments failed (0x80070057)"},
      {"percentage 151", plain, true, 151, 0, 0, E_INVALIDARG, "Ensure arguments failed (0x80070057)"},
      {"sRGB output", srgb, false, 100, 0, 0, kCodecUnsupported, "game-output color view format failed (0x887A0004)"},
      {"sRGB input", srgb, true, 100, 0, 0, kCodecUnsupported, "game-input color view format failed (0x887A0004)"},
      {"deny shader resource", deny, false, 100, 0, 0, E_INVALIDARG,
       "game-output Texture2D contract failed (0x80070057)"},
      {"two slices", slices, true, 100, 0, 0, E_INVALIDARG, "game-input Texture2D contract failed (0x80070057)"},
      {"two mips", mips, false, 100, 0, 0, E_INVALIDARG, "game-output Texture2D contract failed (0x80070057)"},
      {"subrect for the output role", plain, false, 100, 32, 16, E_INVALIDARG,
       "active input subrect failed (0x80070057)"},
      {"subrect with a zero dimension", plain, true, 100, 32, 0, E_INVALIDARG,
       "active input subrect failed (0x80070057)"},
      {"subrect larger than the resource", plain, true, 100, 65, 16, E_INVALIDARG,
       "active input subrect failed (0x80070057)"},
      {"16385 wide at 150%", wide, false, 150, 0, 0, E_INVALIDARG, "neural work extent failed (0x80070057)"},
  };
  const ULONG device_refs = qvngpu::RefCount(world.device);
  for (const Case& c : cases) {
    Fp16Codec codec;
    EXPECT_EQ(codec.Ensure(world.device, c.resource, c.read_only, 0, 0, false, c.percent, c.active_w, c.active_h),
              c.result)
        << c.what;
    EXPECT_STREQ(codec.status(), c.status) << c.what;
    EXPECT_FALSE(codec.IsReady()) << c.what;
    EXPECT_EQ(codec.root_signature(), nullptr) << c.what;
    uint64_t estimate = 1;
    const HRESULT estimated = EstimateCodecBytes(world.device, c.resource, c.read_only, 0, 0, false, &estimate,
                                                 c.percent, c.active_w, c.active_h);
    if (c.result == E_INVALIDARG) {
      EXPECT_EQ(estimated, E_INVALIDARG) << c.what;
      EXPECT_EQ(estimate, 0u) << c.what;
    }
  }
  EXPECT_EQ(qvngpu::RefCount(world.device), device_refs);
  EXPECT_EQ(g_compiles, 0);  // every refusal came before the programs

  // 10922 at 150 % gives 16383: accepted. A width of 1 at 10 % gives 1.
  Fp16Codec ok;
  EXPECT_EQ(ok.EnsureForOutput(world.device, widest_ok, 150), S_OK) << ok.status();
  EXPECT_EQ(ok.work_width(), 16383u);
  EXPECT_EQ(ScaleCodecExtent(1, 10), 1u);
  uint64_t estimate = 0;
  EXPECT_EQ(EstimateCodecBytes(world.device, plain, false, 0, 0, false, nullptr, 100, 0, 0), E_POINTER);
  EXPECT_EQ(EstimateCodecBytes(world.device, plain, false, 0, 0, false, &estimate, 100, 0, 0), S_OK);
}

TEST(CodecViewFormat, TypelessFormatsMapAndOthersAreRefused) {
  EXPECT_EQ(CodecViewFormat(DXGI_FORMAT_R16G16B16A16_TYPELESS), DXGI_FORMAT_R16G16B16A16_FLOAT);
  EXPECT_EQ(CodecViewFormat(DXGI_FORMAT_R10G10B10A2_TYPELESS), DXGI_FORMAT_R10G10B10A2_UNORM);
  EXPECT_EQ(CodecViewFormat(DXGI_FORMAT_B8G8R8X8_TYPELESS), DXGI_FORMAT_B8G8R8X8_UNORM);
  EXPECT_EQ(CodecViewFormat(DXGI_FORMAT_R11G11B10_FLOAT), DXGI_FORMAT_R11G11B10_FLOAT);
  EXPECT_EQ(CodecViewFormat(DXGI_FORMAT_R8G8B8A8_UNORM_SRGB), DXGI_FORMAT_UNKNOWN);
  EXPECT_EQ(CodecViewFormat(DXGI_FORMAT_R24G8_TYPELESS), DXGI_FORMAT_UNKNOWN);
  EXPECT_EQ(CodecViewFormat(DXGI_FORMAT_D32_FLOAT), DXGI_FORMAT_UNKNOWN);
}

TEST(HelperBudget, RefusesAnEstimateBeyondTheFreeRemainder) {
  EXPECT_TRUE(HelperBudgetAllows(0, kHelperBudgetBytes));
  EXPECT_FALSE(HelperBudgetAllows(1, kHelperBudgetBytes));
  EXPECT_FALSE(HelperBudgetAllows(kHelperBudgetBytes + 1, 0));
  EXPECT_TRUE(HelperBudgetAllows(kHelperBudgetBytes, 0));
}

}  // namespace
}  // namespace qvn
