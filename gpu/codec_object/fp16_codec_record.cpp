// The codec's recording operations: the record-time contract, the three encodes, the two decodes,
// the lazily created Clean Velm pipeline, the fractional decode source and the dispatch line.
// Every call into the command list and the device runs inside the guarded call; every refusal
// comes before the first recorded command.
#include <atomic>
#include <cstdio>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_record.h"
#include "gpu/codec_object/codec_inputs.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/codec_views.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/pipeline_cache/compute_pso_cache_d3d12.h"
#include "gpu/resource_checks/resource_checks.h"
#include "intercept/canonical/device_answers.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// Records the GPU work around a neural pass into a caller's command list. An encode copies the
// game image into original_ and dispatches a program that writes color_; a decode later reads
// output_, or a fractional source in its place, and writes decoded_, which either stays there for
// an owned decode or is copied to the caller's texture. Both paths first prove the list and
// resource, then validate the constants, and only then record barriers. Between recordings the
// textures rest in fixed states, with original_ and color_ shader-readable and output_ writable,
// and each later barrier names those states as its starting point. Encode also stores the values
// that the inter-pass bridge reads.
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
constexpr D3D12_RESOURCE_STATES kShaderRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;  // 64
constexpr D3D12_RESOURCE_STATES kUnordered = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;            // 8
constexpr D3D12_RESOURCE_STATES kCopySource = D3D12_RESOURCE_STATE_COPY_SOURCE;                // 2048
constexpr D3D12_RESOURCE_STATES kCopyDest = D3D12_RESOURCE_STATE_COPY_DEST;                    // 1024
// The largest batch built here has four entries, in the external decode that reads output_.
// RecordBarriers records nothing past this count, so a longer batch needs a larger value here.
constexpr unsigned kMaxBatch = 4;

using codec_views::ReadDesc;
using codec_views::ReleaseRef;
using codec_views::Transition;
using codec_views::UavBarrier;

}  // namespace

// Translates the codec's small barrier records into D3D12 ones and submits them in a single call.
// ResourceBarrier returns nothing, so a failure is known only from the guarded call.
HRESULT Fp16Codec::RecordBarriers(ID3D12GraphicsCommandList* list, const CodecBarrier* barriers, unsigned count) {
  // An empty batch is a normal case: an external decode from a fractional source has nothing to
  // change before its dispatch.
  if (count == 0) return S_OK;
  D3D12_RESOURCE_BARRIER batch[kMaxBatch] = {};
  for (unsigned i = 0; i < count && i < kMaxBatch; ++i) {
    D3D12_RESOURCE_BARRIER& b = batch[i];
    b.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    if (barriers[i].uav) {
      b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
      b.UAV.pResource = barriers[i].resource;
    } else {
      b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      b.Transition.pResource = barriers[i].resource;
      // The states are tracked per resource, not per subresource, so a transition has to cover all
      // of them.
      b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
      b.Transition.StateBefore = barriers[i].before;
      b.Transition.StateAfter = barriers[i].after;
    }
  }
  const UINT n = count < kMaxBatch ? count : kMaxBatch;
  if (!GuardedInvoke([&] { list->ResourceBarrier(n, batch); })) return Fail(kRecordBarrierStage, kEFail);
  return S_OK;
}

// Gathers the fields as they are at the time of the call, so it must run after whatever creates
// them. Decode calls it after EnsureCleanVelmPipeline, and the bridge after
// EnsureStableBridgeResources; an earlier context would carry the old null pointers.
CodecRecordContext Fp16Codec::MakeRecordContext() const {
  CodecRecordContext c;
  c.root_signature = root_signature_;
  c.clean_velm_root_signature = clean_velm_root_signature_;
  c.main_heap = descriptor_heap_;
  c.decode_srv_table = decode_srv_table_;
  c.decode_uav_table = decode_uav_table_;
  c.bridge_pipeline = bridge_pipeline_;
  c.bridge_heap = bridge_heap_;
  c.bridge_srv_table = bridge_srv_table_;
  c.bridge_uav_table = bridge_uav_table_;
  c.extents.display_width = display_width_;
  c.extents.display_height = display_height_;
  c.extents.work_width = work_width_;
  c.extents.work_height = work_height_;
  c.extents.view_format = static_cast<uint32_t>(view_format_);
  c.extents.exposure_captured = exposure_captured_;
  c.extents.exposure_format = static_cast<uint32_t>(exposure_format_);
  return c;
}

