// Material Lab's helper on the recording fake Direct3D 12 and the compiler seam: the resource and
// depth contracts with the view formats, what a successful Initialize builds (program, heap, the
// three views, references), the stage texts of each refusal in their order, and what Record puts
// on a command list: the clamped constants, the dispatch and barrier, and the lists, devices and
// parameters it refuses without recording anything.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpu/material_lab/material_lab_helper.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/fake_d3d12/fake_d3d12.h"

namespace qvn {
namespace {

// Support masks the fake device reports for a format: kLoad goes in the first word of a
// format_support entry, kTypedStore in the second. The refusal cases take single bits away: 0x20
// alone in the first word is refused for missing shader load, and 0x40 alone in the second for
// missing typed stores.
constexpr uint32_t kLoad = 0x20 | 0x100;  // Texture2D, shader load
constexpr uint32_t kTypedStore = 0x80;
constexpr D3D12_RESOURCE_FLAGS kUav = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
constexpr D3D12_RESOURCE_FLAGS kDeny = D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE;
// What the helper returns when a format query succeeds but lacks a needed bit. A query that itself
// fails passes on its own code instead.
constexpr HRESULT kUnsupported = static_cast<HRESULT>(0x887A0004);

// One call into the compiler seam. The source is copied out of the caller's buffer, so it can
// still be compared after Initialize has returned.
struct CompileRecord {
  std::string source_name, entry, target, text;
};
// RecordingCompile is a free function with no context argument, so these globals carry its world,
// its log and its failure switch. SetUp resets all three before each test.
qvnfake::D3D12World* g_world = nullptr;
std::vector<CompileRecord> g_compiles;
const char* g_failing_target = nullptr;  // a target whose compilation fails

// Stands in for the compiler: it logs the call and hands back a blob holding just the bytes of the
// entry name. Logging comes before the checks, so a refused compile still shows up in g_compiles.
HRESULT WINAPI RecordingCompile(const void* source, SIZE_T length, const char* name, const void*, void*,
                                const char* entry, const char* target, UINT flags1, UINT flags2, ID3D10Blob** code,
                                ID3D10Blob** errors) {
  // The source is taken by pointer and length, so it need not end in a null character; name, entry
  // and target must not be null.
  g_compiles.push_back({name, entry, target, std::string(static_cast<const char*>(source), length)});
  *errors = nullptr;
  // Other flags fail the compile, so every test that expects a successful Initialize also pins the
  // exact flags the helper passes.
  if (flags1 != 0x48800 || flags2 != 0) return E_FAIL;
  // On a failure *code stays unwritten and *errors is null, so the expected status texts hold a
  // stage name and a code, with no compiler message.
  if (g_failing_target && std::strcmp(target, g_failing_target) == 0) return static_cast<HRESULT>(0x80004005);
  *code = new qvnfake::FakeBlob(g_world, std::vector<uint8_t>(entry, entry + std::strlen(entry)));
  return S_OK;
}

// A description with one slice, one mip and one sample, so that a refusal row can break a single
// rule by changing a single argument or member.
D3D12_RESOURCE_DESC Tex(UINT64 width, UINT height, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags = {}) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = width;
  d.Height = height;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = format;
  d.SampleDesc.Count = 1;
  d.Flags = flags;
  return d;
}
// The width stays 64-bit as in the D3D12 description, which lets a row pass 0x100000000 without it
// being cut to zero.
D3D12_RESOURCE_DESC Fp16(UINT64 w, UINT h, D3D12_RESOURCE_FLAGS flags = {}) {
  return Tex(w, h, DXGI_FORMAT_R16G16B16A16_FLOAT, flags);
}

// Finite values that Record accepts; members not named here stay zero. The refusal test starts
// from these and spoils one float at a time.
MaterialLabParameters Neutral() {
  MaterialLabParameters p{};
  p.DiffusionRadius = 1.0f;
  p.HighlightPivot = 1.0f;
  p.LumaSaturation = 1.0f;
  p.RangeHigh = 4.0f;
  p.EdgeProtection = 1.0f;
  return p;
}

// Owns the fake world and what a test creates in it: Texture and List register their objects,
// TearDown releases them and then counts what is left. Helpers are locals of the test bodies, so
// their references are gone by then. The members are public because the arrange lambdas reach them
// through a MaterialLabFakeTest pointer, which protected access from a derived test class would
// not allow.
class MaterialLabFakeTest : public testing::Test {
 public:
  // Every test starts with full format support and no failing target, so it only has to take away
  // what it wants missing.
  void SetUp() override {
    g_world = &world;
    g_compiles.clear();
    g_failing_target = nullptr;
    seam.compile = RecordingCompile;
    // Passed by address, which is why seam is a fixture member; TearDown sets null again before
    // the fixture is destroyed.
    SetShaderCompilerSeamForTesting(&seam);
    device = new qvnfake::FakeDevice(&world);
    SupportAll();
  }
  void TearDown() override {
    for (ID3D12Resource* r : resources) r->Release();
    for (ID3D12GraphicsCommandList* l : lists) l->Release();
    if (other_device) other_device->Release();
    device->Release();
    // Read only after the fixture has given up all its own references, so an object that a helper
    // failed to release shows up here as a non-zero count.
    EXPECT_EQ(world.live, 0);
    SetShaderCompilerSeamForTesting(nullptr);
    g_world = nullptr;
  }
  // Rebuilds the table from empty, which also undoes what an earlier case erased or weakened.
  // Entries are keyed by the format of the view, so R32_TYPELESS has none and R32_FLOAT has. The
  // depth formats get no typed store because depth is only read.
  void SupportAll() {
    world.format_support.clear();
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kLoad, kTypedStore};
    for (DXGI_FORMAT f : {DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R24_UNORM_X8_TYPELESS,
                          DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16_FLOAT})
      world.format_support[f] = {kLoad, 0};
  }
  // A null owner means the fixture's own device. The fixture holds the creation reference until
  // TearDown, so a test must not release what it gets.
  qvnfake::FakeResource* Texture(const D3D12_RESOURCE_DESC& desc, ID3D12Device* owner = nullptr) {
    // The last argument differs for each resource of a test: 0x900000 for the first, 0x901000 for
    // the second.
    auto* r = new qvnfake::FakeResource(&world, owner ? owner : device, desc, 0x900000 + resources.size() * 0x1000);
    resources.push_back(r);
    return r;
  }
  ID3D12GraphicsCommandList* List(D3D12_COMMAND_LIST_TYPE type, ID3D12Device* owner = nullptr) {
    auto* l = new qvnfake::FakeCommandList(&world, owner ? owner : device, type);
    lists.push_back(l);
    return l;
  }
  // Returns the matching calls in the order they were made. The pointers lead into world.calls, so
  // read them before the log is cleared or more calls are recorded.
  std::vector<const qvnfake::D3D12Call*> CallsOf(const char* method) const {
    std::vector<const qvnfake::D3D12Call*> out;
    for (const qvnfake::D3D12Call& c : world.calls)
      if (c.method == method) out.push_back(&c);
    return out;
  }

