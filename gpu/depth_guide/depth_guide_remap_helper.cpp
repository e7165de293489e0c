/*
 * Builds and records a compute dispatch that reads one depth texture and writes a remapped
 * R32_FLOAT copy of the same size. Initialize checks the source, then creates the proxy, pipeline
 * and a two-entry descriptor heap, and must succeed before Record or ProxyMatchesSource can.
 * Record checks its arguments and the list's device, binds those objects and dispatches over the
 * whole texture. Failures return an HRESULT and leave a text in status_, which callers log.
 */
#include "gpu/depth_guide/depth_guide_remap_helper.h"

#include <cstdio>
#include <cstring>

#include "gpu/material_lab/material_lab_constants.h"
#include "gpu/resource_checks/resource_checks.h"
#include "gpu/shader_build/shader_compiler.h"
#include "gpu/shaders/helper_shader_sources.h"
#include "intercept/canonical/com_unwrap.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// Also the starting value for results of guarded calls, so a call that never completes reads as a
// failure.
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
constexpr size_t kStatusSize = 512;
constexpr UINT kGroupSize = 8;

bool IsFinite(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  // Infinity and NaN have all exponent bits set. 1.0f is 0x3F800000 and passes; infinity is
  // 0x7F800000 and fails.
  return (bits & 0x7F800000u) != 0x7F800000u;
}

// NaN fails both comparisons and comes back unchanged, so values must be checked with IsFinite
// first.
float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The format-support query's code, or 0x887A0004 when Support1/Support2 lack the bits.
HRESULT CheckSupport(ID3D12Device* device, DXGI_FORMAT format, uint32_t need1, uint32_t need2) {
  D3D12_FEATURE_DATA_FORMAT_SUPPORT data{};
  data.Format = format;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &data, sizeof(data)); })) {
    return kEFail;
  }
  if (FAILED(hr)) return hr;
  // All the needed bits must be present, not just one of them. A need of 0 passes whatever the
  // device reports.
  if ((uint32_t(data.Support1) & need1) != need1 || (uint32_t(data.Support2) & need2) != need2) {
    return kDxgiErrorUnsupported;
  }
  return S_OK;
}

bool DescsEqual(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b) { return ResourceDescsEqual(a, b); }

}  // namespace

DXGI_FORMAT DepthGuideViewFormat(DXGI_FORMAT source_format) {
  // Forwards to the overload on plain integers; the cast selects it and avoids recursion.
  // Initialize treats DXGI_FORMAT_UNKNOWN as an unsupported source.
  return static_cast<DXGI_FORMAT>(DepthGuideViewFormat(static_cast<uint32_t>(source_format)));
}

DepthGuideRemapConstants FillDepthGuideRemapConstants(uint32_t width, uint32_t height,
                                                      const DepthGuideRemapParameters& p) {
  DepthGuideRemapConstants k{};
  k.TextureSize[0] = width;
  k.TextureSize[1] = height;
  k.Mode = p.Mode;
  k.DepthInverted = p.DepthInverted != 0 ? 1u : 0u;
  // Out-of-range strength, curve and edge protection are pulled into range, so strength 1.5
  // becomes 1 and curve 0 becomes 1. Start and FarLimit are copied as they are because Record has
  // already refused bad ones.
  k.Strength = Clamp(p.Strength, 0.0f, 1.0f);
  k.Start = p.Start;
  k.FarLimit = p.FarLimit;
  k.Curve = Clamp(p.Curve, 1.0f, 8.0f);
  k.EdgeProtection = Clamp(p.EdgeProtection, 0.0f, 1.0f);
  return k;
}

DepthGuideRemapHelper::DepthGuideRemapHelper()
    : device_(nullptr),
      source_depth_(nullptr),
      proxy_(nullptr),
      descriptor_heap_(nullptr),
      root_signature_(nullptr),
      pipeline_(nullptr),
      table_{},
      source_desc_{},
      width_(0),
      height_(0),
      view_format_(0),
      status_{} {
  std::snprintf(status_, sizeof(status_), "not initialized");
}

DepthGuideRemapHelper::~DepthGuideRemapHelper() { Release(); }

// Stores the stage text and returns the code unchanged, so a caller can report and return in one
// statement.
HRESULT DepthGuideRemapHelper::Fail(const char* stage, HRESULT code) {
  WriteStageFailure(status_, kStatusSize, stage, code);
  return code;
}