// Runs at the start of every encode, so a refused or failed encode leaves no snapshot from an
// earlier one. Only a completed active-subrect encode fills the fields again.
void Fp16Codec::ClearSnapshot() {
  snapshot_resource_ = nullptr;
  snapshot_list_ = nullptr;
  snapshot_x_ = snapshot_y_ = 0;
}

HRESULT Fp16Codec::CheckCodecConstants(bool hdr, float paper_white_scale, float transfer_strength,
                                       float color_strength) {
  // The qvn:: qualifier is required: inside the class the member's own name hides the free
  // function, and this six-argument call would not compile without it.
  return qvn::CheckCodecConstants(hdr, paper_white_scale, transfer_strength, color_strength, status_,
                                  sizeof(status_));
}

namespace {
// Null until a reader is installed. The release store and the acquire load pair up, so a thread
// that sees the pointer also sees what the installing thread wrote before storing it.
std::atomic<CommandListRecordingReader> g_recording_reader{nullptr};

// Returns the reader's number for the list's current recording, or 0 when there is no reader or no
// list. Zero means that nothing can be remembered, so it must never count as a match.
uint64_t RecordingOf(const void* list) {
  const CommandListRecordingReader reader = g_recording_reader.load(std::memory_order_acquire);
  return reader != nullptr && list != nullptr ? reader(list) : 0;
}
}  // namespace

void SetCodecRecordingReader(CommandListRecordingReader reader) {
  g_recording_reader.store(reader, std::memory_order_release);
}

// Skips the full proof when the same list, resource and ownership were already proved in the same
// recording. Without a reader proof_recording_ stays 0 and each call proves again. An external
// decode into the texture just encoded on the same recording can reuse the encode's proof; an
// owned decode cannot, because its owned flag and resource differ.
HRESULT Fp16Codec::CheckRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, bool owned) {
  if (!IsReady()) return Fail("record before Ensure", kCodecNotReady);
  if (proof_recording_ != 0 && list == proof_list_ && resource == proof_resource_ && owned == proof_owned_ &&
      RecordingOf(list) == proof_recording_) {
    return S_OK;
  }
  return ProveRecordContract(list, resource, owned);
}

// Checks readiness, ownership, description, device and list type, and remembers the result only
// when all of them pass.
HRESULT Fp16Codec::ProveRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, bool owned) {
  // Dropped before the first check, so a refusal cannot leave an older proof usable by
  // CheckRecordContract.
  proof_recording_ = 0;
  if (!IsReady()) return Fail("record before Ensure", kCodecNotReady);
  ++record_contract_proofs_;
  // An external resource must match the game description exactly. The owned input is original_,
  // which has the same description except that it is only as large as the display extent.
  D3D12_RESOURCE_DESC expected = game_desc_;
  if (owned) {
    if (!read_only_ || resource != original_) return Fail("owned input identity", E_INVALIDARG);
    expected.Width = display_width_;
    expected.Height = display_height_;
  }
  D3D12_RESOURCE_DESC desc;
  // The order matters: the null tests come first, and the description is compared only after
  // ReadDesc has filled it.
  if (list == nullptr || resource == nullptr || !ReadDesc(resource, &desc) || !ResourceDescsEqual(desc, expected) ||
      CheckDeviceIdentity(resource, device_) != S_OK) {
    return Fail("record resource arguments", E_INVALIDARG);
  }
  // Starts as a type that the test below refuses, so the variable never holds an acceptable type
  // that the list did not report.
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); }) ||
      (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE)) {
    return Fail("command-list type", E_INVALIDARG);
  }
  void* list_device = nullptr;
  const HRESULT hr = AskReportedDevice(list, &list_device);  // E_POINTER when it reports none
  if (FAILED(hr)) return Fail("command-list device", hr);
  if (list_device != device_) return Fail("command-list device identity", E_INVALIDARG);
  proof_list_ = list;
  proof_resource_ = resource;
  proof_owned_ = owned;
  // Stored last, since a nonzero number is what makes the other three proof fields count.
  proof_recording_ = RecordingOf(list);
  return S_OK;
}

