// The depth-guide remap helper and the depth-guide bridge on the recording fake Direct3D 12 and
// the compiler seam: Initialize's stages in order (the source formats it takes and refuses, no
// proxy surviving a failure), what Record puts on a list and what it refuses without recording,
// ProxyMatchesSource, and the bridge over the program's real parameter map: its rejections in
// order, each leaving the game's Depth bound and the bridge off for the pair, the applied alias
// binding with the proxy's state, and the alias round trip when the parameter object does not
// keep what was set (the restore holds, or fails too and the private passes are disabled).
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "gpu/depth_guide/depth_guide_bridge.h"
#include "gpu/depth_guide/depth_guide_remap_helper.h"
#include "gpu/shader_build/shader_compiler.h"
#include "ngx/parameter_map.h"
#include "testbed/fake_d3d12/fake_d3d12.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The compile function below gets no user pointer, so it reaches the fixture's world through this
// global. SetUp points it at the member world and TearDown clears it, so it is valid only while a
// test runs.
qvnfake::D3D12World* g_world = nullptr;
int g_compile_count = 0;
HRESULT g_compile_result = S_OK;

// Stands in for the real compiler behind the seam. On success the blob holds the bytes of the
// entry name without its terminator, so nothing is really compiled. With g_compile_result set to a
// failure it returns before *code is written, and *errors is null either way.
HRESULT WINAPI RecordingCompile(const void*, SIZE_T, const char*, const void*, void*, const char* entry, const char*,
                                UINT, UINT, ID3D10Blob** code, ID3D10Blob** errors) {
  ++g_compile_count;
  *errors = nullptr;
  if (FAILED(g_compile_result)) return g_compile_result;
  *code = new qvnfake::FakeBlob(g_world, std::vector<uint8_t>(entry, entry + std::strlen(entry)));
  return S_OK;
}

// Describes a plain depth texture that passes the helper's source contract whenever the format
// does: one mip, one sample, one slice. Alignment and sample quality stay 0, which matters because
// ProxyMatchesSource compares them later. Tests spoil one field of the result to get a refusal.
D3D12_RESOURCE_DESC DepthDesc(UINT64 w, UINT h, DXGI_FORMAT format) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = w;
  d.Height = h;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = format;
  d.SampleDesc.Count = 1;
  d.Flags = D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
  return d;
}

class DepthGuideFakeTest : public testing::Test {
 protected:
  void SetUp() override {
    g_world = &world;
    g_compile_count = 0;
    g_compile_result = S_OK;
    seam.compile = RecordingCompile;
    // The seam has to be in place before a helper is initialised, since Initialize compiles the
    // remap program. It points at a fixture member, so TearDown must uninstall it before the
    // fixture goes away.
    SetShaderCompilerSeamForTesting(&seam);
    device = new qvnfake::FakeDevice(&world);
    // The pair holds the Support1 and Support2 bits that the feature query reports. In 0x320 the
    // bit 0x100 is shader load, which a view format needs; in 0x80 it is the typed store that the
    // proxy needs. The other view formats have no Support2 bits and still work, because they are
    // only read.
    world.format_support[DXGI_FORMAT_R32_FLOAT] = {0x320, 0x80};
    world.format_support[DXGI_FORMAT_R24_UNORM_X8_TYPELESS] = {0x120, 0};
    world.format_support[DXGI_FORMAT_R16_UNORM] = {0x120, 0};
    world.format_support[DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS] = {0x120, 0};
    world.format_support[DXGI_FORMAT_R16_FLOAT] = {0x120, 0};
    // Zeroing makes the three helper slots null, and TearDown and Fresh hand them to
    // DestroyDepthGuideRemapHelper whether or not a test filled them.
    std::memset(&pair, 0, sizeof pair);
    pair.owner = reinterpret_cast<NVSDK_NGX_Handle*>(0xA000);
  }
  void TearDown() override {
    // Helpers go first because they own a proxy, heap and program in the fake world, then the
    // test's own textures and lists, then the devices. Only after that can world.live be 0; a
    // reference left behind by the helper or the bridge shows up in that check.
    for (uint32_t i = 0; i < 3; ++i) DestroyDepthGuideRemapHelper(pair.depth_helpers[i]);
    for (ID3D12Resource* r : resources) r->Release();
    for (ID3D12GraphicsCommandList* l : lists) l->Release();
    if (other_device) other_device->Release();
    device->Release();
    EXPECT_EQ(world.live, 0);
    SetShaderCompilerSeamForTesting(nullptr);
    g_world = nullptr;
  }
  // Creates a texture on the fixture's device or on the given owner. The fixture keeps the
  // reference and releases it in TearDown, so tests must not release it. The last argument differs
  // per texture: 0x900000 for the first, 0x901000 for the second.
  qvnfake::FakeResource* Texture(const D3D12_RESOURCE_DESC& desc, ID3D12Device* owner = nullptr) {
    auto* r = new qvnfake::FakeResource(&world, owner ? owner : device, desc, 0x900000 + resources.size() * 0x1000);
    resources.push_back(r);
    return r;
  }
  // Creates a command list owned by the fixture in the same way as Texture. Passing another device
  // gives a list that the helper must refuse.
  ID3D12GraphicsCommandList* List(D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_DIRECT,
                                  ID3D12Device* owner = nullptr) {
    auto* l = new qvnfake::FakeCommandList(&world, owner ? owner : device, type);
    lists.push_back(l);
    return l;
  }
  // Returns the recorded calls of one method in the order they were made. The pointers lead into
  // world.calls, so read what is needed before world.Clear() or further recording.
  std::vector<const qvnfake::D3D12Call*> CallsOf(const char* method) const {
    std::vector<const qvnfake::D3D12Call*> out;
    for (const qvnfake::D3D12Call& c : world.calls)
      if (c.method == method) out.push_back(&c);
    return out;
  }
  size_t CountOf(const char* method) const { return CallsOf(method).size(); }

