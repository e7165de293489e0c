// The Adaptive Detail Cascade on the recording fake Direct3D 12 and the compiler seam: the
// estimate, what Initialize builds and refuses, the argument errors of the stages, every
// resource's state through a frame (each transition checked against a model of the states), the
// descriptor entries, the guide format tables, the 24-entry cache and its fallback, the debug
// capture, the history reset, faults while recording, and a guide freed and replaced at the same
// address.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "gpu/cascade/adaptive_detail_cascade.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/fake_d3d12/fake_d3d12.h"

namespace qvn {
namespace {

constexpr uint32_t kSupport1 = 0x2000120;  // Texture2D, shader load, typed UAV
constexpr uint32_t kSupport2 = 0x80;       // typed UAV stores
// These are the numeric D3D12_RESOURCE_STATES values for common, unordered access, non-pixel
// shader resource, copy destination and copy source. The replay strings print them in decimal, so
// "chain 8->2048" is a move from unordered access to copy source.
constexpr uint32_t kCommon = 0, kUa = 8, kSr = 64, kCopyDst = 1024, kCopySrc = 2048;
constexpr D3D12_RESOURCE_FLAGS kUav = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
using Owned = AdaptiveDetailCascade::Owned;

// What one call of the compiler seam was given, copied so that it outlives the call.
struct CompileRecord {
  std::string source_name, entry, target, text;
};
// The compile callback takes no user pointer, so it reaches the running test's world through this
// global. SetUp points it at the fixture's member and TearDown clears it, which allows one live
// fixture at a time.
qvnfake::D3D12World* g_world = nullptr;
std::vector<CompileRecord> g_compiles;

// Takes the place of D3DCompile, with the same parameter order; the unnamed parameters are
// ignored. Nothing is compiled: the returned blob holds the bytes of the entry name, which is
// enough for the fake device to build its objects from.
HRESULT WINAPI RecordingCompile(const void* source, SIZE_T length, const char* name, const void*, void*,
                                const char* entry, const char* target, UINT, UINT, ID3D10Blob** code,
                                ID3D10Blob** errors) {
  // The source is copied by its length, since the compiler interface does not promise a
  // terminating zero.
  g_compiles.push_back({name, entry, target, std::string(static_cast<const char*>(source), length)});
  *errors = nullptr;
  *code = new qvnfake::FakeBlob(g_world, std::vector<uint8_t>(entry, entry + std::strlen(entry)));
  return S_OK;
}

// A description that the cascade accepts as it stands: one mip, one slice, one sample, FP16 with
// unordered access. Alignment, sample quality and layout stay zero, so a test can change a single
// field and know that this field caused the answer.
D3D12_RESOURCE_DESC Tex(UINT64 width, UINT height, DXGI_FORMAT format = DXGI_FORMAT_R16G16B16A16_FLOAT,
                        D3D12_RESOURCE_FLAGS flags = kUav) {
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

// The copy is limited to the smaller of the two sizes, so a call with the wrong number of
// constants fails the size check without reading past the recorded bytes.
AdaptiveCascadeConstants ConstantsOf(const qvnfake::D3D12Call& call) {
  AdaptiveCascadeConstants k{};
  EXPECT_EQ(call.bytes.size(), sizeof(k));
  std::memcpy(&k, call.bytes.data(), std::min(call.bytes.size(), sizeof(k)));
  return k;
}

// Default settings with the debug selection laid over them. Both arguments are passed on
// unchecked, because the debug test hands in values out of range to see them normalised.
AdaptiveCascadeSettings Settings(int32_t debug_view = 0, int32_t debug_stage = 3) {
  AdaptiveCascadeSettings s = MakeDefaultCascadeSettings();
  s.style = 1;
  s.debug_view = debug_view;
  s.debug_stage = debug_stage;
  return s;
}

class CascadeFakeTest : public testing::Test {
 protected:
  void SetUp() override {
    g_world = &world;
    g_compiles.clear();
    // The seam and the two format entries have to be in place before Initialize, which compiles
    // the programs and asks the device about typed stores.
    seam.compile = RecordingCompile;
    SetShaderCompilerSeamForTesting(&seam);
    device = new qvnfake::FakeDevice(&world);
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kSupport1, kSupport2};
    world.format_support[DXGI_FORMAT_R16G16_FLOAT] = {kSupport1, kSupport2};
  }
  void TearDown() override {
    // The cascade goes first because it holds references to the device, the base, the foundation
    // and cached guides. The fixture then drops its own references, devices last, so that the live
    // count below can reach zero.
    cascade.Release();
    for (ID3D12Resource* r : resources) r->Release();
    for (ID3D12GraphicsCommandList* l : lists) l->Release();
    if (other_device) other_device->Release();
    device->Release();
    // The switch is static and would otherwise carry over into the next test.
    qvnfake::FakeResource::ReuseFreedAddresses(false);
    // This is the leak check for each test in the fixture: a reference that the cascade or the
    // test forgot keeps the count above zero.
    EXPECT_EQ(world.live, 0);
    SetShaderCompilerSeamForTesting(nullptr);
    g_world = nullptr;
  }
  // The fixture keeps the first reference and releases it in TearDown, so tests must not release
  // the result themselves. Pass an owner to get a texture that belongs to another device.
  qvnfake::FakeResource* Texture(const D3D12_RESOURCE_DESC& desc, ID3D12Device* owner = nullptr) {
    auto* r = new qvnfake::FakeResource(&world, owner ? owner : device, desc, 0);
    resources.push_back(r);
    return r;
  }
  // Lists are owned by the fixture in the same way as textures. The type and the owner can be
  // varied to produce lists that a stage must refuse.
  ID3D12GraphicsCommandList* List(D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_DIRECT,
                                  ID3D12Device* owner = nullptr) {
    auto* l = new qvnfake::FakeCommandList(&world, owner ? owner : device, type);
    lists.push_back(l);
    return l;
  }
  // A complete cascade over a base and a foundation of w x h.
  void Ready(uint32_t w = 64, uint32_t h = 32) {
    base = Texture(Tex(w, h));
    foundation = Texture(Tex(w, h));
    // A failed ASSERT returns from Ready alone; the calling test would go on with the cascade it
    // has. The streamed status tells which step of Initialize failed.
    ASSERT_EQ(cascade.Initialize(device, base, foundation, w, h), S_OK) << cascade.status();
    list = List();
    // The model starts from the states reported after creation. From here on it follows the
    // recorded barriers and takes nothing more from the cascade, so a forgotten or doubled
    // transition makes the two differ.
    for (uint32_t i = 0; i < AdaptiveDetailCascade::kOwnedCount; ++i) {
      model[qvnfake::Id(cascade.owned(Owned(i)))] = cascade.owned_state(Owned(i));
    }
    // Drops the calls made by Initialize, so that counts and indices in a test start at its own
    // first call.
    world.Clear();
  }
  // The pointers lead into world.calls, so they have to be used before the next world.Clear(),
  // including the one at the end of Replay.
  std::vector<const qvnfake::D3D12Call*> CallsOf(const char* method) const {
    std::vector<const qvnfake::D3D12Call*> out;
    for (const qvnfake::D3D12Call& c : world.calls)
      if (c.method == method) out.push_back(&c);
    return out;
  }
  // A caller texture whose tracked state the model follows.
  qvnfake::FakeResource* CallerTexture(uint32_t state, uint32_t w = 64, uint32_t h = 32) {
    qvnfake::FakeResource* r = Texture(Tex(w, h));
    // A test that later changes the state variable by hand must change this entry too, as if the
    // caller had recorded a barrier elsewhere.
    model[qvnfake::Id(r)] = state;
    return r;
  }
  std::string Name(uint64_t id) const {
    // The cascade's own textures are looked up by their current identity, so the names stay right
    // after a Release and a new Ready. Caller textures come from the names map, and "?" marks a
    // resource that is in neither.
    for (uint32_t i = 0; i < AdaptiveDetailCascade::kOwnedCount; ++i) {
      if (id == qvnfake::Id(cascade.owned(Owned(i)))) {
        // The order follows the values of Owned. A tenth owned texture needs a tenth name here, or
        // the index runs past the array.
        static const char* names[] = {"previous", "candidate", "prepared", "resolved", "debug",
                                      "meso",     "fine",      "micro",    "scratch"};
        return names[i];
      }
    }
    auto it = names.find(id);
    return it == names.end() ? "?" : it->second;
  }
  // The recorded barriers, copies and dispatches as text; every transition's before state is
  // checked against the model, which then moves.
  std::vector<std::string> Replay() {
    std::vector<std::string> out;
    for (const qvnfake::D3D12Call& c : world.calls) {
      if (c.method == "Barrier") {
        // A recorded barrier has its type in args[0] and the resource in args[1]. For a
        // transition, args[2] and args[3] are the states before and after, and args[4] is the
        // subresource.
        if (c.args[0] == D3D12_RESOURCE_BARRIER_TYPE_UAV) {
          out.push_back("uav " + Name(c.args[1]));
          continue;
        }
        // The model keeps one state per resource, which is valid only while transitions cover the
        // whole resource.
        EXPECT_EQ(c.args[4], D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES);
        auto it = model.find(c.args[1]);
        if (it == model.end()) {
          ADD_FAILURE() << "transition of an unknown resource";
          continue;
        }
        EXPECT_EQ(c.args[2], it->second) << "the transition of " << Name(c.args[1]) << " starts elsewhere";
        // The model moves even when the before state was wrong, so one bad barrier is reported
        // once and later ones are judged from where it ended.
        it->second = static_cast<uint32_t>(c.args[3]);
        out.push_back(Name(c.args[1]) + " " + std::to_string(c.args[2]) + "->" + std::to_string(c.args[3]));
      } else if (c.method == "CopyResource") {
        // CopyResource takes its destination first, so the arguments are swapped to print
        // source->destination.
        out.push_back("copy " + Name(c.args[1]) + "->" + Name(c.args[0]));
      } else if (c.method == "Dispatch") {
        out.push_back("dispatch");
      }
    }
    // The next Replay then shows just the operation after this one. Constants and call arguments
    // must be read before this point.
    world.Clear();
    return out;
  }
  // The model agrees with the cascade's tracked states.
  void ExpectTrackedStates(const char* where) {
    SCOPED_TRACE(where);
    // The states are compared after the operation's barriers have been replayed; calling this
    // before Replay would compare an old model with new states.
    for (uint32_t i = 0; i < AdaptiveDetailCascade::kOwnedCount; ++i) {
      EXPECT_EQ(model[qvnfake::Id(cascade.owned(Owned(i)))], cascade.owned_state(Owned(i))) << Name(qvnfake::Id(cascade.owned(Owned(i))));
    }
  }
  // Returns null when nothing set constants since the last clear. The tests dereference it
  // directly, so they call it after a stage that has succeeded.
  const qvnfake::D3D12Call* LastConstants() const {
    const auto all = CallsOf("SetComputeRoot32BitConstants");
    return all.empty() ? nullptr : all.back();
  }
  // Runs a prepare on the current list and checks the output contract each time. On success the
  // outputs name the prepared texture in shader-resource state. On failure they name the input and
  // the caller's own state pointer, so a caller can carry on with the colour it had.
  HRESULT Prepare(uint32_t stage, ID3D12Resource* input, uint32_t* state,
                  const AdaptiveCascadeSettings& s = Settings()) {
    ID3D12Resource* out = nullptr;
    uint32_t* out_state = nullptr;
    const HRESULT hr = cascade.PrepareExpertStage(list, input, state, stage, s, &out, &out_state);
    EXPECT_EQ(out, SUCCEEDED(hr) ? cascade.owned(AdaptiveDetailCascade::kPreparedInput) : input);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(*out_state, kSr);
    } else {
      EXPECT_EQ(out_state, state);
    }
    return hr;
  }
  // The same contract for a resolve, with the resolved texture as the output. Through
  // resolved_state a test gets the pointer to the cascade's own tracked state, which it can hand
  // to the next stage together with the resolved texture.
  HRESULT Resolve(uint32_t stage, ID3D12Resource* input, uint32_t* state, bool reset = false,
                  const AdaptiveCascadeSettings& s = Settings(), const CascadeGuideBinding& guides = {},
                  uint32_t** resolved_state = nullptr) {
    ID3D12Resource* out = nullptr;
    uint32_t* out_state = nullptr;
    const HRESULT hr = cascade.ResolveExpertStage(list, input, state, stage, reset, s, guides, &out, &out_state);
    if (resolved_state) *resolved_state = out_state;
    EXPECT_EQ(out, SUCCEEDED(hr) ? cascade.owned(AdaptiveDetailCascade::kResolvedOutput) : input);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(*out_state, kSr);
    } else {
      EXPECT_EQ(out_state, state);
    }
    return hr;
  }
  // The default guide of 32x16 is half the default 64x32 in both directions, so a mix-up of guide
  // size and colour size would show.
  CascadeGuideBinding DepthGuide(ID3D12Resource* depth, uint32_t format, uint32_t w = 32, uint32_t h = 16) {
    CascadeGuideBinding g{};
    g.depth_resource = depth;
    g.depth_format = format;
    g.depth_width = w;
    g.depth_height = h;
    g.has_depth = true;
    return g;
  }

