// What the colour codec records, on the recording fake Direct3D 12: every operation's exact call
// sequence (barrier batches with their resources and states, copies, heap binds, tables, the
// root-constant image and the dispatch grid, in order), with and without a fractional decode
// source and with the owned decode's flag set and clear; every refusal returning its code and
// stage text with nothing recorded; the Clean Velm pipeline's one attempt; the fractional source
// bound once, its views written afresh (the fake refuses a descriptor copy from a shader-visible
// heap); the one-time dispatch line; and the stable inter-pass bridge: its reservation against the
// budget, its texture and heap made on first use, its sequence and the states it leaves, and every
// early return handing the caller's input back.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_vocabulary.h"
#include "gpu/codec_object/codec_inputs.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/resource_checks/resource_checks.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/fake_d3d12/fake_d3d12.h"
#include "tests/unit/gpu/codec_device_fixture.h"

namespace qvn {
namespace {

using qvnfake::D3D12Call;
using qvnfake::FakeCommandList;
using qvnfake::FakeDescriptorHeap;
using qvnfake::FakeDevice;
using qvnfake::FakeResource;
using qvnfake::Id;
using Lines = std::vector<std::string>;

constexpr uint32_t kFullSupport1 = 0x20 | 0x100 | 0x2000000;  // Texture2D, shader load, typed UAVs
constexpr uint32_t kFullSupport2 = 0x80;                       // typed UAV stores
constexpr HRESULT kDeviceHung = static_cast<HRESULT>(0x887A0006);
constexpr D3D12_RESOURCE_FLAGS kRenderTarget = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
const D3D12_RESOURCE_FLAGS kRenderTargetUav =
    D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET | D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;

// The game colour: 64 x 48 of R10G10B10A2 (viewed as UNORM: flags bit 1), at 50 % a 32 x 24 work
// extent; the codec's display grid is 4 x 3 groups, its work grid 2 x 2.
constexpr UINT kWidth = 64, kHeight = 48, kPercent = 50;

// Prints without leading zeros, so flags of 2 read as 0x2. The longest result, 0x and sixteen
// digits, fits the buffer easily.
std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// %g drops trailing zeros, so 203.0f prints as 203 and 0.75f as 0.75, which keeps the expected
// strings short. It rounds to six significant digits, so two values that differ beyond that look
// equal in the log.
std::string G(float f) {
  char b[32];
  std::snprintf(b, sizeof(b), "%g", static_cast<double>(f));
  return b;
}

// The fixture turns the fake's call log into short text lines with names in place of addresses and
// heap slots in place of handles. A test makes a codec with Ready, runs one operation and compares
// the lines with the sequence it expects, so a changed order, state, slot or constant shows up as
// a text difference.
class CodecRecordFakeTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetCodecProgramsForTesting();
    seam.compile = CompileToCopyProgram;
    SetShaderCompilerSeamForTesting(&seam);
    device = new FakeDevice(&world);
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kFullSupport1, kFullSupport2};
    world.format_support[DXGI_FORMAT_R10G10B10A2_UNORM] = {kFullSupport1, kFullSupport2};
    direct = List(device, D3D12_COMMAND_LIST_TYPE_DIRECT);
    compute = List(device, D3D12_COMMAND_LIST_TYPE_COMPUTE);
  }
  // Codecs go first because they can hold references on the test's textures, then the fixture's
  // reference on each list and texture, then the device. The live count is checked last, so a
  // reference leaked anywhere in a test fails here.
  void TearDown() override {
    for (Fp16Codec* c : codecs) delete c;
    for (IUnknown* o : objects) o->Release();
    device->Release();
    EXPECT_EQ(world.live, 0) << "objects left alive";
    SetShaderCompilerSeamForTesting(nullptr);
    ResetCodecProgramsForTesting();
  }

  // The fixture owns the list. An owner other than the test's device gives a list that must be
  // refused for its device identity.
  FakeCommandList* List(ID3D12Device* owner, D3D12_COMMAND_LIST_TYPE type) {
    auto* l = new FakeCommandList(&world, owner, type);
    objects.push_back(l);
    return l;
  }
  // A null owner means the test's own device. The fixture keeps the reference and releases it in
  // TearDown, and the last constructor argument grows with the number of objects so that it
  // differs between textures.
  FakeResource* Texture(const char* name, UINT64 width, UINT height, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags,
                        ID3D12Device* owner = nullptr) {
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Flags = flags;
    auto* r = new FakeResource(&world, owner ? owner : device, desc, 0x40000000 + objects.size() * 0x10000);
    objects.push_back(r);
    // Names need not be unique: several tests call two textures "game" so that one expected
    // sequence serves codecs that work on different textures.
    names[Id(r)] = name;
    return r;
  }
  // The format is typeless, so the codec has to choose a view format itself; the expected view
  // lines show it as 24, the UNORM one.
  FakeResource* Game(const char* name, D3D12_RESOURCE_FLAGS flags, UINT64 width = kWidth, UINT height = kHeight) {
    return Texture(name, width, height, DXGI_FORMAT_R10G10B10A2_TYPELESS, flags);
  }
  // An FP16 texture of Output's description (the fractional decode source).
  FakeResource* Fractional(const char* name, const Fp16Codec& codec) {
    return Texture(name, codec.work_width(), codec.work_height(), DXGI_FORMAT_R16G16B16A16_FLOAT,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  }
  // A codec of the role, ready, with the names of its objects known to the log's reader.
  Fp16Codec* Ready(int role, ID3D12Resource* game, uint32_t active_width = 0, uint32_t active_height = 0) {
    auto* codec = new Fp16Codec();
    // Stored before Ensure runs, so the codec is deleted in TearDown even when Ensure fails.
    codecs.push_back(codec);
    HRESULT hr = E_FAIL;
    // Exactly one of these matches a known role. Another value leaves E_FAIL, which fails the
    // expectation below. The active extents matter for the active-input role alone.
    if (role == kCodecRoleOutput) hr = codec->EnsureForOutput(device, game, kPercent);
    if (role == kCodecRoleInput) hr = codec->EnsureForInput(device, game, 0, 0, false, kPercent);
    if (role == kCodecRolePerformanceActiveInput) {
      hr = codec->EnsureForActiveInput(device, game, active_width, active_height, kPercent);
    }
    // An EXPECT and not an ASSERT, since a fatal assertion can only be used in a function that
    // returns void. A failure here therefore lets the test run on with a codec that is not ready.
    EXPECT_EQ(hr, S_OK) << codec->status();
    Name(*codec);
    // Drops the creation calls, so a test's log starts at the first operation it runs.
    world.Clear();
    return codec;
  }
  // Call this again after anything that makes new codec objects, such as the Clean Velm pipeline,
  // the fractional heap or the bridge, and when changing to another codec. Object names add up
  // over calls, but the heap list is rebuilt for this one codec, so handles into another codec's
  // heaps would print as raw numbers.
  void Name(const Fp16Codec& codec) {
    names[Id(codec.original())] = "Original";
    names[Id(codec.color())] = "Color";
    names[Id(codec.output())] = "Output";
    names[Id(codec.decoded())] = "Decoded";
    names[Id(codec.exposure_cache())] = "exposure";
    names[Id(codec.encode_pipeline())] = "encode";
    names[Id(codec.decode_pipeline())] = "decode";
    names[Id(codec.root_signature())] = "rs17";
    // These objects exist only after the first use that needs them, so they are still null for a
    // codec fresh from Ensure.
    if (codec.clean_velm_pipeline()) names[Id(codec.clean_velm_pipeline())] = "cleanvelm";
    if (codec.clean_velm_root_signature()) names[Id(codec.clean_velm_root_signature())] = "rs23";
    heap_names.clear();
    heap_names.push_back({"main", static_cast<FakeDescriptorHeap*>(codec.descriptor_heap())});
    if (codec.fractional_heap()) {
      heap_names.push_back({"frac", static_cast<FakeDescriptorHeap*>(codec.fractional_heap())});
    }
    if (codec.bridge_pipeline()) names[Id(codec.bridge_pipeline())] = "bridge-pso";
    if (codec.bridge_texture()) names[Id(codec.bridge_texture())] = "bridge";
    if (codec.bridge_heap()) {
      heap_names.push_back({"bridge", static_cast<FakeDescriptorHeap*>(codec.bridge_heap())});
    }
  }
  // An unknown object prints as its number, so a resource the test did not expect makes the
  // comparison fail where it would otherwise pass unnoticed.
  std::string NameOf(uint64_t id) const {
    auto it = names.find(id);
    return it == names.end() ? Hex(id) : it->second;
  }
  // Turns a handle into heap name and slot: with descriptors 32 bytes apart, start + 160 in the
  // main heap prints as main+5. The end of the range is excluded, so a handle one past the last
  // slot prints as a raw number. CPU and GPU handles have different starts, hence the flag.
  std::string Handle(uint64_t ptr, bool gpu) const {
    for (const auto& [name, heap] : heap_names) {
      const uint64_t start = gpu ? heap->gpu_start : heap->cpu_start;
      if (ptr >= start && ptr < start + uint64_t(heap->desc.NumDescriptors) * 32) {
        return name + "+" + std::to_string((ptr - start) / 32);
      }
    }
    return Hex(ptr);
  }
  static std::string Constants(const D3D12Call& c) {
    // Room for 24 values covers the larger layout of 23. The array starts at zero and the copy is
    // bounded by both sizes, so a short payload reads as zeros and not as stray memory.
    uint32_t d[24] = {};
    std::memcpy(d, c.bytes.data(), std::min<size_t>(c.bytes.size(), sizeof(d)));
    float f[24];
    // The payload mixes integers and floats. Copying the bits gives a second view of the same
    // words, and each field below is read from the one that suits its type.
    std::memcpy(f, d, sizeof(d));
    std::string s = "Constants " + std::to_string(c.args[1]) + " display=" + std::to_string(d[0]) + "x" +
                    std::to_string(d[1]) + " work=" + std::to_string(d[2]) + "x" + std::to_string(d[3]) +
                    " hdr=" + std::to_string(d[4]) + " pws=" + G(f[5]) + " ts=" + G(f[6]) + " cs=" + G(f[7]) +
                    " neural=" + std::to_string(d[8]) + "x" + std::to_string(d[9]) + " flags=" + Hex(d[10]) +
                    " exp=" + std::to_string(d[11]) + " pre=" + G(f[12]) + " pstr=" + G(f[13]) +
                    " src=" + std::to_string(d[14]) + " dw=" + G(f[15]) + " dom=" + std::to_string(d[16]);
    // The common layout ends at value 16. The 23-value one appends six more, values 17 to 22,
    // which only the Clean Velm decode sends, so printing them for a 17-value call would show
    // zeros that were never recorded.
    if (c.args[1] == 23) {
      s += " cv=" + G(f[17]) + "," + G(f[18]) + " res=" + G(f[19]) + "," + G(f[20]) + " glow=" + G(f[21]) +
           " sharpen=" + G(f[22]);
    }
    return s;
  }
  // The log as lines: what was recorded into lists and written into heaps; the queries (GetType,
  // GetDevice, format support, cached blobs) are left out.
  Lines Recorded() const {
    Lines out;
    for (const D3D12Call& c : world.calls) {
      const std::string& m = c.method;
      const auto& a = c.args;
      if (m == "GetType" || m == "GetDevice" || m == "CheckFeatureSupport" || m == "GetCachedBlob" ||
          m == "GetResourceAllocationInfo") {
        continue;
      }
      if (m == "ResourceBarrier") {
        // The batch size is printed on its own line ahead of its barriers, so one call with three
        // barriers differs from three calls with one.
        out.push_back("Barriers " + std::to_string(a[0]));
      } else if (m == "Barrier") {
        // A UAV barrier has no states, so only its resource is printed. A transition prints the
        // raw state numbers: 8 is unordered access, 64 non-pixel shader resource, 1024 copy
        // destination and 2048 copy source.
        std::string line = a[0] == D3D12_RESOURCE_BARRIER_TYPE_UAV
                               ? "  UAV " + NameOf(a[1])
                               : "  " + NameOf(a[1]) + " " + std::to_string(a[2]) + "->" + std::to_string(a[3]);
        // Whole-resource transitions without flags are what the sequences expect, so they print
        // nothing extra. A single subresource or a split barrier adds text and breaks the
        // comparison.
        if (a[0] == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION && a[4] != D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) {
          line += " sub=" + std::to_string(a[4]);
        }
        if (a[5] != 0) line += " flags=" + std::to_string(a[5]);
        out.push_back(line);
      } else if (m == "CopyResource") {
        out.push_back("CopyResource " + NameOf(a[0]) + " <- " + NameOf(a[1]));
      } else if (m == "CopyTextureRegion") {
        // The log keeps the box as left, top, right, bottom, front, back, while the line prints
        // its near corner and then its far corner, which is why the indices jump from 6 to 9 and
        // back to 7.
        out.push_back("CopyTextureRegion " + NameOf(a[0]) + "[" + std::to_string(a[12]) + "]@" + std::to_string(a[1]) +
                      "," + std::to_string(a[2]) + "," + std::to_string(a[3]) + " <- " + NameOf(a[4]) + "[" +
                      std::to_string(a[14]) + "] box " + std::to_string(a[5]) + "," + std::to_string(a[6]) + "," +
                      std::to_string(a[9]) + ".." + std::to_string(a[7]) + "," + std::to_string(a[8]) + "," +
                      std::to_string(a[10]));
      } else if (m == "SetPipelineState" || m == "SetComputeRootSignature") {
        out.push_back(m + " " + NameOf(a[0]));
      } else if (m == "SetDescriptorHeaps") {
        // The first argument is the number of heaps and the heaps follow it, so the loop starts at
        // 1. A heap that is not in the list of known ones stays a raw number.
        std::string line = m;
        for (size_t i = 1; i < a.size(); ++i) {
          std::string heap = Hex(a[i]);
          for (const auto& [name, h] : heap_names) {
            if (Id(static_cast<ID3D12DescriptorHeap*>(h)) == a[i]) heap = name;
          }
          line += " " + heap;
        }
        out.push_back(line);
      } else if (m == "SetComputeRootDescriptorTable") {
        out.push_back("Table " + std::to_string(a[0]) + " " + Handle(a[1], true));
      } else if (m == "SetComputeRoot32BitConstants") {
        // The root parameter and the offset come after the values, because the Constants helper
        // prints the payload alone; the expected strings end with them too.
        out.push_back(Constants(c) + " param=" + std::to_string(a[0]) + " offset=" + std::to_string(a[2]));
      } else if (m == "Dispatch") {
        out.push_back("Dispatch " + std::to_string(a[0]) + " " + std::to_string(a[1]) + " " + std::to_string(a[2]));
      } else if (m == "CreateDescriptorHeap") {
        out.push_back("CreateDescriptorHeap " + std::to_string(a[1]) + (a[2] ? " shader-visible" : " cpu-only"));
      } else if (m == "CreateShaderResourceView" || m == "CreateUnorderedAccessView") {
        // The format is printed as its number: 10 is the FP16 format, 24 the UNORM view of the
        // game colour and 39 the typeless 32-bit format of the exposure buffer. Views are written
        // through CPU handles, so the slot is found from the CPU start.
        out.push_back(std::string(m == "CreateShaderResourceView" ? "SRV " : "UAV ") + NameOf(a[0]) + " " +
                      std::to_string(a[1]) + " " + Handle(a[2], false));
      } else if (m == "CreateRootSignature") {
        out.push_back(m + " " + std::to_string(a[1]));
      } else {
        out.push_back(m);  // CreateComputePipelineState, refusals, unexpected calls
      }
    }
    return out;
  }
  // The calls that land in a command list.
  Lines ListCommands() const {
    Lines out;
    for (const D3D12Call& c : world.calls) {
      const std::string& m = c.method;
      // Names are matched by prefix, so each kind of copy and setter counts. "Clear" is looked for
      // anywhere in the name, which also catches a clear that the fake refused.
      if (m == "ResourceBarrier" || m == "Barrier" || m.rfind("Copy", 0) == 0 || m.rfind("Set", 0) == 0 ||
          m == "Dispatch" || m.find("Clear") != std::string::npos) {
        // A descriptor copy shares the Copy prefix but is a call on the device, so it is not
        // counted as recorded into a list.
        if (m != "CopyDescriptorsSimple") out.push_back(m);
      }
    }
    return out;
  }
  // Comparing one joined string lets the test framework print a line-by-line difference, which is
  // easier to read than two unequal vectors.
  static std::string Joined(const Lines& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }

  qvnfake::D3D12World world;
  FakeDevice* device = nullptr;
  FakeCommandList* direct = nullptr;
  FakeCommandList* compute = nullptr;
  ShaderCompilerSeam seam;
  std::vector<IUnknown*> objects;
  std::vector<Fp16Codec*> codecs;
  std::map<uint64_t, std::string> names;
  // These heaps are not owned here and belong to the codec named last. After that codec is
  // released the pointers are stale until Name is called again.
  std::vector<std::pair<std::string, FakeDescriptorHeap*>> heap_names;
};

