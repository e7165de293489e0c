// The DLSS-G frame capture of the Frame Generation pass-through: the game's DLSS-G parameters read
// and each evaluate classified against the previous one of the same handle, under that handle's
// entry lock; nothing is written to the parameters.
#include <windows.h>

#include "control/streamline/streamline.h"
#include "ngx/thunks/frame_generation_handles.h"

namespace qvn {

DlssgCaptureStatisticsRecord DlssgCaptureStatistics;

namespace {

PSRWLOCK EntryLock(size_t slot, size_t entry) {
  // The table stores its locks as a type of its own and the cast reuses that storage as an
  // SRWLOCK, so a size mismatch has to stop the build.
  static_assert(sizeof(FrameGenerationEntryLock) == sizeof(SRWLOCK));
  return reinterpret_cast<PSRWLOCK>(&FrameGenerationHandles.locks[slot][entry]);
}

void PublishStatistics(const DlssgFrameParameters& r, const DlssgFrameClassification& c) {
  DlssgCaptureStatisticsRecord& s = DlssgCaptureStatistics;
  // A field missing from this reading keeps its earlier value, so the last_* numbers can stem from
  // different evaluates. The back buffer below is stored unconditionally and can return to null.
  if (r.has_frame_id != 0) s.last_frame_id.store(r.frame_id);
  if (r.has_index != 0) s.last_index.store(r.index);
  if (r.has_count != 0) s.last_count.store(r.count);
  const bool any = r.has_frame_id != 0 || r.has_index != 0 || r.has_count != 0 || r.backbuffer != nullptr ||
                   r.hudless != nullptr || r.motion_vectors != nullptr || r.depth != nullptr;
  if (any) s.readings.fetch_add(1);
  s.last_backbuffer.store(r.backbuffer);
  switch (c.kind) {
    case kFrameKindApplication: s.application.fetch_add(1); break;
    case kFrameKindGeneratedContinuation: s.generated_continuation.fetch_add(1); break;
    case kFrameKindRepeatedApplication: s.repeated_application.fetch_add(1); break;
    default: s.invalid_or_orphan.fetch_add(1); break;
  }
}

}  // namespace

DlssgFrameClassification CaptureDlssgFrameParameters(DlssgFrameClassification* out, size_t provider_slot,
                                                     const NVSDK_NGX_Handle* handle,
                                                     const NVSDK_NGX_Parameter* parameters,
                                                     DlssgFrameParameters* reading) {
  ReadDlssgFrameParameters(parameters, reading);
  // This value is what the caller gets when the slot is out of range, the handle is null or not in
  // the table, or the entry changed hands before its lock was taken.
  DlssgFrameClassification result{kFrameKindInvalid, 0, 0};
  if (provider_slot < kD3D12ProviderSlotCount && handle != nullptr) {
    const int entry = FindFrameGenerationHandle(FrameGenerationHandles, provider_slot, handle);
    if (entry >= 0) {
      PSRWLOCK lock = EntryLock(provider_slot, static_cast<size_t>(entry));
      AcquireSRWLockExclusive(lock);
      // The lookup ran without the lock, so the entry may have been given to another handle since.
      // Without this second comparison the reading would advance that other handle's sequence.
      if (FrameGenerationHandles.handles[provider_slot][entry].load() == handle) {
        ClassifyDlssgFrame(&result, &FrameGenerationHandles.sequences[provider_slot][entry], *reading);
      }
      ReleaseSRWLockExclusive(lock);
    }
    // An unknown handle is still counted, under invalid_or_orphan; an out-of-range slot or a null
    // handle is not counted at all.
    PublishStatistics(*reading, result);
  }
  if (out != nullptr) *out = result;
  return result;
}

}  // namespace qvn