  // Declared first and therefore destroyed last, so the fake world outlives the cascade that was
  // recorded on it.
  qvnfake::D3D12World world;
  qvnfake::FakeDevice* device = nullptr;
  qvnfake::FakeDevice* other_device = nullptr;
  ShaderCompilerSeam seam;
  // Holds one reference for each entry, released in TearDown. A texture that a test frees itself
  // must stay out of this list.
  std::vector<ID3D12Resource*> resources;
  std::vector<ID3D12GraphicsCommandList*> lists;
  AdaptiveDetailCascade cascade;
  qvnfake::FakeResource* base = nullptr;
  qvnfake::FakeResource* foundation = nullptr;
  // The list that Prepare and Resolve record on. The argument test swaps it from case to case and
  // then puts the good one back.
  ID3D12GraphicsCommandList* list = nullptr;
  std::map<uint64_t, uint32_t> model;     // resource -> the state its recorded barriers leave it in
  std::map<uint64_t, std::string> names;  // caller resources in Replay()
};

// The fake reports the same size for each allocation, so the expected total is nine times that
// size. The two largest cases sit on either side of overflow: with 1<<61, eight allocations
// already make 2^64, whereas ~0ull / 9 taken nine times ends six below the largest 64-bit value
// and is accepted.
TEST_F(CascadeFakeTest, EstimateIsFiveColourAndFourHistoryAllocations) {
  auto* fp16 = Texture(Tex(1920, 1080));
  // The buffer keeps the FP16 format, so the format cannot be the reason for its refusal.
  D3D12_RESOURCE_DESC buffer = Tex(1920, 1);
  buffer.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  struct Case {
    const char* what;
    ID3D12Device* device;
    ID3D12Resource* base;
    uint64_t allocation;
    HRESULT result;
    uint64_t bytes;
  } cases[] = {
      {"1080p", device, fp16, 65536, S_OK, 9 * 65536},
      {"no device", nullptr, fp16, 65536, E_INVALIDARG, 0},
      {"no base", device, nullptr, 65536, E_INVALIDARG, 0},
      {"8-bit base", device, Texture(Tex(64, 64, DXGI_FORMAT_R8G8B8A8_UNORM)), 65536, E_INVALIDARG, 0},
      {"buffer", device, Texture(buffer), 65536, E_INVALIDARG, 0},
      {"zero height", device, Texture(Tex(64, 0)), 65536, E_INVALIDARG, 0},
      {"no size known", device, fp16, ~0ull, E_OUTOFMEMORY, 0},
      {"sum beyond 64 bits", device, fp16, 1ull << 61, E_OUTOFMEMORY, 0},
      {"largest sum", device, fp16, ~0ull / 9, S_OK, (~0ull / 9) * 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A size of all ones is how D3D12 reports that it could not work out an allocation, so the
    // estimate must treat it as a failure and not as a number.
    device->allocation_size = c.allocation;
    // The 7 shows that a refused call writes zero to the output and does not leave it alone.
    uint64_t bytes = 7;
    EXPECT_EQ(EstimateCascadeBytes(c.device, c.base, &bytes), c.result);
    EXPECT_EQ(bytes, c.bytes);
  }
  // Tested apart from the table because the loop always passes a valid output.
  EXPECT_EQ(EstimateCascadeBytes(device, fp16, nullptr), E_POINTER);
}

TEST_F(CascadeFakeTest, InitializeBuildsBothProgramsAndNineTexturesInTheirStates) {
  base = Texture(Tex(64, 32));
  foundation = Texture(Tex(64, 32));
  // The counts are taken before Initialize so that the references it adds, and Release gives back,
  // can be measured exactly.
  const ULONG device_refs = device->refs(), base_refs = base->refs(), foundation_refs = foundation->refs();
  EXPECT_STREQ(cascade.status(), "not initialized");
  EXPECT_FALSE(cascade.IsComplete());
  ASSERT_EQ(cascade.Initialize(device, base, foundation, 64, 32), S_OK);
  EXPECT_STREQ(cascade.status(), "ready: 64x32 renderer-anchored Meso/Fine/Micro residual experts");
  EXPECT_TRUE(cascade.IsComplete());

  // The module's embedded copy of the program, compiled for both entries and the root signature.
  std::ifstream file(QVN_SOURCE_DIR "/gpu/shaders/adaptive-detail-cascade.hlsl", std::ios::binary);
  // Read in binary so that the comparison is byte for byte; text mode on Windows would turn CRLF
  // into LF and hide or invent a difference in line ends.
  const std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(source.empty());
  ASSERT_EQ(g_compiles.size(), 3u);
  // Sorting by entry name makes the check independent of the order of compilation, and a multimap
  // still notices an entry that was compiled twice.
  std::multimap<std::string, std::string> compiled;
  for (const CompileRecord& c : g_compiles) {
    EXPECT_EQ(c.source_name, "adaptive-detail-cascade.hlsl");
    EXPECT_EQ(c.text, source);
    compiled.emplace(c.entry, c.target);
  }
  EXPECT_EQ(compiled, (std::multimap<std::string, std::string>{{"PrepareExpert", "cs_5_1"},
                                                               {"ResolveExpert", "cs_5_1"},
                                                               {"ADAPTIVE_CASCADE_ROOT_SIGNATURE", "rootsig_1_0"}}));
  EXPECT_EQ(CallsOf("CreateComputePipelineState").size(), 2u);

  const auto made = CallsOf("CreateCommittedResource");
  ASSERT_EQ(made.size(), 9u);
  const uint64_t kFp16 = DXGI_FORMAT_R16G16B16A16_FLOAT, kRg16 = DXGI_FORMAT_R16G16_FLOAT;
  // Each row is width, height, format and initial state, in the order of Owned. Prepared, resolved
  // and scratch start in unordered access because a first dispatch writes them at once. The rest
  // start as shader resources and are moved when something is written to them.
  const std::vector<std::vector<uint64_t>> expected = {
      {64, 32, kFp16, kSr}, {64, 32, kFp16, kSr}, {64, 32, kFp16, kUa}, {64, 32, kFp16, kUa}, {64, 32, kFp16, kSr},
      {64, 32, kRg16, kSr}, {64, 32, kRg16, kSr}, {64, 32, kRg16, kSr}, {64, 32, kRg16, kUa}};
  const wchar_t* debug_names[] = {L"QVN cascade previous reconstruction", L"QVN cascade neural candidate",
                            L"QVN cascade prepared expert input",   L"QVN cascade resolved output",
                            L"QVN cascade debug capture",           L"QVN cascade Meso detail history",
                            L"QVN cascade Fine detail history",     L"QVN cascade Micro detail history",
                            L"QVN cascade detail history scratch"};
  for (uint32_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // Creation order has to equal the order of Owned, since the same index is used for the
    // recorded call and for the owned texture.
    EXPECT_EQ(made[i]->args, expected[i]);
    auto* owned = static_cast<qvnfake::FakeResource*>(cascade.owned(Owned(i)));
    EXPECT_EQ(owned->name, debug_names[i]);
    EXPECT_EQ(cascade.owned_state(Owned(i)), expected[i][3]);
    EXPECT_EQ(owned->desc.Flags, kUav);
  }
  // A complete cascade holds one reference each to the device, the base and the foundation. More
  // would leak after Release, and none would let a caller free them while the descriptors still
  // name them.
  EXPECT_EQ(device->refs(), device_refs + 1);
  EXPECT_EQ(base->refs(), base_refs + 1);
  EXPECT_EQ(foundation->refs(), foundation_refs + 1);

  EXPECT_TRUE(cascade.Matches(device, base, foundation, 64, 32));
  other_device = new qvnfake::FakeDevice(&world);
  // From here each call changes one argument of the matching set. Passing the same texture twice
  // makes first the base and then the foundation the wrong one.
  EXPECT_FALSE(cascade.Matches(other_device, base, foundation, 64, 32));
  EXPECT_FALSE(cascade.Matches(device, foundation, foundation, 64, 32));
  EXPECT_FALSE(cascade.Matches(device, base, base, 64, 32));
  EXPECT_FALSE(cascade.Matches(device, base, foundation, 65, 32));
  EXPECT_FALSE(cascade.Matches(device, base, foundation, 64, 31));

  // A second Initialize is refused without a call; the cascade stays as it was.
  world.Clear();
  // 0x800704DF is the HRESULT form of ERROR_ALREADY_INITIALIZED. The refusal comes before any
  // device call, so the textures in use are not disturbed and just the status text changes.
  EXPECT_EQ(cascade.Initialize(device, base, foundation, 64, 32), static_cast<HRESULT>(0x800704DF));
  EXPECT_STREQ(cascade.status(), "Initialize called more than once failed (0x800704DF)");
  EXPECT_TRUE(world.calls.empty());
  EXPECT_TRUE(cascade.Matches(device, base, foundation, 64, 32));

  const int live = world.live;
  cascade.Release();
  EXPECT_FALSE(cascade.IsComplete());
  EXPECT_FALSE(cascade.Matches(device, base, foundation, 64, 32));
  EXPECT_EQ(world.live, live - 9 - 3);  // the textures, the root signature and both pipelines
  EXPECT_EQ(base->refs(), base_refs);
  EXPECT_EQ(foundation->refs(), foundation_refs);
  EXPECT_EQ(device->refs(), device_refs);
  // Release keeps the last status, so the reason for a failure can still be read once the objects
  // are gone.
  EXPECT_STREQ(cascade.status(), "Initialize called more than once failed (0x800704DF)");
}

TEST_F(CascadeFakeTest, InitializeRefusesBrokenContractsAndFailingStepsAndLeavesNothing) {
  other_device = new qvnfake::FakeDevice(&world);
  // Alignment is the one difference between base and foundation in this table that is accepted;
  // the other variations of the foundation break the contract.
  D3D12_RESOURCE_DESC aligned = Tex(64, 32);
  aligned.Alignment = 65536;
  D3D12_RESOURCE_DESC quality = Tex(64, 32);
  quality.SampleDesc.Quality = 1;
  // For mips, slices and samples the base and the foundation share the same flaw, so a mismatch
  // between the two cannot explain the refusal.
  D3D12_RESOURCE_DESC mips = Tex(64, 32);
  mips.MipLevels = 2;
  D3D12_RESOURCE_DESC slices = Tex(64, 32);
  slices.DepthOrArraySize = 2;
  D3D12_RESOURCE_DESC sampled = Tex(64, 32);
  sampled.SampleDesc.Count = 4;
  D3D12_RESOURCE_DESC layout = Tex(64, 32);
  layout.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE;
  const D3D12_RESOURCE_FLAGS deny = D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE;
  const char* contract = "immutable FP16 base/foundation contract failed (0x80070057)";
  const char* arguments = "Initialize arguments failed (0x80070057)";
  // A row may name a device method that fails, or a format that loses typed stores. A null status
  // means that the text is not compared.
  struct Case {
    const char* what;
    D3D12_RESOURCE_DESC base, foundation;
    uint32_t width, height;
    bool foreign_foundation;
    const char* failing;
    uint32_t unsupported;  // a format without typed UAV support
    HRESULT result;
    const char* status;
  } cases[] = {
      {"a foundation of another alignment", Tex(64, 32), aligned, 64, 32, false, nullptr, 0, S_OK, nullptr},
      {"a foundation of another sample quality", Tex(64, 32), quality, 64, 32, false, nullptr, 0, E_INVALIDARG,
       contract},
      {"a foundation of another layout", Tex(64, 32), layout, 64, 32, false, nullptr, 0, E_INVALIDARG, contract},
      {"a foundation of another size", Tex(64, 32), Tex(64, 33), 64, 32, false, nullptr, 0, E_INVALIDARG, contract},
      {"a foundation with other flags", Tex(64, 32), Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                                        kUav | D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
       64, 32, false, nullptr, 0, E_INVALIDARG, contract},
      {"a foundation of another device", Tex(64, 32), Tex(64, 32), 64, 32, true, nullptr, 0, E_INVALIDARG, contract},
      {"a base of another extent", Tex(64, 32), Tex(64, 32), 64, 16, false, nullptr, 0, E_INVALIDARG, contract},
      {"an 8-bit base", Tex(64, 32, DXGI_FORMAT_R8G8B8A8_UNORM), Tex(64, 32, DXGI_FORMAT_R8G8B8A8_UNORM), 64, 32,
       false, nullptr, 0, E_INVALIDARG, contract},
      {"a base without unordered access", Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, {}),
       Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, {}), 64, 32, false, nullptr, 0, E_INVALIDARG, contract},
      {"a base denying shader reads", Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, kUav | deny),
       Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, kUav | deny), 64, 32, false, nullptr, 0, E_INVALIDARG, contract},
      {"two mips", mips, mips, 64, 32, false, nullptr, 0, E_INVALIDARG, contract},
      {"two slices", slices, slices, 64, 32, false, nullptr, 0, E_INVALIDARG, contract},
      {"multisampled", sampled, sampled, 64, 32, false, nullptr, 0, E_INVALIDARG, contract},
      {"zero width", Tex(64, 32), Tex(64, 32), 0, 32, false, nullptr, 0, E_INVALIDARG, arguments},
      {"no typed FP16 stores", Tex(64, 32), Tex(64, 32), 64, 32, false, nullptr, DXGI_FORMAT_R16G16B16A16_FLOAT,
       static_cast<HRESULT>(0x887A0004), "cascade typed format support failed (0x887A0004)"},
      {"no typed R16G16 stores", Tex(64, 32), Tex(64, 32), 64, 32, false, nullptr, DXGI_FORMAT_R16G16_FLOAT,
       static_cast<HRESULT>(0x887A0004), "cascade typed format support failed (0x887A0004)"},
      {"root signature", Tex(64, 32), Tex(64, 32), 64, 32, false, "CreateRootSignature", 0, E_OUTOFMEMORY,
       "CreateRootSignature failed (0x8007000E)"},
      {"a texture", Tex(64, 32), Tex(64, 32), 64, 32, false, "CreateCommittedResource", 0, E_OUTOFMEMORY,
       "create adaptive cascade resources failed (0x8007000E)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The world is shared by all rows, so injected failures and format support are put back before
    // each one.
    world.failures.clear();
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kSupport1, kSupport2};
    world.format_support[DXGI_FORMAT_R16G16_FLOAT] = {kSupport1, kSupport2};
    // Withdraws the typed stores but leaves the first support word whole, so a check of that word
    // alone would wrongly accept the format. The expected 0x887A0004 is DXGI_ERROR_UNSUPPORTED.
    if (c.unsupported) world.format_support[c.unsupported] = {kSupport1, 0};
    if (c.failing) world.failures[c.failing] = E_OUTOFMEMORY;
    auto* b = Texture(c.base);
    auto* f = Texture(c.foundation, c.foreign_foundation ? other_device : nullptr);
    // Counted after the two textures are made and before Initialize, so a difference afterwards is
    // what Initialize left behind.
    const int live = world.live;
    // A new cascade for each row, because a completed one refuses a second Initialize. The
    // accepted row relies on the destructor to let go of its objects; TearDown's live count would
    // reveal it otherwise.
    AdaptiveDetailCascade subject;
    EXPECT_EQ(subject.Initialize(device, b, f, c.width, c.height), c.result);
    EXPECT_EQ(subject.IsComplete(), c.result == S_OK);
    if (c.status) {
      EXPECT_STREQ(subject.status(), c.status);
    }
    if (c.result != S_OK) {
      EXPECT_EQ(world.live, live);  // whatever was made is gone again
      // One reference is the fixture's own, so a refused cascade has kept none.
      EXPECT_EQ(b->refs(), 1u);
      EXPECT_EQ(f->refs(), 1u);
    }
  }
  world.failures.clear();
  // One subject takes three refusals in a row. They all answer E_INVALIDARG, which shows that a
  // failed Initialize does not count as the first one.
  AdaptiveDetailCascade subject;
  auto* b = Texture(Tex(8, 8));
  EXPECT_EQ(subject.Initialize(nullptr, b, b, 8, 8), E_INVALIDARG);
  EXPECT_EQ(subject.Initialize(device, nullptr, b, 8, 8), E_INVALIDARG);
  EXPECT_EQ(subject.Initialize(device, b, nullptr, 8, 8), E_INVALIDARG);
  EXPECT_STREQ(subject.status(), arguments);
}

