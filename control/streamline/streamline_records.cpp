/*
 * Turns structures and parameters from Streamline and NGX frame generation into plain records,
 * then answers questions from those records. Structure memory is copied out through GuardedCopy
 * before it is looked at, and a failed copy or a zero version becomes a false return or an
 * ambiguous result. Options go from ParseDlssgOptions into a per-viewport table, depth and motion
 * tags from CaptureGuideTagsFrom through PublishGuideTagSnapshotIn to CheckPresentGuideTagsIn, and
 * NGX parameters from ReadDlssgFrameParameters to ClassifyDlssgFrame. The tables and the frame
 * sequence belong to the caller and are changed in place without a lock, so calls that share one
 * must be serialised outside.
 */
#include "control/streamline/streamline_records.h"

#include <cstring>

#include "ngx/geometry/parameter_access.h"
#include "platform/seh/guarded_read.h"
#include "platform/streamline_abi.h"

namespace qvn {
namespace {

// memcpy is used because the offset into a byte buffer need not be aligned for the type, and a
// cast pointer would also break the aliasing rules. The caller must ensure that offset plus size
// stays inside the buffer.
uint32_t U32At(const unsigned char* bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}
uint64_t U64At(const unsigned char* bytes, size_t offset) {
  uint64_t v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}
void* PointerAt(const unsigned char* bytes, size_t offset) {
  void* v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}

// The header of a versioned structure read through the guarded copy: true when it could be read;
// *version is then the 64-bit version and *type_matches whether it carries `type`.
bool ReadHeader(const void* structure, const sl::StructType& type, bool* type_matches, uint64_t* version) {
  unsigned char header[sl::kHeaderSize];
  if (structure == nullptr || !GuardedCopy(header, structure, sizeof header)) return false;
  *type_matches = std::memcmp(header + sl::kHeaderTypeOffset, &type, sizeof type) == 0;
  *version = U64At(header, sl::kHeaderVersionOffset);
  return true;
}

// Version 0 is refused even when the type matches. The version may have been written although the
// result is false, so use it only after true.
bool IsRecognised(const void* structure, const sl::StructType& type, uint64_t* version) {
  bool matches = false;
  return ReadHeader(structure, type, &matches, version) && matches && *version != 0;
}

// The id is read in a second guarded copy, since it lies outside the header that IsRecognised has
// already checked.
bool ReadViewportId(const void* viewport, uint32_t* id) {
  uint64_t version = 0;
  if (!IsRecognised(viewport, sl::kViewportHandleType, &version)) return false;
  return GuardedCopy(id, static_cast<const unsigned char*>(viewport) + sl::kViewportIdOffset, sizeof *id);
}

// One resource tag of the array (64 bytes apart).
struct TagView {
  uint64_t version;
  void* resource;  // the Streamline resource, may be null
  uint32_t buffer_type;
  uint32_t lifecycle;
};
// Copies a whole tag in one go so that its fields come from a single read. The type in the tag's
// header is not compared; callers refuse a tag whose version is 0.
bool ReadTag(const void* tags, uint32_t index, TagView* out) {
  unsigned char bytes[sl::kTagStride];
  // The index is widened before the multiplication so that the byte offset is computed in size_t
  // rather than in 32 bits. Tag 3 starts at byte 192.
  const auto* at = static_cast<const unsigned char*>(tags) + static_cast<size_t>(index) * sl::kTagStride;
  if (!GuardedCopy(bytes, at, sizeof bytes)) return false;
  out->version = U64At(bytes, sl::kHeaderVersionOffset);
  out->resource = PointerAt(bytes, sl::kTagResourceOffset);
  out->buffer_type = U32At(bytes, sl::kTagBufferTypeOffset);
  out->lifecycle = U32At(bytes, sl::kTagLifecycleOffset);
  return true;
}

struct ResourceView {
  uint64_t version;
  void* native;
  uint32_t state;
};
bool ReadResource(const void* resource, ResourceView* out) {
  // The buffer ends right after the 4-byte state word, so nothing of the resource beyond that
  // field is touched.
  unsigned char bytes[sl::kResourceStateOffset + 4];
  if (!GuardedCopy(bytes, resource, sizeof bytes)) return false;
  out->version = U64At(bytes, sl::kHeaderVersionOffset);
  out->native = PointerAt(bytes, sl::kResourceNativeOffset);
  out->state = U32At(bytes, sl::kResourceStateOffset);
  return true;
}

}  // namespace

// The result is built in a local record and copied out only at the end, so after any failure *out
// holds the default record and not a half-filled one.
bool ParseDlssgOptions(const void* viewport, const void* options, DlssgOptionsRecord* out) {
  *out = DlssgOptionsRecord{};
  uint32_t viewport_id = 0;
  uint64_t version = 0;
  if (!ReadViewportId(viewport, &viewport_id) || !IsRecognised(options, sl::kDlssgOptionsType, &version)) return false;
  const auto* base = static_cast<const unsigned char*>(options);
  uint32_t words[sl::kOptionsWordCount];
  if (!GuardedCopy(words, base + sl::kOptionsFirstWordOffset, sizeof words)) return false;
  DlssgOptionsRecord r{};
  r.viewport_id = viewport_id;
  // A version too large for 32 bits is saturated, not truncated: 2^32 + 3 is stored as 0xFFFFFFFF,
  // where a plain cast would have stored 3. The version tests below still use the full 64-bit
  // value.
  r.options_version = version > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(version);
  r.mode = words[0];
  r.generated_frames_requested = words[1];
  // The words from the third on are kept as they are. r.further must not be larger than
  // kOptionsWordCount - 2 words, or this copy would run past the array.
  std::memcpy(r.further, words + 2, sizeof r.further);
  // 0xFFFFFFFF marks a field that the structure's version does not have. With version 4, for
  // instance, version3_word and version4_byte are read and version5_word keeps the marker.
  r.version3_word = r.version4_byte = r.version5_word = 0xFFFFFFFFu;
  // Later fields are read only when the version promises them, because an older structure may end
  // before that offset. Once promised, a field that can't be read fails the whole parse.
  if (version >= 3 && !GuardedCopy(&r.version3_word, base + sl::kOptionsV3WordOffset, 4)) return false;
  if (version >= 4) {
    uint8_t b = 0;
    if (!GuardedCopy(&b, base + sl::kOptionsV4ByteOffset, 1)) return false;
    r.version4_byte = b;
  }
  if (version >= 5 && !GuardedCopy(&r.version5_word, base + sl::kOptionsV5WordOffset, 4)) return false;
  *out = r;
  return true;
}

bool ParseDlssgState(const void* viewport, const void* state, DlssgStateReading* out) {
  *out = DlssgStateReading{};
  uint32_t viewport_id = 0;
  uint64_t version = 0;
  if (!ReadViewportId(viewport, &viewport_id) || !IsRecognised(state, sl::kDlssgStateType, &version)) return false;
  const auto* base = static_cast<const unsigned char*>(state);
  uint32_t status = 0, frames = 0;
  if (!GuardedCopy(&status, base + sl::kStateStatusOffset, 4) ||
      !GuardedCopy(&frames, base + sl::kStateFramesPresentedOffset, 4)) {
    return false;
  }
  *out = DlssgStateReading{1, viewport_id, status, frames};
  return true;
}

// Stores the record in the slot of its viewport, or else in the first free slot, or else over an
// occupied one. Returns whether the stored content changed, with a first use counting as a change.
// The topology sequence advances on each call, and *change is filled in even when the record is
// identical, so a caller that wants real changes must look at the return value.
bool RecordDlssgOptionsIn(DlssgOptionsTable& table, const DlssgOptionsRecord& record, DlssgTopologyChange* change) {
  size_t index = kDlssgOptionsSlots;
  for (size_t i = 0; i < kDlssgOptionsSlots && index == kDlssgOptionsSlots; ++i) {
    if (table.slots[i].valid != 0 && table.slots[i].record.viewport_id == record.viewport_id) index = i;
  }
  for (size_t i = 0; i < kDlssgOptionsSlots && index == kDlssgOptionsSlots; ++i) {
    if (table.slots[i].valid == 0) index = i;
  }
  // With the table full, the viewport id picks the slot to overwrite: if there were 4 slots,
  // viewport 6 would replace slot 2. The previous record reported in the change then belongs to a
  // different viewport.
  if (index == kDlssgOptionsSlots) index = record.viewport_id % kDlssgOptionsSlots;
  DlssgOptionsSlot& slot = table.slots[index];
  const uint32_t sequence = table.topology_sequence + 1;
  table.topology_sequence = sequence;
  DlssgTopologyChange c{};
  c.slot = static_cast<uint32_t>(index);
  c.previous_valid = slot.valid;
  // The old record must be taken here, before the slot is overwritten below.
  c.previous = slot.record;
  c.current = record;
  c.topology_sequence = sequence;
  if (change != nullptr) *change = c;
  const bool changed = slot.valid == 0 || std::memcmp(&slot.record, &record, sizeof record) != 0;
  slot.valid = 1;
  slot.record = record;
  slot.topology_sequence = sequence;
  return changed;
}

bool AnyDlssgViewportEnabledIn(const DlssgOptionsTable& table) {
  for (const DlssgOptionsSlot& slot : table.slots) {
    if (slot.valid != 0 && slot.record.mode != sl::kDlssgModeOff) return true;
  }
  return false;
}

// Combines one request with the state of all viewports. While any is enabled the mode stays
// non-zero: a request of 0 gives {1, 0}, a request of 2 gives {2, 0}. With none enabled the mode
// is 0, and the second value is 1 only on the step from on to off: previous 2 gives {0, 1},
// previous 0 gives {0, 0}.
FrameGenerationModeResolution ResolveFrameGenerationMode(uint32_t previous_mode, uint32_t requested_mode,
                                                         bool any_enabled) {
  if (any_enabled) return {requested_mode != 0 ? requested_mode : 1u, 0u};
  return {0u, previous_mode != 0 ? 1u : 0u};
}

// Reduces the evidence bits to one presence and one reason. The tests run from the strongest
// evidence to the weakest and the first hit wins, so reordering them changes the result. The
// reason numbers must stay in step with NativeFrameGenerationReasonName.
NativeFrameGenerationPresence BuildNativeFrameGenerationPresence(uint32_t evidence) {
  NativeFrameGenerationPresence p{};
  p.evidence = evidence;
  const bool accepted = (evidence & kEvidenceOptionsAccepted) != 0;
  const bool color_tag = (evidence & kEvidenceColorTag) != 0;
  const bool off_resume = (evidence & kEvidenceOffResumePending) != 0;
  if ((evidence & kEvidenceLiveFeature11) != 0) {
    p.presence = kPresenceActive, p.reason = 6;
  } else if (accepted && (evidence & kEvidenceModeOn) != 0) {
    p.presence = kPresenceActive, p.reason = 5;
  } else if (off_resume) {
    p.presence = kPresencePipelineCapable, p.reason = 4;
  } else if (color_tag) {
    p.presence = kPresencePipelineCapable, p.reason = 3;
  } else if (accepted) {
    p.presence = kPresencePipelineCapable, p.reason = 2;
  } else if ((evidence & kEvidenceControlSurface) != 0) {
    p.presence = kPresencePipelineCapable, p.reason = 1;
  }
  p.color_identity_protected = p.presence != kPresenceNone;
  // A colour tag is enough here even when presence is only pipeline-capable, while the handoff
  // below needs both active presence and the tag. Accepted options with the mode on and no tag
  // therefore set this flag but not the handoff.
  p.exact_application_frame_required = p.presence == kPresenceActive || color_tag;
  p.active_color_handoff = p.presence == kPresenceActive && color_tag;
  p.frame_generation_affected = p.presence != kPresenceNone || off_resume;
  return p;
}

const char* NativeFrameGenerationReasonName(uint32_t reason) {
  switch (reason) {
    case 0: return "none";
    case 1: return "streamline-control-surface";
    case 2: return "accepted-options-disabled";
    case 3: return "current-color-tag";
    case 4: return "off-resume-pending";
    case 5: return "accepted-enabled-options";
    case 6: return "registered-feature-11";
    default: return "unknown";
  }
}

// Picks the one colour resource named by a call's tags. When valid is 1, state 1 means a native
// resource was found, 0 that colour tags were present but none gave a native resource, and -1 that
// the tags can't be trusted to name one. valid stays 0 when no colour tag was seen.
ColorTagClassification ClassifyColorTags(const void* viewport, const void* tags, uint32_t count, uint32_t api) {
  ColorTagClassification c{};
  c.api = api;
  // The result is ignored on purpose of the flow: tags are classified even if the viewport can't
  // be read.
  ReadViewportId(viewport, &c.viewport_id);
  if (tags == nullptr || count == 0) return c;
  // Clears the resource fields but keeps api and viewport_id, so an ambiguous result can still be
  // attributed to its call.
  auto ambiguous = [&c] {
    c.valid = 1;
    c.state = -1;
    c.resource = nullptr;
    c.buffer_type = 0;
    c.resource_state = 0;
    return c;
  };
  if (count > kMaxTagsPerCall) return ambiguous();
  uint32_t seen_hudless = 0, seen_backbuffer = 0;
  void* native[2] = {nullptr, nullptr};  // HUD-less, back buffer
  uint32_t state[2] = {0, 0};
  for (uint32_t i = 0; i < count; ++i) {
    TagView tag{};
    // An unreadable tag could have been a colour tag, so it spoils the whole call whatever the
    // other tags say.
    if (!ReadTag(tags, i, &tag) || tag.version == 0) return ambiguous();
    if (tag.buffer_type != sl::kBufferTypeHudLessColor && tag.buffer_type != sl::kBufferTypeBackbuffer) continue;
    const int which = tag.buffer_type == sl::kBufferTypeHudLessColor ? 0 : 1;
    // Counted before the null test, so a tag with a null resource still leads to state 0 rather
    // than to "no colour tag", and still counts as a duplicate.
    ++(which == 0 ? seen_hudless : seen_backbuffer);
    if (tag.resource == nullptr) continue;
    ResourceView resource{};
    if (!ReadResource(tag.resource, &resource) || resource.version == 0) return ambiguous();
    native[which] = resource.native;
    state[which] = resource.state;
  }
  if (seen_hudless > 1 || seen_backbuffer > 1) return ambiguous();
  // The HUD-less colour is preferred; the back buffer is used only when the former has no native
  // resource.
  const int chosen = native[0] != nullptr ? 0 : native[1] != nullptr ? 1 : -1;
  if (chosen >= 0) {
    c.valid = 1;
    c.state = 1;
    c.resource = native[chosen];
    c.buffer_type = chosen == 0 ? sl::kBufferTypeHudLessColor : sl::kBufferTypeBackbuffer;
    c.resource_state = state[chosen];
  } else if (seen_hudless + seen_backbuffer > 0) {
    c.valid = 1;
    c.state = 0;
  }
  return c;
}

// Collects the depth and motion vector tags of one call. Unlike in ClassifyColorTags, a null
// resource here makes the snapshot ambiguous. Entries captured before a problem are kept, so
// ambiguous has to be checked along with them.
GuideTagSnapshot CaptureGuideTagsFrom(const void* viewport, const void* tags, uint32_t count, uint32_t api,
                                      int64_t display_epoch, bool allowed) {
  GuideTagSnapshot s{};
  s.api = api;
  s.display_epoch = display_epoch;
  ReadViewportId(viewport, &s.viewport_id);
  if (!allowed || tags == nullptr || count == 0) return s;
  if (count > kMaxTagsPerCall) {
    s.ambiguous = 1;
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      TagView tag{};
      if (!ReadTag(tags, i, &tag) || tag.version == 0) {
        s.ambiguous = 1;
        break;
      }
      if (tag.buffer_type != sl::kBufferTypeDepth && tag.buffer_type != sl::kBufferTypeMotionVectors) continue;
      ResourceView resource{};
      if (tag.resource == nullptr || !ReadResource(tag.resource, &resource) || resource.version == 0 ||
          resource.native == nullptr) {
        s.ambiguous = 1;
        break;
      }
      GuideTagEntry& entry = tag.buffer_type == sl::kBufferTypeDepth ? s.depth : s.motion;
      // The first tag of a kind wins. A second one only sets the marks, even if it names the same
      // resource.
      if (entry.captured != 0) {
        entry.duplicate = 1;
        s.ambiguous = 1;
        continue;
      }
      entry.captured = 1;
      entry.resource = resource.native;
      entry.lifecycle = tag.lifecycle;
      // A lifecycle beyond the known range is stored as read, but marks the snapshot as ambiguous.
      if (tag.lifecycle > sl::kLifecycleValidUntilEvaluate) s.ambiguous = 1;
    }
  }
  // Ambiguity alone makes the snapshot valid, so a call whose tags could not be read differs from
  // one that had no guide tags.
  s.valid = s.depth.captured != 0 || s.motion.captured != 0 || s.ambiguous != 0;
  return s;
}

