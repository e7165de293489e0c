/*
 * Splits a two-pass colour chain into a base copy and a masked blend, recorded into a caller's
 * command list. Initialize builds the pipelines, textures and descriptors from one template
 * colour, and later calls accept any colour with the same description. PrepareA must be recorded
 * before CompositeB, and the prepared_ flag carries that order. Both steps share one pattern:
 * check the contract, copy the colour in, dispatch through RecordDispatch, then restore states.
 * D3D12 calls run inside GuardedInvoke, whose false result becomes a failure code and a status
 * text.
 */
#include "gpu/environment_detail/environment_detail_branch.h"

#include <cstdio>
#include <cstring>

#include "gpu/resource_checks/resource_checks.h"
#include "gpu/shader_build/shader_compiler.h"
#include "gpu/shaders/helper_shader_sources.h"
#include "intercept/canonical/com_unwrap.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
constexpr size_t kStatusSize = 512;
// RecordDispatch divides the extent by this, so it has to agree with the thread-group size the two
// programs declare; a larger value here would leave pixels unwritten.
constexpr UINT kGroupSize = 8;
constexpr DXGI_FORMAT kFp16 = DXGI_FORMAT_R16G16B16A16_FLOAT;
constexpr DXGI_FORMAT kMaskFormat = DXGI_FORMAT_R16_FLOAT;
constexpr uint32_t kCommon = D3D12_RESOURCE_STATE_COMMON;
constexpr uint32_t kUnorderedAccess = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr uint32_t kShaderResource = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
constexpr uint32_t kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;
constexpr uint32_t kCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;

// An exponent field of all ones marks infinity or NaN. 1.0f is 0x3F800000 and passes; infinity is
// 0x7F800000 and fails. Testing bits keeps the result independent of floating-point compiler
// options.
bool IsFinite(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return (bits & 0x7F800000u) != 0x7F800000u;
}

// NaN fails both comparisons and comes back unchanged, which is why the recording steps run
// CheckSettings before any value gets here.
float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The match is exact, so a combination of states is refused: NON_PIXEL_SHADER_RESOURCE with
// COPY_SOURCE is 0x840 and equals none of the five.
bool AcceptedState(uint32_t state) {
  return state == kCommon || state == kUnorderedAccess || state == kShaderResource || state == kCopyDest ||
         state == kCopySource;
}

// The two byte switches need no check, since any non-zero value simply counts as on.
bool CheckSettings(const EnvironmentBranchSettings& s) {
  return IsFinite(s.DetailThreshold) && IsFinite(s.EdgeBoost) && IsFinite(s.ColorSelectivity) &&
         IsFinite(s.SkinProtection) && IsFinite(s.CompositeStrength);
}

// Barriers and copies are recorded inside one guarded call by the step that needs them.
void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, uint32_t before, uint32_t after) {
  // D3D12 does not allow a transition between equal states. The early return lets callers pass the
  // colour's state unconditionally: a colour already in COPY_SOURCE gets no barrier before or
  // after the copy in PrepareA.
  if (before == after) return;
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition.pResource = resource;
  b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  b.Transition.StateBefore = static_cast<D3D12_RESOURCE_STATES>(before);
  b.Transition.StateAfter = static_cast<D3D12_RESOURCE_STATES>(after);
  list->ResourceBarrier(1, &b);
}

void UavBarrier(ID3D12GraphicsCommandList* list, ID3D12Resource* resource) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  b.UAV.pResource = resource;
  list->ResourceBarrier(1, &b);
}

}  // namespace

