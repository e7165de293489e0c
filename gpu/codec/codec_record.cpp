/*
 * Records one compute dispatch of a codec shader into a command list that the caller owns. Three
 * entry points differ in the constant block they fill and in the signature, heap and tables they
 * take from CodecRecordContext, and each ends in RecordCodecProgram, which does the binding. That
 * function checks its arguments before touching the list and runs the D3D12 calls under a fault
 * guard, so a raising call comes back as a result with its stage name. No submission or resource
 * barrier happens here.
 */
#include "gpu/codec/codec_record.h"

#include "gpu/codec/codec_root_signatures.h"
#include "platform/seh/seh_support.h"

namespace qvn {

const char kStageDispatchArguments[] = "codec dispatch arguments";

// The previous bindings of the list are not put back: pipeline, root signature and heap stay set
// after the return, so whoever records next must bind their own.
CodecRecordResult RecordCodecProgram(ID3D12GraphicsCommandList* list, ID3D12PipelineState* pipeline,
                                     ID3D12RootSignature* root_signature, ID3D12DescriptorHeap* heap,
                                     D3D12_GPU_DESCRIPTOR_HANDLE srv_table, D3D12_GPU_DESCRIPTOR_HANDLE uav_table,
                                     const CodecConstants& constants, uint32_t constant_count, uint32_t width,
                                     uint32_t height) {
  CodecRecordResult out;
  // The count is only checked to be one of the two known values, not against root_signature. The
  // caller must pair them, since writing 23 values under the 17-value signature would run past its
  // constants.
  if (!list || !pipeline || !root_signature || !heap || srv_table.ptr == 0 || uav_table.ptr == 0 ||
      (constant_count != kCodecConstantCount && constant_count != kCleanVelmConstantCount)) {
    out.result = E_INVALIDARG;
    out.stage = kStageDispatchArguments;
    return out;
  }
  // Declared outside the lambda and set before the calls it names, so after a fault it still tells
  // how far recording got. A fault in either table call reports the same stage.
  const char* stage = nullptr;
  SehFault fault;
  const bool completed = GuardedInvoke(
      [&] {
        stage = "SetPipelineState";
        list->SetPipelineState(pipeline);
        stage = "SetComputeRootSignature";
        // This has to precede the tables and constants, because changing the compute root
        // signature drops the root arguments bound before it.
        list->SetComputeRootSignature(root_signature);
        stage = "SetDescriptorHeaps";
        ID3D12DescriptorHeap* heaps[1] = {heap};
        // The call replaces the heaps bound on the list, and both table handles must point into
        // this one.
        list->SetDescriptorHeaps(1, heaps);
        stage = "SetComputeRootDescriptorTable";
        list->SetComputeRootDescriptorTable(kCodecRootSrvTable, srv_table);
        list->SetComputeRootDescriptorTable(kCodecRootUavTable, uav_table);
        stage = "SetComputeRoot32BitConstants";
        list->SetComputeRoot32BitConstants(kCodecRootConstants, constant_count, &constants, 0);
        stage = "Dispatch";
        list->Dispatch(CodecGroupCount(width), CodecGroupCount(height), 1);
      },
      &fault);
  // Commands recorded before the fault stay in the list; nothing is rolled back.
  if (!completed) {
    out.result = E_FAIL;
    out.stage = stage;
    out.fault_code = fault.code;
  }
  return out;
}

// The kind selects only the constant layout, and a value other than kEncode gets the decode
// layout. The pipeline is passed separately and has to match the kind.
CodecRecordResult RecordCodecDispatch(const CodecRecordContext& codec, ID3D12GraphicsCommandList* list,
                                      CodecDispatchKind kind, ID3D12PipelineState* pipeline,
                                      D3D12_GPU_DESCRIPTOR_HANDLE srv_table, D3D12_GPU_DESCRIPTOR_HANDLE uav_table,
                                      const CodecDispatchValues& values, uint32_t dispatch_width,
                                      uint32_t dispatch_height, ID3D12DescriptorHeap* heap) {
  const CodecConstants constants = kind == CodecDispatchKind::kEncode ? FillEncodeConstants(codec.extents, values)
                                                                      : FillDecodeConstants(codec.extents, values);
  return RecordCodecProgram(list, pipeline, codec.root_signature, heap ? heap : codec.main_heap, srv_table,
                            uav_table, constants, kCodecConstantCount, dispatch_width, dispatch_height);
}

CodecRecordResult RecordCleanVelmDispatch(const CodecRecordContext& codec, ID3D12GraphicsCommandList* list,
                                          ID3D12PipelineState* pipeline, const CodecDispatchValues& values,
                                          const CleanVelmValues& clean_velm, uint32_t dispatch_width,
                                          uint32_t dispatch_height, D3D12_GPU_DESCRIPTOR_HANDLE srv_table,
                                          D3D12_GPU_DESCRIPTOR_HANDLE uav_table, ID3D12DescriptorHeap* heap) {
  const CodecConstants constants = FillCleanVelmConstants(codec.extents, values, clean_velm);
  // Each table falls back on its own, so a caller may override just one. If the default is null as
  // well, RecordCodecProgram rejects the dispatch.
  if (srv_table.ptr == 0) srv_table = codec.decode_srv_table;
  if (uav_table.ptr == 0) uav_table = codec.decode_uav_table;
  return RecordCodecProgram(list, pipeline, codec.clean_velm_root_signature, heap ? heap : codec.main_heap,
                            srv_table, uav_table, constants, kCleanVelmConstantCount, dispatch_width,
                            dispatch_height);
}

// There are no fallbacks here: a missing bridge pipeline, heap or table ends in E_INVALIDARG with
// nothing recorded.
CodecRecordResult RecordStableBridgeDispatch(const CodecRecordContext& codec, ID3D12GraphicsCommandList* list,
                                             const BridgeDispatchValues& values) {
  const CodecConstants constants = FillBridgeConstants(codec.extents, values);
  return RecordCodecProgram(list, codec.bridge_pipeline, codec.root_signature, codec.bridge_heap,
                            codec.bridge_srv_table, codec.bridge_uav_table, constants, kCodecConstantCount,
                            codec.extents.work_width, codec.extents.work_height);
}

}  // namespace qvn