// Writes the extents into status_ once per codec, after the first encode or decode that completes.
// Later calls leave status_ alone, even if their hdr value differs. A half-size codec would show,
// for example, "WorkExtent=960x540/50%".
void Fp16Codec::TraceDispatchExtents(bool hdr) {
  if (dispatch_traced_) return;
  std::snprintf(status_, sizeof(status_),
                "dispatch: DisplayExtent=%ux%u WorkExtent=%ux%u/%u%% ActiveSourceExtent=%ux%u "
                "ResidualReferenceExtent=%ux%u native=%u view=%u hdr=%u",
                display_width_, display_height_, work_width_, work_height_, percent_, display_width_,
                display_height_, work_width_, work_height_, static_cast<unsigned>(native_format_),
                static_cast<unsigned>(view_format_), hdr ? 1u : 0u);
  dispatch_traced_ = true;
}

HRESULT Fp16Codec::EncodeWhole(ID3D12GraphicsCommandList* list, ID3D12Resource* game, const CodecEncodeParameters& p) {
  return Encode(EncodeKind::kWhole, list, game, 0, 0, p);
}

HRESULT Fp16Codec::EncodeWholeFromUav(ID3D12GraphicsCommandList* list, ID3D12Resource* game,
                                      const CodecEncodeParameters& p) {
  return Encode(EncodeKind::kWholeFromUav, list, game, 0, 0, p);
}

HRESULT Fp16Codec::EncodeActiveSubrect(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x,
                                       uint32_t y, const CodecEncodeParameters& p) {
  return Encode(EncodeKind::kActiveSubrect, list, input, x, y, p);
}