TEST_F(CascadeFakeTest, StageArgumentErrorsRecordNothingAndLeaveTheOutputsAtTheInput) {
  // Before Initialize every stage answers E_INVALIDARG.
  {
    list = List();
    auto* input = Texture(Tex(64, 32));
    uint32_t state = kUa;
    // The wrapper also checks that the outputs name the input here, so a caller may run the stages
    // on a cascade that was never built and still have a usable colour.
    EXPECT_EQ(Prepare(1, input, &state), E_INVALIDARG);
    EXPECT_EQ(Resolve(1, input, &state), E_INVALIDARG);
    EXPECT_EQ(cascade.CopyResolvedOutputTo(list, input, &state), E_INVALIDARG);
  }
  Ready();
  other_device = new qvnfake::FakeDevice(&world);
  auto* good = Texture(Tex(64, 32));
  uint32_t state = kUa;
  // Saved because the loop overwrites list, and the checks after the loop need the good one again.
  ID3D12GraphicsCommandList* direct = list;
  // Each row spoils one argument of a valid call; the compute list is the row that must pass. For
  // the failing device query, the stage returns the query's own error, 0x887A0005, and not
  // E_INVALIDARG.
  struct Case {
    const char* what;
    ID3D12GraphicsCommandList* list;
    ID3D12Resource* input;
    uint32_t* state;
    uint32_t stage;
    const char* failing;
    HRESULT result;
  } cases[] = {
      {"stage 0", direct, good, &state, 0, nullptr, E_INVALIDARG},
      {"stage 4", direct, good, &state, 4, nullptr, E_INVALIDARG},
      {"no list", nullptr, good, &state, 1, nullptr, E_INVALIDARG},
      {"a bundle", List(D3D12_COMMAND_LIST_TYPE_BUNDLE), good, &state, 1, nullptr, E_INVALIDARG},
      {"a copy list", List(D3D12_COMMAND_LIST_TYPE_COPY), good, &state, 1, nullptr, E_INVALIDARG},
      {"a compute list", List(D3D12_COMMAND_LIST_TYPE_COMPUTE), good, &state, 1, nullptr, S_OK},
      {"a list of another device", List(D3D12_COMMAND_LIST_TYPE_DIRECT, other_device), good, &state, 1, nullptr,
       E_INVALIDARG},
      {"the list's device query fails", direct, good, &state, 1, "CommandList.GetDevice",
       static_cast<HRESULT>(0x887A0005)},
      {"no input", direct, nullptr, &state, 1, nullptr, E_INVALIDARG},
      {"an input of another size", direct, Texture(Tex(64, 16)), &state, 1, nullptr, E_INVALIDARG},
      {"an 8-bit input", direct, Texture(Tex(64, 32, DXGI_FORMAT_R8G8B8A8_UNORM)), &state, 1, nullptr, E_INVALIDARG},
      {"an input without unordered access", direct, Texture(Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, {})), &state,
       1, nullptr, E_INVALIDARG},
      {"an input of another device", direct, Texture(Tex(64, 32), other_device), &state, 1, nullptr, E_INVALIDARG},
      {"no state", direct, good, nullptr, 1, nullptr, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    for (bool resolve : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (resolve ? " (resolve)" : " (prepare)"));
      world.failures.clear();
      if (c.failing) world.failures[c.failing] = static_cast<HRESULT>(0x887A0005);
      // Cleared for each run, so that the empty lists below speak of this call and not of the
      // compute list that recorded successfully.
      world.Clear();
      list = c.list;
      const HRESULT hr = resolve ? Resolve(c.stage, c.input, c.state) : Prepare(c.stage, c.input, c.state);
      EXPECT_EQ(hr, c.result);
      if (c.result == S_OK) continue;
      EXPECT_TRUE(CallsOf("ResourceBarrier").empty());
      EXPECT_TRUE(CallsOf("CopyResource").empty());
      EXPECT_TRUE(CallsOf("Dispatch").empty());
      // No heap may be made either: the arguments are checked before the descriptor cache, so a
      // bad call cannot use up one of its entries.
      EXPECT_TRUE(CallsOf("CreateDescriptorHeap").empty());
      EXPECT_EQ(state, kUa);
    }
  }
  world.failures.clear();
  list = direct;
  ID3D12Resource* out = nullptr;
  uint32_t* out_state = nullptr;
  const AdaptiveCascadeSettings s = Settings();
  // Called directly because the wrappers always supply both outputs. A null output has its own
  // error, E_POINTER.
  EXPECT_EQ(cascade.PrepareExpertStage(list, good, &state, 1, s, nullptr, &out_state), E_POINTER);
  EXPECT_EQ(cascade.PrepareExpertStage(list, good, &state, 1, s, &out, nullptr), E_POINTER);
  EXPECT_EQ(cascade.ResolveExpertStage(list, good, &state, 1, false, s, {}, nullptr, &out_state), E_POINTER);
  EXPECT_EQ(cascade.ResolveExpertStage(list, good, &state, 1, false, s, {}, &out, nullptr), E_POINTER);
  // The copies out check the list, the destination and its state the same way.
  world.Clear();
  EXPECT_EQ(cascade.CopyResolvedOutputTo(nullptr, good, &state), E_INVALIDARG);
  EXPECT_EQ(cascade.CopyResolvedOutputTo(list, Texture(Tex(32, 32)), &state), E_INVALIDARG);
  EXPECT_EQ(cascade.CopyResolvedOutputTo(list, good, nullptr), E_INVALIDARG);
  // The resolved texture cannot be its own destination, although its size and format would fit.
  EXPECT_EQ(cascade.CopyResolvedOutputTo(list, cascade.owned(AdaptiveDetailCascade::kResolvedOutput), &state),
            E_INVALIDARG);
  EXPECT_TRUE(CallsOf("ResourceBarrier").empty());
}

