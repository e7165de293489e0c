// The codec's record steps against the recording fake Direct3D 12: the exact call sequence of
// each program, the 17- and 23-dword images handed to SetComputeRoot32BitConstants, the dispatch
// grid, the heap choice, a call that raises reporting its stage, and every reference released.
#include "testbed/fake_d3d12/fake_d3d12.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/codec/codec_record.h"
#include "gpu/codec/codec_root_signatures.h"

namespace qvn {
namespace {

using qvnfake::D3D12Call;
using qvnfake::D3D12World;
using qvnfake::FakeCommandList;
using qvnfake::FakeDevice;
using qvnfake::Id;

// Gives the bit pattern of a float, so expected float constants can sit beside integers in one
// dword image: F(1.0f) is 0x3F800000. Copying with memcpy keeps the reinterpretation well defined.
uint32_t F(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Lays the dwords out in host byte order, so images are compared bit for bit and even 0.0 against
// -0.0 is a mismatch.
std::vector<uint8_t> Bytes(const std::vector<uint32_t>& dwords) {
  std::vector<uint8_t> out(dwords.size() * 4);
  std::memcpy(out.data(), dwords.data(), out.size());
  return out;
}

// Builds fake objects, then one context and one value set that the tests adjust before recording.
// No real GPU is involved: the tests read back what the list wrote into world_.calls.
class CodecRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = new FakeDevice(&world_);
    list_ = new FakeCommandList(&world_, device_, D3D12_COMMAND_LIST_TYPE_COMPUTE);
    ASSERT_EQ(S_OK, device_->CreateRootSignature(0, CodecRootSignature().data(), kCodecRootSignatureSize,
                                                 IID_ID3D12RootSignature, reinterpret_cast<void**>(&rs17_)));
    ASSERT_EQ(S_OK, device_->CreateRootSignature(0, CleanVelmRootSignature().data(), kCodecRootSignatureSize,
                                                 IID_ID3D12RootSignature, reinterpret_cast<void**>(&rs23_)));
    // The three heaps share one description, as do the four pipelines below, so only pointer
    // identity tells a test which one was bound.
    D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 10, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    for (ID3D12DescriptorHeap** h : {&main_heap_, &bridge_heap_, &other_heap_})
      ASSERT_EQ(S_OK, device_->CreateDescriptorHeap(&heap, IID_ID3D12DescriptorHeap, reinterpret_cast<void**>(h)));
    D3D12_COMPUTE_PIPELINE_STATE_DESC pso{};
    pso.pRootSignature = rs17_;
    const uint8_t code[4] = {1, 2, 3, 4};
    pso.CS = {code, sizeof(code)};
    for (ID3D12PipelineState** p : {&encode_, &decode_, &clean_velm_, &bridge_})
      ASSERT_EQ(S_OK, device_->CreateComputePipelineState(&pso, IID_ID3D12PipelineState, reinterpret_cast<void**>(p)));

    codec_.root_signature = rs17_;
    codec_.clean_velm_root_signature = rs23_;
    codec_.main_heap = main_heap_;
    // These handles differ from kSrv and kUav, so the Clean Velm test can tell the context's
    // decode tables from tables passed by a caller.
    codec_.decode_srv_table.ptr = 0x7000100A0;
    codec_.decode_uav_table.ptr = 0x700010120;
    codec_.bridge_pipeline = bridge_;
    codec_.bridge_heap = bridge_heap_;
    codec_.bridge_srv_table.ptr = 0x700020000;
    codec_.bridge_uav_table.ptr = 0x700020080;
    codec_.extents.display_width = 1920;
    codec_.extents.display_height = 1080;
    codec_.extents.work_width = 1280;
    codec_.extents.work_height = 720;
    codec_.extents.view_format = dxgi::kR10G10B10A2Unorm;
    codec_.extents.exposure_captured = true;
    codec_.extents.exposure_format = dxgi::kR16Float;

    // Several inputs do not reach the images as written: diffuse white 10000 arrives as 1000 and
    // preserve strength 1.5 as 1.0. Coupling 1.0 becomes 10 in the flags, and LUT strength 0.5
    // becomes 32768 of 65535.
    values_.hdr = true;
    values_.paper_white_scale = 2.5f;
    values_.transfer_strength = 0.75f;
    values_.color_strength = 0.5f;
    values_.preserve = true;
    values_.preserve_strength = 1.5f;
    values_.neural_width = 1200;
    values_.neural_height = 700;
    values_.adaptive_exposure = true;
    values_.pre_exposure = 0.5f;
    values_.lut_index = 2;
    values_.lut_strength = 0.5f;
    values_.coupling = 1.0f;
    values_.source_encoding = 4;
    values_.diffuse_white = 10000.0f;
    values_.correction_domain = 3;
    // Empty the log last, so ExpectSequence's count of seven covers recording only.
    world_.Clear();
  }
  // gtest runs TearDown even after a fatal failure in SetUp, which leaves later pointers null,
  // hence the check. The device goes last because the list was built on it. A nonzero live count
  // means a reference was leaked or released once too often.
  void TearDown() override {
    for (IUnknown* o : std::initializer_list<IUnknown*>{encode_, decode_, clean_velm_, bridge_, main_heap_, bridge_heap_,
                                                        other_heap_, rs17_, rs23_, list_})
      if (o) o->Release();
    device_->Release();
    EXPECT_EQ(world_.live, 0);
  }

