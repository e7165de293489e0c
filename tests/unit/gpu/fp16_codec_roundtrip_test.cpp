// The codec's recording operations on the real Direct3D 12 device under Wine, with the
// hand-assembled copy program in place of every codec program (encode: Original -> Color; decode:
// Output, or the fractional source, -> Decoded): a texture encoded from its unordered-access
// state and decoded back into the game's output reads back equal; the active-subrect encode at an
// odd offset carries exactly that rectangle into Color, and the owned decode brings it back, from
// Output and from a fractional source. A program of its own, skipped like the dispatch test when
// the runtime binds no descriptor table.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "gpu/codec_object/fp16_codec.h"
#include "tests/unit/gpu/codec_device_fixture.h"

namespace qvn {
namespace {

using W = qvngpu::D3D12World;
constexpr D3D12_RESOURCE_STATES kShaderRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
constexpr D3D12_RESOURCE_STATES kUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr D3D12_RESOURCE_STATES kCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;
constexpr D3D12_RESOURCE_STATES kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;

class CodecRoundTripTest : public CodecDeviceTest {
 protected:
  void SetUp() override {
    CodecDeviceTest::SetUp();
    if (IsSkipped()) return;
    bool known = false;
    const bool indexing = qvngpu::VulkanOffersDescriptorIndexing(&known);
    tables_unbound = known && !indexing;
    UseCopyProgram();
  }
  // A texture of the pattern, left in `state`.
  ID3D12Resource* Uploaded(UINT width, UINT height, const std::vector<uint64_t>& texels, D3D12_RESOURCE_FLAGS flags,
                           D3D12_RESOURCE_STATES state) {
    ID3D12Resource* r = GameTexture(width, height, DXGI_FORMAT_R16G16B16A16_FLOAT, flags);
    if (r == nullptr) return nullptr;
    world.RecordUpload(r, width, height, texels);
    W::Transition(world.list, r, kCopyDest, state);
    return r;
  }
  // Records a read-back of a texture that sits in `state` (and leaves it there).
  ID3D12Resource* ReadBackFrom(ID3D12Resource* texture, D3D12_RESOURCE_STATES state, UINT width, UINT height) {
    W::Transition(world.list, texture, state, kCopySource);
    ID3D12Resource* readback = world.RecordReadBack(texture, width, height);
    W::Transition(world.list, texture, kCopySource, state);
    return readback;
  }
  // What feature 18 does between the encode and the decode, here a plain copy: Color into Output.
  void FeatureStandIn(const Fp16Codec& codec) {
    W::Transition(world.list, codec.color(), kShaderRead, kCopySource);
    W::Transition(world.list, codec.output(), kUnordered, kCopyDest);
    world.list->CopyResource(codec.output(), codec.color());
    W::Transition(world.list, codec.output(), kCopyDest, kUnordered);
    W::Transition(world.list, codec.color(), kCopySource, kShaderRead);
  }
  static std::vector<uint64_t> Crop(const std::vector<uint64_t>& texels, UINT width, UINT x, UINT y, UINT w, UINT h) {
    std::vector<uint64_t> out;
    for (UINT row = 0; row < h; ++row) {
      for (UINT col = 0; col < w; ++col) out.push_back(texels[(y + row) * width + x + col]);
    }
    return out;
  }
  // Skips when nothing was written at all and the runtime is known to drop descriptor tables.
  bool Unbound(const std::vector<uint64_t>& result, const std::vector<uint64_t>& expected) const {
    size_t same = 0;
    for (size_t i = 0; i < result.size() && i < expected.size(); ++i) same += result[i] == expected[i];
    return same == 0 && tables_unbound;
  }

