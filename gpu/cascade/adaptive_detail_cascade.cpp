/*
 * Records the Direct3D 12 compute work around each of three detail stages and owns the textures
 * that carry results between the passes. For a stage, PrepareExpertStage copies the incoming
 * reconstruction and dispatches into the prepared input; ResolveExpertStage then copies the
 * candidate in, dispatches the resolve and moves its scratch output into that stage's history.
 * Initialize must succeed first, because the stage and copy-out methods reject an incomplete
 * object. Transitions of owned textures read and update owned_states_, so command lists must
 * execute in the order they were recorded.
 */
#include "gpu/cascade/adaptive_detail_cascade.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "gpu/codec_object/codec_views.h"
#include "gpu/resource_checks/resource_checks.h"
#include "gpu/shader_build/shader_compiler.h"
#include "gpu/shaders/helper_shader_sources.h"
#include "intercept/canonical/com_unwrap.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
// Passed as the buffer size wherever status_ is handed over as a bare pointer, so the status_
// member must hold at least this many characters.
constexpr size_t kStatusSize = 512;
constexpr uint32_t kShaderRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;  // 64
constexpr uint32_t kUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;            // 8
constexpr uint32_t kCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;                // 2048
constexpr uint32_t kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;                    // 1024
constexpr DXGI_FORMAT kFp16 = DXGI_FORMAT_R16G16B16A16_FLOAT;
constexpr DXGI_FORMAT kHistoryFormat = DXGI_FORMAT_R16G16_FLOAT;

using codec_views::ReadDesc;
using codec_views::ReleaseRef;

// Construction states and debug names of the owned textures, in AdaptiveDetailCascade::Owned order.
constexpr uint32_t kOwnedInitialStates[AdaptiveDetailCascade::kOwnedCount] = {
    kShaderRead, kShaderRead, kUnordered, kUnordered, kShaderRead, kShaderRead, kShaderRead, kShaderRead, kUnordered};
// Index i here, in kOwnedInitialStates and in owned_ means the same texture, so a change to the
// Owned order has to be made in both tables as well.
constexpr const wchar_t* kOwnedNames[AdaptiveDetailCascade::kOwnedCount] = {
    L"QVN cascade previous reconstruction", L"QVN cascade neural candidate",
    L"QVN cascade prepared expert input",   L"QVN cascade resolved output",
    L"QVN cascade debug capture",           L"QVN cascade Meso detail history",
    L"QVN cascade Fine detail history",     L"QVN cascade Micro detail history",
    L"QVN cascade detail history scratch"};

// Infinity and NaN are the values whose eight exponent bits are all ones. 1.0f is 0x3F800000, so
// the masked bits differ from 0x7F800000 and it counts as finite. Working on the bits keeps the
// answer independent of floating-point compiler settings.
bool IsFiniteFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return (bits & 0x7F800000u) != 0x7F800000u;
}

// (end - start) x 1000 / frequency; 0 when the end precedes the start or the frequency is not
// positive.
double ElapsedMilliseconds(LONGLONG start, LONGLONG end, LONGLONG frequency) {
  if (end < start || frequency <= 0) return 0.0;
  // 25000 ticks at a frequency of 10000000 per second give 25000 x 1000 / 10000000 = 2.5 ms. The
  // product is formed in double, so a long interval cannot overflow the integer type.
  return static_cast<double>(end - start) * 1000.0 / static_cast<double>(frequency);
}

LONGLONG CounterNow() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

LONGLONG CounterFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

// A batch of barriers recorded in one ResourceBarrier call. Transitions of owned textures carry
// the tracked state to update once the batch is recorded.
class BarrierBatch {
 public:
  // A UAV barrier makes earlier unordered writes to the resource finish before later accesses. It
  // changes no state, hence the null tracked entry, which Record skips.
  void Uav(ID3D12Resource* resource) {
    D3D12_RESOURCE_BARRIER& b = barriers_[count_++];
    b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    b.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    b.UAV.pResource = resource;
    tracked_[count_ - 1] = nullptr;
  }
  // TransitionIfDifferent: nothing when before equals after.
  void Transition(ID3D12Resource* resource, uint32_t before, uint32_t after, uint32_t* tracked = nullptr) {
    // D3D12 rejects a transition whose two states are equal. Skipping it also lets callers ask for
    // a target state without first testing where the texture is.
    if (before == after) return;
    D3D12_RESOURCE_BARRIER& b = barriers_[count_++];
    b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    b.Transition.pResource = resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = static_cast<D3D12_RESOURCE_STATES>(before);
    b.Transition.StateAfter = static_cast<D3D12_RESOURCE_STATES>(after);
    // The pointer is kept, not written, so that the tracked value still describes the texture if
    // recording the batch fails.
    tracked_[count_ - 1] = tracked;
  }
  // Nothing for an empty batch; E_FAIL when the list raised (no tracked state moves then).
  HRESULT Record(ID3D12GraphicsCommandList* list) {
    if (count_ == 0) return S_OK;
    D3D12_RESOURCE_BARRIER* barriers = barriers_;
    const UINT count = count_;
    // The call goes through GuardedInvoke because ResourceBarrier returns no result; an exception
    // raised inside the list becomes a failure code instead of leaving this method.
    if (!GuardedInvoke([&] { list->ResourceBarrier(count, barriers); })) return kEFail;
    // Commits the new states only now that the whole batch is on the list. Later transitions use
    // these values as their before state, so a value that ran ahead of the list would produce a
    // wrong barrier.
    for (UINT i = 0; i < count_; ++i) {
      if (tracked_[i] != nullptr) *tracked_[i] = static_cast<uint32_t>(barriers_[i].Transition.StateAfter);
    }
    count_ = 0;
    return S_OK;
  }

 private:
  // A batch holds at most six barriers and the adding methods rely on callers to stay within that.
  // The largest one here, written by ResolveExpertStage when it captures, uses five: three UAV
  // barriers and two transitions.
  D3D12_RESOURCE_BARRIER barriers_[6];
  uint32_t* tracked_[6];
  UINT count_ = 0;
};

