// The codec's encode pipeline made from the hand-assembled copy program, dispatched on the real
// Direct3D 12 device under Wine over Original (a copy of the game colour) into Color, and read
// back. A program of its own: when the runtime binds no descriptor table (see the descriptor-table
// probe beside it) the test reports itself skipped, and only it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_record.h"
#include "gpu/codec_object/fp16_codec.h"
#include "tests/unit/gpu/codec_device_fixture.h"

namespace qvn {
namespace {

TEST_F(CodecDeviceTest, TheCopyProgramRunsAsTheEncodeAndTheReadBackShowsTheCopy) {
  UseCopyProgram();
  constexpr UINT kWidth = 37, kHeight = 23;
  ID3D12Resource* game = GameTexture(kWidth, kHeight);
  ASSERT_NE(game, nullptr);
  const std::vector<uint64_t> texels = qvngpu::Pattern(kWidth, kHeight);
  world.RecordUpload(game, kWidth, kHeight, texels);
  qvngpu::D3D12World::Transition(world.list, game, D3D12_RESOURCE_STATE_COPY_DEST,
                                 D3D12_RESOURCE_STATE_COPY_SOURCE);
  ID3D12Resource* game_back = world.RecordReadBack(game, kWidth, kHeight);
  ASSERT_TRUE(world.Run());
  const std::vector<uint64_t> uploaded = qvngpu::D3D12World::ReadBack(game_back, kWidth, kHeight);
  ASSERT_EQ(uploaded, texels) << "the upload of the game colour";

  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForOutput(world.device, game, 100), S_OK) << codec.status();
  EXPECT_STREQ(codec.status(),
               "ready: DisplayExtent=37x23 WorkExtent=37x23/100% ActiveSourceExtent=37x23 "
               "ResidualReferenceExtent=37x23 carrier=37x23 native=10 view=10 cleanVelm=deferred");
  EXPECT_EQ(g_compiles, 2);
  ASSERT_EQ(g_entries.size(), 2u);
  EXPECT_EQ(g_entries[0], "ProxyEncode/cs_5_1");
  EXPECT_EQ(g_entries[1], "ProxyDecode/cs_5_1");
  ASSERT_TRUE(codec.IsReady());
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  codec.descriptor_heap()->GetDesc(&heap_desc);
  EXPECT_EQ(heap_desc.NumDescriptors, 10u);

  // The game colour into Original, then the encode pipeline (the copy) writes Color.
  ID3D12GraphicsCommandList* list = world.list;
  using W = qvngpu::D3D12World;
  W::Transition(list, codec.original(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyResource(codec.original(), game);
  W::Transition(list, codec.original(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  W::Transition(list, codec.color(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  CodecConstants constants{};
  constants.DisplaySize[0] = kWidth;
  constants.DisplaySize[1] = kHeight;
  const CodecRecordResult recorded =
      RecordCodecProgram(list, codec.encode_pipeline(), codec.root_signature(), codec.descriptor_heap(),
                         codec.encode_srv_table(), codec.encode_uav_table(), constants, 17, kWidth, kHeight);
  ASSERT_EQ(recorded.result, S_OK);
  W::Transition(list, codec.color(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  ID3D12Resource* readback = world.RecordReadBack(codec.color(), kWidth, kHeight);
  ASSERT_TRUE(world.Run());
  const std::vector<uint64_t> result = W::ReadBack(readback, kWidth, kHeight);
  size_t differing = 0;
  for (size_t i = 0; i < texels.size(); ++i) differing += result[i] != texels[i];
  bool known = false;
  const bool indexing = qvngpu::VulkanOffersDescriptorIndexing(&known);
  if (differing == texels.size() && known && !indexing) {
    GTEST_SKIP() << "the dispatch wrote nothing: vkd3d 1.6 in Wine 8 registers shader-visible heaps with its "
                    "descriptor lookup only when the Vulkan device enables VK_EXT_descriptor_indexing (this one "
                    "does not offer it), and SetComputeRootDescriptorTable drops every table it cannot look up "
                    "(\"Invalid heap for base descriptor\"), so the program ran without its bindings; "
                    "qvn_unit_descriptor_table_probe shows the same for the smallest table dispatch";
  }
  EXPECT_EQ(differing, 0u) << "texels of Color that differ from the game colour; first "
                           << std::hex << result[0] << " for " << texels[0] << ", last " << result.back() << " for "
                           << texels.back();
}

}  // namespace
}  // namespace qvn
