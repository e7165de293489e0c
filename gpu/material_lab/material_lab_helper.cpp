/*
 * Runs one compute program over a same-size FP16 source, with an optional depth guide, into an
 * FP16 destination. Initialize checks the resources and the device's format support, builds the
 * pipeline, and writes three descriptors into a shader-visible heap. It takes its references to
 * the caller's objects last, once nothing can fail any more. Record then only sets that state on
 * the caller's list, dispatches and adds a UAV barrier. A non-null pipeline_ is the mark of
 * readiness for both, so a failure after the build has to go through Release. Fail writes the
 * status text for most refusals, and device and list calls run inside GuardedInvoke.
 */
#include "gpu/material_lab/material_lab_helper.h"

#include <cstdio>
#include <cstring>

#include "gpu/resource_checks/resource_checks.h"
#include "gpu/shader_build/shader_compiler.h"
#include "gpu/shaders/helper_shader_sources.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// Results start from this failure code, so a guarded call that faults before storing its own code
// cannot pass for a success.
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
// Has to equal the size of status_ in the class, because Fail and the pipeline build receive this
// number instead of sizeof.
constexpr size_t kStatusSize = 512;

// One slice, one mip and one sample: the views written by Initialize address mip 0 of a plain 2D
// texture and nothing else.
bool IsPlainTexture(const D3D12_RESOURCE_DESC& d) {
  return d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.DepthOrArraySize == 1 && d.MipLevels == 1 &&
         d.SampleDesc.Count == 1;
}

// Support2 with typed UAV stores for R16G16B16A16_FLOAT: the call's code when it fails.
HRESULT CheckFp16TypedStore(ID3D12Device* device) {
  // Format is the input of the query and Support2 its answer, both in the same structure.
  D3D12_FEATURE_DATA_FORMAT_SUPPORT data{};
  data.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, &data, sizeof(data)); })) {
    return kEFail;
  }
  if (FAILED(hr)) return hr;
  // The query itself can succeed while the store bit is missing, so that case gets its own failure
  // code.
  if ((uint32_t(data.Support2) & uint32_t(D3D12_FORMAT_SUPPORT2_UAV_TYPED_STORE)) == 0) return kDxgiErrorUnsupported;
  return S_OK;
}

// Describes the single mip and plane that IsPlainTexture lets through. The format is a parameter
// because a typeless depth resource needs a typed view format.
D3D12_SHADER_RESOURCE_VIEW_DESC TextureSrv(DXGI_FORMAT format) {
  D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
  srv.Format = format;
  srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  srv.Texture2D.MostDetailedMip = 0;
  srv.Texture2D.MipLevels = 1;
  srv.Texture2D.PlaneSlice = 0;
  srv.Texture2D.ResourceMinLODClamp = 0.0f;
  return srv;
}

// Rounds up so that a partial group of 8 still covers the edge: 1080 gives 135 groups, 1081 gives
// 136.
UINT GroupCount(uint32_t extent) { return (extent + 7) / 8; }

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

MaterialLabHelper::MaterialLabHelper()
    : device_(nullptr),
      source_(nullptr),
      depth_(nullptr),
      destination_(nullptr),
      descriptor_heap_(nullptr),
      root_signature_(nullptr),
      pipeline_(nullptr),
      table_{},
      width_(0),
      height_(0),
      depth_view_format_(0),
      status_{} {
  std::snprintf(status_, sizeof(status_), "not initialized");
}

MaterialLabHelper::~MaterialLabHelper() { Release(); }

// Drops the references in the reverse of the order in which Initialize lists its inputs and
// objects. Besides the destructor, Initialize uses it to clear leftovers at its start and to undo
// a half-built helper, so it has to work with some members still null.
void MaterialLabHelper::Release() {
  ReleaseRef(&pipeline_);
  ReleaseRef(&root_signature_);
  ReleaseRef(&descriptor_heap_);
  ReleaseRef(&destination_);
  ReleaseRef(&depth_);
  ReleaseRef(&source_);
  ReleaseRef(&device_);
  table_ = {};
  width_ = height_ = 0;
  depth_view_format_ = 0;
}

// Hands the code back unchanged, so a caller can report and return in one statement.
HRESULT MaterialLabHelper::Fail(const char* stage, HRESULT code) {
  WriteStageFailure(status_, kStatusSize, stage, code);
  return code;
}

