// Fp16Codec: the colour codec object of one immutable contract. It bridges the game's colour (any
// of the accepted formats, at the display extent) and the working format of the feature-18 model
// (R16G16B16A16_FLOAT at the work extent), and owns every GPU object the codec programs need: the
// root signature, the proxy-encode and proxy-decode pipelines (through the process-wide pipeline
// cache), one shader-visible descriptor heap, the committed textures and the exposure buffer.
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

constexpr size_t kCodecStatusSize = 512;
constexpr uint32_t kCodecMinPercent = 10;
constexpr uint32_t kCodecMaxPercent = 150;
constexpr uint32_t kCodecMaxExtent = 16384;
constexpr uint64_t kHelperBudgetBytes = 1ull << 30;
constexpr HRESULT kCodecUnsupported = static_cast<HRESULT>(0x887A0004);
constexpr HRESULT kArithmeticOverflow = static_cast<HRESULT>(0x80070216);
constexpr UINT64 kCodecExposureCacheBytes = 256;

// Stage texts of Ensure's last two steps: a fault while the main heap's descriptors are written,
// and a fault in the device's AddRef at the commit (both 0x80004005).
constexpr const char kWriteDescriptorsStage[] = "write main heap descriptors";
constexpr const char kDeviceReferenceStage[] = "device reference";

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
  // The record-time contract every record operation runs first.
  HRESULT CheckRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, bool owned);
  // For tests that stand in for the encode and the owned decode: the snapshot an active-subrect
  // encode leaves, and the decoded flag an owned decode sets.
  void SetEncodedSnapshotForTesting(ID3D12Resource* resource, ID3D12GraphicsCommandList* list, uint32_t x,
                                    uint32_t y) {
    snapshot_resource_ = resource;
    snapshot_list_ = list;
    snapshot_x_ = x;
    snapshot_y_ = y;
  }
  void SetDecodedForTesting(bool decoded) { decoded_ready_ = decoded; }

  // Releases every object and returns to the constructed state; the status text stays.
  void Release();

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
  float exposure_scale() const { return exposure_scale_; }
  float bridge_diffuse_white() const { return bridge_diffuse_white_; }
  bool dispatch_traced() const { return dispatch_traced_; }
  void set_dispatch_traced(bool traced) { dispatch_traced_ = traced; }

 private:
  struct Request;
  HRESULT Fail(const char* stage, HRESULT code);
  HRESULT FailAndRelease(const char* stage, HRESULT code);
  bool SameContract(const Request& request, ID3D12Resource* resource) const;
  void WriteReady(bool with_clean_velm);
  HRESULT CreateObjects(ID3D12Device* device, const Request& request, const CodecProgramBytes programs[2]);
  void ResetState();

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
  char status_[kCodecStatusSize];
};

}  // namespace qvn
