// The pair's FP16 intermediates on the real device: made once on the device of the game's
// resources, kept while the description holds, never replaced, and the failure results.
#include <gtest/gtest.h>

#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pair_resources.h"
#include "tests/unit/pair_evaluate/pair_world.h"
#include "tests/unit/support/log_capture.h"

namespace {

using pairtest::Handle;
using pairtest::Runtime;

// Each test starts with a three-pass pair that has no intermediates yet, so the first Ensure call
// on an index has to create one.
class PairResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvntest::ClearCapturedLog();
    if (!w.SetUp()) GTEST_SKIP() << "no Direct3D 12 device";
    pair = w.MakePair(3);
  }
  void TearDown() override {
    // The list owns the textures made by Texture; the intermediates belong to the pair table and
    // are released by the world.
    for (ID3D12Resource* made : extra) made->Release();
    w.TearDown();
  }

  // The height of 4 matches the world's textures, so width, format and flags are what a caller can
  // vary. The returned pointer is borrowed from the extra list, so callers must not release it. A
  // failed creation returns null, which callers check before use.
  ID3D12Resource* Texture(uint32_t width, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags) {
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = 4;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Flags = flags;
    ID3D12Resource* made = nullptr;
    w.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                      __uuidof(ID3D12Resource), reinterpret_cast<void**>(&made));
    if (made != nullptr) extra.push_back(made);
    return made;
  }
  // The basis supplies the description to copy and the index picks the slot and its tracked state.
  // The label stays that of pass 1 whatever the index, and the log checks rely on that text.
  NVSDK_NGX_Result Ensure(ID3D12Resource* basis, uint32_t index = 0, bool upscale = false) {
    return qvn::EnsurePairIntermediate(pair, basis, &pair->private_intermediates[index],
                                       &pair->intermediate_states[index], L"test intermediate", "private pass 1 intermediate",
                                       upscale);
  }

  pairtest::World& w = pairtest::TheWorld();
  qvn::FeaturePair* pair = nullptr;
  std::vector<ID3D12Resource*> extra;
};

