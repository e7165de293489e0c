// The Environment Detail branch on the recording fake Direct3D 12 and the compiler seam:
// Initialize's stages (the exact DLAA rule, the colour contract, the owned textures with their
// states, the ten descriptors of the two sets), the record contract and the colour states both
// steps accept (a refused step records nothing), the barriers and copies of PrepareA and
// CompositeB with the colour given back in its own state, and the prepared-A order rule.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpu/environment_detail/environment_detail_branch.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/fake_d3d12/fake_d3d12.h"

namespace qvn {
namespace {

// Drives the branch against a fake device that logs calls, then checks results, status texts and
// the log. The fixture installs a fake shader compiler, Ready() initializes the branch with a
// matching colour, and the tests record PrepareA and CompositeB on fake lists. What was recorded
// is read from world.calls through CallsOf() and Sequence(), so a test clears the world first when
// it wants one step's calls alone. The compile hook is a plain function without a context
// argument, so it reaches the current test through the two globals here, which SetUp must set
// before any compile.
qvnfake::D3D12World* g_world = nullptr;
std::vector<std::string> g_entries;

// Stands in for the real compiler: it notes "name:entry" and returns the entry's own characters as
// the bytecode, so each entry point yields a distinct blob. The blob counts against g_world and is
// handed to the caller, who must release it or TearDown's live count fails.
HRESULT WINAPI RecordingCompile(const void*, SIZE_T, const char* name, const void*, void*, const char* entry,
                                const char*, UINT, UINT, ID3D10Blob** code, ID3D10Blob** errors) {
  g_entries.push_back(std::string(name) + ":" + entry);
  *errors = nullptr;
  *code = new qvnfake::FakeBlob(g_world, std::vector<uint8_t>(entry, entry + std::strlen(entry)));
  return S_OK;
}

// The numeric values of the Direct3D 12 resource states, kept as integers because the fake logs
// states as numbers and Sequence() prints them in decimal: "T A 64->1024" is A going from shader
// resource to copy destination.
constexpr uint32_t kCommon = 0, kUav = 8, kSrv = 64, kRenderTarget = 4, kCopyDest = 1024, kCopySource = 2048;

// A description that Initialize accepts when the sizes agree: FP16, one mip, one sample, unordered
// access allowed. The refusal cases start from it and change one property each.
D3D12_RESOURCE_DESC Color(UINT64 w, UINT h) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = w;
  d.Height = h;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  d.SampleDesc.Count = 1;
  d.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  return d;
}

// Finite values that lie inside the limits the dispatch test shows, so they are neither refused
// nor clamped.
EnvironmentBranchSettings Defaults() { return EnvironmentBranchSettings{0.3f, 1.0f, 0.5f, 1.0f, 0.75f, 0, 0}; }

class EnvironmentFakeTest : public testing::Test {
 protected:
  // The order matters: g_world has to point at this test's world before the seam can create blobs,
  // and g_entries is cleared because it outlives each fixture. Both formats need their support
  // entries, since Initialize fails once the second value for R16_FLOAT is zero.
  void SetUp() override {
    g_world = &world;
    g_entries.clear();
    seam.compile = RecordingCompile;
    SetShaderCompilerSeamForTesting(&seam);
    device = new qvnfake::FakeDevice(&world);
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {0x2000120, 0x80};
    world.format_support[DXGI_FORMAT_R16_FLOAT] = {0x2000120, 0x80};
  }
  // The branch is a member, destroyed only after this function, so it must be released by hand
  // before the live count is checked. Devices go after the objects made on them. The seam is reset
  // because it points into this fixture, which is about to die.
  void TearDown() override {
    branch.Release();
    for (ID3D12Resource* r : resources) r->Release();
    for (ID3D12GraphicsCommandList* l : lists) l->Release();
    if (other_device) other_device->Release();
    device->Release();
    EXPECT_EQ(world.live, 0);
    SetShaderCompilerSeamForTesting(nullptr);
    g_world = nullptr;
  }
  // Makes a colour on the fixture's device, or on `owner` for the identity cases. The fixture
  // keeps the reference and releases it in TearDown, so tests must not. The last argument differs
  // per resource: the third one gets 0x902000.
  qvnfake::FakeResource* Texture(const D3D12_RESOURCE_DESC& desc, ID3D12Device* owner = nullptr) {
    auto* r = new qvnfake::FakeResource(&world, owner ? owner : device, desc, 0x900000 + resources.size() * 0x1000);
    resources.push_back(r);
    return r;
  }
  ID3D12GraphicsCommandList* List(D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_DIRECT,
                                  ID3D12Device* owner = nullptr) {
    auto* l = new qvnfake::FakeCommandList(&world, owner ? owner : device, type);
    lists.push_back(l);
    return l;
  }
  // Returns pointers into world.calls, in recorded order, so use them before the next
  // world.Clear(). The method name must match exactly.
  std::vector<const qvnfake::D3D12Call*> CallsOf(const char* method) const {
    std::vector<const qvnfake::D3D12Call*> out;
    for (const qvnfake::D3D12Call& c : world.calls)
      if (c.method == method) out.push_back(&c);
    return out;
  }
  // Passes the same size as render and output size, as the exact DLAA rule demands. It checks with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  ID3D12Resource* Ready(uint32_t w = 64, uint32_t h = 36) {
    ID3D12Resource* color = Texture(Color(w, h));
    EXPECT_EQ(branch.Initialize(device, color, w, h, w, h), S_OK) << branch.status();
    return color;
  }
  // The recorded barriers and copies as short texts: "T <resource> <before>-><after>", "U <resource>",
  // "C <destination><-<source>", with the resources named by `names`.
  std::vector<std::string> Sequence(const std::vector<std::pair<ID3D12Resource*, const char*>>& names) const {
    // A resource missing from `names` becomes "?", so a barrier or copy on an unexpected resource
    // breaks the comparison instead of vanishing.
    auto name = [&](uint64_t id) -> std::string {
      for (const auto& n : names)
        if (qvnfake::Id(n.first) == id) return n.second;
      return "?";
    };
    std::vector<std::string> out;
    for (const qvnfake::D3D12Call& c : world.calls) {
      // args[0] is the barrier type: 0 is a transition, followed by resource, before and after
      // state; 2 is a UAV barrier with the resource alone.
      if (c.method == "Barrier" && c.args[0] == 0) {
        out.push_back("T " + name(c.args[1]) + " " + std::to_string(c.args[2]) + "->" + std::to_string(c.args[3]));
      } else if (c.method == "Barrier" && c.args[0] == 2) {
        out.push_back("U " + name(c.args[1]));
      } else if (c.method == "CopyResource") {
        out.push_back("C " + name(c.args[0]) + "<-" + name(c.args[1]));
      } else if (c.method == "Dispatch") {
        // Only the dispatch's place among the barriers matters here, so its group counts are left
        // out.
        out.push_back("D");
      }
    }
    return out;
  }
  // Reads the branch's textures at the time of the call, so call it after Initialize.
  std::vector<std::pair<ID3D12Resource*, const char*>> Names(ID3D12Resource* color) const {
    return {{color, "colour"},
            {branch.owned_a(), "A"},
            {branch.conditioned_color(), "conditioned"},
            {branch.owned_b(), "B"},
            {branch.composite(), "composite"},
            {branch.detail_mask(), "mask"}};
  }

