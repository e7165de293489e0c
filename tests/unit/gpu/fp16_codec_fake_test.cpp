// The colour codec object on the recording fake Direct3D 12 to the end: the resources, views and
// heap of a contract in the call log, contracts reused, resized and refused, every creating or
// checking method failing in turn with the fake's live-object count back where it was, the game's
// resource untouched, and the pipeline cache serving a second codec of the same programs.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "gpu/codec_object/codec_inputs.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/pipeline_cache/compute_pso_cache_d3d12.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/fake_d3d12/fake_d3d12.h"
#include "tests/unit/gpu/codec_device_fixture.h"

namespace qvn {
namespace {

// The refusal case in the contracts test keeps this word and sets the second one to 0, so what
// fails there is the typed store alone.
constexpr uint32_t kFullSupport1 = 0x20 | 0x100 | 0x2000000;  // Texture2D, shader load, typed UAVs
constexpr uint32_t kFullSupport2 = 0x80;                       // typed UAV stores

// The fixture runs the codec against a fake device that logs calls by name, answers format queries
// from a table, can be told to fail a method and counts its live objects. Tests read the log for
// order and arguments, and compare the live count with a baseline to see what a codec still holds.
class CodecFakeTest : public testing::Test {
 protected:
  // The compiler seam goes in before a codec can be ensured, because Ensure is what asks for
  // compiled programs. TearDown removes it again, since it points at a member of this fixture.
  void SetUp() override {
    ResetCodecProgramsForTesting();
    seam.compile = CompileToCopyProgram;
    SetShaderCompilerSeamForTesting(&seam);
    device = new qvnfake::FakeDevice(&world);
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kFullSupport1, kFullSupport2};
    world.format_support[DXGI_FORMAT_R10G10B10A2_UNORM] = {kFullSupport1, kFullSupport2};
    // The game texture is typeless (format 23) while support is registered for its UNORM view
    // format (24), the pair that the ready line reports as native=23 view=24.
    game = MakeGame(1920, 1080, DXGI_FORMAT_R10G10B10A2_TYPELESS);
    // Taken once the device and the first game texture exist, so a difference from it is what
    // codecs hold. A test that makes more textures has to take its own count afterwards.
    baseline_live = world.live;
  }
  // The textures are released before the device, and then the count must be zero. Some tests leave
  // a ready codec to go out of scope, so this also proves that the codec's destructor gives its
  // objects back.
  void TearDown() override {
    for (ID3D12Resource* r : games) r->Release();
    device->Release();
    EXPECT_EQ(world.live, 0);
    SetShaderCompilerSeamForTesting(nullptr);
    ResetCodecProgramsForTesting();
  }
  // The fixture keeps the only creating reference and releases it in TearDown, so a test must not
  // release the result. The last constructor argument grows by 0x1000 for each texture, 0x900000
  // and then 0x901000, so no two textures share it.
  ID3D12Resource* MakeGame(UINT64 width, UINT height, DXGI_FORMAT format) {
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    auto* r = new qvnfake::FakeResource(&world, device, desc, 0x900000 + games.size() * 0x1000);
    games.push_back(r);
    return r;
  }
  // Returns pointers into the log itself, in call order. They are usable until the log is cleared
  // or grows, so read them before the next device call or world.Clear().
  std::vector<const qvnfake::D3D12Call*> CallsOf(const char* method) const {
    std::vector<const qvnfake::D3D12Call*> out;
    for (const qvnfake::D3D12Call& c : world.calls) {
      if (c.method == method) out.push_back(&c);
    }
    return out;
  }
  // Reads the fake's counter directly, without an AddRef and Release pair. The cast is unchecked,
  // so pass only resources that MakeGame created.
  ULONG GameRefs(ID3D12Resource* r) const { return static_cast<qvnfake::FakeResource*>(r)->refs(); }

