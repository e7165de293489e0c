// The CreateFeature, ReleaseFeature and EvaluateFeature interceptors. Every call reaches the
// genuine provider with the game's arguments, except a universal-feed create or evaluate that
// must park or be refused, a release or evaluate of a handle another thread retired meanwhile and
// an evaluate the Lean Upstream route serves; results and handles are never altered otherwise.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include "control/feeder_interop.h"
#include "control/graph_rebuild.h"
#include "control/placement.h"
#include "control/present_owner.h"
#include "host/addon_state.h"
#include "host/config/settings_records.h"
#include "intercept/device_api_names.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical/device_answers.h"
#include "intercept/canonical_frontends.h"
#include "intercept/competing_provider.h"
#include "intercept/hook_mode.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "intercept/thread/thread_state.h"
#include "intercept/vulkan/vulkan_ngx_installer.h"
#include "intercept/worker/installers_pending.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/feature_interceptors.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/geometry/parameter_access.h"
#include "platform/seh/last_error.h"
#include "platform/seh/seh_support.h"
#include "host/config/configuration.h"
#include "ngx/thunks/frame_generation_handles.h"
#include "control/streamline/streamline.h"
#include "ngx/features/native_cadence.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/ngx_result_names.h"
#include "ngx/thunks/gpu_lock.h"
#include "ngx/thunks/ngx_entry_thunks.h"

