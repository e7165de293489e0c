// Fp16Codec: the colour codec object of one immutable contract. It bridges the game's colour (any
// of the accepted formats, at the display extent) and the working format of the feature-18 model
// (R16G16B16A16_FLOAT at the work extent), and owns every GPU object the codec programs need: the
// root signature, the proxy-encode and proxy-decode pipelines (through the process-wide pipeline
// cache), one shader-visible descriptor heap (and, with the owner carrier, a one-descriptor
// CPU-only heap for the carrier's clear), the committed textures and the exposure buffer. The
// recording operations (fp16_codec_record.cpp) record encodes and decodes into a caller's list.
//
// The contract: the device, the game colour's description, the role (input, performance-active
// input with a subrect, output), the work percentage and the extents derived from them. Once the
// codec is ready its contract never changes; a different request needs another codec.
//
// The codec programs are compiled once per process with the system compiler (or come from a
// build that embeds compiled containers): a failed compilation fails every later Ensure at once
// with the same status text, without compiling again. Every device call runs inside the guarded
// call. The codec takes no lock and logs nothing: every operation runs on the thread that holds
// GpuLock, and callers quote the status text in their own lines.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstddef>
#include <cstdint>

namespace qvn {

struct CodecProgramBytes;
struct CodecRecordContext;

// What names one recording of a command list (from a proven Reset or its creation to the next):
// a number no other recording of any list has, 0 when unknown. The record-time contract proved
// for a list and resource holds for the rest of that recording (the list's type and device never
// change, and a resource its commands use must stay alive until they ran), so within it a codec
// proves each list and resource once. Without a reader (or for 0) every record operation proves
// the whole contract.
using CommandListRecordingReader = uint64_t (*)(const void* list);
void SetCodecRecordingReader(CommandListRecordingReader reader);

constexpr size_t kCodecStatusSize = 512;
constexpr uint32_t kCodecMinPercent = 10;
constexpr uint32_t kCodecMaxPercent = 150;
constexpr uint32_t kCodecMaxExtent = 16384;
constexpr uint64_t kHelperBudgetBytes = 1ull << 30;
constexpr HRESULT kCodecUnsupported = static_cast<HRESULT>(0x887A0004);
constexpr HRESULT kArithmeticOverflow = static_cast<HRESULT>(0x80070216);
constexpr UINT64 kCodecExposureCacheBytes = 256;

constexpr HRESULT kCodecNotReady = static_cast<HRESULT>(0x80070015);      // ERROR_NOT_READY
constexpr HRESULT kCodecNotSupported = static_cast<HRESULT>(0x80070032);  // ERROR_NOT_SUPPORTED

// Stage texts of Ensure's last two steps: a fault while the main heap's descriptors are written,
// and a fault in the device's AddRef at the commit (both 0x80004005).
constexpr const char kWriteDescriptorsStage[] = "write main heap descriptors";
constexpr const char kDeviceReferenceStage[] = "device reference";

// Stage texts of the recording operations where a call into the list or the device raised (the
// result is then 0x80004005): a barrier batch, the copy, the descriptor writes of the fractional
// heap and the reference taken on the fractional decode source. A raise inside a dispatch's
// binding calls reports the call's own name (SetPipelineState, ..., Dispatch).
constexpr const char kRecordBarrierStage[] = "ResourceBarrier";
constexpr const char kRecordCopyStage[] = "codec copy";
constexpr const char kFractionalDescriptorsStage[] = "write fractional decode descriptors";
constexpr const char kFractionalReferenceStage[] = "fractional decode source reference";
// The bridge's counterparts: a fault while its heap's descriptors are written, and the stage
// text of PrepareStableBridge's failures (the reservation writes the status, so the caller's
// unavailable line can quote it).
constexpr const char kBridgeDescriptorsStage[] = "write stable inter-pass bridge descriptors";
constexpr const char kBridgePrepareStage[] = "prepare stable inter-pass bridge";
constexpr const char kBridgePipelineStage[] = "create stable inter-pass bridge pipeline";

// One barrier of a recorded batch: a transition on all subresources without flags, or (uav) an
// unordered-access barrier on the resource.
struct CodecBarrier {
  ID3D12Resource* resource;
  D3D12_RESOURCE_STATES before;
  D3D12_RESOURCE_STATES after;
  bool uav;
};

// The encode parameters of the recording operations (the routes fill them from LiveSettings and
// the route's colour contract; IsHdrFloatFormat gives the HDR flag).
struct CodecEncodeParameters {
  bool hdr = false;
  float paper_white_scale = 1.0f;
  bool adaptive_exposure = false;
  float pre_exposure = 1.0f;
  uint32_t source_encoding = 0;   // ColorSpaceKind
  float diffuse_white = 100.0f;
  uint32_t correction_domain = 0;  // TransferKind
};

// The decode parameters; the defaults are the neutral values (no Clean Velm cleanup).
struct CodecDecodeParameters {
  bool hdr = false;
  float paper_white_scale = 1.0f;
  float transfer_strength = 1.0f;
  float color_strength = 1.0f;
  bool preserve = false;
  float clean_velm_strength = 0.0f;
  float clean_velm_detail_retention = 1.0f;
  float auto_sharpen = 0.0f;
  uint32_t neural_width = 0;
  uint32_t neural_height = 0;
  bool adaptive_exposure = false;
  float pre_exposure = 1.0f;
  uint32_t lut_index = 0;
  float lut_strength = 0.0f;
  float preserve_strength = 1.0f;
  float residual_shadow = 1.0f;
  float residual_light = 1.0f;
  float glow_suppression = 0.0f;
  float coupling = 0.0f;
  uint32_t source_encoding = 0;
  float diffuse_white = 100.0f;
  uint32_t correction_domain = 0;
  // An FP16 texture of Output's description that the decode reads in place of Output, or null.
  ID3D12Resource* fractional_source = nullptr;
};

// ceil(x * percent / 100) in 64-bit arithmetic.
uint64_t ScaleCodecExtent(uint64_t x, uint32_t percent);

// The typed format through which the game colour is viewed (typeless formats mapped, the 22
// accepted typed formats kept); DXGI_FORMAT_UNKNOWN for every other format.
DXGI_FORMAT CodecViewFormat(DXGI_FORMAT native);

// Whether the helper budget (1 GiB of committed helper memory) has room for an estimate on top of
// what is committed: false when the committed bytes are already above the budget or the free
// remainder is smaller than the estimate.
bool HelperBudgetAllows(uint64_t committed, uint64_t estimate);

// The committed bytes Ensure would allocate for this request (Original, Color, the exposure
// cache, the owner carrier when wanted, Output, Decoded; one GetResourceAllocationInfo each),
// without creating anything. E_POINTER without an output, E_INVALIDARG for a request Ensure
// refuses before any creation, E_OUTOFMEMORY for a size of UINT64_MAX, 0x80070216 when the sum
// overflows; *bytes is 0 on failure.
HRESULT EstimateCodecBytes(ID3D12Device* device, ID3D12Resource* resource, bool read_only, uint32_t residual_width,
                           uint32_t residual_height, bool owner_carrier, uint64_t* bytes, uint32_t percent,
                           uint32_t active_width, uint32_t active_height);

class Fp16Codec {
 public:
  Fp16Codec();
  ~Fp16Codec();
  Fp16Codec(const Fp16Codec&) = delete;
  Fp16Codec& operator=(const Fp16Codec&) = delete;

