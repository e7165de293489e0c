// The Lean Upstream route ("Performance" in the log): for a native super-resolution evaluate the
// neural passes run on the game's render-resolution colour before the game's own DLSS reads it.
// The colour input is encoded, the feature-18 chain runs on it, the result is decoded into a
// resource of the program's own, and the genuine evaluate is then called with that result in
// place of the game's colour: through the game's own "Color" binding pointed at the owned result
// (owned alias), or, while Frame Generation protects the colour's identity, with the result copied
// into the game's colour for the duration of the call and the game's bytes put back after it
// (scoped handoff). The contract must hold still over two evaluates before anything is allocated,
// the feature-18 graph is created in one frame and evaluated only after the GPU has run its
// creation (the initialisation ticket), and every failure leaves the game's genuine evaluate on
// its own input. Windows only; runs on the game's recording thread under GpuLock.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>

#include "gpu/codec/codec_copyback.h"
#include "gpu/codec_object/fp16_codec.h"
#include "ngx/features/evaluate_routing.h"
#include "platform/ngx_abi.h"

namespace qvn {

struct NativeFeatureRecord;
struct NativeEvaluateCapture;

// The route body (EvaluateRoutes::run_lean_upstream_evaluate). False, with nothing done, when the
// placement is not Upstream, the call has no genuine evaluate or there is no record; true in every
// other case, with *result holding the genuine evaluate's result (called exactly once, here). An
// exception the genuine evaluate raises goes on to the caller after the route's own clean-up; no
// exception of the route's own work leaves it.
bool RunLeanUpstreamEvaluate(uint32_t placement, const EvaluateCall& call, NativeFeatureRecord* record,
                             NativeEvaluateCapture* capture, NVSDK_NGX_Result* result);

// The evaluate routes with both the resolved-output frame and the Lean Upstream route installed;
// the start-up installs them.
const EvaluateRoutes& NeuralEvaluateRoutes();

// The scoped handoff: the decoded result committed into the game's colour subrect at (x, y), the
// genuine evaluate with the game's own arguments, then (when the commit succeeded) the game's own
// colour copied back, also while an exception leaves the genuine call. Returns the genuine result.
NVSDK_NGX_Result RunScopedColorHandoff(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                       ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                       const NVSDK_NGX_Parameter* parameters, void* callback, Fp16Codec* codec,
                                       ID3D12GraphicsCommandList* native_list, ID3D12Resource* color, uint32_t x,
                                       uint32_t y, bool track, HRESULT* commit_result, HRESULT* restore_result);

// The endpoint flags of the capture's frame against the route's device (output, depth and motion
// each asked for its device); an exposure texture or an accepted bias mask of another device, or
// of none, is dropped; the capability bits are recomputed.
void ProveGuideEndpointDevices(NativeEvaluateCapture* capture, ID3D12Device* device);

// Sets "Color" and/or "DLSS.Input.Color" (the keys through which the capture found the colour) to
// `resource`.
void BindUpstreamColor(const NativeEvaluateCapture& capture, NVSDK_NGX_Parameter* parameters,
                       ID3D12Resource* resource);
// Each key the capture used reads back as `resource`.
bool ColorBindingReadsBack(const NativeEvaluateCapture& capture, const NVSDK_NGX_Parameter* parameters,
                           ID3D12Resource* resource);
// "DLSS.Input.Color.Subrect.Base.X" and ".Y" both read as unsigned int and equal x and y.
bool ColorSubrectOriginIs(const NVSDK_NGX_Parameter* parameters, uint32_t x, uint32_t y);

// What the route asks of the module beyond the neural frame's services (neural_frame_services.h,
// shared with the resolved-output frame): the codec's active-subrect recording, the input
// substitution, the ticket's fence and the Frame Generation presence. Test programs swap it.
struct LeanUpstreamServices {
  HRESULT (*encode_active_subrect)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input,
                                   uint32_t x, uint32_t y, const CodecEncodeParameters& parameters);
  HRESULT (*decode_owned)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, const CodecDecodeParameters& parameters);
  HRESULT (*check_input_restore)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input,
                                 uint32_t x, uint32_t y);
  // The codec's owned decoded resource.
  ID3D12Resource* (*decoded_resource)(const Fp16Codec* codec);
  // RecordInputSubstitutionAround (gpu/codec/codec_copyback.h).
  void (*substitute_around)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x,
                            uint32_t y, bool register_list, void (*genuine)(void* context), void* context,
                            InputSubstitutionResults* results);
  // An ID3D12Fence of initial value 0 with one reference.
  HRESULT (*create_fence)(ID3D12Device* device, void** fence);
  // Frame Generation protects the identity of the game's colour (the scoped handoff is then taken).
  bool (*color_identity_protected)();
};

const LeanUpstreamServices& ModuleLeanUpstreamServices();
const LeanUpstreamServices& CurrentLeanUpstreamServices();
// Test programs only: installs a table (null puts the module's back); it must outlive its use.
void SetLeanUpstreamServicesForTesting(const LeanUpstreamServices* services);
// Test programs only: the route's rate-limited lines count from the start again.
void ResetLeanUpstreamLinesForTesting();

// The Frame Generation presence's colour-identity flag (ReportNativeFrameGenerationPresence), which
// the start-up installs with the routes (the Streamline observers are not part of every program
// that links the routes); null answers "not protected".
using ColorIdentityProbe = bool (*)();
extern std::atomic<ColorIdentityProbe> ColorIdentityProtectedProbe;

// Published words of the route (read by the overlay).
extern std::atomic<uint64_t> LastNeuralAttemptEpoch;
extern std::atomic<uint32_t> DirectUpstreamProven;

}  // namespace qvn
