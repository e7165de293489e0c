// The colour codec's copybacks into the game's input, the input restore, the owner colour carrier
// and the capture of the game's 1x1 exposure texel, with the input substitution around the game's
// genuine call. Every check runs before anything is recorded; every call into the command list,
// the device or a resource runs inside the guarded call.
#include "gpu/codec/codec_copyback.h"

#include <cmath>
#include <initializer_list>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/resource_checks/resource_checks.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/submission/submission_tracker.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// Reported when a guarded call raises; the list's recording methods return nothing that could be
// passed on.
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
// The resting state: each texture copied here is expected in it, and a completed recording returns
// it there.
constexpr D3D12_RESOURCE_STATES kNonPixel = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;  // 64
constexpr D3D12_RESOURCE_STATES kCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;              // 2048
constexpr D3D12_RESOURCE_STATES kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;                  // 1024
constexpr D3D12_RESOURCE_STATES kUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;          // 8

// The last member marks a UAV barrier and is false for a state change.
CodecBarrier Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  return {resource, before, after, false};
}
// Before and after are the same state, because this barrier orders accesses and changes no state.
CodecBarrier UavBarrier(ID3D12Resource* resource) { return {resource, kUnordered, kUnordered, true}; }

// One slice, one mip and one sample leave only subresource 0, so a copy of that subresource covers
// the whole texture.
bool IsSingleTexture2D(const D3D12_RESOURCE_DESC& d) {
  return d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.DepthOrArraySize == 1 && d.MipLevels == 1 &&
         d.SampleDesc.Count == 1;
}

// Null entries are skipped, so a texture the codec does not have can never match, not even a null
// resource.
bool IsOneOf(ID3D12Resource* resource, std::initializer_list<ID3D12Resource*> owned) {
  for (ID3D12Resource* r : owned) {
    if (r != nullptr && r == resource) return true;
  }
  return false;
}

// A region of `width` x `height` at (x, y) lies inside the texture.
bool FitsAt(const D3D12_RESOURCE_DESC& d, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // Summed in 64 bits: in 32 bits, x = 0xFFFFFFF0 with width 32 would wrap to 16 and pass. A
  // region that ends exactly at the edge fits.
  return static_cast<uint64_t>(x) + width <= d.Width && static_cast<uint64_t>(y) + height <= d.Height;
}

D3D12_TEXTURE_COPY_LOCATION Subresource0(ID3D12Resource* resource) {
  D3D12_TEXTURE_COPY_LOCATION l{};
  l.pResource = resource;
  l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  l.SubresourceIndex = 0;
  return l;
}

// The list's device with one reference; the failing result (E_INVALIDARG for a null device).
HRESULT ListDevice(ID3D12GraphicsCommandList* list, ID3D12Device** device) {
  *device = nullptr;
  void* out = nullptr;
  HRESULT hr = kEFail;
  // A raise may leave hr half-way, so it is set to the failure value again.
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &out); })) hr = kEFail;
  if (SUCCEEDED(hr) && out != nullptr) {
    *device = static_cast<ID3D12Device*>(out);
    return S_OK;
  }
  // A reference that came back together with a failing result is still released.
  if (out != nullptr) {
    auto* held = static_cast<IUnknown*>(out);
    GuardedInvoke([&] { held->Release(); });
  }
  // Success with no device must not reach the caller as success, hence E_INVALIDARG.
  return FAILED(hr) ? hr : E_INVALIDARG;
}

void ReleaseDevice(ID3D12Device* device) {
  if (device != nullptr) GuardedInvoke([&] { device->Release(); });
}

// Bundles cannot record barriers or copies, and copy lists cannot use the shader-resource and
// unordered-access states needed here. A raise counts as the wrong type.
bool IsDirectOrCompute(ID3D12GraphicsCommandList* list) {
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); })) return false;
  return type == D3D12_COMMAND_LIST_TYPE_DIRECT || type == D3D12_COMMAND_LIST_TYPE_COMPUTE;
}

}  // namespace

