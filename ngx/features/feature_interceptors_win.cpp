// The CreateFeature and ReleaseFeature interceptors, and the evaluate interceptor in its
// forwarding form. Every call reaches the genuine provider with the game's arguments, except a
// universal-feed create that must park or be refused and a release of a handle another thread
// retired meanwhile; results and handles are never altered otherwise.
#include <windows.h>

#include "control/feeder_interop.h"
#include "control/graph_rebuild.h"
#include "host/addon_state.h"
#include "host/config/settings_records.h"
#include "host/entry/host_candidates.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical_frontends.h"
#include "intercept/competing_provider.h"
#include "intercept/hook_mode.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "intercept/thread/thread_state.h"
#include "intercept/worker/installers_pending.h"
#include "ngx/features/feature_interceptors.h"
#include "ngx/features/game_parameters.h"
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

constexpr NVSDK_NGX_Result kResultSuccess = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kNoEntry = NVSDK_NGX_Result_FAIL_PlatformError;
constexpr NVSDK_NGX_Result kRefused = NVSDK_NGX_Result_FAIL_InvalidParameter;

std::atomic<uint32_t> g_universal_parked_logged{0};
std::atomic<uint32_t> g_universal_refused_logged{0};

bool InCurrentGeneration(size_t slot) { return IsSlotInCurrentHookGeneration(&D3D12HookGenerations, slot); }

bool MasterEnabled() { return LiveSettings.enabled != 0; }

void RemoveNgxFeatureBinding(size_t slot, const NVSDK_NGX_Handle* handle) {
  EnterCriticalSection(&CanonicalRegistryLock);
  RemoveFeatureBinding(ProcessCanonicalRegistry, static_cast<uint32_t>(slot + 1), handle);
  LeaveCriticalSection(&CanonicalRegistryLock);
}

NVSDK_NGX_Handle* HandedOut(NVSDK_NGX_Result result, NVSDK_NGX_Handle** out_handle) {
  return result == kResultSuccess && out_handle != nullptr ? *out_handle : nullptr;
}

// Feature 11, a game's own feature 18 and every feature the program does not track: forwarded
// and bound; Frame Generation handles registered. Keeps the genuine call's last-error value.
NVSDK_NGX_Result CreateUntrackedFeature(size_t slot, PFN_NVSDK_NGX_D3D12_CreateFeature genuine,
                                        ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature,
                                        NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  const bool frame_generation = feature == NVSDK_NGX_Feature_FrameGeneration;
  const long attempt = frame_generation ? FrameGenerationCreateAttempts.fetch_add(1) + 1 : 0;
  const NVSDK_NGX_Result result = genuine(command_list, feature, parameters, out_handle);
  const DWORD genuine_error = GetLastError();
  NVSDK_NGX_Handle* handle = HandedOut(result, out_handle);
  if (handle != nullptr) CanonicalizeNgxFeature(static_cast<uint32_t>(slot), command_list, feature, handle);
  if (frame_generation && result == kResultSuccess) {
    const bool registered = handle != nullptr && RegisterFrameGenerationHandle(slot, handle);
    const long n = FrameGenerationRegistrations.fetch_add(1) + 1;
    if (n <= 3 || !registered) {
      WriteLogLine("native Frame Generation feature 11 observed #%ld; forwarded untouched outside Quorvane's GPU "
                   "lock; strict lifecycle registration=%s",
                   n, registered ? "ready" : "unavailable/fallback-graph");
    }
  } else if (frame_generation) {
    const long f = FrameGenerationCreateFailures.fetch_add(1) + 1;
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
                   static_cast<long>(D3D11ProvidersArmed.load()), 0L);
    }
  }
  SetLastError(genuine_error);
  return result;
}

// What the create contract of a feature-1 or feature-13 create says, read from the game's
// parameters.
struct CreateContract {
  uint32_t creation_mask = 1, visibility_mask = 1;
  bool masks_valid = true;
  uint32_t flags = 0;
  bool flags_valid = false;
  bool eligible = false;
  uint32_t quality = 0;
  bool quality_valid = false;
  uint32_t width = 0, height = 0, out_width = 0, out_height = 0;
  bool uniform_scale = false;
  FeederContractKeys keys{};
  FeederInteropMarker marker{};
};