// The encode parameters of the cases: HDR, paper white 2, linear BT.709 at 203 nits, sRGB domain.
CodecEncodeParameters Encode() {
  // The values differ from each other, so a constant sent in the wrong field changes the printed
  // line. Fields left at their defaults show up as ts=1, cs=1 and pstr=1.
  CodecEncodeParameters p;
  p.hdr = true;
  p.paper_white_scale = 2.0f;
  p.adaptive_exposure = true;  // no exposure captured: ExposureFormat stays 0
  p.pre_exposure = 0.5f;
  p.source_encoding = 1;
  p.diffuse_white = 203.0f;
  p.correction_domain = 2;
  return p;
}
// An encode has no neural extent of its own, so the work extent of 32x24 fills that field. The
// requested adaptive exposure leaves exp at 0 here.
const char kEncodeConstants[] =
    "Constants 17 display=64x48 work=32x24 hdr=1 pws=2 ts=1 cs=1 neural=32x24 flags=0x2 exp=0 pre=0.5 pstr=1 "
    "src=1 dw=203 dom=2 param=2 offset=0";

// Neutral decode parameters over the whole work extent.
CodecDecodeParameters Decode() {
  // The neural width is 30 and not 32, so the test can tell the neural extent from the work extent
  // in the constants and in the checks against it.
  CodecDecodeParameters p;
  p.hdr = false;
  p.paper_white_scale = 1.5f;
  p.transfer_strength = 0.75f;
  p.color_strength = 0.5f;
  p.neural_width = 30;
  p.neural_height = 24;
  p.source_encoding = 4;
  p.diffuse_white = 0.5f;  // sent as 100
  p.correction_domain = 7;  // sent as 0 (auto)
  return p;
}
// Two inputs are changed on the way: a diffuse white of 0.5 arrives as 100 and the unknown domain
// 7 as 0. The exposure fields read pre=1 and pstr=0, since the decode parameters set here carry no
// exposure.
const char kDecodeConstants[] =
    "Constants 17 display=64x48 work=32x24 hdr=0 pws=1.5 ts=0.75 cs=0.5 neural=30x24 flags=0x2 exp=0 pre=1 pstr=0 "
    "src=4 dw=100 dom=0 param=2 offset=0";

