/*
 * Connects the cache to a Direct3D 12 device. The entry points turn a pipeline description into a
 * cache key and a creator object, then leave it to CreateWith whether the device is given a stored
 * blob. The creator turns a query or creation that GuardedInvoke reports as failed into an error
 * code, or false for the LUID, so the cache's algorithm deals only with return values. Requests
 * that cannot use the cache go straight to the device.
 */
#include "gpu/pipeline_cache/compute_pso_cache_d3d12.h"

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);

// The device side of one cached creation; every call is guarded.
class D3D12PsoCreator final : public PsoCreator {
 public:
  // The device is held without AddRef and the description is copied shallowly, so the device and
  // the arrays the description points to must outlive this object. It is built on the stack for a
  // single creation.
  D3D12PsoCreator(ID3D12Device* device, const D3D12_COMPUTE_PIPELINE_STATE_DESC& desc) : device_(device), desc_(desc) {}

  bool AdapterLuid(uint32_t* low, int32_t* high) override {
    LUID luid{};
    if (!GuardedInvoke([&] { device_->GetAdapterLuid(&luid); })) return false;
    *low = luid.LowPart;
    *high = luid.HighPart;
    return true;
  }

  int32_t Create(const void* cached_blob, size_t cached_size, void** pipeline) override {
    // CreateWith may call this twice, first with a stored blob and then with none, so the blob is
    // set in a local copy and desc_ keeps its empty CachedPSO.
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc = desc_;
    desc.CachedPSO.pCachedBlob = cached_blob;
    desc.CachedPSO.CachedBlobSizeInBytes = cached_size;
    void* created = nullptr;
    HRESULT hr = kEFail;
    if (!GuardedInvoke([&] { hr = device_->CreateComputePipelineState(&desc, IID_ID3D12PipelineState, &created); })) {
      // A pipeline stored before the call raised is released.
      if (created != nullptr) ReleasePipeline(created);
      return kEFail;
    }
    if (FAILED(hr)) {
      if (created != nullptr) ReleasePipeline(created);
      return hr;
    }
    *pipeline = created;
    return hr;
  }

  int32_t GetCachedBlob(void* pipeline, const void** data, size_t* size, void** blob) override {
    ID3DBlob* cached = nullptr;
    HRESULT hr = kEFail;
    if (!GuardedInvoke([&] { hr = static_cast<ID3D12PipelineState*>(pipeline)->GetCachedBlob(&cached); })) {
      if (cached != nullptr) ReleaseBlob(cached);
      return kEFail;
    }
    if (FAILED(hr) || cached == nullptr) {
      if (cached != nullptr) ReleaseBlob(cached);
      // Success without a blob is reported as kEFail, so a non-negative result comes with a handle
      // to release.
      return FAILED(hr) ? hr : kEFail;
    }
    const void* pointer = nullptr;
    SIZE_T bytes = 0;
    if (!GuardedInvoke([&] {
          pointer = cached->GetBufferPointer();
          bytes = cached->GetBufferSize();
        })) {
      ReleaseBlob(cached);
      return kEFail;
    }
    *data = pointer;
    *size = bytes;
    *blob = cached;
    return 0;
  }

  void ReleaseBlob(void* blob) override {
    GuardedInvoke([&] { static_cast<ID3DBlob*>(blob)->Release(); });
  }
  void ReleasePipeline(void* pipeline) override {
    GuardedInvoke([&] { static_cast<ID3D12PipelineState*>(pipeline)->Release(); });
  }

 private:
  ID3D12Device* device_;
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc_;
};

}  // namespace

ComputePsoCache& ProcessComputePsoCache() {
  // Built on first use under the C++ runtime's one-time initialisation; destroyed at exit.
  static ComputePsoCache cache;
  return cache;
}

int32_t CreateComputePipelineWithCache(ComputePsoCache& cache, ID3D12Device* device,
                                       const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                       const void* root_signature_bytes, size_t root_signature_size,
                                       ID3D12PipelineState** pipeline) {
  if (device == nullptr) return kPsoInvalidArg;
  // A null output, a null description or a CachedPSO supplied by the caller bypasses the cache. A
  // null output is passed on as null, which Direct3D 12 takes as a request to validate the
  // description without creating a pipeline.
  if (pipeline == nullptr || desc == nullptr || desc->CachedPSO.pCachedBlob != nullptr ||
      desc->CachedPSO.CachedBlobSizeInBytes != 0) {
    HRESULT hr = kEFail;
    void* created = nullptr;
    void** out = pipeline != nullptr ? &created : nullptr;
    if (!GuardedInvoke([&] { hr = device->CreateComputePipelineState(desc, IID_ID3D12PipelineState, out); })) {
      hr = kEFail;
    }
    if (pipeline != nullptr) *pipeline = static_cast<ID3D12PipelineState*>(created);
    return hr;
  }
  *pipeline = nullptr;
  D3D12PsoCreator creator(device, *desc);
  // The LUID fields keep their defaults here because CreateWith fills them from the creator.
  ComputePsoKey key;
  key.node_mask = desc->NodeMask;
  key.flags = static_cast<uint32_t>(desc->Flags);
  key.shader = desc->CS.pShaderBytecode;
  key.shader_size = desc->CS.BytecodeLength;
  // The key does not look at desc->pRootSignature, so these bytes must be the serialised form of
  // that same root signature; otherwise different pipelines could share a key. Null or zero-length
  // bytes fail the limits check, and the pipeline is then created without the cache.
  key.root_signature = root_signature_bytes;
  key.root_signature_size = root_signature_size;
  void* created = nullptr;
  const int32_t hr = cache.CreateWith(creator, key, &created);
  *pipeline = static_cast<ID3D12PipelineState*>(created);
  return hr;
}

int32_t CreateComputePipelineCached(ID3D12Device* device, const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                    const void* root_signature_bytes, size_t root_signature_size,
                                    ID3D12PipelineState** pipeline) {
  return CreateComputePipelineWithCache(ProcessComputePsoCache(), device, desc, root_signature_bytes,
                                        root_signature_size, pipeline);
}

}  // namespace qvn
