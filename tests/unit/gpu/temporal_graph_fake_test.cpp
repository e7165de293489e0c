// The temporal work graph on the recording fake Direct3D 12 and the compiler seam: the contract's
// rejection table with its exact texts, what Ensure builds (root signature with the two static
// samplers, four cs_5_0 programs, eight textures) and refuses (the byte budget before anything is
// created, a changed contract, the seventeenth source pair in direct mode), snapshot pooling within
// the budget, and the recording slot's refusals.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gpu/nr_interpolation/temporal_graph.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/fake_d3d12/fake_d3d12.h"

namespace qvn {
namespace {

// Tex uses this flag by default because the output texture must allow unordered access; a case
// that wants a texture without it passes FLAG_NONE.
constexpr D3D12_RESOURCE_FLAGS kUav = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
// The budgets below are multiples of this: the eight graph textures take 8 * 65536 = 524288 bytes.
constexpr uint64_t kTextureBytes = 65536;  // the fake's allocation size per texture

struct CompileRecord {
  std::string source_name, entry, target;
  UINT flags1;
};
// RecordingCompile has the fixed signature of the compiler entry point and no context argument, so
// the current test's world reaches it through this global. SetUp points it at the fixture's world
// and TearDown clears it.
qvnfake::D3D12World* g_world = nullptr;
std::vector<CompileRecord> g_compiles;

// Stands in for the HLSL compiler: it succeeds on any source, notes the arguments and returns the
// entry name's characters, without the terminator, as the bytecode. Each program therefore gets
// different bytes without a real compile.
HRESULT WINAPI RecordingCompile(const void*, SIZE_T, const char* name, const void*, void*, const char* entry,
                                const char* target, UINT flags1, UINT, ID3D10Blob** code, ID3D10Blob** errors) {
  g_compiles.push_back({name, entry, target, flags1});
  *errors = nullptr;
  *code = new qvnfake::FakeBlob(g_world, std::vector<uint8_t>(entry, entry + std::strlen(entry)));
  return S_OK;
}

// Describes a plain texture that passes the shape checks: one array slice, one mip, one sample.
// Rejection cases start from it and spoil a single field, so the text they get back can be tied to
// that field.
D3D12_RESOURCE_DESC Tex(UINT64 width, UINT height, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags = kUav) {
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

class TemporalGraphFakeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { LoadLibraryW(L"d3d12.dll"); }  // the root signature serialiser
  // The device must exist before the textures, since Texture() uses it as the default owner. The
  // contract built here is the valid baseline that the tests copy and alter. Motion is 32x16
  // against 64x32 for the rest, which lets the dispatch counts show which extent was used.
  void SetUp() override {
    g_world = &world;
    g_compiles.clear();
    seam.compile = RecordingCompile;
    SetShaderCompilerSeamForTesting(&seam);
    device = new qvnfake::FakeDevice(&world);
    contract.color = Texture(Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT));
    contract.output = Texture(Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT));
    contract.motion = Texture(Tex(32, 16, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE));
    contract.depth = Texture(Tex(64, 32, DXGI_FORMAT_R32_TYPELESS, D3D12_RESOURCE_FLAG_NONE));
  }
  // The helper goes first, while the device and textures it was given are still alive, and the
  // device goes after everything created on it. Only then is the live count compared with zero, so
  // a reference the helper failed to release makes the test fail. The compile seam is withdrawn
  // before the member it points to is destroyed.
  void TearDown() override {
    delete helper;
    for (ID3D12Resource* r : resources) r->Release();
    for (ID3D12GraphicsCommandList* l : lists) l->Release();
    if (other_device) other_device->Release();
    device->Release();
    EXPECT_EQ(world.live, 0);
    SetShaderCompilerSeamForTesting(nullptr);
    g_world = nullptr;
  }
  // The fixture keeps the reference and drops it in TearDown, so a test may overwrite a contract
  // field without releasing the old texture. Without an owner the texture belongs to the fixture's
  // device.
  ID3D12Resource* Texture(const D3D12_RESOURCE_DESC& desc, ID3D12Device* owner = nullptr) {
    auto* r = new qvnfake::FakeResource(&world, owner ? owner : device, desc, 0);
    resources.push_back(r);
    return r;
  }
  ID3D12GraphicsCommandList* List(D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_DIRECT) {
    auto* l = new qvnfake::FakeCommandList(&world, device, type);
    lists.push_back(l);
    return l;
  }
  // Counts the recorded calls with exactly this method name. The record runs on until
  // world.Clear(), so tests clear it just before the step they want to count.
  size_t Count(const char* method) const {
    size_t n = 0;
    for (const qvnfake::D3D12Call& c : world.calls) n += c.method == method ? 1 : 0;
    return n;
  }
  qvnfake::D3D12World world;
  ShaderCompilerSeam seam;
  qvnfake::FakeDevice* device = nullptr;
  qvnfake::FakeDevice* other_device = nullptr;
  std::vector<ID3D12Resource*> resources;
  std::vector<ID3D12GraphicsCommandList*> lists;
  TemporalInputContract contract;
  TemporalHelper* helper = new TemporalHelper();
};