HRESULT CopyResourceGuarded(ID3D12GraphicsCommandList* list, ID3D12Resource* destination, ID3D12Resource* source) {
  return GuardedInvoke([&] { list->CopyResource(destination, source); }) ? S_OK : kEFail;
}

// Caller resource -> owned texture; the caller goes back to its state, the owned texture ends in
// NON_PIXEL_SHADER_RESOURCE.
HRESULT CopyIntoOwnedTexture(ID3D12GraphicsCommandList* list, ID3D12Resource* caller, const uint32_t* caller_state,
                             ID3D12Resource* owned, uint32_t* owned_state) {
  // CopyResource needs two different resources, so passing the owned texture itself as the
  // caller's resource is refused before anything is recorded.
  if (caller_state == nullptr || caller == owned) return E_INVALIDARG;
  const uint32_t state = *caller_state;
  BarrierBatch before;
  // Pending unordered writes to the caller's texture must land before it is read as a copy source.
  if (state == kUnordered) before.Uav(caller);
  before.Transition(caller, state, kCopySource);
  before.Transition(owned, *owned_state, kCopyDest, owned_state);
  if (const HRESULT hr = before.Record(list); FAILED(hr)) return hr;
  if (const HRESULT hr = CopyResourceGuarded(list, owned, caller); FAILED(hr)) return hr;
  BarrierBatch after;
  // Uses the state saved on entry. If the caller's texture was already in COPY_SOURCE, neither
  // this transition nor the earlier one is recorded, and the texture simply stays where it was.
  after.Transition(caller, kCopySource, state);
  after.Transition(owned, kCopyDest, kShaderRead, owned_state);
  return after.Record(list);
}

// Owned texture -> caller resource, the mirror image.
HRESULT CopyOwnedTextureOut(ID3D12GraphicsCommandList* list, ID3D12Resource* owned, uint32_t* owned_state,
                            ID3D12Resource* caller, const uint32_t* caller_state) {
  if (caller_state == nullptr || caller == owned) return E_INVALIDARG;
  const uint32_t state = *caller_state;
  BarrierBatch before;
  if (state == kUnordered) before.Uav(caller);
  // The owned texture can still be in the unordered state, for example the resolved output before
  // its first resolve, which starts there. Its writes are then flushed in the same way as the
  // caller's.
  if (*owned_state == kUnordered) before.Uav(owned);
  before.Transition(owned, *owned_state, kCopySource, owned_state);
  before.Transition(caller, state, kCopyDest);
  if (const HRESULT hr = before.Record(list); FAILED(hr)) return hr;
  if (const HRESULT hr = CopyResourceGuarded(list, caller, owned); FAILED(hr)) return hr;
  BarrierBatch after;
  after.Transition(caller, kCopyDest, state);
  // The owned texture ends readable by shaders whatever state it started in. A later dispatch that
  // writes it has to move it back to the unordered state first, as ResolveExpertStage does.
  after.Transition(owned, kCopySource, kShaderRead, owned_state);
  return after.Record(list);
}

bool IsPlainFp16(const D3D12_RESOURCE_DESC& d, uint32_t width, uint32_t height) {
  // One mip, one slice and one sample make a whole-resource CopyResource and the
  // single-subresource views sufficient. Both view kinds must be permitted because five owned
  // textures are created from the base texture's own description and are bound through SRVs and
  // UAVs.
  return d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.Width == width && d.Height == height &&
         d.DepthOrArraySize == 1 && d.MipLevels == 1 && d.Format == kFp16 && d.SampleDesc.Count == 1 &&
         (d.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) != 0 &&
         (d.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) == 0;
}

void SetTrace(char* status, const char* text) { std::snprintf(status, kStatusSize, "%s", text); }

}  // namespace

// A depth format cannot be used for a shader resource view, so each supported depth or typeless
// format maps to the colour format that reads its depth plane. D32_FLOAT and R32_TYPELESS both
// give R32_FLOAT. Zero is DXGI_FORMAT_UNKNOWN and means that the guide cannot be bound.
uint32_t CascadeDepthSrvFormat(uint32_t format) {
  switch (format) {
    case DXGI_FORMAT_R32_TYPELESS:
    case DXGI_FORMAT_D32_FLOAT:
    case DXGI_FORMAT_R32_FLOAT:
      return DXGI_FORMAT_R32_FLOAT;
    case DXGI_FORMAT_R24G8_TYPELESS:
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
      return DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
    case DXGI_FORMAT_R16_TYPELESS:
    case DXGI_FORMAT_D16_UNORM:
    case DXGI_FORMAT_R16_UNORM:
      return DXGI_FORMAT_R16_UNORM;
    default:
      return 0;
  }
}

// The accepted formats are fully typed and have at least two channels. They go into the view
// unchanged, so a typeless format is refused here rather than translated as depth formats are.
bool IsCascadeMotionFormat(uint32_t format) {
  switch (format) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R16G16B16A16_SNORM:
    case DXGI_FORMAT_R32G32_FLOAT:
    case DXGI_FORMAT_R16G16_FLOAT:
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R16G16_SNORM:
      return true;
    default:
      return false;
  }
}

