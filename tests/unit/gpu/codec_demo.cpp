// The demo's look at the colour codec object on the real Direct3D 12 device under Wine (vkd3d on
// the CPU Vulkan driver). Not a test: it prints what happened, one line per fact.
//   1. With Wine's own compiler: Ensure fails open at the compilation of the codec programs, and
//      a second codec gets the same status text without a second compilation.
//   2. With the hand-assembled copy program handed in place of the compiled programs: Ensure
//      creates the pipelines, heap and resources; the encode pipeline is dispatched over Original
//      (a copy of the game colour) into Color and Color is read back.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_record.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/shader_build/shader_compiler.h"
#include "tests/unit/gpu/codec_device_fixture.h"

using namespace qvn;

int main() {
  qvngpu::D3D12World world;
  if (!world.Create()) {
    std::printf("no Direct3D 12 device\n");
    return 1;
  }
  D3D12_FEATURE_DATA_FORMAT_SUPPORT support{};
  support.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  world.device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &support, sizeof(support));
  std::printf("device: R16G16B16A16_FLOAT Support1=0x%08x Support2=0x%08x (vkd3d reports no typed UAV store bit;"
              " the demo adds it)\n",
              support.Support1, support.Support2);
  auto report = std::make_unique<qvngpu::TypedStoreReport>(world.device);

  ID3D12Resource* game = world.Texture(37, 23, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE,
                                       D3D12_RESOURCE_STATE_COPY_DEST);
  world.keep.push_back(game);
  const std::vector<uint64_t> texels = qvngpu::Pattern(37, 23);
  world.RecordUpload(game, 37, 23, texels);
  qvngpu::D3D12World::Transition(world.list, game, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  world.Run();

  {
    Fp16Codec first;
    const HRESULT hr = first.EnsureForOutput(world.device, game, 100);
    std::printf("wine compiler: Ensure result=0x%08lX ready=%s status=%s\n", static_cast<unsigned long>(hr),
                first.IsReady() ? "yes" : "no", first.status());
    Fp16Codec second;
    const HRESULT again = second.EnsureForInput(world.device, game, 0, 0, true, 50);
    std::printf("wine compiler: second codec result=0x%08lX same status=%s compile attempts=%u\n",
                static_cast<unsigned long>(again), std::strcmp(first.status(), second.status()) == 0 ? "yes" : "no",
                CodecProgramCompileAttempts());
  }

  ResetCodecProgramsForTesting();
  ShaderCompilerSeam seam;
  seam.compile = CompileToCopyProgram;
  SetShaderCompilerSeamForTesting(&seam);
  Fp16Codec codec;
  const HRESULT hr = codec.EnsureForOutput(world.device, game, 100);
  std::printf("copy program: Ensure result=0x%08lX status=%s\n", static_cast<unsigned long>(hr), codec.status());
  if (FAILED(hr)) return 1;
  D3D12_DESCRIPTOR_HEAP_DESC heap{};
  codec.descriptor_heap()->GetDesc(&heap);
  std::printf("copy program: encode pipeline=%s decode pipeline=%s heap descriptors=%u programs compiled=%d\n",
              codec.encode_pipeline() ? "created" : "none", codec.decode_pipeline() ? "created" : "none",
              heap.NumDescriptors, g_compiles);

  using W = qvngpu::D3D12World;
  ID3D12GraphicsCommandList* list = world.list;
  W::Transition(list, codec.original(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyResource(codec.original(), game);
  W::Transition(list, codec.original(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  W::Transition(list, codec.color(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  CodecConstants constants{};
  constants.DisplaySize[0] = 37;
  constants.DisplaySize[1] = 23;
  const CodecRecordResult recorded =
      RecordCodecProgram(list, codec.encode_pipeline(), codec.root_signature(), codec.descriptor_heap(),
                         codec.encode_srv_table(), codec.encode_uav_table(), constants, 17, 37, 23);
  W::Transition(list, codec.color(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  ID3D12Resource* readback = world.RecordReadBack(codec.color(), 37, 23);
  world.Run();
  const std::vector<uint64_t> result = W::ReadBack(readback, 37, 23);
  size_t equal = 0;
  for (size_t i = 0; i < texels.size(); ++i) equal += result[i] == texels[i];
  std::printf("copy program: dispatch 3x2 groups recorded=0x%08lX; read-back of Color: %zu of %zu texels equal the "
              "game colour\n",
              static_cast<unsigned long>(recorded.result), equal, texels.size());
  bool known = false;
  const bool indexing = qvngpu::VulkanOffersDescriptorIndexing(&known);
  std::printf("vulkan: the device offers VK_EXT_descriptor_indexing: %s\n",
              known ? (indexing ? "yes" : "no") : "unknown");
  if (equal == 0) {
    std::printf("copy program: the dispatch wrote nothing: vkd3d 1.6 registers shader-visible heaps for "
                "descriptor tables only on a Vulkan device with VK_EXT_descriptor_indexing, which this CPU driver "
                "lacks, so it drops every table (its error lines follow) and the program ran without its bindings\n");
  }
  SetShaderCompilerSeamForTesting(nullptr);
  return 0;
}
