// The neural frame on the resolved output: after the game's genuine super-resolution evaluate has
// been recorded into its command list and returned success, the program records its own work
// behind it in the same list (the game's output encoded, the feature-18 pass chain, the result
// decoded back into the game's output) and the list's state is restored. The feature-18 graph it
// uses is sized, created and checked against the live evaluate here too. Every failure leaves the
// genuine output in place. Windows only; runs on the game's recording thread under GpuLock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/config/settings_records.h"
#include "ngx/features/evaluate_routing.h"

namespace qvn {

struct CodecDecodeParameters;
struct PassBalance;

// The route body the evaluate interceptor calls (EvaluateRoutes::run_resolved_output_frame).
void RunResolvedOutputFrame(const EvaluateCall& call, NativeFeatureRecord* record, NativeEvaluateCapture* capture,
                            bool captured, bool render_resolution_mode);

// The evaluate routes with the resolved-output frame installed; the start-up installs them.
const EvaluateRoutes& ResolvedOutputEvaluateRoutes();

// Published words of the last neural frame (read by the overlay and diagnostics).
extern std::atomic<uint32_t> LastStateCaptureStatus;
extern std::atomic<uint32_t> LastStateCaptureMutation;
extern std::atomic<uint32_t> ExposureStatus;
extern std::atomic<uint32_t> CleanVelmStatus;
extern std::atomic<uint32_t> LastRuntimeResult;
extern std::atomic<uint64_t> LastNeuralDispatchEpoch;
extern std::atomic<uint64_t> LastNeuralSuccessEpoch;
extern std::atomic<uint32_t> LastEpochOutcome;
extern std::atomic<int32_t> LayeredEvaluationExceptionCount;
// After an exception inside the layered evaluation: 1 the live graph's pair was quarantined (its
// private passes disabled and every history marked for reset), 2 no pair was active; 0 before.
extern std::atomic<uint32_t> PairQuarantineState;

// The endpoint flags of the capture's frame from three of its resources (each asked for its
// device once) against the route's device; an exposure texture, and a bias mask (only an accepted
// one when `accepted_mask_only`), whose device differs or cannot be read is dropped; the
// capability bits are computed again.
void ProveCaptureEndpoint(NativeEvaluateCapture* capture, ID3D12Device* device, ID3D12Resource* const (&endpoint)[3],
                          bool accepted_mask_only);

// The live settings one neural frame reads, taken together under SettingsLock by every route.
struct NeuralFrameSettings {
  float paper_white, transfer, color, coupling;
  bool preserve;
  float preserve_strength;  // 0 to 1
  bool clean_velm_enabled;
  float cleanup_strength, detail_retention;
  uint32_t lut;        // 0 to 4 (0 for anything else)
  float lut_strength;  // 0 to 1 (1 when not finite)
  ResidualControls residual;
  int32_t domain;  // the requested correction domain as stored
  bool adaptive_scene_white;
};
NeuralFrameSettings ReadNeuralFrameSettings();

// The decode's values that the Upstream and Present routes take from the frame's live settings and
// its pass balance (colour, Clean Velm, sharpening, LUT, preservation, residual controls, coupling);
// the route fills in the frame's own facts (HDR, work size, exposure, encoding, diffuse white,
// domain, fractional source).
void FillDecodeFromSettings(CodecDecodeParameters* d, const NeuralFrameSettings& k, const PassBalance& balance,
                            int32_t passes);

// Counts a neural frame of feature 1 or 13 in the native cadence window (the dropped counter
// while the window is busy).
void CountNeuralSuccess(int32_t feature_type);

// The Present guide snapshot of a native evaluate (taken with the list), which the Present route
// installs when it is part of the module; null (nothing taken) until then.
using PresentGuideSnapshotFn = void (*)(size_t slot, const NVSDK_NGX_Handle* handle, NativeFeatureRecord* record,
                                        const NativeEvaluateCapture* capture, ID3D12GraphicsCommandList* list);
extern std::atomic<PresentGuideSnapshotFn> PresentGuideSnapshot;

// Faults a test can make the frame meet at the steps no game input reaches on a real device: the
// list's device lookup, the encode and the decode fail as if the call had returned E_FAIL.
enum class NeuralFrameFault : uint32_t { kNone = 0, kNoDevice = 1, kEncode = 2, kDecode = 3 };
void SetNeuralFrameFaultForTesting(NeuralFrameFault fault);

}  // namespace qvn