// The three encodes differ in how they bring the game's pixels into Original. From the pipeline
// bind on they record the same lines, so the shared tail is written once and appended to each copy
// part.
TEST_F(CodecRecordFakeTest, EachEncodeRecordsItsBarriersCopyAndDispatch) {
  FakeResource* input = Game("game", kRenderTarget);
  FakeResource* uav_game = Game("game", kRenderTargetUav);
  FakeResource* wide = Game("game", kRenderTarget, 101, 77);
  // Table 0 starts at the four encode SRVs and table 1 at Color's UAV in slot 4. The 32x24 work
  // extent gives 2x2 groups, since 32/16 is 2 and 24/16 rounds up to 2. The final UAV barrier and
  // the move to 64 let later passes read the finished Color.
  const Lines dispatch = {"SetPipelineState encode", "SetComputeRootSignature rs17", "SetDescriptorHeaps main",
                          "Table 0 main+0", "Table 1 main+4", kEncodeConstants, "Dispatch 2 2 1",
                          "Barriers 2", "  UAV Color", "  Color 8->64"};
  struct Case {
    const char* name;
    std::function<HRESULT()> run;
    Lines copy;  // up to the dispatch
  };
  Fp16Codec* input_codec = Ready(kCodecRoleInput, input);
  // The game's texture is taken as readable (64) and handed back in the same state. Original
  // becomes readable for the dispatch in the same batch in which Color becomes writable, which is
  // why Color must be in state 64 when an encode starts.
  const std::vector<Case> inputs = {
      {"EncodeWhole", [&] { return input_codec->EncodeWhole(direct, input, Encode()); },
       {"Barriers 2", "  game 64->2048", "  Original 64->1024", "CopyResource Original <- game", "Barriers 3",
        "  game 2048->64", "  Original 1024->64", "  Color 64->8"}},
  };
  Fp16Codec* output_codec = Ready(kCodecRoleOutput, uav_game);
  // Here the game's texture comes in and goes back in unordered access. The leading UAV barrier
  // makes earlier writes to it finish before the copy reads it.
  const std::vector<Case> outputs = {
      {"EncodeWholeFromUav", [&] { return output_codec->EncodeWholeFromUav(compute, uav_game, Encode()); },
       {"Barriers 3", "  UAV game", "  game 8->2048", "  Original 64->1024", "CopyResource Original <- game",
        "Barriers 3", "  game 2048->8", "  Original 1024->64", "  Color 64->8"}},
  };
  // The subrect at the last position that fits: (101 - 64, 77 - 48) = (37, 29).
  Fp16Codec* active_codec = Ready(kCodecRolePerformanceActiveInput, wide, kWidth, kHeight);
  // The game's texture is 101x77 and Original 64x48, so a whole-resource copy is impossible. The
  // box runs from 37,29 to 101,77, which is exactly 64x48, and lands at the origin of Original.
  const std::vector<Case> actives = {
      {"EncodeActiveSubrect", [&] { return active_codec->EncodeActiveSubrect(direct, wide, 37, 29, Encode()); },
       {"Barriers 2", "  game 64->2048", "  Original 64->1024",
        "CopyTextureRegion Original[0]@0,0,0 <- game[0] box 37,29,0..101,77,1", "Barriers 3", "  game 2048->64",
        "  Original 1024->64", "  Color 64->8"}},
  };
  for (const auto* group : {&inputs, &outputs, &actives}) {
    for (const Case& c : *group) {
      // The address of the group tells which codec its cases use, so a group added to the outer
      // list needs its own branch here.
      Fp16Codec* codec = group == &inputs ? input_codec : group == &outputs ? output_codec : active_codec;
      // Ready named the active codec last, so without this the heaps of the other two codecs would
      // print as raw numbers and not as main.
      Name(*codec);
      world.Clear();
      ASSERT_EQ(c.run(), S_OK) << c.name << ": " << codec->status();
      Lines expected = c.copy;
      expected.insert(expected.end(), dispatch.begin(), dispatch.end());
      EXPECT_EQ(Joined(Recorded()), Joined(expected)) << c.name;
      // The bridge replays the last encode: HDR (here both the flag and the encoding say so).
      EXPECT_EQ(codec->bridge_source_encoding(), 1u) << c.name;
      EXPECT_EQ(codec->bridge_correction_domain(), 2u) << c.name;
      EXPECT_EQ(codec->bridge_diffuse_white(), 203.0f) << c.name;
      EXPECT_TRUE(codec->bridge_hdr()) << c.name;
    }
  }
  // Only the subrect encode remembers its snapshot; the next encode forgets it, even one refused.
  EXPECT_EQ(active_codec->snapshot_resource(), wide);
  // The snapshot records which list, resource and position the current content of Original came
  // from. The whole-resource encodes leave it empty, as the input codec shows below.
  EXPECT_EQ(active_codec->snapshot_list(), direct);
  EXPECT_EQ(active_codec->snapshot_x(), 37u);
  EXPECT_EQ(active_codec->snapshot_y(), 29u);
  EXPECT_EQ(input_codec->snapshot_resource(), nullptr);
  // 38 + 64 is 102, one more than the texture's width of 101. The snapshot is dropped before the
  // arguments are judged, so a refused call cannot leave a stale one behind.
  EXPECT_EQ(active_codec->EncodeActiveSubrect(direct, wide, 38, 29, Encode()), E_INVALIDARG);
  EXPECT_EQ(active_codec->snapshot_resource(), nullptr);
  EXPECT_EQ(active_codec->snapshot_list(), nullptr);

  // An SDR encode of the legacy encoding sets no bridge HDR; a non-zero encoding alone does.
  CodecEncodeParameters sdr;
  // Default parameters have the HDR flag off. With encoding 3 below the flag is still off, yet the
  // bridge counts the frame as HDR, so the bridge's flag is not a plain copy of the parameter.
  ASSERT_EQ(input_codec->EncodeWhole(direct, input, sdr), S_OK) << input_codec->status();
  EXPECT_FALSE(input_codec->bridge_hdr());
  sdr.source_encoding = 3;
  ASSERT_EQ(input_codec->EncodeWhole(direct, input, sdr), S_OK) << input_codec->status();
  EXPECT_TRUE(input_codec->bridge_hdr());
}

// The external decode writes to Decoded first and then copies it into the game's texture. Each run
// has to leave all the textures in the states it found them in, because the next run records the
// same transitions again.
TEST_F(CodecRecordFakeTest, TheExternalDecodeRecordsItsSequenceWithAndWithoutAFractionalSource) {
  FakeResource* out = Game("game", kRenderTargetUav);
  Fp16Codec* codec = Ready(kCodecRoleOutput, out);
  // Without a carrier the encode side takes slots 0 to 4, so the decode SRVs start at 5 and
  // Decoded's UAV is at 9. The pass covers the 64x48 display extent and not the work extent, hence
  // 4x3 groups.
  const Lines main_dispatch = {"SetPipelineState decode", "SetComputeRootSignature rs17", "SetDescriptorHeaps main",
                               "Table 0 main+5", "Table 1 main+9", kDecodeConstants, "Dispatch 4 3 1"};
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, Decode()), S_OK) << codec->status();
  // Output was last written through a UAV, so those writes must finish and it must become readable
  // before the dispatch samples it.
  Lines expected = {"Barriers 2", "  UAV Output", "  Output 8->64"};
  expected.insert(expected.end(), main_dispatch.begin(), main_dispatch.end());
  // In one batch Decoded becomes the copy source, the game's texture the copy destination, and
  // Output goes back to unordered access. After the copy the other two return to 8, so nothing is
  // left in a copy state.
  expected.insert(expected.end(), {"Barriers 4", "  UAV Decoded", "  Decoded 8->2048", "  game 8->1024",
                                   "  Output 64->8", "CopyResource game <- Decoded", "Barriers 2", "  game 1024->8",
                                   "  Decoded 2048->8"});
  EXPECT_EQ(Joined(Recorded()), Joined(expected));

  // With a fractional source: the first decode writes its heap (five views, no descriptor copy),
  // then records without Output's barriers on the fractional heap and tables.
  FakeResource* fractional = Fractional("frac-src", *codec);
  CodecDecodeParameters p = Decode();
  p.fractional_source = fractional;
  // Round 0 makes the fractional heap and round 1 finds it in place, so the creation and view
  // lines are expected in the first round only.
  for (int round = 0; round < 2; ++round) {
    world.Clear();
    ASSERT_EQ(codec->DecodeToExternalUav(direct, out, p), S_OK) << codec->status();
    // The fractional heap appears during the decode, so its name can be registered only now; this
    // must still come before the log is turned into text.
    Name(*codec);
    expected.clear();
    if (round == 0) {
      // Slot 0 holds the fractional source where the main heap has Output. The other four views
      // repeat the decode table of the main heap, so the shader finds the same layout in either
      // heap.
      expected = {"CreateDescriptorHeap 5 shader-visible", "SRV frac-src 10 frac+0", "SRV Original 24 frac+1",
                  "SRV Color 10 frac+2", "SRV exposure 39 frac+3", "UAV Decoded 24 frac+4"};
    }
    // Output is not read, so it is absent from the barriers: none come before the dispatch, and
    // the batch after it has three entries and not four.
    expected.insert(expected.end(), {"SetPipelineState decode", "SetComputeRootSignature rs17",
                                     "SetDescriptorHeaps frac", "Table 0 frac+0", "Table 1 frac+4", kDecodeConstants,
                                     "Dispatch 4 3 1", "Barriers 3", "  UAV Decoded", "  Decoded 8->2048",
                                     "  game 8->1024", "CopyResource game <- Decoded", "Barriers 2",
                                     "  game 1024->8", "  Decoded 2048->8"});
    EXPECT_EQ(Joined(Recorded()), Joined(expected)) << "round " << round;
  }
  // A later decode without a source reads Output from the main heap again.
  world.Clear();
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, Decode()), S_OK) << codec->status();
  // Index 5 follows three barrier lines, the pipeline and the root signature. Binding a fractional
  // source earlier does not switch the codec over for good; the parameters of each decode choose
  // the heap.
  EXPECT_EQ(Recorded()[5], "SetDescriptorHeaps main");
}

// The owned decode leaves its result in Decoded for the caller to read, with no copy. Decoded
// therefore stays in state 64 between runs, and the ready flag tells the next run to bring it back
// to 8 first.
TEST_F(CodecRecordFakeTest, TheOwnedDecodeRecordsItsSequenceWithTheFlagClearAndSet) {
  FakeResource* input = Game("game", kRenderTarget);
  Fp16Codec* codec = Ready(kCodecRoleInput, input);
  const Lines main_dispatch = {"SetPipelineState decode", "SetComputeRootSignature rs17", "SetDescriptorHeaps main",
                               "Table 0 main+5", "Table 1 main+9", kDecodeConstants, "Dispatch 4 3 1"};
  // These three barriers close each run without a fractional source: the writes finish, Decoded
  // becomes readable and Output becomes writable for the next pass.
  const Lines after = {"Barriers 3", "  UAV Decoded", "  Decoded 8->64", "  Output 64->8"};
  EXPECT_FALSE(codec->decoded_ready());
  for (int round = 0; round < 2; ++round) {
    world.Clear();
    ASSERT_EQ(codec->DecodeOwned(compute, Decode()), S_OK) << codec->status();
    // Both rounds share the Output barriers. The second batch has three entries because Decoded,
    // left readable by round 0, joins it.
    Lines expected = {round == 0 ? "Barriers 2" : "Barriers 3", "  UAV Output", "  Output 8->64"};
    if (round == 1) expected.push_back("  Decoded 64->8");  // the flag was set by the first decode
    expected.insert(expected.end(), main_dispatch.begin(), main_dispatch.end());
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(Joined(Recorded()), Joined(expected)) << "round " << round;
    EXPECT_TRUE(codec->decoded_ready()) << "round " << round;
  }
  // A fractional source: no barrier before the dispatch but the flag's, none on Output after.
  FakeResource* fractional = Fractional("frac-src", *codec);
  CodecDecodeParameters p = Decode();
  p.fractional_source = fractional;
  // Binding ahead of the decode keeps the heap's creation and its views out of the log that is
  // compared below.
  ASSERT_EQ(codec->BindFractionalDecodeSource(fractional), S_OK) << codec->status();
  Name(*codec);
  world.Clear();
  ASSERT_EQ(codec->DecodeOwned(compute, p), S_OK) << codec->status();
  EXPECT_EQ(Joined(Recorded()),
            Joined({"Barriers 1", "  Decoded 64->8", "SetPipelineState decode", "SetComputeRootSignature rs17",
                    "SetDescriptorHeaps frac", "Table 0 frac+0", "Table 1 frac+4", kDecodeConstants,
                    "Dispatch 4 3 1", "Barriers 2", "  UAV Decoded", "  Decoded 8->64"}));
  EXPECT_TRUE(codec->decoded_ready());
  // The flag clear and a fractional source: nothing before the dispatch at all.
  codec->Release();
  // The release drops the ready flag along with the textures. The new Decoded starts in unordered
  // access, so a barrier from 64 here would name a wrong earlier state.
  ASSERT_EQ(codec->EnsureForInput(device, input, 0, 0, false, kPercent), S_OK) << codec->status();
  ASSERT_EQ(codec->BindFractionalDecodeSource(fractional), S_OK) << codec->status();
  Name(*codec);
  world.Clear();
  ASSERT_EQ(codec->DecodeOwned(compute, p), S_OK) << codec->status();
  EXPECT_EQ(Recorded().front(), "SetPipelineState decode");
}