// Predicts the video memory of the nine owned textures without creating them: five with the base
// texture's description and four in the two-channel history format. The result is zero on every
// failure that has a valid output pointer. Pipelines and descriptor heaps are not counted.
HRESULT EstimateCascadeBytes(ID3D12Device* device, ID3D12Resource* renderer_base, uint64_t* bytes) {
  if (bytes == nullptr) return E_POINTER;
  *bytes = 0;
  if (device == nullptr || renderer_base == nullptr) return E_INVALIDARG;
  D3D12_RESOURCE_DESC desc{};
  if (!ReadDesc(renderer_base, &desc)) return E_INVALIDARG;
  if (desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || desc.Width == 0 || desc.Height == 0 ||
      desc.Format != kFp16) {
    return E_INVALIDARG;
  }
  D3D12_RESOURCE_DESC history = desc;
  history.Format = kHistoryFormat;
  D3D12_RESOURCE_ALLOCATION_INFO a{}, b{};
  // The device reports the aligned allocation size of each description, which can be larger than
  // width x height x bytes per pixel.
  if (!GuardedInvoke([&] {
        device->GetResourceAllocationInfo(&a, 0, 1, &desc);
        device->GetResourceAllocationInfo(&b, 0, 1, &history);
      })) {
    return kEFail;
  }
  constexpr uint64_t kMax = ~0ull;
  // D3D12 reports an invalid description as a size of all ones. The divisions test each product
  // before it is formed, and the last term tests the sum, so the arithmetic below cannot wrap.
  // With 64 KiB for each allocation the result is 5 x 64 + 4 x 64 = 576 KiB.
  if (a.SizeInBytes == kMax || a.SizeInBytes > kMax / 5 || b.SizeInBytes > kMax / 4 ||
      5 * a.SizeInBytes > kMax - 4 * b.SizeInBytes) {
    return E_OUTOFMEMORY;
  }
  *bytes = 5 * a.SizeInBytes + 4 * b.SizeInBytes;
  return S_OK;
}

AdaptiveDetailCascade::AdaptiveDetailCascade()
    : device_(nullptr),
      renderer_base_(nullptr),
      foundation_(nullptr),
      owned_{},
      owned_states_{},
      root_signature_(nullptr),
      prepare_pipeline_(nullptr),
      resolve_pipeline_(nullptr),
      descriptor_cache_(nullptr),
      cache_count_(0),
      width_(0),
      height_(0),
      history_valid_{},
      debug_captured_(false),
      resolve_count_(0),
      last_stage_(0),
      last_history_accepted_(false),
      last_depth_bound_(false),
      last_motion_bound_(false),
      stage_timings_{},
      status_{} {
  // The tracked states are set before any texture exists, so they already agree with the states
  // Initialize passes at creation.
  for (uint32_t i = 0; i < kOwnedCount; ++i) owned_states_[i] = kOwnedInitialStates[i];
  std::snprintf(status_, sizeof(status_), "not initialized");
}

AdaptiveDetailCascade::~AdaptiveDetailCascade() { Release(); }

// Writes the failure text and hands the code back, so a caller can report and return in one
// statement.
HRESULT AdaptiveDetailCascade::Fail(const char* stage, HRESULT code) {
  WriteStageFailure(status_, kStatusSize, stage, code);
  return code;
}

// Returns the object to its state before Initialize, including after a partly completed one. It
// does not wait for the GPU, so command lists that use these textures or heaps must have finished.
// status_ is left alone, which lets Initialize report a failure first and clean up afterwards
// without losing the text.
void AdaptiveDetailCascade::Release() {
  if (descriptor_cache_ != nullptr) {
    for (uint32_t i = 0; i < cache_count_; ++i) {
      CascadeStageBinding& entry = descriptor_cache_[i];
      // An entry owns its heap and one reference to each guide, taken in BindStageDescriptors. Its
      // descriptors also point at the owned textures, so cached entries must not outlive them.
      ReleaseRef(&entry.heap);
      ReleaseRef(&entry.depth_resource);
      ReleaseRef(&entry.motion_resource);
    }
    delete[] descriptor_cache_;
    descriptor_cache_ = nullptr;
  }
  cache_count_ = 0;
  ReleaseRef(&resolve_pipeline_);
  ReleaseRef(&prepare_pipeline_);
  ReleaseRef(&root_signature_);
  for (int i = kOwnedCount - 1; i >= 0; --i) {
    ReleaseRef(&owned_[i]);
    // A later Initialize creates the textures afresh, so the tracked state has to go back to the
    // creation state along with them.
    owned_states_[i] = kOwnedInitialStates[i];
  }
  ReleaseRef(&foundation_);
  ReleaseRef(&renderer_base_);
  ReleaseRef(&device_);
  width_ = height_ = 0;
  for (bool& valid : history_valid_) valid = false;
  ClearFrame();
}

// Clears what describes the current frame. PrepareExpertStage calls it for stage 1, so a debug
// capture has to be copied out before the next frame's first prepare.
void AdaptiveDetailCascade::ClearFrame() {
  debug_captured_ = false;
  resolve_count_ = 0;
  last_stage_ = 0;
  last_history_accepted_ = last_depth_bound_ = last_motion_bound_ = false;
  for (double& t : stage_timings_) t = 0.0;
}

// Invalidates the history flags without touching the textures or cached descriptors. The next
// resolve of each stage then sends HistoryValid as 0, and its hand-over replaces the old contents.
void AdaptiveDetailCascade::ResetHistory() {
  for (bool& valid : history_valid_) valid = false;
  ClearFrame();
}

// Requires every owned object, so a half-built instance counts as not initialized. Initialize sets
// the device, base and foundation last, which keeps this false until all the creation steps have
// passed.
bool AdaptiveDetailCascade::IsComplete() const {
  if (device_ == nullptr || renderer_base_ == nullptr || foundation_ == nullptr || root_signature_ == nullptr ||
      prepare_pipeline_ == nullptr || resolve_pipeline_ == nullptr || descriptor_cache_ == nullptr) {
    return false;
  }
  for (ID3D12Resource* texture : owned_) {
    if (texture == nullptr) return false;
  }
  return true;
}

bool AdaptiveDetailCascade::Matches(ID3D12Device* device, ID3D12Resource* renderer_base, ID3D12Resource* foundation,
                                    uint32_t width, uint32_t height) const {
  // Plain pointer comparison is enough here: the references held on the device and both textures
  // stop their addresses from being reused by other objects.
  return IsComplete() && device == device_ && renderer_base == renderer_base_ && foundation == foundation_ &&
         width == width_ && height == height_;
}

