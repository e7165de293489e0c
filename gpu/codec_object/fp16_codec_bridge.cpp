// The codec's stable inter-pass bridge: the one-time reservation with its pipeline, the lazily
// created bridge texture and heap, and the recording of one bridge between two neural passes.
// Every call into the command list and the device runs inside the guarded call; every refusal
// comes before the first recorded command and hands the caller's own input back.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_record.h"
#include "gpu/codec_object/codec_inputs.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/codec_views.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/pipeline_cache/compute_pso_cache_d3d12.h"
#include "gpu/resource_checks/resource_checks.h"
#include "gpu/shader_build/shader_compiler.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
constexpr D3D12_RESOURCE_STATES kShaderRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;  // 64
constexpr D3D12_RESOURCE_STATES kUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;            // 8
constexpr D3D12_RESOURCE_STATES kCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;                // 2048
constexpr D3D12_RESOURCE_STATES kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;                    // 1024

constexpr const char kBridgeOutputsStage[] = "stable inter-pass bridge outputs";
constexpr const char kBridgeConstantsStage[] = "stable inter-pass bridge constants";
constexpr const char kBridgeEdgeGuardStage[] = "stable inter-pass edge guard";
constexpr const char kBridgeUnavailableStage[] = "stable inter-pass bridge unavailable";
constexpr const char kBridgeArgumentsStage[] = "stable inter-pass bridge arguments";
constexpr const char kBridgeListTypeStage[] = "stable inter-pass command-list type";
constexpr const char kBridgeListDeviceStage[] = "stable inter-pass command-list device";
constexpr const char kBridgeDeviceIdentityStage[] = "stable inter-pass device identity";
constexpr const char kBridgeTextureStage[] = "create stable inter-pass bridge";
constexpr const char kBridgeHeapStage[] = "create stable inter-pass descriptor heap";
constexpr wchar_t kBridgeTextureName[] = L"Quorvane stable inter-pass bridge";

using codec_views::ReadDesc;
using codec_views::ReleaseRef;
using codec_views::Transition;
using codec_views::UavBarrier;

// Finite and within 0 to 1 (a NaN fails both comparisons).
bool UnitValue(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

}  // namespace

HRESULT Fp16Codec::PrepareStableBridge(uint64_t budget, uint64_t* bytes) {
  if (bytes == nullptr) return E_POINTER;
  *bytes = 0;
  if (bridge_prepared_) return S_FALSE;
  if (!IsReady() || device_ == nullptr) return Fail(kBridgePrepareStage, kCodecNotSupported);

  // The bridge texture has exactly Output's description.
  D3D12_RESOURCE_DESC desc;
  if (!ReadDesc(output_, &desc)) return Fail(kBridgePrepareStage, kEFail);
  ID3D12Device* device = device_;
  D3D12_RESOURCE_ALLOCATION_INFO info{};
  if (!GuardedInvoke([&] { device->GetResourceAllocationInfo(&info, 0, 1, &desc); })) {
    return Fail(kBridgePrepareStage, kEFail);
  }
  if (info.SizeInBytes == UINT64_MAX || info.SizeInBytes > budget) return Fail(kBridgePrepareStage, E_OUTOFMEMORY);

  if (bridge_pipeline_ == nullptr) {
    if (bridge_attempted_) return Fail(kBridgePipelineStage, kEFail);
    bridge_attempted_ = true;
    CodecProgramBytes program{};
    const char* failure = nullptr;
    HRESULT hr = AcquireStableBridgeProgram(&program, &failure);
    if (FAILED(hr)) {
      std::snprintf(status_, sizeof(status_), "%s", failure != nullptr ? failure : "");
      return hr;
    }
    size_t root_size = 0;
    const uint8_t* root_bytes = codec_inputs::CodecRootSignature(&root_size);
    D3D12_COMPUTE_PIPELINE_STATE_DESC pipeline{};
    pipeline.pRootSignature = root_signature_;
    pipeline.CS.pShaderBytecode = program.data;
    pipeline.CS.BytecodeLength = program.size;
    hr = CreateComputePipelineCached(device, &pipeline, root_bytes, root_size, &bridge_pipeline_);
    if (SUCCEEDED(hr) && bridge_pipeline_ == nullptr) hr = kEFail;
    if (FAILED(hr)) {
      ReleaseRef(&bridge_pipeline_);
      return Fail(kBridgePipelineStage, hr);
    }
  }
  bridge_prepared_ = true;
  *bytes = info.SizeInBytes;
  return S_OK;
}

