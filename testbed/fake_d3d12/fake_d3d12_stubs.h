// Stub bases of the recording fake Direct3D 12 objects: every method of each interface (IUnknown
// aside) logs an unexpected call and returns a failure or zero. Structure-returning methods take
// the explicit out pointer, as the runtime's ABI has them. Written out from the interface
// declarations of the Direct3D 12 headers; the fakes override what the tests use.
#pragma once

#include "testbed/fake_d3d12/fake_d3d12_base.h"

namespace qvnfake {

// Catches the Direct3D 12 calls that a fake does not override, so that they leave a trace in the
// world's log and a predictable result. FakeD3D12Object derives from one of these classes,
// supplies IUnknown and Unexpected, and a final fake overrides the methods it answers itself. A
// virtual call lands in that override or falls through to the body here, which reports its name
// and then returns. The stubs hold no state. An interface method left out would keep the fake
// abstract, and a signature that differs from the header's fails to compile on override.
class StubDevice : public ID3D12Device {
 protected:
  // Pure because a stub has no world to log to: FakeD3D12Object overrides it and writes
  // "unexpected " plus the name, so CreateFence appears as "unexpected CreateFence" with no
  // arguments or bytes. The slot comes after those inherited from the interface, so calls made
  // through the ID3D12Device vtable layout are not shifted by it.
  virtual void Unexpected(const char* method) = 0;

