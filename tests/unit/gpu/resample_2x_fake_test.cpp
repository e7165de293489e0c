// The Texture Boost resamplers on the recording fake Direct3D 12 and the compiler seam: the
// resource contracts of both modes, what a successful Initialize builds (programs, heap, views,
// references), the stages that fail, and what the two Record operations put on a command list,
// including the strength rules and the lists and devices they refuse.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpu/resample/resample_2x_helper.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/fake_d3d12/fake_d3d12.h"

namespace qvn {
namespace {

// SetUp reports this mask and the next for the FP16 format, and Initialize succeeds on them.
// FailingStagesLeaveAnEmptyHelperThatMayBeInitializedAgain takes one capability away at a time:
// 0x20 alone drops the shader load, and a second mask of 0 drops the typed stores.
constexpr uint32_t kSupport1 = 0x20 | 0x100;  // Texture2D, shader load
constexpr uint32_t kSupport2 = 0x80;          // typed UAV stores

struct CompileRecord {
  std::string source_name, entry, target, text;
};
// The compile callback has a fixed signature with no room for a context, so it reaches the running
// test's world and its record list through these two globals. SetUp points them at the current
// fixture and TearDown clears the pointer.
qvnfake::D3D12World* g_world = nullptr;
std::vector<CompileRecord> g_compiles;

// Every program and root signature compiles to a few bytes of its own.
HRESULT WINAPI RecordingCompile(const void* source, SIZE_T length, const char* name, const void*, void*,
                                const char* entry, const char* target, UINT flags1, UINT flags2, ID3D10Blob** code,
                                ID3D10Blob** errors) {
  // The call is recorded before its flags are judged, so a refused compile shows up here too. The
  // text is copied by length and not up to a terminator, which lets a test find a zero byte inside
  // it.
  g_compiles.push_back({name, entry, target, std::string(static_cast<const char*>(source), length)});
  *errors = nullptr;
  // Other flag values fail the compile, so each test that expects Initialize to succeed also
  // checks the flags. On success the blob holds the letters of the entry name, which gives
  // different entries different bytes.
  if (flags1 != 0x48800 || flags2 != 0) return E_FAIL;
  *code = new qvnfake::FakeBlob(g_world, std::vector<uint8_t>(entry, entry + std::strlen(entry)));
  return S_OK;
}

// Describes a texture that meets the format, mip, slice and sample rules of both modes. Tests
// break one rule by changing one field of the result; the fields not set here stay zero.
D3D12_RESOURCE_DESC Fp16(UINT64 width, UINT height, D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = width;
  d.Height = height;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  d.SampleDesc.Count = 1;
  d.Flags = flags;
  return d;
}

constexpr D3D12_RESOURCE_FLAGS kUav = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;

// The fixture owns the device and each texture and list made through Texture() and List(), so test
// bodies use the raw pointers without releasing them. Helpers are locals of the test bodies and
// are gone before TearDown counts what is left.
class ResampleFakeTest : public testing::Test {
 protected:
  void SetUp() override {
    g_world = &world;
    g_compiles.clear();
    seam.compile = RecordingCompile;
    SetShaderCompilerSeamForTesting(&seam);
    device = new qvnfake::FakeDevice(&world);
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kSupport1, kSupport2};
  }
  // Children go before their devices, and the world must then count no live object. A reference
  // that a helper forgot to drop in the test body therefore fails here. The seam is taken away
  // last because it is a member of this fixture and must not be used after it.
  void TearDown() override {
    for (ID3D12Resource* r : resources) r->Release();
    for (ID3D12GraphicsCommandList* l : lists) l->Release();
    if (other_device) other_device->Release();
    device->Release();
    EXPECT_EQ(world.live, 0);
    SetShaderCompilerSeamForTesting(nullptr);
    g_world = nullptr;
  }
  // The last constructor argument grows with the number of textures made so far, so no two
  // textures of a test share it: the first gets 0x900000 and the third 0x902000. Without an owner
  // the texture belongs to the fixture's device.
  qvnfake::FakeResource* Texture(const D3D12_RESOURCE_DESC& desc, ID3D12Device* owner = nullptr) {
    auto* r = new qvnfake::FakeResource(&world, owner ? owner : device, desc, 0x900000 + resources.size() * 0x1000);
    resources.push_back(r);
    return r;
  }
  ID3D12GraphicsCommandList* List(D3D12_COMMAND_LIST_TYPE type, ID3D12Device* owner = nullptr) {
    auto* l = new qvnfake::FakeCommandList(&world, owner ? owner : device, type);
    lists.push_back(l);
    return l;
  }
  // A ready downsampler from 2w x 2h into w x h.
  qvnfake::FakeResource* ReadyDownsampler(Resample2xHelper* helper, UINT w, UINT h) {
    // The check is an EXPECT because the ASSERT macros return without a value and cannot stand in
    // a function that returns one. After a failure the test therefore runs on with a helper that
    // is not ready.
    auto* destination = Texture(Fp16(w, h, kUav));
    EXPECT_EQ(helper->InitializeDownsample(device, Texture(Fp16(2 * w, 2 * h, {})), destination), S_OK)
        << helper->status();
    return destination;
  }
  // Returns the matching calls in the order they were recorded. The pointers lead into world.calls
  // and copy nothing, so read them before world.Clear() empties it.
  std::vector<const qvnfake::D3D12Call*> CallsOf(const char* method) const {
    std::vector<const qvnfake::D3D12Call*> out;
    for (const qvnfake::D3D12Call& c : world.calls)
      if (c.method == method) out.push_back(&c);
    return out;
  }

