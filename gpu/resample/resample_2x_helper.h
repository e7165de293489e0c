// Resample2xHelper: the exact 2x resamplers of the Texture Boost pass, one class with two modes.
// InitializeUpsample builds the 3840x2160 -> 7680x4320 upsampler (separable Catmull-Rom clamped
// into the local range, program Upsample2x); InitializeDownsample builds a downsampler from a
// source exactly twice the destination in both dimensions (Lanczos2 clamped into the local range,
// blended with the box average by a strength and the local contrast, program Downsample2x). Both
// work on R16G16B16A16_FLOAT textures and compile their program at run time.
//
// The helper pattern: construct; Initialize once (a second call on a ready helper fails with
// 0x800704DF, "Initialize called more than once"); record into a caller's direct or compute list
// (before Initialize 0x80070015, no status text); release. The caller puts the source in
// NON_PIXEL_SHADER_RESOURCE and the destination in UNORDERED_ACCESS; no transition is recorded.
// Recording leaves the helper's pipeline, root signature and heap set on the list. The helper
// never logs and takes no lock; its owner quotes status().
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

namespace qvn {

constexpr const char kDownsampleSourceName[] = "fp16-downsample-2x.hlsl";
constexpr const char kDownsampleEntryPoint[] = "Downsample2x";
constexpr const char kDownsampleRootSignatureMacro[] = "DOWNSAMPLE_ROOT_SIGNATURE";
constexpr const char kUpsampleSourceName[] = "fp16-upsample-2x.hlsl";
constexpr const char kUpsampleEntryPoint[] = "Upsample2x";
constexpr const char kUpsampleRootSignatureMacro[] = "UPSAMPLE_ROOT_SIGNATURE";

constexpr uint32_t kTextureBoostSourceWidth = 3840;
constexpr uint32_t kTextureBoostSourceHeight = 2160;
constexpr uint32_t kTextureBoostNativeWidth = 7680;
constexpr uint32_t kTextureBoostNativeHeight = 4320;

// Root parameter 0: the table {SRV t0, UAV u0}; parameter 1: the constants at b0.
constexpr UINT kResampleRootTable = 0;
constexpr UINT kResampleRootConstants = 1;
constexpr uint32_t kResampleGroupSize = 8;

// Register b0 of Downsample2x: 8 32-bit values.
struct DownsampleConstants {
  uint32_t SourceSize[2];
  uint32_t DestinationSize[2];
  float Strength;  // clamped to 0..1
  float Padding[3];
};
static_assert(sizeof(DownsampleConstants) == 32, "8 root constants");

// Register b0 of Upsample2x: 4 32-bit values.
struct UpsampleConstants {
  uint32_t SourceSize[2];
  uint32_t DestinationSize[2];
};
static_assert(sizeof(UpsampleConstants) == 16, "4 root constants");

// The downsampler's constants for a strength already known to be finite: clamped to 0..1.
DownsampleConstants FillDownsampleConstants(uint32_t source_width, uint32_t source_height,
                                            uint32_t destination_width, uint32_t destination_height,
                                            float strength);

class Resample2xHelper {
 public:
  Resample2xHelper();
  Resample2xHelper(const Resample2xHelper&) = delete;
  Resample2xHelper& operator=(const Resample2xHelper&) = delete;
  ~Resample2xHelper();

  // A source exactly twice as large as the destination in both dimensions.
  HRESULT InitializeDownsample(ID3D12Device* device, ID3D12Resource* source, ID3D12Resource* destination);
  // Only a 3840x2160 source and a 7680x4320 destination.
  HRESULT InitializeUpsample(ID3D12Device* device, ID3D12Resource* source, ID3D12Resource* destination);

  // The whole source into the whole destination; strength must be finite (clamped to 0..1).
  HRESULT RecordDownsample(ID3D12GraphicsCommandList* command_list, float strength);
  HRESULT RecordUpsample(ID3D12GraphicsCommandList* command_list);

  // Releases the pipeline, root signature, heap, destination, source and device and clears the
  // table handle and the extents; the status text stays.
  void Release();

  const char* status() const { return status_; }
  bool ready() const { return pipeline_ != nullptr; }
  ID3D12DescriptorHeap* descriptor_heap() const { return descriptor_heap_; }
  ID3D12RootSignature* root_signature() const { return root_signature_; }
  ID3D12PipelineState* pipeline() const { return pipeline_; }
  D3D12_GPU_DESCRIPTOR_HANDLE table() const { return table_; }

 private:
  enum class Mode : uint32_t { kNone = 0, kDownsample = 1, kUpsample = 2 };
  HRESULT Initialize(Mode mode, ID3D12Device* device, ID3D12Resource* source, ID3D12Resource* destination);
  HRESULT Record(Mode mode, ID3D12GraphicsCommandList* command_list, const void* constants, UINT count);

  ID3D12Device* device_;
  ID3D12Resource* source_;
  ID3D12Resource* destination_;
  ID3D12DescriptorHeap* descriptor_heap_;
  ID3D12RootSignature* root_signature_;
  ID3D12PipelineState* pipeline_;
  D3D12_GPU_DESCRIPTOR_HANDLE table_;
  uint32_t source_width_, source_height_;
  uint32_t destination_width_, destination_height_;
  char status_[512];
  Mode mode_;  // fixed by the Initialize that succeeded; the other Record is refused
};

}  // namespace qvn
