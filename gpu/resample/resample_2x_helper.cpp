/*
 * Builds and records one compute dispatch that resamples a whole FP16 texture into another,
 * halving or doubling both dimensions. The two public Initialize calls share one routine that
 * checks the textures and device, compiles the program, fills a two-slot descriptor heap and, at
 * the end, takes references and stores the extents. The two public Record calls pack those extents
 * into root constants and share one routine that checks the list and emits the commands. A
 * non-null pipeline_ marks a ready helper, so a failed Initialize has to leave it null.
 */
#include "gpu/resample/resample_2x_helper.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/resource_checks/resource_checks.h"
#include "gpu/shader_build/shader_compiler.h"
#include "gpu/shaders/helper_shader_sources.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
constexpr size_t kStatusSize = 512;

// One plain FP16 Texture2D; the flag rule is the caller's.
bool IsPlainFp16Texture(const D3D12_RESOURCE_DESC& d) {
  // The width field has 64 bits; the last test bounds it so that Initialize can narrow it to
  // uint32_t without losing any.
  return d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.DepthOrArraySize == 1 && d.MipLevels == 1 &&
         d.Format == DXGI_FORMAT_R16G16B16A16_FLOAT && d.SampleDesc.Count == 1 && d.Width <= 0xFFFFFFFFull;
}

// Support1 with Texture2D and shader load, Support2 with typed UAV stores.
HRESULT CheckResampleFormatSupport(ID3D12Device* device) {
  D3D12_FEATURE_DATA_FORMAT_SUPPORT data{};
  data.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &data, sizeof(data)); })) {
    return kEFail;
  }
  if (FAILED(hr)) return hr;
  constexpr uint32_t kNeed1 = uint32_t(D3D12_FORMAT_SUPPORT1_TEXTURE2D) | uint32_t(D3D12_FORMAT_SUPPORT1_SHADER_LOAD);
  constexpr uint32_t kNeed2 = uint32_t(D3D12_FORMAT_SUPPORT2_UAV_TYPED_STORE);
  if ((uint32_t(data.Support1) & kNeed1) != kNeed1 || (uint32_t(data.Support2) & kNeed2) != kNeed2) {
    return kDxgiErrorUnsupported;
  }
  return S_OK;
}

// Tests the exponent bits, which are all ones for infinity and NaN. 1.0f is 0x3F800000 and passes;
// infinity is 0x7F800000 and fails.
bool IsFinite(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return (bits & 0x7F800000u) != 0x7F800000u;
}

// Rounds up so that a partial group still covers the last texels: with groups of 8, 4320 gives
// 540, and 1083 gives 136, whose last group has only 3 texels inside.
UINT GroupCount(uint32_t extent) { return (extent + kResampleGroupSize - 1) / kResampleGroupSize; }

}  // namespace

DownsampleConstants FillDownsampleConstants(uint32_t source_width, uint32_t source_height,
                                            uint32_t destination_width, uint32_t destination_height,
                                            float strength) {
  DownsampleConstants k{};
  k.SourceSize[0] = source_width;
  k.SourceSize[1] = source_height;
  k.DestinationSize[0] = destination_width;
  k.DestinationSize[1] = destination_height;
  // -0.5 becomes 0 and 1.7 becomes 1. A NaN fails both comparisons and would pass through, which
  // is why RecordDownsample rejects non-finite strengths first.
  k.Strength = strength < 0.0f ? 0.0f : (strength > 1.0f ? 1.0f : strength);
  return k;
}

Resample2xHelper::Resample2xHelper()
    : device_(nullptr),
      source_(nullptr),
      destination_(nullptr),
      descriptor_heap_(nullptr),
      root_signature_(nullptr),
      pipeline_(nullptr),
      table_{},
      source_width_(0),
      source_height_(0),
      destination_width_(0),
      destination_height_(0),
      status_{},
      mode_(Mode::kNone) {
  std::snprintf(status_, sizeof(status_), "not initialized");
}

Resample2xHelper::~Resample2xHelper() { Release(); }

// Can be called repeatedly, since ReleaseRef nulls each member; the destructor relies on this
// after an explicit call. The GPU must have finished the lists recorded with this helper, because
// Direct3D 12 does not keep the heap, pipeline or textures alive for them.
void Resample2xHelper::Release() {
  ReleaseRef(&pipeline_);
  ReleaseRef(&root_signature_);
  ReleaseRef(&descriptor_heap_);
  ReleaseRef(&destination_);
  ReleaseRef(&source_);
  ReleaseRef(&device_);
  table_ = {};
  source_width_ = source_height_ = 0;
  destination_width_ = destination_height_ = 0;
  mode_ = Mode::kNone;
}

HRESULT Resample2xHelper::InitializeDownsample(ID3D12Device* device, ID3D12Resource* source,
                                               ID3D12Resource* destination) {
  return Initialize(Mode::kDownsample, device, source, destination);
}

HRESULT Resample2xHelper::InitializeUpsample(ID3D12Device* device, ID3D12Resource* source,
                                             ID3D12Resource* destination) {
  return Initialize(Mode::kUpsample, device, source, destination);
}