void ReadNodeMask(const NVSDK_NGX_Parameter* parameters, const char* key, CreateContract* c, uint32_t* mask) {
  uint32_t unsigned_value = 0;
  int32_t int_value = 0;
  if (ReadGameUint(parameters, key, &unsigned_value)) {
    *mask = unsigned_value;
  } else if (ReadGameInt(parameters, key, &int_value)) {
    if (int_value < 0) {
      c->masks_valid = false;
    } else {
      *mask = static_cast<uint32_t>(int_value);
    }
  }
}

CreateContract ReadCreateContract(const NVSDK_NGX_Parameter* parameters) {
  CreateContract c;
  ReadNodeMask(parameters, "CreationNodeMask", &c, &c.creation_mask);
  ReadNodeMask(parameters, "VisibilityNodeMask", &c, &c.visibility_mask);

  int32_t int_flags = 0;
  uint32_t unsigned_flags = 0;
  if (ReadGameInt(parameters, "DLSS.Feature.Create.Flags", &int_flags)) {
    c.flags_valid = int_flags >= 0;
    if (c.flags_valid) c.flags = static_cast<uint32_t>(int_flags);
  } else if (ReadGameUint(parameters, "DLSS.Feature.Create.Flags", &unsigned_flags)) {
    c.flags_valid = unsigned_flags <= 0x7FFFFFFFu;
    if (c.flags_valid) c.flags = unsigned_flags;
  }
  c.eligible = parameters != nullptr && c.masks_valid && c.creation_mask == 1 && c.visibility_mask == 1 &&
               c.flags_valid;

  uint32_t unsigned_quality = 0;
  int32_t int_quality = 0;
  if (ReadGameUint(parameters, "PerfQualityValue", &unsigned_quality) && unsigned_quality <= 5) {
    c.quality = unsigned_quality;
    c.quality_valid = true;
  } else if (ReadGameInt(parameters, "PerfQualityValue", &int_quality) && int_quality >= 0 && int_quality <= 5) {
    c.quality = static_cast<uint32_t>(int_quality);
    c.quality_valid = true;
  }

  const bool sizes = ReadGameUint(parameters, "Width", &c.width) & ReadGameUint(parameters, "Height", &c.height) &
                     ReadGameUint(parameters, "OutWidth", &c.out_width) &
                     ReadGameUint(parameters, "OutHeight", &c.out_height);
  if (sizes && c.width != 0 && c.height != 0 && c.out_width >= c.width && c.out_height >= c.height) {
    const double rx = static_cast<double>(c.width) / c.out_width;
    const double ry = static_cast<double>(c.height) / c.out_height;
    const double difference = rx > ry ? rx - ry : ry - rx;
    c.uniform_scale = difference <= 0.005;
  }

  ReadFeederContractKeys(&c.keys, parameters);
  ParseFeederInteropMarker(&c.marker, c.keys);
  return c;
}

// A universal-feed create while a native feature 1 or the external feeder already owns the
// process: parked or refused, without calling the genuine entry.
bool UniversalFeedCreateStopped(const CreateContract& c, NVSDK_NGX_Feature feature) {
  if (feature != NVSDK_NGX_Feature_SuperSampling || c.marker.status != kFeederMarkerValid ||
      c.marker.provider_tag != kInteropTagUniversalFeed) {
    return false;
  }
  const bool native_seen = QVN_NativeFeature1Seen.load() != 0;
  bool feeder = ExternalFeederMarkerSeen.load() != 0 || (FeederTransport.load() & 3u) != 0;
  if (!native_seen && !feeder) {
    const uint32_t detected = DetectFeederTransport();
    uint32_t bits = FeederTransport.load();
    while ((bits | detected) != bits && !FeederTransport.compare_exchange_weak(bits, bits | detected)) {
    }
    feeder = detected != 0;
  }
  if (!native_seen && !feeder) return false;
  if (feeder) {
    if (g_universal_parked_logged.exchange(1) == 0) {
      WriteLogLine("QVN Universal Feed feature-1 Create parked: external DLSS5-Feeder is present and owns negotiated "
                   "synthetic ingress; Quorvane will consume the external Feeder contract instead");
    }
  } else if (g_universal_refused_logged.exchange(1) == 0) {
    WriteLogLine("Universal Ingress feature-1 Create refused: the game's native D3D12 DLSS contract already owns this "
                 "process");
  }
  return true;
}

