#include "control/feeder_interop.h"

#include "ngx/features/game_parameters.h"

namespace qvn {

const char* const kFeederContractKeyNames[kFeederKeyCount] = {
    "QVN.Feeder.ContractVersion", "QVN.Feeder.ProviderId",   "QVN.Feeder.HostMode",
    "QVN.Feeder.EvaluateCadence", "QVN.Feeder.SourceFrameId", "QVN.Feeder.EvaluateOrdinal",
};

void ReadFeederContractKey(FeederContractKeys* out, const NVSDK_NGX_Parameter* parameters, FeederContractKey key) {
  FeederContractReading& reading = out->keys[key];
  reading = FeederContractReading{};
  if (parameters == nullptr) return;
  uint32_t value = 0;
  if (ReadGameUint(parameters, kFeederContractKeyNames[key], &value)) {
    reading = {1, value};
  } else if (GameParameterPresentWithOtherType(parameters, kFeederContractKeyNames[key])) {
    reading = {1, 0xFFFFFFFFu};
  }
}

void ReadFeederContractKeys(FeederContractKeys* out, const NVSDK_NGX_Parameter* parameters) {
  for (uint32_t i = 0; i < kFeederKeyCount; ++i) {
    ReadFeederContractKey(out, parameters, static_cast<FeederContractKey>(i));
  }
}

bool FrameKeysInReading(const FeederContractKeys& keys) {
  return keys.keys[kFeederKeyContractVersion].present && keys.keys[kFeederKeyContractVersion].value == 2;
}

void ReadEvaluateMarkerKeys(FeederContractKeys* out, const NVSDK_NGX_Parameter* parameters) {
  for (uint32_t i = 0; i < kFeederKeyCount; ++i) {
    const auto key = static_cast<FeederContractKey>(i);
    if (key < kFeederKeySourceFrameId || FrameKeysInReading(*out)) {
      ReadFeederContractKey(out, parameters, key);
    } else {
      out->keys[key] = FeederContractReading{};
    }
  }
}

// Read field by field: on an evaluate the keys were just written, and wide loads across those
// stores would wait for them to reach the cache.
__attribute__((optimize("no-tree-slp-vectorize"))) void ParseFeederInteropMarker(FeederInteropMarker* out,
                                                                                 const FeederContractKeys& keys) {
  *out = FeederInteropMarker{};
  const auto& k = keys.keys;
  const bool any = k[kFeederKeyContractVersion].present || k[kFeederKeyProviderId].present ||
                   k[kFeederKeyHostMode].present || k[kFeederKeyEvaluateCadence].present;
  if (!any) return;
  out->abi_version = k[kFeederKeyContractVersion].value;
  out->provider_tag = k[kFeederKeyProviderId].value;
  out->host_mode = k[kFeederKeyHostMode].value;
  out->evaluate_cadence = k[kFeederKeyEvaluateCadence].value;
  const bool all = k[kFeederKeyContractVersion].present && k[kFeederKeyProviderId].present &&
                   k[kFeederKeyHostMode].present && k[kFeederKeyEvaluateCadence].present;
  const bool tuple = (out->abi_version == 1 && out->evaluate_cadence == 1) ||
                     (out->abi_version == 2 && out->evaluate_cadence == 2);
  out->status = all && tuple && IsKnownInteropTag(out->provider_tag) && out->host_mode <= 1 ? kFeederMarkerValid
                                                                                             : kFeederMarkerInvalid;
}

__attribute__((optimize("no-tree-slp-vectorize"))) void ClassifyEvaluateFeederMarker(EvaluateFeederMarker* out,
                                                                                     const FeederContractKeys& keys) {
  ParseFeederInteropMarker(&out->marker, keys);
  const FeederContractReading& source_frame = keys.keys[kFeederKeySourceFrameId];
  const FeederContractReading& ordinal = keys.keys[kFeederKeyEvaluateOrdinal];
  out->source_frame = source_frame.value;
  out->ordinal = ordinal.value;
  if (out->marker.status == kFeederMarkerValid && out->marker.abi_version == 2 &&
      !(source_frame.present && ordinal.present && ordinal.value <= 1)) {
    out->marker.status = kFeederMarkerInvalid;
  }
}

bool MatchesAcceptedMarker(const FeederInteropMarker& accepted, const EvaluateFeederMarker& evaluate) {
  const FeederInteropMarker& m = evaluate.marker;
  return accepted.status == kFeederMarkerValid && m.status == kFeederMarkerValid &&
         m.abi_version == accepted.abi_version && m.provider_tag == accepted.provider_tag &&
         m.host_mode == accepted.host_mode && m.evaluate_cadence == accepted.evaluate_cadence;
}

}  // namespace qvn