TEST_F(CascadeFakeTest, EveryResourceIsInItsTrackedStateAfterEachOperation) {
  Ready();
  // The chain's colour and the passes' outputs, in the states a caller may hand over.
  uint32_t chain_state = kUa, pass_state = kUa, owner_state = kUa, debug_state = kCommon;
  auto* chain = CallerTexture(chain_state);
  auto* pass = CallerTexture(pass_state);
  auto* owner = CallerTexture(owner_state);
  auto* view = CallerTexture(debug_state);
  names = {{qvnfake::Id(chain), "chain"}, {qvnfake::Id(pass), "pass"}, {qvnfake::Id(owner), "owner"},
           {qvnfake::Id(view), "view"}};
  // View 5 of stage 2, so the debug texture must stay untouched by the first resolve and appear in
  // the second.
  const AdaptiveCascadeSettings s = Settings(/*debug_view=*/5, /*debug_stage=*/2);

  // The input arrives in unordered access, so a UAV barrier first makes earlier writes finish, and
  // the input is then moved to copy source and back again. The prepared texture needs no
  // transition before this first dispatch because it was created in unordered access.
  ASSERT_EQ(Prepare(1, chain, &chain_state, s), S_OK);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"uav chain", "chain 8->2048", "previous 64->1024", "copy chain->previous",
                                                "chain 2048->8", "previous 1024->64", "dispatch", "uav prepared",
                                                "prepared 8->64"}));
  ExpectTrackedStates("prepare 1");
  EXPECT_EQ(chain_state, kUa);
  EXPECT_STREQ(cascade.status(), "active: prepared expert stage 1");

  uint32_t* resolved_state = nullptr;
  // The pass output is copied to the candidate before the dispatch. The shader reads the old
  // history and writes the new one to scratch, since a texture cannot be both in one dispatch, and
  // scratch is then copied over meso. Scratch goes back to unordered access, ready for the next
  // stage.
  ASSERT_EQ(Resolve(1, pass, &pass_state, false, s, {}, &resolved_state), S_OK);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"uav pass", "pass 8->2048", "candidate 64->1024", "copy pass->candidate",
                                                "pass 2048->8", "candidate 1024->64", "dispatch", "uav resolved",
                                                "uav scratch", "resolved 8->64", "scratch 8->2048", "meso 64->1024",
                                                "copy scratch->meso", "meso 1024->64", "scratch 2048->8"}));
  ExpectTrackedStates("resolve 1");
  EXPECT_EQ(pass_state, kUa);

  // Stage 2 continues from the resolved output, whose state is the cascade's own.
  ID3D12Resource* out = nullptr;
  uint32_t* out_state = nullptr;
  // The resolved texture comes in as a shader resource, so there is no UAV barrier, and it returns
  // to 64 after the copy. The prepared texture now has to be moved from 64 to 8, because stage 1
  // left it readable.
  ASSERT_EQ(cascade.PrepareExpertStage(list, cascade.owned(AdaptiveDetailCascade::kResolvedOutput), resolved_state, 2,
                                       s, &out, &out_state),
            S_OK);
  EXPECT_EQ(*resolved_state, kSr);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"resolved 64->2048", "previous 64->1024", "copy resolved->previous",
                                                "resolved 2048->64", "previous 1024->64", "prepared 64->8", "dispatch",
                                                "uav prepared", "prepared 8->64"}));
  ExpectTrackedStates("prepare 2");

  // The pass output handed over in COPY_SOURCE needs no transition of its own.
  pass_state = kCopySrc;
  model[qvnfake::Id(pass)] = kCopySrc;
  ASSERT_EQ(Resolve(2, pass, &pass_state, false, s), S_OK);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"candidate 64->1024", "copy pass->candidate", "candidate 1024->64",
                                                "resolved 64->8", "debug 64->8", "dispatch", "uav resolved",
                                                "uav scratch", "resolved 8->64", "uav debug", "debug 8->64",
                                                "scratch 8->2048", "fine 64->1024", "copy scratch->fine",
                                                "fine 1024->64", "scratch 2048->8"}));
  ExpectTrackedStates("resolve 2");
  EXPECT_EQ(pass_state, kCopySrc);
  EXPECT_STREQ(cascade.status(), "active: stage=2 history=accepted depth=unavailable motion=unavailable");

  // The owner texture is in unordered access, so it gets a UAV barrier before it becomes the copy
  // destination. Both textures return to the states they had.
  ASSERT_EQ(cascade.CopyResolvedOutputTo(list, owner, &owner_state), S_OK);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"uav owner", "resolved 64->2048", "owner 8->1024",
                                                "copy resolved->owner", "owner 1024->8", "resolved 2048->64"}));
  ExpectTrackedStates("copy resolved");
  EXPECT_EQ(owner_state, kUa);

  // The view starts in the common state and must be given back in it. No UAV barrier is due, since
  // it was not in unordered access.
  ASSERT_EQ(cascade.CopyDebugCaptureTo(list, view, &debug_state), S_OK);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"debug 64->2048", "view 0->1024", "copy debug->view", "view 1024->0",
                                                "debug 2048->64"}));
  ExpectTrackedStates("copy debug");

  // The next frame starts from the states the last one left.
  chain_state = kSr;
  model[qvnfake::Id(chain)] = kSr;
  // A prepare of stage 1 begins a new frame, which is why debug_captured is false again at the end
  // even though stage 2 captured before.
  ASSERT_EQ(Prepare(1, chain, &chain_state, s), S_OK);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"chain 64->2048", "previous 64->1024", "copy chain->previous",
                                                "chain 2048->64", "previous 1024->64", "prepared 64->8", "dispatch",
                                                "uav prepared", "prepared 8->64"}));
  ExpectTrackedStates("next frame");
  EXPECT_FALSE(cascade.debug_captured());
}