// Copies the source's top-left width x height to (x, y) in dest. Both resources must arrive in the
// resting state and leave in it again. No bounds are tested, so callers must have checked that the
// region fits.
HRESULT Fp16Codec::RecordRegionCopy(ID3D12GraphicsCommandList* list, ID3D12Resource* dest, uint32_t x, uint32_t y,
                                    ID3D12Resource* source, uint32_t width, uint32_t height) {
  const CodecBarrier before[2] = {Transition(source, kNonPixel, kCopySource), Transition(dest, kNonPixel, kCopyDest)};
  HRESULT hr = RecordBarriers(list, before, 2);
  if (FAILED(hr)) return hr;
  const D3D12_TEXTURE_COPY_LOCATION to = Subresource0(dest);
  const D3D12_TEXTURE_COPY_LOCATION from = Subresource0(source);
  // Right and bottom are exclusive, so the box covers columns 0 to width - 1 and rows 0 to height
  // - 1.
  const D3D12_BOX box{0, 0, 0, width, height, 1};
  if (!GuardedInvoke([&] { list->CopyTextureRegion(&to, x, y, 0, &from, &box); })) {
    return Fail(kRecordCopyStage, kEFail);
  }
  const CodecBarrier after[2] = {Transition(dest, kCopyDest, kNonPixel), Transition(source, kCopySource, kNonPixel)};
  return RecordBarriers(list, after, 2);
}

// Replaces the whole input with the decoded picture. Serves codecs that are not active-subrect
// ones; those go through CopyDecodedToInputSubrect.
HRESULT Fp16Codec::CopyDecodedToInput(ID3D12GraphicsCommandList* list, ID3D12Resource* input) {
  if (!read_only_ || active_subrect_ || decoded_ == nullptr || !decoded_ready_) {
    return Fail("whole input copyback requires decoded read-only codec", kCodecNotReady);
  }
  if (const HRESULT hr = CheckRecordContract(list, input, false); FAILED(hr)) return hr;
  D3D12_RESOURCE_DESC in{}, dec{};
  // The || chain relies on its order, since each description is read before it is compared. The
  // codec's own textures are refused because a copy between one resource and itself would need two
  // states at once. Format and size must be equal, as CopyResource neither converts nor scales.
  if (IsOneOf(input, {original_, color_, owner_carrier_, output_, decoded_, bridge_texture_, fractional_source_,
                      exposure_cache_}) ||
      !ReadDesc(decoded_, &dec) || !IsSingleTexture2D(dec) || !ReadDesc(input, &in) || !IsSingleTexture2D(in) ||
      in.Format != dec.Format || in.Width != dec.Width || in.Height != dec.Height) {
    return Fail("whole input copyback resource contract", E_INVALIDARG);
  }
  const CodecBarrier before[2] = {Transition(decoded_, kNonPixel, kCopySource),
                                  Transition(input, kNonPixel, kCopyDest)};
  HRESULT hr = RecordBarriers(list, before, 2);
  if (FAILED(hr)) return hr;
  ID3D12Resource* decoded = decoded_;
  if (!GuardedInvoke([&] { list->CopyResource(input, decoded); })) return Fail(kRecordCopyStage, kEFail);
  const CodecBarrier after[2] = {Transition(input, kCopyDest, kNonPixel), Transition(decoded_, kCopySource, kNonPixel)};
  return RecordBarriers(list, after, 2);
}