void FillCreatedRecord(NativeFeatureRecord* record, NVSDK_NGX_Feature feature, const CreateContract& c,
                       const NVSDK_NGX_Parameter* parameters) {
  record->feature_type = feature;
  record->interop_marker = c.marker;
  record->legacy_exact = c.marker.status == kFeederMarkerAbsent && FeederTransport.load() != 0;
  uint32_t ingress = 0;
  record->native_d3d11_ingress = ReadGameUint(parameters, "QVN.NativeD3D11Ingress", &ingress) && ingress == 1;
  record->creation_node_mask = c.creation_mask;
  record->visibility_node_mask = c.visibility_mask;
  record->create_flags = c.flags;
  record->create_flags_valid = c.flags_valid;
  record->create_width = c.width;
  record->create_height = c.height;
  record->create_out_width = c.out_width;
  record->create_out_height = c.out_height;
  record->create_quality = c.quality;
  record->uniform_scale = c.uniform_scale;
  record->quality_valid = c.quality_valid;
}

// Features 1 and 13, serialised on GpuLock.
NVSDK_NGX_Result CreateTrackedFeature(size_t slot, PFN_NVSDK_NGX_D3D12_CreateFeature genuine,
                                      ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature,
                                      NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  EnterGpuLock();
  const CreateContract c = ReadCreateContract(parameters);
  if (c.marker.status == kFeederMarkerValid && c.marker.provider_tag == kInteropTagExternalFeeder) {
    ExternalFeederMarkerSeen.store(1);
  }
  const uint32_t competing = LatchedCompetingProvider.load();
  if (UniversalFeedCreateStopped(c, feature)) {
    if (out_handle != nullptr) *out_handle = nullptr;
    LeaveGpuLock();
    return kRefused;
  }

  const NVSDK_NGX_Result result = genuine(command_list, feature, parameters, out_handle);
  NVSDK_NGX_Handle* handle = HandedOut(result, out_handle);
  if (handle != nullptr) CanonicalizeNgxFeature(static_cast<uint32_t>(slot), command_list, feature, handle);

  if (competing == kNoCompetingProvider && handle != nullptr) {
    if (c.marker.status == kFeederMarkerAbsent) QVN_NativeFeature1Seen.store(1);
    NativeFeatureRecord* record = FindOrClaimNativeFeatureRecord(slot, handle);
    if (record != nullptr) {
      FillCreatedRecord(record, feature, c, parameters);
      if (!c.eligible) DisableStandalonePathAtStage(record, kStandaloneStageUnsupportedCreateContract, false);
      if (c.marker.status == kFeederMarkerInvalid) {
        DisableStandalonePathAtStage(record, kStandaloneStageInvalidFeederMarker, false);
        WriteLogLine("Feeder interop Create marker rejected for native=%p: partial, wrong-type, or unsupported ABI "
                     "tuple; native feature remains active",
                     static_cast<void*>(handle));
      }
      if (OtherRecordHoldsNeuralGraph(slot, handle)) {
        WriteLogLine("standalone native DLSS replacement created: old neural graph retirement requested before "
                     "successor=%p can acquire feature 18",
                     static_cast<void*>(handle));
        RequestGraphRebuild(MasterEnabled(), kGraphRebuildNativeFeatureRecreation, true);
      }
    }
    const long n = NativeFeature1CaptureCount.fetch_add(1) + 1;
    if (feature == NVSDK_NGX_Feature_RayReconstruction) RayReconstructionCreateCount.fetch_add(1);
    const bool neural = record != nullptr && c.eligible && c.marker.status != kFeederMarkerInvalid;
    WriteLogLine("standalone native DLSS create #%ld: handle=%p tracked=%s feature=%d node_masks=(0x%X,0x%X) "
                 "flags=0x%X neural=%s feeder_marker=%d legacy_exact=%d",
                 n, static_cast<void*>(handle), record != nullptr ? "yes" : "NO (table full)",
                 static_cast<int>(feature), c.creation_mask, c.visibility_mask, c.flags,
                 neural ? "eligible" : "disabled", static_cast<int>(c.marker.status),
                 record != nullptr ? static_cast<int>(record->legacy_exact) : 0);
  }
  LeaveGpuLock();
  return result;
}

}  // namespace

