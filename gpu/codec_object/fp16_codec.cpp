/*
 * Creates and owns the Direct3D 12 objects of one codec, sized from a game texture and a scaling
 * percentage. The three EnsureFor methods lead to Ensure, which validates the request, then either
 * reuses a ready codec with the same contract or checks formats, acquires the compiled programs
 * and calls CreateObjects. The contract of a ready codec is fixed: a different request fails until
 * Release is called. The Matches methods test a resource against that contract without changing
 * anything, and EstimateCodecBytes prices a request from the same validation and descriptions
 * without creating resources.
 */
#include "gpu/codec_object/fp16_codec.h"

#include <cstdio>
#include <cstring>

#include "gpu/codec_object/codec_inputs.h"
#include "gpu/codec_object/codec_views.h"
#include "gpu/resource_checks/resource_checks.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/pipeline_cache/compute_pso_cache_d3d12.h"
#include "gpu/shader_build/shader_compiler.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
constexpr uint32_t kIdleBridgeState = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;  // 64
// The description's Width is 64 bits wide and the codec keeps extents in 32, so a width needs this
// limit; Height is already a 32-bit value.
constexpr UINT64 kMaxTextureWidth = 4294967295ull;

using codec_views::ReadDesc;
using codec_views::ReleaseRef;

// The views made here cover a single mip of a plain 2D texture, so arrays, mip chains and
// multisampling are refused. A texture that denies shader resources is refused as well, because
// NativeCopy inherits its flags and Original is read through SRVs.
bool IsTexture2DContract(const D3D12_RESOURCE_DESC& d) {
  return d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.DepthOrArraySize == 1 && d.MipLevels == 1 &&
         d.SampleDesc.Count == 1 && d.Width >= 1 && d.Width <= kMaxTextureWidth && d.Height >= 1 &&
         (d.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) == 0;
}

// Takes 64 bits so that an oversized extent is seen as such; a narrower parameter could wrap it
// into the range. Zero is out of range too.
bool ExtentInRange(uint64_t v) { return v >= 1 && v <= kCodecMaxExtent; }

// Layout and alignment stay zero, which leaves both to the runtime. The unordered-access flag is
// needed for the UAVs of Color and the carrier and for creating Output in the unordered-access
// state.
D3D12_RESOURCE_DESC Fp16Texture(uint32_t width, uint32_t height) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = width;
  d.Height = height;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  d.SampleDesc.Count = 1;
  d.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  return d;
}

// Direct3D 12 requires this shape of a buffer: height, array size, mips and sample count of 1,
// unknown format and row-major layout. With no flags set, the buffer cannot have a UAV; the views
// made here only read it.
D3D12_RESOURCE_DESC ExposureBuffer() {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  d.Width = kCodecExposureCacheBytes;
  d.Height = 1;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = DXGI_FORMAT_UNKNOWN;
  d.SampleDesc.Count = 1;
  d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return d;
}

// Keeps the game's format, flags and layout and replaces only the extent, so a 1280x720 subrect of
// a 1920x1080 texture gives a 1280x720 copy in the same format. The unordered flag is added to the
// inherited ones, for Decoded, which gets a UAV.
D3D12_RESOURCE_DESC NativeCopy(const D3D12_RESOURCE_DESC& game, uint32_t width, uint32_t height, bool unordered) {
  D3D12_RESOURCE_DESC d = game;
  d.Width = width;
  d.Height = height;
  if (unordered) d.Flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  return d;
}

// The request after validation (Ensure steps 1 to 5).
struct Extents {
  // True for a game input, false for a game output.
  bool read_only = false;
  bool active = false;
  // Whether an owner carrier is to be created. It stays false for an output even if the caller
  // asks for one.
  bool carrier = false;
  uint32_t percent = 0;
  // The region in use: the active subrect if one is given, otherwise the whole texture.
  uint32_t display_width = 0, display_height = 0;
  // The display extent scaled by percent; Color and Output have this size.
  uint32_t work_width = 0, work_height = 0;
  // Equal to the display extent unless an input request overrides a dimension.
  uint32_t residual_width = 0, residual_height = 0;
  // The residual extent scaled by percent. It is computed and range-checked even when no carrier
  // is wanted.
  uint32_t carrier_width = 0, carrier_height = 0;
  D3D12_RESOURCE_DESC desc{};
};