  qvnfake::D3D12World world;
  qvnfake::FakeDevice* device = nullptr;
  ShaderCompilerSeam seam;
  ID3D12Resource* game = nullptr;
  std::vector<ID3D12Resource*> games;
  int baseline_live = 0;
};

// The codec is not told where its intermediate sizes come from except by the percentage: 1920x1080
// at 50 gives a 960x540 work extent, and the carrier asked for as 1280x720 becomes 640x360.
TEST_F(CodecFakeTest, AnInputContractWithCarrierCreatesItsResourcesViewsAndHeapInOrder) {
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForInput(device, game, 1280, 720, true, 50), S_OK) << codec.status();
  EXPECT_STREQ(codec.status(),
               "read-only input ready: DisplayExtent=1920x1080 WorkExtent=960x540/50% ActiveSourceExtent=1920x1080 "
               "ResidualReferenceExtent=960x540 carrier=640x360 native=23 view=24 cleanVelm=n/a");
  const auto resources = CallsOf("CreateCommittedResource");
  ASSERT_EQ(resources.size(), 6u);
  // Each row is width, height, format and initial state. The states have to agree with the first
  // transitions recorded later: Color starts readable because the encode moves it to unordered
  // access, while Output and Decoded start in unordered access because they are written first.
  const uint64_t expected[6][4] = {
      {1920, 1080, DXGI_FORMAT_R10G10B10A2_TYPELESS, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE},  // Original
      {960, 540, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE},      // Color
      {256, 1, DXGI_FORMAT_UNKNOWN, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE},                   // exposure
      {640, 360, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE},      // carrier
      {960, 540, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS},               // Output
      {1920, 1080, DXGI_FORMAT_R10G10B10A2_TYPELESS, D3D12_RESOURCE_STATE_UNORDERED_ACCESS},          // Decoded
  };
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(resources[i]->args, std::vector<uint64_t>(expected[i], expected[i] + 4)) << "resource " << i;
  }
  EXPECT_EQ(static_cast<qvnfake::FakeResource*>(codec.exposure_cache())->name, L"Quorvane exposure cache");
  EXPECT_EQ(static_cast<qvnfake::FakeResource*>(codec.owner_carrier())->name, L"Quorvane owner Color carrier");
  const auto heaps = CallsOf("CreateDescriptorHeap");
  ASSERT_EQ(heaps.size(), 2u);
  // Eleven slots are the encode table (four SRVs and Color's UAV at 0 to 4), the carrier's UAV at
  // 5, and the decode table (four SRVs at 6 to 9 and Decoded's UAV at 10). Without a carrier, slot
  // 5 goes away and the decode table starts there.
  EXPECT_EQ(heaps[0]->args, (std::vector<uint64_t>{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 11,
                                                   D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE}));
  // The carrier's clear takes its CPU handle from a CPU-only heap of one descriptor.
  EXPECT_EQ(heaps[1]->args, (std::vector<uint64_t>{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1,
                                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE}));
  ASSERT_NE(codec.clear_heap(), nullptr);
  auto* clear_heap = static_cast<qvnfake::FakeDescriptorHeap*>(codec.clear_heap());

  // The eleven descriptors in slot order (resource, format, slot), the carrier's UAV written a
  // second time into the clear heap.
  auto* heap = static_cast<qvnfake::FakeDescriptorHeap*>(codec.descriptor_heap());
  struct View {
    const char* method;
    ID3D12Resource* resource;
    DXGI_FORMAT format;
    uint64_t slot;
  } views[] = {
      {"CreateShaderResourceView", codec.original(), DXGI_FORMAT_R10G10B10A2_UNORM, 0},
      {"CreateShaderResourceView", codec.original(), DXGI_FORMAT_R10G10B10A2_UNORM, 1},
      {"CreateShaderResourceView", codec.original(), DXGI_FORMAT_R10G10B10A2_UNORM, 2},
      {"CreateShaderResourceView", codec.exposure_cache(), DXGI_FORMAT_R32_TYPELESS, 3},
      {"CreateUnorderedAccessView", codec.color(), DXGI_FORMAT_R16G16B16A16_FLOAT, 4},
      {"CreateUnorderedAccessView", codec.owner_carrier(), DXGI_FORMAT_R16G16B16A16_FLOAT, 5},
      {"CreateUnorderedAccessView", codec.owner_carrier(), DXGI_FORMAT_R16G16B16A16_FLOAT, ~0ull},  // clear heap
      {"CreateShaderResourceView", codec.output(), DXGI_FORMAT_R16G16B16A16_FLOAT, 6},
      {"CreateShaderResourceView", codec.original(), DXGI_FORMAT_R10G10B10A2_UNORM, 7},
      {"CreateShaderResourceView", codec.color(), DXGI_FORMAT_R16G16B16A16_FLOAT, 8},
      {"CreateShaderResourceView", codec.exposure_cache(), DXGI_FORMAT_R32_TYPELESS, 9},
      {"CreateUnorderedAccessView", codec.decoded(), DXGI_FORMAT_R10G10B10A2_UNORM, 10},
  };
  // Both view methods are gathered in one list because the order between them is part of the
  // check; two CallsOf lists would lose how they interleave.
  std::vector<const qvnfake::D3D12Call*> written;
  for (const qvnfake::D3D12Call& c : world.calls) {
    if (c.method == "CreateShaderResourceView" || c.method == "CreateUnorderedAccessView") written.push_back(&c);
  }
  ASSERT_EQ(written.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    // The fake places descriptors 32 bytes apart, so slot 10 lies at cpu_start + 320. The marker
    // ~0 stands for the single slot of the clear heap, which is its start.
    const uint64_t dest = views[i].slot == ~0ull ? clear_heap->cpu_start : heap->cpu_start + views[i].slot * 32;
    EXPECT_EQ(written[i]->method, views[i].method) << "view " << i;
    EXPECT_EQ(written[i]->args, (std::vector<uint64_t>{qvnfake::Id(views[i].resource), uint64_t(views[i].format), dest}))
        << "view " << i;
  }
  // The table handles must point at the slots written above. A UAV clear needs two handles for the
  // same view, so the carrier has its GPU handle in the shader-visible heap and its CPU handle in
  // the clear heap.
  EXPECT_EQ(codec.encode_srv_table().ptr, heap->gpu_start);
  EXPECT_EQ(codec.encode_uav_table().ptr, heap->gpu_start + 4 * 32);
  EXPECT_EQ(codec.carrier_view_gpu().ptr, heap->gpu_start + 5 * 32);
  EXPECT_EQ(codec.carrier_view_cpu().ptr, clear_heap->cpu_start);
  EXPECT_EQ(codec.decode_srv_table().ptr, heap->gpu_start + 6 * 32);
  EXPECT_EQ(codec.decode_uav_table().ptr, heap->gpu_start + 10 * 32);

  // Estimate: six descriptions, one allocation query each.
  uint64_t bytes = 0;
  // Clear empties the call log but leaves the live objects alone, so the counts below belong to
  // the estimate and not to the Ensure above.
  world.Clear();
  ASSERT_EQ(EstimateCodecBytes(device, game, true, 1280, 720, true, &bytes, 50, 0, 0), S_OK);
  EXPECT_EQ(bytes, 6u * device->allocation_size);
  EXPECT_EQ(CallsOf("GetResourceAllocationInfo").size(), 6u);
  EXPECT_EQ(CallsOf("CreateCommittedResource").size(), 0u);
  // UINT64_MAX is the size Direct3D 12 reports when it cannot size a description. It is treated as
  // out of memory and not added up, and the byte count is set to 0.
  device->allocation_size = UINT64_MAX;
  EXPECT_EQ(EstimateCodecBytes(device, game, true, 0, 0, false, &bytes, 50, 0, 0), E_OUTOFMEMORY);
  EXPECT_EQ(bytes, 0u);
  // Without a carrier there are five descriptions. Four of this size still fit in 64 bits, but
  // five times (UINT64_MAX / 5 + 1) is UINT64_MAX + 5, so it is the sum that overflows and not a
  // single size.
  device->allocation_size = (UINT64_MAX / 5) + 1;
  EXPECT_EQ(EstimateCodecBytes(device, game, true, 0, 0, false, &bytes, 50, 0, 0), kArithmeticOverflow);
}