HRESULT Fp16Codec::EnsureStableBridgeResources() {
  if (bridge_texture_ != nullptr && bridge_heap_ != nullptr && bridge_srv_table_.ptr != 0 &&
      bridge_uav_table_.ptr != 0) {
    return S_OK;
  }
  // Checked before the objects: a codec that was never prepared has no bridge pipeline either.
  if (!bridge_prepared_) return E_ACCESSDENIED;
  if (bridge_pipeline_ == nullptr || device_ == nullptr || output_ == nullptr || color_ == nullptr ||
      exposure_cache_ == nullptr) {
    return kCodecNotSupported;
  }
  // What a failed earlier attempt may have left goes first.
  ReleaseRef(&bridge_heap_);
  ReleaseRef(&bridge_texture_);
  bridge_srv_table_ = bridge_uav_table_ = {};

  ID3D12Device* device = device_;
  D3D12_RESOURCE_DESC desc;
  if (!ReadDesc(output_, &desc)) return Fail(kBridgeTextureStage, kEFail);
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap.CreationNodeMask = 1;
  heap.VisibleNodeMask = 1;
  HRESULT hr = kEFail;
  void* created = nullptr;
  if (!GuardedInvoke([&] {
        hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, kShaderRead, nullptr,
                                             IID_ID3D12Resource, &created);
      })) {
    hr = kEFail;
  }
  ID3D12Resource* texture = static_cast<ID3D12Resource*>(created);
  if (FAILED(hr) || texture == nullptr) {
    ReleaseRef(&texture);
    return Fail(kBridgeTextureStage, FAILED(hr) ? hr : kEFail);
  }
  GuardedInvoke([&] { texture->SetName(kBridgeTextureName); });

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = 5;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  created = nullptr;
  if (!GuardedInvoke([&] { hr = device->CreateDescriptorHeap(&heap_desc, IID_ID3D12DescriptorHeap, &created); })) {
    hr = kEFail;
  }
  ID3D12DescriptorHeap* descriptors = static_cast<ID3D12DescriptorHeap*>(created);
  if (FAILED(hr) || descriptors == nullptr) {
    ReleaseRef(&descriptors);
    ReleaseRef(&texture);
    return Fail(kBridgeHeapStage, FAILED(hr) ? hr : kEFail);
  }

  // The five views, written afresh (a descriptor copy may only read a CPU-only heap): Output as
  // Source (t0), Color as filler (t1) and as Proxy (t2), the exposure cache as filler (t3), and
  // the bridge texture as Destination (u0).
  D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  UINT step = 0;
  ID3D12Resource* output = output_;
  ID3D12Resource* color = color_;
  ID3D12Resource* exposure = exposure_cache_;
  const bool written = GuardedInvoke([&] {
    using namespace codec_views;
    descriptors->GetCPUDescriptorHandleForHeapStart(&cpu);
    descriptors->GetGPUDescriptorHandleForHeapStart(&gpu);
    step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    WriteTextureSrv(device, output, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 0, step));
    WriteTextureSrv(device, color, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 1, step));
    WriteTextureSrv(device, color, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 2, step));
    WriteExposureSrv(device, exposure, Slot(cpu, 3, step));
    WriteTextureUav(device, texture, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 4, step));
  });
  if (!written || gpu.ptr == 0) {
    ReleaseRef(&descriptors);
    ReleaseRef(&texture);
    return Fail(kBridgeDescriptorsStage, kEFail);
  }
  bridge_texture_ = texture;
  bridge_heap_ = descriptors;
  bridge_srv_table_ = gpu;
  bridge_uav_table_ = gpu;
  bridge_uav_table_.ptr += static_cast<UINT64>(4) * step;
  bridge_state_ = kShaderRead;
  return S_OK;
}

