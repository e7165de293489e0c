/*
 * Creates the FP16 texture of a private pass on first use and records resource barriers.
 * EnsurePairIntermediate reads the template's description and answers at once for a filled slot;
 * otherwise it checks shape and format support, creates the texture, and writes the slot and its
 * state only after success. The description of the first texture is kept in the pair, and later
 * calls are compared with it. Single barriers go through a BarrierBatch of one, so they share its
 * rules and the same replaceable recorder.
 */
#include "ngx/pairs/pair_resources.h"

#include <cstring>

#include "host/log.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// The state reported to the caller for a new texture. It must match the initial state in
// CreateOnDevice, or the first transition would name a wrong before state.
constexpr uint32_t kStateUnorderedAccess = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;

HRESULT CreateOnDevice(ID3D12Device* device, const D3D12_RESOURCE_DESC* desc, ID3D12Resource** out) {
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  return device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                         nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(out));
}

// The caller fills in support->Format first; the query writes the support bits into the same
// structure.
HRESULT QueryFormatSupport(ID3D12Device* device, D3D12_FEATURE_DATA_FORMAT_SUPPORT* support) {
  return device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, support, sizeof *support);
}

// Compares field by field, since the structure has padding on 64-bit builds that a memory compare
// would also read.
bool SameDescription(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b) {
  return a.Dimension == b.Dimension && a.Alignment == b.Alignment && a.Width == b.Width && a.Height == b.Height &&
         a.DepthOrArraySize == b.DepthOrArraySize && a.MipLevels == b.MipLevels && a.Format == b.Format &&
         a.SampleDesc.Count == b.SampleDesc.Count && a.SampleDesc.Quality == b.SampleDesc.Quality &&
         a.Layout == b.Layout && a.Flags == b.Flags;
}

// For the log only: with one private pass created, index 0 gives its handle and index 1 gives
// null.
void* HandleOf(FeaturePair* pair, uint32_t index) {
  return index < pair->created_private_count ? static_cast<void*>(pair->private_handles[index]) : nullptr;
}

void ListResourceBarrier(ID3D12GraphicsCommandList* command_list, UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
  command_list->ResourceBarrier(count, barriers);
}

}  // namespace

std::atomic<CreateIntermediateFn> PairIntermediateAllocator{&CreateOnDevice};
std::atomic<ResourceBarrierFn> PairBarrierRecorder{&ListResourceBarrier};
std::atomic<FormatSupportFn> PairFormatSupportProbe{&QueryFormatSupport};

// Points into the pair itself, so clearing the pair's slot on release also resets valid, and the
// next pair there stores its own description.
PairIntermediateDescription* GetPairIntermediateDescription(FeaturePair* pair) {
  return reinterpret_cast<PairIntermediateDescription*>(pair->intermediate_description);
}

