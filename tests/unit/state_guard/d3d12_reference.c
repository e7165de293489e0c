/* The table slots, structure layouts and interface ids of the complete Direct3D 12 headers,
   compiled as C (where the headers spell out every interface table), for comparison with our own
   declarations. The ids are defined here (initguid.h), so that no GUID library is needed. */
#include <windows.h>
#include <initguid.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>
#include <stddef.h>

/* Turns what the real headers declare into three constant arrays that the C++ test reads by
   position: method slots, layout numbers and pointers to interface ids. The macro divides a
   method's byte offset in its C table struct by the pointer size, so an offset of 24 with 8-byte
   pointers is slot 3. The values are compile-time constants, so nothing has to run before the test
   reads them. Entries are paired with the C++ lists by index alone, so their order is part of the
   contract. */
#define SLOT(vtbl, method) (int)(offsetof(vtbl, method) / sizeof(void*))

/* A const array at file scope has external linkage in C, which is what lets the extern "C"
   declarations on the C++ side find it. The one entry without SLOT divides the size of the whole
   table by the pointer size; it gives the number of methods, so a table of another interface
   version would differ there. The entries after it are offsets in other interfaces' tables. */
const int qvn_reference_list_slots[] = {
    SLOT(ID3D12GraphicsCommandList4Vtbl, GetPrivateData),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetPrivateData),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetPrivateDataInterface),
    SLOT(ID3D12GraphicsCommandList4Vtbl, GetDevice),
    SLOT(ID3D12GraphicsCommandList4Vtbl, GetType),
    SLOT(ID3D12GraphicsCommandList4Vtbl, Reset),
    SLOT(ID3D12GraphicsCommandList4Vtbl, ClearState),
    SLOT(ID3D12GraphicsCommandList4Vtbl, Dispatch),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetPipelineState),
    SLOT(ID3D12GraphicsCommandList4Vtbl, ExecuteBundle),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetDescriptorHeaps),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetComputeRootSignature),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetGraphicsRootSignature),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetComputeRootDescriptorTable),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetGraphicsRootDescriptorTable),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetComputeRoot32BitConstant),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetGraphicsRoot32BitConstant),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetComputeRoot32BitConstants),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetGraphicsRoot32BitConstants),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetComputeRootConstantBufferView),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetGraphicsRootConstantBufferView),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetComputeRootShaderResourceView),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetGraphicsRootShaderResourceView),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetComputeRootUnorderedAccessView),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetGraphicsRootUnorderedAccessView),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetPredication),
    SLOT(ID3D12GraphicsCommandList4Vtbl, ExecuteIndirect),
    SLOT(ID3D12GraphicsCommandList4Vtbl, AtomicCopyBufferUINT),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetViewInstanceMask),
    SLOT(ID3D12GraphicsCommandList4Vtbl, WriteBufferImmediate),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetProtectedResourceSession),
    SLOT(ID3D12GraphicsCommandList4Vtbl, BeginRenderPass),
    SLOT(ID3D12GraphicsCommandList4Vtbl, EndRenderPass),
    SLOT(ID3D12GraphicsCommandList4Vtbl, InitializeMetaCommand),
    SLOT(ID3D12GraphicsCommandList4Vtbl, ExecuteMetaCommand),
    SLOT(ID3D12GraphicsCommandList4Vtbl, BuildRaytracingAccelerationStructure),
    SLOT(ID3D12GraphicsCommandList4Vtbl, EmitRaytracingAccelerationStructurePostbuildInfo),
    SLOT(ID3D12GraphicsCommandList4Vtbl, CopyRaytracingAccelerationStructure),
    SLOT(ID3D12GraphicsCommandList4Vtbl, SetPipelineState1),
    SLOT(ID3D12GraphicsCommandList4Vtbl, DispatchRays),
    (int)(sizeof(ID3D12GraphicsCommandList4Vtbl) / sizeof(void*)),
    SLOT(ID3D12DeviceVtbl, CreateDescriptorHeap),
    SLOT(ID3D12DeviceVtbl, CreateRootSignature),
    SLOT(ID3D12DeviceVtbl, CreateCommandSignature),
    SLOT(ID3D12DescriptorHeapVtbl, GetDesc),
};

/* Sizes and offsets depend on the target's pointer width, so this file and the C++ test have to be
   built for the same target. An offset inside a union arm checks two things at once: for the
   indirect argument, 4 bytes of type plus two 4-byte fields put Num32BitValuesToSet at 12. The
   last two entries are enum values. */
const int qvn_reference_layouts[] = {
    (int)sizeof(D3D12_INDIRECT_ARGUMENT_DESC),
    (int)offsetof(D3D12_INDIRECT_ARGUMENT_DESC, Constant.Num32BitValuesToSet),
    (int)sizeof(D3D12_COMMAND_SIGNATURE_DESC),
    (int)offsetof(D3D12_COMMAND_SIGNATURE_DESC, pArgumentDescs),
    (int)sizeof(D3D12_CLEAR_VALUE),
    (int)sizeof(D3D12_RENDER_PASS_BEGINNING_ACCESS),
    (int)sizeof(D3D12_RENDER_PASS_ENDING_ACCESS_RESOLVE_SUBRESOURCE_PARAMETERS),
    (int)sizeof(D3D12_RENDER_PASS_ENDING_ACCESS),
    (int)offsetof(D3D12_RENDER_PASS_ENDING_ACCESS, Resolve),
    (int)sizeof(D3D12_RENDER_PASS_RENDER_TARGET_DESC),
    (int)offsetof(D3D12_RENDER_PASS_RENDER_TARGET_DESC, EndingAccess),
    (int)sizeof(D3D12_RENDER_PASS_DEPTH_STENCIL_DESC),
    (int)offsetof(D3D12_RENDER_PASS_DEPTH_STENCIL_DESC, StencilEndingAccess),
    (int)sizeof(D3D12_DESCRIPTOR_HEAP_DESC),
    (int)D3D12_INDIRECT_ARGUMENT_TYPE_DISPATCH_RAYS,
    (int)D3D12_INDIRECT_ARGUMENT_TYPE_DISPATCH_MESH,
};

/* Holds addresses, not copies, of ids that this translation unit defines. The C++ side declares
   the elements as const void*, so the type GUID need not be known there; it reads as many bytes as
   its own id type has. */
const GUID* const qvn_reference_iids[] = {
    &IID_IUnknown,
    &IID_ID3D12GraphicsCommandList,
    &IID_ID3D12GraphicsCommandList4,
    &IID_ID3D12StateObject,
    &IID_ID3D12CommandSignature,
    &IID_ID3D12Device,
    &IID_ID3D12CommandQueue,
    &IID_ID3D12Fence,
};