HRESULT MaterialLabHelper::Initialize(ID3D12Device* device, ID3D12Resource* source, ID3D12Resource* depth,
                                      ID3D12Resource* destination) {
  // A ready helper is left as it is: only its status text changes, and it can still record.
  if (pipeline_ != nullptr) return Fail("Initialize called more than once", kAlreadyInitialized);
  Release();

  // The three resources have to be distinct, since the source and depth are read while the
  // destination is written in the same dispatch.
  if (device == nullptr || source == nullptr || destination == nullptr || source == destination ||
      (depth != nullptr && (depth == source || depth == destination))) {
    return Fail("resource arguments", E_INVALIDARG);
  }

  // The chain stops at its first false term, so s and d are compared only after both ReadDesc
  // calls succeeded. The width limit is there because Width is 64-bit in the description but is
  // kept in a uint32_t.
  D3D12_RESOURCE_DESC s{}, d{};
  const bool contract = ReadDesc(source, &s) && ReadDesc(destination, &d) && IsPlainTexture(s) && IsPlainTexture(d) &&
                        s.Format == DXGI_FORMAT_R16G16B16A16_FLOAT && d.Format == DXGI_FORMAT_R16G16B16A16_FLOAT &&
                        (s.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) == 0 &&
                        (d.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) != 0 && s.Width == d.Width &&
                        s.Height == d.Height && s.Width <= 0xFFFFFFFFull;
  if (!contract) return Fail("same-size FP16 resource contract", E_INVALIDARG);

  uint32_t view_format = 0;
  if (depth != nullptr) {
    D3D12_RESOURCE_DESC z{};
    const bool depth_contract = ReadDesc(depth, &z) && IsPlainTexture(z) && z.Width == s.Width &&
                                z.Height == s.Height && (z.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) == 0;
    // view_format stays 0 both when the depth breaks the contract and when its format is not
    // readable, so the one test below refuses both.
    if (depth_contract) view_format = DepthGuideViewFormat(static_cast<uint32_t>(z.Format));
    if (view_format == 0) return Fail("depth resource contract", E_INVALIDARG);
  }

  // Each check runs only while the earlier ones succeeded, so the code that is reported belongs to
  // the first resource that failed.
  HRESULT hr = CheckResourceDeviceIdentity(source, device);
  if (SUCCEEDED(hr) && depth != nullptr) hr = CheckResourceDeviceIdentity(depth, device);
  if (SUCCEEDED(hr)) hr = CheckResourceDeviceIdentity(destination, device);
  if (FAILED(hr)) return Fail("resource device identity", hr);

  hr = CheckShaderLoadFormatSupport(device, DXGI_FORMAT_R16G16B16A16_FLOAT);
  if (FAILED(hr)) return Fail("FP16 shader-load support", hr);
  hr = CheckFp16TypedStore(device);
  if (FAILED(hr)) return Fail("FP16 typed-UAV support", hr);
  // The depth is tested under its view format, not its resource format, because the view is what
  // the shader loads through.
  if (depth != nullptr) {
    hr = CheckShaderLoadFormatSupport(device, static_cast<DXGI_FORMAT>(view_format));
    if (FAILED(hr)) return Fail("depth shader-load support", hr);
  }

  const HelperShaderSource* text = FindHelperShaderSource(kMaterialLabSourceName);
  if (text == nullptr) return Fail(kMaterialLabStageTexts.compile_entry[0], kEFail);  // a module built without it
  ComputeHelperBuild build;
  build.device = device;
  build.source = text->text;
  build.source_length = text->length;
  build.source_name = kMaterialLabSourceName;
  build.entry_points[0] = kMaterialLabEntryPoint;
  build.entry_count = 1;
  build.root_signature_macro = kMaterialLabRootSignatureMacro;
  build.texts = &kMaterialLabStageTexts;
  ComputeHelperPipelines made;
  // The build receives the status buffer itself, so its failure is returned without Fail, which
  // would overwrite the text.
  hr = BuildComputeHelperPipeline(build, status_, kStatusSize, &made);
  if (FAILED(hr)) return hr;
  // From here on pipeline_ is set and ready() is true although no descriptor exists yet. Each
  // later failure has to call Release, or a retry would be refused as a second Initialize.
  root_signature_ = made.root_signature;
  pipeline_ = made.pipelines[0];

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = kMaterialLabDescriptorCount;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  heap_desc.NodeMask = 0;
  void* heap = nullptr;
  hr = kEFail;
  if (!GuardedInvoke([&] { hr = device->CreateDescriptorHeap(&heap_desc, IID_ID3D12DescriptorHeap, &heap); })) {
    hr = kEFail;
  }
  // Stored before the result is judged, so that Release covers whatever the call returned. A
  // success with a null heap is turned into a failure.
  descriptor_heap_ = static_cast<ID3D12DescriptorHeap*>(heap);
  if (SUCCEEDED(hr) && descriptor_heap_ == nullptr) hr = kEFail;
  if (FAILED(hr)) {
    Release();
    return Fail("CreateDescriptorHeap", hr);
  }

  ID3D12DescriptorHeap* held = descriptor_heap_;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  // The slots are filled in the order of the root table: source, depth, destination. With an
  // increment of 32 bytes, for example, they lie at offsets 0, 32 and 64 from the heap start.
  const bool written = GuardedInvoke([&] {
    D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
    held->GetCPUDescriptorHandleForHeapStart(&cpu);
    held->GetGPUDescriptorHandleForHeapStart(&gpu);
    const UINT step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    const D3D12_SHADER_RESOURCE_VIEW_DESC source_view = TextureSrv(DXGI_FORMAT_R16G16B16A16_FLOAT);
    device->CreateShaderResourceView(source, &source_view, cpu);
    cpu.ptr += step;
    // Without a depth the slot still holds a view (of no resource), so the table is complete.
    const D3D12_SHADER_RESOURCE_VIEW_DESC depth_view =
        TextureSrv(depth != nullptr ? static_cast<DXGI_FORMAT>(view_format) : DXGI_FORMAT_R32_FLOAT);
    // D3D12 accepts a null resource here only with an explicit description, which is why a format
    // is chosen even without a depth.
    device->CreateShaderResourceView(depth, &depth_view, cpu);
    cpu.ptr += step;
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    uav.Texture2D.MipSlice = 0;
    uav.Texture2D.PlaneSlice = 0;
    device->CreateUnorderedAccessView(destination, nullptr, &uav, cpu);
  });
  if (!written) {
    Release();
    return Fail("CreateDescriptorHeap", kEFail);
  }

  // References are taken only now, so the failure paths above have none of the caller's objects to
  // give back.
  AddRefGuarded(device);
  device_ = device;
  AddRefGuarded(source);
  source_ = source;
  if (depth != nullptr) {
    AddRefGuarded(depth);
    depth_ = depth;
  }
  AddRefGuarded(destination);
  destination_ = destination;
  table_ = gpu;
  width_ = static_cast<uint32_t>(s.Width);
  height_ = s.Height;
  depth_view_format_ = view_format;
  std::snprintf(status_, sizeof(status_), "ready: %ux%u, depth=%s", width_, height_, YesNo(depth_ != nullptr));
  return S_OK;
}