// The Clean Velm decode replaces only the pipeline, the root signature and the constants. Heaps,
// tables, barriers and the dispatch grid stay those of the proxy decode, so either can run for any
// given frame.
TEST_F(CodecRecordFakeTest, TheCleanVelmDecodeRunsOnlyWhenWantedAndThePipelineExists) {
  FakeResource* out = Game("game", kRenderTargetUav);
  Fp16Codec* codec = Ready(kCodecRoleOutput, out);
  CodecDecodeParameters p = Decode();
  // The strength and detail values are in range and must arrive as they are; the three below are
  // out of range or not a number and must be brought into range before they are sent.
  p.clean_velm_strength = 0.5f;
  p.clean_velm_detail_retention = 0.25f;
  p.auto_sharpen = 2.0f;     // clamped to 0.5
  p.residual_light = -1.0f;  // clamped to 0
  p.glow_suppression = std::numeric_limits<float>::quiet_NaN();  // 0
  // The first decode that wants the cleanup creates its signature and pipeline, then uses them.
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, p), S_OK) << codec->status();
  ASSERT_NE(codec->clean_velm_pipeline(), nullptr);
  Name(*codec);
  const Lines recorded = Recorded();
  // A fatal check, because the next statement builds a range of twelve lines and would run past
  // the end of a shorter log.
  ASSERT_GE(recorded.size(), 12u);
  EXPECT_EQ(Joined(Lines(recorded.begin(), recorded.begin() + 12)),
            Joined({"CreateRootSignature 172", "CreateComputePipelineState", "Barriers 2", "  UAV Output",
                    "  Output 8->64", "SetPipelineState cleanvelm", "SetComputeRootSignature rs23",
                    "SetDescriptorHeaps main", "Table 0 main+5", "Table 1 main+9",
                    "Constants 23 display=64x48 work=32x24 hdr=0 pws=1.5 ts=0.75 cs=0.5 neural=30x24 flags=0x2 "
                    "exp=0 pre=1 pstr=0 src=4 dw=100 dom=0 cv=0.5,0.25 res=1,0 glow=0 sharpen=0.5 param=2 offset=0",
                    "Dispatch 4 3 1"}));
  EXPECT_EQ(g_entries.back(), "CleanVelmDecode/cs_5_1");
  // The 23-value signature is the one the codec carries.
  size_t size = 0;
  // Comparing the logged bytes with the carried blob proves that the right signature was passed,
  // which the name in the log alone could not show.
  const uint8_t* blob = codec_inputs::CleanVelmRootSignature(&size);
  for (const D3D12Call& c : world.calls) {
    if (c.method == "CreateRootSignature") {
      EXPECT_EQ(c.bytes, std::vector<uint8_t>(blob, blob + size));
    }
  }

  // Every value neutral (and a NaN residual multiplier counts as 1): the proxy-decode, although
  // the pipeline exists.
  CodecDecodeParameters neutral = Decode();
  neutral.residual_shadow = std::numeric_limits<float>::quiet_NaN();
  world.Clear();
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, neutral), S_OK) << codec->status();
  // Index 3 is the first line after the three for Output's barriers, so it names the pipeline that
  // was chosen.
  EXPECT_EQ(Recorded()[3], "SetPipelineState decode");
  // Wanted and present again: no second creation.
  world.Clear();
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, p), S_OK) << codec->status();
  // If the signature and the pipeline were created again, their two lines would come first and
  // push the pipeline bind from index 3 to index 5.
  EXPECT_EQ(Recorded()[3], "SetPipelineState cleanvelm");
}

// The cleanup is optional, so failing to build it must not fail a decode. The codec remembers that
// it has tried, which keeps a device that refuses the pipeline from being asked again on each
// decode.
TEST_F(CodecRecordFakeTest, TheCleanVelmPipelineIsAttemptedOnceAndAFailureFallsBackToProxyDecode) {
  Fp16Codec unready;
  EXPECT_EQ(unready.EnsureCleanVelmPipeline(), kCodecNotSupported);
  EXPECT_STREQ(unready.status(), "not initialized");  // it writes no status

  FakeResource* out = Game("game", kRenderTargetUav);
  Fp16Codec* codec = Ready(kCodecRoleOutput, out);
  const int live = world.live;
  // Copied into a string, because status() may return a pointer to text that later calls rewrite.
  const std::string status = codec->status();
  world.failures["CreateComputePipelineState"] = kDeviceHung;
  // The root signature is made before the pipeline, so this failure comes with one object already
  // created; the live count below shows that it is given back.
  EXPECT_EQ(codec->EnsureCleanVelmPipeline(), kDeviceHung);
  EXPECT_EQ(codec->clean_velm_pipeline(), nullptr);
  EXPECT_EQ(codec->clean_velm_root_signature(), nullptr);
  EXPECT_EQ(world.live, live) << "the signature of a failed attempt is released";
  // The failure is returned but not written as a status, so the ready line or an earlier message
  // survives it.
  EXPECT_EQ(codec->status(), status);
  world.failures.clear();
  world.Clear();
  // The device would succeed now, yet the answer is E_FAIL and the log stays empty: the second
  // call is refused from memory. Its code also differs from the device result that the first call
  // returned.
  EXPECT_EQ(codec->EnsureCleanVelmPipeline(), E_FAIL);  // never repeated before the release
  EXPECT_TRUE(Recorded().empty()) << Joined(Recorded());
  // A decode that wants the cleanup records the proxy-decode.
  CodecDecodeParameters p = Decode();
  p.clean_velm_strength = 1.0f;
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, p), S_OK) << codec->status();
  EXPECT_EQ(Recorded()[3], "SetPipelineState decode");
  // After a release and a new Ensure the attempt is made again.
  codec->Release();
  ASSERT_EQ(codec->EnsureForOutput(device, out, kPercent), S_OK) << codec->status();
  EXPECT_EQ(codec->EnsureCleanVelmPipeline(), S_OK);
  EXPECT_NE(codec->clean_velm_pipeline(), nullptr);
  // The two objects are the signature and the pipeline. Asking once more returns S_OK and adds
  // nothing, so success is remembered just as failure is.
  EXPECT_EQ(world.live, live + 2);
  EXPECT_EQ(codec->EnsureCleanVelmPipeline(), S_OK);
  EXPECT_EQ(world.live, live + 2);
}