  qvnfake::D3D12World world;
  qvnfake::FakeDevice* device = nullptr;
  qvnfake::FakeDevice* other_device = nullptr;
  ShaderCompilerSeam seam;
  std::vector<ID3D12Resource*> resources;
  std::vector<ID3D12GraphicsCommandList*> lists;
};

// Runs accepted and refused pairs through a fresh helper each and compares result, status text and
// readiness. A refused pair must also leave no trace of building, which pins the size and format
// checks ahead of the compiler and the heap.
TEST_F(ResampleFakeTest, ResourceContractsOfBothModes) {
  const D3D12_RESOURCE_FLAGS deny = D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE;
  struct Case {
    const char* what;
    bool upsample;
    D3D12_RESOURCE_DESC source, destination;
    HRESULT result;
    const char* status;
  };
  // These variants keep the size and flags of a valid partner: unorm and msaa fit as destinations,
  // while mips, array and buffer fit as sources. Only the changed field can then be the cause of
  // the refusal.
  D3D12_RESOURCE_DESC unorm = Fp16(2000, 1000, kUav);
  unorm.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  D3D12_RESOURCE_DESC mips = Fp16(4000, 2000, {});
  mips.MipLevels = 2;
  D3D12_RESOURCE_DESC array = Fp16(4000, 2000, {});
  array.DepthOrArraySize = 2;
  D3D12_RESOURCE_DESC msaa = Fp16(2000, 1000, kUav);
  msaa.SampleDesc.Count = 4;
  D3D12_RESOURCE_DESC buffer = Fp16(4000, 2000, {});
  buffer.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  // The code in both texts is E_INVALIDARG. The upsampler has a text of its own because it takes a
  // single pair of sizes: 1920x1080 to 3840x2160 is an exact doubling and is still refused.
  const char* k2x = "exact 2x FP16 resource contract failed (0x80070057)";
  const char* k4k = "exact 4K-to-8K FP16 resource contract failed (0x80070057)";
  // The odd sizes guard the arithmetic. 7681 / 2 is 3840 in whole numbers, so a check by halving
  // would let 7681 through, while 3840 * 2 = 7680 shows the difference. 14x10 to 7x5 shows that an
  // odd destination is fine. The widths 0x200000000 and 0x100000000 are an exact 2x in 64 bits,
  // but both become 0 when cut to 32 bits.
  const Case cases[] = {
      {"4000x2000 to 2000x1000", false, Fp16(4000, 2000, {}), Fp16(2000, 1000, kUav), S_OK,
       "ready: 4000x2000 -> 2000x1000"},
      {"7680x4320 to 3840x2160", false, Fp16(7680, 4320, kUav), Fp16(3840, 2160, kUav), S_OK,
       "ready: 7680x4320 -> 3840x2160"},
      {"odd 2x: 14x10 to 7x5", false, Fp16(14, 10, {}), Fp16(7, 5, kUav), S_OK, "ready: 14x10 -> 7x5"},
      {"7681x4320 to 3840x2160", false, Fp16(7681, 4320, {}), Fp16(3840, 2160, kUav), E_INVALIDARG, k2x},
      {"7680x4321 to 3840x2160", false, Fp16(7680, 4321, {}), Fp16(3840, 2160, kUav), E_INVALIDARG, k2x},
      {"equal sizes", false, Fp16(2000, 1000, {}), Fp16(2000, 1000, kUav), E_INVALIDARG, k2x},
      {"upward through the downsampler", false, Fp16(2000, 1000, {}), Fp16(4000, 2000, kUav), E_INVALIDARG, k2x},
      {"destination without unordered access", false, Fp16(4000, 2000, {}), Fp16(2000, 1000, {}), E_INVALIDARG,
       k2x},
      {"source denies shader resources", false, Fp16(4000, 2000, deny), Fp16(2000, 1000, kUav), E_INVALIDARG, k2x},
      {"8-bit destination", false, Fp16(4000, 2000, {}), unorm, E_INVALIDARG, k2x},
      {"two mips", false, mips, Fp16(2000, 1000, kUav), E_INVALIDARG, k2x},
      {"two slices", false, array, Fp16(2000, 1000, kUav), E_INVALIDARG, k2x},
      {"multisampled destination", false, Fp16(4000, 2000, {}), msaa, E_INVALIDARG, k2x},
      {"buffer source", false, buffer, Fp16(2000, 1000, kUav), E_INVALIDARG, k2x},
      {"width beyond 32 bits", false, Fp16(0x200000000ull, 2, {}), Fp16(0x100000000ull, 1, kUav), E_INVALIDARG, k2x},
      {"3840x2160 to 7680x4320", true, Fp16(3840, 2160, {}), Fp16(7680, 4320, kUav), S_OK,
       "ready: 3840x2160 -> 7680x4320"},
      {"upsample 1080p to 4K", true, Fp16(1920, 1080, {}), Fp16(3840, 2160, kUav), E_INVALIDARG, k4k},
      {"upsample equal sizes", true, Fp16(3840, 2160, {}), Fp16(3840, 2160, kUav), E_INVALIDARG, k4k},
      {"upsample 8K to 4K", true, Fp16(7680, 4320, {}), Fp16(3840, 2160, kUav), E_INVALIDARG, k4k},
      {"upsample without unordered access", true, Fp16(3840, 2160, {}), Fp16(7680, 4320, {}), E_INVALIDARG, k4k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both records are emptied for each row, since the checks for an empty list below would
    // otherwise see the programs and heaps of an earlier accepted row.
    world.Clear();
    g_compiles.clear();
    Resample2xHelper helper;
    ID3D12Resource* source = Texture(c.source);
    ID3D12Resource* destination = Texture(c.destination);
    const HRESULT hr = c.upsample ? helper.InitializeUpsample(device, source, destination)
                                  : helper.InitializeDownsample(device, source, destination);
    EXPECT_EQ(hr, c.result);
    EXPECT_STREQ(helper.status(), c.status);
    EXPECT_EQ(helper.ready(), c.result == S_OK);
    if (c.result != S_OK) {
      EXPECT_TRUE(g_compiles.empty());
      EXPECT_TRUE(CallsOf("CreateRootSignature").empty());
      EXPECT_TRUE(CallsOf("CreateDescriptorHeap").empty());
    }
  }
}

// Each row spoils one argument, the last by using one texture as both source and destination. The
// pair a, b also has the wrong sizes for the upsampler, yet the expected text names the arguments,
// so they are checked before the size contract.
TEST_F(ResampleFakeTest, MissingOrSharedResourcesAreArgumentFailures) {
  ID3D12Resource* a = Texture(Fp16(4000, 2000, kUav));
  ID3D12Resource* b = Texture(Fp16(2000, 1000, kUav));
  struct Case {
    ID3D12Device* device;
    ID3D12Resource *source, *destination;
  } cases[] = {{nullptr, a, b}, {device, nullptr, b}, {device, a, nullptr}, {device, a, a}};
  for (const Case& c : cases) {
    for (bool up : {false, true}) {
      Resample2xHelper helper;
      EXPECT_EQ(up ? helper.InitializeUpsample(c.device, c.source, c.destination)
                   : helper.InitializeDownsample(c.device, c.source, c.destination),
                E_INVALIDARG);
      EXPECT_STREQ(helper.status(), "resource arguments failed (0x80070057)");
    }
  }
}

TEST_F(ResampleFakeTest, InitializeBuildsTheProgramHeapAndViewsAndHoldsItsReferences) {
  for (bool up : {false, true}) {
    SCOPED_TRACE(up ? "upsample" : "downsample");
    world.Clear();
    g_compiles.clear();
    auto* source = Texture(up ? Fp16(3840, 2160, {}) : Fp16(4000, 2000, {}));
    auto* destination = Texture(up ? Fp16(7680, 4320, kUav) : Fp16(2000, 1000, kUav));
    // These counts are the baseline: a ready helper adds exactly one reference to each object, and
    // the counts must be back here once it is gone.
    const ULONG device_refs = device->refs(), source_refs = source->refs(), destination_refs = destination->refs();
    {
      // The inner block ends the helper's life before the last reference checks. They therefore
      // cover Release() followed by the destructor, and a second release of the same reference
      // would push a count below its baseline.
      Resample2xHelper helper;
      EXPECT_STREQ(helper.status(), "not initialized");
      ASSERT_EQ(up ? helper.InitializeUpsample(device, source, destination)
                   : helper.InitializeDownsample(device, source, destination),
                S_OK);
      // The embedded source compiled once for the entry point and once for the root signature.
      ASSERT_EQ(g_compiles.size(), 2u);
      // The root signature is compiled from the same text as the program, with the name of its
      // macro in place of an entry point. The text must therefore hold both the function and the
      // #define, and it must be passed without its terminating zero.
      const char* name = up ? "fp16-upsample-2x.hlsl" : "fp16-downsample-2x.hlsl";
      const char* entry = up ? "Upsample2x" : "Downsample2x";
      const char* macro = up ? "UPSAMPLE_ROOT_SIGNATURE" : "DOWNSAMPLE_ROOT_SIGNATURE";
      EXPECT_EQ(g_compiles[0].source_name, name);
      EXPECT_EQ(g_compiles[0].entry, entry);
      EXPECT_EQ(g_compiles[0].target, "cs_5_1");
      EXPECT_EQ(g_compiles[1].entry, macro);
      EXPECT_EQ(g_compiles[1].target, "rootsig_1_0");
      EXPECT_EQ(g_compiles[0].text, g_compiles[1].text);
      EXPECT_NE(g_compiles[0].text.find(std::string("void ") + entry + "("), std::string::npos);
      EXPECT_NE(g_compiles[0].text.find(std::string("#define ") + macro), std::string::npos);
      EXPECT_EQ(g_compiles[0].text.find('\0'), std::string::npos);

      const auto heaps = CallsOf("CreateDescriptorHeap");
      ASSERT_EQ(heaps.size(), 1u);
      // One shader-visible heap of two descriptors serves the whole helper: the source view in the
      // first slot and the destination's unordered access view 32 bytes further on. The table
      // handle is the heap's GPU start, so one root table reaches both views.
      EXPECT_EQ(heaps[0]->args, (std::vector<uint64_t>{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2,
                                                       D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE}));
      auto* heap = static_cast<qvnfake::FakeDescriptorHeap*>(helper.descriptor_heap());
      const auto srvs = CallsOf("CreateShaderResourceView");
      const auto uavs = CallsOf("CreateUnorderedAccessView");
      ASSERT_EQ(srvs.size(), 1u);
      ASSERT_EQ(uavs.size(), 1u);
      EXPECT_EQ(srvs[0]->args, (std::vector<uint64_t>{qvnfake::Id(source), DXGI_FORMAT_R16G16B16A16_FLOAT,
                                                      heap->cpu_start}));
      EXPECT_EQ(uavs[0]->args, (std::vector<uint64_t>{qvnfake::Id(destination), DXGI_FORMAT_R16G16B16A16_FLOAT,
                                                      heap->cpu_start + 32}));
      EXPECT_EQ(helper.table().ptr, heap->gpu_start);
      EXPECT_EQ(device->refs(), device_refs + 1);
      EXPECT_EQ(source->refs(), source_refs + 1);
      EXPECT_EQ(destination->refs(), destination_refs + 1);

      // Release() empties the helper but leaves the last status text, so the text still says ready
      // while ready() is false. Callers have to ask ready() and not read the text.
      helper.Release();
      EXPECT_FALSE(helper.ready());
      EXPECT_EQ(helper.table().ptr, 0u);
      EXPECT_EQ(helper.descriptor_heap(), nullptr);
      EXPECT_STREQ(helper.status(), up ? "ready: 3840x2160 -> 7680x4320" : "ready: 4000x2000 -> 2000x1000");
      // 0x80070015 is the Win32 error for a device that is not ready. The downsample pass gets it
      // too, although this is the call of the other mode, for which a ready helper answers
      // E_INVALIDARG.
      EXPECT_EQ(helper.RecordUpsample(List(D3D12_COMMAND_LIST_TYPE_DIRECT)), static_cast<HRESULT>(0x80070015));
    }
    EXPECT_EQ(device->refs(), device_refs);
    EXPECT_EQ(source->refs(), source_refs);
    EXPECT_EQ(destination->refs(), destination_refs);
  }
}

// Makes one stage of Initialize fail per row, then checks the text, the lack of leftovers and a
// second try on the same object. A failed attempt must not count as the one Initialize a helper is
// allowed.
TEST_F(ResampleFakeTest, FailingStagesLeaveAnEmptyHelperThatMayBeInitializedAgain) {
  auto* other = new qvnfake::FakeDevice(&world);
  other_device = other;
  // Missing format support yields 0x887A0004, the DXGI code for unsupported, whereas a query that
  // fails passes on its own code. Both cases share the stage name in the text, so only the code
  // tells them apart.
  struct Case {
    const char* what;
    const char* failing;  // a fake method made to fail, or null
    std::pair<uint32_t, uint32_t> support;
    bool foreign_source;
    HRESULT result;
    const char* status;
  } cases[] = {
      {"no typed stores", nullptr, {kSupport1, 0}, false, static_cast<HRESULT>(0x887A0004),
       "R16G16B16A16_FLOAT format support failed (0x887A0004)"},
      {"no shader load", nullptr, {0x20, kSupport2}, false, static_cast<HRESULT>(0x887A0004),
       "R16G16B16A16_FLOAT format support failed (0x887A0004)"},
      {"format query fails", "CheckFeatureSupport", {kSupport1, kSupport2}, false, E_OUTOFMEMORY,
       "R16G16B16A16_FLOAT format support failed (0x8007000E)"},
      {"a source of another device", nullptr, {kSupport1, kSupport2}, true, E_INVALIDARG,
       "resource device identity failed (0x80070057)"},
      {"root signature", "CreateRootSignature", {kSupport1, kSupport2}, false, E_OUTOFMEMORY,
       "CreateRootSignature failed (0x8007000E)"},
      {"pipeline", "CreateComputePipelineState", {kSupport1, kSupport2}, false, E_OUTOFMEMORY,
       "CreateComputePipelineState failed (0x8007000E)"},
      {"heap", "CreateDescriptorHeap", {kSupport1, kSupport2}, false, E_OUTOFMEMORY,
       "CreateDescriptorHeap failed (0x8007000E)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.failures.clear();
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = c.support;
    if (c.failing) world.failures[c.failing] = E_OUTOFMEMORY;
    auto* source = Texture(Fp16(64, 32, {}), c.foreign_source ? other : nullptr);
    auto* destination = Texture(Fp16(32, 16, kUav));
    // Taken after both textures exist, so a difference later can come only from objects the helper
    // made and did not release.
    const int live = world.live;
    const ULONG source_refs = source->refs();
    Resample2xHelper helper;
    EXPECT_EQ(helper.InitializeDownsample(device, source, destination), c.result);
    EXPECT_STREQ(helper.status(), c.status);
    EXPECT_FALSE(helper.ready());
    EXPECT_EQ(world.live, live);  // whatever was created is gone again
    EXPECT_EQ(source->refs(), source_refs);
    // Cleared, the same object builds.
    world.failures.clear();
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kSupport1, kSupport2};
    // The foreign source still belongs to the other device after the failures are cleared, so a
    // second try would be refused again and the row stops here.
    if (!c.foreign_source) {
      EXPECT_EQ(helper.InitializeDownsample(device, source, destination), S_OK);
      EXPECT_STREQ(helper.status(), "ready: 64x32 -> 32x16");
    }
  }
}

// 0x800704DF wraps the Win32 error for something already initialized. The second pair of textures
// is valid, so repetition is the only ground for the refusal. The status text then speaks of a
// failure while the first build stays usable, as the recording at the end shows.
TEST_F(ResampleFakeTest, SecondInitializeIsRefusedAndTheHelperKeepsWorking) {
  Resample2xHelper helper;
  ReadyDownsampler(&helper, 8, 8);
  world.Clear();
  EXPECT_EQ(helper.InitializeDownsample(device, Texture(Fp16(16, 16, {})), Texture(Fp16(8, 8, kUav))),
            static_cast<HRESULT>(0x800704DF));
  EXPECT_STREQ(helper.status(), "Initialize called more than once failed (0x800704DF)");
  EXPECT_TRUE(world.calls.empty());
  EXPECT_EQ(helper.RecordDownsample(List(D3D12_COMMAND_LIST_TYPE_DIRECT), 0.5f), S_OK);
}

TEST_F(ResampleFakeTest, RecordDownsampleStrengthRulesAndSequence) {
  Resample2xHelper helper;
  auto* destination = ReadyDownsampler(&helper, 2000, 1000);
  ID3D12GraphicsCommandList* list = List(D3D12_COMMAND_LIST_TYPE_COMPUTE);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Finite strengths are clamped to 0..1, so 3.0 is recorded as 1.0 and -1.0 as 0.0. NaN and both
  // infinities are refused instead of clamped, before the list is even asked for its type. None of
  // this touches the status text.
  struct Case {
    float strength;
    HRESULT result;
    float recorded;
  } cases[] = {{0.4f, S_OK, 0.4f}, {3.0f, S_OK, 1.0f},     {-1.0f, S_OK, 0.0f},
               {1.0f, S_OK, 1.0f}, {nan, E_INVALIDARG, 0}, {inf, E_INVALIDARG, 0},
               {-inf, E_INVALIDARG, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    world.Clear();
    EXPECT_EQ(helper.RecordDownsample(list, c.strength), c.result);
    EXPECT_STREQ(helper.status(), "ready: 4000x2000 -> 2000x1000");
    if (c.result != S_OK) {
      EXPECT_TRUE(world.calls.empty());  // nothing asked of the list, nothing recorded
      continue;
    }
    // The order matters to Direct3D 12. Setting a root signature drops earlier root arguments, so
    // it precedes the table and the constants, and the heap must be set before a table that points
    // into it. The two queries come first so that a refused list gets no state. The one barrier
    // appears as two records, the call and its content.
    EXPECT_EQ(world.Methods(),
              (std::vector<std::string>{"GetType", "GetDevice", "SetPipelineState", "SetComputeRootSignature",
                                        "SetDescriptorHeaps", "SetComputeRootDescriptorTable",
                                        "SetComputeRoot32BitConstants", "Dispatch", "ResourceBarrier", "Barrier"}));
    EXPECT_EQ(CallsOf("SetPipelineState")[0]->args[0], qvnfake::Id(helper.pipeline()));
    EXPECT_EQ(CallsOf("SetComputeRootSignature")[0]->args[0], qvnfake::Id(helper.root_signature()));
    EXPECT_EQ(CallsOf("SetDescriptorHeaps")[0]->args.back(), qvnfake::Id(helper.descriptor_heap()));
    EXPECT_EQ(CallsOf("SetComputeRootDescriptorTable")[0]->args, (std::vector<uint64_t>{0, helper.table().ptr}));
    const auto* constants = CallsOf("SetComputeRoot32BitConstants")[0];
    // The arguments are root parameter 1, eight 32-bit values and offset 0, hence 32 bytes. The
    // first 16 hold the source and destination sizes as integers; the other 16 hold the strength
    // and three zeros as floats.
    EXPECT_EQ(constants->args, (std::vector<uint64_t>{1, 8, 0}));
    ASSERT_EQ(constants->bytes.size(), 32u);
    uint32_t u[4];
    float f[4];
    std::memcpy(u, constants->bytes.data(), 16);
    std::memcpy(f, constants->bytes.data() + 16, 16);
    EXPECT_EQ(std::vector<uint32_t>(u, u + 4), (std::vector<uint32_t>{4000, 2000, 2000, 1000}));
    EXPECT_EQ(f[0], c.recorded);
    // Negative zero compares equal to 0.0f, so the check above would miss it. The sign bit shows
    // that -1.0 is clamped to a positive zero.
    EXPECT_FALSE(std::signbit(f[0]));
    EXPECT_EQ(f[1], 0.0f);
    EXPECT_EQ(f[2], 0.0f);
    EXPECT_EQ(f[3], 0.0f);
    // The group counts are the destination size divided by 8: 2000 / 8 = 250 and 1000 / 8 = 125.
    EXPECT_EQ(CallsOf("Dispatch")[0]->args, (std::vector<uint64_t>{250, 125, 1}));
    EXPECT_EQ(CallsOf("Barrier")[0]->args,
              (std::vector<uint64_t>{D3D12_RESOURCE_BARRIER_TYPE_UAV, qvnfake::Id(destination), 0, 0, 0, 0}));
  }
}

TEST_F(ResampleFakeTest, RecordUpsampleOverTheWhole8KDestination) {
  Resample2xHelper helper;
  auto* destination = Texture(Fp16(7680, 4320, kUav));
  ASSERT_EQ(helper.InitializeUpsample(device, Texture(Fp16(3840, 2160, {})), destination), S_OK);
  world.Clear();
  EXPECT_EQ(helper.RecordUpsample(List(D3D12_COMMAND_LIST_TYPE_DIRECT)), S_OK);
  const auto* constants = CallsOf("SetComputeRoot32BitConstants")[0];
  // The upsampler takes no strength, so it sends only the four sizes: 4 values, 16 bytes. Its
  // groups follow the same division by 8, with 7680 / 8 = 960 and 4320 / 8 = 540.
  EXPECT_EQ(constants->args, (std::vector<uint64_t>{1, 4, 0}));
  uint32_t u[4];
  ASSERT_EQ(constants->bytes.size(), 16u);
  std::memcpy(u, constants->bytes.data(), 16);
  EXPECT_EQ(std::vector<uint32_t>(u, u + 4), (std::vector<uint32_t>{3840, 2160, 7680, 4320}));
  EXPECT_EQ(CallsOf("Dispatch")[0]->args, (std::vector<uint64_t>{960, 540, 1}));
  EXPECT_EQ(CallsOf("Barrier")[0]->args[1], qvnfake::Id(destination));
}

TEST_F(ResampleFakeTest, RecordRefusesWrongListsDevicesAndModes) {
  Resample2xHelper down, up;
  ReadyDownsampler(&down, 8, 4);
  ASSERT_EQ(up.InitializeUpsample(device, Texture(Fp16(3840, 2160, {})), Texture(Fp16(7680, 4320, kUav))), S_OK);
  other_device = new qvnfake::FakeDevice(&world);
  ID3D12GraphicsCommandList* direct = List(D3D12_COMMAND_LIST_TYPE_DIRECT);

  // A helper that was never initialized refuses both calls with the not-ready code and keeps its
  // first status text, so recording does not report through status().
  Resample2xHelper empty;
  EXPECT_EQ(empty.RecordDownsample(direct, 0.5f), static_cast<HRESULT>(0x80070015));
  EXPECT_EQ(empty.RecordUpsample(direct), static_cast<HRESULT>(0x80070015));
  EXPECT_STREQ(empty.status(), "not initialized");

  // Direct and compute lists are accepted in the tests above; bundles and copy lists are not. When
  // the list cannot name its device, the code from GetDevice comes back as it is and is not turned
  // into E_INVALIDARG.
  struct Case {
    const char* what;
    ID3D12GraphicsCommandList* list;
    const char* failing;
    HRESULT result;
  } cases[] = {
      {"no list", nullptr, nullptr, E_INVALIDARG},
      {"bundle", List(D3D12_COMMAND_LIST_TYPE_BUNDLE), nullptr, E_INVALIDARG},
      {"copy list", List(D3D12_COMMAND_LIST_TYPE_COPY), nullptr, E_INVALIDARG},
      {"list of another device", List(D3D12_COMMAND_LIST_TYPE_DIRECT, other_device), nullptr, E_INVALIDARG},
      {"GetDevice fails", direct, "CommandList.GetDevice", static_cast<HRESULT>(0x887A0005)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.failures.clear();
    if (c.failing) world.failures[c.failing] = static_cast<HRESULT>(0x887A0005);
    // Clear runs after the failure is set, and the last row still expects that failure to strike.
    // It empties the recorded calls and leaves the planned failures alone, which is why those are
    // cleared separately.
    world.Clear();
    EXPECT_EQ(down.RecordDownsample(c.list, 0.5f), c.result);
    EXPECT_EQ(up.RecordUpsample(c.list), c.result);
    EXPECT_TRUE(CallsOf("SetPipelineState").empty());
    EXPECT_TRUE(CallsOf("Dispatch").empty());
  }
  world.failures.clear();
  // Each resampler records only in the mode it was built for.
  world.Clear();
  // The wrong mode is noticed before the list is touched: not even GetType is recorded, though the
  // list itself would be accepted.
  EXPECT_EQ(down.RecordUpsample(direct), E_INVALIDARG);
  EXPECT_EQ(up.RecordDownsample(direct, 0.5f), E_INVALIDARG);
  EXPECT_TRUE(world.calls.empty());
  EXPECT_STREQ(down.status(), "ready: 16x8 -> 8x4");
  EXPECT_STREQ(up.status(), "ready: 3840x2160 -> 7680x4320");

  // A list that faults while recording: the fault is contained and reported.
  world.raises["Dispatch"] = true;
  // Dispatch returns nothing, so E_FAIL is the helper's own answer to the fault. The state calls
  // that come before Dispatch have already reached the list by then.
  EXPECT_EQ(down.RecordDownsample(direct, 0.5f), E_FAIL);
}

}  // namespace
}  // namespace qvn