// Keeps one row per viewport, all from the same display epoch. Returns false only when other
// viewports of this epoch fill the table; no row was dropped in that case, since a dropped row
// would have left room.
bool PublishGuideTagSnapshotIn(PresentGuideTagTable& table, const GuideTagSnapshot& snapshot) {
  for (PresentGuideTagRow& row : table.rows) {
    // Stale rows go first, so that they neither take up space nor match the viewport search below.
    if (row.valid != 0 && row.display_epoch != snapshot.display_epoch) row = PresentGuideTagRow{};
  }
  PresentGuideTagRow* target = nullptr;
  for (PresentGuideTagRow& row : table.rows) {
    if (row.valid != 0 && row.viewport_id == snapshot.viewport_id) {
      target = &row;
      break;
    }
  }
  for (PresentGuideTagRow& row : table.rows) {
    if (target != nullptr) break;
    if (row.valid == 0) target = &row;
  }
  if (target == nullptr) return false;
  target->valid = 1;
  target->ambiguous = snapshot.ambiguous;
  target->api = snapshot.api;
  target->viewport_id = snapshot.viewport_id;
  target->display_epoch = snapshot.display_epoch;
  target->sequence = ++table.sequence;
  // Both entries are replaced together: a later snapshot with depth only erases the motion entry
  // published before it for this viewport.
  target->depth = snapshot.depth;
  target->motion = snapshot.motion;
  return true;
}