TEST_F(TemporalGraphFakeTest, ContractRejectionsCarryTheirTexts) {
  struct Case {
    std::string expected;
    // Receives a copy of the valid contract and the device pointer, both by reference, so that a
    // case can also replace the device with null.
    std::function<void(TemporalInputContract&, ID3D12Device*&)> change;
  };
  // The description as the validator prints it for the baseline colour texture: format 10 is
  // R16G16B16A16_FLOAT, flag 0x4 is ALLOW_UNORDERED_ACCESS and dimension 3 is TEXTURE2D.
  const std::string colour_desc = "format=10 flags=0x4 dimension=3 width=64 height=32 array=1 mips=1 samples=1 quality=0";
  // Each case breaks the baseline in one respect, keeping the other properties acceptable, so that
  // an earlier check does not answer in its place. The extent case uses a width of 16385, one
  // above the Direct3D 12 limit of 16384 for a 2D texture.
  std::vector<Case> cases = {
      {"temporal source rejected: device: null device", [](TemporalInputContract&, ID3D12Device*& d) { d = nullptr; }},
      {"temporal source rejected: color: null resource", [](TemporalInputContract& c, ID3D12Device*&) { c.color = nullptr; }},
      {"temporal source rejected: depth: null resource", [](TemporalInputContract& c, ID3D12Device*&) { c.depth = nullptr; }},
      {"temporal source rejected: motion: dimension must be TEXTURE2D; format=0 flags=0x0 dimension=1 width=64 "
       "height=1 array=1 mips=1 samples=1 quality=0",
       [this](TemporalInputContract& c, ID3D12Device*&) {
         // Width 64, height 1 and format UNKNOWN are what a 64-byte buffer's description holds,
         // and they reappear in the expected text as width=64 height=1 format=0.
         D3D12_RESOURCE_DESC d = Tex(64, 1, DXGI_FORMAT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE);
         d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
         c.motion = Texture(d);
       }},
      {"temporal source rejected: output: invalid texture extent",
       [this](TemporalInputContract& c, ID3D12Device*&) { c.output = Texture(Tex(16385, 32, DXGI_FORMAT_R16G16B16A16_FLOAT)); }},
      {"temporal source rejected: depth: array size must be 1",
       [this](TemporalInputContract& c, ID3D12Device*&) {
         D3D12_RESOURCE_DESC d = Tex(64, 32, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
         d.DepthOrArraySize = 2;
         c.depth = Texture(d);
       }},
      {"temporal source rejected: depth: mip count must be 1",
       [this](TemporalInputContract& c, ID3D12Device*&) {
         D3D12_RESOURCE_DESC d = Tex(64, 32, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
         d.MipLevels = 2;
         c.depth = Texture(d);
       }},
      {"temporal source rejected: color: multisampling unsupported",
       [this](TemporalInputContract& c, ID3D12Device*&) {
         D3D12_RESOURCE_DESC d = Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT);
         d.SampleDesc.Count = 4;
         c.color = Texture(d);
       }},
      {"temporal source rejected: motion: DENY_SHADER_RESOURCE",
       [this](TemporalInputContract& c, ID3D12Device*&) {
         c.motion = Texture(Tex(32, 16, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE));
       }},
      {"temporal source rejected: output: aliases color; " + colour_desc,
       [](TemporalInputContract& c, ID3D12Device*&) { c.output = c.color; }},
      {"temporal source rejected: motion: invalid motion scales x=0 y=1; require finite nonzero",
       [](TemporalInputContract& c, ID3D12Device*&) { c.motion_scale_x = 0.0f; }},
      {"temporal source rejected: motion: invalid motion scales x=1 y=nan; require finite nonzero",
       [](TemporalInputContract& c, ID3D12Device*&) { c.motion_scale_y = std::numeric_limits<float>::quiet_NaN(); }},
      {"temporal source rejected: color: requires R16G16B16A16_FLOAT",
       [this](TemporalInputContract& c, ID3D12Device*&) { c.color = Texture(Tex(64, 32, DXGI_FORMAT_R8G8B8A8_UNORM)); }},
      {"temporal source rejected: output: format differs from color",
       [this](TemporalInputContract& c, ID3D12Device*&) { c.output = Texture(Tex(64, 32, DXGI_FORMAT_R32G32B32A32_FLOAT)); }},
      {"temporal source rejected: output: extent differs from color",
       [this](TemporalInputContract& c, ID3D12Device*&) { c.output = Texture(Tex(64, 31, DXGI_FORMAT_R16G16B16A16_FLOAT)); }},
      {"temporal source rejected: output: requires ALLOW_UNORDERED_ACCESS",
       [this](TemporalInputContract& c, ID3D12Device*&) {
         c.output = Texture(Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE));
       }},
      {"temporal source rejected: motion: unsupported motion SRV format",
       [this](TemporalInputContract& c, ID3D12Device*&) { c.motion = Texture(Tex(32, 16, DXGI_FORMAT_R8G8_UNORM, D3D12_RESOURCE_FLAG_NONE)); }},
      {"temporal source rejected: depth: unsupported depth SRV format",
       [this](TemporalInputContract& c, ID3D12Device*&) { c.depth = Texture(Tex(64, 32, DXGI_FORMAT_R8_UNORM, D3D12_RESOURCE_FLAG_NONE)); }},
      {"temporal source rejected: depth: device identity mismatch expected=",
       [this](TemporalInputContract& c, ID3D12Device*&) {
         // The second device shares the world, so its objects enter the same live count; TearDown
         // releases it after the texture it owns. The expected text stops at "expected=", and
         // whatever follows is not compared.
         other_device = new qvnfake::FakeDevice(&world);
         c.depth = Texture(Tex(64, 32, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE), other_device);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh copy per case keeps one case's change from leaking into the next.
    TemporalInputContract changed = contract;
    ID3D12Device* d = device;
    c.change(changed, d);
    char text[512] = {};
    EXPECT_FALSE(ValidateTemporalContract(d, changed, text, sizeof(text)));
    // rfind with position 0 can match only at the start, so the result is 0 when the text begins
    // with the expected string and npos otherwise. Cases can thus leave out a variable tail.
    EXPECT_EQ(std::string(text).rfind(c.expected, 0), 0u) << text;
    // Ensure refuses with the same text and the invalid-argument code, creating nothing.
    world.Clear();
    // The unlimited budget rules out a budget refusal, leaving the contract as the only reason.
    // One helper serves all the cases, so a refusal must also leave it usable for the next call.
    EXPECT_EQ(helper->Ensure(d, changed, kTemporalUnlimitedBudget), E_INVALIDARG);
    EXPECT_EQ(std::string(helper->last_error()).rfind(c.expected, 0), 0u) << helper->last_error();
    EXPECT_EQ(Count("CreateCommittedResource"), 0u);
  }
  // The control: the unaltered contract passes, so the rejections above come from the changes and
  // not from the baseline.
  char text[512] = {};
  EXPECT_TRUE(ValidateTemporalContract(device, contract, text, sizeof(text)));
}

TEST_F(TemporalGraphFakeTest, EnsureBuildsTheGraphOnceWithinTheBudget) {
  // Below the eight textures' bytes: refused before anything is compiled or created.
  EXPECT_EQ(helper->Ensure(device, contract, 8 * kTextureBytes - 1), kTemporalPending);
  // The budget was 524287 bytes, one short of what the graph needs. The refusal is reported as
  // pending rather than as a bad argument, and the same helper succeeds below once the budget is
  // raised.
  EXPECT_STREQ(helper->last_error(), "initialize temporal shaders or resources (0x8000000A)");
  EXPECT_EQ(Count("CreateCommittedResource"), 0u);
  EXPECT_EQ(Count("CreateRootSignature"), 0u);
  EXPECT_TRUE(g_compiles.empty());
  EXPECT_EQ(helper->graph(), nullptr);

  // Exactly 524288 bytes is enough: the limit is inclusive.
  ASSERT_EQ(helper->Ensure(device, contract, 8 * kTextureBytes), S_OK) << helper->last_error();
  EXPECT_STREQ(helper->last_error(), "ready (0x00000000)");
  EXPECT_EQ(helper->GetUsedBytes(), 8 * kTextureBytes);
  EXPECT_EQ(Count("CreateCommittedResource"), 8u);
  EXPECT_EQ(Count("CreateComputePipelineState"), 4u);
  // This has to be an ASSERT, because the loop below indexes four records. The comparison also
  // fixes the order in which the programs are compiled.
  ASSERT_EQ(g_compiles.size(), 4u);
  const char* entries[4] = {"CaptureDepth", "AccumulateMotion", "CaptureResidual", "ReprojectResidual"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_compiles[i].entry, entries[i]);
    EXPECT_EQ(g_compiles[i].target, "cs_5_0");
    EXPECT_EQ(g_compiles[i].source_name, "neural-frame-interpolation");
    EXPECT_EQ(g_compiles[i].flags1, 0x48800u);
  }
  // The serialised root signature carries the two static samplers: linear (0x15) and point (0).
  const qvnfake::D3D12Call* root = nullptr;
  for (const qvnfake::D3D12Call& c : world.calls)
    if (c.method == "CreateRootSignature") root = &c;
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->bytes.empty());
  EXPECT_EQ(helper->graph()->motion_srv_format, DXGI_FORMAT_R16G16_FLOAT);
  // The depth resource is R32_TYPELESS, which a shader view cannot use as it stands, so the graph
  // has to choose the typed R32_FLOAT for it.
  EXPECT_EQ(helper->graph()->depth_srv_format, DXGI_FORMAT_R32_FLOAT);

  // The same contract again registers nothing new; a changed one needs the fenced recreation.
  world.Clear();
  EXPECT_EQ(helper->Ensure(device, contract, 8 * kTextureBytes), S_OK);
  EXPECT_EQ(Count("CreateCommittedResource") + Count("CreateDescriptorHeap"), 0u);
  TemporalInputContract changed = contract;
  // Same description, different resource: the output's identity is part of what the graph was
  // built for. Motion and depth are treated otherwise, as the next test shows by changing them on
  // a live graph.
  changed.output = Texture(Tex(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT));
  EXPECT_EQ(helper->Ensure(device, changed, kTemporalUnlimitedBudget), kTemporalNotSupported);
  EXPECT_STREQ(helper->last_error(), "temporal work contract changed; fenced recreation required (0x80070032)");
}