  qvnfake::D3D12World world;
  qvnfake::FakeDevice* device = nullptr;
  // Null unless a test needs objects of a second device; TearDown releases it if set.
  qvnfake::FakeDevice* other_device = nullptr;
  ShaderCompilerSeam seam;
  std::vector<ID3D12Resource*> resources;
  std::vector<ID3D12GraphicsCommandList*> lists;
};

// Each row runs Initialize on a fresh helper and compares the code, the status text and, on
// success, the view written for the depth slot.
TEST_F(MaterialLabFakeTest, ResourceAndDepthContractsWithTheViewFormats) {
  // The status is the stage name followed by the code in hexadecimal; 0x80070057 is E_INVALIDARG.
  const char* kFp16 = "same-size FP16 resource contract failed (0x80070057)";
  const char* kDepth = "depth resource contract failed (0x80070057)";
  const char* kWith = "ready: 64x32, depth=yes";
  // Three descriptions that Tex cannot make by argument, each with one count raised above one.
  D3D12_RESOURCE_DESC mips = Tex(64, 32, DXGI_FORMAT_R32_TYPELESS);
  mips.MipLevels = 2;
  D3D12_RESOURCE_DESC msaa = Tex(64, 32, DXGI_FORMAT_R32_FLOAT);
  msaa.SampleDesc.Count = 4;
  D3D12_RESOURCE_DESC slices = Fp16(64, 32);
  slices.DepthOrArraySize = 2;
  struct Case {
    const char* what;
    D3D12_RESOURCE_DESC source, destination;
    bool with_depth;
    D3D12_RESOURCE_DESC depth;
    HRESULT result;
    const char* status;
    // In the row without depth this is the format of the null view that still fills the slot.
    // Refused rows hold 0, which is not read.
    uint32_t view;  // the depth view format written
  } cases[] = {
      {"R32_TYPELESS read as R32_FLOAT", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_R32_TYPELESS),
       S_OK, kWith, DXGI_FORMAT_R32_FLOAT},
      {"R32_FLOAT", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_R32_FLOAT), S_OK, kWith,
       DXGI_FORMAT_R32_FLOAT},
      {"R32G8X24_TYPELESS", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_R32G8X24_TYPELESS), S_OK,
       kWith, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS},
      {"R24G8_TYPELESS", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_R24G8_TYPELESS), S_OK, kWith,
       DXGI_FORMAT_R24_UNORM_X8_TYPELESS},
      {"R16_TYPELESS", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_R16_TYPELESS), S_OK, kWith,
       DXGI_FORMAT_R16_UNORM},
      {"R16_UNORM", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_R16_UNORM), S_OK, kWith,
       DXGI_FORMAT_R16_UNORM},
      {"R16_FLOAT", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_R16_FLOAT), S_OK, kWith,
       DXGI_FORMAT_R16_FLOAT},
      {"no depth", Fp16(64, 32), Fp16(64, 32, kUav), false, {}, S_OK, "ready: 64x32, depth=no", DXGI_FORMAT_R32_FLOAT},
      {"odd size", Fp16(13, 7), Fp16(13, 7, kUav), true, Tex(13, 7, DXGI_FORMAT_R32_FLOAT), S_OK,
       "ready: 13x7, depth=yes", DXGI_FORMAT_R32_FLOAT},
      {"D32_FLOAT", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_D32_FLOAT), E_INVALIDARG, kDepth, 0},
      {"D24_UNORM_S8_UINT", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_D24_UNORM_S8_UINT),
       E_INVALIDARG, kDepth, 0},
      {"D16_UNORM", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 32, DXGI_FORMAT_D16_UNORM), E_INVALIDARG, kDepth, 0},
      {"colour format as depth", Fp16(64, 32), Fp16(64, 32, kUav), true, Fp16(64, 32), E_INVALIDARG, kDepth, 0},
      {"depth of another width", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(63, 32, DXGI_FORMAT_R32_FLOAT),
       E_INVALIDARG, kDepth, 0},
      {"depth of another height", Fp16(64, 32), Fp16(64, 32, kUav), true, Tex(64, 33, DXGI_FORMAT_R32_FLOAT),
       E_INVALIDARG, kDepth, 0},
      {"depth with two mips", Fp16(64, 32), Fp16(64, 32, kUav), true, mips, E_INVALIDARG, kDepth, 0},
      {"multisampled depth", Fp16(64, 32), Fp16(64, 32, kUav), true, msaa, E_INVALIDARG, kDepth, 0},
      {"depth denies shader resources", Fp16(64, 32), Fp16(64, 32, kUav), true,
       Tex(64, 32, DXGI_FORMAT_R32_TYPELESS, kDeny), E_INVALIDARG, kDepth, 0},
      {"sizes differ", Fp16(64, 32), Fp16(32, 32, kUav), false, {}, E_INVALIDARG, kFp16, 0},
      {"destination without unordered access", Fp16(64, 32), Fp16(64, 32), false, {}, E_INVALIDARG, kFp16, 0},
      {"source denies shader resources", Fp16(64, 32, kDeny), Fp16(64, 32, kUav), false, {}, E_INVALIDARG, kFp16, 0},
      {"8-bit source", Tex(64, 32, DXGI_FORMAT_R8G8B8A8_UNORM), Fp16(64, 32, kUav), false, {}, E_INVALIDARG, kFp16, 0},
      {"two slices", slices, Fp16(64, 32, kUav), false, {}, E_INVALIDARG, kFp16, 0},
      {"width beyond 32 bits", Fp16(0x100000000ull, 2), Fp16(0x100000000ull, 2, kUav), false, {}, E_INVALIDARG, kFp16, 0},
      // The colour contract is checked before the depth.
      {"both contracts broken", Fp16(64, 32), Fp16(64, 32), true, Tex(64, 32, DXGI_FORMAT_D32_FLOAT), E_INVALIDARG,
       kFp16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both logs are emptied for each row, so the checks for no compile and no heap speak for this
    // row alone.
    world.Clear();
    g_compiles.clear();
    MaterialLabHelper helper;
    ID3D12Resource* depth = c.with_depth ? Texture(c.depth) : nullptr;
    EXPECT_EQ(helper.Initialize(device, Texture(c.source), depth, Texture(c.destination)), c.result);
    EXPECT_STREQ(helper.status(), c.status);
    EXPECT_EQ(helper.ready(), c.result == S_OK);
    // A broken contract must be found before any work is done: nothing compiled and no heap
    // created.
    if (c.result != S_OK) {
      EXPECT_TRUE(g_compiles.empty());
      EXPECT_TRUE(CallsOf("CreateDescriptorHeap").empty());
      continue;
    }
    // The accessor answers 0 without depth although a view in R32_FLOAT is still written, so the
    // two values differ in that row.
    EXPECT_EQ(helper.depth_view_format(), c.with_depth ? c.view : 0u);
    const auto srvs = CallsOf("CreateShaderResourceView");
    // The second view belongs to the depth slot and is written with or without a depth texture.
    // The count is asserted because srvs[1] is read next.
    ASSERT_EQ(srvs.size(), 2u);
    EXPECT_EQ(srvs[1]->args[0], qvnfake::Id(depth));  // no resource without depth
    EXPECT_EQ(srvs[1]->args[1], c.view);
  }
}

