// The smallest descriptor-table dispatch on the real Direct3D 12 device under Wine, without the
// codec: a shader-visible CBV_SRV_UAV heap holding an SRV of a source texture and a UAV of a
// destination, a root signature with one descriptor table (t0, u0) and the root constants b0 of
// the hand-assembled copy program, and a dispatch of that program. Each case varies one thing the
// binding could depend on (the order of SetDescriptorHeaps and SetComputeRootSignature, a device
// whose method table is the tests' copy, the table's place in the heap) and reads the destination
// back: the copy arrives only when the runtime bound the table. (A heap that is not shader-visible
// is no valid binding at all, so what a runtime makes of it is nothing to test.)
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <vector>

#include "testbed/dxbc_copy/copy_program.h"
#include "tests/unit/gpu/d3d12_test_world.h"

namespace {

using qvngpu::D3D12World;

enum class Order { kHeapsFirst, kRootSignatureFirst, kTableBeforeHeaps };

struct ProbeCase {
  const char* name;
  Order order;
  bool copied_method_table;  // the device's method table replaced by the tests' copy
  UINT table_slot;           // the table's first descriptor in the heap
};

// Root parameter 0: a table of t0 then u0; parameter 1: two root constants at b0.
std::vector<uint8_t> SerializeOneTableLayout() {
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  ranges[0].NumDescriptors = 1;
  ranges[0].OffsetInDescriptorsFromTableStart = 0;
  ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  ranges[1].NumDescriptors = 1;
  ranges[1].OffsetInDescriptorsFromTableStart = 1;
  D3D12_ROOT_PARAMETER params[2] = {};
  params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  params[0].DescriptorTable = {2, ranges};
  params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  params[1].Constants = {0, 0, 2};
  D3D12_ROOT_SIGNATURE_DESC desc = {2, params, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ID3DBlob* blob = nullptr;
  ID3DBlob* errors = nullptr;
  std::vector<uint8_t> bytes;
  if (SUCCEEDED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, &errors)) && blob) {
    const auto* p = static_cast<const uint8_t*>(blob->GetBufferPointer());
    bytes.assign(p, p + blob->GetBufferSize());
  }
  if (blob) blob->Release();
  if (errors) errors->Release();
  return bytes;
}

struct ProbeResult {
  bool ran = false;
  size_t copied = 0;
  size_t texels = 0;
};