// One call per barrier helper; equal states and an empty batch record nothing.
TEST_F(PairResourcesTest, EqualStatesRecordNoBarrier) {
  ASSERT_TRUE(w.BeginFrame());
  // This empties the list and installs the recorder after BeginFrame, so the checks below count
  // from here.
  pairtest::RecordPairBarriers();
  qvn::RecordTransitionBarrier(w.list, w.color, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  qvn::BarrierBatch batch(w.list);
  batch.Transition(w.output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  batch.Record();
  // Two equal-state requests, one direct and one through a batch that was then recorded, must not
  // reach the command list at all.
  EXPECT_TRUE(pairtest::PairBarrierCalls().empty());
  qvn::RecordTransitionBarrier(w.list, w.color, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                               D3D12_RESOURCE_STATE_COPY_SOURCE);
  // The batch receives a UAV barrier, an equal-state transition and a real one. The middle one is
  // dropped, and the other two go out in order in a single call, written as "O:UAV C:CS>NPS".
  batch.Uav(w.output);
  batch.Transition(w.color, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  batch.Transition(w.color, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  batch.Record();
  // The first Record empties the batch, so the second has nothing to send and must not add an
  // empty call.
  batch.Record();
  const std::vector<std::string> expected = {"C:NPS>CS", "O:UAV C:CS>NPS"};
  EXPECT_EQ(pairtest::PairBarrierCalls(), expected);
  // The list is closed without being executed, so the textures keep the states they had and the
  // next BeginFrame can reset it.
  w.list->Close();
}

TEST_F(PairResourcesTest, MadeOnceOnTheGameDeviceAndKeptWhileTheDescriptionHolds) {
  ASSERT_EQ(Ensure(w.output), NVSDK_NGX_Result_Success);
  ID3D12Resource* made = pair->private_intermediates[0];
  ASSERT_NE(made, nullptr);
  // The tracked state must agree with the state the texture was created in, because later barriers
  // use it as their starting state.
  EXPECT_EQ(pair->intermediate_states[0], static_cast<uint32_t>(D3D12_RESOURCE_STATE_UNORDERED_ACCESS));
  D3D12_RESOURCE_DESC desc{};
  made->GetDesc(&desc);
  EXPECT_EQ(desc.Width, pairtest::kWidth);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  ID3D12Device* device = nullptr;
  // GetDevice adds a reference, which is given back after the pointer comparison.
  made->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device));
  EXPECT_EQ(device, w.device);
  if (device != nullptr) device->Release();
  EXPECT_EQ(Ensure(w.output), NVSDK_NGX_Result_Success);
  // Comparing pointers shows that the second call with the same basis did not build a replacement.
  EXPECT_EQ(pair->private_intermediates[0], made) << "reused, not made again";
  EXPECT_TRUE(qvntest::LogContains("private pass 1 intermediate ready: 32x4 fmt=10"));
}

TEST_F(PairResourcesTest, ChangedDescriptionBypassesAndKeepsTheOldIntermediate) {
  ASSERT_EQ(Ensure(w.output), NVSDK_NGX_Result_Success);
  ID3D12Resource* made = pair->private_intermediates[0];
  // Only the width differs from the first basis, 64 against 32; format and flags would be accepted
  // by themselves.
  ID3D12Resource* resized = Texture(64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(Ensure(resized), NVSDK_NGX_Result_FAIL_UnsupportedFormat);
  // The old texture stays in place after the refusal, so work already recorded against it keeps a
  // live resource.
  EXPECT_EQ(pair->private_intermediates[0], made);
  EXPECT_TRUE(qvntest::LogContains("output description changed; bypassing private pass 1 intermediate"));
}

// A row describes the basis texture, the forced failure and the outcome. The first three settings
// shape the request, the next two choose which hook is replaced, and the last two give the result
// and a fragment of the log line.
struct FailureCase {
  const char* name;
  DXGI_FORMAT format;
  D3D12_RESOURCE_FLAGS flags;
  // Passed on to Ensure; when set, a basis without the unordered-access flag is no longer refused
  // for lacking it.
  bool upscale;
  HRESULT create_result;  // S_OK: the device's own creation
  bool typed_store;       // the format probe reports typed-UAV stores
  NVSDK_NGX_Result expected;
  const char* line;
};

class PairResourceFailureTest : public PairResourcesTest, public ::testing::WithParamInterface<FailureCase> {};

// The allocator hook is a plain function pointer and cannot carry a value, so the wanted failure
// code travels through this global.
HRESULT g_create_result = S_OK;
HRESULT FailingCreate(ID3D12Device*, const D3D12_RESOURCE_DESC*, ID3D12Resource** out) {
  *out = nullptr;
  return g_create_result;
}
// The device's own result is kept and just the second support word is emptied, so the refusal
// comes from the missing store bit and the log shows hr=0x00000000.
HRESULT ProbeWithoutTypedStore(ID3D12Device* device, D3D12_FEATURE_DATA_FORMAT_SUPPORT* support) {
  const HRESULT hr = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, support, sizeof *support);
  support->Support2 = D3D12_FORMAT_SUPPORT2_NONE;
  return hr;
}

TEST_P(PairResourceFailureTest, GivesThePartResult) {
  const FailureCase& c = GetParam();
  // Neither hook is put back here, because World::SetUp reinstalls both before the next test.
  if (c.create_result != S_OK) {
    g_create_result = c.create_result;
    qvn::PairIntermediateAllocator.store(&FailingCreate);
  }
  if (!c.typed_store) qvn::PairFormatSupportProbe.store(&ProbeWithoutTypedStore);
  // Texture calls the device directly and not the allocator hook, so the basis exists even when
  // creation of the intermediate is made to fail.
  ID3D12Resource* basis = Texture(pairtest::kWidth, c.format, c.flags);
  ASSERT_NE(basis, nullptr);
  EXPECT_EQ(Ensure(basis, 0, c.upscale), c.expected);
  // The slot must stay null after a failure, otherwise a later call could take it for a finished
  // intermediate.
  EXPECT_EQ(pair->private_intermediates[0], nullptr);
  EXPECT_TRUE(qvntest::LogContains(c.line)) << c.line;
}

// The "no_uav" and "upscale_gets_uav" rows use the same basis. Without upscale it is refused at
// the output check; with upscale it gets as far as creation, which the out-of-memory code proves.
// The two creation failures differ in their mapping: out of memory becomes FAIL_OutOfGPUMemory, an
// invalid argument becomes FAIL_PlatformError.
INSTANTIATE_TEST_SUITE_P(
    Failures, PairResourceFailureTest,
    ::testing::Values(
        FailureCase{"unorm", DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, false, S_OK, true,
                    NVSDK_NGX_Result_FAIL_UnsupportedFormat, "unsupported output: dim=3 array=1 mips=1 samples=1 fmt=28"},
        FailureCase{"no_uav", DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE, false, S_OK, true,
                    NVSDK_NGX_Result_FAIL_UnsupportedFormat, "unsupported output"},
        FailureCase{"upscale_gets_uav", DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE, true,
                    E_OUTOFMEMORY, true, NVSDK_NGX_Result_FAIL_OutOfGPUMemory, "intermediate creation failed (32x4 fmt=10): 0x8007000E"},
        FailureCase{"out_of_memory", DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, false,
                    E_OUTOFMEMORY, true, NVSDK_NGX_Result_FAIL_OutOfGPUMemory, "intermediate creation failed"},
        FailureCase{"other_failure", DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, false,
                    E_INVALIDARG, true, NVSDK_NGX_Result_FAIL_PlatformError, "intermediate creation failed"},
        FailureCase{"no_typed_store", DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, false,
                    S_OK, false, NVSDK_NGX_Result_FAIL_UnsupportedFormat, "FP16 format support rejected: hr=0x00000000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Out of memory at private pass 3 leaves two usable passes for the feature's lifetime and runs
// A alone for the frame with Reset 1.
TEST_F(PairResourcesTest, OutOfMemoryAtPassThreeDegradesToTwoPasses) {
  // The hook's lambda cannot capture, so the counter has to be static; it is set to zero
  // separately because a static keeps its value when the test is repeated in one process.
  static int calls = 0;
  calls = 0;
  // The unary plus turns the lambda into the plain function pointer that the hook stores.
  qvn::PairIntermediateAllocator.store(+[](ID3D12Device* device, const D3D12_RESOURCE_DESC* desc,
                                           ID3D12Resource** out) -> HRESULT {
    // Calls 1 and 2 create real textures for passes 1 and 2, and the third call reports out of
    // memory.
    if (++calls == 3) return E_OUTOFMEMORY;
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    return device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                           nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(out));
  });
  pair = w.MakePair(3);
  ASSERT_TRUE(w.BeginFrame());
  // It starts at -1, a value no pass count can have, so a missing write would show.
  int32_t passes = -1;
  EXPECT_EQ(qvn::EvaluateFeaturePair(w.list, Handle(0), w.parameters, nullptr, &passes, nullptr),
            NVSDK_NGX_Result_Success);
  // Two private passes remain usable, but this frame falls back to the owner alone, so a single
  // pass is reported.
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(pair->usable_private_count, 2u);
  ASSERT_EQ(Runtime().evaluates.size(), 1u);
  // The bound parameters ask for Reset 0, so the 1 seen by the runtime was put there by the
  // evaluate.
  EXPECT_EQ(Runtime().evaluates[0].reset, 1);
  EXPECT_EQ(Runtime().evaluates[0].color, w.color);
  EXPECT_TRUE(qvntest::LogContains("VRAM ceiling reached at private pass 3; degraded permanently to 2 private pass(es)"));
  std::vector<pairtest::Rgba> out;
  // Waiting for the GPU here lets TearDown release the two intermediates afterwards.
  EXPECT_TRUE(w.SubmitAndRead(&out));
}

}  // namespace