// Leaves status_ alone, so a failure text written before the release is still readable afterwards.
void DepthGuideRemapHelper::Release() {
  ReleaseRef(&pipeline_);
  ReleaseRef(&root_signature_);
  ReleaseRef(&descriptor_heap_);
  ReleaseRef(&proxy_);
  ReleaseRef(&source_depth_);
  ReleaseRef(&device_);
  table_ = {};
  source_desc_ = {};
  width_ = height_ = 0;
  view_format_ = 0;
}

// Members are filled as objects are created, and each later failure calls Release to drop the
// partial set. The device and source references are taken last, once nothing can fail any more.
HRESULT DepthGuideRemapHelper::Initialize(ID3D12Device* device, ID3D12Resource* source, uint32_t width,
                                          uint32_t height) {
  // A completed helper is refused and kept intact. After a failed attempt the pointers are clear
  // and a retry is allowed.
  if (pipeline_ != nullptr && proxy_ != nullptr) return Fail("Initialize called more than once", kAlreadyInitialized);
  Release();
  if (device == nullptr || source == nullptr || width == 0 || height == 0) {
    return Fail("resource arguments", E_INVALIDARG);
  }

  D3D12_RESOURCE_DESC s{};
  const bool read = ReadDesc(source, &s);
  const DXGI_FORMAT view = read ? DepthGuideViewFormat(s.Format) : DXGI_FORMAT_UNKNOWN;
  // The source must be one 2D slice with one mip and one sample, exactly the size of the call,
  // because the proxy and the dispatch are sized from width and height. DENY_SHADER_RESOURCE would
  // forbid the SRV created below.
  if (!read || s.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || s.Width != width || s.Height != height ||
      s.DepthOrArraySize != 1 || s.MipLevels != 1 || s.SampleDesc.Count != 1 ||
      (s.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) != 0 || view == DXGI_FORMAT_UNKNOWN) {
    return Fail("source depth contract", E_INVALIDARG);
  }

  {
    void* obtained = nullptr;
    HRESULT hr = kEFail;
    if (!GuardedInvoke([&] { hr = source->GetDevice(IID_ID3D12Device, &obtained); })) hr = kEFail;
    ID3D12Device* source_device = static_cast<ID3D12Device*>(obtained);
    // Views can only be made on the device that owns the resource. Underlying objects are compared
    // because a wrapped pointer can differ for the same device.
    if (SUCCEEDED(hr) && (source_device == nullptr || !IsSameUnderlyingObject(source_device, device))) {
      hr = E_INVALIDARG;
    }
    // GetDevice added a reference, which has to go on the failure path as well, so this comes
    // before the check.
    ReleaseRef(&source_device);
    if (FAILED(hr)) return Fail("source device identity", hr);
  }

  constexpr uint32_t kTexture2D = uint32_t(D3D12_FORMAT_SUPPORT1_TEXTURE2D);
  constexpr uint32_t kLoad = uint32_t(D3D12_FORMAT_SUPPORT1_SHADER_LOAD);
  constexpr uint32_t kSample = uint32_t(D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE);
  // The source is only loaded by the shader. The proxy must also accept typed UAV stores and be
  // sampleable by its readers.
  HRESULT hr = CheckSupport(device, view, kTexture2D | kLoad, 0);
  if (FAILED(hr)) return Fail("source shader-load support", hr);
  hr = CheckSupport(device, DXGI_FORMAT_R32_FLOAT, kTexture2D | kLoad | kSample,
                    uint32_t(D3D12_FORMAT_SUPPORT2_UAV_TYPED_STORE));
  if (FAILED(hr)) return Fail("R32_FLOAT proxy format support", hr);

  D3D12_RESOURCE_DESC proxy_desc{};
  proxy_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  proxy_desc.Alignment = 0;
  proxy_desc.Width = width;
  proxy_desc.Height = height;
  proxy_desc.DepthOrArraySize = 1;
  proxy_desc.MipLevels = 1;
  proxy_desc.Format = DXGI_FORMAT_R32_FLOAT;
  proxy_desc.SampleDesc.Count = 1;
  proxy_desc.SampleDesc.Quality = 0;
  proxy_desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  proxy_desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  D3D12_RESOURCE_ALLOCATION_INFO info{};
  if (!GuardedInvoke([&] { device->GetResourceAllocationInfo(&info, 0, 1, &proxy_desc); })) info.SizeInBytes = 0;
  // D3D12 returns a size of all ones for a description it cannot allocate, and a faulted call
  // leaves 0. Both become E_OUTOFMEMORY, which the bridge reports as an allocation failure.
  if (info.SizeInBytes == 0 || info.SizeInBytes == ~0ull) return Fail("R32_FLOAT proxy allocation", E_OUTOFMEMORY);

  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap.CreationNodeMask = 1;
  heap.VisibleNodeMask = 1;
  void* created = nullptr;
  hr = kEFail;
  if (!GuardedInvoke([&] {
        hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &proxy_desc,
                                             D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr, IID_ID3D12Resource,
                                             &created);
      })) {
    hr = kEFail;
  }
  // Stored before the result is checked, so Release can free whatever was returned.
  proxy_ = static_cast<ID3D12Resource*>(created);
  // A success code with no object would otherwise lead to a null proxy being used later.
  if (SUCCEEDED(hr) && proxy_ == nullptr) hr = E_OUTOFMEMORY;
  if (FAILED(hr)) {
    Release();
    return Fail("CreateCommittedResource proxy", hr);
  }

  const HelperShaderSource* text = FindHelperShaderSource(kDepthGuideRemapSourceName);
  if (text == nullptr) {  // a module built without its program
    Release();
    return Fail(kDepthGuideStageTexts.compile_entry[0], kEFail);
  }
  ComputeHelperBuild build;
  build.device = device;
  build.source = text->text;
  build.source_length = text->length;
  build.source_name = kDepthGuideRemapSourceName;
  build.entry_points[0] = kDepthGuideRemapEntryPoint;
  build.entry_count = 1;
  build.root_signature_macro = kDepthGuideRemapRootSignatureMacro;
  build.texts = &kDepthGuideStageTexts;
  ComputeHelperPipelines made;
  hr = BuildComputeHelperPipeline(build, status_, kStatusSize, &made);
  if (FAILED(hr)) {
    Release();
    // The build was given status_ to write its own failure text, so going through Fail here would
    // overwrite the more exact stage.
    return hr;
  }
  root_signature_ = made.root_signature;
  pipeline_ = made.pipelines[0];

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  // Entry 0 is the source SRV and entry 1 the proxy UAV, in the order the shader's table expects.
  // The heap is shader-visible because Record binds it directly.
  heap_desc.NumDescriptors = 2;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  void* made_heap = nullptr;
  hr = kEFail;
  if (!GuardedInvoke([&] { hr = device->CreateDescriptorHeap(&heap_desc, IID_ID3D12DescriptorHeap, &made_heap); })) {
    hr = kEFail;
  }
  descriptor_heap_ = static_cast<ID3D12DescriptorHeap*>(made_heap);
  if (SUCCEEDED(hr) && descriptor_heap_ == nullptr) hr = kEFail;
  if (FAILED(hr)) {
    Release();
    return Fail("CreateDescriptorHeap", hr);
  }

  ID3D12DescriptorHeap* held = descriptor_heap_;
  ID3D12Resource* proxy = proxy_;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  const bool written = GuardedInvoke([&] {
    D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
    held->GetCPUDescriptorHandleForHeapStart(&cpu);
    held->GetGPUDescriptorHandleForHeapStart(&gpu);
    const UINT step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    // The view uses the mapped format, not the source's own, since depth formats cannot be used
    // directly in an SRV.
    srv.Format = view;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srv.Texture2D.MipLevels = 1;
    device->CreateShaderResourceView(source, &srv, cpu);
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = DXGI_FORMAT_R32_FLOAT;
    uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    // The descriptor size depends on the device, so the second entry is reached by the queried
    // step and not by a constant.
    cpu.ptr += step;
    device->CreateUnorderedAccessView(proxy, nullptr, &uav, cpu);
  });
  if (!written) {
    Release();
    return Fail("CreateDescriptorHeap", kEFail);
  }

  AddRefGuarded(device);
  device_ = device;
  // Descriptors do not keep resources alive, so the helper must. The reference also stops the
  // address from being reused while cached, so a pointer match in AcquireDepthGuideHelper means
  // the same resource.
  AddRefGuarded(source);
  source_depth_ = source;
  // This snapshot is what ProxyMatchesSource compares later descriptions with.
  source_desc_ = s;
  table_ = gpu;
  width_ = width;
  height_ = height;
  view_format_ = uint32_t(view);
  // The name is only a debugging aid, so a failure here is ignored.
  GuardedInvoke([&] { proxy->SetName(kDepthGuideProxyName); });
  std::snprintf(status_, sizeof(status_), "ready: %ux%u source-fmt=%u view-fmt=%u proxy=R32_FLOAT", width, height,
                unsigned(s.Format), unsigned(view));
  return S_OK;
}

