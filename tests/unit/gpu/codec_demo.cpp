// The demo's look at the colour codec object on the real Direct3D 12 device under Wine (vkd3d on
// the CPU Vulkan driver). Not a test: it prints what happened, one line per fact.
//   1. With Wine's own compiler: Ensure fails open at the compilation of the codec programs, and
//      a second codec gets the same status text without a second compilation.
//   2. With the hand-assembled copy program handed in place of the compiled programs: Ensure
//      creates the pipelines, heap and resources; the encode pipeline is dispatched over Original
//      (a copy of the game colour) into Color and Color is read back.
//   3. On a game command list of its own with an 8-bit game input: the active-subrect encode at an
//      odd offset (Color read back), then the input substitution around a stand-in genuine call that
//      copies the game's input out (what the genuine call saw), and the restore after it (the game's
//      input read back against its original bytes).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_copyback.h"
#include "gpu/codec/codec_record.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/shader_build/shader_compiler.h"
#include "tests/gpu/fp16.h"
#include "tests/unit/gpu/codec_device_fixture.h"

using namespace qvn;

namespace {

using W = qvngpu::D3D12World;
constexpr D3D12_RESOURCE_STATES kNonPixel = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
constexpr DXGI_FORMAT kGameFormat = DXGI_FORMAT_R8G8B8A8_UNORM;

// Records a copy of an 8-bit texture (in NON_PIXEL_SHADER_RESOURCE) into a read-back buffer.
ID3D12Resource* RecordReadBack32(W& world, ID3D12GraphicsCommandList* list, ID3D12Resource* texture, UINT width,
                                 UINT height) {
  W::Transition(list, texture, kNonPixel, D3D12_RESOURCE_STATE_COPY_SOURCE);
  ID3D12Resource* readback = world.RecordReadBackTexels(list, texture, width, height, kGameFormat, 4);
  W::Transition(list, texture, D3D12_RESOURCE_STATE_COPY_SOURCE, kNonPixel);
  return readback;
}

std::vector<uint32_t> ReadBack32(ID3D12Resource* readback, UINT width, UINT height) {
  return W::ReadTexels<uint32_t>(readback, width, height);
}

// Whether an FP16 texel holds an 8-bit normalised texel: every channel within one FP16 step of the
// channel's value / 255 (the device's conversion to FP16 may round towards zero).
bool HoldsUnorm8(uint64_t half, uint32_t texel) {
  for (int c = 0; c < 4; ++c) {
    const int nearest = gputest::FloatToHalf(static_cast<float>((texel >> (8 * c)) & 0xFFu) / 255.0f);
    const int stored = static_cast<int>((half >> (16 * c)) & 0xFFFFu);
    if (stored < nearest - 1 || stored > nearest + 1) return false;
  }
  return true;
}

// The stand-in for the game's genuine call: it copies the game's input, as it finds it, out of the
// game's list into a read-back buffer.
struct Genuine {
  W* world;
  ID3D12GraphicsCommandList* list;
  ID3D12Resource* input;
  UINT width, height;
  ID3D12Resource* seen = nullptr;
  int calls = 0;
};

// The game part of the demo: its own command list, an 8-bit input, the encode of an active subrect
// at an odd offset, then the substitution around the genuine call and the restore.
int GameListPart(W& world) {
  constexpr UINT kW = 24, kH = 16, kAw = 12, kAh = 8, kX = 7, kY = 5;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  if (FAILED(world.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                  reinterpret_cast<void**>(&allocator))) ||
      FAILED(world.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                             IID_ID3D12GraphicsCommandList, reinterpret_cast<void**>(&list)))) {
    std::printf("game list: no command list\n");
    return 1;
  }
  auto run = [&] { return qvntest::SubmitAndWait(world.queue, list, allocator, world.fence, &world.fence_value); };
  // The world's FP16 upload and read-back, recorded into the game's list.
  auto on_game_list = [&](auto record) {
    ID3D12GraphicsCommandList* own = world.list;
    world.list = list;
    record();
    world.list = own;
  };

  // The game's input: every texel differs, alpha 0x80 (the decoded colour below has 0xFF).
  std::vector<uint32_t> game(static_cast<size_t>(kW) * kH);
  for (UINT y = 0; y < kH; ++y) {
    for (UINT x = 0; x < kW; ++x) {
      game[y * kW + x] = (x * 10 + 3) | ((y * 15 + 5) << 8) | (((x + y) * 6) << 16) | 0x80000000u;
    }
  }
  ID3D12Resource* input = world.Texture(kW, kH, kGameFormat, D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST);
  if (input == nullptr) {
    std::printf("game list: no input texture\n");
    return 1;
  }
  world.keep.push_back(input);
  {
    world.RecordUploadTexels(list, input, kW, kH, kGameFormat, 4, game.data());
    W::Transition(list, input, D3D12_RESOURCE_STATE_COPY_DEST, kNonPixel);
  }

  Fp16Codec codec;
  HRESULT hr = codec.EnsureForActiveInput(world.device, input, kAw, kAh, 100);
  std::printf("game list: 8-bit input %ux%u, active subrect %ux%u at (%u, %u); Ensure result=0x%08lX\n", kW, kH,
              kAw, kAh, kX, kY, static_cast<unsigned long>(hr));
  if (FAILED(hr)) {
    std::printf("game list: %s\n", codec.status());
    return 1;
  }

  // The encode, executed, and Color read back.
  hr = codec.EncodeActiveSubrect(list, input, kX, kY, CodecEncodeParameters{});
  W::Transition(list, codec.color(), kNonPixel, D3D12_RESOURCE_STATE_COPY_SOURCE);
  ID3D12Resource* color_back = nullptr;
  on_game_list([&] { color_back = world.RecordReadBack(codec.color(), kAw, kAh); });
  W::Transition(list, codec.color(), D3D12_RESOURCE_STATE_COPY_SOURCE, kNonPixel);
  const bool encoded = run();
  std::printf("game list: EncodeActiveSubrect result=0x%08lX executed=%s\n", static_cast<unsigned long>(hr),
              encoded ? "yes" : "no");
  if (FAILED(hr) || !encoded) return 1;
  const std::vector<uint64_t> color = W::ReadBack(color_back, kAw, kAh);
  size_t in_color = 0;
  for (UINT y = 0; y < kAh; ++y) {
    for (UINT x = 0; x < kAw; ++x) in_color += HoldsUnorm8(color[y * kAw + x], game[(kY + y) * kW + kX + x]);
  }
  std::printf("encode read-back: %zu of %u texels of the subrect in Color (its 8-bit texels as FP16, each channel "
              "within one FP16 step)\n", in_color,
              kAw * kAh);

  // The neural pass's stand-in: a known colour in Output, decoded into Decoded.
  const uint64_t neural = static_cast<uint64_t>(gputest::FloatToHalf(0.25f)) |
                          static_cast<uint64_t>(gputest::FloatToHalf(0.75f)) << 16 |
                          static_cast<uint64_t>(gputest::FloatToHalf(0.125f)) << 32 |
                          static_cast<uint64_t>(gputest::FloatToHalf(1.0f)) << 48;
  W::Transition(list, codec.output(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  on_game_list([&] {
    world.RecordUpload(codec.output(), codec.work_width(), codec.work_height(),
                       std::vector<uint64_t>(static_cast<size_t>(codec.work_width()) * codec.work_height(), neural));
  });
  W::Transition(list, codec.output(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  CodecDecodeParameters decode;
  decode.neural_width = codec.work_width();
  decode.neural_height = codec.work_height();
  const HRESULT decoded = codec.DecodeOwned(list, decode);
  ID3D12Resource* decoded_back = RecordReadBack32(world, list, codec.decoded(), kAw, kAh);

  // The substitution around the genuine call, and the restore; the input read back afterwards.
  Genuine genuine{&world, list, input, kW, kH};
  auto call = [](void* context) {
    auto* g = static_cast<Genuine*>(context);
    ++g->calls;
    g->seen = RecordReadBack32(*g->world, g->list, g->input, g->width, g->height);
  };
  InputSubstitutionResults results;
  RecordInputSubstitutionAround(&codec, list, input, kX, kY, false, call, &genuine, &results);
  ID3D12Resource* after_back = RecordReadBack32(world, list, input, kW, kH);
  const bool substituted = run();
  std::printf("game list: DecodeOwned result=0x%08lX substitution commit=0x%08lX restore=0x%08lX genuine calls=%d "
              "executed=%s\n",
              static_cast<unsigned long>(decoded), static_cast<unsigned long>(results.commit),
              static_cast<unsigned long>(results.restore), genuine.calls, substituted ? "yes" : "no");
  if (!substituted || genuine.seen == nullptr) return 1;
  const std::vector<uint32_t> decoded_colour = ReadBack32(decoded_back, kAw, kAh);
  const std::vector<uint32_t> seen = ReadBack32(genuine.seen, kW, kH);
  const std::vector<uint32_t> after = ReadBack32(after_back, kW, kH);
  size_t saw_decoded = 0, saw_game_outside = 0;
  for (UINT y = 0; y < kH; ++y) {
    for (UINT x = 0; x < kW; ++x) {
      const bool inside = x >= kX && x < kX + kAw && y >= kY && y < kY + kAh;
      const uint32_t texel = seen[y * kW + x];
      if (inside) {
        const uint32_t d = decoded_colour[(y - kY) * kAw + x - kX];
        saw_decoded += texel == d && d != game[y * kW + x];
      } else {
        saw_game_outside += texel == game[y * kW + x];
      }
    }
  }
  std::printf("substitution read-back: the genuine call saw the decoded colour in %zu of %u texels (Decoded "
              "0x%08X) and the game's own bytes outside the subrect in %zu of %u\n",
              saw_decoded, kAw * kAh, decoded_colour[0], saw_game_outside, kW * kH - kAw * kAh);
  size_t restored = 0;
  for (size_t i = 0; i < game.size(); ++i) restored += after[i] == game[i];
  std::printf("restore read-back: the game's input equals its original bytes in %zu of %zu texels (bit for bit)\n",
              restored, game.size());
  list->Release();
  allocator->Release();
  return 0;
}

}  // namespace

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
  const int game_part = GameListPart(world);
  SetShaderCompilerSeamForTesting(nullptr);
  return game_part;
}