// Writes the decoded picture into a region of the input and leaves the rest untouched. The input
// may be larger than the picture: a 1280x720 one at (640, 360) needs at least 1920x1080.
HRESULT Fp16Codec::CopyDecodedToInputSubrect(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x,
                                             uint32_t y) {
  if (!read_only_ || !active_subrect_ || decoded_ == nullptr || !decoded_ready_) {
    return Fail("input copyback requires decoded active-subrect codec", kCodecNotReady);
  }
  if (const HRESULT hr = CheckRecordContract(list, input, false); FAILED(hr)) return hr;
  D3D12_RESOURCE_DESC in{}, dec{};
  // The decoded texture must be exactly the display size, because that is the box copied from it
  // and the region tested against the input.
  if (IsOneOf(input, {original_, color_, owner_carrier_, output_, decoded_, bridge_texture_, fractional_source_,
                      exposure_cache_}) ||
      !ReadDesc(decoded_, &dec) || !IsSingleTexture2D(dec) || !ReadDesc(input, &in) || dec.Format != in.Format ||
      display_width_ == 0 || display_height_ == 0 || dec.Width != display_width_ || dec.Height != display_height_ ||
      !FitsAt(in, x, y, display_width_, display_height_)) {
    return Fail("input copyback active resource contract", E_INVALIDARG);
  }
  return RecordRegionCopy(list, input, x, y, decoded_, display_width_, display_height_);
}

// Holds all the restore's conditions and records no copy or barrier itself. RestoreInput runs it
// first, so a refused restore leaves the input as it is.
HRESULT Fp16Codec::CheckInputRestore(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x,
                                     uint32_t y) {
  if (!read_only_ || !active_subrect_ || original_ == nullptr || snapshot_resource_ == nullptr) {
    return Fail("input restore requires a live encoded snapshot", kCodecNotReady);
  }
  if (const HRESULT hr = CheckRecordContract(list, input, false); FAILED(hr)) return hr;
  D3D12_RESOURCE_DESC in{}, orig{};
  // The snapshot belongs to one input, one list and one origin, and all must match. Putting back
  // at (8, 0) what was taken at (0, 0) would shift the picture by 8 columns.
  if (input != snapshot_resource_ || list != snapshot_list_ || x != snapshot_x_ || y != snapshot_y_ ||
      IsOneOf(input, {original_, color_, owner_carrier_, output_, decoded_, bridge_texture_, fractional_source_,
                      exposure_cache_}) ||
      !ReadDesc(original_, &orig) || !IsSingleTexture2D(orig) || !ReadDesc(input, &in) || orig.Format != in.Format ||
      display_width_ == 0 || display_height_ == 0 || orig.Width != display_width_ || orig.Height != display_height_ ||
      !FitsAt(in, x, y, display_width_, display_height_)) {
    return Fail("input restore snapshot resource contract", E_INVALIDARG);
  }
  return S_OK;
}

HRESULT Fp16Codec::RestoreInput(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x, uint32_t y) {
  if (const HRESULT hr = CheckInputRestore(list, input, x, y); FAILED(hr)) return hr;
  // The game's own bytes: Original holds the raw copy of the subrect the encode read, in the
  // game's format; nothing re-encoded or decoded goes back.
  const HRESULT hr = RecordRegionCopy(list, input, x, y, original_, display_width_, display_height_);
  if (FAILED(hr)) return hr;
  // Reached only when the copy and both barrier batches were recorded; a failure before that keeps
  // the snapshot.
  ClearSnapshot();
  return S_OK;
}