// Reads the description again on each call. It does not compare the pointer with source_depth_;
// AcquireDepthGuideHelper does that first.
bool DepthGuideRemapHelper::ProxyMatchesSource(ID3D12Resource* source, uint32_t width, uint32_t height) const {
  if (!ready() || source == nullptr || width != width_ || height != height_) return false;
  D3D12_RESOURCE_DESC now{};
  return ReadDesc(source, &now) && DescsEqual(now, source_desc_);
}

HRESULT DepthGuideRemapHelper::Record(ID3D12GraphicsCommandList* list, const DepthGuideRemapParameters& p) {
  if (!ready()) return Fail("Record before Initialize", kNotReady);
  // Finiteness is tested first because NaN would slip through the range comparisons. FarLimit must
  // exceed Start by at least 0.0001: 0.2 and 0.9 pass, while 0.5 and 0.5 or a reversed pair are
  // refused.
  if (list == nullptr || !IsFinite(p.Strength) || !IsFinite(p.Start) || !IsFinite(p.FarLimit) ||
      !IsFinite(p.Curve) || !IsFinite(p.EdgeProtection) || (p.Mode != 0 && p.Mode != 1) || p.Start < 0.0f ||
      p.Start > 1.0f || p.FarLimit < 0.0f || p.FarLimit > 1.0f || p.FarLimit - p.Start < 0.0001f) {
    return Fail("Record arguments", E_INVALIDARG);
  }
  // BUNDLE is a type the next check refuses, so a failed query ends in rejection.
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); })) type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE) {
    return Fail("command-list type", E_INVALIDARG);
  }
  void* obtained = nullptr;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &obtained); })) hr = kEFail;
  ID3D12Device* list_device = static_cast<ID3D12Device*>(obtained);
  if (SUCCEEDED(hr) && list_device == nullptr) hr = E_POINTER;
  if (FAILED(hr)) {
    ReleaseRef(&list_device);
    return Fail("command-list device", hr);
  }
  // The pipeline, heap and proxy belong to device_ and cannot be recorded on another device's
  // list.
  const bool same = IsSameUnderlyingObject(list_device, device_);
  ReleaseRef(&list_device);
  if (!same) return Fail("command-list device identity", E_INVALIDARG);

  const DepthGuideRemapConstants k = FillDepthGuideRemapConstants(width_, height_, p);
  ID3D12PipelineState* pipeline = pipeline_;
  ID3D12RootSignature* root_signature = root_signature_;
  ID3D12DescriptorHeap* heap = descriptor_heap_;
  ID3D12Resource* proxy = proxy_;
  const D3D12_GPU_DESCRIPTOR_HANDLE table = table_;
  // Rounds up so a partial group at the edge is still covered: width 1920 gives 240 groups and
  // 1921 gives 241.
  const UINT groups_x = (width_ + kGroupSize - 1) / kGroupSize;
  const UINT groups_y = (height_ + kGroupSize - 1) / kGroupSize;
  const bool recorded = GuardedInvoke([&] {
    // Replaces the list's pipeline state, compute root signature and descriptor heaps without
    // putting the old ones back, so later work must set its own.
    list->SetPipelineState(pipeline);
    list->SetComputeRootSignature(root_signature);
    ID3D12DescriptorHeap* heaps[1] = {heap};
    list->SetDescriptorHeaps(1, heaps);
    // The heap has to be bound before a table that points into it.
    list->SetComputeRootDescriptorTable(kDepthGuideRootTable, table);
    list->SetComputeRoot32BitConstants(kDepthGuideRootConstants, sizeof(k) / 4, &k, 0);
    list->Dispatch(groups_x, groups_y, 1);
    // Makes the shader's writes complete before later access to the proxy. It does not change the
    // proxy's state; the bridge records that transition.
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.UAV.pResource = proxy;
    list->ResourceBarrier(1, &barrier);
  });
  if (!recorded) return Fail("Record", kEFail);
  std::snprintf(status_, sizeof(status_), "recorded: %ux%u mode=%u strength=%.3f", width_, height_, unsigned(k.Mode),
                double(k.Strength));
  return S_OK;
}

}  // namespace qvn