HRESULT MaterialLabHelper::Record(ID3D12GraphicsCommandList* list, const MaterialLabParameters& parameters) {
  if (pipeline_ == nullptr) return Fail("Record before Initialize", kNotReady);
  if (list == nullptr || !MaterialLabParametersFinite(parameters)) return Fail("Record arguments", E_INVALIDARG);

  // Starts as a type that is refused below, so the value can never admit a list whose type was not
  // read.
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); }) ||
      (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE)) {
    return Fail("command-list type", E_INVALIDARG);
  }
  void* obtained = nullptr;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &obtained); })) hr = kEFail;
  if (SUCCEEDED(hr) && obtained == nullptr) hr = E_POINTER;
  if (FAILED(hr)) return Fail("command-list device", hr);
  // GetDevice returns a counted reference. It is needed only for the pointer comparison and is
  // released before either outcome returns.
  ID3D12Device* list_device = static_cast<ID3D12Device*>(obtained);
  const bool same = list_device == device_;
  ReleaseRef(&list_device);
  if (!same) return Fail("command-list device identity", E_INVALIDARG);

  // The extent comes from Initialize and HasDepth from the held depth, so the constants match the
  // descriptors whatever the caller passes.
  const MaterialLabConstants k = FillMaterialLabConstants(width_, height_, depth_ != nullptr, parameters);
  ID3D12PipelineState* pipeline = pipeline_;
  ID3D12RootSignature* root_signature = root_signature_;
  ID3D12DescriptorHeap* heap = descriptor_heap_;
  ID3D12Resource* destination = destination_;
  const D3D12_GPU_DESCRIPTOR_HANDLE table = table_;
  const UINT groups_x = GroupCount(width_);
  const UINT groups_y = GroupCount(height_);
  // The order matters: setting a root signature drops the root arguments, so the table and
  // constants follow it, and the heap has to be set before a table that points into it. The count
  // is 64 / 4 = 16 values.
  const bool recorded = GuardedInvoke([&] {
    list->SetPipelineState(pipeline);
    list->SetComputeRootSignature(root_signature);
    ID3D12DescriptorHeap* heaps[1] = {heap};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootDescriptorTable(kMaterialLabRootTable, table);
    list->SetComputeRoot32BitConstants(kMaterialLabRootConstants, sizeof(k) / 4, &k, 0);
    list->Dispatch(groups_x, groups_y, 1);
    // Makes the dispatch's writes complete before later accesses to the destination. It changes no
    // resource state.
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    barrier.UAV.pResource = destination;
    list->ResourceBarrier(1, &barrier);
  });
  // A list that faults while recording: contained, and named.
  if (!recorded) return Fail("command-list recording", kEFail);
  std::snprintf(status_, sizeof(status_), "recorded: %ux%u, depth=%s", width_, height_, YesNo(depth_ != nullptr));
  return S_OK;
}

}  // namespace qvn