// Out-of-range settings are pulled to the nearest limit without an error: EdgeBoost 3.5 becomes
// 2.0 and DetailThreshold -0.2 becomes 0. The value-initialised struct keeps the padding zero, so
// all 48 bytes sent to the shader are defined.
EnvironmentBranchConstants FillEnvironmentBranchConstants(uint32_t width, uint32_t height,
                                                          const EnvironmentBranchSettings& s) {
  EnvironmentBranchConstants k{};
  k.TextureSize[0] = width;
  k.TextureSize[1] = height;
  k.DetailThreshold = Clamp(s.DetailThreshold, 0.0f, 1.0f);
  k.EdgeBoost = Clamp(s.EdgeBoost, 0.0f, 2.0f);
  k.ColorSelectivity = Clamp(s.ColorSelectivity, 0.0f, 1.0f);
  k.SkinProtection = Clamp(s.SkinProtection, 0.0f, 1.0f);
  k.CompositeStrength = Clamp(s.CompositeStrength, 0.0f, 1.0f);
  k.DebugMask = s.DebugMask != 0 ? 1u : 0u;
  k.FullBPreview = s.FullBPreview != 0 ? 1u : 0u;
  return k;
}

EnvironmentDetailBranch::EnvironmentDetailBranch()
    : device_(nullptr),
      template_desc_{},
      a_(nullptr),
      conditioned_(nullptr),
      b_(nullptr),
      composite_(nullptr),
      mask_(nullptr),
      descriptor_heap_(nullptr),
      root_signature_(nullptr),
      condition_pipeline_(nullptr),
      composite_pipeline_(nullptr),
      condition_set_{},
      composite_set_{},
      mask_state_(kShaderResource),
      width_(0),
      height_(0),
      prepared_(false),
      status_{} {
  std::snprintf(status_, sizeof(status_), "not initialized");
}

EnvironmentDetailBranch::~EnvironmentDetailBranch() { Release(); }

// Returns the code it was given so that a caller can record the stage and leave in one statement.
// Each failure replaces the previous status text.
HRESULT EnvironmentDetailBranch::Fail(const char* stage, HRESULT code) {
  WriteStageFailure(status_, kStatusSize, stage, code);
  return code;
}

// Also the cleanup path of a failed Initialize. Command lists hold no references to what they use,
// so the owner must let the GPU finish any recorded work first. Clearing both pipelines makes
// ready() false, which permits a new Initialize.
void EnvironmentDetailBranch::Release() {
  ReleaseRef(&composite_pipeline_);
  ReleaseRef(&condition_pipeline_);
  ReleaseRef(&root_signature_);
  ReleaseRef(&descriptor_heap_);
  ReleaseRef(&mask_);
  ReleaseRef(&composite_);
  ReleaseRef(&b_);
  ReleaseRef(&conditioned_);
  ReleaseRef(&a_);
  ReleaseRef(&device_);
  template_desc_ = {};
  condition_set_ = {};
  composite_set_ = {};
  width_ = height_ = 0;
  mask_state_ = kShaderResource;
  prepared_ = false;
}

