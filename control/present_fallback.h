// The Present fallback route: in Auto placement, for a display epoch in which no native route
// attempted neural work, the feature-18 passes run on the swapchain's back buffer before it is
// presented. The host's present event calls the route for a back buffer at the last native DLSS
// output size; the route takes the epoch's Present guide snapshot (depth, motion, render size),
// encodes the back buffer into the working format, evaluates the one shared feature-18 instance,
// decodes and copies the result back, all on the host's immediate command list of the queue.
// Everything fails open: the back buffer is presented unchanged.
//
// Direct3D 12 swapchains only here; a Direct3D 11 swapchain ends at the endpoint seam (the shared
// Direct3D 12 endpoint of a native D3D11 ingress source is not part of the module yet).
//
// Runs on the host's present thread: PresentGuideLock only to copy the snapshot, then GpuLock for
// all GPU work (SettingsLock inside it for the settings). The route's calls into the rest of the
// module and into host and COM objects go through a service table that tests swap. Windows only.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>

#include "control/present_guide.h"
#include "control/streamline/streamline_records.h"
#include "gpu/codec_object/fp16_codec.h"
#include "intercept/canonical_frontends.h"
#include "ngx/features/neural_frame_services.h"
#include "ngx/isolated/isolated_call.h"
#include "platform/host_addon_abi.h"
#include "platform/ngx_abi.h"