TEST_F(CascadeFakeTest, OneEntryHoldsTheTwentyViewsAndTheStagesBindItsTables) {
  // Neither side divides by 8, so the dispatch has to round up: 100 / 8 gives 13 groups and 50 / 8
  // gives 7.
  Ready(100, 50);
  auto* depth = Texture(Tex(50, 25, DXGI_FORMAT_R32_TYPELESS, {}));
  auto* motion = Texture(Tex(50, 25, DXGI_FORMAT_R16G16_FLOAT, {}));
  auto* input = Texture(Tex(100, 50));
  uint32_t state = kUa;
  CascadeGuideBinding guides = DepthGuide(depth, DXGI_FORMAT_R32_TYPELESS, 50, 25);
  guides.motion_resource = motion;
  guides.motion_format = DXGI_FORMAT_R16G16_FLOAT;
  guides.motion_width = 50;
  // One more than the height of the motion texture. The constants must carry the numbers of the
  // binding, not those of the texture's description.
  guides.motion_height = 26;
  guides.motion_scale_x = -2.0f;
  // An infinite scale would spoil reprojection, so the constant is expected to be 0 in its place,
  // while the finite -2 passes through with its sign.
  guides.motion_scale_y = std::numeric_limits<float>::infinity();
  guides.has_motion = true;
  AdaptiveCascadeSettings s = Settings();
  s.bands[2].gain = 7.0f;  // normalised to 3

  ASSERT_EQ(Resolve(2, input, &state, true, s, guides), S_OK);
  EXPECT_STREQ(cascade.status(), "active: stage=2 history=reset depth=bound motion=bound");
  ASSERT_EQ(cascade.cache_count(), 1u);
  const CascadeStageBinding& e = *cascade.cache_entry(0);
  const auto heaps = CallsOf("CreateDescriptorHeap");
  ASSERT_EQ(heaps.size(), 1u);
  // Twenty descriptors are two tables of eight shader-resource views and four unordered-access
  // views.
  EXPECT_EQ(heaps[0]->args, (std::vector<uint64_t>{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 20,
                                                   D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE}));
  auto* heap = static_cast<qvnfake::FakeDescriptorHeap*>(e.heap);
  using qvnfake::Id;
  const uint64_t fp16 = DXGI_FORMAT_R16G16B16A16_FLOAT, rg16 = DXGI_FORMAT_R16G16_FLOAT;
  const uint64_t prepared = Id(cascade.owned(AdaptiveDetailCascade::kPreparedInput));
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> slots;  // descriptor index -> resource, format
  // The fake's descriptors are 32 bytes apart, so the distance from the heap's start divided by 32
  // is the index in the heap.
  for (const auto* c : CallsOf("CreateShaderResourceView")) slots[(c->args[2] - heap->cpu_start) / 32] = {c->args[0], c->args[1]};
  for (const auto* c : CallsOf("CreateUnorderedAccessView")) slots[(c->args[2] - heap->cpu_start) / 32] = {c->args[0], c->args[1]};
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> expected;
  // The prepare table starts at 0 and the resolve table at 8. They differ in the last slot: the
  // prepared texture is what a prepare writes, so it gets a null view there, and a resolve reads
  // it. Slot 4 holds the fine history because this is stage 2.
  for (uint64_t t : {0, 8}) {
    expected[t + 0] = {Id(base), fp16};
    expected[t + 1] = {Id(foundation), fp16};
    expected[t + 2] = {Id(cascade.owned(AdaptiveDetailCascade::kPreviousReconstruction)), fp16};
    expected[t + 3] = {Id(cascade.owned(AdaptiveDetailCascade::kNeuralCandidate)), fp16};
    expected[t + 4] = {Id(cascade.owned(AdaptiveDetailCascade::kFineHistory)), rg16};
    expected[t + 5] = {Id(depth), DXGI_FORMAT_R32_FLOAT};
    expected[t + 6] = {Id(motion), rg16};
    expected[t + 7] = {t == 0 ? 0 : prepared, fp16};
  }
  // These four follow in register order. Resolved comes first, then scratch, prepared and debug.
  expected[16] = {Id(cascade.owned(AdaptiveDetailCascade::kResolvedOutput)), fp16};
  expected[17] = {Id(cascade.owned(AdaptiveDetailCascade::kHistoryScratch)), rg16};
  expected[18] = {prepared, fp16};
  expected[19] = {Id(cascade.owned(AdaptiveDetailCascade::kDebugCapture)), fp16};
  EXPECT_EQ(slots, expected);

  // The resolve bound the resolve table, the UAV table and the constants of band 2.
  EXPECT_EQ(CallsOf("SetPipelineState")[0]->args[0], Id(cascade.resolve_pipeline()));
  EXPECT_EQ(CallsOf("SetComputeRootSignature")[0]->args[0], Id(cascade.root_signature()));
  EXPECT_EQ(CallsOf("SetDescriptorHeaps")[0]->args, (std::vector<uint64_t>{1, Id(heap)}));
  const auto tables = CallsOf("SetComputeRootDescriptorTable");
  ASSERT_EQ(tables.size(), 2u);
  // The first argument is the root parameter: 0 takes the shader-resource table, 1 the
  // unordered-access table and 2 the constants. With 8 descriptors skipped, the resolve table
  // begins 256 bytes into the heap.
  EXPECT_EQ(tables[0]->args, (std::vector<uint64_t>{0, heap->gpu_start + 8 * 32}));
  EXPECT_EQ(tables[1]->args, (std::vector<uint64_t>{1, heap->gpu_start + 16 * 32}));
  EXPECT_EQ(LastConstants()->args, (std::vector<uint64_t>{2, 32, 0}));
  AdaptiveCascadeConstants k = ConstantsOf(*LastConstants());
  EXPECT_EQ(k.TextureSize[0], 100u);
  EXPECT_EQ(k.TextureSize[1], 50u);
  EXPECT_EQ(k.StageIndex, 2u);
  EXPECT_EQ(k.ResetHistory, 1u);
  EXPECT_EQ(k.DetailGain, 3.0f);
  EXPECT_EQ(k.RendererAnchor, 0.15f);
  EXPECT_EQ(k.ExcitationStrength, 0.65f);
  EXPECT_EQ(k.ResponseWeight, 1.0f);
  EXPECT_EQ(k.ExcitationLimit, 0.08f);
  EXPECT_EQ(k.NeuralFeedback, 0.4f);
  EXPECT_EQ(k.ContributionHeadroom, 2.0f);
  EXPECT_EQ(k.NoveltyStrength, 0.85f);
  EXPECT_EQ(k.DisocclusionRejection, 0.9f);
  EXPECT_EQ(k.ResidualEnergyThreshold, 0.0015f);
  EXPECT_EQ(k.HasDepth, 1u);
  EXPECT_EQ(k.HasMotion, 1u);
  EXPECT_EQ(k.DepthSize[0], 50u);
  EXPECT_EQ(k.DepthSize[1], 25u);
  EXPECT_EQ(k.MotionSize[0], 50u);
  EXPECT_EQ(k.MotionSize[1], 26u);
  // Stage 2 has not been resolved before, so there is no history to use, whatever the reset flag
  // says.
  EXPECT_EQ(k.HistoryValid, 0u);
  EXPECT_EQ(k.MotionScaleX, -2.0f);
  EXPECT_EQ(k.MotionScaleY, 0.0f);  // not finite
  EXPECT_EQ(k.CaptureDebug, 0u);
  EXPECT_EQ(k.Padding0, 0u);
  EXPECT_EQ(k.Padding1, 0u);
  EXPECT_EQ(CallsOf("Dispatch")[0]->args, (std::vector<uint64_t>{13, 7, 1}));

  // The prepare of the same stage has its own (guide-less) entry and binds the prepare table.
  world.Clear();
  // A prepare has no guides, so its combination of stage and guides differs from that of the
  // resolve and takes a second cache entry.
  ASSERT_EQ(Prepare(2, input, &state), S_OK);
  ASSERT_EQ(cascade.cache_count(), 2u);
  const CascadeStageBinding& p = *cascade.cache_entry(1);
  EXPECT_EQ(CallsOf("SetPipelineState")[0]->args[0], Id(cascade.prepare_pipeline()));
  const auto prepare_tables = CallsOf("SetComputeRootDescriptorTable");
  EXPECT_EQ(prepare_tables[0]->args, (std::vector<uint64_t>{0, p.prepare_srv_table.ptr}));
  EXPECT_EQ(prepare_tables[0]->args[1], static_cast<qvnfake::FakeDescriptorHeap*>(p.heap)->gpu_start);
  k = ConstantsOf(*LastConstants());
  EXPECT_EQ(k.ResetHistory, 0u);
  EXPECT_EQ(k.HasDepth, 0u);
  EXPECT_EQ(k.HasMotion, 0u);
  EXPECT_EQ(k.MotionScaleX, 0.0f);
  EXPECT_EQ(k.HistoryValid, 1u);  // stage 2 resolved before
  // Null views for the missing guides.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> null_slots;
  // The keys here are byte offsets from the heap's start and not indices, hence the 5 * 32 and 6 *
  // 32 below.
  for (const auto* c : CallsOf("CreateShaderResourceView")) null_slots[c->args[2] - static_cast<qvnfake::FakeDescriptorHeap*>(p.heap)->cpu_start] = {c->args[0], c->args[1]};
  // A null view still needs a format, so a guide that is not there is described as R32_FLOAT for
  // depth and R16G16_FLOAT for motion.
  EXPECT_EQ(null_slots[5 * 32], (std::pair<uint64_t, uint64_t>{0, DXGI_FORMAT_R32_FLOAT}));
  EXPECT_EQ(null_slots[6 * 32], (std::pair<uint64_t, uint64_t>{0, rg16}));

  // The same guides again: no new heap, no new views.
  world.Clear();
  // The reset flag differs from the first resolve and the entry is still found, so that flag is
  // not part of what identifies an entry.
  ASSERT_EQ(Resolve(2, input, &state, false, s, guides), S_OK);
  EXPECT_TRUE(CallsOf("CreateDescriptorHeap").empty());
  EXPECT_TRUE(CallsOf("CreateShaderResourceView").empty());
  EXPECT_EQ(cascade.cache_count(), 2u);
}

