// Our own Direct3D 12 declarations against the complete headers (compiled as C beside this file):
// every table slot the state guard detours or calls, and the layouts it reads or passes on.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/d3d12/d3d12_missing.h"

// Compares three hand-kept lists with arrays that a C file fills from the real headers: table slot
// indices, sizes and offsets, and interface ids. The arrays cross over as plain ints and untyped
// pointers, so the headers' own types are not needed here. Pairing is by position alone: entry i
// of a list here must describe the same thing as entry i there. The loops take their length from
// this side, so an addition has to be made in both places at the same position.
extern "C" const int qvn_reference_list_slots[];
extern "C" const int qvn_reference_layouts[];
extern "C" const void* const qvn_reference_iids[];

namespace {

namespace d3d = qvn::d3d12;
namespace ls = qvn::d3d12::list_slot;

TEST(D3D12Declarations, TableSlotsMatchTheInterfaceOrder) {
  // The sequence follows the C array, not the slot numbers. kList4TableEntries is the odd one
  // among the list entries: it is the length of the whole table, one past its last slot. The final
  // four entries belong to the device's and the descriptor heap's tables, which count from their
  // own start.
  const size_t ours[] = {d3d::kSlotGetPrivateData,
                         d3d::kSlotSetPrivateData,
                         d3d::kSlotSetPrivateDataInterface,
                         d3d::kSlotGetDevice,
                         ls::GetType,
                         ls::Reset,
                         ls::ClearState,
                         ls::Dispatch,
                         ls::SetPipelineState,
                         ls::ExecuteBundle,
                         ls::SetDescriptorHeaps,
                         ls::SetComputeRootSignature,
                         ls::SetGraphicsRootSignature,
                         ls::SetComputeRootDescriptorTable,
                         ls::SetGraphicsRootDescriptorTable,
                         ls::SetComputeRoot32BitConstant,
                         ls::SetGraphicsRoot32BitConstant,
                         ls::SetComputeRoot32BitConstants,
                         ls::SetGraphicsRoot32BitConstants,
                         ls::SetComputeRootConstantBufferView,
                         ls::SetGraphicsRootConstantBufferView,
                         ls::SetComputeRootShaderResourceView,
                         ls::SetGraphicsRootShaderResourceView,
                         ls::SetComputeRootUnorderedAccessView,
                         ls::SetGraphicsRootUnorderedAccessView,
                         ls::SetPredication,
                         ls::ExecuteIndirect,
                         ls::AtomicCopyBufferUINT,
                         ls::SetViewInstanceMask,
                         ls::WriteBufferImmediate,
                         ls::SetProtectedResourceSession,
                         ls::BeginRenderPass,
                         ls::EndRenderPass,
                         ls::InitializeMetaCommand,
                         ls::ExecuteMetaCommand,
                         ls::BuildRaytracingAccelerationStructure,
                         ls::EmitRaytracingAccelerationStructurePostbuildInfo,
                         ls::CopyRaytracingAccelerationStructure,
                         ls::SetPipelineState1,
                         ls::DispatchRays,
                         ls::kList4TableEntries,
                         d3d::device_slot::CreateDescriptorHeap,
                         d3d::device_slot::CreateRootSignature,
                         d3d::device_slot::CreateCommandSignature,
                         d3d::kSlotDescriptorHeapGetDesc};
  // The reference array is declared without a bound, so its length cannot be checked here. One
  // entry too many in this list would read past the end of the other, and one too few would leave
  // the tail uncompared.
  for (size_t i = 0; i < sizeof(ours) / sizeof(ours[0]); ++i) {
    // EXPECT rather than ASSERT, so one run lists each differing entry; the index printed counts
    // from 0 in the list above.
    EXPECT_EQ(static_cast<int>(ours[i]), qvn_reference_list_slots[i]) << "entry " << i;
  }
}

TEST(D3D12Declarations, LayoutsMatch) {
  // sizeof and offsetof give size_t, and the braces accept them as int because they are constants
  // that fit. The last two entries are argument type values, not layouts; they travel in the same
  // array.
  const int ours[] = {
      sizeof(d3d::IndirectArgumentDesc),
      offsetof(d3d::IndirectArgumentDesc, constant.num_32bit_values_to_set),
      sizeof(d3d::CommandSignatureDesc),
      offsetof(d3d::CommandSignatureDesc, argument_descs),
      sizeof(d3d::ClearValue),
      sizeof(d3d::RenderPassBeginningAccess),
      sizeof(d3d::RenderPassResolveSubresource),
      sizeof(d3d::RenderPassEndingAccess),
      offsetof(d3d::RenderPassEndingAccess, resolve),
      sizeof(d3d::RenderPassRenderTargetDesc),
      offsetof(d3d::RenderPassRenderTargetDesc, ending_access),
      sizeof(d3d::RenderPassDepthStencilDesc),
      offsetof(d3d::RenderPassDepthStencilDesc, stencil_ending_access),
      sizeof(d3d::DescriptorHeapDesc),
      d3d::kArgDispatchRays,
      d3d::kArgDispatchMesh,
  };
  for (size_t i = 0; i < sizeof(ours) / sizeof(ours[0]); ++i) {
    EXPECT_EQ(ours[i], qvn_reference_layouts[i]) << "entry " << i;
  }
}

// The one list of interface ids the module asks for (a wrong byte fails every QueryInterface
// quietly, and the module then leaves the game alone).
TEST(D3D12Declarations, InterfaceIdsMatch) {
  // Pointers in the order of the C array, so that the ids themselves are compared and not copies
  // of them.
  const d3d::InterfaceId* const ours[] = {&d3d::kIidUnknown,        &d3d::kIidGraphicsCommandList,
                                          &d3d::kIidGraphicsCommandList4, &d3d::kIidStateObject,
                                          &d3d::kIidCommandSignature, &d3d::kIidDevice,
                                          &d3d::kIidCommandQueue,   &d3d::kIidFence};
  for (size_t i = 0; i < sizeof(ours) / sizeof(ours[0]); ++i) {
    // The reference side is untyped, so the bytes are compared directly. That also keeps this
    // check independent of our own operator==, which the next line tests.
    EXPECT_EQ(0, std::memcmp(ours[i], qvn_reference_iids[i], sizeof(d3d::InterfaceId))) << "entry " << i;
    // Runs over the 8 by 8 pairs: equality must hold on the diagonal and nowhere else. An id
    // pasted twice under two names shows up here as an unexpected match.
    for (size_t j = 0; j < sizeof(ours) / sizeof(ours[0]); ++j) EXPECT_EQ(i == j, *ours[i] == *ours[j]) << i << " " << j;
  }
  // Equality looks at every byte, the last one too.
  d3d::InterfaceId near = d3d::kIidDevice;
  near.data4[7] ^= 1;
  EXPECT_FALSE(near == d3d::kIidDevice);
}

}  // namespace
