// AdaptiveDetailCascade: runs the two expert programs of adaptive-detail-cascade.hlsl
// (PrepareExpert, ResolveExpert) around the expert passes of one feature pair's chain. Stage n
// (1 Meso, 2 Fine, 3 Micro) belongs to the (n + 1)-th neural pass: PrepareExpertStage turns the
// chain colour into the pass's input, ResolveExpertStage turns the pass's output into the chain's
// next colour.
//
// The cascade holds the caller's renderer base (t0) and foundation (t1) and owns nine textures:
// five FP16 (previous reconstruction t2, neural candidate t3, prepared input u2/t7, resolved
// output u0, debug capture u3), three R16G16_FLOAT detail histories (t4 of stages 1, 2, 3) and an
// R16G16_FLOAT history scratch (u1). Each owned texture's state is tracked; every operation puts
// a caller's resource back in the state its caller's tracked value names.
//
// Descriptor sets are cached per (stage, depth guide, motion guide, view formats), at most 24,
// each on its own 20-descriptor shader-visible heap. An entry holds a reference to each guide it
// names until the cascade is released: a guide the game frees therefore cannot be replaced at the
// same address by another resource while views of it are cached.
//
// The helper pattern: construct; Initialize once (a second call on a complete cascade fails with
// 0x800704DF, "Initialize called more than once"); record into a caller's direct or compute list
// (before Initialize E_INVALIDARG); release. The cascade never logs and takes no lock; its owner
// quotes status(). Windows only (D3D12 types).
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

#include "gpu/cascade/adaptive_cascade_constants.h"
#include "gpu/cascade_settings.h"

namespace qvn {

constexpr uint32_t kCascadeDescriptorCacheSize = 24;
constexpr UINT kCascadeDescriptorsPerEntry = 20;
constexpr UINT kCascadePrepareSrvTable = 0;   // descriptors 0..7
constexpr UINT kCascadeResolveSrvTable = 8;   // descriptors 8..15
constexpr UINT kCascadeUavTable = 16;         // descriptors 16..19
constexpr UINT kCascadeRootSrvTable = 0;      // root parameters
constexpr UINT kCascadeRootUavTable = 1;
constexpr UINT kCascadeRootConstants = 2;
constexpr const char kAdaptiveCascadeRootSignatureMacro[] = "ADAPTIVE_CASCADE_ROOT_SIGNATURE";

// The guides of one resolve, filled by the pair engine from the pass's depth-guide binding.
struct CascadeGuideBinding {
  ID3D12Resource* depth_resource = nullptr;
  ID3D12Resource* motion_resource = nullptr;
  uint32_t depth_format = 0;   // DXGI_FORMAT
  uint32_t motion_format = 0;  // DXGI_FORMAT
  uint32_t depth_width = 0, depth_height = 0;
  uint32_t motion_width = 0, motion_height = 0;
  float motion_scale_x = 0.0f, motion_scale_y = 0.0f;
  bool has_depth = false, has_motion = false;
};

// One descriptor-cache entry. The guide pointers are the key and the views' resources; the entry
// holds a reference to each non-null one until the cascade's Release.
struct CascadeStageBinding {
  int32_t stage;
  ID3D12Resource* depth_resource;
  ID3D12Resource* motion_resource;
  uint32_t depth_view_format;   // R32_FLOAT for the null view
  uint32_t motion_view_format;  // R16G16_FLOAT for the null view
  uint32_t depth_width, depth_height;
  uint32_t motion_width, motion_height;
  bool has_depth, has_motion;
  ID3D12DescriptorHeap* heap;  // 20 shader-visible descriptors
  D3D12_GPU_DESCRIPTOR_HANDLE prepare_srv_table;
  D3D12_GPU_DESCRIPTOR_HANDLE resolve_srv_table;
  D3D12_GPU_DESCRIPTOR_HANDLE uav_table;
};

// The SRV format of a depth guide: R32_FLOAT for R32_TYPELESS, D32_FLOAT and R32_FLOAT;
// R24_UNORM_X8_TYPELESS for R24G8_TYPELESS and D24_UNORM_S8_UINT; R16_UNORM for R16_TYPELESS,
// D16_UNORM and R16_UNORM; 0 (no depth guide) for every other format.
uint32_t CascadeDepthSrvFormat(uint32_t format);
// Whether a motion guide of this format is bound: R32G32B32A32_FLOAT, R16G16B16A16_FLOAT,
// R16G16B16A16_SNORM, R32G32_FLOAT, R16G16_FLOAT, R16G16_UNORM, R16G16_SNORM.
bool IsCascadeMotionFormat(uint32_t format);

// The committed bytes Initialize allocates for this renderer base: 5 x A + 4 x B, A the base's
// allocation and B the same description in R16G16_FLOAT. E_POINTER without bytes (else *bytes is
// cleared first); E_INVALIDARG without a device or base, or for a base that is not a non-empty
// R16G16B16A16_FLOAT Texture2D; E_OUTOFMEMORY when the device reports no size or the sum does not
// fit 64 bits.
HRESULT EstimateCascadeBytes(ID3D12Device* device, ID3D12Resource* renderer_base, uint64_t* bytes);

class AdaptiveDetailCascade {
 public:
  // The owned textures, in creation order.
  enum Owned : uint32_t {
    kPreviousReconstruction = 0,
    kNeuralCandidate = 1,
    kPreparedInput = 2,
    kResolvedOutput = 3,
    kDebugCapture = 4,
    kMesoHistory = 5,
    kFineHistory = 6,
    kMicroHistory = 7,
    kHistoryScratch = 8,
    kOwnedCount = 9,
  };