  // Checks the seven binding calls and returns the constant bytes.
  void ExpectSequence(ID3D12PipelineState* pipeline, ID3D12RootSignature* rs, ID3D12DescriptorHeap* heap, uint64_t srv,
                      uint64_t uav, uint32_t count, const std::vector<uint32_t>& image, uint32_t gx, uint32_t gy) {
    const std::vector<D3D12Call>& c = world_.calls;
    // Stops here on a wrong count, because the checks below index up to c[6]. The ASSERT leaves
    // only this helper, not the calling test.
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0].method, "SetPipelineState");
    EXPECT_EQ(c[0].args, (std::vector<uint64_t>{Id(pipeline)}));
    EXPECT_EQ(c[1].method, "SetComputeRootSignature");
    EXPECT_EQ(c[1].args, (std::vector<uint64_t>{Id(rs)}));
    EXPECT_EQ(c[2].method, "SetDescriptorHeaps");
    EXPECT_EQ(c[2].args, (std::vector<uint64_t>{1, Id(heap)}));
    EXPECT_EQ(c[3].method, "SetComputeRootDescriptorTable");
    EXPECT_EQ(c[3].args, (std::vector<uint64_t>{0, srv}));
    EXPECT_EQ(c[4].method, "SetComputeRootDescriptorTable");
    EXPECT_EQ(c[4].args, (std::vector<uint64_t>{1, uav}));
    EXPECT_EQ(c[5].method, "SetComputeRoot32BitConstants");
    // Root parameters 0 and 1 are the SRV and UAV tables and 2 holds the constants; the trailing 0
    // is the dword offset, so the image is written in one piece.
    EXPECT_EQ(c[5].args, (std::vector<uint64_t>{2, count, 0}));
    EXPECT_EQ(c[5].bytes, Bytes(image));
    EXPECT_EQ(c[6].method, "Dispatch");
    EXPECT_EQ(c[6].args, (std::vector<uint64_t>{gx, gy, 1}));
  }

  D3D12World world_;
  FakeDevice* device_ = nullptr;
  FakeCommandList* list_ = nullptr;
  ID3D12RootSignature* rs17_ = nullptr;
  ID3D12RootSignature* rs23_ = nullptr;
  ID3D12DescriptorHeap* main_heap_ = nullptr;
  ID3D12DescriptorHeap* bridge_heap_ = nullptr;
  ID3D12DescriptorHeap* other_heap_ = nullptr;
  ID3D12PipelineState* encode_ = nullptr;
  ID3D12PipelineState* decode_ = nullptr;
  ID3D12PipelineState* clean_velm_ = nullptr;
  ID3D12PipelineState* bridge_ = nullptr;
  CodecRecordContext codec_;
  CodecDispatchValues values_;
};

const D3D12_GPU_DESCRIPTOR_HANDLE kSrv{0x700010000};
const D3D12_GPU_DESCRIPTOR_HANDLE kUav{0x700010080};