namespace qvn {

// PresentFallbackSkipReason (names: PresentFallbackSkipReasonName; only 10, 11, 13, 14, 15 and
// 16 are ever written, the other gates end the route without a line).
enum PresentFallbackSkipReason : uint32_t {
  kPresentSkipReady = 0,
  kPresentSkipDisabled = 1,
  kPresentSkipNotAuto = 2,
  kPresentSkipNotFinalOutput = 3,
  kPresentSkipFrameGenerationActive = 4,
  kPresentSkipFrameGenerationTransition = 5,
  kPresentSkipFrameGenerationResumePending = 6,
  kPresentSkipNativeNeuralSucceeded = 7,
  kPresentSkipNativeNeuralRecorded = 8,
  kPresentSkipGuideUnavailable = 9,
  kPresentSkipGuideAmbiguous = 10,
  kPresentSkipSourceNotEligible = 11,
  kPresentSkipGuideEpochMismatch = 12,
  kPresentSkipGuideStateUnsafe = 13,
  kPresentSkipApiUnsupported = 14,
  kPresentSkipCrossApiEndpointUnavailable = 15,
  kPresentSkipOutputExtentMismatch = 16,
  kPresentSkipQueueUnavailable = 17,
};
// "unknown" above 17.
const char* PresentFallbackSkipReasonName(uint32_t reason);

// The colour contract of a swapchain's DXGI colour space (0, 1 and 12 are known; anything else,
// or an unknown space, has none and the route stops).
struct SwapchainColorContract {
  bool valid;
  const char* name;
  uint32_t encoding;  // ColorSpaceKind
  float diffuse_white;
};
SwapchainColorContract SwapchainColorContractOf(bool color_space_known, int32_t dxgi_color_space);

// The counters behind the route's rate limits.
struct PresentFallbackCountersRecord {
  std::atomic<int32_t> skips;
  std::atomic<int32_t> attempts;
  std::atomic<int32_t> successes;
  std::atomic<int32_t> failures;
  std::atomic<int32_t> color_space_warnings;
};
extern PresentFallbackCountersRecord PresentFallbackCounters;
// The highest guide sequence a Present that required the exact application frame has used.
extern std::atomic<uint64_t> LastConsumedGuideSequence;
// The reason of the route's last skip (a PresentFallbackSkipReason; 0 after a Present it served).
extern std::atomic<uint32_t> LastPresentFallbackSkip;

// True when the presented back buffer carries a neural frame.
bool RunAutoPresentFallback(hostabi::command_queue* queue, hostabi::swapchain* swapchain,
                            const SwapchainIdentity& identity);

// All equal the stored ones of SharedFeature18Instance and its Upstream flag is 0 (caller holds
// GpuLock).
bool PresentGraphContractMatches(ID3D12Device* device, int64_t route_key, uint32_t output_width,
                                 uint32_t output_height, uint32_t work_percent, uint32_t create_flags,
                                 uint8_t endpoint);

// What the route holds across its steps; EndPresentFallbackScope gives it back.
struct PresentFallbackScope {
  ID3D12Device* guide_device;  // one reference each
  ID3D12Resource* guide_depth;
  ID3D12Resource* guide_motion;
  bool endpoint_section_open;  // the Direct3D 11 endpoint's section (never opened here)
};
// The scope-exit action of the route (also run when an exception leaves it): closes an open
// endpoint section without copy-back and releases the guide references.
void EndPresentFallbackScope(PresentFallbackScope* scope);

// What the route asks of the module, the host and the Direct3D 12 objects.
struct PresentFallbackServices {
  // Under PresentGuideLock: a copy of the snapshot with one reference on each of its device, guide
  // depth and guide motion that is non-null. False when no snapshot is held.
  bool (*take_guide)(struct PresentGuideSnapshot* out);
  void (*release)(IUnknown* object);
  // The queue's immediate command list and its native list (null when there is none).
  ID3D12GraphicsCommandList* (*immediate_list)(hostabi::command_queue* queue);
  ID3D12CommandQueue* (*native_queue)(hostabi::command_queue* queue);
  void (*flush_immediate)(hostabi::command_queue* queue);
  // get_current_back_buffer_index, then get_back_buffer (null when none).
  ID3D12Resource* (*current_back_buffer)(hostabi::swapchain* swapchain);
  // The resource's device with one reference, or null.
  ID3D12Device* (*resource_device)(ID3D12Resource* resource);
  bool (*describe)(ID3D12Resource* resource, D3D12_RESOURCE_DESC* out);
  bool (*same_object)(const void* a, const void* b);
  NativeFrameGenerationPresence (*frame_generation_presence)();
  // The post-submit proof on the queue and the Reset proof on the list.
  void (*install_proofs)(ID3D12CommandQueue* queue, ID3D12GraphicsCommandList* list);
  bool (*ensure_runtime)(intptr_t slot, bool force_isolated, ID3D12GraphicsCommandList* list);
  NVSDK_NGX_Parameter* (*owned_parameters)();
  Fp16Codec* (*acquire_codec)(ID3D12Device* device, ID3D12Resource* back_buffer, uint32_t width, uint32_t height,
                              uint32_t percent);
  NeuralCodecFacts (*describe_codec)(const Fp16Codec* codec);
  bool (*populate)(const Fp16Codec* codec, const NVSDK_NGX_Parameter* game, const NativeEvaluateCapture* capture,
                   uint32_t create_flags);
  NVSDK_NGX_Result (*create_pair)(ID3D12GraphicsCommandList* list, NVSDK_NGX_Parameter* parameters,
                                  NVSDK_NGX_Handle** out_handle);
  // CallIsolatedEvaluateFeature of EvaluatePairFromThreadContext (the thread's out-slots set).
  IsolatedCallResult (*evaluate)(ID3D12GraphicsCommandList* list, const NVSDK_NGX_Handle* handle,
                                 const NVSDK_NGX_Parameter* parameters);
  // One transition of all subresources.
  void (*transition)(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                     D3D12_RESOURCE_STATES after);
  HRESULT (*encode)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* back_buffer,
                    const CodecEncodeParameters& parameters);
  HRESULT (*ensure_clean_velm)(Fp16Codec* codec);
  HRESULT (*decode)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, const CodecDecodeParameters& parameters);
  HRESULT (*copy_back)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* back_buffer);
};

const PresentFallbackServices& ModulePresentFallbackServices();
// Test programs only: installs a table (null puts the module's back); it must outlive its use.
void SetPresentFallbackServicesForTesting(const PresentFallbackServices* services);
// Test programs only: the counters, the once-lines, the consumed sequence and the instance record
// back to their start.
void ResetPresentFallbackForTesting();

}  // namespace qvn