// Covers a null device, source or destination and one resource in two roles. The argument check
// comes before the contracts: with `a` as both source and depth, the FP16 depth would also break
// the depth contract, yet the status names the arguments. A null depth is not among the cases
// because it is a valid way to run.
TEST_F(MaterialLabFakeTest, MissingOrSharedResourcesAreArgumentFailures) {
  ID3D12Resource* a = Texture(Fp16(16, 16));
  ID3D12Resource* b = Texture(Fp16(16, 16, kUav));
  ID3D12Resource* z = Texture(Tex(16, 16, DXGI_FORMAT_R32_FLOAT));
  struct Case {
    ID3D12Device* device;
    ID3D12Resource *source, *depth, *destination;
  } cases[] = {{nullptr, a, z, b}, {device, nullptr, z, b}, {device, a, z, nullptr},
               {device, a, z, a},  {device, a, a, b},       {device, a, b, b}};
  for (const Case& c : cases) {
    MaterialLabHelper helper;
    EXPECT_EQ(helper.Initialize(c.device, c.source, c.depth, c.destination), E_INVALIDARG);
    EXPECT_STREQ(helper.status(), "resource arguments failed (0x80070057)");
  }
}

// Follows one helper through its life: build, Release, a second build without depth, and
// destruction while still initialised.
TEST_F(MaterialLabFakeTest, InitializeBuildsTheProgramHeapAndViewsAndHoldsItsReferences) {
  auto* source = Texture(Fp16(64, 32));
  auto* depth = Texture(Tex(64, 32, DXGI_FORMAT_R32_TYPELESS));
  auto* destination = Texture(Fp16(64, 32, kUav));
  // Taken before the helper exists, so the increase checked later is the helper's own share,
  // whatever the fakes already hold.
  const ULONG device_refs = device->refs(), source_refs = source->refs(), depth_refs = depth->refs(),
              destination_refs = destination->refs();
  {
    MaterialLabHelper helper;
    EXPECT_STREQ(helper.status(), "not initialized");
    ASSERT_EQ(helper.Initialize(device, source, depth, destination), S_OK);
    // The same source text is compiled twice, once for the shader and once for the root signature.
    // For a rootsig target the entry is the name of a macro in the source, not of a function.
    ASSERT_EQ(g_compiles.size(), 2u);
    EXPECT_EQ(g_compiles[0].source_name, "fp16-material-lab.hlsl");
    EXPECT_EQ(g_compiles[0].entry, "MaterialLab");
    EXPECT_EQ(g_compiles[0].target, "cs_5_1");
    EXPECT_EQ(g_compiles[1].entry, "MATERIAL_LAB_ROOT_SIGNATURE");
    EXPECT_EQ(g_compiles[1].target, "rootsig_1_0");
    EXPECT_EQ(g_compiles[0].text, g_compiles[1].text);
    EXPECT_NE(g_compiles[0].text.find("void MaterialLab("), std::string::npos);
    EXPECT_NE(g_compiles[0].text.find("#define MATERIAL_LAB_ROOT_SIGNATURE"), std::string::npos);

    const auto heaps = CallsOf("CreateDescriptorHeap");
    ASSERT_EQ(heaps.size(), 1u);
    // Three descriptors, one each for source, depth and destination. The heap must be shader
    // visible because Record binds a table from it.
    EXPECT_EQ(heaps[0]->args, (std::vector<uint64_t>{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 3,
                                                     D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE}));
    auto* heap = static_cast<qvnfake::FakeDescriptorHeap*>(helper.descriptor_heap());
    const auto srvs = CallsOf("CreateShaderResourceView");
    const auto uavs = CallsOf("CreateUnorderedAccessView");
    ASSERT_EQ(srvs.size(), 2u);
    ASSERT_EQ(uavs.size(), 1u);
    // The views lie 32 bytes apart in the order source, depth, destination, at offsets 0, 32 and
    // 64. The typeless depth texture gets a typed view, R32_FLOAT, since a shader-resource view
    // cannot be typeless.
    EXPECT_EQ(srvs[0]->args,
              (std::vector<uint64_t>{qvnfake::Id(source), DXGI_FORMAT_R16G16B16A16_FLOAT, heap->cpu_start}));
    EXPECT_EQ(srvs[1]->args, (std::vector<uint64_t>{qvnfake::Id(depth), DXGI_FORMAT_R32_FLOAT, heap->cpu_start + 32}));
    EXPECT_EQ(uavs[0]->args, (std::vector<uint64_t>{qvnfake::Id(destination), DXGI_FORMAT_R16G16B16A16_FLOAT,
                                                    heap->cpu_start + 64}));
    // The table handle is the GPU address of the first slot; Record binds this same value.
    EXPECT_EQ(helper.table().ptr, heap->gpu_start);
    // Exactly one reference on each object: with none, a later Record could meet a destroyed
    // resource, and a second one would leak.
    EXPECT_EQ(device->refs(), device_refs + 1);
    EXPECT_EQ(source->refs(), source_refs + 1);
    EXPECT_EQ(depth->refs(), depth_refs + 1);
    EXPECT_EQ(destination->refs(), destination_refs + 1);

    // Release clears the table, the depth format and the references but leaves the last status
    // text, still starting with "ready". Ask ready(), not status(), whether a helper can be used.
    helper.Release();
    EXPECT_FALSE(helper.ready());
    EXPECT_EQ(helper.table().ptr, 0u);
    EXPECT_EQ(helper.depth_view_format(), 0u);
    EXPECT_STREQ(helper.status(), "ready: 64x32, depth=yes");
    EXPECT_EQ(depth->refs(), depth_refs);
    // Initialised again, now without depth; the destructor releases what it holds.
    ASSERT_EQ(helper.Initialize(device, source, nullptr, destination), S_OK);
    EXPECT_STREQ(helper.status(), "ready: 64x32, depth=no");
  }
  // The closing brace ran the destructor on an initialised helper. Depth is not checked again,
  // since Release gave it back and the second Initialize was not given it.
  EXPECT_EQ(device->refs(), device_refs);
  EXPECT_EQ(source->refs(), source_refs);
  EXPECT_EQ(destination->refs(), destination_refs);
}