// The 80 by 45 grid is the 1280x720 area in groups of 16 by 16. A null heap argument selects the
// context's main heap. Neural size 1200x700 and the strengths 0.75 and 0.5 from values_ appear in
// the decode image, not in this one.
TEST_F(CodecRecordTest, EncodeBindsAndDispatchesTheSeventeenValueImage) {
  const CodecRecordResult r = RecordCodecDispatch(codec_, list_, CodecDispatchKind::kEncode, encode_, kSrv, kUav, values_,
                                                  1280, 720, nullptr);
  EXPECT_EQ(r.result, S_OK);
  EXPECT_EQ(r.stage, nullptr);
  // Display, work, HDR, paper white, 1, 1, neural = work, flags of the view only (UNORM),
  // R16_FLOAT exposure kind 2, pre-exposure 0.5, preserve strength 1, PQ, 1000 nits, domain 3.
  ExpectSequence(encode_, rs17_, main_heap_, kSrv.ptr, kUav.ptr, 17,
                 {1920, 1080, 1280, 720, 1, F(2.5f), F(1.0f), F(1.0f), 1280, 720, 0x2, 2, F(0.5f), F(1.0f), 4,
                  F(1000.0f), 3},
                 80, 45);
}

// The explicit heap argument wins over the main heap here. 1080 rows need 67.5 groups of 16, so
// the grid rounds up to 68; 1920 divides evenly into 120.
TEST_F(CodecRecordTest, DecodeOnAGivenHeapOverTheDisplayExtent) {
  codec_.extents.work_width = 1920;
  codec_.extents.work_height = 1080;
  const CodecRecordResult r = RecordCodecDispatch(codec_, list_, CodecDispatchKind::kDecode, decode_, kSrv, kUav, values_,
                                                  1920, 1080, other_heap_);
  EXPECT_EQ(r.result, S_OK);
  // Preserve bit, view bit, coupling 10 in bits 3 to 7, LUT 2 from bit 8 and LUT strength in the
  // top half: together 0x80000253.
  const uint32_t flags = 0x1 | 0x2 | (10u << 3) | (2u << 8) | (32768u << 16);
  ExpectSequence(decode_, rs17_, other_heap_, kSrv.ptr, kUav.ptr, 17,
                 {1920, 1080, 1920, 1080, 1, F(2.5f), F(0.75f), F(0.5f), 1200, 700, flags, 2, F(0.5f), F(1.0f), 4,
                  F(1000.0f), 3},
                 120, 68);
}

// Turning preserve off clears flag bit 0 and sends strength 0, although values_ still holds 1.5.
// The six extra floats follow the shared seventeen with auto_sharpen last, which is not the order
// cv is filled in. Empty table handles select the decode tables.
TEST_F(CodecRecordTest, CleanVelmSendsTwentyThreeValuesOnItsSignatureWithTheDecodeTables) {
  values_.hdr = false;  // no exposure then, and PQ without exposure keeps pre-exposure 1
  values_.preserve = false;
  CleanVelmValues cv;
  cv.strength = 0.6f;
  cv.detail_retention = 0.25f;
  cv.auto_sharpen = 0.125f;
  cv.residual_shadow = 1.5f;
  cv.residual_light = 0.5f;
  cv.glow_suppression = 0.375f;
  const CodecRecordResult r = RecordCleanVelmDispatch(codec_, list_, clean_velm_, values_, cv, 1920, 1080, {}, {}, nullptr);
  EXPECT_EQ(r.result, S_OK);
  const uint32_t flags = 0x2 | (10u << 3) | (2u << 8) | (32768u << 16);
  ExpectSequence(clean_velm_, rs23_, main_heap_, codec_.decode_srv_table.ptr, codec_.decode_uav_table.ptr, 23,
                 {1920, 1080, 1280, 720, 0, F(2.5f), F(0.75f), F(0.5f), 1200, 700, flags, 0, F(1.0f), F(0.0f), 4,
                  F(1000.0f), 3, F(0.6f), F(0.25f), F(1.5f), F(0.5f), F(0.375f), F(0.125f)},
                 120, 68);
}

