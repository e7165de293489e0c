// The pipeline cache's Direct3D 12 entry point on the real device under Wine, with the
// hand-assembled copy program: equal creations, a description with its own CachedPSO (which
// bypasses the cache), and vkd3d's answer to GetCachedBlob.
#include <gtest/gtest.h>

#include <windows.h>

#include "gpu/pipeline_cache/compute_pso_cache_d3d12.h"
#include "testbed/dxbc_copy/copy_program.h"
#include "tests/unit/gpu/d3d12_test_world.h"

namespace qvn {
namespace {

class PsoCacheDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!world.Create()) GTEST_SKIP() << "no Direct3D 12 device";
    root_bytes = qvngpu::SerializeCodecLayout(17);
    ASSERT_EQ(world.device->CreateRootSignature(0, root_bytes.data(), root_bytes.size(), IID_ID3D12RootSignature,
                                                reinterpret_cast<void**>(&root)),
              S_OK);
    desc.pRootSignature = root;
    desc.CS = {qvntestbed::kCopyProgram, qvntestbed::kCopyProgramSize};
  }
  void TearDown() override {
    if (root) root->Release();
  }
  qvngpu::D3D12World world;
  std::vector<uint8_t> root_bytes;
  ID3D12RootSignature* root = nullptr;
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  ComputePsoCache cache;
};

TEST_F(PsoCacheDeviceTest, EqualCreationsSucceedWhateverTheDriverSaysOfItsBlob) {
  // vkd3d in Wine either hands out a blob (then the second creation is a hit with it) or answers
  // that it has none (then nothing is stored and every creation compiles again).
  ID3D12PipelineState* first = nullptr;
  ASSERT_EQ(CreateComputePipelineWithCache(cache, world.device, &desc, root_bytes.data(), root_bytes.size(), &first),
            S_OK);
  ASSERT_NE(first, nullptr);
  ID3DBlob* probe = nullptr;
  const bool driver_has_blobs = SUCCEEDED(first->GetCachedBlob(&probe)) && probe != nullptr;
  if (probe) probe->Release();
  first->Release();
  ID3D12PipelineState* second = nullptr;
  ASSERT_EQ(CreateComputePipelineWithCache(cache, world.device, &desc, root_bytes.data(), root_bytes.size(), &second),
            S_OK);
  ASSERT_NE(second, nullptr);
  second->Release();
  const ComputePsoCacheCounters c = cache.Counters();
  std::printf("vkd3d GetCachedBlob %s\n", driver_has_blobs ? "answers a blob" : "answers no blob");
  if (driver_has_blobs) {
    EXPECT_EQ(c.entry_count, 1u);
    EXPECT_EQ(c.hits + c.rejected_blobs, 1u);
  } else {
    EXPECT_EQ(c.entry_count, 0u);
    EXPECT_EQ(c.hits, 0u);
    EXPECT_EQ(c.misses, 2u);
    EXPECT_EQ(c.uncached_creations, 2u);
  }
}

TEST_F(PsoCacheDeviceTest, ADescriptionWithItsOwnCachedBlobOrNoOutputBypassesTheCache) {
  const uint8_t foreign[16] = {1, 2, 3};
  D3D12_COMPUTE_PIPELINE_STATE_DESC with_blob = desc;
  with_blob.CachedPSO = {foreign, sizeof(foreign)};
  ID3D12PipelineState* pipeline = nullptr;
  const HRESULT hr =
      CreateComputePipelineWithCache(cache, world.device, &with_blob, root_bytes.data(), root_bytes.size(), &pipeline);
  if (pipeline) pipeline->Release();
  // The driver's own answer to the foreign blob comes back unchanged; the cache saw nothing.
  ID3D12PipelineState* direct = nullptr;
  const HRESULT expected = world.device->CreateComputePipelineState(&with_blob, IID_ID3D12PipelineState,
                                                                    reinterpret_cast<void**>(&direct));
  if (direct) direct->Release();
  EXPECT_EQ(hr, expected);
  // Without an output pointer: the plain call (vkd3d writes through the null pointer; the guarded
  // call turns that into a failure).
  CreateComputePipelineWithCache(cache, world.device, &desc, root_bytes.data(), root_bytes.size(), nullptr);
  const ComputePsoCacheCounters c = cache.Counters();
  EXPECT_EQ(c.hits + c.misses + c.uncached_creations + c.rejected_blobs, 0u);
  EXPECT_EQ(CreateComputePipelineWithCache(cache, nullptr, &desc, root_bytes.data(), root_bytes.size(), &pipeline),
            E_INVALIDARG);
}

TEST_F(PsoCacheDeviceTest, ARejectedProgramReturnsTheDriversResult) {
  const uint8_t junk[64] = {0xCD};
  D3D12_COMPUTE_PIPELINE_STATE_DESC bad = desc;
  bad.CS = {junk, sizeof(junk)};
  ID3D12PipelineState* pipeline = reinterpret_cast<ID3D12PipelineState*>(1);
  EXPECT_EQ(CreateComputePipelineCached(world.device, &bad, root_bytes.data(), root_bytes.size(), &pipeline),
            E_INVALIDARG);
  EXPECT_EQ(pipeline, nullptr);
}

}  // namespace
}  // namespace qvn