// Clears the whole carrier to zero, then copies the source's top-left width x height to the
// carrier's top-left, so no older content survives outside the copied part. With a 1920x1080
// carrier and 1280x720 copied, the right 640 columns and bottom 360 rows are zero.
HRESULT Fp16Codec::RecordOwnerCarrier(ID3D12GraphicsCommandList* list, ID3D12Resource* source, uint32_t width,
                                      uint32_t height) {
  // Both view handles are required because the clear below takes one of each kind.
  if (!IsReady() || !read_only_ || owner_carrier_ == nullptr || carrier_view_gpu_.ptr == 0 ||
      carrier_view_cpu_.ptr == 0) {
    return Fail("owner carrier before Ensure", kCodecNotReady);
  }
  if (list == nullptr || source == nullptr || source == owner_carrier_ || width == 0 || height == 0 ||
      width > carrier_width_ || height > carrier_height_) {
    return Fail("owner carrier arguments", E_INVALIDARG);
  }
  D3D12_RESOURCE_DESC d{};
  // The copy converts nothing, so the source must already be FP16. A source that denies
  // shader-resource use is refused, since it could not be in the resting state the first barrier
  // names.
  if (!ReadDesc(source, &d) || !IsSingleTexture2D(d) || d.Width < width || d.Height < height ||
      d.Format != DXGI_FORMAT_R16G16B16A16_FLOAT || (d.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) != 0 ||
      CheckDeviceIdentity(source, device_) != S_OK) {
    return Fail("owner carrier FP16 source", E_INVALIDARG);
  }
  if (!IsDirectOrCompute(list)) return Fail("owner carrier command-list type", E_INVALIDARG);
  ID3D12Device* list_device = nullptr;
  if (const HRESULT hr = ListDevice(list, &list_device); FAILED(hr)) return Fail("owner carrier command-list device", hr);
  // Compared before the release, so the pointer is tested while its reference is still held.
  const bool same_device = list_device == device_;
  ReleaseDevice(list_device);
  if (!same_device) return Fail("owner carrier device identity", E_INVALIDARG);

  ID3D12Resource* carrier = owner_carrier_;
  ID3D12DescriptorHeap* main_heap = descriptor_heap_;
  // The clear names the carrier's UAV twice: by its GPU handle in the bound main heap and by the
  // CPU handle of the carrier view.
  const D3D12_GPU_DESCRIPTOR_HANDLE carrier_gpu = carrier_view_gpu_;
  const D3D12_CPU_DESCRIPTOR_HANDLE carrier_cpu = carrier_view_cpu_;
  const CodecBarrier to_unordered = Transition(carrier, kNonPixel, kUnordered);
  HRESULT hr = RecordBarriers(list, &to_unordered, 1);
  if (FAILED(hr)) return hr;
  // Names the call about to run, so that if one raises, the failure reports which.
  const char* stage = nullptr;
  if (!GuardedInvoke([&] {
        stage = "SetDescriptorHeaps";
        // Replaces the descriptor heaps the list had bound, and they are not bound again here;
        // code that records afterwards must set its own.
        list->SetDescriptorHeaps(1, &main_heap);
        stage = "ClearUnorderedAccessViewFloat";
        const FLOAT zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        list->ClearUnorderedAccessViewFloat(carrier_gpu, carrier_cpu, carrier, zeros, 0, nullptr);
      })) {
    return Fail(stage, kEFail);
  }
  // These barriers put the clear ahead of the copy into the same texture, so zeros cannot land
  // over copied texels.
  const CodecBarrier before_copy[3] = {UavBarrier(carrier), Transition(carrier, kUnordered, kCopyDest),
                                       Transition(source, kNonPixel, kCopySource)};
  hr = RecordBarriers(list, before_copy, 3);
  if (FAILED(hr)) return hr;
  const D3D12_TEXTURE_COPY_LOCATION to = Subresource0(carrier);
  const D3D12_TEXTURE_COPY_LOCATION from = Subresource0(source);
  const D3D12_BOX box{0, 0, 0, width, height, 1};
  if (!GuardedInvoke([&] { list->CopyTextureRegion(&to, 0, 0, 0, &from, &box); })) {
    return Fail(kRecordCopyStage, kEFail);
  }
  const CodecBarrier after_copy[2] = {Transition(source, kCopySource, kNonPixel),
                                      Transition(carrier, kCopyDest, kNonPixel)};
  return RecordBarriers(list, after_copy, 2);
}