// Each failure leaves its stage in status_, with BuildComputeHelperPipeline writing its own text.
// Nothing is owned until the pipeline has been built, so earlier exits simply return, while later
// ones call Release to drop what was made.
HRESULT Resample2xHelper::Initialize(Mode mode, ID3D12Device* device, ID3D12Resource* source,
                                     ID3D12Resource* destination) {
  if (pipeline_ != nullptr) {
    WriteStageFailure(status_, kStatusSize, "Initialize called more than once", kAlreadyInitialized);
    return kAlreadyInitialized;
  }
  Release();
  const bool down = mode == Mode::kDownsample;

  if (device == nullptr || source == nullptr || destination == nullptr || source == destination) {
    WriteStageFailure(status_, kStatusSize, "resource arguments", E_INVALIDARG);
    return E_INVALIDARG;
  }

  const char* contract_stage = down ? "exact 2x FP16 resource contract" : "exact 4K-to-8K FP16 resource contract";
  D3D12_RESOURCE_DESC s{}, d{};
  // ReadDesc comes first in the chain, so the tests after it see filled descriptions. The flag
  // tests ensure that the SRV and UAV below can be created.
  bool contract = ReadDesc(source, &s) && ReadDesc(destination, &d) && IsPlainFp16Texture(s) &&
                  IsPlainFp16Texture(d) && (s.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) == 0 &&
                  (d.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) != 0;
  if (contract) {
    if (down) {
      // The height is doubled in 64 bits, because 0x80000000 would wrap to 0 in 32. A 3840x2160
      // source fits a 1920x1080 destination; a source with an odd extent fits none.
      contract = s.Width == d.Width * 2 && uint64_t(s.Height) == uint64_t(d.Height) * 2 && d.Width > 0 && d.Height > 0;
    } else {
      contract = s.Width == kTextureBoostSourceWidth && s.Height == kTextureBoostSourceHeight &&
                 d.Width == kTextureBoostNativeWidth && d.Height == kTextureBoostNativeHeight;
    }
  }
  if (!contract) {
    WriteStageFailure(status_, kStatusSize, contract_stage, E_INVALIDARG);
    return E_INVALIDARG;
  }

  HRESULT hr = CheckResourceDeviceIdentity(source, device);
  if (SUCCEEDED(hr)) hr = CheckResourceDeviceIdentity(destination, device);
  if (FAILED(hr)) {
    WriteStageFailure(status_, kStatusSize, "resource device identity", hr);
    return hr;
  }

  hr = CheckResampleFormatSupport(device);
  if (FAILED(hr)) {
    WriteStageFailure(status_, kStatusSize, "R16G16B16A16_FLOAT format support", hr);
    return hr;
  }

  const char* source_name = down ? kDownsampleSourceName : kUpsampleSourceName;
  const HelperShaderSource* text = FindHelperShaderSource(source_name);
  if (text == nullptr) {  // a module built without its program
    WriteStageFailure(status_, kStatusSize, kResampleStageTexts.compile_entry[0], kEFail);
    return kEFail;
  }
  ComputeHelperBuild build;
  build.device = device;
  build.source = text->text;
  build.source_length = text->length;
  build.source_name = source_name;
  build.entry_points[0] = down ? kDownsampleEntryPoint : kUpsampleEntryPoint;
  build.entry_count = 1;
  build.root_signature_macro = down ? kDownsampleRootSignatureMacro : kUpsampleRootSignatureMacro;
  build.texts = &kResampleStageTexts;
  ComputeHelperPipelines made;
  hr = BuildComputeHelperPipeline(build, status_, kStatusSize, &made);
  if (FAILED(hr)) return hr;
  // The references pass to the members here. From now on ready() answers true, so each later
  // failure has to call Release, or the half-built helper would look usable.
  root_signature_ = made.root_signature;
  pipeline_ = made.pipelines[0];

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  // Slot 0 takes the SRV and slot 1 the UAV, the order the root table expects. The heap is shader
  // visible because Record binds it on the list.
  heap_desc.NumDescriptors = 2;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  heap_desc.NodeMask = 0;
  void* heap = nullptr;
  hr = kEFail;
  if (!GuardedInvoke([&] { hr = device->CreateDescriptorHeap(&heap_desc, IID_ID3D12DescriptorHeap, &heap); })) {
    hr = kEFail;
  }
  // Stored before the result is tested, so that Release also frees a heap handed out by a call
  // that failed.
  descriptor_heap_ = static_cast<ID3D12DescriptorHeap*>(heap);
  if (SUCCEEDED(hr) && descriptor_heap_ == nullptr) hr = kEFail;
  if (FAILED(hr)) {
    Release();
    WriteStageFailure(status_, kStatusSize, "CreateDescriptorHeap", hr);
    return hr;
  }

  ID3D12DescriptorHeap* held = descriptor_heap_;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  const bool written = GuardedInvoke([&] {
    D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
    held->GetCPUDescriptorHandleForHeapStart(&cpu);
    held->GetGPUDescriptorHandleForHeapStart(&gpu);
    const UINT step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    srv.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srv.Texture2D.MostDetailedMip = 0;
    srv.Texture2D.MipLevels = 1;
    srv.Texture2D.PlaneSlice = 0;
    srv.Texture2D.ResourceMinLODClamp = 0.0f;
    device->CreateShaderResourceView(source, &srv, cpu);
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    uav.Texture2D.MipSlice = 0;
    uav.Texture2D.PlaneSlice = 0;
    // The slot size differs between devices, so it is asked for: a step of 32 puts the UAV 32
    // bytes after the SRV.
    cpu.ptr += step;
    device->CreateUnorderedAccessView(destination, nullptr, &uav, cpu);
  });
  if (!written) {
    Release();
    WriteStageFailure(status_, kStatusSize, "CreateDescriptorHeap", kEFail);
    return kEFail;
  }

  // References are taken last, when no step can fail any more, so the error paths above have no
  // device or texture to give back. They are needed because a descriptor does not keep its
  // resource alive.
  AddRefGuarded(device);
  device_ = device;
  AddRefGuarded(source);
  source_ = source;
  AddRefGuarded(destination);
  destination_ = destination;
  table_ = gpu;
  source_width_ = static_cast<uint32_t>(s.Width);
  source_height_ = s.Height;
  destination_width_ = static_cast<uint32_t>(d.Width);
  destination_height_ = d.Height;
  mode_ = mode;
  std::snprintf(status_, sizeof(status_), "ready: %ux%u -> %ux%u", source_width_, source_height_, destination_width_,
                destination_height_);
  return S_OK;
}