  bool tables_unbound = false;
};

constexpr const char kUnboundReason[] =
    "the dispatch wrote nothing: vkd3d 1.6 binds descriptor tables of shader-visible heaps only on a Vulkan device "
    "with VK_EXT_descriptor_indexing (see qvn_unit_descriptor_table_probe)";

TEST_F(CodecRoundTripTest, AnEncodeFromTheUnorderedStateDecodesBackIntoTheGameOutputEqual) {
  constexpr UINT kW = 37, kH = 23;
  const std::vector<uint64_t> texels = qvngpu::Pattern(kW, kH);
  const std::vector<uint64_t> zeros(texels.size(), 0);
  ID3D12Resource* game = Uploaded(kW, kH, texels, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, kUnordered);
  ID3D12Resource* target = Uploaded(kW, kH, zeros, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, kUnordered);
  ASSERT_NE(game, nullptr);
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(world.Run());

  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForOutput(world.device, game, 100), S_OK) << codec.status();
  CodecEncodeParameters encode;
  ASSERT_EQ(codec.EncodeWholeFromUav(world.list, game, encode), S_OK) << codec.status();
  FeatureStandIn(codec);
  CodecDecodeParameters decode;
  decode.neural_width = kW;
  decode.neural_height = kH;
  ASSERT_EQ(codec.DecodeToExternalUav(world.list, target, decode), S_OK) << codec.status();
  ID3D12Resource* target_back = ReadBackFrom(target, kUnordered, kW, kH);
  ID3D12Resource* game_back = ReadBackFrom(game, kUnordered, kW, kH);
  ID3D12Resource* color_back = ReadBackFrom(codec.color(), kShaderRead, kW, kH);
  ASSERT_TRUE(world.Run());
  const std::vector<uint64_t> decoded = W::ReadBack(target_back, kW, kH);
  if (Unbound(decoded, texels)) GTEST_SKIP() << kUnboundReason;
  EXPECT_EQ(W::ReadBack(color_back, kW, kH), texels) << "Color after the encode";
  EXPECT_EQ(decoded, texels) << "the game output after the decode";
  EXPECT_EQ(W::ReadBack(game_back, kW, kH), texels) << "the encoded game resource is unchanged";
}

TEST_F(CodecRoundTripTest, TheSubrectAtAnOddOffsetIsEncodedAndTheOwnedDecodeBringsItBack) {
  constexpr UINT kW = 41, kH = 29, kX = 7, kY = 5, kSubW = 21, kSubH = 15;
  const std::vector<uint64_t> texels = qvngpu::Pattern(kW, kH);
  ID3D12Resource* game = Uploaded(kW, kH, texels, D3D12_RESOURCE_FLAG_NONE, kShaderRead);
  ASSERT_NE(game, nullptr);
  ASSERT_TRUE(world.Run());
  const std::vector<uint64_t> rect = Crop(texels, kW, kX, kY, kSubW, kSubH);

  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForActiveInput(world.device, game, kSubW, kSubH, 100), S_OK) << codec.status();
  CodecEncodeParameters encode;
  ASSERT_EQ(codec.EncodeActiveSubrect(world.list, game, kX, kY, encode), S_OK) << codec.status();
  FeatureStandIn(codec);
  CodecDecodeParameters decode;
  decode.neural_width = kSubW;
  decode.neural_height = kSubH;
  ASSERT_EQ(codec.DecodeOwned(world.list, decode), S_OK) << codec.status();
  ASSERT_TRUE(codec.decoded_ready());
  ID3D12Resource* color_back = ReadBackFrom(codec.color(), kShaderRead, kSubW, kSubH);
  ID3D12Resource* decoded_back = ReadBackFrom(codec.decoded(), kShaderRead, kSubW, kSubH);
  ASSERT_TRUE(world.Run());
  const std::vector<uint64_t> color = W::ReadBack(color_back, kSubW, kSubH);
  if (Unbound(color, rect)) GTEST_SKIP() << kUnboundReason;
  EXPECT_EQ(color, rect) << "Color holds the subrect at (7, 5)";
  EXPECT_EQ(W::ReadBack(decoded_back, kSubW, kSubH), rect) << "Decoded after the owned decode";

  // A fractional source of other texels: the second owned decode (the flag set) reads it in place
  // of Output, through the views written into the fractional heap.
  std::vector<uint64_t> other = qvngpu::Pattern(kSubW, kSubH);
  for (uint64_t& t : other) t ^= 0x0000000100010001ull;
  ID3D12Resource* fractional =
      Uploaded(kSubW, kSubH, other, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, kShaderRead);
  ASSERT_NE(fractional, nullptr);
  decode.fractional_source = fractional;
  ASSERT_EQ(codec.DecodeOwned(world.list, decode), S_OK) << codec.status();
  decoded_back = ReadBackFrom(codec.decoded(), kShaderRead, kSubW, kSubH);
  ASSERT_TRUE(world.Run());
  EXPECT_EQ(W::ReadBack(decoded_back, kSubW, kSubH), other) << "Decoded from the fractional source";
}

}  // namespace
}  // namespace qvn