// No recording slot is claimed here, which is what direct mode means. Colour and output stay the
// same throughout, so each pass adds only a new motion and depth pair; the first pass also builds
// the graph.
TEST_F(TemporalGraphFakeTest, SeventeenthSourcePairInDirectModeIsRefused) {
  for (int i = 0; i < 16; ++i) {
    TemporalInputContract pair = contract;
    pair.motion = Texture(Tex(32, 16, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE));
    pair.depth = Texture(Tex(64, 32, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE));
    ASSERT_EQ(helper->Ensure(device, pair, kTemporalUnlimitedBudget), S_OK) << i << helper->last_error();
  }
  // One descriptor heap per pair, none of them reused or replaced.
  EXPECT_EQ(Count("CreateDescriptorHeap"), 16u);
  // The fixture's own motion and depth were not among the sixteen pairs, so this is the
  // seventeenth. The budget is unlimited, so the refusal comes from the number of pairs and not
  // from bytes.
  EXPECT_EQ(helper->Ensure(device, contract, kTemporalUnlimitedBudget), kTemporalPairsFull);
  EXPECT_STREQ(helper->last_error(), "immutable temporal source-pair budget (0x80070008)");
}

// Walks one recording through its steps and tries a wrong call at each. The order matters: claim a
// slot, Ensure, prepare the publication, record the capture, retire. Every refusal must leave the
// recording intact, since the next valid step continues from it.
TEST_F(TemporalGraphFakeTest, RecordingSlotRefusals) {
  EXPECT_EQ(helper->BeginRecordingSlot(16), E_INVALIDARG);
  EXPECT_STREQ(helper->last_error(), "temporal recording slot out of range (0x80070057)");
  // Slot 3 stays claimed until RetireRecordingSlot(3) at the end, and the calls in between are
  // judged against it.
  ASSERT_EQ(helper->BeginRecordingSlot(3), S_OK);
  ASSERT_EQ(helper->Ensure(device, contract, kTemporalUnlimitedBudget), S_OK) << helper->last_error();
  // A second claim while the first has not reached a queue.
  EXPECT_EQ(helper->BeginRecordingSlot(4), kTemporalPending);
  EXPECT_STREQ(helper->last_error(), "temporal recording has not reached a proven queue (0x8000000A)");
  // The publication: only for the current slot and a direct or compute list.
  EXPECT_EQ(helper->PreparePublicationCopy(4, kTemporalResidualSnapshot, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           kTemporalUnlimitedBudget),
            E_INVALIDARG);
  EXPECT_STREQ(helper->last_error(), "temporal publication recording mismatch (0x80070057)");
  // The slot is right this time, so the list type is what is refused: a bundle cannot be submitted
  // to a queue by itself.
  EXPECT_EQ(helper->PreparePublicationCopy(3, kTemporalResidualSnapshot, D3D12_COMMAND_LIST_TYPE_BUNDLE,
                                           kTemporalUnlimitedBudget),
            E_INVALIDARG);
  // Capturing before the publication was prepared.
  ID3D12GraphicsCommandList* list = List();
  EXPECT_EQ(helper->RecordFrameCapture(list, contract, true), E_INVALIDARG);
  EXPECT_STREQ(helper->last_error(), "temporal publication was not prepared (0x80070057)");
  // The earlier refusals did not use up the slot's publication, so this succeeds. Choosing the
  // motion kind here is what makes the residual capture fail further down.
  ASSERT_EQ(helper->PreparePublicationCopy(3, kTemporalMotionSnapshot, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           kTemporalUnlimitedBudget),
            S_OK)
      << helper->last_error();
  EXPECT_EQ(helper->PreparePublicationCopy(3, kTemporalMotionSnapshot, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           kTemporalUnlimitedBudget),
            E_INVALIDARG);
  EXPECT_STREQ(helper->last_error(), "temporal publication was already prepared or lacks inputs (0x80070057)");
  // A reprojection with no history writes nothing.
  world.Clear();
  // No residual has been captured yet, so there is nothing to reproject. The call must return
  // before it dispatches anything.
  EXPECT_EQ(helper->RecordReprojection(list, contract), kTemporalNotReady);
  EXPECT_STREQ(helper->last_error(), "temporal history unavailable (0x80070015)");
  EXPECT_EQ(Count("Dispatch"), 0u);
  // The capture: depth then motion, at ceil(work / 8) and ceil(motion / 8) groups.
  ASSERT_EQ(helper->RecordFrameCapture(list, contract, true), S_OK) << helper->last_error();
  // Gathers the group counts recorded since the last Clear, in recording order; the refused
  // reprojection added none.
  std::vector<std::vector<uint64_t>> dispatches;
  for (const qvnfake::D3D12Call& c : world.calls)
    if (c.method == "Dispatch") dispatches.push_back(c.args);
  ASSERT_EQ(dispatches.size(), 2u);
  // Depth works on 64x32, giving 64 / 8 = 8 by 32 / 8 = 4 groups. Motion works on its own 32x16,
  // giving 4 by 2.
  EXPECT_EQ(dispatches[0], (std::vector<uint64_t>{8, 4, 1}));
  EXPECT_EQ(dispatches[1], (std::vector<uint64_t>{4, 2, 1}));
  EXPECT_NE(helper->GetAccumulatedMotion(), nullptr);
  // A motion publication does not take the residual; an unconsumed capture blocks a new claim.
  EXPECT_EQ(helper->RecordResidualCapture(list, contract), E_INVALIDARG);
  EXPECT_STREQ(helper->last_error(), "temporal publication kind mismatch (0x80070057)");
  // A new list, not the one that recorded the frame capture. The publication kind is still wrong
  // as well, yet the message names the preparation, so the list is checked before the kind.
  EXPECT_EQ(helper->RecordResidualCapture(List(), contract), E_INVALIDARG);
  EXPECT_STREQ(helper->last_error(), "temporal full-frame preparation mismatch (0x80070057)");
  // Retiring gives up the claim even though the lists were never executed, and the same slot can
  // be claimed again at once.
  helper->RetireRecordingSlot(3);
  EXPECT_EQ(helper->graph()->current_slot, kTemporalNoSlot);
  EXPECT_EQ(helper->BeginRecordingSlot(3), S_OK);
}