// Everything that can be refused is checked before anything is created. The colour serves only as
// a template for descriptions; the device gets its reference at the very end, once no later step
// can fail.
HRESULT EnvironmentDetailBranch::Initialize(ID3D12Device* device, ID3D12Resource* color, uint32_t render_width,
                                            uint32_t render_height, uint32_t output_width, uint32_t output_height) {
  if (ready()) return Fail("Initialize called more than once", kAlreadyInitialized);
  Release();
  // Render and output sizes must be equal, so 1920x1080 rendered for a 2560x1440 output is refused
  // here.
  if (device == nullptr || color == nullptr || render_width == 0 || render_height == 0 ||
      render_width != output_width || render_height != output_height) {
    return Fail("exact DLAA dimensions", E_INVALIDARG);
  }
  D3D12_RESOURCE_DESC d{};
  // This description is reused for four owned textures. They are read and written by shaders,
  // hence the UAV flag and no shader-resource denial, and CopyResource needs matching layouts. One
  // mip, slice and sample means a single subresource, which one 2D view covers completely.
  if (!ReadDesc(color, &d) || d.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || d.Width != render_width ||
      d.Height != render_height || d.DepthOrArraySize != 1 || d.MipLevels != 1 || d.Format != kFp16 ||
      d.SampleDesc.Count != 1 || (d.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) == 0 ||
      (d.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) != 0) {
    return Fail("same-size FP16 resource contract", E_INVALIDARG);
  }
  HRESULT hr = CheckResourceDeviceIdentity(color, device);
  if (FAILED(hr)) return Fail("template device identity", hr);
  hr = CheckTypedUavFormatSupport(device, kFp16);
  if (FAILED(hr)) return Fail("FP16 shader/UAV support", hr);
  hr = CheckTypedUavFormatSupport(device, kMaskFormat);
  if (FAILED(hr)) return Fail("R16 mask shader/UAV support", hr);

  const HelperShaderSource* text = FindHelperShaderSource(kEnvironmentBranchSourceName);
  if (text == nullptr) return Fail(kEnvironmentDetailStageTexts.compile_entry[0], kEFail);  // built without it
  ComputeHelperBuild build;
  build.device = device;
  build.source = text->text;
  build.source_length = text->length;
  build.source_name = kEnvironmentBranchSourceName;
  build.entry_points[0] = kEnvironmentConditionEntry;
  build.entry_points[1] = kEnvironmentCompositeEntry;
  build.entry_count = 2;
  build.root_signature_macro = kEnvironmentBranchRootSignatureMacro;
  build.texts = &kEnvironmentDetailStageTexts;
  ComputeHelperPipelines made;
  // The builder receives status_ and writes its own failure text, so its code is returned without
  // going through Fail, which would overwrite that text.
  hr = BuildComputeHelperPipeline(build, status_, kStatusSize, &made);
  if (FAILED(hr)) return hr;
  // The members take over these references here. From this point ready() is already true, so each
  // later failure has to call Release, or a half-built branch would pass as usable.
  root_signature_ = made.root_signature;
  condition_pipeline_ = made.pipelines[0];
  composite_pipeline_ = made.pipelines[1];

  D3D12_RESOURCE_DESC mask_desc{};
  mask_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  mask_desc.Width = render_width;
  mask_desc.Height = render_height;
  mask_desc.DepthOrArraySize = 1;
  mask_desc.MipLevels = 1;
  mask_desc.Format = kMaskFormat;
  mask_desc.SampleDesc.Count = 1;
  mask_desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  mask_desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  struct Owned {
    ID3D12Resource** slot;
    const D3D12_RESOURCE_DESC* desc;
    uint32_t state;
    const char* stage;
  };
  // Each initial state is the one the recording steps name as the texture's state before its first
  // use. The composite starts in UNORDERED_ACCESS because CompositeB dispatches into it without a
  // transition; the others start as shader inputs.
  const Owned owned[5] = {
      {&a_, &d, kShaderResource, "create owned A"},
      {&conditioned_, &d, kShaderResource, "create conditioned Color"},
      {&b_, &d, kShaderResource, "create owned B"},
      {&composite_, &d, kUnorderedAccess, "create owned composite"},
      {&mask_, &mask_desc, kShaderResource, "create detail mask"},
  };
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap.CreationNodeMask = 1;
  heap.VisibleNodeMask = 1;
  for (const Owned& o : owned) {
    void* created = nullptr;
    hr = kEFail;
    if (!GuardedInvoke([&] {
          hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, o.desc,
                                               static_cast<D3D12_RESOURCE_STATES>(o.state), nullptr,
                                               IID_ID3D12Resource, &created);
        })) {
      hr = kEFail;
    }
    *o.slot = static_cast<ID3D12Resource*>(created);
    // A success code with no object is turned into a failure, so no null texture can reach the
    // views below.
    if (SUCCEEDED(hr) && *o.slot == nullptr) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) {
      // Release runs before Fail. It drops the textures already created along with the pipelines
      // and leaves the status text alone, so the stage named by Fail is what the owner sees.
      Release();
      return Fail(o.stage, hr);
    }
  }

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = kEnvironmentDescriptorCount;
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

  struct View {
    ID3D12Resource* resource;
    DXGI_FORMAT format;
    bool uav;
  };
  // The order must follow the root tables: three SRVs, then two UAVs, per set. The composite set
  // starts at 5, so its UAV table starts at 5 + 3 = 8, the composite texture. Null entries fill
  // the condition set's unused inputs with valid descriptors; the mask cannot be an input there
  // because that pass writes it.
  const View views[kEnvironmentDescriptorCount] = {
      {a_, kFp16, false},          {nullptr, kFp16, false},     {nullptr, kMaskFormat, false},
      {conditioned_, kFp16, true}, {mask_, kMaskFormat, true},  {a_, kFp16, false},
      {b_, kFp16, false},          {mask_, kMaskFormat, false}, {composite_, kFp16, true},
      {mask_, kMaskFormat, true},
  };
  ID3D12DescriptorHeap* held = descriptor_heap_;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  UINT step = 0;
  // Descriptor size depends on the device, so the step is queried and both handle starts are taken
  // from the same heap. The CPU handle walks the ten slots, while the GPU start is kept for the
  // set addresses.
  const bool written = GuardedInvoke([&] {
    D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
    held->GetCPUDescriptorHandleForHeapStart(&cpu);
    held->GetGPUDescriptorHandleForHeapStart(&gpu);
    step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    for (const View& v : views) {
      if (v.uav) {
        D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
        uav.Format = v.format;
        uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
        device->CreateUnorderedAccessView(v.resource, nullptr, &uav, cpu);
      } else {
        D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
        srv.Format = v.format;
        srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
        srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
        srv.Texture2D.MipLevels = 1;
        device->CreateShaderResourceView(v.resource, &srv, cpu);
      }
      cpu.ptr += step;
    }
  });
  if (!written) {
    Release();
    return Fail("CreateDescriptorHeap", kEFail);
  }

  GuardedInvoke([&] { device->AddRef(); });
  device_ = device;
  template_desc_ = d;
  condition_set_ = gpu;
  // Set addresses are byte offsets from the heap start. With a step of 32, the condition set lies
  // at +0 and the composite set at 5 * 32 = +160.
  condition_set_.ptr += UINT64(step) * kEnvironmentConditionSet;
  composite_set_ = gpu;
  composite_set_.ptr += UINT64(step) * kEnvironmentCompositeSet;
  width_ = render_width;
  height_ = render_height;
  mask_state_ = kShaderResource;
  prepared_ = false;
  std::snprintf(status_, sizeof(status_), "ready: %ux%u exact DLAA color-only branch", width_, height_);
  return S_OK;
}