// Tests whether the given depth and motion resources were tagged to last until present. Finding no
// matching row is not a refusal: the result is true with valid 0. A lifecycle of -1 means that
// resource was not matched.
bool CheckPresentGuideTagsIn(const PresentGuideTagTable& table, void* depth, void* motion, int64_t display_epoch,
                             PresentGuideTagCheck* out) {
  *out = PresentGuideTagCheck{};
  out->depth = depth;
  out->motion = motion;
  out->depth_lifecycle = -1;
  out->motion_lifecycle = -1;
  const PresentGuideTagRow* match = nullptr;
  for (const PresentGuideTagRow& row : table.rows) {
    if (row.valid == 0 || row.display_epoch != display_epoch) continue;
    const bool depth_match = row.depth.captured != 0 && row.depth.resource == depth;
    const bool motion_match = row.motion.captured != 0 && row.motion.resource == motion;
    // One matching resource is enough to select a row, so depth and motion tagged under two
    // viewports select two rows and are rejected.
    if (!depth_match && !motion_match) continue;
    if (match != nullptr || row.ambiguous != 0) {
      out->rejected = 1;
      return false;
    }
    match = &row;
  }
  if (match == nullptr) return true;
  out->valid = 1;
  out->viewport_id = match->viewport_id;
  out->api = match->api;
  out->sequence = match->sequence;
  bool pass = true;
  // Only a resource that matched is judged. If depth is valid until present but a matched motion
  // resource is valid only now, the check returns false with both valid and rejected set to 1.
  if (match->depth.captured != 0 && match->depth.resource == depth) {
    out->depth_lifecycle = static_cast<int32_t>(match->depth.lifecycle);
    pass = pass && match->depth.lifecycle == sl::kLifecycleValidUntilPresent;
  }
  if (match->motion.captured != 0 && match->motion.resource == motion) {
    out->motion_lifecycle = static_cast<int32_t>(match->motion.lifecycle);
    pass = pass && match->motion.lifecycle == sl::kLifecycleValidUntilPresent;
  }
  if (!pass) out->rejected = 1;
  return pass;
}