  qvnfake::D3D12World world;
  qvnfake::FakeDevice* device = nullptr;
  qvnfake::FakeDevice* other_device = nullptr;
  ShaderCompilerSeam seam;
  std::vector<ID3D12Resource*> resources;
  std::vector<ID3D12GraphicsCommandList*> lists;
  EnvironmentDetailBranch branch;
};

TEST_F(EnvironmentFakeTest, InitializeBuildsTheOwnedTexturesAndTwoSets) {
  ID3D12Resource* color = Ready(64, 36);
  EXPECT_STREQ(branch.status(), "ready: 64x36 exact DLAA color-only branch");
  EXPECT_EQ(g_entries, (std::vector<std::string>{"fp16-vegetation-branch.hlsl:ConditionA",
                                                 "fp16-vegetation-branch.hlsl:CompositeB",
                                                 "fp16-vegetation-branch.hlsl:ENVIRONMENT_BRANCH_ROOT_SIGNATURE"}));
  const auto created = CallsOf("CreateCommittedResource");
  ASSERT_EQ(created.size(), 5u);
  // Width, height, format and initial state of each texture. The initial states are also the
  // states the textures rest in between steps: the composite in unordered access, the other four
  // as shader resources. The barrier sequences below start from and return to them.
  const std::vector<uint64_t> expected[5] = {{64, 36, DXGI_FORMAT_R16G16B16A16_FLOAT, kSrv},
                                             {64, 36, DXGI_FORMAT_R16G16B16A16_FLOAT, kSrv},
                                             {64, 36, DXGI_FORMAT_R16G16B16A16_FLOAT, kSrv},
                                             {64, 36, DXGI_FORMAT_R16G16B16A16_FLOAT, kUav},
                                             {64, 36, DXGI_FORMAT_R16_FLOAT, kSrv}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(created[i]->args, expected[i]) << "texture " << i;
  // The ten descriptors in order: resource, format; SRVs and UAVs as the sets need them.
  std::vector<std::string> views;
  for (const qvnfake::D3D12Call& c : world.calls) {
    if (c.method != "CreateShaderResourceView" && c.method != "CreateUnorderedAccessView") continue;
    std::string who = "null";
    // A view whose resource matches no name stays "null", which is how the null descriptors show
    // up.
    for (const auto& n : Names(color))
      if (qvnfake::Id(n.first) == c.args[0]) who = n.second;
    views.push_back(std::string(c.method == "CreateShaderResourceView" ? "SRV " : "UAV ") + who + " " +
                    std::to_string(c.args[1]));
  }
  // Format 10 is R16G16B16A16_FLOAT and 54 is R16_FLOAT. Each set is three SRVs followed by two
  // UAVs. The first step reads only A, so null views fill the two SRV slots that hold B and the
  // mask in the second set, keeping both sets in one layout.
  EXPECT_EQ(views, (std::vector<std::string>{"SRV A 10", "SRV null 10", "SRV null 54", "UAV conditioned 10",
                                             "UAV mask 54", "SRV A 10", "SRV B 10", "SRV mask 54",
                                             "UAV composite 10", "UAV mask 54"}));
  // The second set starts right behind the first: five descriptors at the fake's increment of 32
  // bytes, 160 bytes on.
  EXPECT_EQ(branch.composite_set().ptr - branch.condition_set().ptr, 5u * 32);
  EXPECT_EQ(branch.mask_state(), kSrv);
  EXPECT_FALSE(branch.prepared());
  EXPECT_TRUE(branch.Matches(device, color, 64, 36, 64, 36));
  EXPECT_FALSE(branch.Matches(device, color, 64, 36, 128, 72));
  // 0x800704DF is ERROR_ALREADY_INITIALIZED as an HRESULT: a ready branch refuses a second
  // Initialize even with identical arguments.
  EXPECT_EQ(branch.Initialize(device, color, 64, 36, 64, 36), HRESULT(0x800704DF));
}

TEST_F(EnvironmentFakeTest, InitializeRefusals) {
  D3D12_RESOURCE_DESC no_uav = Color(64, 36);
  no_uav.Flags = D3D12_RESOURCE_FLAG_NONE;
  D3D12_RESOURCE_DESC unorm = Color(64, 36);
  unorm.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  other_device = new qvnfake::FakeDevice(&world);
  // Each row breaks one rule, and the status tells which check caught it. The first row's colour
  // fits the render size, so only the differing output size can refuse it; a null colour is caught
  // by that same first check.
  struct Case {
    const char* what;
    ID3D12Resource* color;
    uint32_t rw, rh, ow, oh;
    const char* status;
  } cases[] = {
      {"1080p render under a 4K output", Texture(Color(1920, 1080)), 1920, 1080, 3840, 2160,
       "exact DLAA dimensions failed (0x80070057)"},
      {"no colour", nullptr, 64, 36, 64, 36, "exact DLAA dimensions failed (0x80070057)"},
      {"colour of another size", Texture(Color(64, 37)), 64, 36, 64, 36,
       "same-size FP16 resource contract failed (0x80070057)"},
      {"colour without unordered access", Texture(no_uav), 64, 36, 64, 36,
       "same-size FP16 resource contract failed (0x80070057)"},
      {"8-bit colour", Texture(unorm), 64, 36, 64, 36, "same-size FP16 resource contract failed (0x80070057)"},
      {"colour of another device", Texture(Color(64, 36), other_device), 64, 36, 64, 36,
       "template device identity failed (0x80070057)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the previous row's calls, so the empty CreateCommittedResource list below speaks for
    // this row alone.
    world.Clear();
    EXPECT_EQ(branch.Initialize(device, c.color, c.rw, c.rh, c.ow, c.oh), E_INVALIDARG);
    EXPECT_STREQ(branch.status(), c.status);
    EXPECT_TRUE(CallsOf("CreateCommittedResource").empty());
  }
  // Only the R16 entry loses its second value, so the FP16 check still passes and the mask format
  // is the one named. The result is DXGI_ERROR_UNSUPPORTED.
  world.format_support[DXGI_FORMAT_R16_FLOAT] = {0x2000120, 0};
  EXPECT_EQ(branch.Initialize(device, Texture(Color(64, 36)), 64, 36, 64, 36), HRESULT(0x887A0004));
  EXPECT_STREQ(branch.status(), "R16 mask shader/UAV support failed (0x887A0004)");
  world.format_support[DXGI_FORMAT_R16_FLOAT] = {0x2000120, 0x80};
  // A failed texture leaves nothing behind.
  const int live = world.live;
  // A is the first texture created, so the failure strikes there, and whatever Initialize had made
  // by then must be released again. The count was taken before the call's colour was made, hence
  // the one extra object.
  world.failures["CreateCommittedResource"] = E_OUTOFMEMORY;
  EXPECT_EQ(branch.Initialize(device, Texture(Color(64, 36)), 64, 36, 64, 36), E_OUTOFMEMORY);
  EXPECT_STREQ(branch.status(), "create owned A failed (0x8007000E)");
  EXPECT_EQ(world.live, live + 1);  // only the new colour
  EXPECT_FALSE(branch.ready());
}

// The states both steps accept: the colour comes back in its own state; a UAV barrier on it only
// in UNORDERED_ACCESS; RENDER_TARGET is refused with nothing recorded.
TEST_F(EnvironmentFakeTest, ColourStatesOfBothSteps) {
  ID3D12Resource* color = Ready(20, 12);
  ID3D12GraphicsCommandList* list = List();
  // One branch and one list serve all five states, so every round also checks that the previous
  // one left the owned textures in their resting states.
  for (uint32_t state : {kCommon, kUav, kSrv, kCopyDest, kCopySource}) {
    SCOPED_TRACE("state " + std::to_string(state));
    world.Clear();
    ASSERT_EQ(branch.PrepareA(list, color, state, Defaults()), S_OK) << branch.status();
    std::vector<std::string> want;
    // Pending unordered-access writes to the colour must finish before it is copied, hence the UAV
    // barrier ahead of the transition.
    if (state == kUav) want.push_back("U colour");
    // A colour already in COPY_SOURCE gets no transition, because a barrier with equal before and
    // after states is invalid. For state 8 the text is "T colour 8->2048".
    if (state != kCopySource) want.push_back("T colour " + std::to_string(state) + "->2048");
    want.insert(want.end(), {"T A 64->1024", "C A<-colour", "T A 1024->64"});
    if (state != kCopySource) want.push_back("T colour 2048->" + std::to_string(state));
    // The colour is back in its own state before the dispatch, which works from the copy in A. The
    // UAV barriers make the results complete before both outputs return to shader-resource state.
    want.insert(want.end(), {"T conditioned 64->8", "T mask 64->8", "D", "U conditioned", "U mask",
                             "T conditioned 8->64", "T mask 8->64"});
    EXPECT_EQ(Sequence(Names(color)), want);
    EXPECT_TRUE(branch.prepared());
    EXPECT_STREQ(branch.status(), "prepared A/environment mask: 20x12");

    world.Clear();
    ASSERT_EQ(branch.CompositeB(list, color, state, Defaults()), S_OK) << branch.status();
    want.clear();
    if (state == kUav) want.push_back("U colour");
    if (state != kCopySource) want.push_back("T colour " + std::to_string(state) + "->2048");
    // The colour stays in COPY_SOURCE through the dispatch, since it is next the target of the
    // copy back and goes straight from 2048 to 1024.
    want.insert(want.end(), {"T B 64->1024", "C B<-colour", "T B 1024->64", "D", "U composite",
                             "T composite 8->2048", "T colour 2048->1024", "C colour<-composite"});
    // After the copy back the colour is in COPY_DEST, so here that state needs no return
    // transition, while COPY_SOURCE does: 1024->2048.
    if (state != kCopyDest) want.push_back("T colour 1024->" + std::to_string(state));
    want.push_back("T composite 2048->8");
    EXPECT_EQ(Sequence(Names(color)), want);
    EXPECT_FALSE(branch.prepared());
    EXPECT_STREQ(branch.status(), "composited environment branch: 20x12");
  }
  world.Clear();
  EXPECT_EQ(branch.PrepareA(list, color, kRenderTarget, Defaults()), E_INVALIDARG);
  EXPECT_STREQ(branch.status(), "PrepareA caller state contract failed (0x80070057)");
  EXPECT_TRUE(Sequence(Names(color)).empty());
  EXPECT_TRUE(CallsOf("ResourceBarrier").empty());
}

TEST_F(EnvironmentFakeTest, DispatchBindsEachSetWithItsUavsThreeDescriptorsLater) {
  ID3D12Resource* color = Ready(17, 9);
  ID3D12GraphicsCommandList* list = List(D3D12_COMMAND_LIST_TYPE_COMPUTE);
  // All values but the fourth lie outside their limits, to show the clamping in the constants
  // checked at the end. The compute list also shows that a direct list is not required.
  EnvironmentBranchSettings s{2.0f, 5.0f, -1.0f, 0.5f, 3.0f, 4, 9};
  world.Clear();
  ASSERT_EQ(branch.PrepareA(list, color, kSrv, s), S_OK);
  ASSERT_EQ(branch.CompositeB(list, color, kUav, s), S_OK);
  const auto pipelines = CallsOf("SetPipelineState");
  ASSERT_EQ(pipelines.size(), 2u);
  EXPECT_EQ(pipelines[0]->args[0], qvnfake::Id(branch.condition_pipeline()));
  EXPECT_EQ(pipelines[1]->args[0], qvnfake::Id(branch.composite_pipeline()));
  const auto tables = CallsOf("SetComputeRootDescriptorTable");
  ASSERT_EQ(tables.size(), 4u);
  const uint64_t condition = branch.condition_set().ptr, composite = branch.composite_set().ptr;
  EXPECT_EQ(tables[0]->args, (std::vector<uint64_t>{0, condition}));
  // Root parameter 1 is the UAV table. It starts after the set's three SRVs, 3 * 32 = 96 bytes in.
  EXPECT_EQ(tables[1]->args, (std::vector<uint64_t>{1, condition + 3 * 32}));
  EXPECT_EQ(tables[2]->args, (std::vector<uint64_t>{0, composite}));
  EXPECT_EQ(tables[3]->args, (std::vector<uint64_t>{1, composite + 3 * 32}));
  // Partial groups are rounded up. With steps of 8 texels, 17x9 gives (17 + 7) / 8 = 3 by (9 + 7)
  // / 8 = 2 groups; plain division would give 2x1 and lose the right and bottom edges.
  EXPECT_EQ(CallsOf("Dispatch")[0]->args, (std::vector<uint64_t>{3, 2, 1}));
  const auto constants = CallsOf("SetComputeRoot32BitConstants");
  ASSERT_EQ(constants.size(), 2u);
  // Root parameter 2 takes twelve 32-bit values, 48 bytes, from offset 0.
  EXPECT_EQ(constants[0]->args, (std::vector<uint64_t>{2, 12, 0}));
  EnvironmentBranchConstants k{};
  // Reads the constants of the CompositeB call. Out-of-range settings are clamped, not refused:
  // 5.0 becomes 2.0 for EdgeBoost, -1.0 becomes 0.0, 0.5 passes unchanged, and the integers 4 and
  // 9 become 1.
  std::memcpy(&k, constants[1]->bytes.data(), sizeof k);
  EXPECT_EQ(k.TextureSize[0], 17u);
  EXPECT_EQ(k.TextureSize[1], 9u);
  EXPECT_EQ(k.DetailThreshold, 1.0f);
  EXPECT_EQ(k.EdgeBoost, 2.0f);
  EXPECT_EQ(k.ColorSelectivity, 0.0f);
  EXPECT_EQ(k.SkinProtection, 0.5f);
  EXPECT_EQ(k.CompositeStrength, 1.0f);
  EXPECT_EQ(k.DebugMask, 1u);
  EXPECT_EQ(k.FullBPreview, 1u);
}

TEST_F(EnvironmentFakeTest, OrderRuleAndRecordContract) {
  ID3D12Resource* color = Ready(16, 16);
  ID3D12GraphicsCommandList* list = List();
  // 0x80070015 is ERROR_NOT_READY as an HRESULT. One PrepareA allows one CompositeB: the composite
  // uses up the prepared A, so the repeat below is refused in the same way.
  EXPECT_EQ(branch.CompositeB(list, color, kUav, Defaults()), HRESULT(0x80070015));
  EXPECT_STREQ(branch.status(), "CompositeB without prepared A failed (0x80070015)");
  ASSERT_EQ(branch.PrepareA(list, color, kSrv, Defaults()), S_OK);
  ASSERT_EQ(branch.CompositeB(list, color, kUav, Defaults()), S_OK);
  world.Clear();
  EXPECT_EQ(branch.CompositeB(list, color, kUav, Defaults()), HRESULT(0x80070015));
  EXPECT_STREQ(branch.status(), "CompositeB without prepared A failed (0x80070015)");
  EXPECT_TRUE(CallsOf("ResourceBarrier").empty());

  // A refused PrepareA keeps the prepared flag as it was.
  ASSERT_EQ(branch.PrepareA(list, color, kSrv, Defaults()), S_OK);
  other_device = new qvnfake::FakeDevice(&world);
  EnvironmentBranchSettings nan = Defaults();
  // NaN has no place in a range, so it is refused, unlike the finite out-of-range values that are
  // clamped.
  nan.EdgeBoost = std::numeric_limits<float>::quiet_NaN();
  D3D12_RESOURCE_DESC other_desc = Color(16, 16);
  // Size and format still agree; the extra flag alone makes this a different description from the
  // one given to Initialize.
  other_desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  struct Case {
    const char* what;
    ID3D12GraphicsCommandList* list;
    ID3D12Resource* color;
    uint32_t state;
    EnvironmentBranchSettings settings;
    const char* status;
  } cases[] = {
      {"the branch's own conditioned colour", list, branch.conditioned_color(), kSrv, Defaults(),
       "immutable resource contract failed (0x80070057)"},
      {"a colour of another description", list, Texture(other_desc), kSrv, Defaults(),
       "immutable resource contract failed (0x80070057)"},
      {"no list", nullptr, color, kSrv, Defaults(), "immutable resource contract failed (0x80070057)"},
      {"a colour of another device", list, Texture(Color(16, 16), other_device), kSrv, Defaults(),
       "resource device identity failed (0x80070057)"},
      {"a bundle", List(D3D12_COMMAND_LIST_TYPE_BUNDLE), color, kSrv, Defaults(),
       "direct/compute command-list contract failed (0x80070057)"},
      {"a list of another device", List(D3D12_COMMAND_LIST_TYPE_DIRECT, other_device), color, kSrv, Defaults(),
       "command-list device identity failed (0x80070057)"},
      {"a NaN setting", list, color, kSrv, nan, "finite branch settings failed (0x80070057)"},
      {"RENDER_TARGET", list, color, kRenderTarget, Defaults(), "PrepareA caller state contract failed (0x80070057)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.Clear();
    EXPECT_TRUE(FAILED(branch.PrepareA(c.list, c.color, c.state, c.settings)));
    EXPECT_STREQ(branch.status(), c.status);
    EXPECT_TRUE(CallsOf("ResourceBarrier").empty());
    EXPECT_TRUE(CallsOf("Dispatch").empty());
    // The flag was set by the PrepareA before the table and must survive every refusal, so a
    // caller can still composite the A it prepared.
    EXPECT_TRUE(branch.prepared());
  }
  world.Clear();
  // A refused CompositeB does not use up the prepared A either, so it can be called again with an
  // accepted state.
  EXPECT_EQ(branch.CompositeB(list, color, kRenderTarget, Defaults()), E_INVALIDARG);
  EXPECT_STREQ(branch.status(), "CompositeB caller state contract failed (0x80070057)");
  EXPECT_TRUE(branch.prepared());
  // Release clears the prepared flag as well, and recording then needs a new Initialize. TearDown
  // calls Release again, so a second call must do no harm.
  branch.Release();
  EXPECT_EQ(branch.PrepareA(list, color, kSrv, Defaults()), HRESULT(0x80070015));
  EXPECT_STREQ(branch.status(), "record before Initialize failed (0x80070015)");
  EXPECT_FALSE(branch.prepared());
}

}  // namespace
}  // namespace qvn