// A ready codec is tied to one contract. Asking again with the same one costs nothing, asking with
// another is an error, and changing it takes a Release followed by a new Ensure.
TEST_F(CodecFakeTest, ContractsAreReusedResizedAndRefused) {
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForOutput(device, game, 100), S_OK) << codec.status();
  const int live = world.live;
  EXPECT_EQ(live, baseline_live + 9);  // root signature, two pipelines, heap, five resources
  world.Clear();
  ASSERT_EQ(codec.EnsureForOutput(device, game, 100), S_OK);
  EXPECT_EQ(CallsOf("CreateCommittedResource").size(), 0u);
  EXPECT_EQ(CallsOf("CreateComputePipelineState").size(), 0u);
  EXPECT_TRUE(codec.MatchesOutputContract(device, game, 100));

  // Resized: the game's colour changes size; the ready codec refuses it and keeps its contract.
  ID3D12Resource* larger = MakeGame(2560, 1440, DXGI_FORMAT_R10G10B10A2_TYPELESS);
  // Counted after the larger texture is made, so the refusal must leave exactly this number, and
  // the release below must take exactly the codec's nine objects from it.
  const int live_with_larger = world.live;
  EXPECT_FALSE(codec.MatchesOutputContract(device, larger, 100));
  EXPECT_EQ(codec.EnsureForOutput(device, larger, 100), E_INVALIDARG);
  EXPECT_STREQ(codec.status(), "immutable codec contract mismatch failed (0x80070057)");
  EXPECT_EQ(world.live, live_with_larger);
  // Still the width of the first contract, 1920 at 100 percent: a refused Ensure changes the
  // status text but not the codec's extents.
  EXPECT_EQ(codec.work_width(), 1920u);
  // Its owner releases it and builds the new contract.
  codec.Release();
  EXPECT_EQ(world.live, live_with_larger - 9);
  ASSERT_EQ(codec.EnsureForOutput(device, larger, 100), S_OK) << codec.status();
  EXPECT_EQ(codec.display_width(), 2560u);
  EXPECT_EQ(world.live, live_with_larger);

  // Refused: a format without typed stores.
  Fp16Codec refused;
  // Only the store bit is withdrawn. The new table entry affects queries made from here on, and
  // the codec that is already ready is not asked again.
  world.format_support[DXGI_FORMAT_R10G10B10A2_UNORM] = {kFullSupport1, 0};
  ID3D12Resource* other = MakeGame(640, 360, DXGI_FORMAT_R10G10B10A2_UNORM);
  const int before = world.live;
  EXPECT_EQ(refused.EnsureForOutput(device, other, 100), kCodecUnsupported);
  EXPECT_STREQ(refused.status(), "game-output typed format support failed (0x887A0004)");
  EXPECT_EQ(world.live, before);
  // The input role needs shader loads only.
  EXPECT_EQ(refused.EnsureForInput(device, other, 0, 0, false, 100), S_OK) << refused.status();
}