// Each case breaks one rule and must return its code, write its stage text and leave the list
// without commands. The codecs are shared between the cases, so this also shows that a refusal
// does not spoil a codec for the calls that follow.
TEST_F(CodecRecordFakeTest, RefusalsReturnTheirCodeAndStageAndRecordNothing) {
  FakeResource* input = Game("game", kRenderTarget);
  FakeResource* uav_game = Game("game", kRenderTargetUav);
  FakeResource* plain_out = Game("plain", kRenderTarget);
  FakeResource* wide = Game("wide", kRenderTarget, 101, 77);
  // The same size as the game colour with a different format, so it is the format comparison that
  // has to refuse it.
  FakeResource* other_format = Texture("other", kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, kRenderTarget);
  FakeDevice* other_device = new FakeDevice(&world);
  // Handed to the fixture before anything is made from it. TearDown releases the objects in this
  // order, so objects of this device must keep their own hold on it if they need one.
  objects.push_back(other_device);
  FakeCommandList* copy = List(device, D3D12_COMMAND_LIST_TYPE_COPY);
  FakeCommandList* bundle = List(device, D3D12_COMMAND_LIST_TYPE_BUNDLE);
  FakeCommandList* foreign = List(other_device, D3D12_COMMAND_LIST_TYPE_DIRECT);
  FakeResource* foreign_game = Texture("foreign", kWidth, kHeight, DXGI_FORMAT_R10G10B10A2_TYPELESS, kRenderTarget,
                                       other_device);
  Fp16Codec unready;
  Fp16Codec* in = Ready(kCodecRoleInput, input);
  Fp16Codec* out = Ready(kCodecRoleOutput, uav_game);
  // Ensure accepts a game texture without the unordered-access flag. The operations that write or
  // read it as a UAV refuse it when they record.
  Fp16Codec* plain = Ready(kCodecRoleOutput, plain_out);
  // The largest position that fits is 37,29. A left edge of 0xFFFFFFF0 plus the width of 64 wraps
  // to 48 in 32 bits, which would look as if it fitted in 101, so the bound has to be tested
  // without that wrap.
  Fp16Codec* active = Ready(kCodecRolePerformanceActiveInput, wide, kWidth, kHeight);
  FakeResource* frac = Fractional("frac", *out);
  // One pixel narrower than the work extent of 32x24, with the format and flags that a valid
  // source has.
  FakeResource* wrong_frac = Texture("wrong", 31, 24, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                     D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  const CodecEncodeParameters e = Encode();
  CodecDecodeParameters d = Decode();
  // Applies one change to a fresh copy of the valid parameters, so a case cannot carry a bad value
  // over into the next.
  auto decode_with = [&](auto change) {
    CodecDecodeParameters p = Decode();
    change(p);
    return p;
  };
  // The codec pointer says whose status to read afterwards; the lambda makes the call itself,
  // since the operations have different signatures.
  struct Case {
    const char* name;
    const Fp16Codec* codec;
    std::function<HRESULT()> run;
    HRESULT result;
    const char* status;
  } cases[] = {
      {"encode before Ensure", &unready, [&] { return unready.EncodeWhole(direct, input, e); }, kCodecNotReady,
       "record before Ensure failed (0x80070015)"},
      {"external decode before Ensure", &unready, [&] { return unready.DecodeToExternalUav(direct, uav_game, d); },
       kCodecNotReady, "record before Ensure failed (0x80070015)"},
      {"another format, same size", in, [&] { return in->EncodeWhole(direct, other_format, e); }, E_INVALIDARG,
       "record resource arguments failed (0x80070057)"},
      {"another size", in, [&] { return in->EncodeWhole(direct, wide, e); }, E_INVALIDARG,
       "record resource arguments failed (0x80070057)"},
      {"no list", in, [&] { return in->EncodeWhole(nullptr, input, e); }, E_INVALIDARG,
       "record resource arguments failed (0x80070057)"},
      {"a resource of another device", in, [&] { return in->EncodeWhole(direct, foreign_game, e); }, E_INVALIDARG,
       "record resource arguments failed (0x80070057)"},
      {"a COPY list", in, [&] { return in->EncodeWhole(copy, input, e); }, E_INVALIDARG,
       "command-list type failed (0x80070057)"},
      {"a BUNDLE list", out, [&] { return out->DecodeToExternalUav(bundle, uav_game, d); }, E_INVALIDARG,
       "command-list type failed (0x80070057)"},
      {"a list of another device", in, [&] { return in->EncodeWhole(foreign, input, e); }, E_INVALIDARG,
       "command-list device identity failed (0x80070057)"},
      {"the list's device query fails", in,
       [&] {
         // The key names the list's GetDevice and not the resource's, which has a stage of its
         // own. The map is cleared before the lambda returns, so the following cases run against a
         // working device.
         world.failures["CommandList.GetDevice"] = kDeviceHung;
         const HRESULT hr = in->EncodeWhole(direct, input, e);
         world.failures.clear();
         return hr;
       },
       kDeviceHung, "command-list device failed (0x887A0006)"},
      {"HDR constants", out, [&] { return out->DecodeToExternalUav(direct, uav_game, decode_with([](auto& p) {
                                // The HDR flag decides which stage name a bad constant is reported
                                // under. A transfer strength of 10.5 is refused here under the HDR
                                // name, and the next case has a paper white of 0 refused under the
                                // SDR one.
                                p.hdr = true;
                                p.transfer_strength = 10.5f;
                              })); },
       E_INVALIDARG, "HDR codec constants failed (0x80070057)"},
      {"SDR constants", in, [&] {
         CodecEncodeParameters bad = e;
         bad.hdr = false;
         bad.paper_white_scale = 0.0f;
         return in->EncodeWhole(direct, input, bad);
       },
       E_INVALIDARG, "SDR codec constants failed (0x80070057)"},
      {"whole encode on an active codec", active, [&] { return active->EncodeWhole(direct, wide, e); }, E_INVALIDARG,
       "whole-resource encode on active-subrect codec failed (0x80070057)"},
      {"UAV encode on an active codec", active, [&] { return active->EncodeWholeFromUav(direct, wide, e); }, E_INVALIDARG,
       "whole-resource encode on active-subrect codec failed (0x80070057)"},
      {"UAV encode without unordered access", plain, [&] { return plain->EncodeWholeFromUav(direct, plain_out, e); },
       E_INVALIDARG, "Encode external UAV contract failed (0x80070057)"},
      {"subrect one pixel too far right", active, [&] { return active->EncodeActiveSubrect(direct, wide, 38, 29, e); },
       E_INVALIDARG, "read-only active subrect failed (0x80070057)"},
      {"subrect one pixel too far down", active, [&] { return active->EncodeActiveSubrect(direct, wide, 37, 30, e); },
       E_INVALIDARG, "read-only active subrect failed (0x80070057)"},
      {"subrect far beyond 32 bits", active, [&] { return active->EncodeActiveSubrect(direct, wide, 0xFFFFFFF0u, 0, e); },
       E_INVALIDARG, "read-only active subrect failed (0x80070057)"},
      {"subrect encode on a whole codec", in, [&] { return in->EncodeActiveSubrect(direct, input, 0, 0, e); },
       E_INVALIDARG, "read-only active subrect failed (0x80070057)"},
      {"external decode on a read-only codec", in, [&] { return in->DecodeToExternalUav(direct, input, d); },
       kCodecNotSupported, "Decode on read-only input codec failed (0x80070032)"},
      {"owned decode on an output codec", out, [&] { return out->DecodeOwned(direct, d); }, kCodecNotSupported,
       "owned decode requires read-only input codec failed (0x80070032)"},
      {"neural width 0", out, [&] { return out->DecodeToExternalUav(direct, uav_game, decode_with([](auto& p) {
                                 // Zero is refused as well as a value above the work extent: with
                                 // a 32x24 work extent, 33 wide and 25 tall in the cases below are
                                 // each one too many.
                                 p.neural_width = 0;
                               })); },
       E_INVALIDARG, "Decode neural active dimensions failed (0x80070057)"},
      {"neural wider than the work extent", out,
       [&] { return out->DecodeToExternalUav(direct, uav_game, decode_with([](auto& p) { p.neural_width = 33; })); },
       E_INVALIDARG, "Decode neural active dimensions failed (0x80070057)"},
      {"owned neural taller than the work extent", in,
       [&] { return in->DecodeOwned(direct, decode_with([](auto& p) { p.neural_height = 25; })); }, E_INVALIDARG,
       "owned decode resource contract failed (0x80070057)"},
      {"external decode without unordered access", plain, [&] { return plain->DecodeToExternalUav(direct, plain_out, d); },
       E_INVALIDARG, "Decode external UAV contract failed (0x80070057)"},
      {"fractional source of another size", out,
       [&] { return out->DecodeToExternalUav(direct, uav_game, decode_with([&](auto& p) {
               p.fractional_source = wrong_frac;
             })); },
       E_INVALIDARG, "fractional decode source contract failed (0x80070057)"},
      {"Output as the fractional source", out,
       [&] { return out->DecodeToExternalUav(direct, uav_game, decode_with([&](auto& p) {
               // Output has the format and the size of a valid source, so the description alone
               // would accept it; it is refused for being the codec's own texture.
               p.fractional_source = out->output();
             })); },
       E_INVALIDARG, "fractional decode source contract failed (0x80070057)"},
      {"the fractional heap cannot be made", out,
       [&] {
         // This is the one case that gets past the parameter checks. The heap is made before the
         // first list command, so its failure still leaves the list empty, and the source must not
         // count as bound.
         world.failures["CreateDescriptorHeap"] = kDeviceHung;
         const HRESULT hr = out->DecodeToExternalUav(direct, uav_game, decode_with([&](auto& p) {
           p.fractional_source = frac;
         }));
         world.failures.clear();
         return hr;
       },
       kDeviceHung, "create fractional decode descriptor heap failed (0x887A0006)"},
  };
  for (const Case& c : cases) {
    world.Clear();
    EXPECT_EQ(c.run(), c.result) << c.name;
    EXPECT_STREQ(c.codec->status(), c.status) << c.name;
    // Only list commands are counted, because a refused call may still have asked the device for
    // something, as the case with the failing heap does.
    EXPECT_TRUE(ListCommands().empty()) << c.name << " recorded:\n" << Joined(Recorded());
    EXPECT_EQ(out->fractional_source(), nullptr) << c.name;
  }
  // The owned contract itself: only the codec's own Original passes.
  EXPECT_EQ(in->CheckRecordContract(direct, input, true), E_INVALIDARG);
  EXPECT_STREQ(in->status(), "owned input identity failed (0x80070057)");
  EXPECT_EQ(out->CheckRecordContract(direct, out->original(), true), E_INVALIDARG);
  EXPECT_STREQ(out->status(), "owned input identity failed (0x80070057)");
  // The last argument selects the rule: with true the resource must be the codec's own Original,
  // with false it has to match the game's contract. The check takes a direct list as well as a
  // compute one.
  EXPECT_EQ(in->CheckRecordContract(direct, in->original(), true), S_OK);
  EXPECT_EQ(in->CheckRecordContract(compute, input, false), S_OK);
}

// Within one recording of a list the record-time contract of a list and resource is proved
// once: the encode proves it (always), the decode of the same list and resource takes that
// answer, and another list, resource or recording (or none known) is proved afresh.
TEST_F(CodecRecordFakeTest, ARecordingProvesEachListAndResourceOnce) {
  // The reader is a plain function pointer, so its lambda cannot capture. A static map can be used
  // without a capture, and the test can still change it between calls.
  static std::map<const void*, uint64_t> recordings;
  // Zero is the answer for a list with no known recording. The codec must not treat two zeros as
  // the same recording.
  SetCodecRecordingReader([](const void* list) -> uint64_t {
    const auto it = recordings.find(list);
    return it == recordings.end() ? 0 : it->second;
  });
  // The reader is set for the whole process. A failing ASSERT returns from the test early, and the
  // destructor still removes the reader then, so later tests do not run with it.
  struct ReaderReset {
    ~ReaderReset() { SetCodecRecordingReader(nullptr); }
  } reader_reset;
  FakeResource* out = Game("game", kRenderTargetUav);
  FakeResource* wide = Game("wide", kRenderTargetUav, 101, 77);
  FakeCommandList* copy = List(device, D3D12_COMMAND_LIST_TYPE_COPY);
  // The same number for every list, so that only the list itself tells them apart.
  recordings = {{direct, 7}, {compute, 7}, {copy, 7}};
  Fp16Codec* codec = Ready(kCodecRoleOutput, out);
  // Counts the list-type queries that reached the fake. It is a second witness beside the codec's
  // own counter, since a proof that was really skipped asks the list nothing.
  auto get_types = [&] {
    const std::vector<std::string> methods = world.Methods();
    return std::count(methods.begin(), methods.end(), std::string("GetType"));
  };

  // The encode proves the direct list with this texture in recording 7, and both decodes reuse
  // that answer, so three operations make one proof and one type query.
  ASSERT_EQ(codec->EncodeWholeFromUav(direct, out, Encode()), S_OK) << codec->status();
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, Decode()), S_OK) << codec->status();
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, Decode()), S_OK) << codec->status();
  EXPECT_EQ(codec->record_contract_proofs(), 1u) << "one proof for the recording's list and resource";
  EXPECT_EQ(get_types(), 1);
  ASSERT_EQ(codec->EncodeWholeFromUav(direct, out, Encode()), S_OK) << codec->status();
  EXPECT_EQ(codec->record_contract_proofs(), 2u) << "an encode proves afresh";

  // The cases run in order and build on each other, since some of them change the recording map.
  // Each alters one part of the key (list, resource or recording number) and must cost exactly one
  // new proof.
  struct Case {
    const char* what;
    std::function<HRESULT()> run;
    HRESULT result;
    const char* status;
  } cases[] = {
      {"a COPY list in the same recording number", [&] { return codec->DecodeToExternalUav(copy, out, Decode()); },
       E_INVALIDARG, "command-list type failed (0x80070057)"},
      {"another resource", [&] { return codec->DecodeToExternalUav(direct, wide, Decode()); }, E_INVALIDARG,
       "record resource arguments failed (0x80070057)"},
      {"another list", [&] { return codec->DecodeToExternalUav(compute, out, Decode()); }, S_OK, nullptr},
      {"the next recording", [&] {
         // The list and the texture are those of the previous case; the number alone goes from 7
         // to 8, as it would when a list is reset and recorded again.
         recordings[compute] = 8;
         return codec->DecodeToExternalUav(compute, out, Decode());
       }, S_OK, nullptr},
      {"no recording known", [&] {
         // With the entry gone the reader returns 0, and the case after this one repeats the call
         // unchanged to show that an unknown recording is proved each time.
         recordings.erase(compute);
         return codec->DecodeToExternalUav(compute, out, Decode());
       }, S_OK, nullptr},
      {"no recording known, again", [&] { return codec->DecodeToExternalUav(compute, out, Decode()); }, S_OK, nullptr},
  };
  for (const Case& c : cases) {
    const uint64_t before = codec->record_contract_proofs();
    EXPECT_EQ(c.run(), c.result) << c.what;
    if (c.status != nullptr) EXPECT_STREQ(codec->status(), c.status) << c.what;
    // The counter goes up for the refused cases too, so it counts the checks made and not the
    // checks passed.
    EXPECT_EQ(codec->record_contract_proofs(), before + 1) << c.what << " is proved";
  }
  // A failed proof leaves nothing to take: the recording's list and resource are proved again.
  recordings[compute] = 9;
  ASSERT_EQ(codec->DecodeToExternalUav(compute, out, Decode()), S_OK) << codec->status();
  // This call differs only in the resource and fails. The next one repeats the key that had passed
  // before it, and must still be proved again because the failure replaced the remembered answer.
  EXPECT_EQ(codec->DecodeToExternalUav(compute, wide, Decode()), E_INVALIDARG);
  const uint64_t before = codec->record_contract_proofs();
  ASSERT_EQ(codec->DecodeToExternalUav(compute, out, Decode()), S_OK) << codec->status();
  EXPECT_EQ(codec->record_contract_proofs(), before + 1);
  // A codec released and ensured again keeps no proof of its earlier life.
  codec->Release();
  ASSERT_EQ(codec->EnsureForOutput(device, out, kPercent), S_OK) << codec->status();
  ASSERT_EQ(codec->DecodeToExternalUav(compute, out, Decode()), S_OK) << codec->status();
  // The count is 1 and not a continuation of the earlier total, so the release resets the counter
  // together with the remembered proof.
  EXPECT_EQ(codec->record_contract_proofs(), 1u);
}

