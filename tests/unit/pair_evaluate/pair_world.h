// The world the pair engine's tests run in: a real Direct3D 12 device (vkd3d under Wine) with a
// direct queue, a recording list and the game's Color and Output textures; an in-process fake
// feature-18 runtime bound as the feature-18 runtime, whose evaluate records each call and, on
// the GPU, copies Color into Output and then writes its mark into Output's column `mark`
// (R = the "DLSSNR.Intensity" it was evaluated with, G = mark, B = the Reset value, A = 1); a
// recording double of the chain stages; and a feature pair in slot 0 of the table.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ngx/chain_stages/chain_stages.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/parameter_map.h"

namespace pairtest {

constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 4;

struct Rgba {
  float r, g, b, a;
};

// One evaluate the fake runtime received.
struct FakeEvaluate {
  const NVSDK_NGX_Handle* handle;
  void* color;
  void* output;
  int32_t reset;
  float intensity;
  bool callback;
};

// The fake runtime: results per handle, a handle that raises, and the calls it got.
struct FakeRuntime {
  std::vector<FakeEvaluate> evaluates;
  std::vector<const NVSDK_NGX_Handle*> releases;
  std::map<const NVSDK_NGX_Handle*, NVSDK_NGX_Result> evaluate_results;
  std::map<const NVSDK_NGX_Handle*, NVSDK_NGX_Result> release_results;
  const NVSDK_NGX_Handle* raise_on = nullptr;
  bool gpu_marks = true;
  // Runs inside an evaluate (after it is recorded), e.g. to try a second evaluate meanwhile.
  std::function<void(const NVSDK_NGX_Handle*)> during_evaluate;
  std::map<const NVSDK_NGX_Handle*, uint32_t> marks;
};
FakeRuntime& Runtime();

// The recording double of the GPU stages; every call appends a line to `calls`.
struct StageDouble {
  std::vector<std::string> calls;
  uint32_t boost_result_override = 0;  // 0: the owner's result
  bool raise_in_boost = false;
  bool cascade_arms = false;
  ID3D12Resource* carrier = nullptr;  // the owner carrier texture the codec double hands out
};
StageDouble& Stages();
void InstallStageDouble();

// Every barrier call the pair engine records, one line per call, e.g. "C:NPS>CS I1:UAV>CD" or
// "I1:UAV" (C Color, O Output, In intermediate n of slot 0's pair, BI and BO its Texture Boost
// input and output; states UAV, NPS, CS, CD), and
// forwarded to the list. Recording is installed by RecordPairBarriers and removed by SetUp.
std::vector<std::string>& PairBarrierCalls();
void RecordPairBarriers();

NVSDK_NGX_Handle* Handle(uint32_t index);
HRESULT ProbeWithTypedStore(ID3D12Device* device, D3D12_FEATURE_DATA_FORMAT_SUPPORT* support);  // 0 = A, 1.. private passes, 40 = D

class World {
 public:
  // Everything fresh for one test: the device is made once per process.
  bool SetUp();
  void TearDown();

  // Resets the list and the two game textures (Color cleared to `color_value`, Output to 0).
  bool BeginFrame(float color_value = 0.25f);
  // Closes, submits and waits; then reads Output back.
  bool SubmitAndRead(std::vector<Rgba>* output);

  // Fills slot 0: owner A = Handle(0) with `private_passes` private passes.
  qvn::FeaturePair* MakePair(uint32_t private_passes);
  // The caller's parameter object with the private contract keys, Color, Output and Reset 0.
  void BindParameters();

  void SetPassAmount(int32_t tenths);

  // The evaluate under test.
  NVSDK_NGX_Result Evaluate(int32_t* passes = nullptr);

  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Resource* color = nullptr;
  ID3D12Resource* output = nullptr;
  ID3D12Resource* readback = nullptr;
  ID3D12DescriptorHeap* gpu_heap = nullptr;
  ID3D12DescriptorHeap* cpu_heap = nullptr;
  ID3D12Fence* fence = nullptr;
  uint64_t fence_value = 0;
  qvn::NgxParameterMap* parameters = nullptr;
};
World& TheWorld();

// Clears `resource` (in UNORDERED_ACCESS) to one value, or only the column x (width 1).
void ClearTexture(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, uint32_t slot, const float (&value)[4],
                  int32_t column = -1);

// The pair's owner reset flag and history flags in one view.
std::string HistoryFlags(const qvn::FeaturePair& pair, uint32_t count);

}  // namespace pairtest