// The signed 64-bit argument takes both a raw tag lifecycle and the -1 used for an unmatched
// resource, which comes out as "unknown".
const char* ResourceLifecycleName(int64_t lifecycle) {
  switch (lifecycle) {
    case 0: return "only-valid-now";
    case 1: return "valid-until-present";
    case 2: return "valid-until-evaluate";
    default: return "unknown";
  }
}

const char* FrameGenerationFrameKindName(uint32_t kind) {
  switch (kind) {
    case kFrameKindApplication: return "application";
    case kFrameKindGeneratedContinuation: return "generated-continuation";
    case kFrameKindRepeatedApplication: return "repeated-application";
    case kFrameKindOrphanContinuation: return "orphan-continuation";
    default: return "invalid";
  }
}

// Tries the getters from the widest to the signed one, since a value may be available under only
// some of them. A negative signed value is a failure, so -1 is not turned into a huge unsigned
// number. *out is left alone on failure.
bool ReadDlssgUnsigned(const NVSDK_NGX_Parameter* parameters, const char* key, uint64_t* out) {
  unsigned long long u64 = 0;
  if (ngxparam::GetUint64(parameters, key, &u64)) {
    *out = u64;
    return true;
  }
  uint32_t u32 = 0;
  if (ngxparam::GetUint(parameters, key, &u32)) {
    *out = u32;
    return true;
  }
  int32_t i32 = 0;
  if (ngxparam::GetInt(parameters, key, &i32) && i32 >= 0) {
    *out = static_cast<uint64_t>(i32);
    return true;
  }
  return false;
}