// One case on a device of its own: the heap, its views, the root signature and pipeline, the
// bindings in the case's order, the dispatch and the read-back of the destination.
ProbeResult RunCase(const ProbeCase& c) {
  ProbeResult out;
  D3D12World world;
  if (!world.Create()) {
    ADD_FAILURE() << c.name << ": no Direct3D 12 device";
    return out;
  }
  std::unique_ptr<qvngpu::TypedStoreReport> typed_stores;
  if (c.copied_method_table) typed_stores = std::make_unique<qvngpu::TypedStoreReport>(world.device);
  ID3D12Device* device = world.device;
  constexpr UINT kWidth = 19, kHeight = 11;
  ID3D12RootSignature* root_signature = nullptr;
  ID3D12PipelineState* pipeline = nullptr;
  ID3D12DescriptorHeap* heap = nullptr;
  auto release = [&] {
    if (pipeline) pipeline->Release();
    if (root_signature) root_signature->Release();
    if (heap) heap->Release();
  };

  const std::vector<uint8_t> layout = SerializeOneTableLayout();
  bool made = !layout.empty() && SUCCEEDED(device->CreateRootSignature(0, layout.data(), layout.size(),
                                                                       IID_ID3D12RootSignature,
                                                                       reinterpret_cast<void**>(&root_signature)));
  if (made) {
    D3D12_COMPUTE_PIPELINE_STATE_DESC pd{};
    pd.pRootSignature = root_signature;
    pd.CS = {qvntestbed::kCopyProgram, qvntestbed::kCopyProgramSize};
    made = SUCCEEDED(
        device->CreateComputePipelineState(&pd, IID_ID3D12PipelineState, reinterpret_cast<void**>(&pipeline)));
  }
  if (made) {
    D3D12_DESCRIPTOR_HEAP_DESC hd{};
    hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    hd.NumDescriptors = c.table_slot + 2;
    hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    made = SUCCEEDED(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, reinterpret_cast<void**>(&heap)));
  }
  if (!made) {
    ADD_FAILURE() << c.name << ": root signature, pipeline or heap not created";
    release();
    return out;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  heap->GetCPUDescriptorHandleForHeapStart(&cpu);
  heap->GetGPUDescriptorHandleForHeapStart(&gpu);
  const UINT step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_GPU_DESCRIPTOR_HANDLE table = gpu;
  table.ptr += static_cast<UINT64>(c.table_slot) * step;
  std::printf("[%s] heap %p: CPU start %#llx, GPU start %#llx, increment %u, table %#llx\n", c.name,
              static_cast<void*>(heap), static_cast<unsigned long long>(cpu.ptr),
              static_cast<unsigned long long>(gpu.ptr), step, static_cast<unsigned long long>(table.ptr));
  EXPECT_NE(cpu.ptr, 0u) << c.name;
  EXPECT_GT(step, 0u) << c.name;
  EXPECT_NE(gpu.ptr, 0u) << c.name;

  ID3D12Resource* source = world.Texture(kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE,
                                         D3D12_RESOURCE_STATE_COPY_DEST);
  ID3D12Resource* destination =
      world.Texture(kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
                    D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  if (source) world.keep.push_back(source);
  if (destination) world.keep.push_back(destination);
  if (!source || !destination) {
    ADD_FAILURE() << c.name << ": textures not created";
    release();
    return out;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE slot = cpu;
  slot.ptr += static_cast<SIZE_T>(c.table_slot) * step;
  D3D12_SHADER_RESOURCE_VIEW_DESC sd{};
  sd.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  sd.Texture2D.MipLevels = 1;
  device->CreateShaderResourceView(source, &sd, slot);
  slot.ptr += step;
  D3D12_UNORDERED_ACCESS_VIEW_DESC ud{};
  ud.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  ud.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  device->CreateUnorderedAccessView(destination, nullptr, &ud, slot);

  const std::vector<uint64_t> texels = qvngpu::Pattern(kWidth, kHeight);
  world.RecordUpload(source, kWidth, kHeight, texels);
  ID3D12GraphicsCommandList* list = world.list;
  D3D12World::Transition(list, source, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  list->SetPipelineState(pipeline);
  ID3D12DescriptorHeap* heaps[1] = {heap};
  switch (c.order) {
    case Order::kHeapsFirst:
      list->SetDescriptorHeaps(1, heaps);
      list->SetComputeRootSignature(root_signature);
      list->SetComputeRootDescriptorTable(0, table);
      break;
    case Order::kRootSignatureFirst:
      list->SetComputeRootSignature(root_signature);
      list->SetDescriptorHeaps(1, heaps);
      list->SetComputeRootDescriptorTable(0, table);
      break;
    case Order::kTableBeforeHeaps:
      list->SetComputeRootSignature(root_signature);
      list->SetComputeRootDescriptorTable(0, table);
      list->SetDescriptorHeaps(1, heaps);
      break;
  }
  const UINT extent[2] = {kWidth, kHeight};
  list->SetComputeRoot32BitConstants(1, 2, extent, 0);
  list->Dispatch((kWidth + 15) / 16, (kHeight + 15) / 16, 1);
  D3D12World::Transition(list, source, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  D3D12World::Transition(list, destination, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  ID3D12Resource* source_back = world.RecordReadBack(source, kWidth, kHeight);
  ID3D12Resource* readback = world.RecordReadBack(destination, kWidth, kHeight);
  if (!world.Run()) {
    ADD_FAILURE() << c.name << ": the command list did not run";
    release();
    return out;
  }
  // The upload and read-back path itself works, so an empty destination means an unbound table.
  EXPECT_EQ(D3D12World::ReadBack(source_back, kWidth, kHeight), texels) << c.name << ": the source's round trip";
  const std::vector<uint64_t> result = D3D12World::ReadBack(readback, kWidth, kHeight);
  for (size_t i = 0; i < texels.size(); ++i) out.copied += result[i] == texels[i];
  out.texels = texels.size();
  out.ran = true;
  std::printf("[%s] %zu of %zu texels copied\n", c.name, out.copied, out.texels);
  release();
  return out;
}

const ProbeCase kCases[] = {
    {"heaps, root signature, table", Order::kHeapsFirst, false, 0},
    {"root signature, heaps, table (the codec's order)", Order::kRootSignatureFirst, false, 0},
    {"table before heaps", Order::kTableBeforeHeaps, false, 0},
    {"device with the tests' copied method table", Order::kRootSignatureFirst, true, 0},
    {"table at slot 4 of the heap", Order::kRootSignatureFirst, false, 4},
};

// Every case in one test. Where no table is bound at all and the Vulkan device lacks descriptor
// indexing (see the skip's text), the test reports itself skipped with that cause; otherwise
// every case must come out as expected, so a lost copy on a runtime that can bind is a fault.
TEST(DescriptorTableProbe, TheCopyArrivesInEveryBindingVariation) {
  {
    D3D12World probe;
    if (!probe.Create()) GTEST_SKIP() << "no Direct3D 12 device";
  }
  ProbeResult results[std::size(kCases)];
  size_t bound = 0;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    results[i] = RunCase(kCases[i]);
    ASSERT_TRUE(results[i].ran) << kCases[i].name;
    bound += results[i].copied == results[i].texels;
  }
  bool known = false;
  const bool indexing = qvngpu::VulkanOffersDescriptorIndexing(&known);
  std::printf("Vulkan device offers VK_EXT_descriptor_indexing: %s\n", known ? (indexing ? "yes" : "no") : "unknown");
  if (bound == 0 && known && !indexing) {
    GTEST_SKIP() << "no descriptor table of a shader-visible heap was bound in any variation (order of "
                    "SetDescriptorHeaps and SetComputeRootSignature, plain or copied device method table, table at "
                    "the heap start or inside it): vkd3d 1.6 in Wine 8 registers shader-visible heaps with its "
                    "descriptor lookup only when the Vulkan device enables VK_EXT_descriptor_indexing, which this "
                    "Vulkan device does not offer, yet SetComputeRootDescriptorTable looks every table up there and "
                    "drops it (\"Invalid heap for base descriptor\")";
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(results[i].copied, results[i].texels) << kCases[i].name;
  }
}

}  // namespace