TEST_F(CascadeFakeTest, GuideFormatTables) {
  struct DepthCase {
    uint32_t format;
    uint32_t view;  // 0: not used
  } depth_cases[] = {
      {DXGI_FORMAT_R32_TYPELESS, DXGI_FORMAT_R32_FLOAT},   {DXGI_FORMAT_D32_FLOAT, DXGI_FORMAT_R32_FLOAT},
      {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT},      {DXGI_FORMAT_R24G8_TYPELESS, DXGI_FORMAT_R24_UNORM_X8_TYPELESS},
      {DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_R24_UNORM_X8_TYPELESS},
      {DXGI_FORMAT_R16_TYPELESS, DXGI_FORMAT_R16_UNORM},   {DXGI_FORMAT_D16_UNORM, DXGI_FORMAT_R16_UNORM},
      {DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16_UNORM},      {DXGI_FORMAT_R16_FLOAT, 0},
      {DXGI_FORMAT_R32G8X24_TYPELESS, 0},                  {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 0},
      {DXGI_FORMAT_UNKNOWN, 0},                            {DXGI_FORMAT_R8_UNORM, 0},
  };
  Ready();
  auto* input = Texture(Tex(64, 32));
  uint32_t state = kUa;
  const uint32_t stage = 1;
  // One cascade serves the whole depth table. Eight usable formats and one shared guide-less entry
  // make nine cache entries, well below the limit of 24.
  for (const DepthCase& c : depth_cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(CascadeDepthSrvFormat(c.format), c.view);
    auto* guide = Texture(Tex(32, 16, static_cast<DXGI_FORMAT>(c.format), {}));
    world.Clear();
    ASSERT_EQ(Resolve(stage, input, &state, false, Settings(), DepthGuide(guide, c.format)), S_OK);
    EXPECT_EQ(ConstantsOf(*LastConstants()).HasDepth, c.view != 0 ? 1u : 0u);
    EXPECT_EQ(cascade.last_depth_bound(), c.view != 0);
    const auto srvs = CallsOf("CreateShaderResourceView");
    // The views are counted for usable formats alone. Unusable ones share the guide-less entry, so
    // from the second of them on the cache answers and no views are written.
    if (c.view != 0) {
      ASSERT_EQ(srvs.size(), 16u);
      // Views are created in slot order, so index 5 is the depth slot of the prepare table.
      EXPECT_EQ(srvs[5]->args[0], qvnfake::Id(guide));
      EXPECT_EQ(srvs[5]->args[1], c.view);
    }
  }
  struct MotionCase {
    uint32_t format;
    bool used;
  } motion_cases[] = {
      {DXGI_FORMAT_R32G32B32A32_FLOAT, true}, {DXGI_FORMAT_R16G16B16A16_FLOAT, true},
      {DXGI_FORMAT_R16G16B16A16_SNORM, true}, {DXGI_FORMAT_R32G32_FLOAT, true},
      {DXGI_FORMAT_R16G16_FLOAT, true},       {DXGI_FORMAT_R16G16_UNORM, true},
      {DXGI_FORMAT_R16G16_SNORM, true},       {DXGI_FORMAT_R8G8_SNORM, false},
      {DXGI_FORMAT_R32G32B32_FLOAT, false},   {DXGI_FORMAT_R16G16B16A16_UNORM, false},
  };
  for (const MotionCase& c : motion_cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(IsCascadeMotionFormat(c.format), c.used);
    // Each motion format starts on an empty cache, so the views are written every time and can be
    // checked for unusable formats as well.
    cascade.Release();
    model.clear();
    Ready();
    auto* guide = Texture(Tex(32, 16, static_cast<DXGI_FORMAT>(c.format), {}));
    CascadeGuideBinding g{};
    g.motion_resource = guide;
    g.motion_format = c.format;
    g.motion_width = 32;
    g.motion_height = 16;
    g.has_motion = true;
    ASSERT_EQ(Resolve(1, input, &state, false, Settings(), g), S_OK);
    EXPECT_EQ(ConstantsOf(*LastConstants()).HasMotion, c.used ? 1u : 0u);
    const auto srvs = CallsOf("CreateShaderResourceView");
    ASSERT_EQ(srvs.size(), 16u);
    EXPECT_EQ(srvs[6]->args[0], c.used ? qvnfake::Id(guide) : 0u);
    EXPECT_EQ(srvs[6]->args[1], c.used ? c.format : DXGI_FORMAT_R16G16_FLOAT);
  }
  // A guide without its flag, without a resource or of zero size is not used either.
  cascade.Release();
  Ready();
  auto* depth = Texture(Tex(32, 16, DXGI_FORMAT_D32_FLOAT, {}));
  CascadeGuideBinding unflagged = DepthGuide(depth, DXGI_FORMAT_D32_FLOAT);
  unflagged.has_depth = false;
  const CascadeGuideBinding cases[] = {unflagged, DepthGuide(nullptr, DXGI_FORMAT_D32_FLOAT),
                                       DepthGuide(depth, DXGI_FORMAT_D32_FLOAT, 0, 16),
                                       DepthGuide(depth, DXGI_FORMAT_D32_FLOAT, 32, 0)};
  for (const CascadeGuideBinding& g : cases) {
    ASSERT_EQ(Resolve(1, input, &state, false, Settings(), g), S_OK);
    EXPECT_EQ(ConstantsOf(*LastConstants()).HasDepth, 0u);
  }
  // The four unusable guides all resolve on one guide-less entry, so a bad binding does not use up
  // cache space.
  EXPECT_EQ(cascade.cache_count(), 1u);
}

