// The explicit retry of a native record's disabled standalone neural path: the overlay's retry
// (and the per-pass history reset) raise StandaloneRetryEpoch, and the next evaluate of a record
// disabled with an explicit retry re-arms it here, resetting its neural and paired histories
// once. Windows only; the caller holds GpuLock.
#pragma once

namespace qvn {

struct NativeFeatureRecord;

// True when the record was disabled with an explicit retry and StandaloneRetryEpoch moved away
// from the epoch it was disabled at: the record is re-armed (flags cleared with their process
// counts, epoch stored, stage 0, Upstream prover reset); with a live graph its history reset is
// pending and its pair, when idle and not evaluating, has every pass history marked for reset and
// (unless a failure degraded it) its usable private passes recounted. False, with nothing changed,
// otherwise. Takes SettingsLock, then FeaturePairLock.
bool ConsumeStandaloneRetry(NativeFeatureRecord* record);

}  // namespace qvn