  HRESULT EnsureForOutput(ID3D12Device* device, ID3D12Resource* output, uint32_t percent);
  HRESULT EnsureForInput(ID3D12Device* device, ID3D12Resource* input, uint32_t residual_width,
                         uint32_t residual_height, bool owner_carrier, uint32_t percent);
  HRESULT EnsureForActiveInput(ID3D12Device* device, ID3D12Resource* input, uint32_t active_width,
                               uint32_t active_height, uint32_t percent);
  HRESULT Ensure(ID3D12Device* device, ID3D12Resource* resource, bool read_only, uint32_t residual_width,
                 uint32_t residual_height, bool owner_carrier, uint32_t percent, uint32_t active_width,
                 uint32_t active_height);

  bool IsReady() const;
  bool MatchesOutputContract(ID3D12Device* device, ID3D12Resource* resource, uint32_t percent) const;
  bool MatchesInputContract(ID3D12Device* device, ID3D12Resource* resource, uint32_t residual_width,
                            uint32_t residual_height, bool owner_carrier, uint32_t percent) const;
  bool MatchesActiveInputContract(ID3D12Device* device, ID3D12Resource* resource, uint32_t active_width,
                                  uint32_t active_height, uint32_t percent) const;

  // Copybacks into the game's input, the input restore, the owner carrier and the exposure
  // capture (gpu/codec/codec_copyback.cpp).
  HRESULT CopyDecodedToInput(ID3D12GraphicsCommandList* list, ID3D12Resource* input);
  HRESULT CopyDecodedToInputSubrect(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x, uint32_t y);
  HRESULT CheckInputRestore(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x, uint32_t y);
  HRESULT RestoreInput(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x, uint32_t y);
  HRESULT RecordOwnerCarrier(ID3D12GraphicsCommandList* list, ID3D12Resource* source, uint32_t width,
                             uint32_t height);
  HRESULT CaptureExposure(ID3D12GraphicsCommandList* list, ID3D12Resource* exposure, float scale, const void* owner);
  void ResetExposure(const void* owner);
  bool GetCapturedExposure(const void* owner, float* scale) const;