  qvnfake::D3D12World world;
  qvnfake::FakeDevice* device = nullptr;
  qvnfake::FakeDevice* other_device = nullptr;
  ShaderCompilerSeam seam;
  std::vector<ID3D12Resource*> resources;
  std::vector<ID3D12GraphicsCommandList*> lists;
  FeaturePair pair;
};

// Valid parameters in field order: Mode 0, Strength 1, Start 0.65, FarLimit 1, Curve 2,
// EdgeProtection 0 and not inverted. Tests that expect a refusal change one thing from here, so
// that the change alone explains the result.
DepthGuideRemapParameters Pull() { return DepthGuideRemapParameters{0, 1.0f, 0.65f, 1.0f, 2.0f, 0.0f, 0}; }

// A typeless source has to be read through a typed view, so each accepted source format has one
// expected view format. The proxy is R32_FLOAT whatever the source was, and a refused format must
// fail before anything is allocated.
TEST_F(DepthGuideFakeTest, SourceFormatsAndTheirViews) {
  struct Case {
    DXGI_FORMAT source;
    HRESULT result;
    DXGI_FORMAT view;
  } cases[] = {
      {DXGI_FORMAT_R32G8X24_TYPELESS, S_OK, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS},
      {DXGI_FORMAT_R32_TYPELESS, S_OK, DXGI_FORMAT_R32_FLOAT},
      {DXGI_FORMAT_R32_FLOAT, S_OK, DXGI_FORMAT_R32_FLOAT},
      {DXGI_FORMAT_R24G8_TYPELESS, S_OK, DXGI_FORMAT_R24_UNORM_X8_TYPELESS},
      {DXGI_FORMAT_R16_TYPELESS, S_OK, DXGI_FORMAT_R16_UNORM},
      {DXGI_FORMAT_R16_UNORM, S_OK, DXGI_FORMAT_R16_UNORM},
      {DXGI_FORMAT_R16_FLOAT, S_OK, DXGI_FORMAT_R16_FLOAT},
      // The depth-stencil formats themselves cannot be read by a shader.
      {DXGI_FORMAT_D32_FLOAT, E_INVALIDARG, DXGI_FORMAT_UNKNOWN},
      {DXGI_FORMAT_D24_UNORM_S8_UINT, E_INVALIDARG, DXGI_FORMAT_UNKNOWN},
      {DXGI_FORMAT_R16G16B16A16_FLOAT, E_INVALIDARG, DXGI_FORMAT_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source));
    // Drops the calls of the previous case so that the counts of one below belong to this helper
    // alone. The format support set in SetUp survives the clear, otherwise the accepted formats
    // would fail here.
    world.Clear();
    DepthGuideRemapHelper helper;
    ID3D12Resource* source = Texture(DepthDesc(640, 360, c.source));
    ASSERT_EQ(helper.Initialize(device, source, 640, 360), c.result) << helper.status();
    if (FAILED(c.result)) {
      EXPECT_STREQ(helper.status(), "source depth contract failed (0x80070057)");
      EXPECT_EQ(CountOf("CreateCommittedResource"), 0u);
      continue;
    }
    // Formats appear in the status as decimal enum values. For the first case, R32G8X24_TYPELESS
    // is 19 and its view is 21, which gives "ready: 640x360 source-fmt=19 view-fmt=21
    // proxy=R32_FLOAT".
    const std::string ready = "ready: 640x360 source-fmt=" + std::to_string(c.source) +
                              " view-fmt=" + std::to_string(c.view) + " proxy=R32_FLOAT";
    EXPECT_EQ(helper.status(), ready);
    // The proxy: R32_FLOAT of the source's size, created in UNORDERED_ACCESS, named.
    const auto created = CallsOf("CreateCommittedResource");
    ASSERT_EQ(created.size(), 1u);
    // The final 8 is D3D12_RESOURCE_STATE_UNORDERED_ACCESS. The bridge's later transition names
    // the same value as its before state, so the two have to stay in step.
    EXPECT_EQ(created[0]->args, (std::vector<uint64_t>{640, 360, DXGI_FORMAT_R32_FLOAT, 8}));
    EXPECT_EQ(static_cast<qvnfake::FakeResource*>(helper.proxy())->name, L"Quorvane R32 depth-guide proxy");
    const auto srv = CallsOf("CreateShaderResourceView");
    const auto uav = CallsOf("CreateUnorderedAccessView");
    ASSERT_EQ(srv.size(), 1u);
    ASSERT_EQ(uav.size(), 1u);
    EXPECT_EQ(srv[0]->args[0], qvnfake::Id(source));
    EXPECT_EQ(srv[0]->args[1], uint64_t(c.view));
    EXPECT_EQ(uav[0]->args[0], qvnfake::Id(helper.proxy()));
    EXPECT_EQ(uav[0]->args[1], uint64_t(DXGI_FORMAT_R32_FLOAT));
    // The UAV descriptor sits 32 bytes after the SRV, one descriptor further in the same heap. The
    // two must stay adjacent and in this order, because Record binds both with a single descriptor
    // table.
    EXPECT_EQ(uav[0]->args[2], srv[0]->args[2] + 32);
    // 0x800704DF is the HRESULT form of ERROR_ALREADY_INITIALIZED. A helper that is ready refuses
    // a second Initialize even with identical arguments, and the refusal replaces its status text.
    EXPECT_EQ(helper.Initialize(device, source, 640, 360), HRESULT(0x800704DF));
    EXPECT_STREQ(helper.status(), "Initialize called more than once failed (0x800704DF)");
  }
}