// Shared body of the three encodes. It copies game into original_, returns game to the state it
// arrived in, then dispatches over the work extent to fill color_. It always runs the full proof
// rather than the remembered one. The kind decides the expected state of game and whether the
// whole resource or a rectangle is copied.
HRESULT Fp16Codec::Encode(EncodeKind kind, ID3D12GraphicsCommandList* list, ID3D12Resource* game, uint32_t x,
                          uint32_t y, const CodecEncodeParameters& p) {
  ClearSnapshot();
  if (kind != EncodeKind::kActiveSubrect && active_subrect_) {
    return Fail("whole-resource encode on active-subrect codec", E_INVALIDARG);
  }
  HRESULT hr = ProveRecordContract(list, game, false);
  if (FAILED(hr)) return hr;
  // An encode has no transfer or color strength of its own, so the same fixed 1.0 values are
  // checked here and passed to the dispatch below.
  hr = CheckCodecConstants(p.hdr, p.paper_white_scale, 1.0f, 1.0f);
  if (FAILED(hr)) return hr;
  if (kind == EncodeKind::kWholeFromUav && (game_desc_.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) == 0) {
    return Fail("Encode external UAV contract", E_INVALIDARG);
  }
  // The rectangle must lie inside the game texture. With a texture 1920 wide and a display width
  // of 1280, x = 640 ends at 1920 and passes, while x = 641 is refused. The sum is widened to 64
  // bits because x = 4294967295 plus 1280 would wrap to 1279 in 32 bits and pass.
  if (kind == EncodeKind::kActiveSubrect &&
      (!read_only_ || !active_subrect_ || static_cast<uint64_t>(x) + display_width_ > game_desc_.Width ||
       static_cast<uint64_t>(y) + display_height_ > game_desc_.Height)) {
    return Fail("read-only active subrect", E_INVALIDARG);
  }

  // Before the copy.
  const D3D12_RESOURCE_STATES game_state = kind == EncodeKind::kWholeFromUav ? kUnordered : kShaderRead;
  CodecBarrier before[3];
  unsigned n = 0;
  // Orders earlier unordered writes to game before the copy reads it. The other kinds receive game
  // in the shader-readable state and need no such wait.
  if (kind == EncodeKind::kWholeFromUav) before[n++] = UavBarrier(game);
  before[n++] = Transition(game, game_state, kCopySource);
  before[n++] = Transition(original_, kShaderRead, kCopyDest);
  hr = RecordBarriers(list, before, n);
  if (FAILED(hr)) return hr;

  ID3D12Resource* original = original_;
  const uint32_t width = display_width_, height = display_height_;
  const bool copied = GuardedInvoke([&] {
    // CopyResource needs both textures to have the same dimensions, which holds for a whole
    // encode. An active subrect may be smaller than the game texture, so it goes through a region
    // copy.
    if (kind != EncodeKind::kActiveSubrect) {
      list->CopyResource(original, game);
      return;
    }
    D3D12_TEXTURE_COPY_LOCATION dest{};
    dest.pResource = original;
    dest.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    dest.SubresourceIndex = 0;
    D3D12_TEXTURE_COPY_LOCATION source{};
    source.pResource = game;
    source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    source.SubresourceIndex = 0;
    // The order is left, top, front, right, bottom, back, with the last three exclusive. An origin
    // of 640,360 and a 1280x720 extent give 640, 360, 0, 1920, 1080, 1.
    const D3D12_BOX box{x, y, 0, x + width, y + height, 1};
    list->CopyTextureRegion(&dest, 0, 0, 0, &source, &box);
  });
  if (!copied) return Fail(kRecordCopyStage, kEFail);

  // Puts game back in the state its owner expects and makes original_ readable before the dispatch
  // samples it, while color_ becomes writable as the target.
  const CodecBarrier after[3] = {Transition(game, kCopySource, game_state),
                                  Transition(original_, kCopyDest, kShaderRead),
                                  Transition(color_, kShaderRead, kUnordered)};
  hr = RecordBarriers(list, after, 3);
  if (FAILED(hr)) return hr;

  CodecDispatchValues values;
  values.hdr = p.hdr;
  values.paper_white_scale = p.paper_white_scale;
  values.transfer_strength = 1.0f;
  values.color_strength = 1.0f;
  values.preserve = false;
  values.preserve_strength = 1.0f;
  values.neural_width = work_width_;
  values.neural_height = work_height_;
  values.adaptive_exposure = p.adaptive_exposure;
  values.pre_exposure = p.pre_exposure;
  values.source_encoding = p.source_encoding;
  values.diffuse_white = p.diffuse_white;
  values.correction_domain = p.correction_domain;
  const CodecRecordResult dispatched =
      RecordCodecDispatch(MakeRecordContext(), list, CodecDispatchKind::kEncode, encode_pipeline_, encode_srv_table_,
                          encode_uav_table_, values, work_width_, work_height_, nullptr);
  if (FAILED(dispatched.result)) return Fail(dispatched.stage, dispatched.result);

  // The dispatch's writes must finish before color_ is read by the neural pass, the bridge or the
  // decode, all of which expect it shader-readable.
  const CodecBarrier done[2] = {UavBarrier(color_), Transition(color_, kUnordered, kShaderRead)};
  hr = RecordBarriers(list, done, 2);
  if (FAILED(hr)) return hr;

  // RecordStableBridge takes these instead of receiving them from its caller. They are stored only
  // once every command is recorded, so a failed encode leaves the previous values in place.
  bridge_source_encoding_ = p.source_encoding;
  bridge_correction_domain_ = p.correction_domain;
  bridge_diffuse_white_ = p.diffuse_white;
  // A nonzero source encoding also counts as HDR for the bridge: hdr = false with source_encoding
  // = 1 gives true.
  bridge_hdr_ = p.hdr || p.source_encoding != 0;
  if (kind == EncodeKind::kActiveSubrect) {
    snapshot_resource_ = game;
    snapshot_list_ = list;
    snapshot_x_ = x;
    snapshot_y_ = y;
  }
  TraceDispatchExtents(p.hdr);
  return S_OK;
}

HRESULT Fp16Codec::DecodeToExternalUav(ID3D12GraphicsCommandList* list, ID3D12Resource* output,
                                       const CodecDecodeParameters& p) {
  return Decode(false, list, output, p);
}

HRESULT Fp16Codec::DecodeOwned(ID3D12GraphicsCommandList* list, const CodecDecodeParameters& p) {
  return Decode(true, list, nullptr, p);
}