// A failure here applies to each call of the named method, so the stage reported is the first one
// that uses it: a failing pipeline creation stops at the encode program and a failing resource
// creation at Original.
TEST_F(CodecFakeTest, EveryFailingMethodLeavesNoLiveObjectAndTheGameUntouched) {
  constexpr HRESULT kResult = static_cast<HRESULT>(0x887A0006);  // device hung
  struct Case {
    const char* method;
    bool input;
    const char* stage;
    HRESULT result;
  } cases[] = {
      {"GetDevice", false, "game-output device identity", kResult},
      {"GetDevice", true, "game-input device identity", kResult},
      {"CheckFeatureSupport", false, "game-output typed format support", kResult},
      {"CheckFeatureSupport", true, "game-input shader-load support", kResult},
      {"CreateRootSignature", false, "CreateRootSignature", kResult},
      {"CreateComputePipelineState", true, "create proxy-encode pipeline", kResult},
      {"CreateDescriptorHeap", false, "CreateDescriptorHeap", kResult},
      {"CreateCommittedResource", true, "create native Original", kResult},
  };
  const ULONG game_refs = GameRefs(game);
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + (c.input ? " (input)" : " (output)");
    world.failures.clear();
    // Failures are looked up by method name and stay until the map is cleared, which is why each
    // round clears it before adding its own.
    world.failures[c.method] = c.result;
    world.Clear();
    {
      Fp16Codec codec;
      const HRESULT hr = c.input ? codec.EnsureForInput(device, game, 0, 0, true, 75)
                                 : codec.EnsureForOutput(device, game, 75);
      EXPECT_EQ(hr, c.result) << what;
      EXPECT_EQ(std::string(codec.status()), std::string(c.stage) + " failed (0x887A0006)") << what;
      EXPECT_FALSE(codec.IsReady()) << what;
      // Checked while the failed codec still exists, so it must be Ensure itself that released the
      // partial objects and not the destructor at the end of this scope.
      EXPECT_EQ(world.live, baseline_live) << what << ": live objects after the failure";
    }
    EXPECT_EQ(GameRefs(game), game_refs) << what;
    // A failed Ensure may query and create, but it must not copy from or transition the game's
    // texture. A logged name beginning with "unexpected" also fails the case.
    for (const qvnfake::D3D12Call& call : world.calls) {
      EXPECT_TRUE(call.method.rfind("unexpected", 0) != 0) << what << ": " << call.method;
      EXPECT_NE(call.method, "CopyResource") << what;
      EXPECT_NE(call.method, "ResourceBarrier") << what;
    }
  }
  world.failures.clear();
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForOutput(device, game, 75), S_OK) << codec.status();
  codec.Release();
  EXPECT_EQ(world.live, baseline_live);
}

