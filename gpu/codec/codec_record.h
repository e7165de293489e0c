// The codec's three record steps: fill the constant block, bind and dispatch one codec program
// into a caller's command list. The callers (the codec's encode and decode operations) have
// validated everything before; a command-list call that raises stops the step and reports the
// stage it was in. Windows only (D3D12 types).
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

#include "gpu/codec/codec_constants.h"

namespace qvn {

// What the codec holds for recording.
struct CodecRecordContext {
  ID3D12RootSignature* root_signature = nullptr;             // the 17-value signature
  ID3D12RootSignature* clean_velm_root_signature = nullptr;  // the 23-value signature
  ID3D12DescriptorHeap* main_heap = nullptr;
  D3D12_GPU_DESCRIPTOR_HANDLE decode_srv_table{};  // the Clean Velm decode's default tables
  D3D12_GPU_DESCRIPTOR_HANDLE decode_uav_table{};
  ID3D12PipelineState* bridge_pipeline = nullptr;
  ID3D12DescriptorHeap* bridge_heap = nullptr;
  D3D12_GPU_DESCRIPTOR_HANDLE bridge_srv_table{};
  D3D12_GPU_DESCRIPTOR_HANDLE bridge_uav_table{};
  CodecExtents extents;
};

enum class CodecDispatchKind : uint32_t { kEncode = 0, kDecode = 1 };

struct CodecRecordResult {
  HRESULT result = S_OK;
  const char* stage = nullptr;  // null on success
  uint32_t fault_code = 0;      // the exception code when a call raised
};

// Stage texts.
extern const char kStageDispatchArguments[];  // "codec dispatch arguments"

// Steps 1 to 5 of one dispatch: SetPipelineState, SetComputeRootSignature, SetDescriptorHeaps
// (one heap), the SRV and UAV tables (parameters 0 and 1), the first constant_count values of
// the block (parameter 2, offset 0), Dispatch(ceil(width / 16), ceil(height / 16), 1). Null
// objects, null tables or a count other than 17 or 23 record nothing (E_INVALIDARG,
// "codec dispatch arguments").
CodecRecordResult RecordCodecProgram(ID3D12GraphicsCommandList* list, ID3D12PipelineState* pipeline,
                                     ID3D12RootSignature* root_signature, ID3D12DescriptorHeap* heap,
                                     D3D12_GPU_DESCRIPTOR_HANDLE srv_table, D3D12_GPU_DESCRIPTOR_HANDLE uav_table,
                                     const CodecConstants& constants, uint32_t constant_count, uint32_t width,
                                     uint32_t height);

// The proxy-encode (kEncode) or proxy-decode (kDecode) program with 17 values; the heap given,
// else the codec's main heap.
CodecRecordResult RecordCodecDispatch(const CodecRecordContext& codec, ID3D12GraphicsCommandList* list,
                                      CodecDispatchKind kind, ID3D12PipelineState* pipeline,
                                      D3D12_GPU_DESCRIPTOR_HANDLE srv_table, D3D12_GPU_DESCRIPTOR_HANDLE uav_table,
                                      const CodecDispatchValues& values, uint32_t dispatch_width,
                                      uint32_t dispatch_height, ID3D12DescriptorHeap* heap);

// The Clean Velm decode with 23 values (clean_velm already clamped); null tables stand for the
// decode tables.
CodecRecordResult RecordCleanVelmDispatch(const CodecRecordContext& codec, ID3D12GraphicsCommandList* list,
                                          ID3D12PipelineState* pipeline, const CodecDispatchValues& values,
                                          const CleanVelmValues& clean_velm, uint32_t dispatch_width,
                                          uint32_t dispatch_height, D3D12_GPU_DESCRIPTOR_HANDLE srv_table,
                                          D3D12_GPU_DESCRIPTOR_HANDLE uav_table, ID3D12DescriptorHeap* heap);

// The stable bridge with 17 values over the work extent, on the bridge heap and tables.
CodecRecordResult RecordStableBridgeDispatch(const CodecRecordContext& codec, ID3D12GraphicsCommandList* list,
                                             const BridgeDispatchValues& values);

}  // namespace qvn