// The rows follow the stages of Initialize: device identity, FP16 load, FP16 store, depth load,
// the two compiles, root signature, pipeline, heap. Rows with two causes fix the order. In
// "identity before formats", for example, no format is supported at all, yet the status must name
// the identity.
TEST_F(MaterialLabFakeTest, RefusalsNameTheirStageInOrderAndLeaveAnEmptyHelper) {
  other_device = new qvnfake::FakeDevice(&world);
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and take the fixture as their
    // argument. Null changes nothing.
    void (*arrange)(MaterialLabFakeTest*);
    // The depth texture is created on other_device. The retry below then goes without depth,
    // because that texture would fail the identity check again.
    bool foreign_depth;
    HRESULT result;
    const char* status;
  } cases[] = {
      {"a depth of another device", nullptr, true, E_INVALIDARG, "resource device identity failed (0x80070057)"},
      {"identity before formats",
       [](MaterialLabFakeTest* t) { t->world.format_support.clear(); }, true, E_INVALIDARG,
       "resource device identity failed (0x80070057)"},
      {"no FP16 shader load",
       [](MaterialLabFakeTest* t) { t->world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {0x20, kTypedStore}; },
       false, kUnsupported, "FP16 shader-load support failed (0x887A0004)"},
      {"FP16 shader load before typed stores",
       [](MaterialLabFakeTest* t) { t->world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {0, 0}; }, false,
       kUnsupported, "FP16 shader-load support failed (0x887A0004)"},
      {"no FP16 typed stores",
       [](MaterialLabFakeTest* t) { t->world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kLoad, 0x40}; }, false,
       kUnsupported, "FP16 typed-UAV support failed (0x887A0004)"},
      {"typed stores before the depth format",
       [](MaterialLabFakeTest* t) {
         t->world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kLoad, 0};
         // The depth texture is R32_TYPELESS, but support is asked for the format it is viewed in,
         // so erasing R32_FLOAT is what removes it.
         t->world.format_support.erase(DXGI_FORMAT_R32_FLOAT);
       },
       false, kUnsupported, "FP16 typed-UAV support failed (0x887A0004)"},
      {"no depth shader load", [](MaterialLabFakeTest* t) { t->world.format_support.erase(DXGI_FORMAT_R32_FLOAT); },
       false, kUnsupported, "depth shader-load support failed (0x887A0004)"},
      {"program compile", [](MaterialLabFakeTest*) { g_failing_target = "cs_5_1"; }, false, E_FAIL,
       "compile compute shader failed (0x80004005)"},
      {"root signature compile", [](MaterialLabFakeTest*) { g_failing_target = "rootsig_1_0"; }, false, E_FAIL,
       "compile root signature failed (0x80004005)"},
      {"CreateRootSignature", [](MaterialLabFakeTest* t) { t->world.failures["CreateRootSignature"] = E_OUTOFMEMORY; },
       false, E_OUTOFMEMORY, "CreateRootSignature failed (0x8007000E)"},
      {"pipeline",
       [](MaterialLabFakeTest* t) { t->world.failures["CreateComputePipelineState"] = E_OUTOFMEMORY; }, false,
       E_OUTOFMEMORY, "CreateComputePipelineState failed (0x8007000E)"},
      {"heap", [](MaterialLabFakeTest* t) { t->world.failures["CreateDescriptorHeap"] = E_OUTOFMEMORY; }, false,
       E_OUTOFMEMORY, "CreateDescriptorHeap failed (0x8007000E)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The failures, the failing target and the format table outlive a row, so they are reset
    // first; after arrange, the reset would wipe out the row's own setup.
    world.failures.clear();
    g_failing_target = nullptr;
    SupportAll();
    if (c.arrange) c.arrange(this);
    auto* source = Texture(Fp16(24, 8));
    auto* depth = Texture(Tex(24, 8, DXGI_FORMAT_R32_TYPELESS), c.foreign_depth ? other_device : nullptr);
    auto* destination = Texture(Fp16(24, 8, kUav));
    // Counted once the textures exist and before Initialize runs. Equality afterwards shows that a
    // late failure, such as the heap's, also released the root signature and pipeline created
    // before it.
    const int live = world.live;
    const ULONG depth_refs = depth->refs();
    MaterialLabHelper helper;
    EXPECT_EQ(helper.Initialize(device, source, depth, destination), c.result);
    EXPECT_STREQ(helper.status(), c.status);
    EXPECT_FALSE(helper.ready());
    EXPECT_EQ(world.live, live);
    EXPECT_EQ(depth->refs(), depth_refs);
    // After a refusal the helper answers like one never initialised. Record replaces the status
    // with its own text, so the reason for the failed Initialize has to be read before this call.
    EXPECT_EQ(helper.Record(List(D3D12_COMMAND_LIST_TYPE_DIRECT), Neutral()), static_cast<HRESULT>(0x80070015));
    EXPECT_STREQ(helper.status(), "Record before Initialize failed (0x80070015)");
    // The same object builds once the cause is gone (the owner's retry without depth included).
    world.failures.clear();
    g_failing_target = nullptr;
    SupportAll();
    // A failed attempt must not count as the one Initialize an object is allowed; only a success
    // blocks the next one.
    EXPECT_EQ(helper.Initialize(device, source, c.foreign_depth ? nullptr : depth, destination), S_OK);
  }
  // A failing format query is met first by the shader-load check, which answers the query's code.
  world.failures["CheckFeatureSupport"] = static_cast<HRESULT>(0x887A0005);
  MaterialLabHelper helper;
  // The last row restored the format table, so the failing query is the only cause left, and its
  // code comes back instead of kUnsupported.
  EXPECT_EQ(helper.Initialize(device, Texture(Fp16(8, 8)), nullptr, Texture(Fp16(8, 8, kUav))),
            static_cast<HRESULT>(0x887A0005));
  EXPECT_STREQ(helper.status(), "FP16 shader-load support failed (0x887A0005)");
}