HRESULT Fp16Codec::RecordStableBridge(ID3D12GraphicsCommandList* list, ID3D12Resource* encoded_input,
                                      ID3D12Resource* pass_result, uint32_t* pass_state, float strength,
                                      float detail, float edge_guard, ID3D12Resource** out_resource,
                                      uint32_t** out_state) {
  // 1.-2. The caller's own input is the answer of every early return.
  if (out_resource == nullptr || out_state == nullptr) return E_POINTER;
  *out_resource = pass_result;
  *out_state = pass_state;
  if (pass_result == nullptr || pass_state == nullptr) return Fail(kBridgeOutputsStage, E_INVALIDARG);
  // 3.-4. The constants.
  if (!UnitValue(strength)) return Fail(kBridgeConstantsStage, E_INVALIDARG);
  if (strength == 0.0f) return S_FALSE;
  if (!UnitValue(detail)) return Fail(kBridgeConstantsStage, E_INVALIDARG);
  if (!UnitValue(edge_guard)) return Fail(kBridgeEdgeGuardStage, E_INVALIDARG);
  // 5. No bridge: a status only.
  if (!IsReady() || bridge_pipeline_ == nullptr) {
    Fail(kBridgeUnavailableStage, kCodecNotSupported);
    return S_FALSE;
  }
  // 6. The arguments.
  const uint32_t state = *pass_state;
  bool valid = list != nullptr && encoded_input == color_ && encoded_input != pass_result && pass_result != output_ &&
               pass_result != bridge_texture_ && (state == kUnordered || state == kShaderRead);
  if (valid) {
    D3D12_RESOURCE_DESC desc, output_desc;
    valid = ReadDesc(pass_result, &desc) && ReadDesc(output_, &output_desc) && ResourceDescsEqual(desc, output_desc) &&
            CheckDeviceIdentity(pass_result, device_) == S_OK;
  }
  if (!valid) return Fail(kBridgeArgumentsStage, E_INVALIDARG);
  // 7. The list: DIRECT or COMPUTE, of the codec's device.
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); }) ||
      (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE)) {
    return Fail(kBridgeListTypeStage, E_INVALIDARG);
  }
  HRESULT hr = kEFail;
  void* obtained = nullptr;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &obtained); })) hr = kEFail;
  if (FAILED(hr)) return Fail(kBridgeListDeviceStage, hr);
  if (obtained == nullptr) return Fail(kBridgeListDeviceStage, E_INVALIDARG);
  ID3D12Device* list_device = static_cast<ID3D12Device*>(obtained);
  GuardedInvoke([&] { list_device->Release(); });
  if (list_device != device_) return Fail(kBridgeDeviceIdentityStage, E_INVALIDARG);
  // 8. The texture and heap, on first use.
  hr = EnsureStableBridgeResources();
  if (FAILED(hr)) return hr;

  // 9. The pass result into Output (the program's Source), the bridge texture writable.
  CodecBarrier to_copy[3];
  unsigned n = 0;
  if (state == kUnordered) to_copy[n++] = UavBarrier(pass_result);
  to_copy[n++] = Transition(pass_result, static_cast<D3D12_RESOURCE_STATES>(state), kCopySource);
  to_copy[n++] = Transition(output_, kUnordered, kCopyDest);
  hr = RecordBarriers(list, to_copy, n);
  if (FAILED(hr)) return hr;
  ID3D12Resource* output = output_;
  if (!GuardedInvoke([&] { list->CopyResource(output, pass_result); })) {
    // The pass result back in the state its owner tracks and Output writable, as every other
    // recording of the codec expects it (the status names the copy).
    const CodecBarrier back[2] = {Transition(pass_result, kCopySource, static_cast<D3D12_RESOURCE_STATES>(state)),
                                  Transition(output_, kCopyDest, kUnordered)};
    RecordBarriers(list, back, 2);
    return Fail(kRecordCopyStage, kEFail);
  }
  CodecBarrier to_dispatch[3];
  n = 0;
  to_dispatch[n++] = Transition(pass_result, kCopySource, kShaderRead);
  to_dispatch[n++] = Transition(output_, kCopyDest, kShaderRead);
  // The caller may have left the texture in another state through the returned pointer; one
  // already writable needs no transition.
  if (bridge_state_ != kUnordered) {
    to_dispatch[n++] = Transition(bridge_texture_, static_cast<D3D12_RESOURCE_STATES>(bridge_state_), kUnordered);
  }
  hr = RecordBarriers(list, to_dispatch, n);
  if (FAILED(hr)) return hr;
  *pass_state = kShaderRead;
  bridge_state_ = kUnordered;

  // 10. The program over the work extent.
  BridgeDispatchValues values;
  values.hdr = bridge_hdr_;
  values.source_encoding = bridge_source_encoding_;
  values.diffuse_white = bridge_diffuse_white_;
  values.correction_domain = bridge_correction_domain_;
  values.strength = strength;
  values.detail = detail;
  values.edge_guard = edge_guard;
  const CodecRecordResult dispatched = RecordStableBridgeDispatch(MakeRecordContext(), list, values);
  if (FAILED(dispatched.result)) {
    // Output writable again; the pass result and the bridge texture stay where they are tracked.
    const CodecBarrier back = Transition(output_, kShaderRead, kUnordered);
    RecordBarriers(list, &back, 1);
    return Fail(dispatched.stage, dispatched.result);
  }

  // 11. The bridge readable, Output writable again.
  const CodecBarrier done[3] = {UavBarrier(bridge_texture_), Transition(bridge_texture_, kUnordered, kShaderRead),
                                Transition(output_, kShaderRead, kUnordered)};
  hr = RecordBarriers(list, done, 3);
  if (FAILED(hr)) return hr;
  bridge_state_ = kShaderRead;
  // 12.
  *out_resource = bridge_texture_;
  *out_state = &bridge_state_;
  return S_OK;
}

}  // namespace qvn