// On failure neither the slot nor the state is written, so a later call may try again. A filled
// slot is decided by the description alone, without asking for the device or the format support.
NVSDK_NGX_Result EnsurePairIntermediate(FeaturePair* pair, ID3D12Resource* template_resource, ID3D12Resource** slot,
                                        uint32_t* state_slot, const wchar_t* debug_name, const char* label,
                                        bool upscale_color) {
  // Runs before the argument check, so it has to allow a null pair.
  void* const owner = pair != nullptr ? static_cast<void*>(pair->owner) : nullptr;
  if (pair == nullptr || template_resource == nullptr || slot == nullptr || state_slot == nullptr) {
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  }
  D3D12_RESOURCE_DESC desc{};
  if (!GuardedInvoke([&] { template_resource->GetDesc(&desc); })) return NVSDK_NGX_Result_FAIL_PlatformError;
  // 1. An upscale owner's passes run on its Color, which needs unordered access added.
  if (upscale_color) {
    // D3D12 does not allow unordered access on a depth-stencil resource, and a texture that denies
    // shader reads could not serve as the input of a pass.
    if ((desc.Flags & (D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE | D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL)) != 0) {
      WriteLogLine("pair A=%p unsupported upscale Color flags=0x%X", owner, static_cast<unsigned>(desc.Flags));
      return NVSDK_NGX_Result_FAIL_UnsupportedFormat;
    }
    // Added before the comparison below, so both sides carry it: Color flags of 0 become 0x4, 0x4
    // is stored, and the next call again compares 0x4 with 0x4.
    desc.Flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  }
  PairIntermediateDescription* stored = GetPairIntermediateDescription(pair);
  // 2. An existing intermediate is kept only for the description it was made for.
  if (*slot != nullptr) {
    // A filled slot without a valid stored description is bypassed as well, because there is
    // nothing to prove that it fits.
    if (stored->valid && SameDescription(stored->desc, desc)) return NVSDK_NGX_Result_Success;
    WriteLogLine("pair A=%p output description changed; bypassing %s rather than replacing an in-flight intermediate",
                 owner, label);
    return NVSDK_NGX_Result_FAIL_UnsupportedFormat;
  }
  // 3. The shape the passes write.
  if (desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || desc.DepthOrArraySize != 1 || desc.MipLevels != 1 ||
      desc.SampleDesc.Count != 1 || desc.Format != DXGI_FORMAT_R16G16B16A16_FLOAT ||
      (desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) == 0 ||
      (desc.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) != 0) {
    WriteLogLine("pair A=%p unsupported output: dim=%u array=%u mips=%u samples=%u fmt=%u flags=0x%X", owner,
                 static_cast<unsigned>(desc.Dimension), static_cast<unsigned>(desc.DepthOrArraySize),
                 static_cast<unsigned>(desc.MipLevels), static_cast<unsigned>(desc.SampleDesc.Count),
                 static_cast<unsigned>(desc.Format), static_cast<unsigned>(desc.Flags));
    return NVSDK_NGX_Result_FAIL_UnsupportedFormat;
  }
  // 4. The device of the game's resource.
  ID3D12Device* device = nullptr;
  // Starts as a failure, so a call cut short by an exception does not leave a success code behind.
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] { hr = template_resource->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device)); }) ||
      FAILED(hr) || device == nullptr) {
    // A success code with a null device would be misleading in the log, so it becomes E_FAIL.
    if (SUCCEEDED(hr)) hr = E_FAIL;
    WriteLogLine("pair A=%p could not obtain D3D12 device from output: 0x%08X", owner, static_cast<unsigned>(hr));
    return NVSDK_NGX_Result_FAIL_PlatformError;
  }
  NVSDK_NGX_Result result = NVSDK_NGX_Result_Success;
  ID3D12Resource* made = nullptr;
  // 5. FP16 must be usable as a sampled texture and a typed UAV.
  D3D12_FEATURE_DATA_FORMAT_SUPPORT support{};
  support.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  hr = E_FAIL;
  const FormatSupportFn probe = PairFormatSupportProbe.load();
  const bool queried = GuardedInvoke([&] { hr = probe(device, &support); });
  // All three bits must be set: support1 0x220 with support2 0x80 passes, while support1 0x200
  // fails for want of 0x20.
  const bool supported = queried && SUCCEEDED(hr) && (support.Support1 & 0x20) != 0 &&
                         (support.Support1 & 0x200) != 0 && (support.Support2 & 0x80) != 0;
  if (!supported) {
    WriteLogLine("pair A=%p FP16 format support rejected: hr=0x%08X support1=0x%X support2=0x%X", owner,
                 static_cast<unsigned>(hr), static_cast<unsigned>(support.Support1),
                 static_cast<unsigned>(support.Support2));
    // A query that failed is a platform error; one that succeeded but lacks a bit is an
    // unsupported format.
    result = (!queried || FAILED(hr)) ? NVSDK_NGX_Result_FAIL_PlatformError : NVSDK_NGX_Result_FAIL_UnsupportedFormat;
  } else {
    // 6. A committed texture of that description, created in UNORDERED_ACCESS.
    hr = E_FAIL;
    const CreateIntermediateFn create = PairIntermediateAllocator.load();
    if (!GuardedInvoke([&] { hr = create(device, &desc, &made); }) || FAILED(hr) || made == nullptr) {
      if (SUCCEEDED(hr)) hr = E_FAIL;
      WriteLogLine("pair A=%p intermediate creation failed (%llux%u fmt=%u): 0x%08X", owner,
                   static_cast<unsigned long long>(desc.Width), static_cast<unsigned>(desc.Height),
                   static_cast<unsigned>(desc.Format), static_cast<unsigned>(hr));
      made = nullptr;
      // Only E_OUTOFMEMORY is reported as lack of GPU memory; every other creation failure becomes
      // a platform error.
      result = hr == E_OUTOFMEMORY ? NVSDK_NGX_Result_FAIL_OutOfGPUMemory : NVSDK_NGX_Result_FAIL_PlatformError;
    }
  }
  // GetDevice added a reference, which is given back here on the success and the failure paths
  // alike. Returning earlier from the steps above would leak it.
  GuardedInvoke([&] { device->Release(); });
  // The common exit for a failed format check and a failed creation, with the result set by
  // whichever failed.
  if (made == nullptr) return result;
  // 7. Named, stored, tracked in UNORDERED_ACCESS.
  GuardedInvoke([&] { made->SetName(debug_name); });
  *slot = made;
  *state_slot = kStateUnorderedAccess;
  // One description serves all slots of the pair, so only the first texture stores it and later
  // ones leave it unchanged.
  if (!stored->valid) {
    stored->desc = desc;
    stored->valid = 1;
  }
  WriteLogLine("pair A=%p B=%p C=%p %s ready: %llux%u fmt=%u mips=%u flags=0x%X", owner, HandleOf(pair, 0),
               HandleOf(pair, 1), label, static_cast<unsigned long long>(desc.Width),
               static_cast<unsigned>(desc.Height), static_cast<unsigned>(desc.Format),
               static_cast<unsigned>(desc.MipLevels), static_cast<unsigned>(desc.Flags));
  return NVSDK_NGX_Result_Success;
}