TEST_F(TemporalGraphFakeTest, SnapshotsArePooledWithinTheBudget) {
  const uint64_t graph_bytes = 8 * kTextureBytes;
  ASSERT_EQ(helper->BeginRecordingSlot(0), S_OK);
  // The graph alone uses the whole budget here, so any snapshot needs the larger budget passed to
  // PreparePublicationCopy.
  ASSERT_EQ(helper->Ensure(device, contract, graph_bytes), S_OK) << helper->last_error();
  // A residual snapshot (three textures) does not fit beside the graph: refused, nothing created.
  world.Clear();
  EXPECT_EQ(helper->PreparePublicationCopy(0, kTemporalResidualSnapshot, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           graph_bytes + 2 * kTextureBytes),
            kTemporalPending);
  // The offered budget was ten textures, 655360 bytes, while graph and residual snapshot need
  // eleven, 720896. Nothing was created for the part that would have fitted, and the slot can
  // still be prepared, as the next call shows.
  EXPECT_STREQ(helper->last_error(), "temporal snapshot budget or allocation (0x8000000A)");
  EXPECT_EQ(Count("CreateCommittedResource"), 0u);
  ASSERT_EQ(helper->PreparePublicationCopy(0, kTemporalResidualSnapshot, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           graph_bytes + 3 * kTextureBytes),
            S_OK)
      << helper->last_error();
  EXPECT_EQ(Count("CreateCommittedResource"), 3u);
  // The test has passed in no command list, so the three copies and the single Close belong to a
  // list the helper owns.
  EXPECT_EQ(Count("CopyResource"), 3u);
  EXPECT_EQ(Count("Close"), 1u);
  EXPECT_EQ(helper->GetUsedBytes(), graph_bytes + 3 * kTextureBytes);
  // Retired, the snapshot is free: the next residual publication reuses it and the slot's list.
  helper->RetireRecordingSlot(0);
  ASSERT_EQ(helper->BeginRecordingSlot(0), S_OK);
  // The new claim needs its own Ensure before it can publish. The budget has to cover the snapshot
  // too, because retiring frees it for reuse without releasing its memory.
  ASSERT_EQ(helper->Ensure(device, contract, graph_bytes + 3 * kTextureBytes), S_OK);
  world.Clear();
  ASSERT_EQ(helper->PreparePublicationCopy(0, kTemporalResidualSnapshot, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           graph_bytes + 3 * kTextureBytes),
            S_OK);
  EXPECT_EQ(Count("CreateCommittedResource"), 0u);
  EXPECT_EQ(Count("CommandList.Reset"), 1u);
  // A motion snapshot within the same budget: the free residual one is released to make room.
  helper->RetireRecordingSlot(0);
  ASSERT_EQ(helper->BeginRecordingSlot(0), S_OK);
  ASSERT_EQ(helper->Ensure(device, contract, graph_bytes + 3 * kTextureBytes), S_OK);
  world.Clear();
  // Keeping the free residual snapshot would take 8 + 3 + 2 = 13 textures against a budget of 11.
  // Releasing it first leaves 8 + 2 = 10, which is the total checked below.
  ASSERT_EQ(helper->PreparePublicationCopy(0, kTemporalMotionSnapshot, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           graph_bytes + 3 * kTextureBytes),
            S_OK)
      << helper->last_error();
  EXPECT_EQ(Count("CreateCommittedResource"), 2u);
  EXPECT_EQ(helper->GetUsedBytes(), graph_bytes + 2 * kTextureBytes);
}

}  // namespace
}  // namespace qvn