HRESULT AdaptiveDetailCascade::Initialize(ID3D12Device* device, ID3D12Resource* renderer_base,
                                          ID3D12Resource* foundation, uint32_t width, uint32_t height) {
  // A complete instance is left untouched and stays usable; it must be released before it can be
  // rebuilt for another size or another pair of textures.
  if (IsComplete()) return Fail("Initialize called more than once", kAlreadyInitialized);
  Release();
  if (device == nullptr || renderer_base == nullptr || foundation == nullptr || width == 0 || height == 0) {
    return Fail("Initialize arguments", E_INVALIDARG);
  }

  D3D12_RESOURCE_DESC base{}, found{};
  // Only the base goes through the full format test. The foundation must then equal it in
  // everything but alignment, so it meets the same conditions.
  bool contract = ReadDesc(renderer_base, &base) && ReadDesc(foundation, &found) && IsPlainFp16(base, width, height);
  if (contract) {
    D3D12_RESOURCE_DESC aligned = found;
    aligned.Alignment = base.Alignment;  // the alignment is not part of the contract
    contract = ResourceDescsEqual(base, aligned);
  }
  if (contract) {
    contract = SUCCEEDED(CheckResourceDeviceIdentity(renderer_base, device)) &&
               SUCCEEDED(CheckResourceDeviceIdentity(foundation, device));
  }
  if (!contract) return Fail("immutable FP16 base/foundation contract", E_INVALIDARG);

  // Both formats are written through typed UAVs by the shaders. Testing this before compiling and
  // allocating gives a device without the support an early, specific error.
  HRESULT hr = CheckTypedUavFormatSupport(device, kFp16);
  if (SUCCEEDED(hr)) hr = CheckTypedUavFormatSupport(device, kHistoryFormat);
  if (FAILED(hr)) return Fail("cascade typed format support", hr);

  const HelperShaderSource* text = FindHelperShaderSource(kAdaptiveCascadeSource);
  if (text == nullptr) return Fail(kCascadeStageTexts.compile_entry[0], kEFail);  // a module built without it
  ComputeHelperBuild build;
  build.device = device;
  build.source = text->text;
  build.source_length = text->length;
  build.source_name = kAdaptiveCascadeSource;
  build.entry_points[0] = kPrepareExpertEntry;
  build.entry_points[1] = kResolveExpertEntry;
  build.entry_count = 2;
  build.root_signature_macro = kAdaptiveCascadeRootSignatureMacro;
  build.texts = &kCascadeStageTexts;
  ComputeHelperPipelines made;
  hr = BuildComputeHelperPipeline(build, status_, kStatusSize, &made);
  // The builder was given status_, so no further text is written here. No member has been filled
  // since the Release above, so there is nothing to undo either.
  if (FAILED(hr)) return hr;
  // The results go straight into the members, so Release frees them if one of the later steps
  // fails.
  root_signature_ = made.root_signature;
  prepare_pipeline_ = made.pipelines[0];
  resolve_pipeline_ = made.pipelines[1];

  D3D12_RESOURCE_DESC history{};
  history.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  history.Width = width;
  history.Height = height;
  history.DepthOrArraySize = 1;
  history.MipLevels = 1;
  history.Format = kHistoryFormat;
  history.SampleDesc.Count = 1;
  history.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  history.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap.CreationNodeMask = 1;
  heap.VisibleNodeMask = 1;
  for (uint32_t i = 0; i < kOwnedCount; ++i) {
    // The Owned order puts the five full-colour textures first, up to kDebugCapture. The three
    // stage histories and the scratch follow with the two-channel description.
    const D3D12_RESOURCE_DESC* desc = i <= kDebugCapture ? &base : &history;
    // Prepared input, resolved output and history scratch start in the unordered state because a
    // dispatch writes them before anything reads them. Their first transition to that state
    // therefore records nothing.
    const auto state = static_cast<D3D12_RESOURCE_STATES>(kOwnedInitialStates[i]);
    void* created = nullptr;
    hr = kEFail;
    if (!GuardedInvoke([&] {
          hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, desc, state, nullptr, IID_ID3D12Resource,
                                               &created);
        })) {
      hr = kEFail;
    }
    // Stored before the result is checked, so that the Release on the failure path also covers
    // this slot.
    owned_[i] = static_cast<ID3D12Resource*>(created);
    owned_states_[i] = kOwnedInitialStates[i];
    if (SUCCEEDED(hr) && owned_[i] == nullptr) hr = kEFail;
    if (FAILED(hr)) {
      Fail("create adaptive cascade resources", hr);
      Release();
      return hr;
    }
  }
  for (uint32_t i = 0; i < kOwnedCount; ++i) {
    ID3D12Resource* named = owned_[i];
    // Names serve debugging tools, so the result is ignored and a failure does not stop
    // initialization.
    GuardedInvoke([&] { named->SetName(kOwnedNames[i]); });
  }

  // The array has a fixed size and is never reallocated, so a pointer returned by
  // BindStageDescriptors stays valid until Release. The trailing parentheses zero the entries.
  descriptor_cache_ = new (std::nothrow) CascadeStageBinding[kCascadeDescriptorCacheSize]();
  if (descriptor_cache_ == nullptr) {
    Fail("allocate cascade descriptor cache", E_OUTOFMEMORY);
    Release();
    return E_OUTOFMEMORY;
  }
  cache_count_ = 0;

  AddRefGuarded(device);
  device_ = device;
  AddRefGuarded(renderer_base);
  renderer_base_ = renderer_base;
  AddRefGuarded(foundation);
  foundation_ = foundation;
  width_ = width;
  height_ = height;
  std::snprintf(status_, sizeof(status_), "ready: %ux%u renderer-anchored Meso/Fine/Micro residual experts", width,
                height);
  return S_OK;
}