// Records a copy of the exposure texel into the cache and notes its owner, scale and format. S_OK
// means it was recorded; S_FALSE means there was nothing suitable to capture, which is no error.
// The texel itself is written only when the list executes.
HRESULT Fp16Codec::CaptureExposure(ID3D12GraphicsCommandList* list, ID3D12Resource* exposure, float scale,
                                   const void* owner) {
  if (!IsReady() || exposure_cache_ == nullptr) return Fail("exposure capture before Ensure", kCodecNotReady);
  // A null exposure leaves a held capture as it is, unlike an unsuitable one, which drops the same
  // owner's capture.
  if (exposure == nullptr) return S_FALSE;
  D3D12_RESOURCE_DESC d{};
  // Evaluated left to right, so the description is filled before its format and size are tested.
  // The 1x1 check matches the one-texel box copied below.
  const bool qualifies = owner != nullptr && std::isfinite(scale) && scale > 0.0f && ReadDesc(exposure, &d) &&
                         ExposureFormatKind(static_cast<uint32_t>(d.Format)) != 0 &&
                         d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.Width == 1 && d.Height == 1 &&
                         d.DepthOrArraySize == 1 && d.MipLevels == 1 && d.SampleDesc.Count == 1 &&
                         exposure != exposure_cache_ && CheckDeviceIdentity(exposure, device_) == S_OK;
  // ResetExposure takes a null owner to mean any owner, so the comparison keeps a call without an
  // owner from dropping someone else's capture.
  if (!qualifies) {
    // Nothing to capture: the held capture goes only when it is this owner's.
    if (owner == exposure_owner_) ResetExposure(owner);
    return S_FALSE;
  }
  // From here a suitable exposure exists. If it cannot be recorded, this owner's older capture is
  // dropped instead of being used as current; another owner's stays.
  if (list == nullptr) {
    ResetExposure(owner);
    return Fail("exposure capture command list", E_INVALIDARG);
  }
  if (!IsDirectOrCompute(list)) {
    ResetExposure(owner);
    return Fail("exposure capture command-list type", E_INVALIDARG);
  }
  ID3D12Device* list_device = nullptr;
  if (const HRESULT hr = ListDevice(list, &list_device); FAILED(hr)) {
    ResetExposure(owner);
    return Fail("exposure capture command-list device", hr);
  }
  // Compares the underlying objects, so two different pointers to the same device can still match.
  // It needs a live pointer and therefore comes before the release.
  const bool same_device = IsSameUnderlyingObject(list_device, device_);
  ReleaseDevice(list_device);
  if (!same_device) {
    ResetExposure(owner);
    return Fail("exposure capture device identity", E_INVALIDARG);
  }

  ID3D12Resource* cache = exposure_cache_;
  // A recording that raised leaves the cache uncertain: this owner's capture goes.
  const CodecBarrier before[2] = {Transition(exposure, kNonPixel, kCopySource), Transition(cache, kNonPixel, kCopyDest)};
  HRESULT hr = RecordBarriers(list, before, 2);
  if (FAILED(hr)) {
    ResetExposure(owner);
    return hr;
  }
  // A placed footprint addresses the cache as a buffer: one texel at offset 0, in the exposure's
  // own format, so its bits arrive unconverted.
  D3D12_TEXTURE_COPY_LOCATION to{};
  to.pResource = cache;
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint.Offset = 0;
  to.PlacedFootprint.Footprint = {d.Format, 1, 1, 1, static_cast<UINT>(kCodecExposureCacheBytes)};
  const D3D12_TEXTURE_COPY_LOCATION from = Subresource0(exposure);
  const D3D12_BOX box{0, 0, 0, 1, 1, 1};
  if (!GuardedInvoke([&] { list->CopyTextureRegion(&to, 0, 0, 0, &from, &box); })) {
    ResetExposure(owner);
    return Fail(kRecordCopyStage, kEFail);
  }
  const CodecBarrier after[2] = {Transition(exposure, kCopySource, kNonPixel), Transition(cache, kCopyDest, kNonPixel)};
  hr = RecordBarriers(list, after, 2);
  if (FAILED(hr)) {
    ResetExposure(owner);
    return hr;
  }
  // The fields are set only after the last barrier succeeded, so GetCapturedExposure cannot report
  // a capture whose recording failed.
  exposure_format_ = d.Format;
  exposure_owner_ = owner;
  exposure_scale_ = scale;
  exposure_captured_ = true;
  return S_OK;
}