NVSDK_NGX_Result InterceptD3D12CreateFeature(size_t slot, ID3D12GraphicsCommandList* command_list,
                                             NVSDK_NGX_Feature feature, NVSDK_NGX_Parameter* parameters,
                                             NVSDK_NGX_Handle** out_handle) {
  if (slot >= kD3D12ProviderSlotCount) return kNoEntry;
  auto genuine =
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(D3D12ProviderSlots[slot].genuine_create_feature.load());
  if (genuine == nullptr) return kNoEntry;
  if (!InCurrentGeneration(slot)) return genuine(command_list, feature, parameters, out_handle);

  // The thunk puts the depth back when an exception passes; every return here leaves it.
  uint8_t outermost = 0;
  EnterCreateHookDepth(&outermost);
  NVSDK_NGX_Result result;
  if (!IsOutermostHookCall(&outermost)) {
    result = genuine(command_list, feature, parameters, out_handle);
  } else if (feature == NVSDK_NGX_Feature_SuperSampling || feature == NVSDK_NGX_Feature_RayReconstruction) {
    result = CreateTrackedFeature(slot, genuine, command_list, feature, parameters, out_handle);
  } else {
    result = CreateUntrackedFeature(slot, genuine, command_list, feature, parameters, out_handle);
  }
  const DWORD error = GetLastError();
  LeaveCreateHookDepth();
  SetLastError(error);
  return result;
}

NVSDK_NGX_Result InterceptD3D12ReleaseFeature(size_t slot, NVSDK_NGX_Handle* handle) {
  if (slot >= kD3D12ProviderSlotCount) return kNoEntry;
  auto genuine =
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(D3D12ProviderSlots[slot].genuine_release_feature.load());
  if (genuine == nullptr) return kNoEntry;
  if (!InCurrentGeneration(slot)) return genuine(handle);

  if (IsStandaloneTrackedHandle(slot, handle)) {
    EnterGpuLock();
    // A second release of the same handle waited here while the first one retired it.
    if (!IsStandaloneTrackedHandle(slot, handle)) {
      LeaveGpuLock();
      return kRefused;
    }
    NativeFeatureRecord* record = FindNativeFeatureRecord(slot, handle);
    NVSDK_NGX_Result result = genuine(handle);
    if (result == kResultSuccess) RemoveNgxFeatureBinding(slot, handle);
    if (result == kResultSuccess && record != nullptr) {
      AdvanceNativeRecordEpoch(record);
      ClearNativeRecordMirrors(record);
      if (record->live_neural_graph != nullptr) {
        record->released = 1;
        record->native_handle = nullptr;
        WriteLogLine("standalone native DLSS released with a live neural graph: feature-18 retirement deferred until "
                     "its D3D12 fence");
        RequestGraphRebuild(MasterEnabled(), kGraphRebuildNativeFeatureRecreation, true);
      } else {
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

  const NVSDK_NGX_Result result = genuine(handle);
  const DWORD genuine_error = GetLastError();
  if (result == kResultSuccess && handle != nullptr) {
    UnregisterFrameGenerationHandle(slot, handle);
    RemoveNgxFeatureBinding(slot, handle);
  }
  SetLastError(genuine_error);
  return result;
}

NVSDK_NGX_Result InterceptD3D12EvaluateFeature(size_t slot, uint32_t kind, ID3D12GraphicsCommandList* command_list,
                                               const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters,
                                               void* progress_callback, StateGuardSnapshot*, StateGuardStatus*) {
  if (slot >= kD3D12ProviderSlotCount) return kNoEntry;
  auto genuine = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(PickProviderEntry(slot, kind));
  if (genuine == nullptr) return kNoEntry;
  if (!InCurrentGeneration(slot)) {
    return CallNativeEvaluateCounted(genuine, command_list, handle, parameters, progress_callback);
  }
  uint8_t outermost = 0;
  EnterEvaluateHookDepth(&outermost);
  if (IsOutermostHookCall(&outermost) && IsStandaloneTrackedHandle(slot, handle)) {
    // A tracked feature's evaluate opens a new epoch of its record and is counted in the cadence
    // window; the game's last-error value reaches the genuine call as the game left it.
    const DWORD game_error = GetLastError();
    EnterGpuLock();
    if (NativeFeatureRecord* record = FindNativeFeatureRecord(slot, handle)) {
      AdvanceNativeRecordEpoch(record);
      if (parameters != nullptr && (record->feature_type == 1 || record->feature_type == 13)) {
        float x = 0, y = 0;
        const bool jitter_valid = ReadGameFloat(parameters, "Jitter.Offset.X", &x) &
                                  ReadGameFloat(parameters, "Jitter.Offset.Y", &y);
        RecordNativeCadence(&NativeCadence, slot, handle, record->feature_type, jitter_valid, x, y);
      }
    }
    LeaveGpuLock();
    SetLastError(game_error);
  }
  const NVSDK_NGX_Result result =
      CallNativeEvaluateCounted(genuine, command_list, handle, parameters, progress_callback);
  const DWORD error = GetLastError();
  LeaveEvaluateHookDepth();
  SetLastError(error);
  return result;
}

}  // namespace qvn