// The stage text of a failed validation, or null on success.
const char* Validate(ID3D12Device* device, ID3D12Resource* resource, bool read_only, uint32_t residual_width,
                     uint32_t residual_height, bool owner_carrier, uint32_t percent, uint32_t active_width,
                     uint32_t active_height, Extents* out) {
  // Nothing is written to out until every check has passed, so on failure the caller's struct
  // keeps its defaults.
  if (device == nullptr || resource == nullptr || percent < kCodecMinPercent || percent > kCodecMaxPercent) {
    return "Ensure arguments";
  }
  D3D12_RESOURCE_DESC desc;
  if (!ReadDesc(resource, &desc) || !IsTexture2DContract(desc)) {
    return read_only ? "game-input Texture2D contract" : "game-output Texture2D contract";
  }
  // One non-zero dimension already means a subrect, so a half-given extent such as 1280x0 is
  // rejected below and not mistaken for the whole texture.
  const bool active = active_width != 0 || active_height != 0;
  // A subrect is for inputs only and must lie within the texture; one as large as the texture is
  // accepted.
  if (active && (active_width == 0 || active_height == 0 || !read_only || desc.Width < active_width ||
                 desc.Height < active_height)) {
    return "active input subrect";
  }
  // A display dimension beyond the extent limit fails the scaling check below.
  const uint64_t display_w = active ? active_width : desc.Width;
  const uint64_t display_h = active ? active_height : desc.Height;
  uint64_t residual_w = display_w, residual_h = display_h;
  bool carrier = false;
  if (read_only) {
    // Each dimension is overridden on its own: a 1920x1080 display extent with a residual request
    // of 960x0 gives 960x1080.
    if (residual_width != 0) residual_w = residual_width;
    if (residual_height != 0) residual_h = residual_height;
    carrier = owner_carrier;
  }
  const uint64_t work_w = ScaleCodecExtent(display_w, percent);
  const uint64_t work_h = ScaleCodecExtent(display_h, percent);
  const uint64_t carrier_w = ScaleCodecExtent(residual_w, percent);
  const uint64_t carrier_h = ScaleCodecExtent(residual_h, percent);
  // Tested in 64 bits before the casts below. Those casts then lose nothing: scaled extents are
  // within kCodecMaxExtent, and the others come from 32-bit values or from a width already held to
  // kMaxTextureWidth.
  if (!ExtentInRange(work_w) || !ExtentInRange(work_h) || !ExtentInRange(carrier_w) || !ExtentInRange(carrier_h)) {
    return "neural work extent";
  }
  out->read_only = read_only;
  out->active = active;
  out->carrier = carrier;
  out->percent = percent;
  out->display_width = static_cast<uint32_t>(display_w);
  out->display_height = static_cast<uint32_t>(display_h);
  out->work_width = static_cast<uint32_t>(work_w);
  out->work_height = static_cast<uint32_t>(work_h);
  out->residual_width = static_cast<uint32_t>(residual_w);
  out->residual_height = static_cast<uint32_t>(residual_h);
  out->carrier_width = static_cast<uint32_t>(carrier_w);
  out->carrier_height = static_cast<uint32_t>(carrier_h);
  out->desc = desc;
  return nullptr;
}

}  // namespace

// Gives the class's nested Request the fields of Extents, so that Validate, which knows only the
// base struct, can fill it through a pointer.
struct Fp16Codec::Request : Extents {};

// Rounds up: 1921 at 50 percent is (96050 + 99) / 100 = 961. A non-zero extent therefore never
// becomes zero at a non-zero percentage, since 1 at 50 percent gives 149 / 100 = 1, and 100
// percent leaves each extent unchanged.
uint64_t ScaleCodecExtent(uint64_t x, uint32_t percent) {
  // x is at most 2^32 - 1 and percent at most 150: no overflow.
  return (x * percent + 99) / 100;
}

