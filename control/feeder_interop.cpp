/*
 * Turns the interop keys on an NGX parameter object into a marker and compares it with one
 * accepted earlier. The keys are first copied into a FeederContractKeys, and parsing and matching
 * then work on that copy without calling the parameter object again. An evaluate's keys can be
 * tested directly against an accepted ABI-1 marker, or go through ClassifyEvaluateFeederMarker,
 * whose result MatchesAcceptedAbi2Marker takes. The code keeps no state between calls.
 */
#include "control/feeder_interop.h"

#include "ngx/features/native_feature_table.h"
#include "ngx/geometry/parameter_access.h"

namespace qvn {

// The order is that of FeederContractKey, whose values index this array.
const char* const kFeederContractKeyNames[kFeederKeyCount] = {
    "QVN.Feeder.ContractVersion", "QVN.Feeder.ProviderId",   "QVN.Feeder.HostMode",
    "QVN.Feeder.EvaluateCadence", "QVN.Feeder.SourceFrameId", "QVN.Feeder.EvaluateOrdinal",
};

namespace {

// The key exists with a type other than unsigned: the first of the other getters that answers.
bool PresentWithOtherType(const NVSDK_NGX_Parameter* parameters, const char* key) {
  int32_t i = 0;
  unsigned long long ull = 0;
  float f = 0;
  double d = 0;
  void* p = nullptr;
  ID3D11Resource* d3d11 = nullptr;
  ID3D12Resource* d3d12 = nullptr;
  return ngxparam::GetInt(parameters, key, &i) || ngxparam::GetUint64(parameters, key, &ull) ||
         ngxparam::GetFloat(parameters, key, &f) || ngxparam::GetDouble(parameters, key, &d) ||
         ngxparam::GetPointer(parameters, key, &p) || ngxparam::GetD3d11Resource(parameters, key, &d3d11) ||
         ngxparam::GetResource(parameters, key, &d3d12);
}

// A key that reads as another type arrives here as 0xFFFFFFFF, which fails each of the four tests.
bool IsAbi1Tuple(uint32_t version, uint32_t tag, uint32_t host_mode, uint32_t cadence) {
  return version == 1 && cadence == 1 && IsKnownInteropTag(tag) && host_mode <= 1;
}

}  // namespace

ParameterReading ReadUnsignedParameterPresence(const NVSDK_NGX_Parameter* parameters, const char* key) {
  if (parameters == nullptr || key == nullptr) return ParameterReading{};
  uint32_t value = 0;
  if (ngxparam::GetUint(parameters, key, &value)) return {1, 1, value};
  // An absent key gets 0xFFFFFFFF as well, so the value cannot tell it from a mistyped one;
  // present does. Null arguments give value 0 instead.
  return {static_cast<uint8_t>(PresentWithOtherType(parameters, key) ? 1 : 0), 0, 0xFFFFFFFFu};
}

void ReadFeederContractKey(FeederContractKeys* out, const NVSDK_NGX_Parameter* parameters, FeederContractKey key) {
  const ParameterReading reading = ReadUnsignedParameterPresence(parameters, kFeederContractKeyNames[key]);
  out->keys[key] = {reading.present, reading.value};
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
    // ContractVersion has index 0 and is read first, so at indices 4 and 5 the test sees this
    // call's value. With version 1 both entries are blanked, which also removes what an earlier
    // use of out left there.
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
  // Presence is counted, not type: if ContractVersion alone is there and mistyped, the count is 1
  // and the marker is invalid, not absent.
  const uint32_t count = (k[kFeederKeyContractVersion].present ? 1u : 0u) + (k[kFeederKeyProviderId].present ? 1u : 0u) +
                         (k[kFeederKeyHostMode].present ? 1u : 0u) + (k[kFeederKeyEvaluateCadence].present ? 1u : 0u);
  const uint32_t version = k[kFeederKeyContractVersion].value;
  const uint32_t tag = k[kFeederKeyProviderId].value;
  const uint32_t host_mode = k[kFeederKeyHostMode].value;
  const uint32_t cadence = k[kFeederKeyEvaluateCadence].value;
  bool valid;
  // The version picks the required cadence: version 2 with tag DL5F, host mode 1 and cadence 2 is
  // valid, the same with cadence 1 is not. A present version other than 1 or 2 fails in
  // IsAbi1Tuple.
  if (k[kFeederKeyContractVersion].present && version == 2) {
    valid = count == 4 && IsKnownInteropTag(tag) && host_mode <= 1 && cadence == 2;
  } else if (count == 0) {
    return;
  } else {
    valid = count == 4 && IsAbi1Tuple(version, tag, host_mode, cadence);
  }
  if (!valid) {
    out->status = kFeederMarkerInvalid;
    return;
  }
  *out = FeederInteropMarker{kFeederMarkerValid, version, tag, host_mode, cadence};
}

bool MatchesAcceptedFeederMarker(const FeederInteropMarker& accepted, const FeederContractKeys& keys) {
  const auto& k = keys.keys;
  if (accepted.status != kFeederMarkerValid) return false;
  if (!(k[kFeederKeyContractVersion].present && k[kFeederKeyProviderId].present && k[kFeederKeyHostMode].present &&
        k[kFeederKeyEvaluateCadence].present)) {
    return false;
  }
  const uint32_t version = k[kFeederKeyContractVersion].value;
  const uint32_t tag = k[kFeederKeyProviderId].value;
  const uint32_t host_mode = k[kFeederKeyHostMode].value;
  const uint32_t cadence = k[kFeederKeyEvaluateCadence].value;
  // Equality alone would let ABI-2 keys match an accepted ABI-2 marker without a look at their
  // frame keys; IsAbi1Tuple rules that out.
  return IsAbi1Tuple(version, tag, host_mode, cadence) && version == accepted.abi_version &&
         tag == accepted.provider_tag && host_mode == accepted.host_mode && cadence == accepted.evaluate_cadence;
}

__attribute__((optimize("no-tree-slp-vectorize"))) void ClassifyEvaluateFeederMarker(EvaluateFeederMarker* out,
                                                                                     const FeederContractKeys& keys) {
  ParseFeederInteropMarker(&out->marker, keys);
  const FeederContractReading& source_frame = keys.keys[kFeederKeySourceFrameId];
  const FeederContractReading& ordinal = keys.keys[kFeederKeyEvaluateOrdinal];
  // Both values are copied whatever the marker's status, so 0 or 0xFFFFFFFF may stand here for a
  // key that was absent.
  out->source_frame = source_frame.value;
  out->ordinal = ordinal.value;
  // The stricter ABI-2 rule is applied after the four-key parse. An ordinal of 2 fails, and so
  // does a mistyped one; SourceFrameId only has to be present, its value is not tested.
  if (out->marker.status == kFeederMarkerValid && out->marker.abi_version == 2 &&
      !(source_frame.present && ordinal.present && ordinal.value <= 1)) {
    out->marker = FeederInteropMarker{kFeederMarkerInvalid, 0, 0, 0, 0};
  }
}

bool MatchesAcceptedAbi2Marker(const FeederInteropMarker& accepted, const EvaluateFeederMarker& evaluate) {
  const FeederInteropMarker& m = evaluate.marker;
  // The frame keys take no part, so evaluates with different frame numbers match the same accepted
  // marker.
  return accepted.status == kFeederMarkerValid && accepted.abi_version == 2 && m.status == kFeederMarkerValid &&
         m.abi_version == 2 && m.provider_tag == accepted.provider_tag && m.host_mode == accepted.host_mode &&
         m.evaluate_cadence == accepted.evaluate_cadence;
}

FeedSource ClassifyFeedSource(bool is_super_resolution, bool is_ray_reconstruction, bool has_marker,
                              bool feeder_consumption, uint32_t marker_tag) {
  // Consumption outranks the marker: even the tag QVRL then gives the external feeder.
  if (feeder_consumption) return kFeedSourceExternalFeeder;
  if (!has_marker) {
    if (is_ray_reconstruction) return kFeedSourceNativeRayReconstruction;
    return is_super_resolution ? kFeedSourceNativeSuperResolution : kFeedSourceNone;
  }
  if (marker_tag == kInteropTagExternalFeeder) return kFeedSourceExternalFeeder;
  return marker_tag == kInteropTagUniversalFeed ? kFeedSourceUniversalFeed : kFeedSourceNone;
}

bool HasUniversalFeedMarker(const NativeFeatureRecord& record) {
  // An ingress record passes without its marker being looked at.
  return record.native_d3d11_ingress != 0 ||
         (NamesUniversalFeed(record.interop_marker) && record.interop_marker.host_mode <= 1);
}

}  // namespace qvn