// Shared body of the two decodes. The owned form works only on a read-only codec and leaves the
// result in decoded_; the external form works only on a writable one and copies decoded_ into
// output. Both dispatch over the display extent.
HRESULT Fp16Codec::Decode(bool owned, ID3D12GraphicsCommandList* list, ID3D12Resource* output,
                          const CodecDecodeParameters& p) {
  if (!owned && read_only_) return Fail("Decode on read-only input codec", kCodecNotSupported);
  if (owned && !read_only_) return Fail("owned decode requires read-only input codec", kCodecNotSupported);
  // An owned decode has no external target, so original_ stands in as the resource to prove.
  HRESULT hr = CheckRecordContract(list, owned ? original_ : output, owned);
  if (FAILED(hr)) return hr;
  hr = CheckCodecConstants(p.hdr, p.paper_white_scale, p.transfer_strength, p.color_strength);
  if (FAILED(hr)) return hr;
  CleanVelmValues raw;
  raw.strength = p.clean_velm_strength;
  raw.detail_retention = p.clean_velm_detail_retention;
  raw.auto_sharpen = p.auto_sharpen;
  raw.residual_shadow = p.residual_shadow;
  raw.residual_light = p.residual_light;
  raw.glow_suppression = p.glow_suppression;
  const CleanVelmValues clean_velm = ClampCleanVelmValues(raw);
  // The pass may have used less than the work extent, but not more and not nothing. For a work
  // extent of 960x540, 800x450 is accepted, and 961x540 or a zero side is refused.
  const bool neural_fits = p.neural_width != 0 && p.neural_height != 0 && p.neural_width <= work_width_ &&
                           p.neural_height <= work_height_;
  if (owned) {
    if (!neural_fits || output_ == nullptr || decoded_ == nullptr) {
      return Fail("owned decode resource contract", E_INVALIDARG);
    }
  } else {
    if (!neural_fits) return Fail("Decode neural active dimensions", E_INVALIDARG);
    if ((game_desc_.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) == 0) {
      return Fail("Decode external UAV contract", E_INVALIDARG);
    }
  }
  const bool fractional = p.fractional_source != nullptr;
  if (fractional) {
    // Done before any barrier, because binding may create a heap and can still refuse the texture.
    hr = BindFractionalDecodeSource(p.fractional_source);
    if (FAILED(hr)) return hr;
  }
  const bool wants_clean_velm = WantsCleanVelmDecode(clean_velm);
  if (wants_clean_velm) EnsureCleanVelmPipeline();  // a missing pipeline falls back to proxy-decode

  CodecBarrier before[3];
  unsigned n = 0;
  // output_ is read only when there is no fractional source; otherwise it stays writable and needs
  // no barrier. No transition is recorded for the fractional source itself, so the caller must
  // have it shader-readable when the list executes.
  if (!fractional) {
    before[n++] = UavBarrier(output_);
    before[n++] = Transition(output_, kUnordered, kShaderRead);
  }
  // decoded_ready_ means that an earlier owned decode left decoded_ shader-readable. On the first
  // owned decode the flag is false and the texture is taken to be writable already.
  if (owned && decoded_ready_) before[n++] = Transition(decoded_, kShaderRead, kUnordered);
  hr = RecordBarriers(list, before, n);
  if (FAILED(hr)) return hr;
  // Cleared as soon as the transition is recorded. If the dispatch then fails, decoded_ is still
  // writable, and the next decode must not record a transition from the readable state.
  if (owned) decoded_ready_ = false;

  CodecDispatchValues values;
  values.hdr = p.hdr;
  values.paper_white_scale = p.paper_white_scale;
  values.transfer_strength = p.transfer_strength;
  values.color_strength = p.color_strength;
  values.preserve = p.preserve;
  values.preserve_strength = p.preserve_strength;
  values.neural_width = p.neural_width;
  values.neural_height = p.neural_height;
  values.adaptive_exposure = p.adaptive_exposure;
  values.pre_exposure = p.pre_exposure;
  values.lut_index = p.lut_index;
  values.lut_strength = p.lut_strength;
  values.coupling = p.coupling;
  values.source_encoding = p.source_encoding;
  values.diffuse_white = p.diffuse_white;
  values.correction_domain = p.correction_domain;
  ID3D12DescriptorHeap* heap = fractional ? fractional_heap_ : nullptr;  // null: the main heap
  // Both tables must come from the heap chosen above, since a GPU handle is valid only in the heap
  // bound for the dispatch.
  const D3D12_GPU_DESCRIPTOR_HANDLE srv = fractional ? fractional_srv_table_ : decode_srv_table_;
  const D3D12_GPU_DESCRIPTOR_HANDLE uav = fractional ? fractional_uav_table_ : decode_uav_table_;
  const CodecRecordContext context = MakeRecordContext();
  // The pipeline's creation result was ignored, so both objects are tested here. If either is
  // missing, the plain decode runs with the same values, tables and heap.
  const CodecRecordResult dispatched =
      wants_clean_velm && clean_velm_root_signature_ != nullptr && clean_velm_pipeline_ != nullptr
          ? RecordCleanVelmDispatch(context, list, clean_velm_pipeline_, values, clean_velm, display_width_,
                                    display_height_, srv, uav, heap)
          : RecordCodecDispatch(context, list, CodecDispatchKind::kDecode, decode_pipeline_, srv, uav, values,
                                display_width_, display_height_, heap);
  if (FAILED(dispatched.result)) return Fail(dispatched.stage, dispatched.result);

  if (owned) {
    CodecBarrier done[3];
    n = 0;
    done[n++] = UavBarrier(decoded_);
    done[n++] = Transition(decoded_, kUnordered, kShaderRead);
    // Undoes the earlier transition under the same condition, so that the next neural pass finds
    // output_ writable.
    if (!fractional) done[n++] = Transition(output_, kShaderRead, kUnordered);
    hr = RecordBarriers(list, done, n);
    if (FAILED(hr)) return hr;
    // Set only after the barrier that makes decoded_ readable, so the flag and the recorded state
    // agree.
    decoded_ready_ = true;
  } else {
    // The caller's output is expected writable on entry. It becomes the copy target while decoded_
    // becomes the source, and the batch after the copy returns both to the writable state.
    CodecBarrier to_copy[4];
    n = 0;
    to_copy[n++] = UavBarrier(decoded_);
    to_copy[n++] = Transition(decoded_, kUnordered, kCopySource);
    to_copy[n++] = Transition(output, kUnordered, kCopyDest);
    if (!fractional) to_copy[n++] = Transition(output_, kShaderRead, kUnordered);
    hr = RecordBarriers(list, to_copy, n);
    if (FAILED(hr)) return hr;
    ID3D12Resource* decoded = decoded_;
    if (!GuardedInvoke([&] { list->CopyResource(output, decoded); })) return Fail(kRecordCopyStage, kEFail);
    const CodecBarrier back[2] = {Transition(output, kCopyDest, kUnordered),
                                   Transition(decoded_, kCopySource, kUnordered)};
    hr = RecordBarriers(list, back, 2);
    if (FAILED(hr)) return hr;
  }
  TraceDispatchExtents(p.hdr);
  return S_OK;
}