 public:
  // E_NOTIMPL is a failure code, so FAILED is true for it, and the out parameters keep whatever
  // the caller had in them. A caller has to test the result before it reads pDataSize or pData.
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT *pDataSize, void *pData) override { Unexpected("GetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void *pData) override { Unexpected("SetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *pData) override { Unexpected("SetPrivateDataInterface"); return E_NOTIMPL; }
  // FakeDevice does not override this, so naming the device fails and is logged. Only FakeResource
  // has its own SetName; a name set on a heap, list or other fake ends in the matching stub.
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR Name) override { Unexpected("SetName"); return E_NOTIMPL; }
  // The value-initialised return is 0 for a UINT. FakeDevice answers 1 instead, the count of a
  // single-adapter device, so code that loops over nodes or builds a node mask gets a usable
  // number.
  UINT STDMETHODCALLTYPE GetNodeCount(void) override { Unexpected("GetNodeCount"); return {}; }
  // No fake queue exists, so a recorded list can't be submitted through this device. The tests
  // look at what was recorded and not at any execution.
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC *pDesc, REFIID riid, void **ppCommandQueue) override { Unexpected("CreateCommandQueue"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void **ppCommandAllocator) override { Unexpected("CreateCommandAllocator"); return E_NOTIMPL; }
  // The compute counterpart below is overridden by FakeDevice and this one is not, so a graphics
  // pipeline shows up as an unexpected call and no FakePipelineState is made for it.
  HRESULT STDMETHODCALLTYPE CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC *pDesc, REFIID riid, void **ppPipelineState) override { Unexpected("CreateGraphicsPipelineState"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC *pDesc, REFIID riid, void **ppPipelineState) override { Unexpected("CreateComputePipelineState"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT nodeMask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator *pCommandAllocator, ID3D12PipelineState *pInitialState, REFIID riid, void **ppCommandList) override { Unexpected("CreateCommandList"); return E_NOTIMPL; }
  // A failed query leaves pFeatureSupportData as the caller filled it, so the input fields of the
  // structure survive and its output fields are not answers. FakeDevice overrides this for the
  // format support that the world's table describes.
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE Feature, void *pFeatureSupportData, UINT FeatureSupportDataSize) override { Unexpected("CheckFeatureSupport"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC *pDescriptorHeapDesc, REFIID riid, void **ppvHeap) override { Unexpected("CreateDescriptorHeap"); return E_NOTIMPL; }
  // A zero increment would make every descriptor index resolve to the heap's start: with start
  // 0x1000 and index 3, 0x1000 + 3 * 0 is still 0x1000. FakeDevice therefore has to supply a real
  // step for handle arithmetic to tell slots apart.
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapType) override { Unexpected("GetDescriptorHandleIncrementSize"); return {}; }
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT nodeMask, const void *pBlobWithRootSignature, SIZE_T blobLengthInBytes, REFIID riid, void **ppvRootSignature) override { Unexpected("CreateRootSignature"); return E_NOTIMPL; }
  // View creation returns nothing in Direct3D 12, so the log entry is the only sign that the call
  // was not handled. The destination descriptor is not written. Of the view methods, FakeDevice
  // overrides the shader resource and unordered access ones.
  void STDMETHODCALLTYPE CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC *pDesc, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override { Unexpected("CreateConstantBufferView"); }
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource *pResource, const D3D12_SHADER_RESOURCE_VIEW_DESC *pDesc, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override { Unexpected("CreateShaderResourceView"); }
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource *pResource, ID3D12Resource *pCounterResource, const D3D12_UNORDERED_ACCESS_VIEW_DESC *pDesc, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override { Unexpected("CreateUnorderedAccessView"); }
  void STDMETHODCALLTYPE CreateRenderTargetView(ID3D12Resource *pResource, const D3D12_RENDER_TARGET_VIEW_DESC *pDesc, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override { Unexpected("CreateRenderTargetView"); }
  void STDMETHODCALLTYPE CreateDepthStencilView(ID3D12Resource *pResource, const D3D12_DEPTH_STENCIL_VIEW_DESC *pDesc, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override { Unexpected("CreateDepthStencilView"); }
  void STDMETHODCALLTYPE CreateSampler(const D3D12_SAMPLER_DESC *pDesc, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptor) override { Unexpected("CreateSampler"); }
  // The multi-range form stays unexpected, while FakeDevice overrides CopyDescriptorsSimple. Code
  // that changes from one to the other logs under a different name and does not reach the
  // override's handling of the source heap.
  void STDMETHODCALLTYPE CopyDescriptors(UINT NumDestDescriptorRanges, const D3D12_CPU_DESCRIPTOR_HANDLE *pDestDescriptorRangeStarts, const UINT *pDestDescriptorRangeSizes, UINT NumSrcDescriptorRanges, const D3D12_CPU_DESCRIPTOR_HANDLE *pSrcDescriptorRangeStarts, const UINT *pSrcDescriptorRangeSizes, D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapsType) override { Unexpected("CopyDescriptors"); }
  void STDMETHODCALLTYPE CopyDescriptorsSimple(UINT NumDescriptors, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptorRangeStart, D3D12_CPU_DESCRIPTOR_HANDLE SrcDescriptorRangeStart, D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapsType) override { Unexpected("CopyDescriptorsSimple"); }
  D3D12_RESOURCE_ALLOCATION_INFO * STDMETHODCALLTYPE GetResourceAllocationInfo(D3D12_RESOURCE_ALLOCATION_INFO * RetVal, UINT visibleMask, UINT numResourceDescs, const D3D12_RESOURCE_DESC *pResourceDescs) override { Unexpected("GetResourceAllocationInfo"); return {}; }
  D3D12_HEAP_PROPERTIES * STDMETHODCALLTYPE GetCustomHeapProperties(D3D12_HEAP_PROPERTIES * RetVal, UINT nodeMask, D3D12_HEAP_TYPE heapType) override { Unexpected("GetCustomHeapProperties"); return {}; }
  // FakeDevice overrides this as its one way to create a resource. CreatePlacedResource and
  // CreateReservedResource below stay stubs, so a change of allocation strategy in the tested code
  // appears as an unexpected call and an E_NOTIMPL result.
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES *pHeapProperties, D3D12_HEAP_FLAGS HeapFlags, const D3D12_RESOURCE_DESC *pDesc, D3D12_RESOURCE_STATES InitialResourceState, const D3D12_CLEAR_VALUE *pOptimizedClearValue, REFIID riidResource, void **ppvResource) override { Unexpected("CreateCommittedResource"); return E_NOTIMPL; }
  // No object is constructed on this path, so the world's live count does not change and the
  // caller has nothing to release. The same holds for the other creation stubs.
  HRESULT STDMETHODCALLTYPE CreateHeap(const D3D12_HEAP_DESC *pDesc, REFIID riid, void **ppvHeap) override { Unexpected("CreateHeap"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreatePlacedResource(ID3D12Heap *pHeap, UINT64 HeapOffset, const D3D12_RESOURCE_DESC *pDesc, D3D12_RESOURCE_STATES InitialState, const D3D12_CLEAR_VALUE *pOptimizedClearValue, REFIID riid, void **ppvResource) override { Unexpected("CreatePlacedResource"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateReservedResource(const D3D12_RESOURCE_DESC *pDesc, D3D12_RESOURCE_STATES InitialState, const D3D12_CLEAR_VALUE *pOptimizedClearValue, REFIID riid, void **ppvResource) override { Unexpected("CreateReservedResource"); return E_NOTIMPL; }
  // No handle is produced and pHandle is not written, so after this failure there is nothing for
  // the caller to close.
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(ID3D12DeviceChild *pObject, const SECURITY_ATTRIBUTES *pAttributes, DWORD Access, LPCWSTR Name, HANDLE *pHandle) override { Unexpected("CreateSharedHandle"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenSharedHandle(HANDLE NTHandle, REFIID riid, void **ppvObj) override { Unexpected("OpenSharedHandle"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenSharedHandleByName(LPCWSTR Name, DWORD Access, /* [annotation][out] */ HANDLE *pNTHandle) override { Unexpected("OpenSharedHandleByName"); return E_NOTIMPL; }
  // Residency requests fail as well as being logged. Code that treats residency as a hint carries
  // on, while code that requires success takes its error path.
  HRESULT STDMETHODCALLTYPE MakeResident(UINT NumObjects, ID3D12Pageable *const *ppObjects) override { Unexpected("MakeResident"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Evict(UINT NumObjects, ID3D12Pageable *const *ppObjects) override { Unexpected("Evict"); return E_NOTIMPL; }
  // With neither a fence nor a queue, GPU completion can't be waited for here. Code under test
  // that needs synchronisation gets E_NOTIMPL at creation, before any wait could hang.
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64 InitialValue, D3D12_FENCE_FLAGS Flags, REFIID riid, void **ppFence) override { Unexpected("CreateFence"); return E_NOTIMPL; }
  // The real method returns S_OK while the device is healthy, so a caller that polls it on this
  // fake sees a failure and takes the device for removed. To test a healthy device through such
  // code, FakeDevice would need an override.
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason(void) override { Unexpected("GetDeviceRemovedReason"); return E_NOTIMPL; }
  // None of the four output pointers is written and there is no result to test, so layouts, row
  // counts and sizes keep the caller's earlier contents. Code that starts to depend on footprints
  // needs an override in FakeDevice first.
  void STDMETHODCALLTYPE GetCopyableFootprints(const D3D12_RESOURCE_DESC *pResourceDesc, UINT FirstSubresource, UINT NumSubresources, UINT64 BaseOffset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT *pLayouts, UINT *pNumRows, UINT64 *pRowSizeInBytes, UINT64 *pTotalBytes) override { Unexpected("GetCopyableFootprints"); }
  HRESULT STDMETHODCALLTYPE CreateQueryHeap(const D3D12_QUERY_HEAP_DESC *pDesc, REFIID riid, void **ppvHeap) override { Unexpected("CreateQueryHeap"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStablePowerState(BOOL Enable) override { Unexpected("SetStablePowerState"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC *pDesc, ID3D12RootSignature *pRootSignature, REFIID riid, void **ppvCommandSignature) override { Unexpected("CreateCommandSignature"); return E_NOTIMPL; }
  void STDMETHODCALLTYPE GetResourceTiling(ID3D12Resource *pTiledResource, UINT *pNumTilesForEntireResource, D3D12_PACKED_MIP_INFO *pPackedMipDesc, D3D12_TILE_SHAPE *pStandardTileShapeForNonPackedMips, UINT *pNumSubresourceTilings, UINT FirstSubresourceTilingToGet, D3D12_SUBRESOURCE_TILING *pSubresourceTilingsForNonPackedMips) override { Unexpected("GetResourceTiling"); }
  // Zeroes the caller's storage and returns the same pointer, which is the contract of the
  // explicit out-pointer form: the caller may read through either one. RetVal must point to valid
  // storage, because it is written without a check.
  LUID * STDMETHODCALLTYPE GetAdapterLuid(LUID * RetVal) override { Unexpected("GetAdapterLuid"); *RetVal = {}; return RetVal; }
};

// Covers both the compute and the graphics half of the list interface. FakeCommandList overrides
// the calls used for compute recording, copies, barriers and the float clear; draws, render
// targets, queries and root views end here. Most of these methods return void, so a test learns of
// such a call from the log and not from a result.
class StubGraphicsCommandList : public ID3D12GraphicsCommandList {
 protected:
  // Declared again in each stub because the interfaces have no common stub base, and
  // FakeD3D12Object<Stub> marks its version override, which compiles only if the chosen Stub
  // declares this exact virtual.
  virtual void Unexpected(const char* method) = 0;

 public:
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT *pDataSize, void *pData) override { Unexpected("GetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void *pData) override { Unexpected("SetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *pData) override { Unexpected("SetPrivateDataInterface"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR Name) override { Unexpected("SetName"); return E_NOTIMPL; }
  // FakeCommandList replaces this with a version that can fail on its own "CommandList.GetDevice"
  // entry, which lets a test fail the list's query apart from those of the other device children.
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void **ppvDevice) override { Unexpected("GetDevice"); return E_NOTIMPL; }
  // The zero value of this enum is D3D12_COMMAND_LIST_TYPE_DIRECT, so an unhandled query would
  // read as a direct list and not as an invalid one. FakeCommandList overrides it and holds a type
  // of its own.
  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType(void) override { Unexpected("GetType"); return {}; }
  // Recording errors surface at Close in Direct3D 12, so its result matters to callers. The
  // override in FakeCommandList keeps a normal recording from ending in E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE Close(void) override { Unexpected("Close"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator *pAllocator, ID3D12PipelineState *pInitialState) override { Unexpected("Reset"); return E_NOTIMPL; }
  // Nothing is reset by this call. A test that replays the log to work out the bound pipeline or
  // root signature must take the entry itself as the point where state would change.
  void STDMETHODCALLTYPE ClearState(ID3D12PipelineState *pPipelineState) override { Unexpected("ClearState"); }
  void STDMETHODCALLTYPE DrawInstanced(UINT VertexCountPerInstance, UINT InstanceCount, UINT StartVertexLocation, UINT StartInstanceLocation) override { Unexpected("DrawInstanced"); }
  void STDMETHODCALLTYPE DrawIndexedInstanced(UINT IndexCountPerInstance, UINT InstanceCount, UINT StartIndexLocation, INT BaseVertexLocation, UINT StartInstanceLocation) override { Unexpected("DrawIndexedInstanced"); }
  void STDMETHODCALLTYPE Dispatch(UINT ThreadGroupCountX, UINT ThreadGroupCountY, UINT ThreadGroupCountZ) override { Unexpected("Dispatch"); }
  // Buffer range copies are not among the copies that FakeCommandList handles, which are
  // CopyTextureRegion and CopyResource. The offsets and the byte count are dropped, so the log
  // can't show what was to be copied.
  void STDMETHODCALLTYPE CopyBufferRegion(ID3D12Resource *pDstBuffer, UINT64 DstOffset, ID3D12Resource *pSrcBuffer, UINT64 SrcOffset, UINT64 NumBytes) override { Unexpected("CopyBufferRegion"); }
  void STDMETHODCALLTYPE CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION *pDst, UINT DstX, UINT DstY, UINT DstZ, const D3D12_TEXTURE_COPY_LOCATION *pSrc, const D3D12_BOX *pSrcBox) override { Unexpected("CopyTextureRegion"); }
  void STDMETHODCALLTYPE CopyResource(ID3D12Resource *pDstResource, ID3D12Resource *pSrcResource) override { Unexpected("CopyResource"); }
  void STDMETHODCALLTYPE CopyTiles(ID3D12Resource *pTiledResource, const D3D12_TILED_RESOURCE_COORDINATE *pTileRegionStartCoordinate, const D3D12_TILE_REGION_SIZE *pTileRegionSize, ID3D12Resource *pBuffer, UINT64 BufferStartOffsetInBytes, D3D12_TILE_COPY_FLAGS Flags) override { Unexpected("CopyTiles"); }
  void STDMETHODCALLTYPE ResolveSubresource(ID3D12Resource *pDstResource, UINT DstSubresource, ID3D12Resource *pSrcResource, UINT SrcSubresource, DXGI_FORMAT Format) override { Unexpected("ResolveSubresource"); }
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY PrimitiveTopology) override { Unexpected("IASetPrimitiveTopology"); }
  void STDMETHODCALLTYPE RSSetViewports(UINT NumViewports, const D3D12_VIEWPORT *pViewports) override { Unexpected("RSSetViewports"); }
  void STDMETHODCALLTYPE RSSetScissorRects(UINT NumRects, const D3D12_RECT *pRects) override { Unexpected("RSSetScissorRects"); }
  void STDMETHODCALLTYPE OMSetBlendFactor(const FLOAT BlendFactor[ 4 ]) override { Unexpected("OMSetBlendFactor"); }
  void STDMETHODCALLTYPE OMSetStencilRef(UINT StencilRef) override { Unexpected("OMSetStencilRef"); }
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState *pPipelineState) override { Unexpected("SetPipelineState"); }
  void STDMETHODCALLTYPE ResourceBarrier(UINT NumBarriers, const D3D12_RESOURCE_BARRIER *pBarriers) override { Unexpected("ResourceBarrier"); }
  void STDMETHODCALLTYPE ExecuteBundle(ID3D12GraphicsCommandList *pCommandList) override { Unexpected("ExecuteBundle"); }
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT NumDescriptorHeaps, ID3D12DescriptorHeap *const *ppDescriptorHeaps) override { Unexpected("SetDescriptorHeaps"); }
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature *pRootSignature) override { Unexpected("SetComputeRootSignature"); }
  // Compute and graphics root bindings are separate state in Direct3D 12, and FakeCommandList
  // overrides only compute ones. A graphics call made by mistake in a compute step therefore
  // stands out as unexpected instead of passing for a valid binding.
  void STDMETHODCALLTYPE SetGraphicsRootSignature(ID3D12RootSignature *pRootSignature) override { Unexpected("SetGraphicsRootSignature"); }
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT RootParameterIndex, D3D12_GPU_DESCRIPTOR_HANDLE BaseDescriptor) override { Unexpected("SetComputeRootDescriptorTable"); }
  void STDMETHODCALLTYPE SetGraphicsRootDescriptorTable(UINT RootParameterIndex, D3D12_GPU_DESCRIPTOR_HANDLE BaseDescriptor) override { Unexpected("SetGraphicsRootDescriptorTable"); }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT RootParameterIndex, UINT SrcData, UINT DestOffsetIn32BitValues) override { Unexpected("SetComputeRoot32BitConstant"); }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstant(UINT RootParameterIndex, UINT SrcData, UINT DestOffsetIn32BitValues) override { Unexpected("SetGraphicsRoot32BitConstant"); }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT RootParameterIndex, UINT Num32BitValuesToSet, const void *pSrcData, UINT DestOffsetIn32BitValues) override { Unexpected("SetComputeRoot32BitConstants"); }
  // pSrcData is not read, so the entry holds neither the values nor their count. To compare
  // constants, a test needs the compute form, which FakeCommandList overrides.
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstants(UINT RootParameterIndex, UINT Num32BitValuesToSet, const void *pSrcData, UINT DestOffsetIn32BitValues) override { Unexpected("SetGraphicsRoot32BitConstants"); }
  // Root views bind a GPU address directly, without a descriptor table. The fake list overrides
  // the table and constant bindings only, so a record step that moves to root views logs this call
  // and not the table binding the tests know.
  void STDMETHODCALLTYPE SetComputeRootConstantBufferView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override { Unexpected("SetComputeRootConstantBufferView"); }
  void STDMETHODCALLTYPE SetGraphicsRootConstantBufferView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override { Unexpected("SetGraphicsRootConstantBufferView"); }
  void STDMETHODCALLTYPE SetComputeRootShaderResourceView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override { Unexpected("SetComputeRootShaderResourceView"); }
  void STDMETHODCALLTYPE SetGraphicsRootShaderResourceView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override { Unexpected("SetGraphicsRootShaderResourceView"); }
  void STDMETHODCALLTYPE SetComputeRootUnorderedAccessView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override { Unexpected("SetComputeRootUnorderedAccessView"); }
  void STDMETHODCALLTYPE SetGraphicsRootUnorderedAccessView(UINT RootParameterIndex, D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) override { Unexpected("SetGraphicsRootUnorderedAccessView"); }
  void STDMETHODCALLTYPE IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW *pView) override { Unexpected("IASetIndexBuffer"); }
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT StartSlot, UINT NumViews, const D3D12_VERTEX_BUFFER_VIEW *pViews) override { Unexpected("IASetVertexBuffers"); }
  void STDMETHODCALLTYPE SOSetTargets(UINT StartSlot, UINT NumViews, const D3D12_STREAM_OUTPUT_BUFFER_VIEW *pViews) override { Unexpected("SOSetTargets"); }
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT NumRenderTargetDescriptors, const D3D12_CPU_DESCRIPTOR_HANDLE *pRenderTargetDescriptors, BOOL RTsSingleHandleToDescriptorRange, const D3D12_CPU_DESCRIPTOR_HANDLE *pDepthStencilDescriptor) override { Unexpected("OMSetRenderTargets"); }
  void STDMETHODCALLTYPE ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE DepthStencilView, D3D12_CLEAR_FLAGS ClearFlags, FLOAT Depth, UINT8 Stencil, UINT NumRects, const D3D12_RECT *pRects) override { Unexpected("ClearDepthStencilView"); }
  void STDMETHODCALLTYPE ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE RenderTargetView, const FLOAT ColorRGBA[ 4 ], UINT NumRects, const D3D12_RECT *pRects) override { Unexpected("ClearRenderTargetView"); }
  // Only the float clear is overridden, so an integer clear gives this one "unexpected" entry
  // whichever heap its CPU handle comes from.
  void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(D3D12_GPU_DESCRIPTOR_HANDLE ViewGPUHandleInCurrentHeap, D3D12_CPU_DESCRIPTOR_HANDLE ViewCPUHandle, ID3D12Resource *pResource, const UINT Values[ 4 ], UINT NumRects, const D3D12_RECT *pRects) override { Unexpected("ClearUnorderedAccessViewUint"); }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(D3D12_GPU_DESCRIPTOR_HANDLE ViewGPUHandleInCurrentHeap, D3D12_CPU_DESCRIPTOR_HANDLE ViewCPUHandle, ID3D12Resource *pResource, const FLOAT Values[ 4 ], UINT NumRects, const D3D12_RECT *pRects) override { Unexpected("ClearUnorderedAccessViewFloat"); }
  void STDMETHODCALLTYPE DiscardResource(ID3D12Resource *pResource, const D3D12_DISCARD_REGION *pRegion) override { Unexpected("DiscardResource"); }
  void STDMETHODCALLTYPE BeginQuery(ID3D12QueryHeap *pQueryHeap, D3D12_QUERY_TYPE Type, UINT Index) override { Unexpected("BeginQuery"); }
  void STDMETHODCALLTYPE EndQuery(ID3D12QueryHeap *pQueryHeap, D3D12_QUERY_TYPE Type, UINT Index) override { Unexpected("EndQuery"); }
  void STDMETHODCALLTYPE ResolveQueryData(ID3D12QueryHeap *pQueryHeap, D3D12_QUERY_TYPE Type, UINT StartIndex, UINT NumQueries, ID3D12Resource *pDestinationBuffer, UINT64 AlignedDestinationBufferOffset) override { Unexpected("ResolveQueryData"); }
  void STDMETHODCALLTYPE SetPredication(ID3D12Resource *pBuffer, UINT64 AlignedBufferOffset, D3D12_PREDICATION_OP Operation) override { Unexpected("SetPredication"); }
  // Markers and events also go into the one log shared by all objects. Debug annotations added to
  // a record step would put extra entries between the real calls and change any exact comparison
  // of the method sequence.
  void STDMETHODCALLTYPE SetMarker(UINT Metadata, const void *pData, UINT Size) override { Unexpected("SetMarker"); }
  void STDMETHODCALLTYPE BeginEvent(UINT Metadata, const void *pData, UINT Size) override { Unexpected("BeginEvent"); }
  void STDMETHODCALLTYPE EndEvent(void) override { Unexpected("EndEvent"); }
  // An indirect dispatch does not arrive as Dispatch: the log shows this name alone, without group
  // counts, as the argument buffer is not read.
  void STDMETHODCALLTYPE ExecuteIndirect(ID3D12CommandSignature *pCommandSignature, UINT MaxCommandCount, ID3D12Resource *pArgumentBuffer, UINT64 ArgumentBufferOffset, ID3D12Resource *pCountBuffer, UINT64 CountBufferOffset) override { Unexpected("ExecuteIndirect"); }
};

