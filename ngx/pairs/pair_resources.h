// The FP16 intermediate texture of each private pass of a feature pair, created lazily at
// evaluation on the device of the game's resources and reused while the game's resources keep
// the description it was made for. A mismatch is a logged bypass (0xBAD0000E), never a
// replacement: the GPU may still read the old texture. The intermediates belong to the pair and
// are released or retired by the pair release only. Also the single transition barrier recorded
// around owned work, and a batch that records several barriers with one call. Windows only.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>

#include "ngx/pairs/feature_pairs.h"

namespace qvn {

// What the pair keeps in FeaturePair::intermediate_description: the description of the first
// intermediate with the flags actually used.
struct PairIntermediateDescription {
  D3D12_RESOURCE_DESC desc;
  uint32_t valid;
};
static_assert(sizeof(PairIntermediateDescription) <= sizeof(FeaturePair::intermediate_description));

PairIntermediateDescription* GetPairIntermediateDescription(FeaturePair* pair);

// Makes sure *slot holds an intermediate for `template_resource` (the game's Output, or its Color
// for an upscale owner's pair, `upscale_color`). 1 when it is ready; 0xBAD0000E for an
// unsupported or changed description, 0xBAD0000D when the device is out of memory, 0xBAD00002
// for any other failure.
NVSDK_NGX_Result EnsurePairIntermediate(FeaturePair* pair, ID3D12Resource* template_resource, ID3D12Resource** slot,
                                        uint32_t* state_slot, const wchar_t* debug_name, const char* label,
                                        bool upscale_color);

// One transition barrier of all subresources; nothing when the states are equal.
void RecordTransitionBarrier(ID3D12GraphicsCommandList* command_list, ID3D12Resource* resource, uint32_t before,
                             uint32_t after);
// One UAV barrier on the resource.
void RecordUavBarrier(ID3D12GraphicsCommandList* command_list, ID3D12Resource* resource);

// Barriers that follow each other with no other command between them, recorded with one
// ResourceBarrier call in the order they were added (the list processes them in that order, as
// it would separate calls). A transition between equal states, or of a null resource, adds
// nothing, as RecordTransitionBarrier records nothing then.
class BarrierBatch {
 public:
  explicit BarrierBatch(ID3D12GraphicsCommandList* command_list) : list_(command_list) {}
  void Transition(ID3D12Resource* resource, uint32_t before, uint32_t after);
  void Uav(ID3D12Resource* resource);
  // Records what was added (nothing for an empty batch or a null list) and empties the batch.
  void Record();

 private:
  static constexpr uint32_t kCapacity = 32;
  D3D12_RESOURCE_BARRIER* Next();
  ID3D12GraphicsCommandList* list_;
  uint32_t count_ = 0;
  D3D12_RESOURCE_BARRIER barriers_[kCapacity];
};

// The list's ResourceBarrier call, through which every barrier above is recorded (a seam for
// tests: the list's own call by default). Called inside the guarded call.
using ResourceBarrierFn = void (*)(ID3D12GraphicsCommandList* command_list, UINT count,
                                   const D3D12_RESOURCE_BARRIER* barriers);
extern std::atomic<ResourceBarrierFn> PairBarrierRecorder;

// The committed-resource creation (a seam for tests: the device's own call by default).
using CreateIntermediateFn = HRESULT (*)(ID3D12Device* device, const D3D12_RESOURCE_DESC* desc,
                                         ID3D12Resource** out);
extern std::atomic<CreateIntermediateFn> PairIntermediateAllocator;
// The format-support query (a seam for tests: the device's own CheckFeatureSupport by default).
using FormatSupportFn = HRESULT (*)(ID3D12Device* device, D3D12_FEATURE_DATA_FORMAT_SUPPORT* support);
extern std::atomic<FormatSupportFn> PairFormatSupportProbe;

}  // namespace qvn