// Creates the root signature and pipeline on first need. Decode ignores the result and looks at
// the two pointers instead, so failure must leave both null.
HRESULT Fp16Codec::EnsureCleanVelmPipeline() {
  if (clean_velm_root_signature_ != nullptr && clean_velm_pipeline_ != nullptr) return S_OK;
  if (!IsReady() || device_ == nullptr) return kCodecNotSupported;
  // One attempt per codec: after a failure, later decodes return here at once instead of repeating
  // the creation on every call. The readiness test above comes first, so a call made too early
  // does not use up the attempt.
  if (clean_velm_attempted_) return kEFail;
  clean_velm_attempted_ = true;

  size_t root_size = 0;
  const uint8_t* root_bytes = codec_inputs::CleanVelmRootSignature(&root_size);
  ID3D12Device* device = device_;
  HRESULT hr = kEFail;
  void* created = nullptr;
  if (!GuardedInvoke([&] {
        hr = device->CreateRootSignature(0, root_bytes, root_size, IID_ID3D12RootSignature, &created);
      })) {
    hr = kEFail;
  }
  // Stored before the result is judged, so the cleanup at the end releases whatever the call
  // handed back.
  clean_velm_root_signature_ = static_cast<ID3D12RootSignature*>(created);
  if (SUCCEEDED(hr) && clean_velm_root_signature_ == nullptr) hr = kEFail;
  if (SUCCEEDED(hr)) {
    CodecProgramBytes program{};
    const char* failure = nullptr;
    hr = AcquireCleanVelmProgram(&program, &failure);
    if (SUCCEEDED(hr)) {
      D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
      desc.pRootSignature = clean_velm_root_signature_;
      desc.CS.pShaderBytecode = program.data;
      desc.CS.BytecodeLength = program.size;
      hr = CreateComputePipelineCached(device, &desc, root_bytes, root_size, &clean_velm_pipeline_);
      if (SUCCEEDED(hr) && clean_velm_pipeline_ == nullptr) hr = kEFail;
    }
  }
  if (FAILED(hr)) {
    ReleaseRef(&clean_velm_pipeline_);
    ReleaseRef(&clean_velm_root_signature_);
  }
  return hr;
}