// A null owner resets whatever is held; any other owner resets only its own capture.
void Fp16Codec::ResetExposure(const void* owner) {
  if (owner != nullptr && owner != exposure_owner_) return;
  exposure_format_ = DXGI_FORMAT_UNKNOWN;
  exposure_owner_ = nullptr;
  exposure_scale_ = 1.0f;
  exposure_captured_ = false;
}

// Answers only for the owner that made the capture. Scale is written just when the result is true,
// and may be null when only the answer matters.
bool Fp16Codec::GetCapturedExposure(const void* owner, float* scale) const {
  if (owner == nullptr || !exposure_captured_ || owner != exposure_owner_ || !std::isfinite(exposure_scale_) ||
      !(exposure_scale_ > 0.0f)) {
    return false;
  }
  if (scale != nullptr) *scale = exposure_scale_;
  return true;
}

// Records one half of the substitution, the decoded picture going in or the original going back,
// with the list made current for the thread meanwhile.
HRESULT RecordInputSubstitutionStep(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input,
                                    uint32_t x, uint32_t y, bool register_list, bool restore) {
  // The callbacks capture nothing and receive one pointer, so all they share travels in this
  // struct. The last-error value is read as it is filled, before any call could change it.
  struct Step {
    Fp16Codec* codec;
    ID3D12GraphicsCommandList* list;
    ID3D12Resource* input;
    uint32_t x, y;
    bool register_list, restore;
    DWORD last_error;
    void* previous;
    HRESULT result;
  } step{codec, list, input, x, y, register_list, restore, GetLastError(), nullptr, E_INVALIDARG};
  if (codec == nullptr) return E_INVALIDARG;
  // The previous list and the last-error value go back also when an exception passes.
  CallWithCleanup(
      [](void* c) {
        Step& s = *static_cast<Step*>(c);
        // Comes first because it fills previous, which the cleanup hands back.
        SwapThreadCommandList(&s.previous, s.list, s.register_list);
        s.result = s.restore ? s.codec->RestoreInput(s.list, s.input, s.x, s.y)
                             : s.codec->CopyDecodedToInputSubrect(s.list, s.input, s.x, s.y);
      },
      [](void* c) {
        Step& s = *static_cast<Step*>(c);
        RestoreThreadCommandListOnScopeExit(s.previous);
        // Set last, so that putting the list back cannot overwrite it.
        SetLastError(s.last_error);
      },
      &step);
  return step.result;
}

// Records the decoded picture into the input, runs the genuine call, then records the original
// back, all against the same list. results must not be null.
void RecordInputSubstitutionAround(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input,
                                   uint32_t x, uint32_t y, bool register_list, void (*genuine)(void* context),
                                   void* context, InputSubstitutionResults* results) {
  struct Around {
    Fp16Codec* codec;
    ID3D12GraphicsCommandList* list;
    ID3D12Resource* input;
    uint32_t x, y;
    bool register_list;
    void (*genuine)(void*);
    void* context;
    InputSubstitutionResults* results;
  } around{codec, list, input, x, y, register_list, genuine, context, results};
  // The genuine call runs whether or not this succeeds; a failure only shows in commit.
  results->commit = RecordInputSubstitutionStep(codec, list, input, x, y, register_list, false);
  // Stays S_FALSE when no restore is attempted, which tells that case from a restore that failed.
  results->restore = S_FALSE;
  CallWithCleanup(
      [](void* c) {
        Around& a = *static_cast<Around*>(c);
        if (a.genuine != nullptr) a.genuine(a.context);
      },
      [](void* c) {
        Around& a = *static_cast<Around*>(c);
        // Without a successful commit there is nothing to undo. As this is the cleanup, the
        // restore is recorded also when the genuine call raises.
        if (SUCCEEDED(a.results->commit)) {
          a.results->restore = RecordInputSubstitutionStep(a.codec, a.list, a.input, a.x, a.y, a.register_list, true);
        }
      },
      &around);
}

}  // namespace qvn