// A second Initialize must change nothing but the status text: the program, views and references
// of the first one stay in use, which the final Record shows.
TEST_F(MaterialLabFakeTest, SecondInitializeIsRefusedAndTheHelperKeepsWorking) {
  MaterialLabHelper helper;
  ASSERT_EQ(helper.Initialize(device, Texture(Fp16(8, 8)), nullptr, Texture(Fp16(8, 8, kUav))), S_OK);
  world.Clear();
  EXPECT_EQ(helper.Initialize(device, Texture(Fp16(8, 8)), nullptr, Texture(Fp16(8, 8, kUav))),
            static_cast<HRESULT>(0x800704DF));
  EXPECT_STREQ(helper.status(), "Initialize called more than once failed (0x800704DF)");
  // The refusal comes before any recorded call on the device or the new textures.
  EXPECT_TRUE(world.calls.empty());
  EXPECT_EQ(helper.Record(List(D3D12_COMMAND_LIST_TYPE_DIRECT), Neutral()), S_OK);
}

// Runs three parameter sets with and without depth on one compute list, first comparing the whole
// call sequence and then the arguments of each call.
TEST_F(MaterialLabFakeTest, RecordClampsTheConstantsAndRecordsOneDispatch) {
  auto* destination = Texture(Fp16(13, 7, kUav));
  ID3D12GraphicsCommandList* list = List(D3D12_COMMAND_LIST_TYPE_COMPUTE);
  struct Case {
    const char* what;
    MaterialLabParameters given;
    // The given floats after clamping. Together the rows show the limits: 0.5 to 3 for the second,
    // 0.01 to 64 for the sixth, 0 to 2 for the seventh, 0.25 to 64 for the ninth, and 0 to 1 for
    // the other six.
    float recorded[10];
    // The flag is reduced to 0 or 1, so a given 200 is recorded as 1.
    uint32_t inverted;
  } cases[] = {
      {"inside the ranges", {0.5f, 2.5f, 0.3f, 0.4f, 0.6f, 2.0f, 1.5f, 0.7f, 8.0f, 0.2f, 0},
       {0.5f, 2.5f, 0.3f, 0.4f, 0.6f, 2.0f, 1.5f, 0.7f, 8.0f, 0.2f}, 0},
      {"below", {-1.0f, 0.1f, -2.0f, -3.0f, -4.0f, 0.0f, -5.0f, -6.0f, 0.0f, -7.0f, 1},
       {0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.01f, 0.0f, 0.0f, 0.25f, 0.0f}, 1},
      {"above", {2.0f, 10.0f, 3.0f, 4.0f, 5.0f, 100.0f, 2.5f, 6.0f, 1000.0f, 7.0f, 200},
       {1.0f, 3.0f, 1.0f, 1.0f, 1.0f, 64.0f, 2.0f, 1.0f, 64.0f, 1.0f}, 1},
  };
  for (bool with_depth : {true, false}) {
    MaterialLabHelper helper;
    ID3D12Resource* depth = with_depth ? Texture(Tex(13, 7, DXGI_FORMAT_R32_TYPELESS)) : nullptr;
    // Each depth mode needs its own helper, since an initialised one refuses another Initialize.
    ASSERT_EQ(helper.Initialize(device, Texture(Fp16(13, 7)), depth, destination), S_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_depth ? " with depth" : " without depth"));
      world.Clear();
      ASSERT_EQ(helper.Record(list, c.given), S_OK);
      EXPECT_STREQ(helper.status(), with_depth ? "recorded: 13x7, depth=yes" : "recorded: 13x7, depth=no");
      // The list is questioned before it is changed, so a refused list receives no commands. The
      // root signature comes before the table and constants that fill it, and the heap before the
      // table that points into it, as Direct3D 12 requires.
      EXPECT_EQ(world.Methods(),
                (std::vector<std::string>{"GetType", "GetDevice", "SetPipelineState", "SetComputeRootSignature",
                                          "SetDescriptorHeaps", "SetComputeRootDescriptorTable",
                                          "SetComputeRoot32BitConstants", "Dispatch", "ResourceBarrier", "Barrier"}));
      EXPECT_EQ(CallsOf("SetPipelineState")[0]->args[0], qvnfake::Id(helper.pipeline()));
      EXPECT_EQ(CallsOf("SetComputeRootSignature")[0]->args[0], qvnfake::Id(helper.root_signature()));
      EXPECT_EQ(CallsOf("SetDescriptorHeaps")[0]->args.back(), qvnfake::Id(helper.descriptor_heap()));
      EXPECT_EQ(CallsOf("SetComputeRootDescriptorTable")[0]->args, (std::vector<uint64_t>{0, helper.table().ptr}));
      const auto* constants = CallsOf("SetComputeRoot32BitConstants")[0];
      // Root parameter 1 gets 16 values of 32 bits from offset 0, which makes the 64 bytes
      // asserted next.
      EXPECT_EQ(constants->args, (std::vector<uint64_t>{1, 16, 0}));
      ASSERT_EQ(constants->bytes.size(), 64u);
      uint32_t u[4];
      float f[12];
      // The block is four unsigned integers (width, height, depth flag, inverted flag) followed by
      // twelve floats: the ten clamped parameters and two that must be zero.
      std::memcpy(u, constants->bytes.data(), 16);
      std::memcpy(f, constants->bytes.data() + 16, 48);
      EXPECT_EQ(std::vector<uint32_t>(u, u + 4),
                (std::vector<uint32_t>{13, 7, with_depth ? 1u : 0u, c.inverted}));
      EXPECT_EQ(std::vector<float>(f, f + 10), std::vector<float>(c.recorded, c.recorded + 10));
      EXPECT_EQ(f[10], 0.0f);
      EXPECT_EQ(f[11], 0.0f);
      // The group counts are rounded up: 13 is odd, so two equal groups cannot fit it exactly and
      // the second is partly outside the texture. Rounding down would leave the right edge
      // unwritten.
      EXPECT_EQ(CallsOf("Dispatch")[0]->args, (std::vector<uint64_t>{2, 1, 1}));
      // An unordered-access barrier on the destination, so that later commands on the list see the
      // finished writes. It is no transition: the texture stays in its unordered-access state.
      EXPECT_EQ(CallsOf("Barrier")[0]->args,
                (std::vector<uint64_t>{D3D12_RESOURCE_BARRIER_TYPE_UAV, qvnfake::Id(destination), 0, 0, 0, 0}));
    }
  }
}