// A codec accepts one fractional source in its lifetime and holds a reference on it until the
// release. That keeps the texture alive for as long as the heap's views describe it.
TEST_F(CodecRecordFakeTest, TheFractionalSourceIsBoundOnceWithItsViewsWrittenAfresh) {
  FakeResource* out = Game("game", kRenderTargetUav);
  Fp16Codec* codec = Ready(kCodecRoleOutput, out);
  FakeResource* first = Fractional("first", *codec);
  FakeResource* second = Fractional("second", *codec);
  const ULONG refs = first->refs();
  ASSERT_EQ(codec->BindFractionalDecodeSource(first), S_OK) << codec->status();
  EXPECT_EQ(first->refs(), refs + 1);
  auto* heap = static_cast<FakeDescriptorHeap*>(codec->fractional_heap());
  ASSERT_NE(heap, nullptr);
  EXPECT_NE(heap->desc.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0);
  // The heap has the decode layout: four SRVs from slot 0 and the UAV at slot 4, so 4 * 32 bytes
  // separate the two tables.
  EXPECT_EQ(codec->fractional_srv_table().ptr, heap->gpu_start);
  EXPECT_EQ(codec->fractional_uav_table().ptr, heap->gpu_start + 4 * 32);
  for (const std::string& line : Recorded()) {
    EXPECT_EQ(line.find("CopyDescriptors"), std::string::npos) << line;
  }
  world.Clear();
  // Binding the same source again is accepted without a device call and without a second
  // reference; an extra one would never be returned by the single release.
  EXPECT_EQ(codec->BindFractionalDecodeSource(first), S_OK);
  EXPECT_TRUE(Recorded().empty()) << Joined(Recorded());
  EXPECT_EQ(first->refs(), refs + 1);
  EXPECT_EQ(codec->BindFractionalDecodeSource(second), kCodecNotSupported);
  EXPECT_STREQ(codec->status(), "fractional decode source changed within codec lifetime failed (0x80070032)");
  // The refused bind leaves the first source in place, so a caller that ignores the error keeps a
  // working codec.
  EXPECT_EQ(codec->fractional_source(), first);
  // A decode with the second fails the same way; the codec goes on decoding from the first.
  CodecDecodeParameters p = Decode();
  p.fractional_source = second;
  EXPECT_EQ(codec->DecodeToExternalUav(direct, out, p), kCodecNotSupported);
  EXPECT_TRUE(ListCommands().empty());
  p.fractional_source = first;
  Name(*codec);
  world.Clear();
  ASSERT_EQ(codec->DecodeToExternalUav(direct, out, p), S_OK) << codec->status();
  // No Output barriers come before the dispatch with a fractional source, so the heap bind is the
  // third line, at index 2.
  EXPECT_EQ(Recorded()[2], "SetDescriptorHeaps frac");
  // The release gives the reference back.
  codec->Release();
  EXPECT_EQ(first->refs(), refs);
}