// Tells an owner whether the branch can be kept for this frame's colour. A different texture still
// matches if its description and device agree. Nothing is recorded and the status text is
// untouched; false means Release and Initialize are needed for the new inputs.
bool EnvironmentDetailBranch::Matches(ID3D12Device* device, ID3D12Resource* color, uint32_t render_width,
                                      uint32_t render_height, uint32_t output_width, uint32_t output_height) const {
  if (!ready() || device == nullptr || device != device_ || color == nullptr || render_width == 0 ||
      render_height == 0 || render_width != output_width || render_height != output_height ||
      render_width != width_ || render_height != height_) {
    return false;
  }
  D3D12_RESOURCE_DESC now{};
  return ReadDesc(color, &now) && ResourceDescsEqual(now, template_desc_) &&
         SUCCEEDED(CheckResourceDeviceIdentity(color, device_));
}

HRESULT EnvironmentDetailBranch::CheckRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* color) {
  if (!ready()) return Fail("record before Initialize", kNotReady);
  D3D12_RESOURCE_DESC now{};
  // The branch's own textures are refused as the colour, since a step would otherwise copy a
  // texture onto itself or transition it from the wrong state.
  if (list == nullptr || color == nullptr || color == a_ || color == conditioned_ || color == b_ ||
      color == composite_ || color == mask_ || !ReadDesc(color, &now) || !ResourceDescsEqual(now, template_desc_)) {
    return Fail("immutable resource contract", E_INVALIDARG);
  }
  HRESULT hr = CheckResourceDeviceIdentity(color, device_);
  if (FAILED(hr)) return Fail("resource device identity", hr);
  // BUNDLE is the starting value because it is a refused type: if GetType does not complete, the
  // list is rejected instead of assumed usable.
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); })) type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE) {
    return Fail("direct/compute command-list contract", E_INVALIDARG);
  }
  // GetDevice hands back a reference, so it is dropped on the failure path and again after the
  // comparison. The comparison looks at underlying objects because one device may be reached
  // through different interface pointers.
  void* obtained = nullptr;
  hr = kEFail;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &obtained); })) hr = kEFail;
  ID3D12Device* list_device = static_cast<ID3D12Device*>(obtained);
  if (SUCCEEDED(hr) && list_device == nullptr) hr = E_POINTER;
  if (FAILED(hr)) {
    ReleaseRef(&list_device);
    return Fail("command-list device", hr);
  }
  const bool same = IsSameUnderlyingObject(list_device, device_);
  ReleaseRef(&list_device);
  if (!same) return Fail("command-list device identity", E_INVALIDARG);
  return S_OK;
}

