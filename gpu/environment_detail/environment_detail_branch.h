// EnvironmentDetailBranch: the colour-only Environment Detail branch of a two-pass chain at the
// output resolution (render size equal to output size). PrepareA keeps a copy of the first pass's
// colour (A) and runs ConditionA, which writes the detail mask and the conditioned colour that the
// second pass reads; CompositeB keeps a copy of the second pass's colour (B), runs CompositeB,
// which blends the sharpened B over A by the mask, and copies the composite back into the colour.
// Both programs come from fp16-vegetation-branch.hlsl.
//
// The branch owns five textures: A, the conditioned colour, B and the composite (all of the game
// colour's description) and an R16_FLOAT detail mask; it holds no reference to the game colour.
// One shader-visible heap of ten descriptors carries two sets: the condition set (0..4: A, null
// B, null mask; conditioned colour, mask UAV) and the composite set (5..9: A, B, mask; composite,
// mask UAV). The composite program never uses the mask's UAV, which stays in the set while the
// mask is a shader input.
//
// The helper pattern: construct; Initialize once (a second call on a ready branch fails with
// 0x800704DF, "Initialize called more than once"); PrepareA then CompositeB into a caller's
// direct or compute list (before Initialize 0x80070015, "record before Initialize"); release.
// Both steps leave the game colour in the state the caller handed over, and every check runs
// before the first barrier, so a refused step records nothing. The branch never logs and takes
// no lock; its owner quotes status(). Windows only.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

namespace qvn {

constexpr const char kEnvironmentBranchSourceName[] = "fp16-vegetation-branch.hlsl";
constexpr const char kEnvironmentConditionEntry[] = "ConditionA";
constexpr const char kEnvironmentCompositeEntry[] = "CompositeB";
constexpr const char kEnvironmentBranchRootSignatureMacro[] = "ENVIRONMENT_BRANCH_ROOT_SIGNATURE";

// Root parameters: 0 the SRV table (t0..t2), 1 the UAV table (u0, u1), 2 twelve constants at b0.
constexpr UINT kEnvironmentRootSrvTable = 0;
constexpr UINT kEnvironmentRootUavTable = 1;
constexpr UINT kEnvironmentRootConstants = 2;
constexpr UINT kEnvironmentDescriptorCount = 10;
constexpr UINT kEnvironmentConditionSet = 0;
constexpr UINT kEnvironmentCompositeSet = 5;
constexpr UINT kEnvironmentUavOffset = 3;  // a set's UAV table starts three descriptors after its SRVs

struct EnvironmentBranchSettings {
  float DetailThreshold;
  float EdgeBoost;
  float ColorSelectivity;
  float SkinProtection;
  float CompositeStrength;
  uint8_t DebugMask;
  uint8_t FullBPreview;
};

// Register b0 of both programs: 12 32-bit values.
struct EnvironmentBranchConstants {
  uint32_t TextureSize[2];
  float DetailThreshold;    // clamped 0..1
  float EdgeBoost;          // clamped 0..2
  float ColorSelectivity;   // clamped 0..1
  float SkinProtection;     // clamped 0..1
  float CompositeStrength;  // clamped 0..1
  uint32_t DebugMask;       // 1 when the byte is non-zero
  uint32_t FullBPreview;    // 1 when the byte is non-zero
  float Padding[3];
};
static_assert(sizeof(EnvironmentBranchConstants) == 48, "12 root constants");

// The constants for finite settings.
EnvironmentBranchConstants FillEnvironmentBranchConstants(uint32_t width, uint32_t height,
                                                          const EnvironmentBranchSettings& settings);

struct EnvironmentDetailBranch {
 public:
  EnvironmentDetailBranch();
  EnvironmentDetailBranch(const EnvironmentDetailBranch&) = delete;
  EnvironmentDetailBranch& operator=(const EnvironmentDetailBranch&) = delete;
  ~EnvironmentDetailBranch();

  HRESULT Initialize(ID3D12Device* device, ID3D12Resource* color, uint32_t render_width, uint32_t render_height,
                     uint32_t output_width, uint32_t output_height);
  bool Matches(ID3D12Device* device, ID3D12Resource* color, uint32_t render_width, uint32_t render_height,
               uint32_t output_width, uint32_t output_height) const;
  // The colour's state must be COMMON, UNORDERED_ACCESS, NON_PIXEL_SHADER_RESOURCE, COPY_DEST or
  // COPY_SOURCE; it is the state the colour is left in.
  HRESULT PrepareA(ID3D12GraphicsCommandList* command_list, ID3D12Resource* color, uint32_t state,
                   const EnvironmentBranchSettings& settings);
  HRESULT CompositeB(ID3D12GraphicsCommandList* command_list, ID3D12Resource* color, uint32_t state,
                     const EnvironmentBranchSettings& settings);
  // Releases both pipelines, the root signature, the heap, the five owned textures and the
  // device; clears the description, both sets and the extent; mask state 64, not prepared. The
  // status text stays.
  void Release();

  const char* status() const { return status_; }
  bool ready() const { return condition_pipeline_ != nullptr && composite_pipeline_ != nullptr; }
  bool prepared() const { return prepared_; }
  uint32_t mask_state() const { return mask_state_; }
  // The second pass's colour input after a successful PrepareA (NON_PIXEL_SHADER_RESOURCE).
  ID3D12Resource* conditioned_color() const { return conditioned_; }
  ID3D12Resource* owned_a() const { return a_; }
  ID3D12Resource* owned_b() const { return b_; }
  ID3D12Resource* composite() const { return composite_; }
  ID3D12Resource* detail_mask() const { return mask_; }
  ID3D12DescriptorHeap* descriptor_heap() const { return descriptor_heap_; }
  ID3D12RootSignature* root_signature() const { return root_signature_; }
  ID3D12PipelineState* condition_pipeline() const { return condition_pipeline_; }
  ID3D12PipelineState* composite_pipeline() const { return composite_pipeline_; }
  D3D12_GPU_DESCRIPTOR_HANDLE condition_set() const { return condition_set_; }
  D3D12_GPU_DESCRIPTOR_HANDLE composite_set() const { return composite_set_; }

 private:
  HRESULT Fail(const char* stage, HRESULT code);
  HRESULT CheckRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* color);
  bool RecordDispatch(ID3D12GraphicsCommandList* list, ID3D12PipelineState* pipeline, D3D12_GPU_DESCRIPTOR_HANDLE set,
                      const EnvironmentBranchSettings& settings);

  ID3D12Device* device_;
  D3D12_RESOURCE_DESC template_desc_;
  ID3D12Resource* a_;
  ID3D12Resource* conditioned_;
  ID3D12Resource* b_;
  ID3D12Resource* composite_;
  ID3D12Resource* mask_;
  ID3D12DescriptorHeap* descriptor_heap_;
  ID3D12RootSignature* root_signature_;
  ID3D12PipelineState* condition_pipeline_;
  ID3D12PipelineState* composite_pipeline_;
  D3D12_GPU_DESCRIPTOR_HANDLE condition_set_;
  D3D12_GPU_DESCRIPTOR_HANDLE composite_set_;
  uint32_t mask_state_;
  uint32_t width_, height_;
  bool prepared_;
  char status_[512];
};

}  // namespace qvn
