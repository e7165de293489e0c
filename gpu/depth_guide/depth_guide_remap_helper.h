// DepthGuideRemapHelper: the depth-guide remap of one game depth resource. The game's depth is only
// read (SRV in its view format); the program RemapDepthGuide of depth-guide-remap.hlsl writes the
// reshaped depth into an owned R32_FLOAT proxy of the same size, which a neural pass then reads
// as its depth guide through the parameter map's Depth aliases (ApplyDepthGuideBridge).
//
// The helper pattern: construct; Initialize once (a second call on a ready helper fails with
// 0x800704DF, "Initialize called more than once"); Record into a caller's direct or compute list
// (before Initialize 0x80070015, "Record before Initialize"); release. Record needs the proxy in
// UNORDERED_ACCESS and the source in NON_PIXEL_SHADER_RESOURCE; it records no transition, only a
// UAV barrier on the proxy after the dispatch. The proxy's state is tracked by the owner, not
// here. The helper never logs and takes no lock; its owner quotes status(). Windows only.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

namespace qvn {

constexpr const char kDepthGuideRemapSourceName[] = "depth-guide-remap.hlsl";
constexpr const char kDepthGuideRemapEntryPoint[] = "RemapDepthGuide";
constexpr const char kDepthGuideRemapRootSignatureMacro[] = "DEPTH_GUIDE_REMAP_ROOT_SIGNATURE";
constexpr const wchar_t kDepthGuideProxyName[] = L"Quorvane R32 depth-guide proxy";

// Root parameter 0: the table {SRV t0, UAV u0}; parameter 1: 12 constants at b0.
constexpr UINT kDepthGuideRootTable = 0;
constexpr UINT kDepthGuideRootConstants = 1;

struct DepthGuideRemapParameters {
  uint32_t Mode;  // 0 environment pull, 1 inversion blend
  float Strength;
  float Start;
  float FarLimit;
  float Curve;
  float EdgeProtection;
  uint8_t DepthInverted;  // non-zero for reversed depth (near = 1)
};

// Register b0 of RemapDepthGuide: 12 32-bit values.
struct DepthGuideRemapConstants {
  uint32_t TextureSize[2];
  uint32_t Mode;
  uint32_t DepthInverted;
  float Strength;        // clamped 0..1
  float Start;           // 0..1 (Record refuses other values)
  float FarLimit;        // 0..1 (Record refuses other values)
  float Curve;           // clamped 1..8
  float EdgeProtection;  // clamped 0..1
  float Padding[3];
};
static_assert(sizeof(DepthGuideRemapConstants) == 48, "12 root constants");

// The view format of a depth source format the remap reads (0 for any other format):
// R32G8X24_TYPELESS -> R32_FLOAT_X8X24_TYPELESS, R32_TYPELESS and R32_FLOAT -> R32_FLOAT,
// R24G8_TYPELESS -> R24_UNORM_X8_TYPELESS, R16_TYPELESS and R16_UNORM -> R16_UNORM,
// R16_FLOAT -> R16_FLOAT.
DXGI_FORMAT DepthGuideViewFormat(DXGI_FORMAT source_format);

// The constants for parameters Record accepted.
DepthGuideRemapConstants FillDepthGuideRemapConstants(uint32_t width, uint32_t height,
                                                      const DepthGuideRemapParameters& parameters);

struct DepthGuideRemapHelper {
 public:
  DepthGuideRemapHelper();
  DepthGuideRemapHelper(const DepthGuideRemapHelper&) = delete;
  DepthGuideRemapHelper& operator=(const DepthGuideRemapHelper&) = delete;
  ~DepthGuideRemapHelper();

  HRESULT Initialize(ID3D12Device* device, ID3D12Resource* source_depth, uint32_t width, uint32_t height);
  // The helper is ready, the source given, the size its extent and the source's current
  // description the one captured at Initialize, field by field. The caller has matched identity.
  bool ProxyMatchesSource(ID3D12Resource* source, uint32_t width, uint32_t height) const;
  HRESULT Record(ID3D12GraphicsCommandList* command_list, const DepthGuideRemapParameters& parameters);
  // Releases the pipeline, root signature, heap, proxy, source and device and clears the table,
  // the captured description, the extent and the view format; the status text stays.
  void Release();

  const char* status() const { return status_; }
  bool ready() const { return pipeline_ != nullptr && proxy_ != nullptr; }
  ID3D12Device* device() const { return device_; }
  ID3D12Resource* proxy() const { return proxy_; }
  ID3D12Resource* source_depth() const { return source_depth_; }
  ID3D12DescriptorHeap* descriptor_heap() const { return descriptor_heap_; }
  ID3D12RootSignature* root_signature() const { return root_signature_; }
  ID3D12PipelineState* pipeline() const { return pipeline_; }
  D3D12_GPU_DESCRIPTOR_HANDLE table() const { return table_; }
  uint32_t view_format() const { return view_format_; }

 private:
  HRESULT Fail(const char* stage, HRESULT code);

  ID3D12Device* device_;
  ID3D12Resource* source_depth_;
  ID3D12Resource* proxy_;
  ID3D12DescriptorHeap* descriptor_heap_;
  ID3D12RootSignature* root_signature_;
  ID3D12PipelineState* pipeline_;
  D3D12_GPU_DESCRIPTOR_HANDLE table_;
  D3D12_RESOURCE_DESC source_desc_;
  uint32_t width_, height_;
  uint32_t view_format_;
  char status_[512];
};

}  // namespace qvn