// The bridge reuses the 17-value layout: edge_guard travels in the paper white slot, strength and
// detail in the transfer and colour slots, and the work size also fills the display and neural
// slots. Diffuse white 0.5 is replaced by 100, and domain 4 is sent as 0.
TEST_F(CodecRecordTest, BridgeReplaysTheLastEncodeOverTheWorkExtent) {
  BridgeDispatchValues b;
  b.hdr = true;
  b.source_encoding = 3;
  b.diffuse_white = 0.5f;
  b.correction_domain = 4;
  b.strength = 0.8f;
  b.detail = 0.3f;
  b.edge_guard = 1.0f;
  const CodecRecordResult r = RecordStableBridgeDispatch(codec_, list_, b);
  EXPECT_EQ(r.result, S_OK);
  ExpectSequence(bridge_, rs17_, bridge_heap_, codec_.bridge_srv_table.ptr, codec_.bridge_uav_table.ptr, 17,
                 {1280, 720, 1280, 720, 1, F(1.0f), F(0.8f), F(0.3f), 1280, 720, 0, 0, F(1.0f), F(0.0f), 3, F(100.0f), 0},
                 80, 45);
}

// A raise on the table call hits the first of the two table bindings, hence 4, and the constants
// come after both, hence 6.
TEST_F(CodecRecordTest, ARaisingCallStopsTheStepAndReportsItsStage) {
  const struct {
    const char* method;
    const char* stage;
    size_t calls;  // calls logged up to and including the raising one
  } cases[] = {
      {"SetPipelineState", "SetPipelineState", 1},
      {"SetComputeRootSignature", "SetComputeRootSignature", 2},
      {"SetDescriptorHeaps", "SetDescriptorHeaps", 3},
      {"SetComputeRootDescriptorTable", "SetComputeRootDescriptorTable", 4},
      {"SetComputeRoot32BitConstants", "SetComputeRoot32BitConstants", 6},
      {"Dispatch", "Dispatch", 7},
  };
  for (const auto& c : cases) {
    world_.Clear();
    // Drop the previous case's raise first, or the step would stop at that earlier method and
    // report its stage.
    world_.raises.clear();
    world_.raises[c.method] = true;
    const CodecRecordResult r = RecordCodecDispatch(codec_, list_, CodecDispatchKind::kDecode, decode_, kSrv, kUav,
                                                    values_, 1920, 1080, nullptr);
    EXPECT_EQ(r.result, E_FAIL) << c.method;
    ASSERT_NE(r.stage, nullptr) << c.method;
    EXPECT_STREQ(r.stage, c.stage);
    EXPECT_EQ(r.fault_code, qvnfake::kFakeD3D12RaiseCode);
    EXPECT_EQ(world_.calls.size(), c.calls) << c.method;
  }
  world_.raises.clear();
}

// Each entry leaves out one object. The missing main heap only matters because the heap argument
// is null too. Arguments must be checked before the first call on the list, which the empty log
// proves.
TEST_F(CodecRecordTest, MissingObjectsRecordNothing) {
  CodecRecordContext no_signature = codec_;
  no_signature.root_signature = nullptr;
  CodecRecordContext no_heap = codec_;
  no_heap.main_heap = nullptr;
  CodecRecordContext no_bridge = codec_;
  no_bridge.bridge_pipeline = nullptr;
  const CodecRecordResult results[] = {
      RecordCodecDispatch(codec_, nullptr, CodecDispatchKind::kEncode, encode_, kSrv, kUav, values_, 8, 8, nullptr),
      RecordCodecDispatch(codec_, list_, CodecDispatchKind::kEncode, nullptr, kSrv, kUav, values_, 8, 8, nullptr),
      RecordCodecDispatch(no_signature, list_, CodecDispatchKind::kEncode, encode_, kSrv, kUav, values_, 8, 8, nullptr),
      RecordCodecDispatch(no_heap, list_, CodecDispatchKind::kEncode, encode_, kSrv, kUav, values_, 8, 8, nullptr),
      RecordCodecDispatch(codec_, list_, CodecDispatchKind::kEncode, encode_, {}, kUav, values_, 8, 8, nullptr),
      RecordStableBridgeDispatch(no_bridge, list_, BridgeDispatchValues{}),
  };
  for (const CodecRecordResult& r : results) {
    EXPECT_EQ(r.result, E_INVALIDARG);
    EXPECT_STREQ(r.stage, "codec dispatch arguments");
  }
  EXPECT_TRUE(world_.calls.empty());
}

}  // namespace
}  // namespace qvn
