// CreateComputePipelineCached: the one entry point of the process-wide compute pipeline-state
// cache (compute_pso_cache.h) for Direct3D 12. The cache is built on first use (thread-safe) and
// destroyed at process exit; it holds no GPU object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/pipeline_cache/compute_pso_cache.h"

struct ID3D12Device;
struct ID3D12PipelineState;
struct D3D12_COMPUTE_PIPELINE_STATE_DESC;

namespace qvn {

// E_INVALIDARG without a device. Without an output pointer, or with a description that already
// carries a CachedPSO, a plain CreateComputePipelineState with the description unchanged.
// Otherwise the cached creation: the result is that of the last CreateComputePipelineState.
// Every device and pipeline call runs inside the guarded call; one that raises counts as E_FAIL.
int32_t CreateComputePipelineCached(ID3D12Device* device, const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                    const void* root_signature_bytes, size_t root_signature_size,
                                    ID3D12PipelineState** pipeline);

// The same against a given cache (the process-wide one above; tests pass their own).
int32_t CreateComputePipelineWithCache(ComputePsoCache& cache, ID3D12Device* device,
                                       const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                       const void* root_signature_bytes, size_t root_signature_size,
                                       ID3D12PipelineState** pipeline);

// The process-wide cache (built on first use).
ComputePsoCache& ProcessComputePsoCache();

}  // namespace qvn