// Accepts direct and compute lists, the types that can record a Dispatch outside a bundle, and
// only when they belong to this object's device.
HRESULT AdaptiveDetailCascade::CheckCommandList(ID3D12GraphicsCommandList* list) const {
  if (!IsComplete() || list == nullptr) return E_INVALIDARG;
  // Starting from BUNDLE means the type check below refuses the list unless GetType supplies an
  // accepted value.
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); })) return E_INVALIDARG;
  if (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE) return E_INVALIDARG;
  void* obtained = nullptr;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &obtained); })) hr = kEFail;
  if (FAILED(hr)) return hr;
  ID3D12Device* list_device = static_cast<ID3D12Device*>(obtained);
  if (list_device == nullptr) return kEFail;
  // The list may return its device through another interface pointer, so identity is decided by
  // IsSameUnderlyingObject and not by comparing addresses. GetDevice added a reference, which must
  // be released whatever the outcome.
  const bool same = IsSameUnderlyingObject(list_device, device_);
  ReleaseRef(&list_device);
  return same ? S_OK : E_INVALIDARG;
}

HRESULT AdaptiveDetailCascade::CheckFp16Resource(ID3D12Resource* resource) const {
  if (resource == nullptr) return E_INVALIDARG;
  D3D12_RESOURCE_DESC d{};
  // The size must equal the one given to Initialize, since CopyResource does not scale and the
  // owned textures have that size.
  if (!ReadDesc(resource, &d) || !IsPlainFp16(d, width_, height_)) return E_INVALIDARG;
  return CheckResourceDeviceIdentity(resource, device_);
}

// Finds or builds the descriptor heap for one stage and pair of guides. A null result means that
// the cache is full or the heap could not be made. Entries stay until Release, so heaps bound on
// earlier lists stay alive as well.
const CascadeStageBinding* AdaptiveDetailCascade::BindStageDescriptors(uint32_t stage,
                                                                       const CascadeGuideBinding* guides) {
  // A guide with a missing resource, a zero size or an unsupported format is treated as absent and
  // not as an error.
  const bool depth = guides != nullptr && guides->has_depth && guides->depth_resource != nullptr &&
                     guides->depth_width != 0 && guides->depth_height != 0 &&
                     CascadeDepthSrvFormat(guides->depth_format) != 0;
  const bool motion = guides != nullptr && guides->has_motion && guides->motion_resource != nullptr &&
                      guides->motion_width != 0 && guides->motion_height != 0 &&
                      IsCascadeMotionFormat(guides->motion_format);
  CascadeStageBinding key{};
  key.stage = static_cast<int32_t>(stage);
  key.depth_resource = depth ? guides->depth_resource : nullptr;
  key.motion_resource = motion ? guides->motion_resource : nullptr;
  // Absent guides get a null resource and a fixed format, so all such calls for a stage share one
  // key. PrepareExpertStage passes no guides and therefore uses the same entry as a resolve
  // without usable guides.
  key.depth_view_format = depth ? CascadeDepthSrvFormat(guides->depth_format) : DXGI_FORMAT_R32_FLOAT;
  key.motion_view_format = motion ? guides->motion_format : DXGI_FORMAT_R16G16_FLOAT;
  // The match covers stage, resources and view formats. Guide sizes are not compared: a hit
  // returns the sizes stored when the entry was built, and those are what the constants receive.
  for (uint32_t i = 0; i < cache_count_; ++i) {
    const CascadeStageBinding& e = descriptor_cache_[i];
    if (e.stage == key.stage && e.depth_resource == key.depth_resource && e.motion_resource == key.motion_resource &&
        e.depth_view_format == key.depth_view_format && e.motion_view_format == key.motion_view_format) {
      return &e;
    }
  }
  if (cache_count_ >= kCascadeDescriptorCacheSize) return nullptr;

  key.depth_width = depth ? guides->depth_width : 0;
  key.depth_height = depth ? guides->depth_height : 0;
  key.motion_width = motion ? guides->motion_width : 0;
  key.motion_height = motion ? guides->motion_height : 0;
  key.has_depth = depth;
  key.has_motion = motion;
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = kCascadeDescriptorsPerEntry;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  void* heap = nullptr;
  HRESULT hr = kEFail;
  ID3D12Device* device = device_;
  if (!GuardedInvoke([&] { hr = device->CreateDescriptorHeap(&heap_desc, IID_ID3D12DescriptorHeap, &heap); })) {
    hr = kEFail;
  }
  key.heap = static_cast<ID3D12DescriptorHeap*>(heap);
  // On failure the heap is dropped before any guide reference is taken and before the count moves,
  // so the cache is unchanged.
  if (FAILED(hr) || key.heap == nullptr || !WriteStageDescriptors(&key, stage)) {
    ReleaseRef(&key.heap);
    return nullptr;
  }
  // The entry keeps its guides alive: no other resource can take their addresses while it exists.
  AddRefGuarded(key.depth_resource);
  AddRefGuarded(key.motion_resource);
  descriptor_cache_[cache_count_] = key;
  return &descriptor_cache_[cache_count_++];
}