TEST_F(CascadeFakeTest, TwentyFifthCombinationFallsBackToTheGuideLessEntryOrRunsOutOfMemory) {
  Ready();
  auto* input = Texture(Tex(64, 32));
  uint32_t state = kUa;
  std::vector<qvnfake::FakeResource*> guides;
  // One more than the cache can hold, each a separate texture, because entries are told apart by
  // the guide resource.
  for (int i = 0; i < 25; ++i) guides.push_back(Texture(Tex(32, 16, DXGI_FORMAT_D32_FLOAT, {})));

  // Without a guide-less entry of the stage, the 25th is refused before anything is recorded.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(Resolve(1, input, &state, false, Settings(), DepthGuide(guides[i], DXGI_FORMAT_D32_FLOAT)), S_OK);
  EXPECT_EQ(cascade.cache_count(), 24u);
  world.Clear();
  EXPECT_EQ(Resolve(1, input, &state, false, Settings(), DepthGuide(guides[24], DXGI_FORMAT_D32_FLOAT)), E_OUTOFMEMORY);
  // A prepare needs the guide-less entry, and with 24 depth entries there is neither one to find
  // nor room to make it.
  EXPECT_EQ(Prepare(1, input, &state), E_OUTOFMEMORY);
  EXPECT_TRUE(CallsOf("ResourceBarrier").empty());
  EXPECT_TRUE(CallsOf("CreateDescriptorHeap").empty());
  // A known combination still binds.
  EXPECT_EQ(Resolve(1, input, &state, false, Settings(), DepthGuide(guides[3], DXGI_FORMAT_D32_FLOAT)), S_OK);
  EXPECT_EQ(ConstantsOf(*LastConstants()).HasDepth, 1u);

  // With one, the 25th resolves on it, without guides.
  cascade.Release();
  model.clear();
  Ready();
  // Running the prepare first puts the guide-less entry at index 0. With 23 guides after it the
  // cache is full at 24.
  ASSERT_EQ(Prepare(1, input, &state), S_OK);
  for (int i = 0; i < 23; ++i) ASSERT_EQ(Resolve(1, input, &state, false, Settings(), DepthGuide(guides[i], DXGI_FORMAT_D32_FLOAT)), S_OK);
  EXPECT_EQ(cascade.cache_count(), 24u);
  world.Clear();
  ASSERT_EQ(Resolve(1, input, &state, false, Settings(), DepthGuide(guides[24], DXGI_FORMAT_D32_FLOAT)), S_OK);
  EXPECT_EQ(ConstantsOf(*LastConstants()).HasDepth, 0u);
  // The heap that is bound belongs to entry 0, so the resolve reused the prepare's entry and built
  // nothing new.
  EXPECT_EQ(CallsOf("SetDescriptorHeaps")[0]->args[1], qvnfake::Id(cascade.cache_entry(0)->heap));
  EXPECT_STREQ(cascade.status(), "active: stage=1 history=accepted depth=unavailable motion=unavailable");
  EXPECT_EQ(cascade.cache_count(), 24u);
  // Another stage has no entry to fall back on.
  EXPECT_EQ(Resolve(2, input, &state, false, Settings(), DepthGuide(guides[24], DXGI_FORMAT_D32_FLOAT)), E_OUTOFMEMORY);
  // The fallback has to match the stage, since the history slot in the table depends on it.
  EXPECT_EQ(Prepare(3, input, &state), E_OUTOFMEMORY);
}