// A typeless resource needs a typed format for its texture views. The families with 16-bit and
// 32-bit channels map to FLOAT, those with 8-bit channels and R10G10B10A2 to UNORM, and listed
// typed formats pass through.
DXGI_FORMAT CodecViewFormat(DXGI_FORMAT native) {
  switch (native) {
    case DXGI_FORMAT_R32G32B32A32_TYPELESS: return DXGI_FORMAT_R32G32B32A32_FLOAT;
    case DXGI_FORMAT_R16G16B16A16_TYPELESS: return DXGI_FORMAT_R16G16B16A16_FLOAT;
    case DXGI_FORMAT_R32G32_TYPELESS: return DXGI_FORMAT_R32G32_FLOAT;
    case DXGI_FORMAT_R10G10B10A2_TYPELESS: return DXGI_FORMAT_R10G10B10A2_UNORM;
    case DXGI_FORMAT_R8G8B8A8_TYPELESS: return DXGI_FORMAT_R8G8B8A8_UNORM;
    case DXGI_FORMAT_R16G16_TYPELESS: return DXGI_FORMAT_R16G16_FLOAT;
    case DXGI_FORMAT_R32_TYPELESS: return DXGI_FORMAT_R32_FLOAT;
    case DXGI_FORMAT_R8G8_TYPELESS: return DXGI_FORMAT_R8G8_UNORM;
    case DXGI_FORMAT_R16_TYPELESS: return DXGI_FORMAT_R16_FLOAT;
    case DXGI_FORMAT_R8_TYPELESS: return DXGI_FORMAT_R8_UNORM;
    case DXGI_FORMAT_B8G8R8A8_TYPELESS: return DXGI_FORMAT_B8G8R8A8_UNORM;
    case DXGI_FORMAT_B8G8R8X8_TYPELESS: return DXGI_FORMAT_B8G8R8X8_UNORM;
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R16G16B16A16_UNORM:
    case DXGI_FORMAT_R16G16B16A16_SNORM:
    case DXGI_FORMAT_R32G32_FLOAT:
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R11G11B10_FLOAT:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_SNORM:
    case DXGI_FORMAT_R16G16_FLOAT:
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R16G16_SNORM:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R8G8_SNORM:
    case DXGI_FORMAT_R16_FLOAT:
    case DXGI_FORMAT_R16_UNORM:
    case DXGI_FORMAT_R16_SNORM:
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_R8_SNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
      return native;
    // Formats not listed, the sRGB ones among them, end here, and Ensure turns the unknown format
    // into kCodecUnsupported.
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

bool HelperBudgetAllows(uint64_t committed, uint64_t estimate) {
  // Subtracts instead of adding, so a huge estimate cannot wrap the sum. The first test keeps the
  // subtraction from underflowing, and an estimate equal to what is left still fits.
  return committed <= kHelperBudgetBytes && kHelperBudgetBytes - committed >= estimate;
}

// Prices the resources that CreateObjects would commit for the same request. The two lists must be
// kept in step, or a budget decision made on this figure no longer matches the real cost. On
// failure *bytes is left at 0.
HRESULT EstimateCodecBytes(ID3D12Device* device, ID3D12Resource* resource, bool read_only, uint32_t residual_width,
                           uint32_t residual_height, bool owner_carrier, uint64_t* bytes, uint32_t percent,
                           uint32_t active_width, uint32_t active_height) {
  if (bytes == nullptr) return E_POINTER;
  *bytes = 0;
  Extents e;
  if (Validate(device, resource, read_only, residual_width, residual_height, owner_carrier, percent, active_width,
               active_height, &e) != nullptr) {
    return E_INVALIDARG;
  }
  // Six entries are the most a request needs: Original, Color, exposure cache, carrier, Output and
  // Decoded. Without a carrier five are used.
  D3D12_RESOURCE_DESC descs[6];
  int count = 0;
  descs[count++] = NativeCopy(e.desc, e.display_width, e.display_height, false);
  descs[count++] = Fp16Texture(e.work_width, e.work_height);
  descs[count++] = ExposureBuffer();
  if (e.carrier) descs[count++] = Fp16Texture(e.carrier_width, e.carrier_height);
  descs[count++] = Fp16Texture(e.work_width, e.work_height);
  descs[count++] = NativeCopy(e.desc, e.display_width, e.display_height, true);
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    D3D12_RESOURCE_ALLOCATION_INFO info{};
    if (!GuardedInvoke([&] { device->GetResourceAllocationInfo(&info, 0, 1, &descs[i]); })) return kEFail;
    // Direct3D 12 reports a description it cannot size as UINT64_MAX, which must not enter the
    // sum.
    if (info.SizeInBytes == UINT64_MAX) return E_OUTOFMEMORY;
    // An unsigned sum that comes out smaller than before has wrapped.
    if (sum + info.SizeInBytes < sum) return kArithmeticOverflow;
    sum += info.SizeInBytes;
  }
  *bytes = sum;
  return S_OK;
}

// The members must be null before anything else can run, because Release, which the destructor
// calls, acts on each of them.
Fp16Codec::Fp16Codec() {
  ResetState();
  std::snprintf(status_, sizeof(status_), "not initialized");
}

Fp16Codec::~Fp16Codec() { Release(); }

// Overwrites the pointers without releasing them, so references still held at this point would
// leak: call it only on a new object or at the end of Release. It leaves status_ alone, which lets
// a failure text outlive the release.
void Fp16Codec::ResetState() {
  device_ = nullptr;
  game_desc_ = {};
  original_ = color_ = owner_carrier_ = output_ = decoded_ = bridge_texture_ = fractional_source_ = exposure_cache_ =
      nullptr;
  descriptor_heap_ = fractional_heap_ = bridge_heap_ = clear_heap_ = nullptr;
  root_signature_ = clean_velm_root_signature_ = nullptr;
  encode_pipeline_ = decode_pipeline_ = clean_velm_pipeline_ = bridge_pipeline_ = nullptr;
  clean_velm_attempted_ = bridge_attempted_ = false;
  encode_srv_table_ = encode_uav_table_ = decode_srv_table_ = decode_uav_table_ = {};
  carrier_view_cpu_ = {};
  carrier_view_gpu_ = {};
  fractional_srv_table_ = fractional_uav_table_ = bridge_srv_table_ = bridge_uav_table_ = {};
  bridge_state_ = kIdleBridgeState;
  display_width_ = display_height_ = work_width_ = work_height_ = 0;
  percent_ = 100;
  residual_width_ = residual_height_ = carrier_width_ = carrier_height_ = 0;
  native_format_ = view_format_ = exposure_format_ = DXGI_FORMAT_UNKNOWN;
  exposure_owner_ = nullptr;
  exposure_scale_ = 1.0f;
  read_only_ = active_subrect_ = false;
  snapshot_resource_ = nullptr;
  snapshot_list_ = nullptr;
  snapshot_x_ = snapshot_y_ = 0;
  bridge_source_encoding_ = bridge_correction_domain_ = 0;
  bridge_diffuse_white_ = 100.0f;
  bridge_hdr_ = bridge_prepared_ = exposure_captured_ = decoded_ready_ = dispatch_traced_ = false;
  proof_list_ = proof_resource_ = nullptr;
  proof_owned_ = false;
  proof_recording_ = 0;
  record_contract_proofs_ = 0;
}

// Runs on empty and half-built codecs as well as ready ones. Nothing here waits for the GPU, so
// the caller must be sure that no submitted command list still uses these objects. The device
// reference goes last, after the objects created from it.
void Fp16Codec::Release() {
  clean_velm_attempted_ = false;
  bridge_attempted_ = false;
  ReleaseRef(&bridge_pipeline_);
  ReleaseRef(&clean_velm_pipeline_);
  ReleaseRef(&decode_pipeline_);
  ReleaseRef(&encode_pipeline_);
  ReleaseRef(&clean_velm_root_signature_);
  ReleaseRef(&root_signature_);
  ReleaseRef(&bridge_heap_);
  ReleaseRef(&fractional_heap_);
  ReleaseRef(&descriptor_heap_);
  ReleaseRef(&clear_heap_);
  ReleaseRef(&exposure_cache_);
  ReleaseRef(&fractional_source_);
  ReleaseRef(&decoded_);
  ReleaseRef(&bridge_texture_);
  ReleaseRef(&output_);
  ReleaseRef(&owner_carrier_);
  ReleaseRef(&color_);
  ReleaseRef(&original_);
  ReleaseRef(&device_);
  ResetState();
}

// Four members can stand for the whole set because CreateObjects releases everything when a step
// fails, so between calls either all required objects exist or none do.
bool Fp16Codec::IsReady() const {
  return encode_pipeline_ != nullptr && decode_pipeline_ != nullptr && output_ != nullptr && decoded_ != nullptr;
}

// Hands the code back so that a caller can record the failure and return it in one statement.
HRESULT Fp16Codec::Fail(const char* stage, HRESULT code) {
  WriteStageFailure(status_, sizeof(status_), stage, code);
  return code;
}

HRESULT Fp16Codec::FailAndRelease(const char* stage, HRESULT code) {
  Fail(stage, code);
  Release();
  return code;
}

// The Clean Velm state applies to outputs only: an input shows n/a, and an output shows deferred
// until that pipeline exists.
void Fp16Codec::WriteReady(bool with_clean_velm) {
  const char* prefix = read_only_ ? "read-only input " : "";
  const char* clean_velm = read_only_ ? "n/a" : (clean_velm_pipeline_ != nullptr ? "ready" : "deferred");
  const int n = std::snprintf(
      status_, sizeof(status_),
      "%sready: DisplayExtent=%ux%u WorkExtent=%ux%u/%u%% ActiveSourceExtent=%ux%u ResidualReferenceExtent=%ux%u "
      "carrier=%ux%u native=%u view=%u",
      prefix, display_width_, display_height_, work_width_, work_height_, percent_, display_width_, display_height_,
      work_width_, work_height_, carrier_width_, carrier_height_, static_cast<unsigned>(native_format_),
      static_cast<unsigned>(view_format_));
  // The return value of snprintf is the length the full text needs, so a value at or above the
  // buffer size means the text was cut. Appending at that offset would then write outside status_.
  if (with_clean_velm && n > 0 && static_cast<size_t>(n) < sizeof(status_)) {
    std::snprintf(status_ + n, sizeof(status_) - n, " cleanVelm=%s", clean_velm);
  }
}

// Compares a validated request, derived extents included, with the values CreateObjects committed.
// Nothing is rounded or tolerated: a changed flag or alignment in the game's description makes a
// different contract.
bool Fp16Codec::SameContract(const Request& r, ID3D12Resource* resource) const {
  const D3D12_RESOURCE_DESC& a = r.desc;
  const D3D12_RESOURCE_DESC& b = game_desc_;
  const bool desc_equal = a.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && a.Dimension == b.Dimension &&
                          a.Alignment == b.Alignment && a.Width == b.Width && a.Height == b.Height &&
                          a.DepthOrArraySize == 1 && b.DepthOrArraySize == 1 && a.MipLevels == 1 &&
                          b.MipLevels == 1 && a.Format == b.Format && a.SampleDesc.Count == 1 &&
                          b.SampleDesc.Count == 1 && a.SampleDesc.Quality == b.SampleDesc.Quality &&
                          a.Layout == b.Layout && a.Flags == b.Flags;
  // The && chain tests plain values first, so the device identity check runs only when all of them
  // agree. A carrier counts as present when its texture exists.
  return r.read_only == read_only_ && r.active == active_subrect_ && r.percent == percent_ &&
         r.display_width == display_width_ && r.display_height == display_height_ && r.work_width == work_width_ &&
         r.work_height == work_height_ && r.residual_width == residual_width_ &&
         r.residual_height == residual_height_ && r.carrier_width == carrier_width_ &&
         r.carrier_height == carrier_height_ && r.carrier == (owner_carrier_ != nullptr) && desc_equal &&
         CheckDeviceIdentity(resource, device_) == S_OK;
}

// Lets a caller ask whether this codec can serve the output as it stands. Unlike Ensure, it leaves
// status_ unchanged on a mismatch.
bool Fp16Codec::MatchesOutputContract(ID3D12Device* device, ID3D12Resource* resource, uint32_t percent) const {
  if (!IsReady() || read_only_ || device == nullptr || resource == nullptr) return false;
  if (percent < kCodecMinPercent || percent > kCodecMaxPercent || percent != percent_ || device != device_) return false;
  D3D12_RESOURCE_DESC desc;
  if (!ReadDesc(resource, &desc) || !ResourceDescsEqual(desc, game_desc_)) return false;
  return CheckDeviceIdentity(resource, device) == S_OK;
}

bool Fp16Codec::MatchesInputContract(ID3D12Device* device, ID3D12Resource* resource, uint32_t residual_width,
                                     uint32_t residual_height, bool owner_carrier, uint32_t percent) const {
  if (device == nullptr || resource == nullptr) return false;
  D3D12_RESOURCE_DESC desc;
  if (!ReadDesc(resource, &desc)) return false;
  // The residual-reference extent as Ensure derives it; a resource too wide leaves zeros.
  uint64_t residual_w = 0, residual_h = 0;
  // The zeros left for a wider resource cannot equal the stored residual extent, which is at least
  // 1 in a ready codec, so the comparison below rejects it.
  if (desc.Width <= kMaxTextureWidth) {
    residual_w = residual_width != 0 ? residual_width : desc.Width;
    residual_h = residual_height != 0 ? residual_height : desc.Height;
  }
  // A codec built for an active subrect is refused here even if its sizes agree;
  // MatchesActiveInputContract covers that kind.
  if (!IsReady() || !read_only_ || active_subrect_ || device != device_) return false;
  if (!ResourceDescsEqual(desc, game_desc_) || percent != percent_) return false;
  if (residual_w != residual_width_ || residual_h != residual_height_) return false;
  const uint64_t carrier_w = ScaleCodecExtent(residual_w, percent);
  const uint64_t carrier_h = ScaleCodecExtent(residual_h, percent);
  if (!ExtentInRange(carrier_w) || !ExtentInRange(carrier_h) || carrier_w != carrier_width_ ||
      carrier_h != carrier_height_) {
    return false;
  }
  // The carrier must agree both ways: a codec that has one does not match a request without it.
  if (owner_carrier != (owner_carrier_ != nullptr)) return false;
  return CheckDeviceIdentity(resource, device) == S_OK;
}

// The whole texture's description must match as well as the subrect: a 1280x720 region of a
// 1920x1080 texture does not match the same region of a 2560x1440 one.
bool Fp16Codec::MatchesActiveInputContract(ID3D12Device* device, ID3D12Resource* resource, uint32_t active_width,
                                           uint32_t active_height, uint32_t percent) const {
  if (resource == nullptr || active_width == 0 || active_height == 0) return false;
  if (!IsReady() || !read_only_ || !active_subrect_ || device == nullptr || device != device_) return false;
  D3D12_RESOURCE_DESC desc;
  if (!ReadDesc(resource, &desc) || !ResourceDescsEqual(desc, game_desc_)) return false;
  if (desc.Width < active_width || desc.Height < active_height) return false;
  if (percent < kCodecMinPercent || percent > kCodecMaxPercent || percent != percent_) return false;
  // The active extent is held in the display members, because Validate uses the subrect as the
  // display extent.
  if (active_width != display_width_ || active_height != display_height_) return false;
  return CheckDeviceIdentity(resource, device) == S_OK;
}

// Residual extent, carrier and subrect are passed as zero or false, so the codec's display extent
// is that of the whole output texture.
HRESULT Fp16Codec::EnsureForOutput(ID3D12Device* device, ID3D12Resource* output, uint32_t percent) {
  return Ensure(device, output, false, 0, 0, false, percent, 0, 0);
}

// A zero residual dimension falls back to the input's own dimension in Validate.
HRESULT Fp16Codec::EnsureForInput(ID3D12Device* device, ID3D12Resource* input, uint32_t residual_width,
                                  uint32_t residual_height, bool owner_carrier, uint32_t percent) {
  return Ensure(device, input, true, residual_width, residual_height, owner_carrier, percent, 0, 0);
}

// The active extent goes in twice, as residual reference and as subrect, so both scaled extents
// come out equal. This kind never has a carrier.
HRESULT Fp16Codec::EnsureForActiveInput(ID3D12Device* device, ID3D12Resource* input, uint32_t active_width,
                                        uint32_t active_height, uint32_t percent) {
  return Ensure(device, input, true, active_width, active_height, false, percent, active_width, active_height);
}

// Steps run from cheap checks to object creation. A ready codec keeps its objects whatever the
// outcome, and only status_ may change; a codec that was not ready is either complete or empty
// afterwards.
HRESULT Fp16Codec::Ensure(ID3D12Device* device, ID3D12Resource* resource, bool read_only, uint32_t residual_width,
                          uint32_t residual_height, bool owner_carrier, uint32_t percent, uint32_t active_width,
                          uint32_t active_height) {
  Request request;
  if (const char* stage = Validate(device, resource, read_only, residual_width, residual_height, owner_carrier,
                                   percent, active_width, active_height, &request)) {
    return Fail(stage, E_INVALIDARG);
  }
  if (IsReady()) {
    // The existing objects are kept on a mismatch. To change size, format or percentage the caller
    // must call Release first.
    if (device != device_ || !SameContract(request, resource)) {
      return Fail("immutable codec contract mismatch", E_INVALIDARG);
    }
    // Replaces an older failure text with the ready text, unless dispatch_traced_ is set, in which
    // case status_ stays as it is.
    if (!dispatch_traced_) WriteReady(false);
    return S_OK;
  }
  // Puts the members back to their defaults before new values are stored. Until CreateObjects runs
  // nothing has been created, so the failures below need only Fail.
  Release();

  const DXGI_FORMAT native = request.desc.Format;
  const DXGI_FORMAT view = CodecViewFormat(native);
  if (view == DXGI_FORMAT_UNKNOWN) {
    return Fail(read_only ? "game-input color view format" : "game-output color view format", kCodecUnsupported);
  }
  HRESULT hr = CheckDeviceIdentity(resource, device);
  if (FAILED(hr)) return Fail(read_only ? "game-input device identity" : "game-output device identity", hr);
  // An input is only read through its view format, so shader load is enough. For an output,
  // Decoded is written through a UAV in that format, which needs typed UAV support.
  if (read_only) {
    hr = CheckShaderLoadFormatSupport(device, view);
    if (FAILED(hr)) return Fail("game-input shader-load support", hr);
  } else {
    hr = CheckTypedUavFormatSupport(device, view);
    if (FAILED(hr)) return Fail("game-output typed format support", hr);
  }
  // Needed for both kinds, since Color is written through an FP16 UAV in each.
  hr = CheckTypedUavFormatSupport(device, DXGI_FORMAT_R16G16B16A16_FLOAT);
  if (FAILED(hr)) return Fail("FP16 typed format support", hr);

  // The programs: compiled once per process; a failed compilation fails here, before anything
  // is created, with the first attempt's status text.
  CodecProgramBytes programs[2];
  const char* failure = nullptr;
  hr = AcquireCodecPrograms(programs, &failure);
  if (FAILED(hr)) {
    // The text already names its stage and code, so it is copied as it is. Going through %s
    // matters because compiler messages may contain percent signs.
    std::snprintf(status_, sizeof(status_), "%s", failure);
    return hr;
  }

  // Must be stored before CreateObjects, which reads view_format_ when it writes the descriptors.
  native_format_ = native;
  view_format_ = view;
  return CreateObjects(device, request, programs);
}

HRESULT Fp16Codec::CreateObjects(ID3D12Device* device, const Request& r, const CodecProgramBytes programs[2]) {
  // Everything is created into the members; every failure releases all of it (and, with it,
  // the stored formats), so a failed Ensure never leaves a partial codec.
  size_t root_size = 0;
  const uint8_t* root_bytes = codec_inputs::CodecRootSignature(&root_size);
  HRESULT hr = kEFail;
  void* created = nullptr;
  if (!GuardedInvoke([&] {
        hr = device->CreateRootSignature(0, root_bytes, root_size, IID_ID3D12RootSignature, &created);
      })) {
    hr = kEFail;
  }
  // Stored before hr is examined, so an object returned along with a failure is still released by
  // FailAndRelease.
  root_signature_ = static_cast<ID3D12RootSignature*>(created);
  // A success code with a null object is reported as kEFail; passing hr on would tell the caller
  // that the codec is ready.
  if (FAILED(hr) || root_signature_ == nullptr) return FailAndRelease("CreateRootSignature", FAILED(hr) ? hr : kEFail);

  const char* pipeline_stages[2] = {"create proxy-encode pipeline", "create proxy-decode pipeline"};
  ID3D12PipelineState** pipelines[2] = {&encode_pipeline_, &decode_pipeline_};
  // The order follows AcquireCodecPrograms: index 0 is encode, 1 is decode. Both pipelines share
  // the one root signature.
  for (int i = 0; i < 2; ++i) {
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = root_signature_;
    desc.CS.pShaderBytecode = programs[i].data;
    desc.CS.BytecodeLength = programs[i].size;
    hr = CreateComputePipelineCached(device, &desc, root_bytes, root_size, pipelines[i]);
    if (FAILED(hr) || *pipelines[i] == nullptr) return FailAndRelease(pipeline_stages[i], FAILED(hr) ? hr : kEFail);
  }

  // Encode takes four SRVs and one UAV, and so does decode, which makes ten. A carrier adds its
  // UAV to the encode part.
  const UINT descriptors = r.carrier ? 11 : 10;
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = descriptors;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  created = nullptr;
  if (!GuardedInvoke([&] { hr = device->CreateDescriptorHeap(&heap_desc, IID_ID3D12DescriptorHeap, &created); })) {
    hr = kEFail;
  }
  descriptor_heap_ = static_cast<ID3D12DescriptorHeap*>(created);
  if (FAILED(hr) || descriptor_heap_ == nullptr) return FailAndRelease("CreateDescriptorHeap", FAILED(hr) ? hr : kEFail);
  if (r.carrier) {
    // ClearUnorderedAccessViewFloat takes the view's CPU handle from a CPU-only heap (a
    // shader-visible heap's CPU side must not be read by the runtime): one descriptor of its own
    // for the carrier's UAV, beside the main heap's copy that the clear's GPU handle names.
    D3D12_DESCRIPTOR_HEAP_DESC clear_desc{};
    clear_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    clear_desc.NumDescriptors = 1;
    clear_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
    created = nullptr;
    if (!GuardedInvoke([&] { hr = device->CreateDescriptorHeap(&clear_desc, IID_ID3D12DescriptorHeap, &created); })) {
      hr = kEFail;
    }
    clear_heap_ = static_cast<ID3D12DescriptorHeap*>(created);
    if (FAILED(hr) || clear_heap_ == nullptr) return FailAndRelease("CreateDescriptorHeap", FAILED(hr) ? hr : kEFail);
  }

  // One row for each resource, in creation order. The member pointer puts the new object straight
  // into the codec, so a failure in a later row releases it with the rest.
  struct Made {
    const char* stage;
    D3D12_RESOURCE_DESC desc;
    // The first transition recorded on a resource has to name this as its state before. Output and
    // Decoded start ready for writing, the others ready for reading in a compute shader.
    D3D12_RESOURCE_STATES state;
    const wchar_t* name;
    ID3D12Resource** member;
    // False only for the carrier row of a request without a carrier; the row is then skipped and
    // owner_carrier_ stays null.
    bool wanted;
  } made[] = {
      {"create native Original", NativeCopy(r.desc, r.display_width, r.display_height, false),
       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, nullptr, &original_, true},
      {"create FP16 Color", Fp16Texture(r.work_width, r.work_height), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
       nullptr, &color_, true},
      {"create exposure cache", ExposureBuffer(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
       L"Quorvane exposure cache", &exposure_cache_, true},
      {"create FP16 owner carrier", Fp16Texture(r.carrier_width, r.carrier_height),
       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, L"Quorvane owner Color carrier", &owner_carrier_, r.carrier},
      {"create FP16 Output", Fp16Texture(r.work_width, r.work_height), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
       &output_, true},
      {"create native Decoded", NativeCopy(r.desc, r.display_width, r.display_height, true),
       D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr, &decoded_, true},
  };
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap.CreationNodeMask = 1;
  heap.VisibleNodeMask = 1;
  for (Made& m : made) {
    if (!m.wanted) continue;
    // Cleared for each row: if a call failed without writing it, the previous resource would
    // otherwise be stored in a second member and released twice.
    created = nullptr;
    if (!GuardedInvoke([&] {
          hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &m.desc, m.state, nullptr,
                                               IID_ID3D12Resource, &created);
        })) {
      hr = kEFail;
    }
    *m.member = static_cast<ID3D12Resource*>(created);
    if (FAILED(hr) || *m.member == nullptr) return FailAndRelease(m.stage, FAILED(hr) ? hr : kEFail);
    if (m.name != nullptr) {
      ID3D12Resource* named = *m.member;
      // The name is a debugging aid, so a failure to set it does not fail the codec.
      GuardedInvoke([&] { named->SetName(m.name); });
    }
  }

  // The main heap, in slot order (see the slot table of the header).
  D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  D3D12_CPU_DESCRIPTOR_HANDLE clear_cpu{};
  UINT step = 0;
  ID3D12DescriptorHeap* main_heap = descriptor_heap_;
  ID3D12DescriptorHeap* clear_heap = clear_heap_;
  const DXGI_FORMAT view = view_format_;
  ID3D12Resource* original = original_;
  ID3D12Resource* color = color_;
  ID3D12Resource* carrier = owner_carrier_;
  ID3D12Resource* output = output_;
  ID3D12Resource* decoded = decoded_;
  ID3D12Resource* exposure = exposure_cache_;
  // One guarded call covers all the handle queries and descriptor writes, so a fault in any of
  // them discards the whole codec.
  const bool written = GuardedInvoke([&] {
    using namespace codec_views;
    main_heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    main_heap->GetGPUDescriptorHandleForHeapStart(&gpu);
    step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    // The carrier's UAV takes slot 5 and moves the decode slots up by one: decode starts at 5
    // without a carrier and at 6 with it.
    const UINT c = carrier != nullptr ? 1 : 0;
    // The first three SRVs of the encode table all show Original; the exposure cache follows in
    // the fourth.
    WriteTextureSrv(device, original, view, Slot(cpu, 0, step));
    WriteTextureSrv(device, original, view, Slot(cpu, 1, step));
    WriteTextureSrv(device, original, view, Slot(cpu, 2, step));
    WriteExposureSrv(device, exposure, Slot(cpu, 3, step));
    // Slot 5, when a carrier exists, follows this one directly, so one encode UAV table reaches
    // both Color and the carrier.
    WriteTextureUav(device, color, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 4, step));
    if (carrier != nullptr) {
      WriteTextureUav(device, carrier, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 5, step));
      clear_heap->GetCPUDescriptorHandleForHeapStart(&clear_cpu);
      WriteTextureUav(device, carrier, DXGI_FORMAT_R16G16B16A16_FLOAT, clear_cpu);
    }
    // The decode table reads Output, Original, Color and the exposure cache in this order and
    // writes Decoded through the slot after them.
    WriteTextureSrv(device, output, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 5 + c, step));
    WriteTextureSrv(device, original, view, Slot(cpu, 6 + c, step));
    WriteTextureSrv(device, color, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 7 + c, step));
    WriteExposureSrv(device, exposure, Slot(cpu, 8 + c, step));
    WriteTextureUav(device, decoded, view, Slot(cpu, 9 + c, step));
  });
  if (!written) return FailAndRelease(kWriteDescriptorsStage, kEFail);
  // Agrees with the shift used while writing, because a wanted carrier that could not be created
  // has already ended the call.
  const UINT c = r.carrier ? 1 : 0;
  // A slot's handle is the heap start plus index times step: with a step of 32, slot 5 lies 160
  // bytes in. The step depends on the device, so it must not be hard-coded.
  auto gpu_at = [&](UINT index) {
    D3D12_GPU_DESCRIPTOR_HANDLE h = gpu;
    h.ptr += static_cast<UINT64>(index) * step;
    return h;
  };
  encode_srv_table_ = gpu_at(0);
  encode_uav_table_ = gpu_at(4);
  if (r.carrier) {
    // The CPU handle comes from the CPU-only heap and the GPU handle from slot 5 of the main heap;
    // both describe the same carrier UAV, as a clear requires.
    carrier_view_cpu_ = clear_cpu;
    carrier_view_gpu_ = gpu_at(5);
  }
  // These are slots 5 and 9 without a carrier, or 6 and 10 with one, where 10 is the last of
  // eleven.
  decode_srv_table_ = gpu_at(5 + c);
  decode_uav_table_ = gpu_at(9 + c);

  // Commit. The device is held only when its AddRef returned: a reference that was not taken is
  // never given back by the release.
  if (!GuardedInvoke([&] { device->AddRef(); })) return FailAndRelease(kDeviceReferenceStage, kEFail);
  device_ = device;
  // From here on these values are the contract that SameContract and the Matches methods compare
  // against, so a new field of the request has to be stored here and tested there.
  game_desc_ = r.desc;
  read_only_ = r.read_only;
  active_subrect_ = r.active;
  percent_ = r.percent;
  display_width_ = r.display_width;
  display_height_ = r.display_height;
  work_width_ = r.work_width;
  work_height_ = r.work_height;
  residual_width_ = r.residual_width;
  residual_height_ = r.residual_height;
  carrier_width_ = r.carrier_width;
  carrier_height_ = r.carrier_height;
  WriteReady(true);
  return S_OK;
}

}  // namespace qvn
