// MaterialLabHelper: the optional image stage after a private pass. Copies the pass's FP16
// result through the run-time compiled program MaterialLab (depth-aware surface diffusion, micro
// sheen, micro contact, highlight roll-off, saturation, soft range guard) into an FP16
// destination; a neutral profile is an exact copy. The depth guide is optional: without it the
// sheen and contact terms are off and the blur is purely spatial.
//
// The helper pattern: construct; Initialize once (a second call on a ready helper fails with
// 0x800704DF, "Initialize called more than once"); record into a caller's direct or compute list
// (before Initialize 0x80070015, "Record before Initialize"); release. The caller holds the source
// and the depth in NON_PIXEL_SHADER_RESOURCE and the destination in UNORDERED_ACCESS; no
// transition is recorded. Recording leaves the helper's pipeline, root signature and heap set on
// the list. The helper never logs and takes no lock; its owner quotes status(). Windows only.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

#include "gpu/material_lab/material_lab_constants.h"

namespace qvn {

constexpr const char kMaterialLabSourceName[] = "fp16-material-lab.hlsl";
constexpr const char kMaterialLabEntryPoint[] = "MaterialLab";
constexpr const char kMaterialLabRootSignatureMacro[] = "MATERIAL_LAB_ROOT_SIGNATURE";

// Root parameter 0: the table {SRV t0, SRV t1, UAV u0}; parameter 1: the constants at b0.
constexpr UINT kMaterialLabRootTable = 0;
constexpr UINT kMaterialLabRootConstants = 1;
constexpr UINT kMaterialLabDescriptorCount = 3;

class MaterialLabHelper {
 public:
  MaterialLabHelper();
  MaterialLabHelper(const MaterialLabHelper&) = delete;
  MaterialLabHelper& operator=(const MaterialLabHelper&) = delete;
  ~MaterialLabHelper();

  // Source and destination: same-size R16G16B16A16_FLOAT textures (the destination with unordered
  // access); depth may be null, else a same-size texture of a format DepthGuideViewFormat reads.
  HRESULT Initialize(ID3D12Device* device, ID3D12Resource* source, ID3D12Resource* depth,
                     ID3D12Resource* destination);
  // One dispatch over the whole extent, then a UAV barrier on the destination.
  HRESULT Record(ID3D12GraphicsCommandList* command_list, const MaterialLabParameters& parameters);
  // Releases the pipeline, root signature, heap, destination, depth, source and device; clears
  // the table, the extent and the depth view format; the status text stays.
  void Release();

  const char* status() const { return status_; }
  bool ready() const { return pipeline_ != nullptr; }
  bool has_depth() const { return depth_ != nullptr; }
  uint32_t depth_view_format() const { return depth_view_format_; }
  ID3D12DescriptorHeap* descriptor_heap() const { return descriptor_heap_; }
  ID3D12RootSignature* root_signature() const { return root_signature_; }
  ID3D12PipelineState* pipeline() const { return pipeline_; }
  D3D12_GPU_DESCRIPTOR_HANDLE table() const { return table_; }

 private:
  HRESULT Fail(const char* stage, HRESULT code);

  ID3D12Device* device_;
  ID3D12Resource* source_;
  ID3D12Resource* depth_;
  ID3D12Resource* destination_;
  ID3D12DescriptorHeap* descriptor_heap_;
  ID3D12RootSignature* root_signature_;
  ID3D12PipelineState* pipeline_;
  D3D12_GPU_DESCRIPTOR_HANDLE table_;
  uint32_t width_, height_;
  uint32_t depth_view_format_;  // 0 without depth
  char status_[512];
};

}  // namespace qvn