void RecordTransitionBarrier(ID3D12GraphicsCommandList* command_list, ID3D12Resource* resource, uint32_t before,
                             uint32_t after) {
  BarrierBatch batch(command_list);
  batch.Transition(resource, before, after);
  batch.Record();
}

void RecordUavBarrier(ID3D12GraphicsCommandList* command_list, ID3D12Resource* resource) {
  BarrierBatch batch(command_list);
  batch.Uav(resource);
  batch.Record();
}

// A full batch is recorded before the next entry is taken: the 33rd barrier sends out the first 32
// and then uses index 0. Record resets the count even for a null list, so the index stays within
// the array.
D3D12_RESOURCE_BARRIER* BarrierBatch::Next() {
  if (count_ == kCapacity) Record();
  D3D12_RESOURCE_BARRIER* barrier = &barriers_[count_++];
  *barrier = D3D12_RESOURCE_BARRIER{};
  return barrier;
}

// The before state must be the one the resource has at this point of the command list, since
// nothing here tracks it.
void BarrierBatch::Transition(ID3D12Resource* resource, uint32_t before, uint32_t after) {
  if (before == after || resource == nullptr) return;
  D3D12_RESOURCE_BARRIER* barrier = Next();
  barrier->Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier->Transition.pResource = resource;
  barrier->Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier->Transition.StateBefore = static_cast<D3D12_RESOURCE_STATES>(before);
  barrier->Transition.StateAfter = static_cast<D3D12_RESOURCE_STATES>(after);
}

void BarrierBatch::Uav(ID3D12Resource* resource) {
  // In D3D12 a UAV barrier with a null resource covers all unordered access, so a null is dropped
  // here and not widened to that.
  if (resource == nullptr) return;
  D3D12_RESOURCE_BARRIER* barrier = Next();
  barrier->Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier->UAV.pResource = resource;
}

void BarrierBatch::Record() {
  const uint32_t count = count_;
  // Emptied before the call, so the batch can be used again and its barriers are not recorded
  // twice, even when the list is null or the recorder raises an exception.
  count_ = 0;
  if (count == 0 || list_ == nullptr) return;
  ID3D12GraphicsCommandList* const list = list_;
  const ResourceBarrierFn record = PairBarrierRecorder.load();
  GuardedInvoke([&] { record(list, count, barriers_); });
}

}  // namespace qvn