// Shared by both steps. It replaces the list's compute pipeline, root signature and descriptor
// heaps and does not restore them, so the caller must bind its own again before further work.
bool EnvironmentDetailBranch::RecordDispatch(ID3D12GraphicsCommandList* list, ID3D12PipelineState* pipeline,
                                             D3D12_GPU_DESCRIPTOR_HANDLE set,
                                             const EnvironmentBranchSettings& settings) {
  const EnvironmentBranchConstants k = FillEnvironmentBranchConstants(width_, height_, settings);
  ID3D12RootSignature* root_signature = root_signature_;
  ID3D12DescriptorHeap* heap = descriptor_heap_;
  ID3D12Device* device = device_;
  // Rounds up so that a partial group covers the right and bottom edges: width 1920 gives 240
  // groups, 1921 gives 241.
  const UINT groups_x = (width_ + kGroupSize - 1) / kGroupSize;
  const UINT groups_y = (height_ + kGroupSize - 1) / kGroupSize;
  return GuardedInvoke([&] {
    const UINT step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_GPU_DESCRIPTOR_HANDLE uavs = set;
    uavs.ptr += UINT64(step) * kEnvironmentUavOffset;
    list->SetPipelineState(pipeline);
    // The root signature and heap must be set before the tables: changing the root signature
    // discards bound arguments, and table handles refer to the heap currently set.
    list->SetComputeRootSignature(root_signature);
    ID3D12DescriptorHeap* heaps[1] = {heap};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootDescriptorTable(kEnvironmentRootSrvTable, set);
    list->SetComputeRootDescriptorTable(kEnvironmentRootUavTable, uavs);
    list->SetComputeRoot32BitConstants(kEnvironmentRootConstants, sizeof(k) / 4, &k, 0);
    list->Dispatch(groups_x, groups_y, 1);
  });
}