// Accepts a caller's texture in place of output_ and builds a separate descriptor heap for it. The
// first texture accepted is fixed for the codec's lifetime; passing it again returns at once.
HRESULT Fp16Codec::BindFractionalDecodeSource(ID3D12Resource* texture) {
  // The codec's own textures are refused because Decode changes the states of some of them itself,
  // and decoded_ would be both source and target of the same dispatch.
  bool valid = IsReady() && descriptor_heap_ != nullptr && device_ != nullptr && texture != nullptr &&
               texture != output_ && texture != original_ && texture != color_ && texture != decoded_;
  if (valid) {
    D3D12_RESOURCE_DESC desc, output_desc;
    valid = ReadDesc(texture, &desc) && ReadDesc(output_, &output_desc) && ResourceDescsEqual(desc, output_desc) &&
            CheckDeviceIdentity(texture, device_) == S_OK;
  }
  if (!valid) return Fail("fractional decode source contract", E_INVALIDARG);
  if (fractional_source_ != nullptr) {
    if (texture == fractional_source_) return S_OK;
    // Shaders read descriptors when the list executes, so rewriting slot 0 for another texture
    // could change decodes that are already recorded.
    return Fail("fractional decode source changed within codec lifetime", kCodecNotSupported);
  }

  ID3D12Device* device = device_;
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  // Four shader-readable views followed by one writable view.
  heap_desc.NumDescriptors = 5;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  HRESULT hr = kEFail;
  void* created = nullptr;
  if (!GuardedInvoke([&] { hr = device->CreateDescriptorHeap(&heap_desc, IID_ID3D12DescriptorHeap, &created); })) {
    hr = kEFail;
  }
  ID3D12DescriptorHeap* heap = static_cast<ID3D12DescriptorHeap*>(created);
  if (FAILED(hr) || heap == nullptr) {
    ReleaseRef(&heap);
    return Fail("create fractional decode descriptor heap", FAILED(hr) ? hr : kEFail);
  }

  // The five decode descriptors, written afresh: a descriptor copy may only read a CPU-only heap,
  // so the main heap's (shader-visible) decode views are not copied. Slot 0 names the source in
  // place of Output; the others are the decode's Original, Color (Proxy), exposure cache and
  // Decoded, as in the main heap.
  D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  UINT step = 0;
  ID3D12Resource* original = original_;
  ID3D12Resource* color = color_;
  ID3D12Resource* exposure = exposure_cache_;
  ID3D12Resource* decoded = decoded_;
  const DXGI_FORMAT view = view_format_;
  const bool written = GuardedInvoke([&] {
    using namespace codec_views;
    heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    heap->GetGPUDescriptorHandleForHeapStart(&gpu);
    step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    WriteTextureSrv(device, texture, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 0, step));
    WriteTextureSrv(device, original, view, Slot(cpu, 1, step));
    WriteTextureSrv(device, color, DXGI_FORMAT_R16G16B16A16_FLOAT, Slot(cpu, 2, step));
    WriteExposureSrv(device, exposure, Slot(cpu, 3, step));
    WriteTextureUav(device, decoded, view, Slot(cpu, 4, step));
  });
  if (!written) {
    ReleaseRef(&heap);
    return Fail(kFractionalDescriptorsStage, kEFail);
  }
  // The reference keeps the texture alive for the stored views and stops its address from being
  // reused by another resource, which the pointer comparison above relies on. It is taken last, so
  // every earlier failure has only the heap to release.
  if (!GuardedInvoke([&] { texture->AddRef(); })) {
    ReleaseRef(&heap);
    return Fail(kFractionalReferenceStage, kEFail);
  }
  // The fields are set together after every step has succeeded, so a non-null fractional_source_
  // implies a complete heap and both tables.
  fractional_source_ = texture;
  fractional_heap_ = heap;
  fractional_srv_table_ = gpu;
  fractional_uav_table_ = gpu;
  // Skips the four readable views to reach slot 4. With a descriptor step of 32 bytes the writable
  // table starts 128 bytes after the heap start.
  fractional_uav_table_.ptr += static_cast<UINT64>(4) * step;
  return S_OK;
}

}  // namespace qvn