// Fills one heap with two eight-slot SRV tables and one four-slot UAV table, then stores their GPU
// addresses in the entry. The array order has to match the shader registers: srvs fills t0 to t4,
// the guides t5 and t6, the prepared input t7, and uavs fills u0 to u3.
bool AdaptiveDetailCascade::WriteStageDescriptors(CascadeStageBinding* entry, uint32_t stage) {
  CascadeStageBinding& e = *entry;
  ID3D12Device* device = device_;
  ID3D12DescriptorHeap* heap = e.heap;
  ID3D12Resource* const srvs[5] = {renderer_base_, foundation_, owned_[kPreviousReconstruction],
                                   owned_[kNeuralCandidate], owned_[kMesoHistory + (stage - 1)]};
  const DXGI_FORMAT srv_formats[5] = {kFp16, kFp16, kFp16, kFp16, kHistoryFormat};
  ID3D12Resource* prepared = owned_[kPreparedInput];
  ID3D12Resource* const uavs[4] = {owned_[kResolvedOutput], owned_[kHistoryScratch], owned_[kPreparedInput],
                                   owned_[kDebugCapture]};
  const DXGI_FORMAT uav_formats[4] = {kFp16, kHistoryFormat, kFp16, kFp16};
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  UINT step = 0;
  const bool written = GuardedInvoke([&] {
    using namespace codec_views;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
    heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    heap->GetGPUDescriptorHandleForHeapStart(&gpu);
    step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    for (UINT table : {kCascadePrepareSrvTable, kCascadeResolveSrvTable}) {
      for (UINT i = 0; i < 5; ++i) WriteTextureSrv(device, srvs[i], srv_formats[i], Slot(cpu, table + i, step));
      WriteTextureSrv(device, e.depth_resource, static_cast<DXGI_FORMAT>(e.depth_view_format),
                      Slot(cpu, table + 5, step));
      WriteTextureSrv(device, e.motion_resource, static_cast<DXGI_FORMAT>(e.motion_view_format),
                      Slot(cpu, table + 6, step));
      // The prepare pass writes the prepared input as a UAV, and a texture cannot be in a read and
      // a write state at once, so t7 is empty in that table. The resolve pass reads it there.
      WriteTextureSrv(device, table == kCascadePrepareSrvTable ? nullptr : prepared, kFp16,
                      Slot(cpu, table + 7, step));
    }
    for (UINT i = 0; i < 4; ++i) WriteTextureUav(device, uavs[i], uav_formats[i], Slot(cpu, kCascadeUavTable + i, step));
  });
  if (!written) return false;
  // A table starts its slot number times the descriptor step after the heap start: with a step of
  // 32 bytes, slot 8 lies 256 bytes in.
  e.prepare_srv_table.ptr = gpu.ptr + UINT64(kCascadePrepareSrvTable) * step;
  e.resolve_srv_table.ptr = gpu.ptr + UINT64(kCascadeResolveSrvTable) * step;
  e.uav_table.ptr = gpu.ptr + UINT64(kCascadeUavTable) * step;
  return true;
}

// Records either pass, with the pipeline argument deciding which. It replaces the list's pipeline,
// compute root signature and descriptor heaps without restoring them. Barriers are left to the
// callers, which must put the written textures into the unordered state first.
HRESULT AdaptiveDetailCascade::RecordDispatch(ID3D12GraphicsCommandList* list, ID3D12PipelineState* pipeline,
                                              const CascadeStageBinding& entry, uint32_t stage, bool reset_history,
                                              bool capture_debug, const AdaptiveCascadeSettings& settings,
                                              float motion_scale_x, float motion_scale_y) {
  AdaptiveCascadeSettings s = settings;
  // Works on a copy, so the caller's settings stay as they were.
  NormalizeCascadeSettings(s);
  // bands is indexed by the stage number itself, whereas the history flags and timings start at
  // stage - 1.
  const CascadeBand& band = s.bands[stage];
  AdaptiveCascadeConstants k{};
  k.TextureSize[0] = width_;
  k.TextureSize[1] = height_;
  k.StageIndex = stage;
  k.ResetHistory = reset_history ? 1u : 0u;
  k.RendererAnchor = band.renderer_anchor;
  k.ExcitationStrength = band.excitation;
  k.DetailGain = band.gain;
  k.ResponseWeight = band.response_weight;
  k.ExcitationLimit = band.excitation_limit;
  k.NeuralFeedback = band.neural_feedback;
  k.ContributionHeadroom = band.contribution_headroom;
  k.NoveltyStrength = s.novelty;
  k.ReinforcementAllowance = s.reinforcement;
  k.DetailBudgetStrength = s.detail_budget;
  k.TemporalDetailStrength = s.temporal;
  k.MotionRejection = s.motion_rejection;
  k.DepthRejection = s.depth_rejection;
  k.DisocclusionRejection = s.disocclusion_rejection;
  k.ResidualEnergyThreshold = s.residual_energy_threshold;
  k.DebugView = static_cast<uint32_t>(s.debug_view);
  k.CaptureDebug = capture_debug ? 1u : 0u;
  k.HasDepth = entry.has_depth ? 1u : 0u;
  k.HasMotion = entry.has_motion ? 1u : 0u;
  k.DepthSize[0] = entry.depth_width;
  k.DepthSize[1] = entry.depth_height;
  k.MotionSize[0] = entry.motion_width;
  k.MotionSize[1] = entry.motion_height;
  // Holds the flag as it was before this resolve, so the first resolve of a stage after Initialize
  // or ResetHistory sends 0.
  k.HistoryValid = history_valid_[stage - 1] ? 1u : 0u;
  k.MotionScaleX = IsFiniteFloat(motion_scale_x) ? motion_scale_x : 0.0f;
  k.MotionScaleY = IsFiniteFloat(motion_scale_y) ? motion_scale_y : 0.0f;
  k.Padding0 = k.Padding1 = 0;

  ID3D12RootSignature* root_signature = root_signature_;
  ID3D12DescriptorHeap* heap = entry.heap;
  const D3D12_GPU_DESCRIPTOR_HANDLE srv_table =
      pipeline == prepare_pipeline_ ? entry.prepare_srv_table : entry.resolve_srv_table;
  const D3D12_GPU_DESCRIPTOR_HANDLE uav_table = entry.uav_table;
  // Rounds up so that a partial group covers the right and bottom edges. A width of 1083 gives
  // (1083 + 7) / 8 = 136 groups, where plain division would give 135 and leave three columns
  // unprocessed.
  const UINT groups_x = (width_ + kAdaptiveCascadeGroupSize - 1) / kAdaptiveCascadeGroupSize;
  const UINT groups_y = (height_ + kAdaptiveCascadeGroupSize - 1) / kAdaptiveCascadeGroupSize;
  char* status = status_;
  const bool recorded = GuardedInvoke([&] {
    // Each trace text is written before its call. If one raises, status_ still names the step that
    // failed.
    SetTrace(status, "trace: SetPipelineState");
    list->SetPipelineState(pipeline);
    SetTrace(status, "trace: SetComputeRootSignature");
    // The root signature has to precede the tables and constants, because setting a different one
    // discards the root arguments. The heap must likewise be set before the table handles that
    // point into it.
    list->SetComputeRootSignature(root_signature);
    SetTrace(status, "trace: SetDescriptorHeaps");
    ID3D12DescriptorHeap* heaps[1] = {heap};
    list->SetDescriptorHeaps(1, heaps);
    SetTrace(status, "trace: Set SRV table");
    list->SetComputeRootDescriptorTable(kCascadeRootSrvTable, srv_table);
    SetTrace(status, "trace: Set UAV table");
    list->SetComputeRootDescriptorTable(kCascadeRootUavTable, uav_table);
    SetTrace(status, "trace: Set root constants");
    list->SetComputeRoot32BitConstants(kCascadeRootConstants, sizeof(k) / 4, &k, 0);
    SetTrace(status, "trace: Dispatch command");
    list->Dispatch(groups_x, groups_y, 1);
  });
  return recorded ? S_OK : kEFail;
}