HRESULT EnvironmentDetailBranch::PrepareA(ID3D12GraphicsCommandList* list, ID3D12Resource* color, uint32_t state,
                                          const EnvironmentBranchSettings& settings) {
  if (const HRESULT hr = CheckRecordContract(list, color); FAILED(hr)) return hr;
  if (!CheckSettings(settings)) return Fail("finite branch settings", E_INVALIDARG);
  if (!AcceptedState(state)) return Fail("PrepareA caller state contract", E_INVALIDARG);
  // Cleared only after the checks, so a refused call keeps an earlier preparation, while a failure
  // during recording leaves CompositeB blocked.
  prepared_ = false;

  ID3D12Resource* a = a_;
  ID3D12Resource* conditioned = conditioned_;
  ID3D12Resource* mask = mask_;
  const uint32_t mask_state = mask_state_;
  const bool copied = GuardedInvoke([&] {
    // Shader writes still pending on the colour must finish before the copy reads it. The colour
    // is back in the caller's state before the dispatch, which reads the copy A instead.
    if (state == kUnorderedAccess) UavBarrier(list, color);
    Transition(list, color, state, kCopySource);
    Transition(list, a, kShaderResource, kCopyDest);
    list->CopyResource(a, color);
    Transition(list, a, kCopyDest, kShaderResource);
    Transition(list, color, kCopySource, state);
    Transition(list, conditioned, kShaderResource, kUnorderedAccess);
    Transition(list, mask, mask_state, kUnorderedAccess);
  });
  if (!copied) return Fail("PrepareA record", kEFail);
  // Follows the mask as barriers are recorded, so it names the state at this point of the list,
  // not the state on the GPU now.
  mask_state_ = kUnorderedAccess;
  if (!RecordDispatch(list, condition_pipeline_, condition_set_, settings)) return Fail("PrepareA record", kEFail);
  const bool finished = GuardedInvoke([&] {
    // Both outputs must be completely written before they become shader inputs for the second pass
    // and for CompositeB.
    UavBarrier(list, conditioned);
    UavBarrier(list, mask);
    Transition(list, conditioned, kUnorderedAccess, kShaderResource);
    Transition(list, mask, kUnorderedAccess, kShaderResource);
  });
  if (!finished) return Fail("PrepareA record", kEFail);
  mask_state_ = kShaderResource;
  prepared_ = true;
  std::snprintf(status_, sizeof(status_), "prepared A/environment mask: %ux%u", width_, height_);
  return S_OK;
}

// The settings are taken afresh and need not equal those given to PrepareA. The colour stays in
// COPY_SOURCE across the dispatch, then becomes the copy destination and finally returns to the
// caller's state.
HRESULT EnvironmentDetailBranch::CompositeB(ID3D12GraphicsCommandList* list, ID3D12Resource* color, uint32_t state,
                                            const EnvironmentBranchSettings& settings) {
  if (const HRESULT hr = CheckRecordContract(list, color); FAILED(hr)) return hr;
  if (!CheckSettings(settings)) return Fail("finite branch settings", E_INVALIDARG);
  if (!AcceptedState(state)) return Fail("CompositeB caller state contract", E_INVALIDARG);
  if (!prepared_) return Fail("CompositeB without prepared A", kNotReady);

  ID3D12Resource* b = b_;
  ID3D12Resource* composite = composite_;
  const bool copied = GuardedInvoke([&] {
    if (state == kUnorderedAccess) UavBarrier(list, color);
    Transition(list, color, state, kCopySource);
    Transition(list, b, kShaderResource, kCopyDest);
    list->CopyResource(b, color);
    Transition(list, b, kCopyDest, kShaderResource);
  });
  // The colour may be left in COPY_SOURCE by a fault inside the copy; the prepared flag goes so
  // that no composite runs over a half-recorded step.
  if (!copied) {
    prepared_ = false;
    return Fail("CompositeB record", kEFail);
  }
  if (!RecordDispatch(list, composite_pipeline_, composite_set_, settings)) {
    prepared_ = false;
    return Fail("CompositeB record", kEFail);
  }
  const bool finished = GuardedInvoke([&] {
    // The dispatch must finish writing before the copy reads the composite. Afterwards the
    // composite returns to UNORDERED_ACCESS, the state the next CompositeB expects on entry.
    UavBarrier(list, composite);
    Transition(list, composite, kUnorderedAccess, kCopySource);
    Transition(list, color, kCopySource, kCopyDest);
    list->CopyResource(color, composite);
    Transition(list, color, kCopyDest, state);
    Transition(list, composite, kCopySource, kUnorderedAccess);
  });
  // Cleared on success too: each PrepareA allows one composite, so a stale A and mask are not
  // blended with a later frame's B.
  prepared_ = false;
  if (!finished) return Fail("CompositeB record", kEFail);
  std::snprintf(status_, sizeof(status_), "composited environment branch: %ux%u", width_, height_);
  return S_OK;
}

}  // namespace qvn