HRESULT Resample2xHelper::RecordDownsample(ID3D12GraphicsCommandList* command_list, float strength) {
  if (pipeline_ == nullptr) return kNotReady;
  if (command_list == nullptr || !IsFinite(strength)) return E_INVALIDARG;
  const DownsampleConstants k =
      FillDownsampleConstants(source_width_, source_height_, destination_width_, destination_height_, strength);
  return Record(Mode::kDownsample, command_list, &k, sizeof(k) / 4);
}

HRESULT Resample2xHelper::RecordUpsample(ID3D12GraphicsCommandList* command_list) {
  if (pipeline_ == nullptr) return kNotReady;
  if (command_list == nullptr) return E_INVALIDARG;
  UpsampleConstants k{};
  k.SourceSize[0] = source_width_;
  k.SourceSize[1] = source_height_;
  k.DestinationSize[0] = destination_width_;
  k.DestinationSize[1] = destination_height_;
  return Record(Mode::kUpsample, command_list, &k, sizeof(k) / 4);
}

// Every check precedes the first command, so a refused call leaves the list as it was. Failures
// come back only as codes; status_ is not changed.
HRESULT Resample2xHelper::Record(Mode mode, ID3D12GraphicsCommandList* list, const void* constants, UINT count) {
  // A resampler records only in the mode it was built for: the other program's constants do not
  // fit its root signature.
  if (mode != mode_) return E_INVALIDARG;
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); })) return E_INVALIDARG;
  // A copy list cannot dispatch, and a bundle cannot hold the resource barrier below.
  if (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE) return E_INVALIDARG;
  void* obtained = nullptr;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &obtained); })) hr = kEFail;
  if (FAILED(hr)) return hr;
  ID3D12Device* list_device = static_cast<ID3D12Device*>(obtained);
  // Compared by address, so the list must report the pointer given to Initialize. GetDevice added
  // a reference, which is dropped once the comparison is done; device_ keeps its own.
  const bool same = list_device == device_;
  ReleaseRef(&list_device);
  if (!same) return E_INVALIDARG;

  ID3D12PipelineState* pipeline = pipeline_;
  ID3D12RootSignature* root_signature = root_signature_;
  ID3D12DescriptorHeap* heap = descriptor_heap_;
  ID3D12Resource* destination = destination_;
  const D3D12_GPU_DESCRIPTOR_HANDLE table = table_;
  const UINT groups_x = GroupCount(destination_width_);
  const UINT groups_y = GroupCount(destination_height_);
  const bool recorded = GuardedInvoke([&] {
    list->SetPipelineState(pipeline);
    // Order matters: a change of root signature discards earlier root arguments, and the heap has
    // to be bound before a table handle into it is set. The table and the constants therefore
    // follow both.
    list->SetComputeRootSignature(root_signature);
    ID3D12DescriptorHeap* heaps[1] = {heap};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootDescriptorTable(kResampleRootTable, table);
    list->SetComputeRoot32BitConstants(kResampleRootConstants, count, constants, 0);
    list->Dispatch(groups_x, groups_y, 1);
    // Makes later commands that use the destination wait for the dispatch's writes. The
    // destination stays in UNORDERED_ACCESS.
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    barrier.UAV.pResource = destination;
    list->ResourceBarrier(1, &barrier);
  });
  return recorded ? S_OK : kEFail;
}

}  // namespace qvn