// Copies the reconstruction, dispatches the prepare shader and returns the prepared input in a
// shader-readable state. The outputs are first set to the caller's own texture and state, so after
// a failure they still name the unprocessed input.
HRESULT AdaptiveDetailCascade::PrepareExpertStage(ID3D12GraphicsCommandList* list, ID3D12Resource* reconstruction,
                                                  uint32_t* state, uint32_t stage,
                                                  const AdaptiveCascadeSettings& settings,
                                                  ID3D12Resource** out_resource, uint32_t** out_state) {
  if (out_resource == nullptr || out_state == nullptr) return E_POINTER;
  *out_resource = reconstruction;
  *out_state = state;
  if (stage < 1 || stage > 3) return E_INVALIDARG;

  SetTrace(status_, "trace: validate command list");
  if (const HRESULT hr = CheckCommandList(list); FAILED(hr)) return hr;
  if (const HRESULT hr = CheckFp16Resource(reconstruction); FAILED(hr)) return hr;
  if (state == nullptr) return E_INVALIDARG;

  SetTrace(status_, "trace: create descriptor binding");
  const CascadeStageBinding* entry = BindStageDescriptors(stage, nullptr);
  if (entry == nullptr) return E_OUTOFMEMORY;
  SetTrace(status_, "trace: descriptor binding ready");
  // The interval measures CPU time spent recording commands, not the time the GPU takes to run
  // them.
  const LONGLONG start = CounterNow();

  // Each frame has to begin with stage 1, otherwise counters, timings and the capture flag carry
  // over from the frame before.
  if (stage == 1) ClearFrame();  // a new frame's bookkeeping; the history-valid flags stay

  SetTrace(status_, "trace: copy reconstruction");
  if (const HRESULT hr = CopyIntoOwnedTexture(list, reconstruction, state, owned_[kPreviousReconstruction],
                                              &owned_states_[kPreviousReconstruction]);
      FAILED(hr)) {
    return hr;
  }
  SetTrace(status_, "trace: copy reconstruction recorded");

  if (const HRESULT hr = Transition(list, kPreparedInput, kUnordered); FAILED(hr)) return hr;
  SetTrace(status_, "trace: prepare dispatch");
  if (const HRESULT hr = RecordDispatch(list, prepare_pipeline_, *entry, stage, false, false, settings, 0.0f, 0.0f);
      FAILED(hr)) {
    return hr;
  }
  SetTrace(status_, "trace: prepare dispatch recorded");

  BarrierBatch done;
  // The shader writes must complete before the texture is read, so the UAV barrier comes ahead of
  // the transition in the same batch.
  done.Uav(owned_[kPreparedInput]);
  done.Transition(owned_[kPreparedInput], owned_states_[kPreparedInput], kShaderRead, &owned_states_[kPreparedInput]);
  if (const HRESULT hr = done.Record(list); FAILED(hr)) return hr;

  // Slots 0 to 2 hold the prepare times of stages 1 to 3, and slots 3 to 5 the resolve times.
  stage_timings_[stage - 1] = ElapsedMilliseconds(start, CounterNow(), CounterFrequency());
  std::snprintf(status_, sizeof(status_), "active: prepared expert stage %u", stage);
  *out_resource = owned_[kPreparedInput];
  *out_state = &owned_states_[kPreparedInput];
  return S_OK;
}