  AdaptiveDetailCascade();
  AdaptiveDetailCascade(const AdaptiveDetailCascade&) = delete;
  AdaptiveDetailCascade& operator=(const AdaptiveDetailCascade&) = delete;
  ~AdaptiveDetailCascade();

  // The renderer base must be an R16G16B16A16_FLOAT Texture2D of exactly width x height, one mip
  // and slice, one sample, with unordered access and shader resources allowed; the foundation's
  // description must equal it but for the alignment; both of the device.
  HRESULT Initialize(ID3D12Device* device, ID3D12Resource* renderer_base, ID3D12Resource* foundation, uint32_t width,
                     uint32_t height);
  bool IsComplete() const;
  bool Matches(ID3D12Device* device, ID3D12Resource* renderer_base, ID3D12Resource* foundation, uint32_t width,
               uint32_t height) const;

  // The state arguments point at the caller's tracked state of that resource; the caller's
  // resource is left in it. The outs are first set to the input and its state; on success they
  // name the cascade's output texture and the cascade's tracked state of it.
  HRESULT PrepareExpertStage(ID3D12GraphicsCommandList* list, ID3D12Resource* reconstruction, uint32_t* state,
                             uint32_t stage, const AdaptiveCascadeSettings& settings, ID3D12Resource** out_resource,
                             uint32_t** out_state);
  HRESULT ResolveExpertStage(ID3D12GraphicsCommandList* list, ID3D12Resource* candidate, uint32_t* state,
                             uint32_t stage, bool reset_history, const AdaptiveCascadeSettings& settings,
                             const CascadeGuideBinding& guides, ID3D12Resource** out_resource, uint32_t** out_state);
  HRESULT CopyResolvedOutputTo(ID3D12GraphicsCommandList* list, ID3D12Resource* destination, uint32_t* state);
  // S_FALSE and nothing recorded when no debug capture was made in this frame.
  HRESULT CopyDebugCaptureTo(ID3D12GraphicsCommandList* list, ID3D12Resource* destination, uint32_t* state);

  // The next resolve of every stage starts without history.
  void ResetHistory();
  // Releases every entry's heap and guide references, the cache, both pipelines, the root
  // signature, the owned textures, the foundation, the base and the device; the status stays.
  void Release();

  const char* status() const { return status_; }
  int32_t resolve_count() const { return resolve_count_; }  // stages run in this frame
  uint32_t last_stage() const { return last_stage_; }
  bool history_valid(uint32_t stage) const { return stage >= 1 && stage <= 3 && history_valid_[stage - 1]; }
  bool last_history_accepted() const { return last_history_accepted_; }
  bool last_depth_bound() const { return last_depth_bound_; }
  bool last_motion_bound() const { return last_motion_bound_; }
  bool debug_captured() const { return debug_captured_; }
  // Milliseconds on the CPU while recording: [0..2] the prepares of stages 1 to 3, [3..5] the
  // resolves.
  const double* stage_timings() const { return stage_timings_; }
  ID3D12Resource* owned(Owned which) const { return which < kOwnedCount ? owned_[which] : nullptr; }
  uint32_t owned_state(Owned which) const { return which < kOwnedCount ? owned_states_[which] : 0; }
  uint32_t cache_count() const { return cache_count_; }
  const CascadeStageBinding* cache_entry(uint32_t index) const {
    return index < cache_count_ ? &descriptor_cache_[index] : nullptr;
  }
  ID3D12RootSignature* root_signature() const { return root_signature_; }
  ID3D12PipelineState* prepare_pipeline() const { return prepare_pipeline_; }
  ID3D12PipelineState* resolve_pipeline() const { return resolve_pipeline_; }

 private:
  HRESULT CheckCommandList(ID3D12GraphicsCommandList* list) const;
  HRESULT CheckFp16Resource(ID3D12Resource* resource) const;
  const CascadeStageBinding* BindStageDescriptors(uint32_t stage, const CascadeGuideBinding* guides);
  bool WriteStageDescriptors(CascadeStageBinding* entry, uint32_t stage);
  HRESULT RecordDispatch(ID3D12GraphicsCommandList* list, ID3D12PipelineState* pipeline,
                         const CascadeStageBinding& entry, uint32_t stage, bool reset_history, bool capture_debug,
                         const AdaptiveCascadeSettings& settings, float motion_scale_x, float motion_scale_y);
  HRESULT Transition(ID3D12GraphicsCommandList* list, Owned which, uint32_t after);
  void ClearFrame();
  HRESULT Fail(const char* stage, HRESULT code);

  ID3D12Device* device_;
  ID3D12Resource* renderer_base_;
  ID3D12Resource* foundation_;
  ID3D12Resource* owned_[kOwnedCount];
  uint32_t owned_states_[kOwnedCount];
  ID3D12RootSignature* root_signature_;
  ID3D12PipelineState* prepare_pipeline_;
  ID3D12PipelineState* resolve_pipeline_;
  CascadeStageBinding* descriptor_cache_;
  uint32_t cache_count_;
  uint32_t width_, height_;
  bool history_valid_[3];
  bool debug_captured_;
  int32_t resolve_count_;
  uint32_t last_stage_;
  bool last_history_accepted_, last_depth_bound_, last_motion_bound_;
  double stage_timings_[6];
  char status_[512];
};

}  // namespace qvn
