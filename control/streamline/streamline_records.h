// What the Streamline observers learn from the structures a game hands to Streamline, and the
// decisions made from it, without any lock or process state: the DLSS-G options and state parsers
// by version, the per-viewport options table, the Frame Generation mode resolution, the native
// Frame Generation presence rows, the colour-tag classification, the guide-tag capture and the
// Present guide check over a tag table, and the DLSS-G frame classification. Every read of game
// memory goes through the guarded copy, so a pointer that faults reads as an unrecognised
// structure. The callers in *_win.cpp hold the locks. Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ngx/thunks/frame_generation_handles.h"
#include "platform/ngx_abi.h"

namespace qvn {

// ---- DLSS-G options and state ----

struct DlssgOptionsRecord {
  uint32_t viewport_id;
  uint32_t options_version;  // versions above 0xFFFFFFFF read as 0xFFFFFFFF
  uint32_t mode;
  uint32_t generated_frames_requested;
  uint32_t further[13];      // the u32 at 40 through 88, in order
  uint32_t version3_word;    // 0xFFFFFFFF when the version is older
  uint32_t version4_byte;    // a byte widened; 0xFFFFFFFF when older
  uint32_t version5_word;    // 0xFFFFFFFF when older
};
static_assert(sizeof(DlssgOptionsRecord) == 80);

// True when the viewport handle and the options carry their type identifiers and non-zero
// versions; fills a zeroed record. False for anything else, a null pointer or a read that faults.
bool ParseDlssgOptions(const void* viewport, const void* options, DlssgOptionsRecord* out);

struct DlssgStateReading {
  uint8_t valid;
  uint32_t viewport_id;
  uint32_t status;
  uint32_t frames_presented;
};
bool ParseDlssgState(const void* viewport, const void* state, DlssgStateReading* out);

constexpr size_t kDlssgOptionsSlots = 16;
struct DlssgOptionsSlot {
  uint32_t valid;
  DlssgOptionsRecord record;
  uint32_t topology_sequence;
};
struct DlssgOptionsTable {
  DlssgOptionsSlot slots[kDlssgOptionsSlots];
  uint32_t topology_sequence;
};

struct DlssgTopologyChange {
  uint32_t slot;
  uint32_t previous_valid;
  DlssgOptionsRecord previous;
  DlssgOptionsRecord current;
  uint32_t topology_sequence;
};

// The table part of RecordDlssgOptions (the caller holds FrameGenerationOptionsLock and advances
// the topology generation when this returns true).
bool RecordDlssgOptionsIn(DlssgOptionsTable& table, const DlssgOptionsRecord& record, DlssgTopologyChange* change);
bool AnyDlssgViewportEnabledIn(const DlssgOptionsTable& table);

struct FrameGenerationModeResolution {
  uint32_t mode;
  uint32_t off_resume_pending;
};
FrameGenerationModeResolution ResolveFrameGenerationMode(uint32_t previous_mode, uint32_t requested_mode,
                                                         bool any_enabled);

// ---- native Frame Generation presence ----

constexpr uint32_t kEvidenceControlSurface = 0x01;
constexpr uint32_t kEvidenceLiveFeature11 = 0x02;
constexpr uint32_t kEvidenceOptionsAccepted = 0x04;
constexpr uint32_t kEvidenceModeOn = 0x08;
constexpr uint32_t kEvidenceOffResumePending = 0x10;
constexpr uint32_t kEvidenceColorTag = 0x20;

constexpr uint8_t kPresenceNone = 0;
constexpr uint8_t kPresencePipelineCapable = 1;
constexpr uint8_t kPresenceActive = 2;

struct NativeFrameGenerationPresence {
  uint8_t presence;
  uint8_t reason;  // NativeFrameGenerationReason
  uint32_t evidence;
  uint8_t color_identity_protected;
  uint8_t exact_application_frame_required;
  uint8_t active_color_handoff;
  uint8_t frame_generation_affected;
};
// The presence row of the evidence bits (first matching row wins) and the flags derived from it.
NativeFrameGenerationPresence BuildNativeFrameGenerationPresence(uint32_t evidence);
const char* NativeFrameGenerationReasonName(uint32_t reason);

// ---- resource tags ----

constexpr uint32_t kTagApiSetTag = 0;
constexpr uint32_t kTagApiSetTagForFrame = 1;
constexpr uint32_t kMaxTagsPerCall = 256;

struct ColorTagClassification {
  uint8_t valid;
  int32_t state;  // 1 one colour tag, -1 ambiguous, 0 typed tags without resources
  void* resource;
  uint32_t viewport_id;
  uint32_t buffer_type;  // 2 or 53
  uint32_t resource_state;
  uint32_t api;
};
// The viewport's id is read when the handle is recognised (else 0). More than 256 tags are
// ambiguous before any tag is read.
ColorTagClassification ClassifyColorTags(const void* viewport, const void* tags, uint32_t count, uint32_t api);

struct GuideTagEntry {
  uint8_t captured;
  uint8_t duplicate;
  void* resource;
  uint32_t lifecycle;
};
struct GuideTagSnapshot {
  uint8_t valid;
  uint8_t ambiguous;
  uint32_t api;
  uint32_t viewport_id;
  int64_t display_epoch;
  GuideTagEntry depth;
  GuideTagEntry motion;
};
// `allowed`: the pipeline is armed, initialisation is complete and placement is Auto.
GuideTagSnapshot CaptureGuideTagsFrom(const void* viewport, const void* tags, uint32_t count, uint32_t api,
                                      int64_t display_epoch, bool allowed);

constexpr size_t kPresentGuideTagEntries = 16;
struct PresentGuideTagRow {
  uint8_t valid;
  uint8_t ambiguous;
  uint32_t api;
  uint32_t viewport_id;
  int64_t display_epoch;
  uint64_t sequence;
  GuideTagEntry depth;
  GuideTagEntry motion;
};
struct PresentGuideTagTable {
  PresentGuideTagRow rows[kPresentGuideTagEntries];
  uint64_t sequence;
  uint64_t accepted;
  uint64_t rejected;
};
// The caller holds StreamlineTagLock exclusive. False when the snapshot was dropped (no row).
bool PublishGuideTagSnapshotIn(PresentGuideTagTable& table, const GuideTagSnapshot& snapshot);

struct PresentGuideTagCheck {
  uint8_t valid;
  uint8_t rejected;
  uint32_t viewport_id;
  uint32_t api;
  uint64_t sequence;
  void* depth;
  void* motion;
  int32_t depth_lifecycle;   // -1 when no tag spoke for it
  int32_t motion_lifecycle;
};
// The check itself (the caller holds StreamlineTagLock shared and counts the answer); true when
// no Streamline tag speaks against the guide.
bool CheckPresentGuideTagsIn(const PresentGuideTagTable& table, void* depth, void* motion, int64_t display_epoch,
                             PresentGuideTagCheck* out);
const char* ResourceLifecycleName(int64_t lifecycle);

// ---- DLSS-G frame parameters ----

struct DlssgSubrect {
  uint8_t present;
  uint32_t base_x, base_y, width, height;
};
struct DlssgFrameParameters {
  uint8_t has_frame_id;
  uint64_t frame_id;
  uint8_t has_index;
  uint32_t index;
  uint8_t has_count;
  uint32_t count;
  void* backbuffer;
  void* hudless;
  void* motion_vectors;
  void* depth;
  DlssgSubrect backbuffer_rect, hudless_rect, motion_rect, depth_rect;
};

enum FrameGenerationFrameKind : uint8_t {
  kFrameKindInvalid = 0,
  kFrameKindApplication = 1,
  kFrameKindGeneratedContinuation = 2,
  kFrameKindRepeatedApplication = 3,
  kFrameKindOrphanContinuation = 4,
};
const char* FrameGenerationFrameKindName(uint32_t kind);

struct DlssgFrameClassification {
  uint8_t kind;
  uint64_t logical_frame;
  uint8_t new_application;
};

// An unsigned value of a key: unsigned 64-bit, else unsigned 32-bit, else a non-negative signed
// 32-bit value.
bool ReadDlssgUnsigned(const NVSDK_NGX_Parameter* parameters, const char* key, uint64_t* out);
bool ReadDlssgSubrect(const NVSDK_NGX_Parameter* parameters, const char* base_x_key, const char* base_y_key,
                      const char* width_key, const char* height_key, uint32_t* base_x, uint32_t* base_y,
                      uint32_t* width, uint32_t* height);
// Steps 1 and 2 of the capture: the zeroed reading filled from the parameters (none: stays zero).
void ReadDlssgFrameParameters(const NVSDK_NGX_Parameter* parameters, DlssgFrameParameters* out);
void ClassifyDlssgFrame(DlssgFrameClassification* out, DlssgFrameSequence* sequence,
                        const DlssgFrameParameters& reading);

}  // namespace qvn