TEST_F(CodecFakeTest, ASecondCodecOfTheSameProgramsGetsTheCachedPipelineBlob) {
  // The cache is the process's: earlier codecs of this program may have filled it already, so
  // only what the second codec adds is counted.
  Fp16Codec first, second;
  ASSERT_EQ(first.EnsureForOutput(device, game, 100), S_OK) << first.status();
  const ComputePsoCacheCounters before = ProcessComputePsoCache().Counters();
  world.Clear();
  ASSERT_EQ(second.EnsureForInput(device, game, 0, 0, false, 100), S_OK) << second.status();
  const ComputePsoCacheCounters after = ProcessComputePsoCache().Counters();
  // The second codec has the other role but uses the same two programs, so each of its two
  // pipelines is one cache hit. It still calls CreateComputePipelineState twice, since a cached
  // blob feeds the creation and does not replace it; no blob is read back because both are already
  // stored.
  EXPECT_EQ(after.hits - before.hits, 2u);
  EXPECT_EQ(after.uncached_creations - before.uncached_creations, 0u);
  EXPECT_EQ(CallsOf("CreateComputePipelineState").size(), 2u);
  EXPECT_EQ(CallsOf("GetCachedBlob").size(), 0u);
}

// The codec object carries four programs (the two of every codec, the Clean Velm decode and the
// stable bridge); any other number is refused with nothing handed out, never answered with one of
// the four.
TEST(CodecProgramSources, OnlyTheFourCarriedProgramsAreHandedOut) {
  codec_inputs::CodecProgramSource encode{}, decode{}, clean_velm{}, bridge{};
  ASSERT_TRUE(codec_inputs::CodecProgramSourceFor(codec_inputs::kProxyEncodeProgram, &encode));
  ASSERT_TRUE(codec_inputs::CodecProgramSourceFor(codec_inputs::kProxyDecodeProgram, &decode));
  ASSERT_TRUE(codec_inputs::CodecProgramSourceFor(codec_inputs::kCleanVelmDecodeProgram, &clean_velm));
  ASSERT_TRUE(codec_inputs::CodecProgramSourceFor(codec_inputs::kStableBridgeProgram, &bridge));
  EXPECT_NE(encode.text, decode.text);
  EXPECT_NE(clean_velm.text, decode.text);
  EXPECT_STREQ(clean_velm.entry, "CleanVelmDecode");
  EXPECT_STREQ(bridge.entry, "StableBridge");
  EXPECT_STREQ(bridge.name, "stable-bridge.hlsl");
  // -1 lies just below the accepted range and 4 just above it, so an off-by-one in either bound
  // would show; 1000 is far outside.
  for (const int program : {-1, 4, 1000}) {
    // Starting from the filled encode source makes the check meaningful: a refusal that merely
    // left the output alone would still hold encode's pointers, so both must have been set to
    // null.
    codec_inputs::CodecProgramSource source = encode;
    EXPECT_FALSE(codec_inputs::CodecProgramSourceFor(program, &source)) << program;
    EXPECT_EQ(source.text, nullptr) << program;
    EXPECT_EQ(source.container, nullptr) << program;
  }
}

}  // namespace
}  // namespace qvn