// All four values must be present and fit in 32 bits. A base of 0 is fine, a width or height of 0
// is refused. The outputs are written only after every test has passed.
bool ReadDlssgSubrect(const NVSDK_NGX_Parameter* parameters, const char* base_x_key, const char* base_y_key,
                      const char* width_key, const char* height_key, uint32_t* base_x, uint32_t* base_y,
                      uint32_t* width, uint32_t* height) {
  uint64_t x = 0, y = 0, w = 0, h = 0;
  if (!ReadDlssgUnsigned(parameters, base_x_key, &x) || !ReadDlssgUnsigned(parameters, base_y_key, &y) ||
      !ReadDlssgUnsigned(parameters, width_key, &w) || !ReadDlssgUnsigned(parameters, height_key, &h)) {
    return false;
  }
  constexpr uint64_t kMax = 0xFFFFFFFFull;
  if (x > kMax || y > kMax || w == 0 || h == 0 || w > kMax || h > kMax) return false;
  *base_x = static_cast<uint32_t>(x);
  *base_y = static_cast<uint32_t>(y);
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return true;
}

namespace {

// A null from the typed getter is treated like a missing key, and the raw pointer getter gets its
// turn.
void* ReadDlssgResource(const NVSDK_NGX_Parameter* parameters, const char* key) {
  ID3D12Resource* resource = nullptr;
  if (ngxparam::GetResource(parameters, key, &resource) && resource != nullptr) return resource;
  void* pointer = nullptr;
  if (ngxparam::GetPointer(parameters, key, &pointer) && pointer != nullptr) return pointer;
  return nullptr;
}

void ReadSubrect(const NVSDK_NGX_Parameter* parameters, const char* prefix, DlssgSubrect* out) {
  // Holds names such as "DLSSG.InputBackbufferSubrectHeight", 34 characters plus the terminator.
  // The copy loops don't check the size, so a prefix may have at most 76 characters.
  char keys[4][96];
  static constexpr const char* kSuffixes[4] = {"SubrectBaseX", "SubrectBaseY", "SubrectWidth", "SubrectHeight"};
  for (int k = 0; k < 4; ++k) {
    size_t n = 0;
    for (const char* p = "DLSSG."; *p != 0; ++p) keys[k][n++] = *p;
    for (const char* p = prefix; *p != 0; ++p) keys[k][n++] = *p;
    for (const char* p = kSuffixes[k]; *p != 0; ++p) keys[k][n++] = *p;
    keys[k][n] = 0;
  }
  *out = DlssgSubrect{};
  out->present = ReadDlssgSubrect(parameters, keys[0], keys[1], keys[2], keys[3], &out->base_x, &out->base_y,
                                  &out->width, &out->height)
                     ? 1
                     : 0;
  if (out->present == 0) *out = DlssgSubrect{};
}

// A 32-bit reading of a key that a 64-bit getter may give: 2^32 or more is stored as 0.
bool ReadDlssgWord(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t* out) {
  uint64_t v = 0;
  if (!ReadDlssgUnsigned(parameters, key, &v)) return false;
  *out = v > 0xFFFFFFFFull ? 0u : static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Reads the frame's position first, then its resources and rectangles. Whatever is absent keeps
// its default value.
void ReadDlssgFrameParameters(const NVSDK_NGX_Parameter* parameters, DlssgFrameParameters* out) {
  *out = DlssgFrameParameters{};
  if (parameters == nullptr) return;
  // A number too big for 32 bits arrives as 0 with its has_ flag set, which ClassifyDlssgFrame
  // then reports as invalid.
  out->has_index = ReadDlssgWord(parameters, "DLSSG.MultiFrameIndex", &out->index) ? 1 : 0;
  out->has_count = ReadDlssgWord(parameters, "DLSSG.MultiFrameCount", &out->count) ? 1 : 0;
  out->has_frame_id = ReadDlssgUnsigned(parameters, "DLSSG.BackbufferFrameID", &out->frame_id) ? 1 : 0;
  // Resources are read only for the first frame of a group. A missing index counts as 1, as it
  // does in ClassifyDlssgFrame.
  if (out->has_index != 0 && out->index != 1) return;
  out->backbuffer = ReadDlssgResource(parameters, "DLSSG.Backbuffer");
  out->hudless = ReadDlssgResource(parameters, "DLSSG.HUDLess");
  out->motion_vectors = ReadDlssgResource(parameters, "DLSSG.MVecs");
  out->depth = ReadDlssgResource(parameters, "DLSSG.Depth");
  ReadSubrect(parameters, "InputBackbuffer", &out->backbuffer_rect);
  ReadSubrect(parameters, "HUDLess", &out->hudless_rect);
  ReadSubrect(parameters, "MVecs", &out->motion_rect);
  ReadSubrect(parameters, "Depth", &out->depth_rect);
}

// Tells new application frames from generated ones by comparing the reading with the last
// application frame. Starting from an empty sequence, index 1 of 3 with id 10 is an application
// frame and sets the counter to 1; index 2 with id 10 continues it; index 1 with id 10 again is a
// repeat; index 2 with id 11 is an orphan. Only a new application frame changes the sequence.
void ClassifyDlssgFrame(DlssgFrameClassification* out, DlssgFrameSequence* sequence,
                        const DlssgFrameParameters& reading) {
  DlssgFrameSequence& s = *sequence;
  *out = DlssgFrameClassification{kFrameKindInvalid, s.application_frames, 0};
  // Refuses impossible positions, such as index 3 of 2. The sequence is left as it was, so one bad
  // reading doesn't break the group in progress.
  if ((reading.has_index != 0 && reading.index == 0) || (reading.has_count != 0 && reading.count == 0) ||
      (reading.has_index != 0 && reading.has_count != 0 && reading.index > reading.count)) {
    return;
  }
  if (reading.has_index != 0 && reading.index != 1) {
    // A missing id or count can't contradict the stored frame, so it passes as equal. An id that
    // is given needs a stored id to match.
    const bool same_frame =
        reading.has_frame_id == 0 || (s.has_frame_id != 0 && reading.frame_id == s.last_frame_id);
    const bool same_count = reading.has_count == 0 || s.last_count == 0 || s.last_count == reading.count;
    out->kind = s.valid != 0 && same_frame && same_count ? kFrameKindGeneratedContinuation : kFrameKindOrphanContinuation;
    return;
  }
  // Without an id on both sides a repeat can't be recognised, and the frame counts as new.
  if (s.valid != 0 && reading.has_frame_id != 0 && s.has_frame_id != 0 && reading.frame_id == s.last_frame_id) {
    out->kind = kFrameKindRepeatedApplication;
    return;
  }
  uint64_t counter = s.application_frames + 1;
  // Skips 0 on wrap-around, so 0 continues to mean that no application frame has been seen.
  if (counter == 0) counter = 1;
  s.application_frames = counter;
  s.valid = 1;
  s.has_frame_id = reading.has_frame_id;
  s.last_frame_id = reading.has_frame_id != 0 ? reading.frame_id : 0;
  s.last_index = reading.has_index != 0 ? reading.index : 1;
  // A missing count is stored as 1, so a later continuation that states a count of 2 won't match
  // and becomes an orphan.
  s.last_count = reading.has_count != 0 ? reading.count : 1;
  s.last_backbuffer = reading.backbuffer;
  *out = DlssgFrameClassification{kFrameKindApplication, counter, 1};
}

}  // namespace qvn