namespace qvn {

std::atomic<uint32_t> ExternalFeederMarkerSeen{0};
std::atomic<int32_t> NativeFeature1CaptureCount{0};
std::atomic<int32_t> RayReconstructionCreateCount{0};
std::atomic<int32_t> FrameGenerationCreateAttempts{0};
std::atomic<int32_t> FrameGenerationCreateFailures{0};
std::atomic<int32_t> FrameGenerationRegistrations{0};

namespace {

// kNoEntry answers a slot that is out of range or has no genuine function; kRefused is the
// interceptors' own answer when they decline a call without reaching the provider.
constexpr NVSDK_NGX_Result kResultSuccess = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kNoEntry = NVSDK_NGX_Result_FAIL_PlatformError;
constexpr NVSDK_NGX_Result kRefused = NVSDK_NGX_Result_FAIL_InvalidParameter;

std::atomic<uint32_t> g_universal_parked_logged{0};
std::atomic<uint32_t> g_universal_refused_logged{0};

// A line written once per process.
struct OnceLine {
  std::atomic<uint32_t>* logged;
  const char* text;
};

// A universal-feed create or evaluate meets a process that the external feeder (parked) or a
// native feature 1 (refused) already owns: true when it must be answered with the refusal, after
// the line of its case (once per process). The feeder is present when its marker was seen or a
// transport of it is recorded; with neither owner seen yet, a create also asks for the transport
// of the moment, which it records.
bool UniversalFeedStopped(bool detect_transport, OnceLine parked, OnceLine refused) {
  const bool native_seen = QVN_NativeFeature1Seen.load() != 0;
  bool feeder = ExternalFeederMarkerSeen.load() != 0 || (FeederTransport.load() & 3u) != 0;
  // The transport is probed only when neither owner is known yet. Once a native feature 1 or the
  // feeder has been seen the answer is already settled, and a create skips the detection.
  if (detect_transport && !native_seen && !feeder) {
    const uint32_t detected = DetectFeederTransport();
    MergeFeederTransport(detected);
    feeder = detected != 0;
  }
  // The feeder wins when both owners are present: the call is then reported as parked, not
  // refused. The caller gets the same true either way; only the logged line differs.
  const OnceLine* line = feeder ? &parked : native_seen ? &refused : nullptr;
  if (line == nullptr) return false;
  // The exchange lets one thread see the old 0 and write the line, even when several arrive
  // together; the flag then stays set until ResetEvaluateOnceLines clears it.
  if (line->logged->exchange(1) == 0) WriteLogLine("%s", line->text);
  return true;
}

bool InCurrentGeneration(size_t slot) { return IsSlotInCurrentHookGeneration(&D3D12HookGenerations, slot); }

bool MasterEnabled() { return LiveSettings.enabled != 0; }

void RemoveNgxFeatureBinding(size_t slot, const NVSDK_NGX_Handle* handle) {
  EnterCriticalSection(&CanonicalRegistryLock);
  // The registry numbers providers from one, so slot 0 is provider 1. ObserveEvaluateBinding
  // derives the number in the same way; the two must agree for a release to find the binding an
  // evaluate observed.
  RemoveFeatureBinding(ProcessCanonicalRegistry, static_cast<uint32_t>(slot + 1), handle);
  LeaveCriticalSection(&CanonicalRegistryLock);
}

// Null covers a failed create, a missing out pointer and a provider that wrote null, so callers
// need a single test before they bind or track the handle. *out_handle is read only after success.
NVSDK_NGX_Handle* HandedOut(NVSDK_NGX_Result result, NVSDK_NGX_Handle** out_handle) {
  return result == kResultSuccess && out_handle != nullptr ? *out_handle : nullptr;
}

// Feature 11, a game's own feature 18 and every feature the program does not track: forwarded
// and bound; Frame Generation handles registered. Keeps the genuine call's last-error value.
NVSDK_NGX_Result CreateUntrackedFeature(size_t slot, PFN_NVSDK_NGX_D3D12_CreateFeature genuine,
                                        ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature,
                                        NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  const bool frame_generation = feature == NVSDK_NGX_Feature_FrameGeneration;
  // The attempt is numbered before the genuine call, so a create that fails or raises still has
  // its number. Other features get 0 and leave the counter alone.
  const long attempt = frame_generation ? FrameGenerationCreateAttempts.fetch_add(1) + 1 : 0;
  const NVSDK_NGX_Result result = genuine(command_list, feature, parameters, out_handle);
  // Taken straight after the genuine call, because the binding, registration and logging below can
  // overwrite the thread's last-error value. It is put back just before the return.
  const DWORD genuine_error = GetLastError();
  NVSDK_NGX_Handle* handle = HandedOut(result, out_handle);
  if (handle != nullptr) CanonicalizeNgxFeature(static_cast<uint32_t>(slot), command_list, feature, handle);
  if (frame_generation && result == kResultSuccess) {
    const bool registered = handle != nullptr && RegisterFrameGenerationHandle(slot, handle);
    // Counts successful creates whether or not the handle could be registered. The line is written
    // for the first three and, beyond that, for each one whose registration failed.
    const long n = FrameGenerationRegistrations.fetch_add(1) + 1;
    if (n <= 3 || !registered) {
      WriteLogLine("native Frame Generation feature 11 observed #%ld; forwarded untouched outside Quorvane's GPU "
                   "lock; strict lifecycle registration=%s",
                   n, registered ? "ready" : "unavailable/fallback-graph");
    }
  } else if (frame_generation) {
    const long f = FrameGenerationCreateFailures.fetch_add(1) + 1;
    // Failures 1 to 8 are logged, then 600, 1200 and so on, so a game that retries in a loop does
    // not flood the log.
    if (f <= 8 || f % 600 == 0) {
      WriteLogLine("native Frame Generation Feature-11 Create FAIL: attempt=%ld failures=%ld providerSlot=%zu "
                   "target=%p commandList=%p parameters=%p outHandle=%p handle=%p result=0x%08X %s lastError=%lu "
                   "primaryApi=%s effectiveApi=%s D3D11Hooks=%ld VulkanProviders=%ld; original arguments/result "
                   "preserved",
                   attempt, f, slot, reinterpret_cast<void*>(genuine), static_cast<void*>(command_list),
                   static_cast<void*>(parameters), static_cast<void*>(out_handle),
                   out_handle != nullptr ? static_cast<void*>(*out_handle) : nullptr, static_cast<unsigned>(result),
                   GetNgxResultName(static_cast<uint32_t>(result)), static_cast<unsigned long>(genuine_error),
                   GetDeviceApiName(PrimaryDeviceApi.load()), GetDeviceApiName(EffectiveDeviceApi.load()),
                   static_cast<long>(D3D11ProvidersArmed.load()), static_cast<long>(VulkanProvidersArmed.load()));
    }
  }
  SetLastError(genuine_error);
  return result;
}

// What a feature-1 or feature-13 create says, read from the game's parameters.
struct CreateContract {
  NativeCreateContract contract{};
  // Cleared when a node mask reads as a negative integer. It needs its own flag because the mask
  // itself then keeps its preset value.
  bool masks_valid = true;
  // True when the parameters exist, both node masks are 1 and the flags are valid. A create that
  // fails this is still forwarded and tracked, but its record has the standalone path disabled.
  bool eligible = false;
  FeederContractKeys keys{};
  FeederInteropMarker marker{};
};

// Tries the unsigned reading first and the signed one second. When neither succeeds *mask is
// untouched, so the caller must preset it to the value a missing key stands for.
void ReadNodeMask(const NVSDK_NGX_Parameter* parameters, const char* key, CreateContract* c, uint32_t* mask) {
  uint32_t unsigned_value = 0;
  int32_t int_value = 0;
  if (ngxparam::GetUint(parameters, key, &unsigned_value)) {
    *mask = unsigned_value;
  } else if (ngxparam::GetInt(parameters, key, &int_value)) {
    // With a preset of 1 and a stored -1 the mask stays 1 and would look acceptable; clearing
    // masks_valid is what makes the create ineligible.
    if (int_value < 0) {
      c->masks_valid = false;
    } else {
      *mask = static_cast<uint32_t>(int_value);
    }
  }
}

CreateContract ReadCreateContract(const NVSDK_NGX_Parameter* parameters) {
  CreateContract c;
  NativeCreateContract& n = c.contract;
  // Presets for ReadNodeMask: a game that names no masks is taken as node mask 1 for both, which
  // the eligibility test below accepts.
  n.creation_node_mask = 1;
  n.visibility_node_mask = 1;
  ReadNodeMask(parameters, "CreationNodeMask", &c, &n.creation_node_mask);
  ReadNodeMask(parameters, "VisibilityNodeMask", &c, &n.visibility_node_mask);

  int32_t int_flags = 0;
  uint32_t unsigned_flags = 0;
  // Here the signed reading comes first. If the key can be read neither way, flags and flags_valid
  // keep the values NativeCreateContract starts with.
  if (ngxparam::GetInt(parameters, "DLSS.Feature.Create.Flags", &int_flags)) {
    n.flags_valid = int_flags >= 0;
    if (n.flags_valid) n.flags = static_cast<uint32_t>(int_flags);
  } else if (ngxparam::GetUint(parameters, "DLSS.Feature.Create.Flags", &unsigned_flags)) {
    // Holds the unsigned reading to the range the signed one can express. 0x7FFFFFFF is accepted,
    // while 0x80000000 is rejected, just as the signed branch rejects the negative number with the
    // same bits.
    n.flags_valid = unsigned_flags <= 0x7FFFFFFFu;
    if (n.flags_valid) n.flags = unsigned_flags;
  }
  c.eligible = parameters != nullptr && c.masks_valid && n.creation_node_mask == 1 && n.visibility_node_mask == 1 &&
               n.flags_valid;

  uint32_t unsigned_quality = 0;
  int32_t int_quality = 0;
  // Only values 0 to 5 are taken. An unsigned reading above 5 falls through to the signed attempt,
  // and if that is out of range too, quality and quality_valid keep their defaults.
  if (ngxparam::GetUint(parameters, "PerfQualityValue", &unsigned_quality) && unsigned_quality <= 5) {
    n.quality = unsigned_quality;
    n.quality_valid = true;
  } else if (ngxparam::GetInt(parameters, "PerfQualityValue", &int_quality) && int_quality >= 0 && int_quality <= 5) {
    n.quality = static_cast<uint32_t>(int_quality);
    n.quality_valid = true;
  }

  // The single & is deliberate in effect: it has no short circuit, so the four sizes are all read
  // into the contract even when an earlier one is missing. With && a missing Width would leave the
  // other three unread.
  const bool sizes = ngxparam::GetUint(parameters, "Width", &n.width) & ngxparam::GetUint(parameters, "Height", &n.height) &
                     ngxparam::GetUint(parameters, "OutWidth", &n.out_width) &
                     ngxparam::GetUint(parameters, "OutHeight", &n.out_height);
  // The render size must be non-zero and the output at least as large on both axes. That also
  // keeps both divisors below non-zero.
  if (sizes && n.width != 0 && n.height != 0 && n.out_width >= n.width && n.out_height >= n.height) {
    const double rx = static_cast<double>(n.width) / n.out_width;
    const double ry = static_cast<double>(n.height) / n.out_height;
    const double difference = rx > ry ? rx - ry : ry - rx;
    // Allows for render sizes rounded to whole pixels. 1129x635 to 1920x1080 gives 0.58802 and
    // 0.58796, a difference of about 0.00006, so it is uniform. 1920x1080 to 2560x1600 gives 0.75
    // and 0.675, a difference of 0.075, so it is not.
    n.uniform_scale = difference <= 0.005;
  }

  ReadFeederContractKeys(&c.keys, parameters);
  ParseFeederInteropMarker(&c.marker, c.keys);
  return c;
}

// A universal-feed create while a native feature 1 or the external feeder already owns the
// process: parked or refused, without calling the genuine entry.
bool UniversalFeedCreateStopped(const CreateContract& c, NVSDK_NGX_Feature feature) {
  // The order of the tests matters: UniversalFeedStopped may probe for the feeder's transport and
  // record it, and the short circuit keeps that from happening for creates that do not name the
  // universal feed.
  return feature == NVSDK_NGX_Feature_SuperSampling && NamesUniversalFeed(c.marker) &&
         UniversalFeedStopped(true,
                              {&g_universal_parked_logged,
                               "QVN Universal Feed feature-1 Create parked: external DLSS5-Feeder is present and owns "
                               "negotiated synthetic ingress; Quorvane will consume the external Feeder contract "
                               "instead"},
                              {&g_universal_refused_logged,
                               "Universal Ingress feature-1 Create refused: the game's native D3D12 DLSS contract "
                               "already owns this process"});
}

// Features 1 and 13, serialised on GpuLock.
NVSDK_NGX_Result CreateTrackedFeature(size_t slot, PFN_NVSDK_NGX_D3D12_CreateFeature genuine,
                                      ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature,
                                      NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  // Held across the genuine call and the bookkeeping after it, so a release or evaluate that takes
  // the same lock sees the record either not yet claimed or completely filled. Both returns below
  // must leave it.
  EnterGpuLock();
  const CreateContract c = ReadCreateContract(parameters);
  // Recorded before the genuine call and whatever its result. From here on a universal-feed create
  // or evaluate is parked.
  if (NamesExternalFeeder(c.marker)) ExternalFeederMarkerSeen.store(1);
  // Read once before the genuine call, so a competing provider latched while that call runs does
  // not change how this create is handled.
  const uint32_t competing = LatchedCompetingProvider.load();
  if (UniversalFeedCreateStopped(c, feature)) {
    // A refused create did not reach the provider, so the game's variable is cleared rather than
    // left with whatever it held.
    if (out_handle != nullptr) *out_handle = nullptr;
    LeaveGpuLock();
    return kRefused;
  }

  const NVSDK_NGX_Result result = genuine(command_list, feature, parameters, out_handle);
  NVSDK_NGX_Handle* handle = HandedOut(result, out_handle);
  // The binding is recorded before the test for a competing provider: a later evaluate can then
  // resolve the feature type even when no record is claimed.
  if (handle != nullptr) CanonicalizeNgxFeature(static_cast<uint32_t>(slot), command_list, feature, handle);

  if (competing == kNoCompetingProvider && handle != nullptr) {
    // Only a create without a marker counts as the game's own. If a marked create set this flag, a
    // universal feed would be refused on its next create because of its own first one.
    if (c.marker.status == kFeederMarkerAbsent) QVN_NativeFeature1Seen.store(1);
    // Null when the table has no room. The game still gets its working feature and the create is
    // still counted and logged, but no record exists to route neural work on.
    NativeFeatureRecord* record = FindOrClaimNativeFeatureRecord(slot, handle);
    if (record != nullptr) {
      FillClaimedNativeRecord(record, feature, c.contract, c.marker, parameters);
      // An ineligible contract and an invalid marker are separate stages, and one record can meet
      // both. In either case the native feature that was just created stays in use.
      if (!c.eligible) DisableStandalonePathAtStage(record, kStandaloneStageUnsupportedCreateContract, false);
      if (c.marker.status == kFeederMarkerInvalid) {
        DisableStandalonePathAtStage(record, kStandaloneStageInvalidFeederMarker, false);
        WriteLogLine("Feeder interop Create marker rejected for native=%p: partial, wrong-type, or unsupported ABI "
                     "tuple; native feature remains active",
                     static_cast<void*>(handle));
      }
      // A game that recreates its feature, for example on a resolution change, can leave the
      // neural graph on the previous record. The rebuild request asks for that graph to be retired
      // so that this successor can get one of its own.
      if (OtherRecordHoldsNeuralGraph(slot, handle)) {
        WriteLogLine("standalone native DLSS replacement created: old neural graph retirement requested before "
                     "successor=%p can acquire feature 18",
                     static_cast<void*>(handle));
        RequestGraphRebuild(MasterEnabled(), kGraphRebuildNativeFeatureRecreation, true);
      }
    }
    const long n = NativeFeature1CaptureCount.fetch_add(1) + 1;
    if (feature == NVSDK_NGX_Feature_RayReconstruction) RayReconstructionCreateCount.fetch_add(1);
    // Eligibility here is what the create allows, for the log line; the evaluate path applies its
    // own conditions before any neural work runs.
    const bool neural = record != nullptr && c.eligible && c.marker.status != kFeederMarkerInvalid;
    WriteLogLine("standalone native DLSS create #%ld: handle=%p tracked=%s feature=%d node_masks=(0x%X,0x%X) "
                 "flags=0x%X neural=%s feeder_marker=%d legacy_exact=%d",
                 n, static_cast<void*>(handle), record != nullptr ? "yes" : "NO (table full)",
                 static_cast<int>(feature), c.contract.creation_node_mask, c.contract.visibility_node_mask,
                 c.contract.flags, neural ? "eligible" : "disabled", static_cast<int>(c.marker.status),
                 record != nullptr ? static_cast<int>(record->legacy_exact) : 0);
  }
  LeaveGpuLock();
  return result;
}

}  // namespace

NVSDK_NGX_Result InterceptD3D12CreateFeature(size_t slot, ID3D12GraphicsCommandList* command_list,
                                             NVSDK_NGX_Feature feature, NVSDK_NGX_Parameter* parameters,
                                             NVSDK_NGX_Handle** out_handle) {
  // The early returns come before the hook depth is entered, so they have nothing to undo. A slot
  // outside the current hook generation is forwarded with no tracking at all.
  if (slot >= kD3D12ProviderSlotCount) return kNoEntry;
  auto genuine =
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(D3D12ProviderSlots[slot].genuine_create_feature.load());
  if (genuine == nullptr) return kNoEntry;
  if (!InCurrentGeneration(slot)) return genuine(command_list, feature, parameters, out_handle);

  // The thunk puts the depth back when an exception passes; every return here leaves it.
  uint8_t outermost = 0;
  EnterCreateHookDepth(&outermost);
  NVSDK_NGX_Result result;
  // A create that runs inside another create is passed straight on. The outermost call does the
  // tracking, so one create by the game gives one record and one count even if the provider goes
  // through a hooked entry again.
  if (!IsOutermostHookCall(&outermost)) {
    result = genuine(command_list, feature, parameters, out_handle);
  } else if (feature == NVSDK_NGX_Feature_SuperSampling || feature == NVSDK_NGX_Feature_RayReconstruction) {
    result = CreateTrackedFeature(slot, genuine, command_list, feature, parameters, out_handle);
  } else {
    result = CreateUntrackedFeature(slot, genuine, command_list, feature, parameters, out_handle);
  }
  // Leaving the hook depth may change the last-error value, so the value the chosen path left is
  // carried across it.
  const DWORD error = GetLastError();
  LeaveCreateHookDepth();
  SetLastError(error);
  return result;
}

namespace {

std::atomic<void (*)()> g_tracked_release_observer{nullptr};

// A release of a handle without a record: the genuine call, then the Frame Generation entry and
// the binding of a released handle; the genuine call's last-error value is kept.
NVSDK_NGX_Result ReleaseUntrackedFeature(size_t slot, PFN_NVSDK_NGX_D3D12_ReleaseFeature genuine,
                                         NVSDK_NGX_Handle* handle) {
  const NVSDK_NGX_Result result = genuine(handle);
  const DWORD genuine_error = GetLastError();
  // After a failed release the handle is still the provider's live feature, so its Frame
  // Generation entry and its binding stay.
  if (result == kResultSuccess && handle != nullptr) {
    UnregisterFrameGenerationHandle(slot, handle);
    RemoveNgxFeatureBinding(slot, handle);
  }
  SetLastError(genuine_error);
  return result;
}

}  // namespace

void SetTrackedReleaseObserverForTesting(void (*observer)()) { g_tracked_release_observer.store(observer); }

NVSDK_NGX_Result InterceptD3D12ReleaseFeature(size_t slot, NVSDK_NGX_Handle* handle) {
  if (slot >= kD3D12ProviderSlotCount) return kNoEntry;
  auto genuine =
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(D3D12ProviderSlots[slot].genuine_release_feature.load());
  if (genuine == nullptr) return kNoEntry;
  if (!InCurrentGeneration(slot)) return genuine(handle);

  // A lock-free look that also remembers which claim was seen. Generation 0 means no record, and
  // such handles are released without taking GpuLock. The claim is needed later, because the
  // handle alone cannot tell an old record from a newer one at the same address.
  const TrackedClaim claim = FindTrackedClaim(slot, handle);
  if (claim.generation == 0) return ReleaseUntrackedFeature(slot, genuine, handle);

  // Sits exactly between the lock-free test and the lock, so a test program can let another thread
  // retire the handle in that gap.
  if (void (*observer)() = g_tracked_release_observer.load(std::memory_order_relaxed)) observer();
  EnterGpuLock();
  // The lookup above can be stale by the time the lock is held, so it is repeated. Say threads A
  // and B both release one handle: A retires it, B then finds it untracked and its claim released,
  // and returns kRefused without calling the provider a second time.
  if (!IsStandaloneTrackedHandle(slot, handle)) {
    // A second release of the same handle waited here while the first one retired it: refused.
    // Otherwise the record was an adoption undone meanwhile (its evaluate failed or raised), and
    // the game's handle is still the provider's to release.
    const bool released = WasTrackedClaimReleased(claim);
    // The lock is left first, so the untracked release runs its genuine call outside GpuLock like
    // other untracked releases.
    LeaveGpuLock();
    return released ? kRefused : ReleaseUntrackedFeature(slot, genuine, handle);
  }
  NativeFeatureRecord* record = FindNativeFeatureRecord(slot, handle);
  NVSDK_NGX_Result result = genuine(handle);
  if (result == kResultSuccess) RemoveNgxFeatureBinding(slot, handle);
  // A failed release skips this block, and the record goes on serving the handle.
  if (result == kResultSuccess && record != nullptr) {
    AdvanceNativeRecordEpoch(record);
    ClearNativeRecordMirrorsAtRelease(record);
    // A live graph outlasts the feature it was built for, because its GPU work may still be in
    // flight. The record is therefore kept, marked released and stripped of its handle, so that it
    // cannot match a new feature that gets the same address.
    if (record->live_neural_graph != nullptr) {
      record->released = 1;
      record->native_handle = nullptr;
      WriteLogLine("standalone native DLSS released with a live neural graph: feature-18 retirement deferred until "
                   "its D3D12 fence");
      RequestGraphRebuild(MasterEnabled(), kGraphRebuildNativeFeatureRecreation, true);
    } else {
      // The table-wide counts must drop before the record is zeroed, since zeroing loses the two
      // flags they were counted by. explicit_retry is counted only within disabled: a record with
      // both lowers both counts by one.
      if (record->disabled) {
        NativeFeatures.disabled_count.fetch_sub(1);
        if (record->explicit_retry) NativeFeatures.explicit_retry_count.fetch_sub(1);
      }
      ZeroNativeFeatureRecord(record);
    }
    result = kResultSuccess;
  }
  LeaveGpuLock();
  return result;
}

namespace {

std::atomic<uint32_t> g_eval_universal_parked_logged{0};
std::atomic<uint32_t> g_eval_universal_refused_logged{0};
std::atomic<uint32_t> g_tracked_universal_parked_logged{0};
std::atomic<uint32_t> g_tracked_universal_refused_logged{0};
std::atomic<uint32_t> g_observation_warnings{0};

void PublishCapturedContract(const NativeEvaluateCapture& c) {
  PublishLastNativeDlssContract(c.render_width, c.render_height, c.output_width, c.output_height, c.quality);
}

// The feature type the canonical binding of this evaluate gives; 0 when unresolved.
__attribute__((noinline)) int32_t ObserveEvaluateBinding(size_t slot, ID3D12GraphicsCommandList* command_list,
                                                         const NVSDK_NGX_Handle* handle) {
  // Stays null when there is no command list or no device was reported. The binding is still
  // observed, only without a device to compare.
  const void* device_key = nullptr;
  if (command_list != nullptr) {
    // The list holds its device for the length of the call.
    auto* device = static_cast<ID3D12Device*>(ReportedDeviceOrNull(command_list));
    if (device != nullptr) device_key = CanonicalizeD3D12Device(command_list, device, 0, nullptr);
  }
  const uint32_t provider = static_cast<uint32_t>(slot + 1);
  uint64_t id = 0;
  int32_t feature_type = 0;  // of the binding of this provider number and handle, the one observed
  // The device was canonicalized before this point, so the lock covers just the lookup and the
  // outputs it writes.
  EnterCriticalSection(&CanonicalRegistryLock);
  const uint32_t observed =
      ObserveFeatureBinding(ProcessCanonicalRegistry, provider, handle, device_key, nullptr, &id, &feature_type);
  LeaveCriticalSection(&CanonicalRegistryLock);
  const bool found = id != 0;
  // The counter moves only for these two outcomes, because the && stops earlier for the others.
  // Old values 0 to 8 pass, so nine warnings appear in total, shared between both messages.
  if ((observed == kCanonicalBindingCreated || observed == 4) && g_observation_warnings.fetch_add(1) < 9) {
    if (observed == kCanonicalBindingCreated) {
      WriteLogLine("QVN_NGX: Evaluate observed before feature creation; retained for reconciliation provider=#%zu "
                   "handle=%p device_key=%p",
                   slot + 1, static_cast<const void*>(handle), device_key);
    } else {
      WriteLogLine("QVN_NGX: feature owner does not match canonical device; provider=#%zu handle=%p device_key=%p",
                   slot + 1, static_cast<const void*>(handle), device_key);
    }
  }
  // A binding without a resolved type gives the same 0 as no binding at all. The interceptor then
  // decides by the record and by the parameters.
  return found && feature_type >= 1 ? feature_type : 0;
}

bool ReadsIntOrUint(const NVSDK_NGX_Parameter* parameters, const char* key, uint64_t* value) {
  int32_t i = 0;
  uint32_t u = 0;
  // A negative integer is widened with its sign, so -1 becomes the largest 64-bit value. The
  // callers here use only whether the key was present.
  if (ngxparam::GetInt(parameters, key, &i)) {
    *value = static_cast<uint64_t>(static_cast<int64_t>(i));
    return true;
  }
  if (ngxparam::GetUint(parameters, key, &u)) {
    *value = u;
    return true;
  }
  return false;
}

__attribute__((noinline)) bool CarriesFrameGenerationKeys(const NVSDK_NGX_Parameter* parameters) {
  uint64_t value = 0;
  // One of the three keys is enough, and the reading stops at the first one found. A frame ID or
  // count of 0 still counts, since presence is tested and not the value.
  return ReadsIntOrUint(parameters, "DLSSG.BackbufferFrameID", &value) ||
         ReadsIntOrUint(parameters, "DLSSG.MultiFrameCount", &value) ||
         ngxparam::GetPointerOrResource(parameters, "DLSSG.Backbuffer") != nullptr;
}

// A Frame Generation evaluate: registered so that later evaluates take the thunk's hot path, then
// passed through with the game's last-error value going in and the genuine one coming out.
NVSDK_NGX_Result EvaluateFrameGeneration(size_t slot, PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                         ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                         const NVSDK_NGX_Parameter* parameters, void* callback, DWORD entry_error) {
  RegisterFrameGenerationHandle(slot, handle);
  DlssgFrameParameters reading{};
  DlssgFrameClassification frame{};
  // The parameters are read before the genuine call, so the log describes what the game handed in.
  CaptureDlssgFrameParameters(&frame, slot, handle, parameters, &reading);
  // The registration and the parameter reads above may have changed the last-error value, so the
  // provider is given the one that was current when the game called.
  SetLastError(entry_error);
  const NVSDK_NGX_Result result = CallNativeEvaluateCounted(genuine, command_list, handle, parameters, callback);
  const DWORD genuine_error = GetLastError();
  const long n = FrameGenerationHotPassCount.fetch_add(1) + 1;
  // Evaluates 1 to 3, each multiple of 600 and each failure are logged; the rest only count.
  if (n <= 3 || n % 600 == 0 || result != kResultSuccess) {
    const char* absent = "unavailable/";
    // A value the game did not supply is printed with this prefix, so a plain 0 in the line means
    // that the game really gave 0.
    auto mark = [absent](bool present) { return present ? "" : absent; };
    const DlssgSubrect& b = reading.backbuffer_rect;
    const DlssgSubrect& h = reading.hudless_rect;
    const char* role = reading.hudless != nullptr ? "hudless" : reading.backbuffer != nullptr ? "backbuffer" : "unknown";
    WriteLogLine("native DLSS-G Evaluate #%ld: result=0x%08X frame=%s logical=%llu BackbufferFrameID=%s%llu "
                 "MultiFrameIndex=%s%u MultiFrameCount=%s%u source-role=%s Backbuffer=%p HUDLess=%p "
                 "MotionVectors=%p Depth=%p BackbufferRect=%s(%u,%u)+%ux%u HUDLessRect=%s(%u,%u)+%ux%u "
                 "QVNBaseHandoff=%s requestModified=NO resourceContentsModifiedHere=NO",
                 n, static_cast<unsigned>(result), FrameGenerationFrameKindName(frame.kind),
                 static_cast<unsigned long long>(frame.logical_frame), mark(reading.has_frame_id != 0),
                 static_cast<unsigned long long>(reading.frame_id), mark(reading.has_index != 0), reading.index,
                 mark(reading.has_count != 0), reading.count, role, reading.backbuffer, reading.hudless,
                 reading.motion_vectors, reading.depth, mark(b.present != 0), b.base_x, b.base_y, b.width, b.height,
                 mark(h.present != 0), h.base_x, h.base_y, h.width, h.height,
                 "native-producer-output/late-replay-disabled");
  }
  SetLastError(genuine_error);
  return result;
}

// The once-per-displayed-frame gate of a feeder's evaluate before the neural frame.
bool PassesFeederFrameGate(NativeFeatureRecord* record, const FeederContractKeys& keys, const EvaluateFeederMarker& m,
                           uint64_t epoch) {
  const FeederInteropMarker& accepted = record->interop_marker;
  // ABI 2 feeders evaluate in two steps per displayed frame. Example for one epoch: ordinal 0 of
  // source frame 7 is noted and gives false, ordinal 1 of frame 7 gives true, and a repeat of
  // either gives false.
  if (accepted.status == kFeederMarkerValid && accepted.abi_version == 2) {
    if (!MatchesAcceptedAbi2Marker(accepted, m)) return false;
    // A new display epoch forgets the previous pair. The valid flag is needed because a zeroed
    // record would otherwise look as if it had already seen epoch 0.
    if (!record->abi2_gate_valid || record->abi2_gate_display_epoch != epoch) {
      record->abi2_gate_valid = 1;
      record->abi2_gate_display_epoch = epoch;
      record->abi2_source_frame_valid = 0;
      record->abi2_ordinal0_seen = 0;
      record->abi2_ordinal1_processed = 0;
    }
    // Ordinal 0 does not pass; it only names the source frame that the next step must match. The
    // first frame noted in an epoch stays: if frame 7 is stored and ordinal 0 of frame 8 arrives,
    // 7 is kept, and ordinal 1 of frame 8 then fails below.
    if (m.ordinal == 0) {
      if (record->abi2_ordinal1_processed) return false;
      if (!record->abi2_source_frame_valid || record->abi2_source_frame_id == m.source_frame) {
        record->abi2_source_frame_valid = 1;
        record->abi2_source_frame_id = m.source_frame;
        record->abi2_ordinal0_seen = 1;
      }
      return false;
    }
    // The second step needs its own first step, from the same source frame and in the same epoch,
    // and is let through once.
    if (!record->abi2_ordinal0_seen || !record->abi2_source_frame_valid ||
        record->abi2_source_frame_id != m.source_frame || record->abi2_ordinal1_processed) {
      return false;
    }
    record->abi2_ordinal1_processed = 1;
    return true;
  }
  // Other feeders have no ordinals, so the first matching evaluate of a display epoch passes and
  // later ones do not. A record whose accepted marker is not valid skips the marker comparison and
  // is held to the epoch alone.
  if (accepted.status == kFeederMarkerValid && !MatchesAcceptedFeederMarker(accepted, keys)) return false;
  if (record->feeder_epoch_gate_valid && record->feeder_epoch_gate_display_epoch == epoch) return false;
  record->feeder_epoch_gate_valid = 1;
  record->feeder_epoch_gate_display_epoch = epoch;
  return true;
}

// The negative epochs before the first Present become 0, so for the gates they count as the same
// displayed frame as epoch 0.
uint64_t CurrentDisplayEpoch() {
  const int64_t epoch = DisplayEpoch.load(std::memory_order_acquire);
  return epoch < 0 ? 0 : static_cast<uint64_t>(epoch);
}

// An adoption whose genuine evaluate failed or raised: the record and its mirror entries go,
// unless the game released the feature from inside the evaluate (the record is then retired or
// serves another claim already).
void UndoAdoption(const EvaluateCall& call, NativeFeatureRecord* record, uint64_t claim) {
  // The claim tells this adoption from a later one on the same record. The mirrors are cleared
  // through the record's contents, so that has to come before the record is zeroed.
  if (!NativeRecordHoldsClaim(record, call.slot, call.handle, claim)) return;
  ClearNativeRecordMirrors(record);
  ZeroNativeFeatureRecord(record);
}

// The genuine evaluate of an adoption: an exception that passes through it undoes the adoption
// on its way out (the caller's thunk gives back GpuLock afterwards), as a failed result does.
NVSDK_NGX_Result CallAdoptingGenuineEvaluate(const EvaluateCall& call, NativeFeatureRecord* record, uint64_t claim) {
  NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
  // Stays false only when an exception leaves the call. A normal return with a failure code is
  // left alone here, and EvaluateUnderGpuLock undoes that adoption itself.
  bool returned = false;
  InvokeWithCleanup(
      [&] {
        result = CallGenuineEvaluate(call.genuine, call.command_list, call.handle, call.parameters,
                                     call.progress_callback);
        returned = true;
      },
      [&] {
        if (!returned) UndoAdoption(call, record, claim);
      });
  return result;
}

// Steps under GpuLock, on the interop keys read before the lock (the game's parameters do not
// change within its call, so the classification under the lock needs no second reading); the
// caller leaves the lock once after it returns.
NVSDK_NGX_Result EvaluateUnderGpuLock(const EvaluateCall& call, bool tracked, FeederContractKeys* keys_read) {
  const NVSDK_NGX_Parameter* parameters = call.parameters;
  // The handle was tracked when tested without the lock, but another thread may have released it
  // while this one waited. The provider no longer knows the handle then, so the evaluate is
  // refused instead of forwarded.
  if (tracked && !IsStandaloneTrackedHandle(call.slot, call.handle)) return kRefused;

  NativeFeatureRecord* record = FindNativeFeatureRecord(call.slot, call.handle);
  FeederContractKeys& keys = *keys_read;
  EvaluateFeederMarker marker;
  ClassifyEvaluateFeederMarker(&marker, keys);
  // Either the marker accepted at create or the one on this evaluate can name the universal feed.
  // Passing false means that an evaluate relies on owners already seen and does not probe for a
  // transport.
  if (((record != nullptr && NamesUniversalFeed(record->interop_marker)) || NamesUniversalFeed(marker.marker)) &&
      UniversalFeedStopped(
          false,
          {&g_tracked_universal_parked_logged,
           "QVN Universal Feed Evaluate parked: external DLSS5-Feeder owns negotiated synthetic ingress"},
          {&g_tracked_universal_refused_logged,
           "Universal Ingress feature-1 Evaluate refused: the game's native D3D12 DLSS contract owns this process"})) {
    return kRefused;
  }

  NativeSrDetection detection;  // the capture lives in it, adopted or not
  NativeEvaluateCapture* capture = &detection.capture;
  bool captured = false;
  bool adopted_now = false;
  // A record with known create flags is captured against its own contract. If the capture fails
  // the evaluate still goes on, with captured false and no capture handed to the routes.
  if (record != nullptr && record->create_flags_valid) {
    const char* reason = nullptr;
    captured = CaptureNativeSrEvaluate(parameters, record, capture, &reason);
  } else if (!tracked) {
    // Adoption covers a feature created before tracking could see it. It needs an absent marker,
    // no competing provider and parameters that read as super resolution; ClassifyBeforeGpuLock
    // made the same tests, repeated here because things may have changed during the wait.
    const bool detected = marker.marker.status == kFeederMarkerAbsent && LatchedCompetingProvider.load() == 0 &&
                          DetectNativeSrEvaluate(parameters, &detection);
    NativeFeatureRecord* claimed = detected ? FindOrClaimNativeFeatureRecord(call.slot, call.handle) : nullptr;
    // Null means that detection failed or the table is full. The game's evaluate is then forwarded
    // as it is, with no record and no route.
    if (claimed == nullptr) {
      const NVSDK_NGX_Result result = CallGenuineEvaluate(call.genuine, call.command_list, call.handle,
                                                                parameters, call.progress_callback);
      NativeEvaluateForwardCount.fetch_add(1);
      return result;
    }
    record = claimed;
    // The marker is absent here, as ParseFeederInteropMarker has it.
    FillClaimedNativeRecord(record, NVSDK_NGX_Feature_SuperSampling, detection.contract, marker.marker, parameters);
    captured = true;
    adopted_now = true;
  }

  if (record != nullptr) {
    // Advanced for each evaluate that has a record, captured or not. The epoch serves below as the
    // frame ID when no feeder supplies one, so it has to move before the frame is filled in.
    AdvanceNativeRecordEpoch(record);
    if (parameters != nullptr && (record->feature_type == 1 || record->feature_type == 13)) {
      float x = 0, y = 0;
      // The single & reads Y even when X is missing; the pair is valid only when both are there.
      const bool jitter_valid = ngxparam::GetFloat(parameters, "Jitter.Offset.X", &x) &
                                ngxparam::GetFloat(parameters, "Jitter.Offset.Y", &y);
      const DWORD error = GetLastError();
      RecordNativeCadence(&NativeCadence, call.slot, call.handle, record->feature_type, jitter_valid, x, y);
      SetLastError(error);
    }
  }

  if (captured && record != nullptr) {
    UnifiedNeuralFrame& frame = capture->frame;
    const int64_t epoch = DisplayEpoch.load(std::memory_order_acquire);
    // Before the first Present the epoch is negative, and the frame is left without one instead of
    // carrying a made-up 0.
    if (epoch >= 0) {
      frame.present_epoch = static_cast<uint64_t>(epoch);
      frame.present_epoch_present = 1;
    }
    // A feeder's frame is named by its SourceFrameId, which the marker reading holds only for
    // ContractVersion 2: with another version it is read here, once.
    if (capture->feeder_frame && !FrameKeysInReading(keys)) {
      ReadFeederContractKey(&keys, parameters, kFeederKeySourceFrameId);
    }
    const FeederContractReading& source_frame = keys.keys[kFeederKeySourceFrameId];
    // The feeder's own number is preferred. A feeder frame without it, or a plain native frame,
    // takes the record's evaluate epoch, provided that neither record counter is still 0;
    // otherwise the frame has no ID.
    if (capture->feeder_frame && source_frame.present) {
      frame.frame_id = source_frame.value;
      frame.frame_id_present = 1;
    } else if (record->evaluated_generation != 0 && record->evaluate_epoch != 0) {
      frame.frame_id = record->evaluate_epoch;
      frame.frame_id_present = 1;
    }
    // Worked out from the frame, so it must follow the present epoch and frame ID set above.
    frame.capabilities = ComputeNeuralFrameCapabilities(frame);
    // The contract of every captured native evaluate, also while the neural gate below keeps the
    // routes out (a Frame Generation transition waits for the game's size on the replacement
    // swapchain). An adoption publishes once its genuine call succeeded.
    if (!adopted_now) PublishCapturedContract(*capture);
  }

  // One load serves the whole evaluate, so the placement decision and the route that acts on it
  // come from the same table even if another is installed meanwhile.
  const EvaluateRoutes& routes = CurrentEvaluateRoutes();
  PlacementDecision placement{0, 0};
  if (record != nullptr) {
    const PlacementRequest request{record, captured ? capture : nullptr, captured, adopted_now,
                                   call.command_list, &keys, marker.marker.status};
    placement = routes.decide_auto_placement(request);
  }
  const uint32_t source = DecisionFeedSource(record, capture, captured);

  // While held, an external feeder's evaluate gets the genuine result and nothing more. If a
  // neural graph is still live on the record, its rebuild is requested first.
  if (placement.hold && source == kFeedSourceExternalFeeder) {
    if (record->live_neural_graph != nullptr) {
      RequestGraphRebuild(true, kGraphRebuildOutputContractChange, true);
    }
    const NVSDK_NGX_Result result = CallGenuineEvaluate(call.genuine, call.command_list, call.handle,
                                                              parameters, call.progress_callback);
    NativeEvaluateForwardCount.fetch_add(1);
    return result;
  }

  // A feature adopted in this call is left out: its genuine evaluate has to succeed before the
  // adoption stands, while the upstream route would answer in place of that call. Ray
  // reconstruction does not take this route either.
  if (!adopted_now && record != nullptr && record->feature_type == NVSDK_NGX_Feature_SuperSampling) {
    if (placement.placement == kPlacementUpstream && source == kFeedSourceExternalFeeder) {
      const uint64_t epoch = CurrentDisplayEpoch();
      // Uses the same epoch fields as PassesFeederFrameGate, so a feeder gets one upstream
      // evaluate per displayed frame.
      const bool gate_open = !(record->feeder_epoch_gate_valid && record->feeder_epoch_gate_display_epoch == epoch);
      const FeederInteropMarker& accepted = record->interop_marker;
      const bool passes =
          gate_open && (record->legacy_exact || MatchesAcceptedFeederMarker(accepted, keys));
      // A second evaluate in the same epoch, or one whose marker does not fit the accepted one,
      // still gets its genuine output; it only loses the neural work.
      if (!passes) {
        const NVSDK_NGX_Result result = CallGenuineEvaluate(call.genuine, call.command_list, call.handle,
                                                                  parameters, call.progress_callback);
        NativeEvaluateForwardCount.fetch_add(1);
        return result;
      }
      // Closed before the route runs, so the epoch is spent even when the route declines.
      record->feeder_epoch_gate_valid = 1;
      record->feeder_epoch_gate_display_epoch = epoch;
    }
    NVSDK_NGX_Result upstream = kResultSuccess;
    // A false return means that nothing was served and the genuine call below still has to be
    // made. After a true return the genuine entry is not called from here, and the forward count
    // does not move.
    if (routes.run_lean_upstream_evaluate(placement.placement, call, record, captured ? capture : nullptr,
                                          &upstream)) {
      return upstream;
    }
  }

  // Remembered before the genuine call, since the record's slot in the table may be retired and
  // claimed again while that call runs.
  const uint64_t claim = record != nullptr ? record->claim_generation : 0;
  const NVSDK_NGX_Result result = adopted_now ? CallAdoptingGenuineEvaluate(call, record, claim)
                                              : CallGenuineEvaluate(call.genuine, call.command_list, call.handle,
                                                                    parameters, call.progress_callback);
  NativeEvaluateForwardCount.fetch_add(1);
  // The game may release its feature from inside the evaluate (this thread holds GpuLock, so the
  // release retires the record at once) and even create another in its place: nothing routes on
  // a record that no longer serves this handle.
  if (record != nullptr && !NativeRecordHoldsClaim(record, call.slot, call.handle, claim)) return result;

  if (adopted_now) {
    // The undo for a failure code. The exception case has been handled in
    // CallAdoptingGenuineEvaluate.
    if (result != kResultSuccess) {
      UndoAdoption(call, record, claim);
      return result;
    }
    // Set only now, because a failed adoption proves nothing about who owns the process. From here
    // on universal-feed calls are refused, unless the feeder is present and parks them.
    QVN_NativeFeature1Seen.store(1);
    PublishCapturedContract(*capture);
    const long n = LazyAdoptionCount.fetch_add(1) + 1;
    WriteLogLine("standalone native DLSS lazily adopted from Evaluate #%ld: handle=%p gameMode=%s game=%ux%u->%ux%u "
                 "node_masks=(0x%X,0x%X) flags=0x%X",
                 n, static_cast<const void*>(call.handle), NativeGameModeName(capture->quality), capture->render_width,
                 capture->render_height, capture->output_width, capture->output_height, record->creation_node_mask,
                 record->visibility_node_mask, record->create_flags);
    // The previous record still holds the neural graph. This evaluate returns with the native
    // output, and a later one can take a route once the old graph is gone.
    if (OtherRecordHoldsNeuralGraph(call.slot, call.handle)) {
      WriteLogLine("late-adopted native DLSS replacement is waiting for the prior neural graph's fenced retirement: "
                   "successor=%p",
                   static_cast<const void*>(call.handle));
      RequestGraphRebuild(MasterEnabled(), kGraphRebuildNativeFeatureRecreation, true);
      return kResultSuccess;
    }
  }

  if (record == nullptr) return result;
  bool render_resolution_mode = false;
  // For feature 1 an Upstream placement has had its chance in the lean route, so its output is
  // left native here. Ray reconstruction did not go there and continues in render-resolution mode.
  if (placement.placement == kPlacementUpstream) {
    if (record->feature_type != NVSDK_NGX_Feature_RayReconstruction) return result;
    render_resolution_mode = true;
  }

  const FeederInteropMarker& accepted = record->interop_marker;
  // An evaluate must carry the kind of marker its record accepted. An ABI 2 record is compared
  // with the classified marker, another valid one with the raw keys, and a record without a valid
  // marker expects none at all.
  bool marker_matches;
  if (accepted.status == kFeederMarkerValid && accepted.abi_version == 2) {
    marker_matches = MatchesAcceptedAbi2Marker(accepted, marker);
  } else if (accepted.status == kFeederMarkerValid) {
    marker_matches = MatchesAcceptedFeederMarker(accepted, keys);
  } else {
    marker_matches = marker.marker.status == kFeederMarkerAbsent;
  }
  if (!marker_matches) {
    // Counted per record and logged for the first mismatch and then at 600, 1200 and so on.
    const uint32_t m = ++record->marker_mismatch_count;
    if (m == 1 || m % 600 == 0) {
      WriteLogLine("Feeder interop Evaluate marker mismatch #%u for native=%p hook_slot=%zu; genuine native output was "
                   "kept and Quorvane work was skipped",
                   m, static_cast<const void*>(call.handle), call.slot);
    }
    return result;
  }

  // One of these is enough to leave the genuine result as the final answer. They are tested before
  // the feeder gate, so a frame dropped here does not use up its display epoch.
  if (LatchedCompetingProvider.load() != 0 || result != kResultSuccess || NeuralPipelineArmed.load() == 0 ||
      call.command_list == nullptr || parameters == nullptr || AddonInitState.load() != 2 ||
      FrameGenerationOffResumePending.load() != 0) {
    return result;
  }

  // Last in the order because passing has a side effect: it marks the epoch, or the ABI 2 pair, as
  // used. A test placed after it could reject a frame whose retry would then be blocked.
  if (IsFeederRecord(*record) && !PassesFeederFrameGate(record, keys, marker, CurrentDisplayEpoch())) {
    return result;
  }

  // The result was tested above, so the genuine output exists at this point, and success is
  // returned whatever the route does with it.
  routes.run_resolved_output_frame(call, record, captured ? capture : nullptr, captured, render_resolution_mode);
  return kResultSuccess;
}

}  // namespace

std::atomic<int32_t> NativeEvaluateForwardCount{0};
std::atomic<int32_t> LazyAdoptionCount{0};
std::atomic<int32_t> ProgramOwnedEvaluateCount{0};

void ResetEvaluateOnceLines() {
  // The observation counter is in the list too, so a reset allows nine more binding warnings as
  // well as one more of each line.
  for (auto* flag : {&g_eval_universal_parked_logged, &g_eval_universal_refused_logged,
                     &g_tracked_universal_parked_logged, &g_tracked_universal_refused_logged, &g_observation_warnings,
                     &g_universal_parked_logged, &g_universal_refused_logged}) {
    flag->store(0);
  }
}

namespace {

NVSDK_NGX_Result ForwardEntry(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine, const EvaluateEntry& e) {
  return CallGenuineEvaluate(genuine, e.command_list, e.handle, e.parameters, e.progress_callback);
}

// A handle of the program's own pairs: forwarded, counted and logged now and then.
__attribute__((noinline)) NVSDK_NGX_Result ForwardProgramOwnedEvaluate(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                                                      const EvaluateEntry& e) {
  const NVSDK_NGX_Result result = ForwardEntry(genuine, e);
  const long n = ProgramOwnedEvaluateCount.fetch_add(1) + 1;
  if (result != kResultSuccess || n <= 3 || n % 1200 == 0) {
    // Writing the log can change the last-error value, so it is kept around the line. When nothing
    // is logged the value passes through untouched.
    const DWORD error = GetLastError();
    WriteLogLine("QVN-owned provider evaluate bypassed native post-pass: count=%ld slot=%zu handle=%p result=0x%08X "
                 "%s",
                 n, e.slot, static_cast<const void*>(e.handle), static_cast<unsigned>(result),
                 GetNgxResultName(static_cast<uint32_t>(result)));
    SetLastError(error);
  }
  return result;
}

// The Frame Generation path from the interceptor, hook depth left on the way out.
__attribute__((noinline)) NVSDK_NGX_Result EvaluateFrameGenerationEntry(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                                                       const EvaluateEntry& e, DWORD entry_error) {
  const NVSDK_NGX_Result result = EvaluateFrameGeneration(e.slot, genuine, e.command_list, e.handle, e.parameters,
                                                          e.progress_callback, entry_error);
  const DWORD error = GetLastError();
  // The hook depth is given back here, so the caller must not leave it again on this path.
  LeaveEvaluateHookDepth(e.thread);
  SetLastError(error);
  return result;
}

// kGoOn continues under GpuLock, kForward goes straight to the genuine entry without that lock,
// and kRefuse answers kRefused without calling the provider.
enum class BeforeGpuLock { kGoOn, kForward, kRefuse };

// The interop marker of an evaluate that is neither forwarded by its type nor Frame Generation,
// and, untracked, whether it is a plain native super-resolution evaluate.
// The keys it read go to *keys, for the steps under GpuLock.
__attribute__((noinline)) BeforeGpuLock ClassifyBeforeGpuLock(const EvaluateEntry& e, bool tracked,
                                                             FeederContractKeys* keys) {
  // Without a parameter object there is no key to read: the marker is absent.
  if (e.parameters == nullptr) {
    *keys = FeederContractKeys{};
    // A tracked handle still goes on without parameters, because its record must be checked under
    // the lock. An untracked one has nothing to be recognised by and is forwarded.
    return tracked ? BeforeGpuLock::kGoOn : BeforeGpuLock::kForward;
  }
  ReadEvaluateMarkerKeys(keys, e.parameters);  // writes every entry
  EvaluateFeederMarker classified;
  ClassifyEvaluateFeederMarker(&classified, *keys);
  const FeederInteropMarker& marker = classified.marker;
  if (NamesExternalFeeder(marker)) ExternalFeederMarkerSeen.store(1);
  if (NamesUniversalFeed(marker) &&
      UniversalFeedStopped(
          false,
          {&g_eval_universal_parked_logged,
           "QVN Universal Feed untracked Evaluate parked: external DLSS5-Feeder owns negotiated synthetic ingress"},
          {&g_eval_universal_refused_logged,
           "Universal Ingress untracked feature-1 Evaluate refused: the game's native D3D12 DLSS contract owns this "
           "process"})) {
    return BeforeGpuLock::kRefuse;
  }
  // A tracked evaluate needs no detection, as its record already says what it is.
  if (tracked) return BeforeGpuLock::kGoOn;
  if (e.handle == nullptr || e.command_list == nullptr || marker.status != kFeederMarkerAbsent ||
      LatchedCompetingProvider.load() != 0) {
    return BeforeGpuLock::kForward;
  }
  // The detection is made for its answer alone and then dropped; EvaluateUnderGpuLock repeats it
  // for the capture. The double work keeps evaluates that are not super resolution from waiting on
  // GpuLock.
  NativeSrDetection detection;
  return DetectNativeSrEvaluate(e.parameters, &detection) ? BeforeGpuLock::kGoOn : BeforeGpuLock::kForward;
}

std::atomic<void (*)()> g_tracked_evaluate_observer{nullptr};

__attribute__((noinline)) NVSDK_NGX_Result EvaluateTakingGpuLock(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                                                const EvaluateEntry& e, bool tracked,
                                                                FeederContractKeys* keys) {
  if (void (*observer)() = g_tracked_evaluate_observer.load(std::memory_order_relaxed); tracked && observer) {
    observer();
  }
  // Left once below on a normal return. EvaluateUnderGpuLock has many exits and must not leave the
  // lock itself.
  EnterGpuLock();
  const EvaluateCall call{e, genuine};
  const NVSDK_NGX_Result result = EvaluateUnderGpuLock(call, tracked, keys);
  LeaveGpuLock();
  return result;
}

}  // namespace

void SetTrackedEvaluateObserverForTesting(void (*observer)()) { g_tracked_evaluate_observer.store(observer); }

namespace {

// Gives back the references the call's device answers held without touching the last-error
// value the call leaves for the game.
void CloseDeviceAnswersKeepingLastError() {
  const DWORD error = CurrentLastErrorValue();
  CloseDeviceAnswers();
  // Written back only when closing the answers changed it, so the usual path makes no extra call.
  if (CurrentLastErrorValue() != error) SetLastError(error);
}

}  // namespace

NVSDK_NGX_Result InterceptD3D12Evaluate(const EvaluateEntry& e) {
  // Read before anything else can change it. The Frame Generation path hands this value on to the
  // provider.
  const DWORD entry_error = CurrentLastErrorValue();
  if (e.slot >= kD3D12ProviderSlotCount) return kNoEntry;
  auto genuine = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(PickProviderEntry(e.slot, e.kind));
  if (genuine == nullptr) return kNoEntry;
  if (!InCurrentGeneration(e.slot)) return ForwardEntry(genuine, e);

  const ProgramOwnedHandleTest owned = ProgramOwnedHandle.load(std::memory_order_acquire);
  // The program's own features reach this same hook. They are sorted out before tracking and hook
  // depth, so they cannot be captured or adopted as the game's and start neural work on
  // themselves.
  if (owned != nullptr && e.handle != nullptr && AddonInitState.load(std::memory_order_relaxed) == 2 &&
      owned(e.handle)) {
    return ForwardProgramOwnedEvaluate(genuine, e);
  }

  MirrorTracking tracking{false, false};
  if (e.handle != nullptr) {
    tracking = ClassifyNativeRecordMirrors(e.slot, e.handle);
    // The handle has a record under another provider slot and none under this one. This slot only
    // passes the call on, so a single feature is not adopted twice.
    if (tracking.elsewhere && !tracking.here) return ForwardEntry(genuine, e);
  }
  const bool tracked = tracking.here;

  // Every way out below leaves the hook depth once; the thunk puts it back when an exception
  // passes. Nothing between the genuine call and the return touches the last-error value.
  NVSDK_NGX_Result result;
  // A nested evaluate is forwarded bare. The depth was still entered, so it must be left here too.
  if (!EnterEvaluateHookDepth(e.thread)) {
    result = ForwardEntry(genuine, e);
    LeaveEvaluateHookDepth(e.thread);
    return result;
  }

  // The objects this call names are asked for their device once each until it returns.
  OpenDeviceAnswers();
  // A null handle cannot be bound, so it gets type 0 without asking the registry.
  const int32_t type = e.handle != nullptr ? ObserveEvaluateBinding(e.slot, e.command_list, e.handle) : 0;
  // Type 11 decides at once. Without a known type the parameters are searched, but only for an
  // untracked handle, since a record already shows that the feature is not Frame Generation.
  if (type == NVSDK_NGX_Feature_FrameGeneration ||
      (type == 0 && !tracked && e.parameters != nullptr && CarriesFrameGenerationKeys(e.parameters))) {
    result = EvaluateFrameGenerationEntry(genuine, e, entry_error);
    // EvaluateFrameGenerationEntry has already left the hook depth, so only the device answers
    // remain to be closed.
    CloseDeviceAnswersKeepingLastError();
    return result;
  }
  // Type 0 or 1 goes on to classification, and so does type 13 when it has a record. Type 13
  // without one and types such as 18 are forwarded, because lazy adoption handles only super
  // resolution.
  bool forward = type != 0 && type != NVSDK_NGX_Feature_SuperSampling &&
                 !(type == NVSDK_NGX_Feature_RayReconstruction && tracked);
  FeederContractKeys keys;  // written by ClassifyBeforeGpuLock, read under GpuLock
  if (!forward) {
    const BeforeGpuLock step = ClassifyBeforeGpuLock(e, tracked, &keys);
    if (step == BeforeGpuLock::kRefuse) {
      CloseDeviceAnswersKeepingLastError();
      LeaveEvaluateHookDepth(e.thread);
      return kRefused;
    }
    forward = step == BeforeGpuLock::kForward;
  }
  // keys is filled whenever forward ended up false, because that requires ClassifyBeforeGpuLock to
  // have returned kGoOn; a forwarded evaluate does not read it.
  result = forward ? ForwardEntry(genuine, e) : EvaluateTakingGpuLock(genuine, e, tracked, &keys);
  CloseDeviceAnswersKeepingLastError();
  LeaveEvaluateHookDepth(e.thread);
  return result;
}

NVSDK_NGX_Result InterceptD3D12EvaluateFeature(size_t slot, uint32_t kind, ID3D12GraphicsCommandList* command_list,
                                               const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                                               void* progress_callback, StateGuardSnapshot* snapshot,
                                               StateGuardStatus* status) {
  // The thread state is looked up once here and travels in the entry, so entering and leaving the
  // hook depth work on the same object.
  const EvaluateEntry entry{slot,     kind,   command_list,        handle, parameters, progress_callback,
                            snapshot, status, CurrentThreadState()};
  return InterceptD3D12Evaluate(entry);
}

}  // namespace qvn