// Expects PrepareExpertStage to have run for the same stage, since the resolve table binds the
// prepared input and the previous reconstruction that it left. As with prepare, the outputs fall
// back to the caller's texture on failure.
HRESULT AdaptiveDetailCascade::ResolveExpertStage(ID3D12GraphicsCommandList* list, ID3D12Resource* candidate,
                                                  uint32_t* state, uint32_t stage, bool reset_history,
                                                  const AdaptiveCascadeSettings& settings,
                                                  const CascadeGuideBinding& guides, ID3D12Resource** out_resource,
                                                  uint32_t** out_state) {
  if (out_resource == nullptr || out_state == nullptr) return E_POINTER;
  *out_resource = candidate;
  *out_state = state;
  if (stage < 1 || stage > 3) return E_INVALIDARG;
  if (const HRESULT hr = CheckCommandList(list); FAILED(hr)) return hr;
  if (const HRESULT hr = CheckFp16Resource(candidate); FAILED(hr)) return hr;
  if (state == nullptr) return E_INVALIDARG;

  const CascadeStageBinding* entry = BindStageDescriptors(stage, &guides);
  // When no entry can be made for these guides, for example because the cache is full, the stage
  // runs without them. The prepare pass normally left an unguided entry for this stage, so this
  // lookup needs no new slot.
  if (entry == nullptr) entry = BindStageDescriptors(stage, nullptr);
  if (entry == nullptr) return E_OUTOFMEMORY;
  const LONGLONG start = CounterNow();

  if (const HRESULT hr = CopyIntoOwnedTexture(list, candidate, state, owned_[kNeuralCandidate],
                                              &owned_states_[kNeuralCandidate]);
      FAILED(hr)) {
    return hr;
  }

  // The debug decision on the normalised values the dispatch records.
  AdaptiveCascadeSettings normalized = settings;
  NormalizeCascadeSettings(normalized);
  // One chosen stage is captured, and only while a debug view is on. In other cases the debug
  // texture takes no part in the barriers and stays as it was.
  const bool capture = normalized.debug_view != 0 && static_cast<int32_t>(stage) == normalized.debug_stage;
  BarrierBatch to_unordered;
  to_unordered.Transition(owned_[kResolvedOutput], owned_states_[kResolvedOutput], kUnordered,
                          &owned_states_[kResolvedOutput]);
  to_unordered.Transition(owned_[kHistoryScratch], owned_states_[kHistoryScratch], kUnordered,
                          &owned_states_[kHistoryScratch]);
  if (capture) {
    to_unordered.Transition(owned_[kDebugCapture], owned_states_[kDebugCapture], kUnordered,
                            &owned_states_[kDebugCapture]);
  }
  if (const HRESULT hr = to_unordered.Record(list); FAILED(hr)) return hr;

  if (const HRESULT hr = RecordDispatch(list, resolve_pipeline_, *entry, stage, reset_history, capture, settings,
                                        guides.motion_scale_x, guides.motion_scale_y);
      FAILED(hr)) {
    return hr;
  }

  BarrierBatch written;
  written.Uav(owned_[kResolvedOutput]);
  written.Uav(owned_[kHistoryScratch]);
  written.Transition(owned_[kResolvedOutput], owned_states_[kResolvedOutput], kShaderRead,
                     &owned_states_[kResolvedOutput]);
  if (capture) {
    written.Uav(owned_[kDebugCapture]);
    written.Transition(owned_[kDebugCapture], owned_states_[kDebugCapture], kShaderRead, &owned_states_[kDebugCapture]);
  }
  if (const HRESULT hr = written.Record(list); FAILED(hr)) return hr;
  // Set once the barriers are recorded, because CopyDebugCaptureTo relies on this flag to know
  // that the texture has contents.
  if (capture) debug_captured_ = true;

  // History hand-over: the scratch the dispatch wrote becomes the stage's history.
  const Owned history = static_cast<Owned>(kMesoHistory + (stage - 1));
  BarrierBatch to_copy;
  to_copy.Transition(owned_[kHistoryScratch], owned_states_[kHistoryScratch], kCopySource,
                     &owned_states_[kHistoryScratch]);
  to_copy.Transition(owned_[history], owned_states_[history], kCopyDest, &owned_states_[history]);
  if (const HRESULT hr = to_copy.Record(list); FAILED(hr)) return hr;
  if (const HRESULT hr = CopyResourceGuarded(list, owned_[history], owned_[kHistoryScratch]); FAILED(hr)) return hr;
  BarrierBatch from_copy;
  from_copy.Transition(owned_[history], owned_states_[history], kShaderRead, &owned_states_[history]);
  // The scratch goes back to the unordered state because the next stage's resolve writes it again.
  from_copy.Transition(owned_[kHistoryScratch], owned_states_[kHistoryScratch], kUnordered,
                       &owned_states_[kHistoryScratch]);
  if (const HRESULT hr = from_copy.Record(list); FAILED(hr)) return hr;

  // Reached only when every step has been recorded. An earlier return leaves the flag as it was,
  // so a failed first resolve does not make the history count as valid.
  history_valid_[stage - 1] = true;
  ++resolve_count_;
  last_stage_ = stage;
  // Reflects the caller's reset request alone; whether the stage had a valid history is not part
  // of it. The status text below uses the same rule.
  last_history_accepted_ = !reset_history;
  last_depth_bound_ = entry->has_depth;
  last_motion_bound_ = entry->has_motion;
  stage_timings_[3 + (stage - 1)] = ElapsedMilliseconds(start, CounterNow(), CounterFrequency());

  *out_resource = owned_[kResolvedOutput];
  *out_state = &owned_states_[kResolvedOutput];
  std::snprintf(status_, sizeof(status_), "active: stage=%u history=%s depth=%s motion=%s", stage,
                reset_history ? "reset" : "accepted", entry->has_depth ? "bound" : "unavailable",
                entry->has_motion ? "bound" : "unavailable");
  return S_OK;
}

// Copies the output of the latest resolve, whichever stage that was, and returns the destination
// to the state it came in. A null state pointer is refused by the copy helper.
HRESULT AdaptiveDetailCascade::CopyResolvedOutputTo(ID3D12GraphicsCommandList* list, ID3D12Resource* destination,
                                                    uint32_t* state) {
  if (const HRESULT hr = CheckCommandList(list); FAILED(hr)) return hr;
  if (const HRESULT hr = CheckFp16Resource(destination); FAILED(hr)) return hr;
  return CopyOwnedTextureOut(list, owned_[kResolvedOutput], &owned_states_[kResolvedOutput], destination, state);
}

HRESULT AdaptiveDetailCascade::CopyDebugCaptureTo(ID3D12GraphicsCommandList* list, ID3D12Resource* destination,
                                                  uint32_t* state) {
  // S_FALSE counts as success in the SUCCEEDED macro, so a caller that needs the image must test
  // for S_OK to tell a copy from a frame without a capture.
  if (!debug_captured_) return S_FALSE;
  if (const HRESULT hr = CheckCommandList(list); FAILED(hr)) return hr;
  if (const HRESULT hr = CheckFp16Resource(destination); FAILED(hr)) return hr;
  return CopyOwnedTextureOut(list, owned_[kDebugCapture], &owned_states_[kDebugCapture], destination, state);
}

// Moves one owned texture on its own. Where several textures change together, the callers fill a
// BarrierBatch instead, so that one ResourceBarrier call covers them all.
HRESULT AdaptiveDetailCascade::Transition(ID3D12GraphicsCommandList* list, Owned which, uint32_t after) {
  BarrierBatch batch;
  batch.Transition(owned_[which], owned_states_[which], after, &owned_states_[which]);
  return batch.Record(list);
}

}  // namespace qvn