TEST_F(CascadeFakeTest, DebugCaptureOnlyInItsViewAndStage) {
  Ready();
  uint32_t state = kUa, view_state = kUa;
  auto* input = CallerTexture(state);
  auto* view = CallerTexture(view_state);
  // One row is one frame: stages 1 to the given count are prepared and resolved with the same
  // settings, and then a copy of the capture is requested.
  struct Case {
    const char* what;
    int32_t debug_view, debug_stage;
    uint32_t stages;  // stages run this frame
    int captured_stage;  // 0: none
  } cases[] = {
      {"view 5 of stage 2", 5, 2, 3, 2},
      {"view 18 of stage 1", 18, 1, 3, 1},
      {"view 0", 0, 2, 3, 0},
      {"view 5 of stage 3, two stages run", 5, 3, 2, 0},
      {"view 25 normalises to 0", 25, 1, 3, 0},
      {"stage 9 normalises to 3", 7, 9, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AdaptiveCascadeSettings s = Settings(c.debug_view, c.debug_stage);
    for (uint32_t stage = 1; stage <= c.stages; ++stage) {
      world.Clear();
      // At stage 1 this also starts a new frame and drops the capture of the row before, so a row
      // that expects none cannot pick up an old one.
      ASSERT_EQ(Prepare(stage, input, &state, s), S_OK);
      ASSERT_EQ(Resolve(stage, input, &state, false, s), S_OK);
      const bool captured = static_cast<int>(stage) == c.captured_stage;
      // Read before Replay, which clears the recorded calls.
      EXPECT_EQ(ConstantsOf(*LastConstants()).CaptureDebug, captured ? 1u : 0u) << stage;
      const std::vector<std::string> replay = Replay();
      // The UAV barrier on the debug texture appears once when its stage captures. In the other
      // stages the texture is left alone.
      EXPECT_EQ(std::count(replay.begin(), replay.end(), "uav debug"), captured ? 1 : 0) << stage;
    }
    world.Clear();
    const HRESULT hr = cascade.CopyDebugCaptureTo(list, view, &view_state);
    if (c.captured_stage == 0) {
      // Having no capture is not an error: the copy answers S_FALSE and records nothing, so the
      // destination keeps its contents.
      EXPECT_EQ(hr, S_FALSE);
      EXPECT_TRUE(world.calls.empty());
    } else {
      EXPECT_EQ(hr, S_OK);
      const auto copies = CallsOf("CopyResource");
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(copies[0]->args, (std::vector<uint64_t>{qvnfake::Id(view),
                                                        qvnfake::Id(cascade.owned(AdaptiveDetailCascade::kDebugCapture))}));
    }
  }
  // ResetHistory drops this frame's capture too.
  ASSERT_EQ(Prepare(1, input, &state, Settings(5, 1)), S_OK);
  ASSERT_EQ(Resolve(1, input, &state, false, Settings(5, 1)), S_OK);
  cascade.ResetHistory();
  EXPECT_EQ(cascade.CopyDebugCaptureTo(list, view, &view_state), S_FALSE);
}

TEST_F(CascadeFakeTest, AfterResetHistoryTheNextResolveOfEachStageHasNoValidHistory) {
  Ready();
  auto* input = Texture(Tex(64, 32));
  uint32_t state = kUa;
  // Returns the flag as the shader received it, which describes the history before this resolve
  // and not the one it leaves.
  auto history_valid = [&](uint32_t stage, bool reset) {
    EXPECT_EQ(Resolve(stage, input, &state, reset), S_OK);
    const AdaptiveCascadeConstants k = ConstantsOf(*LastConstants());
    EXPECT_EQ(k.ResetHistory, reset ? 1u : 0u);
    return k.HistoryValid;
  };
  for (uint32_t stage = 1; stage <= 3; ++stage) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(history_valid(stage, false), 0u);
    EXPECT_EQ(history_valid(stage, false), 1u);
    EXPECT_TRUE(cascade.history_valid(stage));
  }
  // Two resolves for each of three stages since the fixture was set up; no prepare has run that
  // would have started the count again.
  EXPECT_EQ(cascade.resolve_count(), 6);
  EXPECT_EQ(cascade.last_stage(), 3u);
  // A stage-1 prepare starts a frame's bookkeeping but keeps the histories.
  ASSERT_EQ(Prepare(1, input, &state), S_OK);
  EXPECT_EQ(cascade.resolve_count(), 0);
  EXPECT_EQ(cascade.last_stage(), 0u);
  EXPECT_EQ(history_valid(1, false), 1u);
  EXPECT_TRUE(cascade.last_history_accepted());

  cascade.ResetHistory();
  EXPECT_EQ(cascade.resolve_count(), 0);
  EXPECT_EQ(cascade.last_stage(), 0u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cascade.stage_timings()[i], 0.0);
  for (uint32_t stage = 1; stage <= 3; ++stage) {
    SCOPED_TRACE(stage);
    EXPECT_FALSE(cascade.history_valid(stage));
    EXPECT_EQ(history_valid(stage, false), 0u);  // whatever the caller's flag
    // The first resolve after the reset has filled the history, so it is valid again even though
    // this call asks for a reset. The two constants are independent: one says that a history
    // exists, the other that it must be ignored, and last_history_accepted needs the first without
    // the second.
    EXPECT_EQ(history_valid(stage, true), 1u);
    EXPECT_FALSE(cascade.last_history_accepted());
    EXPECT_NE(std::string(cascade.status()).find("history=reset"), std::string::npos);
  }
}

TEST_F(CascadeFakeTest, AFaultWhileRecordingNamesTheLastCallReached) {
  Ready();
  auto* input = Texture(Tex(64, 32));
  uint32_t state = kUa;
  // Each row makes one method of the fake raise while a stage is recording. The status must name
  // that step, because it is the trace written just before the call.
  struct Case {
    const char* method;
    const char* status;
  } cases[] = {
      {"SetPipelineState", "trace: SetPipelineState"},
      {"SetComputeRootSignature", "trace: SetComputeRootSignature"},
      {"SetDescriptorHeaps", "trace: SetDescriptorHeaps"},
      {"SetComputeRootDescriptorTable", "trace: Set SRV table"},
      {"SetComputeRoot32BitConstants", "trace: Set root constants"},
      {"Dispatch", "trace: Dispatch command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // One method raises at a time, or an earlier call in the sequence would hide the one under
    // test.
    world.raises.clear();
    world.raises[c.method] = true;
    // The wrapper also checks that after E_FAIL the outputs are back at the input, so a fault
    // halfway does not hand out a half-written texture.
    EXPECT_EQ(Prepare(1, input, &state), E_FAIL);
    EXPECT_STREQ(cascade.status(), c.status);
    EXPECT_EQ(Resolve(1, input, &state), E_FAIL);
    EXPECT_STREQ(cascade.status(), c.status);
  }
  world.raises.clear();
  // The copy comes before the dispatch setup, so the trace stops at an earlier text than in the
  // table.
  world.raises["CopyResource"] = true;
  EXPECT_EQ(Prepare(1, input, &state), E_FAIL);
  EXPECT_STREQ(cascade.status(), "trace: copy reconstruction");
  world.raises.clear();
  // A fault is not remembered: as soon as nothing raises, the same cascade records again.
  EXPECT_EQ(Prepare(1, input, &state), S_OK);
}

TEST_F(CascadeFakeTest, AGuideFreedAndReplacedAtTheSameAddressGetsViewsOfItsOwn) {
  Ready();
  // Makes the fake give a freed address to the next resource, so that two textures in turn can
  // have the same pointer.
  qvnfake::FakeResource::ReuseFreedAddresses(true);
  auto* input = Texture(Tex(64, 32));
  uint32_t state = kUa;
  // The game's depth texture, which only the game holds.
  auto* old_depth = new qvnfake::FakeResource(&world, device, Tex(32, 16, DXGI_FORMAT_R32_TYPELESS, {}), 0);
  ASSERT_EQ(Resolve(1, input, &state, false, Settings(), DepthGuide(old_depth, DXGI_FORMAT_R32_TYPELESS)), S_OK);
  const uint64_t old_id = qvnfake::Id(old_depth);
  // Taken while the old texture is alive, and the later count is compared with it.
  const int live = world.live;
  // This drops the caller's reference. If the cache kept a bare pointer, the texture would die
  // here, the next one could take its address, and a lookup by pointer would find descriptors
  // written for the old texture.
  old_depth->Release();  // the game frees it (after a resize, say) and makes a new one
  auto* new_depth = new qvnfake::FakeResource(&world, device, Tex(32, 16, DXGI_FORMAT_R32_TYPELESS, {}), 0);
  // The new texture goes to the fixture for release. The old one was left out because the test has
  // already released it.
  resources.push_back(new_depth);
  world.Clear();
  ASSERT_EQ(Resolve(1, input, &state, false, Settings(), DepthGuide(new_depth, DXGI_FORMAT_R32_TYPELESS)), S_OK);
  // The bound table's t5 names the new texture, in a heap written for it.
  const auto heaps = CallsOf("SetDescriptorHeaps");
  ASSERT_EQ(heaps.size(), 1u);
  const CascadeStageBinding* bound = nullptr;
  // Finds the cache entry by the heap that the list was given, so the checks apply to what the
  // shader would read and not merely to the newest entry.
  for (uint32_t i = 0; i < cascade.cache_count(); ++i)
    if (qvnfake::Id(cascade.cache_entry(i)->heap) == heaps[0]->args[1]) bound = cascade.cache_entry(i);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->depth_resource, new_depth);
  // The resolve table begins at slot 8, so its t5 is slot 13, which is 416 bytes into the heap.
  const uint64_t t5 = static_cast<qvnfake::FakeDescriptorHeap*>(bound->heap)->cpu_start + (8 + 5) * 32;
  bool written = false;
  // If the slot was written more than once the last write decides, as it would on a real heap.
  for (const auto* c : CallsOf("CreateShaderResourceView"))
    if (c->args[2] == t5) written = c->args[0] == qvnfake::Id(new_depth);
  EXPECT_TRUE(written);
  // The old texture lives until the cascade lets its views go.
  EXPECT_NE(qvnfake::Id(new_depth), old_id);
  EXPECT_EQ(world.live, live + 1 + 1);  // the new texture and its entry's heap
  cascade.Release();
  // The remaining reference is the fixture's, so Release also let go of the guides held by the
  // cache.
  EXPECT_EQ(new_depth->refs(), 1u);
}

}  // namespace
}  // namespace qvn