  // Releases every object and returns to the constructed state; the status text stays.
  void Release();

  // ---- Recording into a caller's command list (DIRECT or COMPUTE, of the codec's device) ----
  // Each returns 0, or a negative result after writing the status "%s failed (0x%08lX)"; nothing
  // is recorded on a refusal. States between operations: the game's colour of an encode 64
  // (NON_PIXEL_SHADER_RESOURCE), a game resource of the UAV operations 8 (UNORDERED_ACCESS);
  // Original, Color, the exposure cache and the carrier 64; Output 8; Decoded 8, or 64 while the
  // decoded flag is set.

  // Whole-resource encode of a game colour in NON_PIXEL_SHADER_RESOURCE.
  HRESULT EncodeWhole(ID3D12GraphicsCommandList* list, ID3D12Resource* game, const CodecEncodeParameters& p);
  // Whole-resource encode of a game resource in UNORDERED_ACCESS that allows unordered access.
  HRESULT EncodeWholeFromUav(ID3D12GraphicsCommandList* list, ID3D12Resource* game, const CodecEncodeParameters& p);
  // Encode of the active subrect at (x, y) of a read-only active-subrect codec; remembers the
  // encoded snapshot (the resource, the list, x and y) for the input restore.
  HRESULT EncodeActiveSubrect(ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x, uint32_t y,
                              const CodecEncodeParameters& p);
  // Decode into Decoded and copy it into the game's output (output role).
  HRESULT DecodeToExternalUav(ID3D12GraphicsCommandList* list, ID3D12Resource* output,
                              const CodecDecodeParameters& p);
  // Decode into the codec's own Decoded (read-only roles); sets the decoded flag.
  HRESULT DecodeOwned(ID3D12GraphicsCommandList* list, const CodecDecodeParameters& p);
  // Creates the Clean Velm decode pipeline once: 0 when present or created; 0x80070032 when the
  // codec is not ready; E_FAIL after a failed attempt; otherwise the device's or the cache's
  // result. Writes no status text.
  HRESULT EnsureCleanVelmPipeline();
  // Binds the FP16 texture that decodes read in place of Output, fixed for the codec's life; the
  // same texture again returns 0.
  HRESULT BindFractionalDecodeSource(ID3D12Resource* texture);
  // The record-time contract every record operation runs first. Owned: the resource must be the
  // codec's own Original (read-only codecs), compared at the display extent.
  HRESULT CheckRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, bool owned);
  // The same, never answered from an earlier proof (the encodes' check).
  HRESULT ProveRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, bool owned);
  // How many times the whole record-time contract was proved (not answered from the recording's
  // proof), for the tests.
  uint64_t record_contract_proofs() const { return record_contract_proofs_; }
  // The one-time "dispatch: ..." status line (once per Ensure-release cycle).
  void TraceDispatchExtents(bool hdr);
  // The constants check of the record operations (writes the status on failure).
  HRESULT CheckCodecConstants(bool hdr, float paper_white_scale, float transfer_strength, float color_strength);

  // ---- The stable inter-pass bridge (fp16_codec_bridge.cpp) ----
  // Between two neural passes, the pass result is filtered against the encoded input (Color) and
  // handed out as the bridge texture ("Quorvane stable inter-pass bridge", Output's description),
  // which the next pass reads in NON_PIXEL_SHADER_RESOURCE. Output serves as the copy of the pass
  // result the program reads; the bridge replays the HDR flag, encoding, diffuse white and domain
  // of the last encode.

  // Reserves the bridge once: 0 with the bridge texture's allocation size in *bytes when it was
  // prepared now (the bridge pipeline created); 1 with 0 bytes when already prepared; E_POINTER
  // without `bytes`; 0x80070032 when the codec is not ready; E_OUTOFMEMORY when the size is
  // unknown or above `budget`; E_FAIL after an earlier failed pipeline attempt; otherwise the
  // program's or the pipeline cache's result. Nothing but the pipeline is created here.
  HRESULT PrepareStableBridge(uint64_t budget, uint64_t* bytes);
  // Creates the bridge texture and its five-descriptor heap on first use: 0 when they exist or were
  // created; E_ACCESSDENIED before PrepareStableBridge; 0x80070032 without the bridge pipeline,
  // the device, Output, Color or the exposure cache; the device's result of a failed creation
  // (tried again on the next call).
  HRESULT EnsureStableBridgeResources();
  // Records one bridge: the pass result (tracked state *pass_state, UNORDERED_ACCESS or
  // NON_PIXEL_SHADER_RESOURCE, Output's description) is copied into Output and filtered against
  // `encoded_input` (the codec's Color) into the bridge texture. Both outputs are first set to the
  // pass result and `pass_state`, so every early return hands the caller's input back. 0: the
  // outputs name the bridge texture and the codec's tracked bridge state (64), the pass result
  // is left in 64 (*pass_state updated) and Output back in 8. 1, nothing recorded: strength 0,
  // or no bridge (status "stable inter-pass bridge unavailable"). E_POINTER without outputs;
  // otherwise a negative result with its stage text in the status.
  HRESULT RecordStableBridge(ID3D12GraphicsCommandList* list, ID3D12Resource* encoded_input,
                             ID3D12Resource* pass_result, uint32_t* pass_state, float strength, float detail,
                             float edge_guard, ID3D12Resource** out_resource, uint32_t** out_state);

  const char* status() const { return status_; }

  // What the recording operations and the tests read.
  ID3D12Device* device() const { return device_; }
  ID3D12Resource* original() const { return original_; }
  ID3D12Resource* color() const { return color_; }
  ID3D12Resource* owner_carrier() const { return owner_carrier_; }
  ID3D12Resource* output() const { return output_; }
  ID3D12Resource* decoded() const { return decoded_; }
  ID3D12Resource* exposure_cache() const { return exposure_cache_; }
  ID3D12DescriptorHeap* descriptor_heap() const { return descriptor_heap_; }
  ID3D12RootSignature* root_signature() const { return root_signature_; }
  ID3D12PipelineState* encode_pipeline() const { return encode_pipeline_; }
  ID3D12PipelineState* decode_pipeline() const { return decode_pipeline_; }
  D3D12_GPU_DESCRIPTOR_HANDLE encode_srv_table() const { return encode_srv_table_; }
  D3D12_GPU_DESCRIPTOR_HANDLE encode_uav_table() const { return encode_uav_table_; }
  D3D12_GPU_DESCRIPTOR_HANDLE decode_srv_table() const { return decode_srv_table_; }
  D3D12_GPU_DESCRIPTOR_HANDLE decode_uav_table() const { return decode_uav_table_; }
  D3D12_CPU_DESCRIPTOR_HANDLE carrier_view_cpu() const { return carrier_view_cpu_; }
  D3D12_GPU_DESCRIPTOR_HANDLE carrier_view_gpu() const { return carrier_view_gpu_; }
  const D3D12_RESOURCE_DESC& game_desc() const { return game_desc_; }
  uint32_t display_width() const { return display_width_; }
  uint32_t display_height() const { return display_height_; }
  uint32_t work_width() const { return work_width_; }
  uint32_t work_height() const { return work_height_; }
  uint32_t residual_width() const { return residual_width_; }
  uint32_t residual_height() const { return residual_height_; }
  uint32_t carrier_width() const { return carrier_width_; }
  uint32_t carrier_height() const { return carrier_height_; }
  uint32_t percent() const { return percent_; }
  DXGI_FORMAT native_format() const { return native_format_; }
  DXGI_FORMAT view_format() const { return view_format_; }
  bool read_only() const { return read_only_; }
  bool active_subrect() const { return active_subrect_; }
  uint32_t bridge_state() const { return bridge_state_; }
  bool bridge_prepared() const { return bridge_prepared_; }
  ID3D12PipelineState* bridge_pipeline() const { return bridge_pipeline_; }
  ID3D12Resource* bridge_texture() const { return bridge_texture_; }
  ID3D12DescriptorHeap* bridge_heap() const { return bridge_heap_; }
  D3D12_GPU_DESCRIPTOR_HANDLE bridge_srv_table() const { return bridge_srv_table_; }
  D3D12_GPU_DESCRIPTOR_HANDLE bridge_uav_table() const { return bridge_uav_table_; }
  float exposure_scale() const { return exposure_scale_; }
  float bridge_diffuse_white() const { return bridge_diffuse_white_; }
  bool dispatch_traced() const { return dispatch_traced_; }
  void set_dispatch_traced(bool traced) { dispatch_traced_ = traced; }
  // The CPU-only heap holding the carrier's UAV (the CPU handle ClearUnorderedAccessViewFloat
  // needs; input role with carrier only).
  ID3D12DescriptorHeap* clear_heap() const { return clear_heap_; }
  ID3D12RootSignature* clean_velm_root_signature() const { return clean_velm_root_signature_; }
  ID3D12PipelineState* clean_velm_pipeline() const { return clean_velm_pipeline_; }
  ID3D12Resource* fractional_source() const { return fractional_source_; }
  ID3D12DescriptorHeap* fractional_heap() const { return fractional_heap_; }
  D3D12_GPU_DESCRIPTOR_HANDLE fractional_srv_table() const { return fractional_srv_table_; }
  D3D12_GPU_DESCRIPTOR_HANDLE fractional_uav_table() const { return fractional_uav_table_; }
  bool decoded_ready() const { return decoded_ready_; }
  ID3D12Resource* snapshot_resource() const { return snapshot_resource_; }
  ID3D12GraphicsCommandList* snapshot_list() const { return snapshot_list_; }
  uint32_t snapshot_x() const { return snapshot_x_; }
  uint32_t snapshot_y() const { return snapshot_y_; }
  uint32_t bridge_source_encoding() const { return bridge_source_encoding_; }
  uint32_t bridge_correction_domain() const { return bridge_correction_domain_; }
  bool bridge_hdr() const { return bridge_hdr_; }

 private:
  struct Request;
  HRESULT Fail(const char* stage, HRESULT code);
  HRESULT FailAndRelease(const char* stage, HRESULT code);
  bool SameContract(const Request& request, ID3D12Resource* resource) const;
  void WriteReady(bool with_clean_velm);
  HRESULT CreateObjects(ID3D12Device* device, const Request& request, const CodecProgramBytes programs[2]);
  void ResetState();
  enum class EncodeKind { kWhole, kWholeFromUav, kActiveSubrect };
  HRESULT Encode(EncodeKind kind, ID3D12GraphicsCommandList* list, ID3D12Resource* game, uint32_t x, uint32_t y,
                 const CodecEncodeParameters& p);
  HRESULT Decode(bool owned, ID3D12GraphicsCommandList* list, ID3D12Resource* output, const CodecDecodeParameters& p);
  // One barrier batch (at most four) inside the guarded call; nothing for an empty batch.
  HRESULT RecordBarriers(ID3D12GraphicsCommandList* list, const CodecBarrier* barriers, unsigned count);
  void ClearSnapshot();
  // The copyback and restore copy: source 64 -> COPY_SOURCE and dest 64 -> COPY_DEST, source's
  // top-left width x height at (x, y) of dest, both back to 64.
  HRESULT RecordRegionCopy(ID3D12GraphicsCommandList* list, ID3D12Resource* dest, uint32_t x, uint32_t y,
                           ID3D12Resource* source, uint32_t width, uint32_t height);
  CodecRecordContext MakeRecordContext() const;

  ID3D12Device* device_;
  D3D12_RESOURCE_DESC game_desc_;
  ID3D12Resource* original_;
  ID3D12Resource* color_;
  ID3D12Resource* owner_carrier_;
  ID3D12Resource* output_;
  ID3D12Resource* decoded_;
  ID3D12Resource* bridge_texture_;
  ID3D12Resource* fractional_source_;
  ID3D12Resource* exposure_cache_;
  ID3D12DescriptorHeap* descriptor_heap_;
  ID3D12DescriptorHeap* fractional_heap_;
  ID3D12DescriptorHeap* bridge_heap_;
  ID3D12DescriptorHeap* clear_heap_;
  ID3D12RootSignature* root_signature_;
  ID3D12RootSignature* clean_velm_root_signature_;
  ID3D12PipelineState* encode_pipeline_;
  ID3D12PipelineState* decode_pipeline_;
  ID3D12PipelineState* clean_velm_pipeline_;
  ID3D12PipelineState* bridge_pipeline_;
  bool clean_velm_attempted_;
  bool bridge_attempted_;
  D3D12_GPU_DESCRIPTOR_HANDLE encode_srv_table_;
  D3D12_GPU_DESCRIPTOR_HANDLE encode_uav_table_;
  D3D12_CPU_DESCRIPTOR_HANDLE carrier_view_cpu_;
  D3D12_GPU_DESCRIPTOR_HANDLE carrier_view_gpu_;
  D3D12_GPU_DESCRIPTOR_HANDLE decode_srv_table_;
  D3D12_GPU_DESCRIPTOR_HANDLE decode_uav_table_;
  D3D12_GPU_DESCRIPTOR_HANDLE fractional_srv_table_;
  D3D12_GPU_DESCRIPTOR_HANDLE fractional_uav_table_;
  D3D12_GPU_DESCRIPTOR_HANDLE bridge_srv_table_;
  D3D12_GPU_DESCRIPTOR_HANDLE bridge_uav_table_;
  uint32_t bridge_state_;
  uint32_t display_width_;
  uint32_t display_height_;
  uint32_t work_width_;
  uint32_t work_height_;
  uint32_t percent_;
  uint32_t residual_width_;
  uint32_t residual_height_;
  uint32_t carrier_width_;
  uint32_t carrier_height_;
  DXGI_FORMAT native_format_;
  DXGI_FORMAT view_format_;
  DXGI_FORMAT exposure_format_;
  const void* exposure_owner_;
  float exposure_scale_;
  bool read_only_;
  bool active_subrect_;
  ID3D12Resource* snapshot_resource_;
  ID3D12GraphicsCommandList* snapshot_list_;
  uint32_t snapshot_x_;
  uint32_t snapshot_y_;
  uint32_t bridge_source_encoding_;
  uint32_t bridge_correction_domain_;
  float bridge_diffuse_white_;
  bool bridge_hdr_;
  bool bridge_prepared_;
  bool exposure_captured_;
  bool decoded_ready_;
  bool dispatch_traced_;
  // The last record-time contract proved: its list, resource and owned flag in that recording
  // (proof_recording_ 0: none). Encodes always prove afresh.
  const void* proof_list_;
  const void* proof_resource_;
  bool proof_owned_;
  uint64_t proof_recording_;
  uint64_t record_contract_proofs_;
  char status_[kCodecStatusSize];
};

}  // namespace qvn
