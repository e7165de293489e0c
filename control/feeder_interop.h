// The interop keys an external producer (the external DLSS5 feeder or the universal feed) puts on
// the parameters of the features it creates and evaluates, and their classification.
#pragma once

#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn {

// Four-character tags, first letter in the most significant byte.
constexpr uint32_t kInteropTagExternalFeeder = 0x444C3546u;  // DL5F
constexpr uint32_t kInteropTagUniversalFeed = 0x5156524Cu;   // QVRL

enum FeederContractKey : uint32_t {
  kFeederKeyContractVersion = 0,
  kFeederKeyProviderId = 1,
  kFeederKeyHostMode = 2,
  kFeederKeyEvaluateCadence = 3,
  kFeederKeySourceFrameId = 4,
  kFeederKeyEvaluateOrdinal = 5,
  kFeederKeyCount = 6,
};

struct FeederContractReading {
  uint8_t present;
  uint32_t value;  // 0xFFFFFFFF for a key present with another type than unsigned
};

struct FeederContractKeys {
  FeederContractReading keys[kFeederKeyCount];
};

enum FeederMarkerStatus : uint32_t { kFeederMarkerAbsent = 0, kFeederMarkerValid = 1, kFeederMarkerInvalid = 2 };

struct FeederInteropMarker {
  uint32_t status;
  uint32_t abi_version;
  uint32_t provider_tag;
  uint32_t host_mode;
  uint32_t evaluate_cadence;
};

extern const char* const kFeederContractKeyNames[kFeederKeyCount];

// One key read through the unsigned getter, else probed with the other getters.
struct ParameterReading {
  uint8_t present;      // the key exists with any type
  uint8_t is_unsigned;  // it read as an unsigned 32-bit integer
  uint32_t value;       // its value when unsigned, else all bits set
};
// The unsigned getter first; otherwise the int, unsigned 64-bit, float, double, void pointer,
// ID3D11Resource and ID3D12Resource getters in turn, up to the first that answers. A null object
// or key reads all zero. Foreign objects are called under the guard.
ParameterReading ReadUnsignedParameterPresence(const NVSDK_NGX_Parameter* parameters, const char* key);

// Reads the six keys from the game's parameters (null parameters read as all absent).
void ReadFeederContractKeys(FeederContractKeys* out, const NVSDK_NGX_Parameter* parameters);
// Reads one key into its entry of `out`.
void ReadFeederContractKey(FeederContractKeys* out, const NVSDK_NGX_Parameter* parameters, FeederContractKey key);
// The reading an evaluate's marker classification needs: the four marker keys, and SourceFrameId
// and EvaluateOrdinal only when ContractVersion reads 2 (their entries stay absent otherwise). An
// absent key costs a call of every getter, so a game without interop keys pays for four, not six.
void ReadEvaluateMarkerKeys(FeederContractKeys* out, const NVSDK_NGX_Parameter* parameters);
// ContractVersion reads 2: the reading of ReadEvaluateMarkerKeys holds all six keys.
bool FrameKeysInReading(const FeederContractKeys& keys);

// A tag of one of the two producers.
inline bool IsKnownInteropTag(uint32_t tag) {
  return tag == kInteropTagExternalFeeder || tag == kInteropTagUniversalFeed;
}
// A valid marker naming the universal feed.
inline bool NamesUniversalFeed(const FeederInteropMarker& marker) {
  return marker.status == kFeederMarkerValid && marker.provider_tag == kInteropTagUniversalFeed;
}
// A valid marker naming the external feeder.
inline bool NamesExternalFeeder(const FeederInteropMarker& marker) {
  return marker.status == kFeederMarkerValid && marker.provider_tag == kInteropTagExternalFeeder;
}

// The classification of a create and of an adoption, on the first four keys: absent when none is
// present; valid when all four are, with ABI 1 and cadence 1 or ABI 2 and cadence 2, a known tag
// and host mode 0 or 1; invalid otherwise. Only a valid marker carries the values read; absent
// and invalid ones carry zeros.
void ParseFeederInteropMarker(FeederInteropMarker* out, const FeederContractKeys& keys);
// An evaluate's first four keys form a complete ABI-1 tuple (cadence 1, a known tag, host mode 0
// or 1) equal field by field to the accepted marker, which is valid. ABI-2 keys never match.
bool MatchesAcceptedFeederMarker(const FeederInteropMarker& accepted, const FeederContractKeys& keys);

// How an evaluate's interop keys classify: as ParseFeederInteropMarker has them, except that an
// ABI-2 marker is valid only with SourceFrameId present and EvaluateOrdinal present with 0 or 1;
// with the producer's frame keys as read (meaningful for a valid ABI-2 marker).
struct EvaluateFeederMarker {
  FeederInteropMarker marker;
  uint32_t source_frame;
  uint32_t ordinal;
};
void ClassifyEvaluateFeederMarker(EvaluateFeederMarker* out, const FeederContractKeys& keys);
// The evaluate's keys form a complete ABI-2 tuple equal field by field to the accepted marker,
// which is a valid ABI-2 marker.
bool MatchesAcceptedAbi2Marker(const FeederInteropMarker& accepted, const EvaluateFeederMarker& evaluate);

// Where the frames of a route come from.
enum FeedSource : uint32_t {
  kFeedSourceNone = 0,
  kFeedSourceNativeSuperResolution = 1,
  kFeedSourceNativeRayReconstruction = 2,
  kFeedSourceExternalFeeder = 3,
  kFeedSourceUniversalFeed = 4,
};
// Feeder consumption gives the external feeder; without a marker the feature type decides (ray
// reconstruction before super resolution); with one its tag: DL5F the external feeder, QVRL the
// universal feed, any other none.
FeedSource ClassifyFeedSource(bool is_super_resolution, bool is_ray_reconstruction, bool has_marker,
                              bool feeder_consumption, uint32_t marker_tag);

struct NativeFeatureRecord;
// The record is a native D3D11 ingress record, or its marker is a valid universal-feed marker of
// host mode 0 or 1.
bool HasUniversalFeedMarker(const NativeFeatureRecord& record);

}  // namespace qvn