// Base for FakeResource, which overrides the description, GPU address, device and name. What
// remains here is CPU access and heap queries, so a fake resource has a shape and an address but
// no contents to read or write.
class StubResource : public ID3D12Resource {
 protected:
  virtual void Unexpected(const char* method) = 0;

 public:
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT *pDataSize, void *pData) override { Unexpected("GetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void *pData) override { Unexpected("SetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *pData) override { Unexpected("SetPrivateDataInterface"); return E_NOTIMPL; }
  // The failure result matters where code checks the result of naming. FakeResource overrides this
  // and has a name field, so of the fakes a resource is the one whose name a test can inspect.
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR Name) override { Unexpected("SetName"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void **ppvDevice) override { Unexpected("GetDevice"); return E_NOTIMPL; }
  // ppData is not written on this failure, so the pointer is usable only after a successful
  // result. Code that uploads or reads back through mapped memory can't run on the fake as it
  // stands.
  HRESULT STDMETHODCALLTYPE Map(UINT Subresource, const D3D12_RANGE *pReadRange, void **ppData) override { Unexpected("Map"); return E_NOTIMPL; }
  void STDMETHODCALLTYPE Unmap(UINT Subresource, const D3D12_RANGE *pWrittenRange) override { Unexpected("Unmap"); }
  // A zeroed description reads as D3D12_RESOURCE_DIMENSION_UNKNOWN with DXGI_FORMAT_UNKNOWN and a
  // width and height of 0, so a resource check would see an unusable resource. FakeResource
  // overrides this, and tests can alter its public desc.
  D3D12_RESOURCE_DESC * STDMETHODCALLTYPE GetDesc(D3D12_RESOURCE_DESC * RetVal) override { Unexpected("GetDesc"); *RetVal = {}; return RetVal; }
  // Zero is the null GPU address, which the real runtime also gives for textures. FakeResource
  // returns the address it was constructed with.
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress(void) override { Unexpected("GetGPUVirtualAddress"); return {}; }
  HRESULT STDMETHODCALLTYPE WriteToSubresource(UINT DstSubresource, const D3D12_BOX *pDstBox, const void *pSrcData, UINT SrcRowPitch, UINT SrcDepthPitch) override { Unexpected("WriteToSubresource"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadFromSubresource(void *pDstData, UINT DstRowPitch, UINT DstDepthPitch, UINT SrcSubresource, const D3D12_BOX *pSrcBox) override { Unexpected("ReadFromSubresource"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetHeapProperties(D3D12_HEAP_PROPERTIES *pHeapProperties, D3D12_HEAP_FLAGS *pHeapFlags) override { Unexpected("GetHeapProperties"); return E_NOTIMPL; }
};

// Base for FakeDescriptorHeap, which overrides the description, both start handles and the device
// query. Private data and naming fall through to the failures here.
class StubDescriptorHeap : public ID3D12DescriptorHeap {
 protected:
  virtual void Unexpected(const char* method) = 0;

 public:
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT *pDataSize, void *pData) override { Unexpected("GetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void *pData) override { Unexpected("SetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *pData) override { Unexpected("SetPrivateDataInterface"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR Name) override { Unexpected("SetName"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void **ppvDevice) override { Unexpected("GetDevice"); return E_NOTIMPL; }
  // All zeroes would describe a heap of type CBV_SRV_UAV with 0 descriptors and no flags, so it
  // would count as not shader-visible. A test of the shader-visible rule thus depends on the
  // override in FakeDescriptorHeap.
  D3D12_DESCRIPTOR_HEAP_DESC * STDMETHODCALLTYPE GetDesc(D3D12_DESCRIPTOR_HEAP_DESC * RetVal) override { Unexpected("GetDesc"); *RetVal = {}; return RetVal; }
  // A zero ptr is a null handle, and offsets added to it would give small addresses that belong to
  // no heap. The GPU form below behaves in the same way.
  D3D12_CPU_DESCRIPTOR_HANDLE * STDMETHODCALLTYPE GetCPUDescriptorHandleForHeapStart(D3D12_CPU_DESCRIPTOR_HANDLE * RetVal) override { Unexpected("GetCPUDescriptorHandleForHeapStart"); *RetVal = {}; return RetVal; }
  D3D12_GPU_DESCRIPTOR_HANDLE * STDMETHODCALLTYPE GetGPUDescriptorHandleForHeapStart(D3D12_GPU_DESCRIPTOR_HANDLE * RetVal) override { Unexpected("GetGPUDescriptorHandleForHeapStart"); *RetVal = {}; return RetVal; }
};

// ID3D12RootSignature adds no methods to ID3D12DeviceChild, so these five are the whole interface
// besides IUnknown. FakeRootSignature overrides GetDevice alone.
class StubRootSignature : public ID3D12RootSignature {
 protected:
  virtual void Unexpected(const char* method) = 0;

 public:
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT *pDataSize, void *pData) override { Unexpected("GetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void *pData) override { Unexpected("SetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *pData) override { Unexpected("SetPrivateDataInterface"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR Name) override { Unexpected("SetName"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void **ppvDevice) override { Unexpected("GetDevice"); return E_NOTIMPL; }
};

// Base for FakePipelineState, which overrides GetDevice and GetCachedBlob and leaves naming and
// private data to fail here.
class StubPipelineState : public ID3D12PipelineState {
 protected:
  virtual void Unexpected(const char* method) = 0;

 public:
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT *pDataSize, void *pData) override { Unexpected("GetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void *pData) override { Unexpected("SetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *pData) override { Unexpected("SetPrivateDataInterface"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR Name) override { Unexpected("SetName"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void **ppvDevice) override { Unexpected("GetDevice"); return E_NOTIMPL; }
  // ppBlob is not set on this path, so a caller must not release it after the failure. The
  // override in FakePipelineState lets code that saves compiled pipelines be tested.
  HRESULT STDMETHODCALLTYPE GetCachedBlob(ID3DBlob **ppBlob) override { Unexpected("GetCachedBlob"); return E_NOTIMPL; }
};

// Base for FakeCommandAllocator, which overrides GetDevice and Reset. Allocators are made by
// FakeDevice's own CreateCommandAllocator, and no command memory is modelled here.
class StubCommandAllocator : public ID3D12CommandAllocator {
 protected:
  virtual void Unexpected(const char* method) = 0;

 public:
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT *pDataSize, void *pData) override { Unexpected("GetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void *pData) override { Unexpected("SetPrivateData"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *pData) override { Unexpected("SetPrivateDataInterface"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR Name) override { Unexpected("SetName"); return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void **ppvDevice) override { Unexpected("GetDevice"); return E_NOTIMPL; }
  // The command list's stub reports the same name, and an entry holds no object, so "unexpected
  // Reset" alone would not tell which of the two was called. Both fakes override their Reset,
  // which keeps that entry out of the log.
  HRESULT STDMETHODCALLTYPE Reset(void) override { Unexpected("Reset"); return E_NOTIMPL; }
};

}  // namespace qvnfake