// The fake stands for the runtime's rule that the view binding above relies on: a descriptor copy
// reads only a CPU-only heap, and a UAV clear takes its CPU handle from one. The carrier's clear
// handle lies in the codec's own CPU-only heap.
TEST_F(CodecRecordFakeTest, TheFakeRefusesShaderVisibleSourcesAndTheCarrierClearHandleIsCpuOnly) {
  // The carrier is requested here, unlike in Ready, because only a codec with a carrier has the
  // clear heap.
  FakeResource* input = Game("game", kRenderTarget);
  auto* codec = new Fp16Codec();
  codecs.push_back(codec);
  ASSERT_EQ(codec->EnsureForInput(device, input, 0, 0, true, kPercent), S_OK) << codec->status();
  auto* main_heap = static_cast<FakeDescriptorHeap*>(codec->descriptor_heap());
  auto* clear_heap = static_cast<FakeDescriptorHeap*>(codec->clear_heap());
  ASSERT_NE(clear_heap, nullptr);
  world.Clear();
  // Slot 5 of the main heap is the carrier's UAV. This copy reads from that shader-visible heap
  // and is refused; the one after it goes the other way, from the CPU-only heap, and is accepted.
  device->CopyDescriptorsSimple(1, {clear_heap->cpu_start}, {main_heap->cpu_start + 5 * 32},
                                D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  device->CopyDescriptorsSimple(1, {main_heap->cpu_start + 5 * 32}, {clear_heap->cpu_start},
                                D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  const FLOAT zero[4] = {0, 0, 0, 0};
  // The GPU handle is right in both clears. This one takes its CPU handle from the shader-visible
  // heap and is refused; the next takes it from the clear heap and passes.
  direct->ClearUnorderedAccessViewFloat(codec->carrier_view_gpu(), {main_heap->cpu_start + 5 * 32},
                                        codec->owner_carrier(), zero, 0, nullptr);
  direct->ClearUnorderedAccessViewFloat(codec->carrier_view_gpu(), codec->carrier_view_cpu(), codec->owner_carrier(),
                                        zero, 0, nullptr);
  EXPECT_EQ(world.Methods(), (std::vector<std::string>{"refused CopyDescriptorsSimple", "CopyDescriptorsSimple",
                                                       "refused ClearUnorderedAccessViewFloat",
                                                       "ClearUnorderedAccessViewFloat"}));
  EXPECT_EQ(codec->carrier_view_gpu().ptr, main_heap->gpu_start + 5 * 32);
}

// The first successful operation after an Ensure replaces the ready line with one that describes
// the dispatch. After that, successes leave the status alone, and only a failure or a release and
// new Ensure changes it.
TEST_F(CodecRecordFakeTest, TheDispatchLineIsWrittenOncePerEnsureReleaseCycle) {
  FakeResource* input = Game("game", kRenderTarget);
  Fp16Codec* codec = Ready(kCodecRoleInput, input);
  // Kept as a copy, because the status text is about to be replaced and is compared again after
  // the release.
  const std::string ready = codec->status();
  const char kLine[] =
      "dispatch: DisplayExtent=64x48 WorkExtent=32x24/50% ActiveSourceExtent=64x48 ResidualReferenceExtent=32x24 "
      "native=23 view=24 hdr=1";
  ASSERT_EQ(codec->EncodeWhole(direct, input, Encode()), S_OK);
  EXPECT_STREQ(codec->status(), kLine);
  EXPECT_TRUE(codec->dispatch_traced());
  // Ensure with the same contract no longer rewrites the ready line.
  ASSERT_EQ(codec->EnsureForInput(device, input, 0, 0, false, kPercent), S_OK);
  EXPECT_STREQ(codec->status(), kLine);
  // A failure writes its status; a later success does not write the line again.
  EXPECT_EQ(codec->EncodeWhole(compute, Game("wide", kRenderTarget, 65, 48), Encode()), E_INVALIDARG);
  // The refused texture was 65 wide, one pixel more than the contract. This decode then succeeds
  // and the old failure text stays, so success has to be read from the returned code and not from
  // the status.
  ASSERT_EQ(codec->DecodeOwned(direct, Decode()), S_OK);
  EXPECT_STREQ(codec->status(), "record resource arguments failed (0x80070057)");
  // A release starts a new cycle: the SDR decode writes hdr=0.
  codec->Release();
  ASSERT_EQ(codec->EnsureForInput(device, input, 0, 0, false, kPercent), S_OK);
  EXPECT_EQ(codec->status(), ready);
  ASSERT_EQ(codec->DecodeOwned(direct, Decode()), S_OK);
  std::string sdr = kLine;
  // The line ends in the digit of hdr=1, so replacing its last character gives the text expected
  // of an SDR decode.
  sdr.back() = '0';
  EXPECT_EQ(codec->status(), sdr);
}

// A call into the list that raises stops the operation at its stage.
TEST_F(CodecRecordFakeTest, ARaisingListCallIsReportedAtItsStage) {
  // A raising call is caught inside the codec and becomes E_FAIL with the name of the step. The
  // codec stays ready, so the same object serves each case in turn.
  FakeResource* input = Game("game", kRenderTarget);
  Fp16Codec* codec = Ready(kCodecRoleInput, input);
  struct Case {
    const char* method;
    const char* status;
  } cases[] = {
      {"ResourceBarrier", "ResourceBarrier failed (0x80004005)"},
      {"CopyResource", "codec copy failed (0x80004005)"},
      {"Dispatch", "Dispatch failed (0x80004005)"},
  };
  // The loop follows the recording order: the first barrier batch raises before anything is
  // recorded, the copy after that batch, and the dispatch after the copy and the binds. Commands
  // recorded before the raise are not taken back.
  for (const Case& c : cases) {
    world.raises.clear();
    world.raises[c.method] = true;
    EXPECT_EQ(codec->EncodeWhole(direct, input, Encode()), E_FAIL) << c.method;
    EXPECT_STREQ(codec->status(), c.status) << c.method;
  }
  world.raises.clear();
  // A list whose type cannot be read is reported like a list of the wrong type, with E_INVALIDARG
  // and not the E_FAIL of the recording steps.
  world.raises["GetType"] = true;
  EXPECT_EQ(codec->EncodeWhole(direct, input, Encode()), E_INVALIDARG);
  EXPECT_STREQ(codec->status(), "command-list type failed (0x80070057)");
  world.raises.clear();
}

// ---- The stable inter-pass bridge ----

constexpr uint32_t kUavState = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;          // 8
constexpr uint32_t kReadState = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;  // 64
constexpr uint64_t kAllocation = 65536;  // what the fake reports for one description

// A ready output codec after an encode (the bridge replays it), and a pass result of Output's
// description.
class BridgeFakeTest : public CodecRecordFakeTest {
 protected:
  // The encode comes first because the bridge takes its HDR flag, encoding, diffuse white and
  // domain from it. It also leaves Color readable, which is the state the bridge expects of its
  // encoded input.
  void SetUp() override {
    CodecRecordFakeTest::SetUp();
    game = Game("game", kRenderTargetUav);
    codec = Ready(kCodecRoleOutput, game);
    ASSERT_EQ(codec->EncodeWholeFromUav(direct, game, Encode()), S_OK) << codec->status();
    pass = Fractional("pass", *codec);
    world.Clear();
  }
  // Checks the reported size on each call: the full allocation with S_OK, and 0 when preparing
  // fails or was done before. A caller can therefore add the size to its running total after each
  // call without charging the texture twice.
  HRESULT Prepare(uint64_t budget = kHelperBudgetBytes) {
    uint64_t bytes = 0;
    const HRESULT hr = codec->PrepareStableBridge(budget, &bytes);
    EXPECT_EQ(bytes, hr == S_OK ? kAllocation : 0u);
    return hr;
  }
  // Both outputs are cleared first, so a test that finds the caller's input in them knows that
  // this call wrote them. Without an explicit encoded input the codec's Color is passed, the one
  // resource accepted there.
  HRESULT Bridge(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t* state, float strength = 0.5f,
                 float detail = 0.25f, float edge_guard = 1.0f, ID3D12Resource* encoded = nullptr) {
    out_resource = nullptr;
    out_state = nullptr;
    return codec->RecordStableBridge(list, encoded ? encoded : codec->color(), input, state, strength, detail,
                                     edge_guard, &out_resource, &out_state);
  }
  FakeResource* game = nullptr;
  Fp16Codec* codec = nullptr;
  FakeResource* pass = nullptr;
  ID3D12Resource* out_resource = nullptr;
  uint32_t* out_state = nullptr;
};

// Preparing reserves the budget and makes the pipeline; the first recorded bridge makes the
// texture and the heap. Recording copies the pass result into Output, runs the bridge program from
// Output and Color into the bridge texture, and hands that texture back as the input of the next
// pass.
TEST_F(BridgeFakeTest, ABridgeRecordsItsSequenceAndLeavesEveryTextureInItsState) {
  ASSERT_EQ(Prepare(), S_OK) << codec->status();
  EXPECT_TRUE(codec->bridge_prepared());
  EXPECT_EQ(Recorded(), Lines{"CreateComputePipelineState"});
  EXPECT_EQ(g_entries.back(), "StableBridge/cs_5_1");  // the bridge program, compiled on this request
  EXPECT_EQ(codec->bridge_texture(), nullptr) << "the texture waits for the first bridge";

  // The caller's variable is both input and output: it gives the pass result's state before the
  // call and is updated to the state the recording leaves it in.
  uint32_t state = kUavState;
  world.Clear();
  ASSERT_EQ(Bridge(compute, pass, &state), S_OK) << codec->status();
  Name(*codec);
  // The bridge works at the 32x24 work extent, so the display field holds that size too and the
  // grid is 2x2 groups. At the end the bridge texture is readable and Output is writable again for
  // the next pass.
  const Lines dispatch = {
      "SetPipelineState bridge-pso", "SetComputeRootSignature rs17", "SetDescriptorHeaps bridge", "Table 0 bridge+0",
      "Table 1 bridge+4",
      // The last encode's HDR, encoding, diffuse white and domain; the edge guard, strength and
      // detail in the paper-white, transfer and colour fields; the work extent everywhere.
      "Constants 17 display=32x24 work=32x24 hdr=1 pws=1 ts=0.5 cs=0.25 neural=32x24 flags=0x0 exp=0 pre=1 pstr=0 "
      "src=1 dw=203 dom=2 param=2 offset=0",
      "Dispatch 2 2 1", "Barriers 3", "  UAV bridge", "  bridge 8->64", "  Output 64->8"};
  // The five slots follow the decode layout that the shared root signature expects. Color fills
  // both slot 1 and slot 2, since the bridge has no use for Original. The pass result arrives in
  // state 8, so a UAV barrier comes before its transition to copy source.
  Lines expected = {"CreateCommittedResource", "CreateDescriptorHeap 5 shader-visible", "SRV Output 10 bridge+0",
                    "SRV Color 10 bridge+1", "SRV Color 10 bridge+2", "SRV exposure 39 bridge+3",
                    "UAV bridge 10 bridge+4", "Barriers 3", "  UAV pass", "  pass 8->2048", "  Output 8->1024",
                    "CopyResource Output <- pass", "Barriers 3", "  pass 2048->64", "  Output 1024->64",
                    "  bridge 64->8"};
  expected.insert(expected.end(), dispatch.begin(), dispatch.end());
  EXPECT_EQ(Joined(Recorded()), Joined(expected));
  // The bridge texture: Output's description, created readable, named; handed out with the
  // codec's tracked state, readable; the caller's pass result readable too.
  auto* bridge = static_cast<FakeResource*>(codec->bridge_texture());
  ASSERT_NE(bridge, nullptr);
  for (const D3D12Call& c : world.calls) {
    if (c.method == "CreateCommittedResource") {
      EXPECT_EQ(c.args[3], kReadState);
    }
  }
  D3D12_RESOURCE_DESC output_desc;
  codec->output()->GetDesc(&output_desc);
  EXPECT_TRUE(ResourceDescsEqual(bridge->desc, output_desc));
  EXPECT_EQ(bridge->name, L"Quorvane stable inter-pass bridge");
  // The caller continues with this texture and with a pointer to the codec's own record of its
  // state. Whoever moves the texture afterwards must write the new state through that pointer.
  EXPECT_EQ(out_resource, bridge);
  ASSERT_NE(out_state, nullptr);
  EXPECT_EQ(*out_state, kReadState);
  EXPECT_EQ(codec->bridge_state(), kReadState);
  EXPECT_EQ(state, kReadState);

  // A second bridge, the pass result readable: nothing created, no UAV barrier on it, the bridge
  // texture from the state the caller left it in through the pointer.
  *out_state = D3D12_RESOURCE_STATE_COPY_SOURCE;
  world.Clear();
  ASSERT_EQ(Bridge(direct, pass, &state), S_OK) << codec->status();
  // The pass result is already readable, so its transition starts at 64 and no UAV barrier is
  // needed. The bridge barrier starts at 2048, the value written through the pointer above; with a
  // stale 64 it would name a wrong earlier state.
  expected = {"Barriers 2",      "  pass 64->2048",    "  Output 8->1024", "CopyResource Output <- pass",
              "Barriers 3",      "  pass 2048->64",    "  Output 1024->64", "  bridge 2048->8"};
  expected.insert(expected.end(), dispatch.begin(), dispatch.end());
  EXPECT_EQ(Joined(Recorded()), Joined(expected));
  EXPECT_EQ(codec->bridge_state(), kReadState);

  // The release takes the bridge with it; the next contract is prepared (and charged) afresh.
  codec->Release();
  EXPECT_FALSE(codec->bridge_prepared());
  EXPECT_EQ(codec->bridge_texture(), nullptr);
  ASSERT_EQ(codec->EnsureForOutput(device, game, kPercent), S_OK) << codec->status();
  // Prepare also checks the size, so this shows that the full allocation is charged again for the
  // new contract.
  EXPECT_EQ(Prepare(), S_OK);
}

TEST_F(BridgeFakeTest, TheReservationIsChargedOnceAndRefusedOverTheBudget) {
  // Starts at a value other than 0, so the check below proves that the refusal cleared it.
  uint64_t bytes = 7;
  Fp16Codec unready;
  // The missing pointer is reported before the codec's state is looked at; with a pointer, the
  // same unready codec answers that the call is not supported.
  EXPECT_EQ(unready.PrepareStableBridge(kHelperBudgetBytes, nullptr), E_POINTER);
  EXPECT_EQ(unready.PrepareStableBridge(kHelperBudgetBytes, &bytes), kCodecNotSupported);
  EXPECT_EQ(bytes, 0u);
  // One byte short of the allocation: refused before anything is created.
  EXPECT_EQ(Prepare(kAllocation - 1), E_OUTOFMEMORY);
  EXPECT_STREQ(codec->status(), "prepare stable inter-pass bridge failed (0x8007000E)");
  EXPECT_FALSE(codec->bridge_prepared());
  device->allocation_size = UINT64_MAX;
  // With the budget also at UINT64_MAX, a plain comparison of size and budget would pass. The
  // refusal shows that the size is recognised as the device's error value.
  EXPECT_EQ(Prepare(UINT64_MAX), E_OUTOFMEMORY);
  device->allocation_size = kAllocation;
  EXPECT_EQ(Recorded(), Lines{}) << "nothing created";
  // Exactly the allocation: prepared now; then already prepared, with nothing to charge.
  EXPECT_EQ(Prepare(kAllocation), S_OK);
  EXPECT_EQ(Prepare(kAllocation), S_FALSE);
  // A budget of 0 is enough here, because the texture was charged by the earlier call and the
  // budget is not looked at again.
  EXPECT_EQ(Prepare(0), S_FALSE);
  // One creation over the whole test: the refused calls stop before the pipeline and the repeated
  // ones find it ready.
  EXPECT_EQ(Recorded(), Lines{"CreateComputePipelineState"});
}

TEST_F(BridgeFakeTest, AFailedPipelineIsNotAttemptedAgainBeforeTheRelease) {
  world.failures["CreateComputePipelineState"] = kDeviceHung;
  EXPECT_EQ(Prepare(), kDeviceHung);
  EXPECT_STREQ(codec->status(), "create stable inter-pass bridge pipeline failed (0x887A0006)");
  world.failures.clear();
  world.Clear();
  // The injected failure is gone, yet the call is refused without reaching the device. As with the
  // Clean Velm pipeline, one failed attempt counts until the release.
  EXPECT_EQ(Prepare(), E_FAIL);
  EXPECT_EQ(Recorded(), Lines{});
  EXPECT_FALSE(codec->bridge_prepared());
  // Without a pipeline the bridge is unavailable: a status, 1, the caller's input back.
  uint32_t state = kUavState;
  // S_FALSE tells the caller that no bridge was recorded but that it can go on. The outputs name
  // its own pass result and its own state variable, so the following pass uses them in the same
  // way as after a real bridge.
  EXPECT_EQ(Bridge(direct, pass, &state), S_FALSE);
  EXPECT_STREQ(codec->status(), "stable inter-pass bridge unavailable failed (0x80070032)");
  EXPECT_EQ(out_resource, pass);
  EXPECT_EQ(out_state, &state);
  codec->Release();
  ASSERT_EQ(codec->EnsureForOutput(device, game, kPercent), S_OK) << codec->status();
  EXPECT_EQ(Prepare(), S_OK);
}

TEST_F(BridgeFakeTest, NeverPreparedTheBridgeIsUnavailableAndItsResourcesRefused) {
  // Making the texture without a prior reservation is refused, so its memory cannot be used before
  // the budget has been checked.
  EXPECT_EQ(codec->EnsureStableBridgeResources(), E_ACCESSDENIED);
  uint32_t state = kUavState;
  EXPECT_EQ(Bridge(direct, pass, &state), S_FALSE);
  EXPECT_STREQ(codec->status(), "stable inter-pass bridge unavailable failed (0x80070032)");
  EXPECT_EQ(out_resource, pass);
  EXPECT_EQ(out_state, &state);
  // Nothing was recorded, so the pass result really is still in this state; changing the variable
  // would make the caller's next barrier wrong.
  EXPECT_EQ(state, kUavState);
  EXPECT_EQ(Recorded(), Lines{});
  Fp16Codec unready;
  EXPECT_EQ(unready.EnsureStableBridgeResources(), E_ACCESSDENIED);
  ID3D12Resource* r = nullptr;
  uint32_t* s = nullptr;
  // A codec that was never ensured gives the same answer and accepts a null encoded input on the
  // way, since availability is checked before the arguments.
  EXPECT_EQ(unready.RecordStableBridge(direct, nullptr, pass, &state, 0.5f, 0.5f, 0.0f, &r, &s), S_FALSE);
  EXPECT_STREQ(unready.status(), "stable inter-pass bridge unavailable failed (0x80070032)");
}

TEST_F(BridgeFakeTest, EveryEarlyReturnHandsTheCallersInputBackAndRecordsNothing) {
  ASSERT_EQ(Prepare(), S_OK) << codec->status();
  // Also passed as the detail in the strength 0 case, together with an edge guard of 7. A strength
  // of 0 turns the bridge off, so it returns before those values are judged and leaves the status
  // as it was.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 33x24 against a work extent of 32x24. The next texture has the right size and another format,
  // so size and format are each tested alone.
  FakeResource* wider = Texture("wider", codec->work_width() + 1, codec->work_height(),
                                DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  FakeResource* wider_format = Texture("fp32", codec->work_width(), codec->work_height(),
                                       DXGI_FORMAT_R32G32B32A32_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  FakeDevice* other_device = new FakeDevice(&world);
  objects.push_back(other_device);
  FakeResource* foreign = Texture("foreign", codec->work_width(), codec->work_height(), DXGI_FORMAT_R16G16B16A16_FLOAT,
                                  D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, other_device);
  FakeCommandList* foreign_list = List(other_device, D3D12_COMMAND_LIST_TYPE_DIRECT);
  FakeCommandList* bundle = List(device, D3D12_COMMAND_LIST_TYPE_BUNDLE);
  // A copy, because the failing cases rewrite the status. The first case runs before any of them
  // and must find this text unchanged.
  const std::string prepared_status = codec->status();
  struct Case {
    const char* name;
    ID3D12GraphicsCommandList* list;
    ID3D12Resource* input;
    uint32_t state;
    float strength, detail, edge_guard;
    ID3D12Resource* encoded;  // null: the codec's Color
    HRESULT result;
    const char* status;  // null: unchanged
    // The initializer lets most rows leave this field out, so only the cases with a failing device
    // name a method.
    const char* failure = nullptr;  // a device failure injected for the case
  } cases[] = {
      {"strength 0", direct, pass, kUavState, 0.0f, nan, 7.0f, nullptr, S_FALSE, nullptr},
      {"strength 1.5", direct, pass, kUavState, 1.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge constants failed (0x80070057)"},
      {"strength NaN", direct, pass, kUavState, nan, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge constants failed (0x80070057)"},
      {"detail below 0", direct, pass, kUavState, 0.5f, -0.1f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge constants failed (0x80070057)"},
      {"edge guard 2", direct, pass, kUavState, 0.5f, 0.5f, 2.0f, nullptr, E_INVALIDARG,
       "stable inter-pass edge guard failed (0x80070057)"},
      {"no pass result", direct, nullptr, kUavState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge outputs failed (0x80070057)"},
      {"a pass result in COPY_DEST", direct, pass, D3D12_RESOURCE_STATE_COPY_DEST, 0.5f, 0.5f, 1.0f, nullptr,
       E_INVALIDARG, "stable inter-pass bridge arguments failed (0x80070057)"},
      {"a pass result of another size", direct, wider, kUavState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge arguments failed (0x80070057)"},
      {"a pass result of another format", direct, wider_format, kUavState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge arguments failed (0x80070057)"},
      {"Output as the pass result", direct, codec->output(), kUavState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge arguments failed (0x80070057)"},
      {"Color as the pass result", direct, codec->color(), kReadState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge arguments failed (0x80070057)"},
      {"an encoded input that is not Color", direct, pass, kUavState, 0.5f, 0.5f, 1.0f, codec->original(),
       E_INVALIDARG, "stable inter-pass bridge arguments failed (0x80070057)"},
      {"a pass result of another device", direct, foreign, kUavState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge arguments failed (0x80070057)"},
      {"no list", nullptr, pass, kUavState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass bridge arguments failed (0x80070057)"},
      {"a BUNDLE list", bundle, pass, kUavState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass command-list type failed (0x80070057)"},
      {"a list of another device", foreign_list, pass, kUavState, 0.5f, 0.5f, 1.0f, nullptr, E_INVALIDARG,
       "stable inter-pass device identity failed (0x80070057)"},
      {"the list's device query fails", direct, pass, kUavState, 0.5f, 0.5f, 1.0f, nullptr, kDeviceHung,
       "stable inter-pass command-list device failed (0x887A0006)", "CommandList.GetDevice"},
      {"the bridge texture cannot be made", direct, pass, kUavState, 0.5f, 0.5f, 1.0f, nullptr, kDeviceHung,
       "create stable inter-pass bridge failed (0x887A0006)", "CreateCommittedResource"},
      {"the bridge heap cannot be made", direct, pass, kUavState, 0.5f, 0.5f, 1.0f, nullptr, kDeviceHung,
       "create stable inter-pass descriptor heap failed (0x887A0006)", "CreateDescriptorHeap"},
  };
  // Counted after Prepare and after the test's own textures and lists, so the pipeline is part of
  // it and the bridge texture and heap are not.
  const int live = world.live;
  for (const Case& c : cases) {
    world.Clear();
    // The key is the method to fail, and it is cleared right after the call, so the checks and the
    // next case see a working device.
    if (c.failure != nullptr) world.failures[c.failure] = kDeviceHung;
    uint32_t state = c.state;
    EXPECT_EQ(Bridge(c.list, c.input, &state, c.strength, c.detail, c.edge_guard, c.encoded), c.result) << c.name;
    world.failures.clear();
    EXPECT_STREQ(codec->status(), c.status != nullptr ? c.status : prepared_status.c_str()) << c.name;
    EXPECT_EQ(out_resource, c.input) << c.name;
    EXPECT_EQ(out_state, &state) << c.name;
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_TRUE(ListCommands().empty()) << c.name << " recorded:\n" << Joined(Recorded());
    // In the last case the texture is created and the heap then fails, so a null pointer here
    // means that the finished texture was dropped again.
    EXPECT_EQ(codec->bridge_texture(), nullptr) << c.name;
    EXPECT_EQ(world.live, live) << c.name << ": a failed creation keeps nothing";
  }
  // Without output pointers nothing is touched.
  uint32_t state = kUavState;
  ID3D12Resource* r = nullptr;
  // The last pointer is missing, so the call cannot report a state. It stops before writing the
  // other output, which is why r stays null.
  EXPECT_EQ(codec->RecordStableBridge(direct, codec->color(), pass, &state, 0.5f, 0.5f, 1.0f, &r, nullptr), E_POINTER);
  EXPECT_EQ(r, nullptr);
  // A failed creation is tried again by the next bridge.
  EXPECT_EQ(Bridge(direct, pass, &state), S_OK) << codec->status();
  // Unlike the pipeline, the texture and the heap are not limited to one attempt: the two injected
  // failures above did not stop this bridge from making both.
  EXPECT_NE(codec->bridge_texture(), nullptr);
}

}  // namespace
}  // namespace qvn