// The checks run in this order: arguments, list type, the list's device query, device identity.
// All of them come before the first command.
TEST_F(MaterialLabFakeTest, RecordRefusalsNameTheirStageAndRecordNothing) {
  MaterialLabHelper helper;
  ASSERT_EQ(helper.Initialize(device, Texture(Fp16(16, 8)), Texture(Tex(16, 8, DXGI_FORMAT_R32_FLOAT)),
                              Texture(Fp16(16, 8, kUav))),
            S_OK);
  other_device = new qvnfake::FakeDevice(&world);
  ID3D12GraphicsCommandList* direct = List(D3D12_COMMAND_LIST_TYPE_DIRECT);

  // A NaN or an infinity in any of the ten floats.
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (int field = 0; field < 10; ++field)
    for (float value : bad) {
      SCOPED_TRACE(field);
      MaterialLabParameters p = Neutral();
      // Reaches the floats by position, which relies on the ten of them standing first in the
      // structure, ahead of the integer flag. Another float there would need the loop bound
      // raised.
      reinterpret_cast<float*>(&p)[field] = value;
      world.Clear();
      EXPECT_EQ(helper.Record(direct, p), E_INVALIDARG);
      EXPECT_STREQ(helper.status(), "Record arguments failed (0x80070057)");
      // Not even GetType is called, so the parameters are checked before the list is touched.
      EXPECT_TRUE(world.calls.empty());
    }

  struct Case {
    const char* what;
    ID3D12GraphicsCommandList* list;
    // A key of world.failures, or null to inject nothing. This one carries the CommandList prefix,
    // unlike the bare names used for the device's creation calls.
    const char* failing;
    HRESULT result;
    const char* status;
  } cases[] = {
      {"no list", nullptr, nullptr, E_INVALIDARG, "Record arguments failed (0x80070057)"},
      {"bundle", List(D3D12_COMMAND_LIST_TYPE_BUNDLE), nullptr, E_INVALIDARG, "command-list type failed (0x80070057)"},
      {"copy list", List(D3D12_COMMAND_LIST_TYPE_COPY), nullptr, E_INVALIDARG,
       "command-list type failed (0x80070057)"},
      {"GetDevice fails", direct, "CommandList.GetDevice", static_cast<HRESULT>(0x887A0005),
       "command-list device failed (0x887A0005)"},
      {"list of another device", List(D3D12_COMMAND_LIST_TYPE_DIRECT, other_device), nullptr, E_INVALIDARG,
       "command-list device identity failed (0x80070057)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.failures.clear();
    if (c.failing) world.failures[c.failing] = static_cast<HRESULT>(0x887A0005);
    world.Clear();
    EXPECT_EQ(helper.Record(c.list, Neutral()), c.result);
    EXPECT_STREQ(helper.status(), c.status);
    // The log need not be empty here, because GetType and GetDevice may have been asked by now;
    // what counts is that no state and no dispatch reached the list.
    EXPECT_TRUE(CallsOf("SetPipelineState").empty());
    EXPECT_TRUE(CallsOf("Dispatch").empty());
  }
  world.failures.clear();
  // A list that faults while recording: contained and named.
  world.raises["Dispatch"] = true;
  // Dispatch is the eighth call of the sequence, so the list has already taken the pipeline, heap
  // and constants when it faults. The caller gets E_FAIL instead of the fault, but those earlier
  // commands stay on the list.
  EXPECT_EQ(helper.Record(direct, Neutral()), E_FAIL);
  EXPECT_STREQ(helper.status(), "command-list recording failed (0x80004005)");
}

}  // namespace
}  // namespace qvn