// Each stage's failure in order; from the proxy on, nothing the helper made survives.
TEST_F(DepthGuideFakeTest, InitializeStagesInOrder) {
  ID3D12Resource* source = Texture(DepthDesc(64, 32, DXGI_FORMAT_R32_TYPELESS));
  other_device = new qvnfake::FakeDevice(&world);
  // Has the same description as the good source, so only the device comparison can refuse it.
  ID3D12Resource* foreign = Texture(DepthDesc(64, 32, DXGI_FORMAT_R32_TYPELESS), other_device);
  D3D12_RESOURCE_DESC mips = DepthDesc(64, 32, DXGI_FORMAT_R32_TYPELESS);
  mips.MipLevels = 2;
  D3D12_RESOURCE_DESC deny = DepthDesc(64, 32, DXGI_FORMAT_R32_TYPELESS);
  deny.Flags |= D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE;
  // One row per stage. The arrange step breaks that stage and leaves the earlier ones working, so
  // the status text shows how far Initialize got. A null status means that only the HRESULT is
  // checked. 0x887A0004 is DXGI_ERROR_UNSUPPORTED, used when the query succeeds but a needed bit
  // is absent; when the query itself fails, its own HRESULT comes back.
  struct Case {
    const char* what;
    ID3D12Resource* source;
    uint32_t w, h;
    std::function<void()> arrange;
    HRESULT result;
    const char* status;
  } cases[] = {
      {"no source", nullptr, 64, 32, [] {}, E_INVALIDARG, "resource arguments failed (0x80070057)"},
      {"zero width", source, 0, 32, [] {}, E_INVALIDARG, "resource arguments failed (0x80070057)"},
      {"size differs", source, 64, 31, [] {}, E_INVALIDARG, "source depth contract failed (0x80070057)"},
      {"two mips", Texture(mips), 64, 32, [] {}, E_INVALIDARG, "source depth contract failed (0x80070057)"},
      {"deny shader resource", Texture(deny), 64, 32, [] {}, E_INVALIDARG,
       "source depth contract failed (0x80070057)"},
      {"source of another device", foreign, 64, 32, [] {}, E_INVALIDARG,
       "source device identity failed (0x80070057)"},
      {"GetDevice fails", source, 64, 32, [&] { world.failures["GetDevice"] = E_NOINTERFACE; }, E_NOINTERFACE,
       "source device identity failed (0x80004002)"},
      {"view format without shader load", source, 64, 32,
       [&] { world.format_support[DXGI_FORMAT_R32_FLOAT] = {0x20, 0x80}; }, HRESULT(0x887A0004),
       "source shader-load support failed (0x887A0004)"},
      {"proxy without typed stores", source, 64, 32,
       [&] { world.format_support[DXGI_FORMAT_R32_FLOAT] = {0x320, 0}; }, HRESULT(0x887A0004),
       "R32_FLOAT proxy format support failed (0x887A0004)"},
      {"feature query fails", source, 64, 32, [&] { world.failures["CheckFeatureSupport"] = E_FAIL; }, E_FAIL,
       "source shader-load support failed (0x80004005)"},
      {"allocation size 0", source, 64, 32, [&] { device->allocation_size = 0; }, E_OUTOFMEMORY,
       "R32_FLOAT proxy allocation failed (0x8007000E)"},
      {"committed resource fails", source, 64, 32,
       [&] { world.failures["CreateCommittedResource"] = E_OUTOFMEMORY; }, E_OUTOFMEMORY,
       "CreateCommittedResource proxy failed (0x8007000E)"},
      {"compile fails", source, 64, 32, [&] { g_compile_result = E_FAIL; }, E_FAIL, nullptr},
      {"root signature fails", source, 64, 32, [&] { world.failures["CreateRootSignature"] = E_INVALIDARG; },
       E_INVALIDARG, nullptr},
      {"heap fails", source, 64, 32, [&] { world.failures["CreateDescriptorHeap"] = E_OUTOFMEMORY; }, E_OUTOFMEMORY,
       "CreateDescriptorHeap failed (0x8007000E)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything an arrange step can change is put back before the next one runs. Without this the
    // zero allocation size, for example, would stop the later cases one stage too early.
    world.failures.clear();
    world.format_support[DXGI_FORMAT_R32_FLOAT] = {0x320, 0x80};
    device->allocation_size = 65536;
    g_compile_result = S_OK;
    c.arrange();
    // Counted before the helper exists and compared while it is still in scope. The destructor has
    // not run at that point, so Initialize itself must have released what it had made.
    const int live_before = world.live;
    {
      DepthGuideRemapHelper helper;
      EXPECT_EQ(helper.Initialize(device, c.source, c.w, c.h), c.result);
      if (c.status) {
        EXPECT_STREQ(helper.status(), c.status);
      }
      EXPECT_EQ(helper.proxy(), nullptr);
      EXPECT_FALSE(helper.ready());
      EXPECT_EQ(world.live, live_before);  // no proxy, heap or program survives
    }
  }
  // A helper that failed may be initialised again.
  world.failures.clear();
  // The allocation size needs no reset here, because the last pass of the loop set it to 65536 and
  // its case left it alone.
  world.format_support[DXGI_FORMAT_R32_FLOAT] = {0x320, 0x80};
  g_compile_result = S_OK;
  DepthGuideRemapHelper helper;
  // Heap creation comes after the proxy and the program, so this failure makes Initialize undo the
  // most work. The retry then has to build everything anew, in contrast to the refusal that a
  // successful helper gives to a second call.
  world.failures["CreateDescriptorHeap"] = E_OUTOFMEMORY;
  EXPECT_TRUE(FAILED(helper.Initialize(device, source, 64, 32)));
  world.failures.clear();
  EXPECT_EQ(helper.Initialize(device, source, 64, 32), S_OK) << helper.status();
}

TEST_F(DepthGuideFakeTest, RecordPutsOneDispatchAndAUavBarrierOnTheList) {
  DepthGuideRemapHelper helper;
  ID3D12GraphicsCommandList* list = List();
  // 0x80070015 is the HRESULT form of ERROR_NOT_READY. The list is a good one, so only the missing
  // Initialize can cause it.
  EXPECT_EQ(helper.Record(list, Pull()), HRESULT(0x80070015));
  EXPECT_STREQ(helper.status(), "Record before Initialize failed (0x80070015)");
  // Neither side is a multiple of 8, so the group count has to round up. With 8x8 groups, 19 / 8 =
  // 2.375 becomes 3 and 11 / 8 = 1.375 becomes 2, which is the 3, 2, 1 dispatch checked below.
  ASSERT_EQ(helper.Initialize(device, Texture(DepthDesc(19, 11, DXGI_FORMAT_R32_FLOAT)), 19, 11), S_OK);
  world.Clear();
  // Four fields are out of range on purpose, and Record brings them into range instead of
  // refusing: Strength 3 becomes 1, Curve 12 becomes 8, EdgeProtection -1 becomes 0 and the
  // inverted flag 7 becomes 1. Mode, Start and FarLimit are in range, because bad values there are
  // refused.
  DepthGuideRemapParameters p{1, 3.0f, 0.2f, 0.9f, 12.0f, -1.0f, 7};
  ASSERT_EQ(helper.Record(list, p), S_OK) << helper.status();
  // The two queries come first, so a refusal can leave the list untouched. The root signature must
  // precede the table and the constants, since setting it invalidates earlier root bindings, and
  // the heap must be set before a table that points into it. The fake logs one ResourceBarrier per
  // call and then a Barrier for each element.
  EXPECT_EQ(world.Methods(), (std::vector<std::string>{"GetType", "GetDevice", "SetPipelineState",
                                                       "SetComputeRootSignature", "SetDescriptorHeaps",
                                                       "SetComputeRootDescriptorTable", "SetComputeRoot32BitConstants",
                                                       "Dispatch", "ResourceBarrier", "Barrier"}));
  const auto constants = CallsOf("SetComputeRoot32BitConstants");
  // Root parameter 1, twelve 32-bit values, offset 0. That is 48 bytes, and the layout of
  // DepthGuideRemapConstants must match it and the shader's own block.
  EXPECT_EQ(constants[0]->args, (std::vector<uint64_t>{1, 12, 0}));
  DepthGuideRemapConstants k{};
  std::memcpy(&k, constants[0]->bytes.data(), sizeof k);
  EXPECT_EQ(k.TextureSize[0], 19u);
  EXPECT_EQ(k.TextureSize[1], 11u);
  EXPECT_EQ(k.Mode, 1u);
  EXPECT_EQ(k.DepthInverted, 1u);
  EXPECT_EQ(k.Strength, 1.0f);
  EXPECT_EQ(k.Start, 0.2f);
  EXPECT_EQ(k.FarLimit, 0.9f);
  EXPECT_EQ(k.Curve, 8.0f);
  EXPECT_EQ(k.EdgeProtection, 0.0f);
  EXPECT_EQ(k.Padding[0], 0.0f);
  EXPECT_EQ(CallsOf("SetComputeRootDescriptorTable")[0]->args[0], 0u);
  EXPECT_EQ(CallsOf("Dispatch")[0]->args, (std::vector<uint64_t>{3, 2, 1}));
  // A UAV barrier on the proxy makes the dispatch's writes complete before later work on the list
  // touches it. It changes no state; the proxy stays in UNORDERED_ACCESS until the bridge moves
  // it.
  EXPECT_EQ(CallsOf("Barrier")[0]->args[0], uint64_t(D3D12_RESOURCE_BARRIER_TYPE_UAV));
  EXPECT_EQ(CallsOf("Barrier")[0]->args[1], qvnfake::Id(helper.proxy()));
  // The status shows the strength that was used, 1.000, and not the 3.0 that was passed in.
  EXPECT_STREQ(helper.status(), "recorded: 19x11 mode=1 strength=1.000");
  // Checks the lower end of the curve: 0.5 is raised to 1, as 12 was lowered to 8, so the shader
  // sees a value from 1 to 8.
  p.Curve = 0.5f;
  ASSERT_EQ(helper.Record(list, p), S_OK);
  // Index 1 is right because the world was not cleared after the first Record, so its constants
  // are still at index 0.
  std::memcpy(&k, CallsOf("SetComputeRoot32BitConstants")[1]->bytes.data(), sizeof k);
  EXPECT_EQ(k.Curve, 1.0f);
}

TEST_F(DepthGuideFakeTest, RecordRefusalsRecordNothing) {
  DepthGuideRemapHelper helper;
  ASSERT_EQ(helper.Initialize(device, Texture(DepthDesc(16, 16, DXGI_FORMAT_R32_FLOAT)), 16, 16), S_OK);
  other_device = new qvnfake::FakeDevice(&world);
  ID3D12GraphicsCommandList* direct = List();
  // Takes the valid parameters and applies a single change, so that each refusal below can be put
  // down to that field.
  auto with = [](auto change) {
    DepthGuideRemapParameters p = Pull();
    change(p);
    return p;
  };
  const char* args = "Record arguments failed (0x80070057)";
  // Non-finite values are refused and not clamped, whichever field holds them. FarLimit must also
  // lie clearly above Start: 0.70001 over 0.7 is larger by about 0.00001 and still fails. Bundles
  // and copy lists are refused because D3D12 allows no resource barrier in a bundle and no
  // dispatch on a copy list.
  struct Case {
    const char* what;
    ID3D12GraphicsCommandList* list;
    DepthGuideRemapParameters p;
    const char* status;
  } cases[] = {
      {"no list", nullptr, Pull(), args},
      {"NaN strength", direct, with([](auto& p) { p.Strength = kNaN; }), args},
      {"NaN edge protection", direct, with([](auto& p) { p.EdgeProtection = kNaN; }), args},
      {"infinite curve", direct, with([](auto& p) { p.Curve = INFINITY; }), args},
      {"mode 2", direct, with([](auto& p) { p.Mode = 2; }), args},
      {"start below 0", direct, with([](auto& p) { p.Start = -0.1f; }), args},
      {"far limit above 1", direct, with([](auto& p) { p.FarLimit = 1.01f; }), args},
      {"far limit 0.70001 over start 0.7", direct, with([](auto& p) { p.Start = 0.7f; p.FarLimit = 0.70001f; }), args},
      {"bundle", List(D3D12_COMMAND_LIST_TYPE_BUNDLE), Pull(), "command-list type failed (0x80070057)"},
      {"copy list", List(D3D12_COMMAND_LIST_TYPE_COPY), Pull(), "command-list type failed (0x80070057)"},
      {"list of another device", List(D3D12_COMMAND_LIST_TYPE_DIRECT, other_device), Pull(),
       "command-list device identity failed (0x80070057)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.Clear();
    EXPECT_TRUE(FAILED(helper.Record(c.list, c.p)));
    EXPECT_STREQ(helper.status(), c.status);
    EXPECT_EQ(CountOf("Dispatch"), 0u);
    EXPECT_EQ(CountOf("ResourceBarrier"), 0u);
    // The pipeline state is checked as well as the dispatch, because a refused Record must not
    // disturb state that the list's owner has already set.
    EXPECT_EQ(CountOf("SetPipelineState"), 0u);
  }
  // The fake keys the list's GetDevice apart from the plain "GetDevice" that fails a source. Here
  // the call itself fails, so its own HRESULT is returned; a list that belongs to another device
  // gives E_INVALIDARG instead.
  world.failures["CommandList.GetDevice"] = E_NOINTERFACE;
  EXPECT_EQ(helper.Record(direct, Pull()), E_NOINTERFACE);
  EXPECT_STREQ(helper.status(), "command-list device failed (0x80004002)");
  // A compute list is accepted.
  world.failures.clear();
  EXPECT_EQ(helper.Record(List(D3D12_COMMAND_LIST_TYPE_COMPUTE), Pull()), S_OK);
}

TEST_F(DepthGuideFakeTest, ProxyMatchesTheSourceOnlyAsCaptured) {
  DepthGuideRemapHelper helper;
  auto* source = Texture(DepthDesc(32, 16, DXGI_FORMAT_R24G8_TYPELESS));
  EXPECT_FALSE(helper.ProxyMatchesSource(source, 32, 16));
  ASSERT_EQ(helper.Initialize(device, source, 32, 16), S_OK);
  EXPECT_TRUE(helper.ProxyMatchesSource(source, 32, 16));
  EXPECT_FALSE(helper.ProxyMatchesSource(nullptr, 32, 16));
  EXPECT_FALSE(helper.ProxyMatchesSource(source, 32, 17));
  // Changes the live texture's description in place while pointer and size stay the same. The
  // match must therefore compare against the description captured at Initialize. In field 0,
  // R32_TYPELESS would be a good source in its own right, but it is not the format this proxy was
  // made for.
  for (int field = 0; field < 4; ++field) {
    const D3D12_RESOURCE_DESC saved = source->desc;
    if (field == 0) source->desc.Format = DXGI_FORMAT_R32_TYPELESS;
    if (field == 1) source->desc.Flags = D3D12_RESOURCE_FLAG_NONE;
    if (field == 2) source->desc.Alignment = 65536;
    if (field == 3) source->desc.SampleDesc.Quality = 1;
    EXPECT_FALSE(helper.ProxyMatchesSource(source, 32, 16)) << "field " << field;
    // Restored on each pass so that the next mismatch comes from one field only.
    source->desc = saved;
  }
  // Release drops the proxy and the capture counts for nothing afterwards, so a source that
  // matched a moment ago no longer does.
  helper.Release();
  EXPECT_FALSE(helper.ProxyMatchesSource(source, 32, 16));
  EXPECT_EQ(helper.proxy(), nullptr);
}

// ---- the bridge ----

// A parameter object over the program's own map that does not keep every value set on it: with
// `drop` set it ignores a set of that resource; with `corrupt` set it stores every resource set
// one byte off (a restoration cannot read back).
class LossyParameters final : public NVSDK_NGX_Parameter {
 public:
  // Public so that tests can write and read below the overrides. A value set directly on the map
  // escapes both drop and corrupt.
  NgxParameterMap map;
  void* drop = nullptr;
  bool corrupt = false;
  void SetVoidPointer(const char* n, void* v) override { map.SetVoidPointer(n, v); }
  void SetD3d12Resource(const char* n, ID3D12Resource* v) override {
    // The ignored set leaves the previous value in the map, so reading back returns the game's
    // Depth and not the proxy. The null test on drop is needed because otherwise setting a null
    // resource would be swallowed while drop is unset.
    if (drop != nullptr && v == drop) return;
    // The shift hits the restoring set as well as the binding one. The bridge reads back proxy + 1
    // and later depth + 1, and neither equals what it wrote.
    map.SetD3d12Resource(n, corrupt ? reinterpret_cast<ID3D12Resource*>(reinterpret_cast<uintptr_t>(v) + 1) : v);
  }
  void SetD3d11Resource(const char* n, ID3D11Resource* v) override { map.SetD3d11Resource(n, v); }
  void SetI(const char* n, int v) override { map.SetI(n, v); }
  void SetUI(const char* n, unsigned int v) override { map.SetUI(n, v); }
  void SetD(const char* n, double v) override { map.SetD(n, v); }
  void SetF(const char* n, float v) override { map.SetF(n, v); }
  void SetULL(const char* n, unsigned long long v) override { map.SetULL(n, v); }
  NVSDK_NGX_Result GetVoidPointer(const char* n, void** v) const override { return map.GetVoidPointer(n, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* n, ID3D12Resource** v) const override {
    return map.GetD3d12Resource(n, v);
  }
  NVSDK_NGX_Result GetD3d11Resource(const char* n, ID3D11Resource** v) const override {
    return map.GetD3d11Resource(n, v);
  }
  NVSDK_NGX_Result GetI(const char* n, int* v) const override { return map.GetI(n, v); }
  NVSDK_NGX_Result GetUI(const char* n, unsigned int* v) const override { return map.GetUI(n, v); }
  NVSDK_NGX_Result GetD(const char* n, double* v) const override { return map.GetD(n, v); }
  NVSDK_NGX_Result GetF(const char* n, float* v) const override { return map.GetF(n, v); }
  NVSDK_NGX_Result GetULL(const char* n, unsigned long long* v) const override { return map.GetULL(n, v); }
  void Reset() override { map.Reset(); }
};

// Holds the inputs of one bridge call as members. A test calls Fresh for a set that the bridge
// accepts, changes what it wants to break, and calls Apply. Members are public because the
// rejection table's lambdas reach them through a DepthBridgeFakeTest pointer, which protected
// access would not allow from a derived test class.
class DepthBridgeFakeTest : public DepthGuideFakeTest {
 public:
  void SetUp() override {
    // The base must run first, since Texture needs its device and Fresh reads the helper slots
    // that it zeroes.
    DepthGuideFakeTest::SetUp();
    depth = Texture(DepthDesc(kW, kH, DXGI_FORMAT_R32_TYPELESS));
    Fresh();
  }
  // A new pair and call around the same Depth (the pair's helpers are destroyed).
  void Fresh() {
    // Must come before the memset. Zeroing the slots first would lose the helpers, and the live
    // count in TearDown would not reach 0.
    for (uint32_t i = 0; i < 3; ++i) DestroyDepthGuideRemapHelper(pair.depth_helpers[i]);
    std::memset(&pair, 0, sizeof pair);
    pair.owner = reinterpret_cast<NVSDK_NGX_Handle*>(0xA000);
    list = List();
    p.map.Reset();
    p.drop = nullptr;
    p.corrupt = false;
    p.map.SetD3d12Resource("DLSSNR.Depth", depth);
    p.map.SetD3d12Resource("Depth", depth);
    SetSubrect(0, 0, kW, kH);
    capture.aliases[0] = {"DLSSNR.Depth", depth, true};
    capture.aliases[1] = {"Depth", depth, true};
    capture.depth = depth;
    capture.taken = true;
    bridge = DepthBridgeSettings{1, 0, 0.8f, 0.65f, 1.0f, 2.0f, 0.5f};
    pass = PassSettings{};
    pass.use_depth = 1;
    // A nonzero convention is explicit, so the bridge does not need the native value, which is
    // left unknown here. Tests of the automatic choice set this to 0.
    pass.depth_convention = 1;
    native_known = false;
    native_inverted = 0;
    proven = true;
    qvntest::ClearCapturedLog();
    // Done last so that the calls made while destroying helpers and preparing the inputs do not
    // count against the test.
    world.Clear();
  }
  void SetSubrect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    p.map.SetUI("DLSSNR.DepthSubrectBaseX", x);
    p.map.SetUI("DLSSNR.DepthSubrectBaseY", y);
    p.map.SetUI("DLSSNR.DepthSubrectWidth", w);
    p.map.SetUI("DLSSNR.DepthSubrectHeight", h);
  }
  // Builds the call from the current members each time, so a change made between two calls takes
  // effect. The 1 is the zero-based bridge index, which the log prints as "depth bridge 2", and 77
  // is the evaluate number seen in the messages.
  DepthBridgeOutcome Apply() {
    DepthBridgeCall call{list, &pair, &p, &capture, &bridge, &pass, native_known, native_inverted,
                         kW, kH, proven, 1, 77};
    return ApplyDepthGuideBridge(call);
  }
  // Reads the map directly to see what is really stored under a key. The result stays null when
  // nothing was stored.
  ID3D12Resource* Bound(const char* key) {
    ID3D12Resource* r = nullptr;
    p.map.GetD3d12Resource(key, &r);
    return r;
  }
  static constexpr uint32_t kW = 40, kH = 24;
  ID3D12Resource* depth = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  LossyParameters p;
  DepthAliasCapture capture{};
  DepthBridgeSettings bridge{};
  PassSettings pass{};
  bool native_known = false;
  uint32_t native_inverted = 0;
  bool proven = true;
};

TEST_F(DepthBridgeFakeTest, AppliedBridgeBindsTheProxyInShaderResourceState) {
  // Convention 0 is the automatic choice, so the inverted flag checked below can only come from
  // native_inverted.
  pass.depth_convention = 0;
  native_known = true;
  native_inverted = 1;
  const DepthBridgeOutcome out = Apply();
  ASSERT_TRUE(out.applied);
  EXPECT_FALSE(out.restore_failed);
  EXPECT_EQ(out.bridge_index, 1u);
  EXPECT_EQ(out.slot, 0u);
  ASSERT_NE(out.proxy, nullptr);
  EXPECT_EQ(out.proxy, pair.depth_helpers[0]->proxy());
  EXPECT_EQ(Bound("DLSSNR.Depth"), out.proxy);
  EXPECT_EQ(Bound("Depth"), out.proxy);
  // The pair tracks the proxy's state itself, and this value must agree with the last transition
  // recorded on the list. The next use relies on it.
  EXPECT_EQ(pair.depth_helper_states[0], uint32_t(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
  EXPECT_EQ(pair.depth_helper_count, 1u);
  EXPECT_EQ(pair.depth_bridge_disabled, 0);
  EXPECT_EQ(pair.depth_bridge_contract_logged, 1);
  // The remap read the native reversed convention; the proxy went UNORDERED_ACCESS -> shader
  // resource after its UAV barrier; the game's Depth saw no barrier.
  DepthGuideRemapConstants k{};
  std::memcpy(&k, CallsOf("SetComputeRoot32BitConstants")[0]->bytes.data(), sizeof k);
  EXPECT_EQ(k.DepthInverted, 1u);
  EXPECT_EQ(k.Mode, 0u);
  const auto barriers = CallsOf("Barrier");
  ASSERT_EQ(barriers.size(), 2u);
  // The fields are type 0 (transition), the proxy, state 8 (UNORDERED_ACCESS) before, state 64
  // (NON_PIXEL_SHADER_RESOURCE) after, all subresources and no flags. Index 0 is the UAV barrier
  // from Record.
  EXPECT_EQ(barriers[1]->args, (std::vector<uint64_t>{0, qvnfake::Id(out.proxy), 8, 64, 0xFFFFFFFF, 0}));
  for (const auto* b : barriers) EXPECT_NE(b->args[1], qvnfake::Id(depth));

  // The next evaluate finds the helper in its slot once the proxy is back in UNORDERED_ACCESS.
  p.map.SetD3d12Resource("DLSSNR.Depth", depth);
  p.map.SetD3d12Resource("Depth", depth);
  EXPECT_FALSE(Apply().applied);  // the tracked state was not restored: tracking lost
  // Putting the aliases back was not enough. The tracked state still says shader resource while
  // the remap has to write in UNORDERED_ACCESS, so the bridge turns itself off for the pair and
  // does not dispatch.
  EXPECT_EQ(pair.depth_bridge_disabled, 1);
}

// Each case also breaks a later precondition: the first one in order names the rejection.
TEST_F(DepthBridgeFakeTest, RejectionsInOrderEachDisableTheBridgeBeforeAnyAllocation) {
  // The checks run in this order: list, proven source state, captured aliases, full-frame subrect,
  // convention. For example, the unproven case also clears capture.taken, yet the reason given
  // must be the unproven state. The narrow subrect is 39x24 against the full 40x24.
  struct Case {
    const char* what;
    std::function<void(DepthBridgeFakeTest*)> arrange;
    const char* reason;
  } cases[] = {
      {"null command list", [](DepthBridgeFakeTest* t) { t->list = nullptr; t->proven = false; }, "null command list"},
      {"source state not proven", [](DepthBridgeFakeTest* t) { t->proven = false; t->capture.taken = false; },
       "source NON_PIXEL_SHADER_RESOURCE state not proven"},
      {"capture not taken", [](DepthBridgeFakeTest* t) { t->capture.taken = false; t->SetSubrect(1, 0, kW, kH); },
       "missing/inconsistent Depth aliases"},
      {"alias holds another resource",
       [](DepthBridgeFakeTest* t) { t->capture.aliases[1].saved = t->list; t->pass.depth_convention = 0; },
       "missing/inconsistent Depth aliases"},
      {"subrect one texel narrow",
       [](DepthBridgeFakeTest* t) { t->SetSubrect(0, 0, kW - 1, kH); t->pass.depth_convention = 0; },
       "non-full-frame or missing Depth subrect"},
      {"subrect origin not zero", [](DepthBridgeFakeTest* t) { t->SetSubrect(0, 1, kW, kH); },
       "non-full-frame or missing Depth subrect"},
      {"subrect missing", [](DepthBridgeFakeTest* t) { t->p.map.Reset(); }, "non-full-frame or missing Depth subrect"},
      {"automatic convention, native unknown", [](DepthBridgeFakeTest* t) { t->pass.depth_convention = 0; },
       "Depth convention unavailable"},
      {"automatic convention, native value 2",
       [](DepthBridgeFakeTest* t) { t->pass.depth_convention = 0; t->native_known = true; t->native_inverted = 2; },
       "Depth convention unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case a new pair. The disable flag set by the case before would otherwise make the
    // bridge return at once with no reason logged.
    Fresh();
    c.arrange(this);
    world.Clear();
    const DepthBridgeOutcome out = Apply();
    EXPECT_FALSE(out.applied);
    EXPECT_FALSE(out.restore_failed);
    EXPECT_EQ(pair.depth_bridge_disabled, 1);
    EXPECT_EQ(pair.depth_helper_count, 0u);
    EXPECT_TRUE(world.calls.empty()) << "nothing created or recorded";
    EXPECT_TRUE(qvntest::LogContains(std::string("evaluate #77 depth bridge 2 (") + c.reason +
                                     ") rejected before allocation/dispatch; original Depth remains bound"));
    EXPECT_TRUE(qvntest::LogContains(std::string("true depth-guide bridge disabled (") + c.reason + ")"));
    ID3D12Resource* bound = nullptr;
    // The missing-subrect case resets the whole map, which removes the Depth key too, so the
    // binding is compared only where the key still exists.
    if (p.map.GetD3d12Resource("Depth", &bound) == NVSDK_NGX_Result_Success) {
      EXPECT_EQ(bound, depth);
    }
    // Off for the pair: a call that would pass now returns at once.
    list = List();
    proven = true;
    capture.taken = true;
    capture.aliases[1].saved = depth;
    pass.depth_convention = 1;
    SetSubrect(0, 0, kW, kH);
    // Cleared so that the empty log speaks for the second call alone. A disabled pair returns
    // silently, which means the reason is logged once and not again on each evaluate.
    qvntest::ClearCapturedLog();
    EXPECT_FALSE(Apply().applied);
    EXPECT_TRUE(qvntest::CapturedLogLines().empty());
    EXPECT_TRUE(world.calls.empty());
  }
}

// These are settings and not failures, so the pair stays usable and the bridge can run again once
// the setting changes. Zero and negative strengths count as off.
TEST_F(DepthBridgeFakeTest, DisabledOrZeroStrengthBridgesReturnWithoutDisabling) {
  bridge.enabled = 0;
  EXPECT_FALSE(Apply().applied);
  bridge.enabled = 1;
  bridge.strength = 0.0f;
  EXPECT_FALSE(Apply().applied);
  bridge.strength = -1.0f;
  EXPECT_FALSE(Apply().applied);
  // A valid strength again, so that use_depth alone explains the last refusal.
  bridge.strength = 0.5f;
  pass.use_depth = 0;
  EXPECT_FALSE(Apply().applied);
  EXPECT_EQ(pair.depth_bridge_disabled, 0);
  EXPECT_TRUE(world.calls.empty());
}

// NaN strength is not caught by the check that turns zero and negative strengths away, so it
// travels as far as Record, as NaN curve does. Unlike the earlier rejections this one comes after
// the helper was made, which is why slot 0 has a status to read.
TEST_F(DepthBridgeFakeTest, ANanBridgeParameterIsRefusedByRecordAndRecordsNothing) {
  for (int field = 0; field < 2; ++field) {
    SCOPED_TRACE(field == 0 ? "NaN curve" : "NaN strength");
    Fresh();
    if (field == 0) bridge.curve = kNaN;
    if (field == 1) bridge.strength = kNaN;
    const DepthBridgeOutcome out = Apply();
    EXPECT_FALSE(out.applied);
    EXPECT_EQ(pair.depth_bridge_disabled, 1);
    EXPECT_EQ(CountOf("Dispatch"), 0u);
    EXPECT_EQ(CountOf("ResourceBarrier"), 0u);
    // The aliases are bound only after Record succeeds, so a refusal there leaves nothing to
    // restore.
    EXPECT_EQ(Bound("DLSSNR.Depth"), depth);
    EXPECT_STREQ(pair.depth_helpers[0]->status(), "Record arguments failed (0x80070057)");
    EXPECT_TRUE(qvntest::LogContains("evaluate #77 depth bridge 2 dispatch rejected: Record arguments failed "
                                     "(0x80070057); original Depth remains bound"));
    EXPECT_TRUE(qvntest::LogContains("true depth-guide bridge disabled (helper Record rejected)"));
  }
}

// The parameter object does not keep the proxy (the restore reads back), or keeps nothing as set
// (the restore fails too): the proxy goes back to UNORDERED_ACCESS either way.
TEST_F(DepthBridgeFakeTest, AliasRoundTripRestoresOrEscalates) {
  for (bool restore_fails : {false, true}) {
    SCOPED_TRACE(restore_fails ? "the restore fails too" : "the restore holds");
    Fresh();
    // Starts at a value no slot can have, so the 0 below proves that the call wrote it.
    uint32_t slot = 9;
    // Makes the helper ahead of the bridge call because the proxy's address must be known for
    // drop. Apply then finds the same source and size in slot 0 and reuses that helper.
    ASSERT_TRUE(AcquireDepthGuideHelper(list, &pair, depth, kW, kH, &slot));
    ASSERT_EQ(slot, 0u);
    if (restore_fails) {
      p.corrupt = true;
    } else {
      p.drop = pair.depth_helpers[0]->proxy();
    }
    // Removes the calls from creating the helper, so the barriers counted below are those of
    // Apply.
    world.Clear();
    const DepthBridgeOutcome out = Apply();
    EXPECT_FALSE(out.applied);
    EXPECT_EQ(out.restore_failed, restore_fails);
    EXPECT_EQ(out.proxy, nullptr);
    const auto barriers = CallsOf("Barrier");
    // In order: the UAV barrier from Record, the transition from 8 to 64 before binding, and the
    // one from 64 back to 8 once the binding did not hold. The tracked state must follow the last
    // one.
    ASSERT_EQ(barriers.size(), 3u);
    const uint64_t proxy = qvnfake::Id(pair.depth_helpers[0]->proxy());
    EXPECT_EQ(barriers[1]->args, (std::vector<uint64_t>{0, proxy, 8, 64, 0xFFFFFFFF, 0}));
    EXPECT_EQ(barriers[2]->args, (std::vector<uint64_t>{0, proxy, 64, 8, 0xFFFFFFFF, 0}));
    EXPECT_EQ(pair.depth_helper_states[0], uint32_t(D3D12_RESOURCE_STATE_UNORDERED_ACCESS));
    // The two outcomes differ in reach. When the game's Depth is back under both names, only the
    // bridge is switched off. When that cannot be confirmed, private_disabled is set, because
    // later passes would read aliases whose contents are unknown.
    if (restore_fails) {
      EXPECT_EQ(pair.private_disabled, 1);
      EXPECT_TRUE(qvntest::LogContains("disabled (depth bridge pre-call alias restoration failed)"));
    } else {
      EXPECT_EQ(pair.private_disabled, 0);
      EXPECT_EQ(pair.depth_bridge_disabled, 1);
      EXPECT_TRUE(qvntest::LogContains("true depth-guide bridge disabled (proxy alias binding rejected)"));
      EXPECT_EQ(Bound("DLSSNR.Depth"), depth);
      EXPECT_EQ(Bound("Depth"), depth);
    }
  }
}

TEST_F(DepthBridgeFakeTest, HelperCacheKeepsThreeSourcesAndRefusesAFourth) {
  // The first, second and fourth sources have the same description, so the cache must tell them
  // apart by resource and not by format and size.
  ID3D12Resource* sources[4] = {depth, Texture(DepthDesc(kW, kH, DXGI_FORMAT_R32_TYPELESS)),
                                Texture(DepthDesc(kW, kH, DXGI_FORMAT_R16_UNORM)),
                                Texture(DepthDesc(kW, kH, DXGI_FORMAT_R32_TYPELESS))};
  uint32_t slot = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(AcquireDepthGuideHelper(list, &pair, sources[i], kW, kH, &slot));
    EXPECT_EQ(slot, i);
  }
  // Asking again for a known source returns its old slot and leaves the count at 3, so a repeat
  // uses up no room.
  ASSERT_TRUE(AcquireDepthGuideHelper(list, &pair, sources[1], kW, kH, &slot));
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(pair.depth_helper_count, 3u);
  // A full cache evicts nothing. The call fails, slot comes back as 3, one past the last valid
  // index, so it must not be used to index the helpers, and the bridge is disabled for the pair.
  EXPECT_FALSE(AcquireDepthGuideHelper(list, &pair, sources[3], kW, kH, &slot));
  EXPECT_EQ(slot, 3u);
  EXPECT_EQ(pair.depth_bridge_disabled, 1);
}

}  // namespace
}  // namespace qvn
