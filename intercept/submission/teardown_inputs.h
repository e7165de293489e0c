// What the quiescence proofs read of parts of the module that keep their own GPU objects: the
// feature-pair table and its release latch, the standalone codec cache (and its release by the
// fenced teardown), the retained GPU helper pools, the shared Present-route feature-18 instance,
// and the feature-18 runtime's re-arm.
//
// Each is one entry of a table that the owning part installs once it exists. An entry left null
// answers "nothing held": 0 for every count, no live instance, the release latch not set, no
// re-arm and nothing to release. Entries are called with the locks the proofs hold at that point: the counts inside
// GpuLock (the pair count takes FeaturePairLock itself, alone, inside GpuLock), the re-arm after
// RebuildRequestLock is left.
#pragma once

#include <cstdint>

namespace qvn {

struct TeardownInputs {
  // FeaturePair slots in use and owned by the standalone path, counted under FeaturePairLock.
  uint32_t (*live_standalone_pairs)();
  // UncertainNgxReleaseFlag: a feature-18 release was not proven; teardown is refused until restart.
  bool (*uncertain_ngx_release)();
  // The standalone codec cache: nodes held, codecs counted, and CommittedHelperBytes.
  uint32_t (*codec_cache_nodes)();
  uint32_t (*codec_count)();
  uint64_t (*committed_helper_bytes)();
  // Objects held over all RetainedGpuHelperPools, and the count of the 256-entry retained-resource pool.
  uint32_t (*retained_helper_objects)();
  uint32_t (*retained_resources)();
  // The shared Present-route feature-18 instance exists.
  bool (*present_route_instance)();
  // RearmFeature18Runtime.
  void (*rearm_feature18_runtime)();
  // The fenced release's part of the standalone codec cache: every cached codec destroyed, the
  // cache and its failure table emptied and CommittedHelperBytes 0, the statistics kept (under
  // GpuLock).
  void (*release_standalone_codec_cache)();
};

// Installs the table (copied); later calls replace it.
void SetTeardownInputs(const TeardownInputs& inputs);
const TeardownInputs& CurrentTeardownInputs();

// The answers with null entries filled in.
uint32_t TeardownLiveStandalonePairs();
bool TeardownUncertainNgxRelease();
uint32_t TeardownCodecCacheNodes();
uint32_t TeardownCodecCount();
uint64_t TeardownCommittedHelperBytes();
uint32_t TeardownRetainedHelperObjects();
uint32_t TeardownRetainedResources();
bool TeardownPresentRouteInstance();
void TeardownRearmFeature18Runtime();
void TeardownReleaseStandaloneCodecCache();

}  // namespace qvn
