// The Streamline structures as the observers read them (by type identifier and version), the
// options table and the Frame Generation mode over viewports, the presence rows, the colour-tag
// classification, the guide tags and the Present guide check, and the DLSS-G frame
// classification. Structures are built byte for byte from the published layouts.
#if defined(_WIN32)
#include <windows.h>
#endif
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control/streamline/streamline_records.h"
#include "platform/streamline_abi.h"

namespace {

using namespace qvn;

// A versioned structure of `size` bytes with its header filled.
struct Blob {
  // The payload starts at byte 32, after the identifier at 8 and the version at 24. The farthest
  // write in these tests is the word at 116, so 160 bytes leave room. The 8-byte alignment suits
  // the pointers and 64-bit values stored at offsets such as 24 and 40.
  alignas(8) unsigned char bytes[160] = {};
  // Bytes 0 to 7 and the whole payload stay zero, so a field that a test does not put reads as 0
  // or null.
  Blob(const sl::StructType& type, uint64_t version) {
    std::memcpy(bytes + 8, &type, 16);
    std::memcpy(bytes + 24, &version, 8);
  }
  // The size of T decides how many bytes are written, which is why callers name it. Nothing checks
  // the range: offset plus the size of T has to stay within 160.
  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
  }
  const void* data() const { return bytes; }
};

Blob Viewport(uint32_t id) {
  Blob b(sl::kViewportHandleType, 1);
  b.Put<uint32_t>(32, id);
  return b;
}

// Fills every later-version field whatever `version` says, so a parser that ignored the version
// would return 7, 9 or 11 where the test expects the field to be absent.
Blob Options(uint64_t version, uint32_t mode, uint32_t frames = 1) {
  Blob b(sl::kDlssgOptionsType, version);
  // Gives the fifteen words from 32 to 88 distinct values, so a wrong offset shows: the word at 40
  // has i = 2 and holds 102. This has to run before mode and frames, which overwrite the first two
  // words.
  for (uint32_t i = 0; i < 15; ++i) b.Put<uint32_t>(32 + 4 * i, 100 + i);
  b.Put<uint32_t>(32, mode);
  b.Put<uint32_t>(36, frames);
  b.Put<uint32_t>(108, 7);
  b.Put<uint8_t>(112, 9);
  b.Put<uint32_t>(116, 11);
  return b;
}

TEST(DlssgOptionsParser, ReadsFieldsByVersion) {
  const Blob vp = Viewport(4);
  struct Case {
    uint64_t version;
    bool recognised;
    // 0xFFFFFFFF in v3 to v5 marks a field the version does not have. In version_word it is the
    // saturated form of a version that needs more than 32 bits, as in the last row.
    uint32_t v3, v4, v5, version_word;
  } cases[] = {
      {0, false, 0, 0, 0, 0},
      {1, true, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1},
      {2, true, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 2},
      {3, true, 7, 0xFFFFFFFF, 0xFFFFFFFF, 3},
      {4, true, 7, 9, 0xFFFFFFFF, 4},
      {5, true, 7, 9, 11, 5},
      {0x100000000ull, true, 7, 9, 11, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const Blob options = Options(c.version, 1, 2);
    DlssgOptionsRecord r{};
    // An assertion, because the field checks below would read an unfilled record if a supported
    // version were refused.
    ASSERT_EQ(c.recognised, ParseDlssgOptions(vp.data(), options.data(), &r));
    if (!c.recognised) continue;
    EXPECT_EQ(4u, r.viewport_id);
    EXPECT_EQ(c.version_word, r.options_version);
    EXPECT_EQ(1u, r.mode);
    EXPECT_EQ(2u, r.generated_frames_requested);
    // Thirteen further words follow mode and frame count: further[i] comes from offset 40 + 4 * i,
    // so further[12] is at 88 and holds 100 + 14.
    EXPECT_EQ(102u, r.further[0]);   // offset 40
    EXPECT_EQ(114u, r.further[12]);  // offset 88
    EXPECT_EQ(c.v3, r.version3_word);
    EXPECT_EQ(c.v4, r.version4_byte);
    EXPECT_EQ(c.v5, r.version5_word);
  }
}

// One input is wrong in each call while the other is good, so a refusal can be put down to that
// input alone.
TEST(DlssgOptionsParser, RefusesWrongIdentifiers) {
  const Blob vp = Viewport(0);
  const Blob options = Options(3, 1);
  DlssgOptionsRecord r{};
  Blob wrong_options(sl::kDlssgStateType, 3);
  EXPECT_FALSE(ParseDlssgOptions(vp.data(), wrong_options.data(), &r));
  Blob wrong_viewport(sl::kResourceTagType, 1);
  EXPECT_FALSE(ParseDlssgOptions(wrong_viewport.data(), options.data(), &r));
  // The identifier is right here; version 0 by itself makes a viewport unacceptable, as it does
  // for options.
  Blob viewport_v0(sl::kViewportHandleType, 0);
  EXPECT_FALSE(ParseDlssgOptions(viewport_v0.data(), options.data(), &r));
  EXPECT_FALSE(ParseDlssgOptions(nullptr, options.data(), &r));
  EXPECT_FALSE(ParseDlssgOptions(vp.data(), nullptr, &r));
}

TEST(DlssgStateParser, ReadsStatusAndFramesPresented) {
  const Blob vp = Viewport(3);
  Blob state(sl::kDlssgStateType, 1);
  state.Put<uint32_t>(40, 0x10);
  state.Put<uint32_t>(48, 2);
  DlssgStateReading r{};
  ASSERT_TRUE(ParseDlssgState(vp.data(), state.data(), &r));
  EXPECT_EQ(3u, r.viewport_id);
  EXPECT_EQ(0x10u, r.status);
  EXPECT_EQ(2u, r.frames_presented);
  Blob wrong(sl::kDlssgOptionsType, 1);
  EXPECT_FALSE(ParseDlssgState(vp.data(), wrong.data(), &r));
  // The same reading was passed to the accepted call before, so a refused parse has to leave
  // `valid` at 0 and not the earlier result.
  EXPECT_EQ(0, r.valid);
}

// The remaining fields stay zero, so two records made with the same arguments are identical. The
// table test relies on this for its unchanged call.
DlssgOptionsRecord Record(uint32_t viewport, uint32_t mode) {
  DlssgOptionsRecord r{};
  r.viewport_id = viewport;
  r.mode = mode;
  return r;
}

// What the observer does with one accepted call: record, then resolve the mode.
FrameGenerationModeResolution Apply(DlssgOptionsTable& table, uint32_t* mode, const DlssgOptionsRecord& r) {
  // Recording comes first so that the table already holds this call when it is asked whether a
  // viewport is still on. The other way round, the last viewport turning off would still count as
  // enabled and the mode would never reach 0.
  RecordDlssgOptionsIn(table, r, nullptr);
  const FrameGenerationModeResolution res = ResolveFrameGenerationMode(*mode, r.mode, AnyDlssgViewportEnabledIn(table));
  *mode = res.mode;
  return res;
}

TEST(FrameGenerationMode, OffResumeOnlyWhenTheLastEnabledViewportTurnsOff) {
  DlssgOptionsTable table{};
  uint32_t mode = 0;
  EXPECT_EQ(0u, Apply(table, &mode, Record(1, 0)).off_resume_pending);  // off while already off
  EXPECT_EQ(2u, Apply(table, &mode, Record(1, 2)).mode);
  // While a call turns a viewport on, the resolved mode is the one that call carries, not the
  // highest in the table: it goes from 2 to 1 although viewport 1 still has 2.
  EXPECT_EQ(1u, Apply(table, &mode, Record(2, 1)).mode);
  FrameGenerationModeResolution r = Apply(table, &mode, Record(1, 0));
  EXPECT_EQ(1u, r.mode) << "viewport 2 keeps Frame Generation on";
  EXPECT_EQ(0u, r.off_resume_pending);
  r = Apply(table, &mode, Record(2, 0));
  EXPECT_EQ(0u, r.mode);
  EXPECT_EQ(1u, r.off_resume_pending);
  // Pending marks the change from on to off, not the off state, so repeating the off call does not
  // raise it again.
  EXPECT_EQ(0u, Apply(table, &mode, Record(2, 0)).off_resume_pending);
}

TEST(DlssgOptionsTable, ChangesAndTheSeventeenthViewport) {
  DlssgOptionsTable table{};
  DlssgTopologyChange change{};
  EXPECT_TRUE(RecordDlssgOptionsIn(table, Record(5, 1), &change));
  EXPECT_EQ(0u, change.previous_valid);
  EXPECT_FALSE(RecordDlssgOptionsIn(table, Record(5, 1), &change)) << "identical options change nothing";
  // The unchanged call still reports the row it found, so the return value and not
  // `previous_valid` tells whether something changed.
  EXPECT_EQ(1u, change.previous_valid);
  EXPECT_TRUE(RecordDlssgOptionsIn(table, Record(5, 0), &change));
  // Three calls have been recorded for viewport 5 by now, two of which changed its row.
  EXPECT_EQ(3u, change.topology_sequence);
  // Viewports 100 to 114 are fifteen, which with viewport 5 makes sixteen. The null argument shows
  // that the change report is optional.
  for (uint32_t id = 100; id < 115; ++id) RecordDlssgOptionsIn(table, Record(id, 1), nullptr);
  // All 16 slots are taken (viewport 5 in slot 0); viewport 33 lands in slot 33 % 16 = 1.
  EXPECT_TRUE(RecordDlssgOptionsIn(table, Record(33, 1), &change));
  // The modulo applies only once the table is full. Viewport 100 was put in slot 1, the next free
  // one, although 100 % 16 is 4.
  EXPECT_EQ(1u, change.slot);
  // The displaced record is handed back as `previous`, so here it belongs to another viewport than
  // the one being recorded.
  EXPECT_EQ(100u, change.previous.viewport_id);
  EXPECT_EQ(5u, table.slots[0].record.viewport_id);
}

TEST(NativeFrameGenerationPresence, FirstMatchingRowWins) {
  struct Case {
    // A set of evidence bits. Cases with several bits test precedence: a colour tag together with
    // accepted options gives reason 3, not the 2 that accepted options give without the tag.
    uint32_t evidence;
    uint8_t presence, reason, exact, handoff, affected;
  } cases[] = {
      {0, kPresenceNone, 0, 0, 0, 0},
      {kEvidenceControlSurface, kPresencePipelineCapable, 1, 0, 0, 1},
      {kEvidenceOptionsAccepted | kEvidenceControlSurface, kPresencePipelineCapable, 2, 0, 0, 1},
      {kEvidenceColorTag | kEvidenceOptionsAccepted, kPresencePipelineCapable, 3, 1, 0, 1},
      {kEvidenceOffResumePending | kEvidenceColorTag, kPresencePipelineCapable, 4, 1, 0, 1},
      {kEvidenceModeOn, kPresenceNone, 0, 0, 0, 0},  // a mode without accepted options proves nothing
      {kEvidenceOptionsAccepted | kEvidenceModeOn | kEvidenceColorTag, kPresenceActive, 5, 1, 1, 1},
      {kEvidenceLiveFeature11, kPresenceActive, 6, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evidence);
    const NativeFrameGenerationPresence p = BuildNativeFrameGenerationPresence(c.evidence);
    EXPECT_EQ(c.presence, p.presence);
    EXPECT_EQ(c.reason, p.reason);
    // Colour identity protection follows from any presence at all, so it has no column of its own
    // in the table.
    EXPECT_EQ(c.presence != kPresenceNone, p.color_identity_protected != 0);
    EXPECT_EQ(c.exact, p.exact_application_frame_required);
    // An active presence does not imply a handoff: live feature 11 is active with 0 here, while
    // accepted options, mode on and a colour tag together give 1.
    EXPECT_EQ(c.handoff, p.active_color_handoff);
    EXPECT_EQ(c.affected, p.frame_generation_affected);
  }
  EXPECT_STREQ("registered-feature-11", NativeFrameGenerationReasonName(6));
  EXPECT_STREQ("unknown", NativeFrameGenerationReasonName(7));
}

// ---- tags ----

struct TagWorld {
  // The tags hold raw pointers into this vector, so its elements must not move. For the same
  // reason a TagWorld is passed by reference: the tags of a copy would still point into the
  // original.
  std::vector<Blob> resources;
  // Room for eight tags. Add does not check the count, so a test must not add a ninth.
  alignas(8) unsigned char tags[sl::kTagStride * 8] = {};
  uint32_t count = 0;
  // The reserved 16 exceed the eight possible tags, so emplace_back never reallocates and the
  // stored resource pointers stay good.
  TagWorld() { resources.reserve(16); }
  // A tag of `type`; `native` null gives a tag without a resource.
  void Add(uint32_t type, void* native, uint32_t lifecycle = 1, uint64_t tag_version = 1,
           uint64_t resource_version = 1, uint32_t state = 0x40) {
    // Tag layout as written below: identifier at 8, version at 24, resource pointer at 32, buffer
    // type at 40 and lifecycle at 44.
    unsigned char* t = tags + count * sl::kTagStride;
    std::memcpy(t + 8, &sl::kResourceTagType, 16);
    std::memcpy(t + 24, &tag_version, 8);
    // Stays null when there is no native object, which gives a tag that is well formed and typed
    // but names no resource.
    const void* resource = nullptr;
    if (native != nullptr) {
      resources.emplace_back(sl::kResourceType, resource_version);
      // The tag points to this resource structure, not to the native object, which is reached
      // through its pointer at 40; the state is at 64.
      resources.back().Put<void*>(40, native);
      resources.back().Put<uint32_t>(64, state);
      resource = resources.back().data();
    }
    // Copies the pointer itself as eight bytes, which presumes a 64-bit build.
    std::memcpy(t + 32, &resource, 8);
    std::memcpy(t + 40, &type, 4);
    std::memcpy(t + 44, &lifecycle, 4);
    ++count;
  }
};

// Makes distinct pointer values for comparison, such as 0x2000 for 2, with no object behind them;
// 0 gives null.
void* Native(uintptr_t n) { return reinterpret_cast<void*>(n * 0x1000); }

TEST(ColorTagClassification, Table) {
  const Blob vp = Viewport(7);
  struct Case {
    const char* name;
    void (*build)(TagWorld&);
    uint8_t valid;
    // 1 means a single resource was chosen, 0 that colour tags were seen but none has a resource,
    // and -1 that the tags are ambiguous or unreadable. When `valid` is 0 there was no colour tag
    // to judge.
    int32_t state;
    uintptr_t resource;
    uint32_t type;
  } cases[] = {
      {"HUD-less alone", [](TagWorld& w) { w.Add(0, Native(9)), w.Add(2, Native(1)); }, 1, 1, 1, 2},
      {"HUD-less wins over back buffer", [](TagWorld& w) { w.Add(53, Native(2)), w.Add(2, Native(1)); }, 1, 1, 1, 2},
      {"back buffer when HUD-less has no resource", [](TagWorld& w) { w.Add(2, nullptr), w.Add(53, Native(2)); }, 1,
       1, 2, 53},
      {"two HUD-less tags", [](TagWorld& w) { w.Add(2, Native(1)), w.Add(2, Native(3)); }, 1, -1, 0, 0},
      {"two back-buffer tags", [](TagWorld& w) { w.Add(53, Native(1)), w.Add(53, Native(3)); }, 1, -1, 0, 0},
      {"typed tags without resources", [](TagWorld& w) { w.Add(2, nullptr), w.Add(53, nullptr); }, 1, 0, 0, 0},
      {"tag version 0", [](TagWorld& w) { w.Add(2, Native(1)), w.Add(0, Native(9), 1, 0); }, 1, -1, 0, 0},
      {"resource version 0", [](TagWorld& w) { w.Add(2, Native(1), 1, 1, 0); }, 1, -1, 0, 0},
      {"only depth and motion", [](TagWorld& w) { w.Add(0, Native(9)), w.Add(1, Native(8)); }, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagWorld w;
    c.build(w);
    const ColorTagClassification r = ClassifyColorTags(vp.data(), w.tags, w.count, kTagApiSetTag);
    EXPECT_EQ(c.valid, r.valid);
    EXPECT_EQ(c.state, r.state);
    // The found resource is compared only in cases that name one; for 0 both sides become null.
    EXPECT_EQ(Native(c.resource), c.resource != 0 ? r.resource : Native(0));
    if (c.state == 1) {
      // Buffer type, resource state and viewport are checked only for a chosen resource. 0x40 is
      // the default state of Add and 7 is the viewport made above.
      EXPECT_EQ(c.type, r.buffer_type);
      EXPECT_EQ(0x40u, r.resource_state);
      EXPECT_EQ(7u, r.viewport_id);
    }
  }
  TagWorld w;
  w.Add(2, Native(1));
  // An empty or null tag array gives `valid` 0, as if no colour tag had been set, unlike an
  // excessive count, which gives state -1.
  EXPECT_EQ(0, ClassifyColorTags(vp.data(), w.tags, 0, kTagApiSetTag).valid);
  EXPECT_EQ(0, ClassifyColorTags(vp.data(), nullptr, 1, kTagApiSetTag).valid);
  // More than 256 tags are refused before any is read (the array holds only one).
  const ColorTagClassification big = ClassifyColorTags(vp.data(), w.tags, 257, kTagApiSetTagForFrame);
  EXPECT_EQ(-1, big.state);
  // The calling API is reported even for a refused call.
  EXPECT_EQ(kTagApiSetTagForFrame, big.api);
}

#if defined(_WIN32)
// 256 tags fill four pages exactly; a guard page follows. A 257th tag is refused before any tag
// is read, so the guard page stays armed.
TEST(ColorTagClassification, ACountAboveTheLimitReadsNothing) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // The guard page sits right after the last allowed tag only if pages have 4096 bytes and 256
  // strides come to 4 * 4096 = 16384.
  ASSERT_EQ(4096u, info.dwPageSize);
  auto* base = static_cast<unsigned char*>(VirtualAlloc(nullptr, 5 * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(nullptr, base);
  DWORD old = 0;
  // The first access to a guard page raises an exception and clears the guard flag. A stray read
  // is therefore still detectable afterwards, even if the reader swallowed the exception.
  ASSERT_TRUE(VirtualProtect(base + 4 * 4096, 4096, PAGE_READWRITE | PAGE_GUARD, &old));
  const uint64_t version = 1;
  // Fresh pages are zero-filled, so each tag has buffer type 0 and a null resource besides the
  // identifier and version set here.
  for (uint32_t i = 0; i < 256; ++i) {
    std::memcpy(base + i * sl::kTagStride + 8, &sl::kResourceTagType, 16);
    std::memcpy(base + i * sl::kTagStride + 24, &version, 8);
  }
  // The limit is inclusive: 256 tags are accepted for reading, and 257 are the first refused
  // count.
  EXPECT_EQ(0, ClassifyColorTags(nullptr, base, 256, kTagApiSetTag).valid) << "256 untyped tags are read";
  EXPECT_EQ(-1, ClassifyColorTags(nullptr, base, 257, kTagApiSetTag).state);
  EXPECT_EQ(1, CaptureGuideTagsFrom(nullptr, base, 257, kTagApiSetTag, 0, true).ambiguous);
  MEMORY_BASIC_INFORMATION mbi{};
  // VirtualQuery reports the protection without touching the page, so the check does not disarm
  // what it inspects.
  ASSERT_EQ(sizeof mbi, VirtualQuery(base + 4 * 4096, &mbi, sizeof mbi));
  EXPECT_NE(0u, mbi.Protect & PAGE_GUARD) << "nothing beyond the limit was read";
  VirtualFree(base, 0, MEM_RELEASE);
}
#endif

TEST(GuideTags, CaptureRulesAndVersionZero) {
  const Blob vp = Viewport(2);
  TagWorld w;
  w.Add(0, Native(1), sl::kLifecycleOnlyValidNow);
  // A colour tag between the two guide tags has to be skipped without ending the search, or the
  // motion tag after it would be missed.
  w.Add(2, Native(5));
  w.Add(1, Native(2), sl::kLifecycleValidUntilPresent);
  GuideTagSnapshot s = CaptureGuideTagsFrom(vp.data(), w.tags, w.count, kTagApiSetTag, 12, true);
  EXPECT_EQ(1, s.valid);
  EXPECT_EQ(0, s.ambiguous);
  EXPECT_EQ(Native(1), s.depth.resource);
  EXPECT_EQ(0u, s.depth.lifecycle);
  EXPECT_EQ(Native(2), s.motion.resource);
  EXPECT_EQ(12, s.display_epoch);
  // Same tags, same epoch; only the last argument differs, and it alone turns capturing off.
  EXPECT_EQ(0, CaptureGuideTagsFrom(vp.data(), w.tags, w.count, kTagApiSetTag, 12, false).valid)
      << "nothing is captured outside Auto placement or disarmed";

  TagWorld dup;
  dup.Add(0, Native(1));
  dup.Add(0, Native(3));
  s = CaptureGuideTagsFrom(vp.data(), dup.tags, dup.count, kTagApiSetTag, 1, true);
  EXPECT_EQ(1, s.ambiguous);
  EXPECT_EQ(1, s.depth.duplicate);

  TagWorld v0;
  // A motion tag of version 0 is not captured, yet the snapshot is valid and ambiguous. The tag is
  // thus not lost silently: a caller can tell it from a call with no guide tags.
  v0.Add(1, Native(2), 1, 0);
  s = CaptureGuideTagsFrom(vp.data(), v0.tags, v0.count, kTagApiSetTag, 1, true);
  EXPECT_EQ(1, s.valid);
  EXPECT_EQ(1, s.ambiguous);
  EXPECT_EQ(0, s.motion.captured);

  TagWorld unknown_lifecycle;
  unknown_lifecycle.Add(0, Native(1), 5);
  EXPECT_EQ(1, CaptureGuideTagsFrom(vp.data(), unknown_lifecycle.tags, 1, kTagApiSetTag, 1, true).ambiguous);

  // Stricter than the colour classification: a depth tag without a resource makes the snapshot
  // ambiguous, while colour tags without resources merely give state 0.
  TagWorld no_resource;
  no_resource.Add(0, nullptr);
  EXPECT_EQ(1, CaptureGuideTagsFrom(vp.data(), no_resource.tags, 1, kTagApiSetTag, 1, true).ambiguous);
}

GuideTagSnapshot Snapshot(uint32_t viewport, int64_t epoch, void* depth, uint32_t depth_lifecycle, void* motion,
                          uint32_t motion_lifecycle) {
  GuideTagSnapshot s{};
  s.valid = 1;
  s.viewport_id = viewport;
  s.display_epoch = epoch;
  // A null resource leaves the entry zeroed, so the lifecycle passed with it has no effect.
  if (depth != nullptr) s.depth = GuideTagEntry{1, 0, depth, depth_lifecycle};
  if (motion != nullptr) s.motion = GuideTagEntry{1, 0, motion, motion_lifecycle};
  return s;
}

TEST(PresentGuideTags, LifecyclesEpochsAndConflicts) {
  PresentGuideTagTable table{};
  PresentGuideTagCheck check{};
  void* depth = Native(1);
  void* motion = Native(2);
  EXPECT_TRUE(CheckPresentGuideTagsIn(table, depth, motion, 5, &check)) << "no tag speaks against the guide";
  // The check passes without a match: true means that no tag objects, while `valid` tells whether
  // a matching tag was found.
  EXPECT_EQ(0, check.valid);

  ASSERT_TRUE(PublishGuideTagSnapshotIn(table, Snapshot(1, 5, depth, sl::kLifecycleOnlyValidNow, motion, 1)));
  // One bad lifecycle is enough: motion has lifecycle 1, which is accepted further down, but depth
  // is valid only at the moment of tagging.
  EXPECT_FALSE(CheckPresentGuideTagsIn(table, depth, motion, 5, &check));
  EXPECT_EQ(1, check.rejected);
  EXPECT_EQ(0, check.depth_lifecycle);
  EXPECT_EQ(1, check.motion_lifecycle);
  EXPECT_TRUE(CheckPresentGuideTagsIn(table, depth, motion, 6, &check)) << "tags of an earlier epoch never match";

  // The same viewport and epoch replace the earlier row. If the rejected row stayed beside it, the
  // next check would still fail.
  ASSERT_TRUE(PublishGuideTagSnapshotIn(table, Snapshot(1, 5, depth, sl::kLifecycleValidUntilPresent, motion, 1)));
  EXPECT_TRUE(CheckPresentGuideTagsIn(table, depth, motion, 5, &check));
  EXPECT_EQ(1, check.valid);
  EXPECT_EQ(2u, check.sequence);

  // A valid-until-evaluate depth on the guide's depth is refused too.
  ASSERT_TRUE(PublishGuideTagSnapshotIn(table, Snapshot(1, 5, depth, sl::kLifecycleValidUntilEvaluate, nullptr, 0)));
  EXPECT_FALSE(CheckPresentGuideTagsIn(table, depth, motion, 5, &check));
  // A depth tag on another resource passes.
  EXPECT_TRUE(CheckPresentGuideTagsIn(table, Native(7), Native(8), 5, &check));

  // Two viewports both matching the guide: rejected.
  ASSERT_TRUE(PublishGuideTagSnapshotIn(table, Snapshot(1, 5, depth, 1, nullptr, 0)));
  // Viewport 1 matches by depth and viewport 2 by motion, each with an acceptable lifecycle. The
  // rejection comes from having two matching rows, since the check cannot tell which viewport the
  // guide belongs to.
  ASSERT_TRUE(PublishGuideTagSnapshotIn(table, Snapshot(2, 5, nullptr, 0, motion, 1)));
  EXPECT_FALSE(CheckPresentGuideTagsIn(table, depth, motion, 5, &check));
  EXPECT_EQ(0, check.valid);

  // A later epoch empties the rows of the earlier one; an ambiguous match is rejected.
  GuideTagSnapshot ambiguous = Snapshot(3, 6, depth, 1, nullptr, 0);
  ambiguous.ambiguous = 1;
  ASSERT_TRUE(PublishGuideTagSnapshotIn(table, ambiguous));
  EXPECT_EQ(0, table.rows[1].valid);
  EXPECT_FALSE(CheckPresentGuideTagsIn(table, depth, nullptr, 6, &check));

  // A full table drops the snapshot.
  PresentGuideTagTable full{};
  // Distinct viewports in one epoch, so no publish replaces a row or clears older ones and every
  // entry ends up used.
  for (uint32_t v = 0; v < kPresentGuideTagEntries; ++v) PublishGuideTagSnapshotIn(full, Snapshot(v, 1, depth, 1, nullptr, 0));
  EXPECT_FALSE(PublishGuideTagSnapshotIn(full, Snapshot(99, 1, depth, 1, nullptr, 0)));
}

// ---- DLSS-G frames ----

// A parameter object answering from typed maps; a getter of another type fails.
class Params : public NVSDK_NGX_Parameter {
 public:
  // Tests fill these public maps directly. The map a key is put in decides which getter finds it,
  // so a test can choose the type under which a value is offered.
  std::map<std::string, unsigned long long> u64;
  std::map<std::string, unsigned int> u32;
  std::map<std::string, int> i32;
  std::map<std::string, void*> pointers;
  std::map<std::string, ID3D12Resource*> resources;

  // The setters discard their arguments; a value written through the interface would not be found
  // by the getters.
  void SetVoidPointer(const char*, void*) override {}
  void SetD3d12Resource(const char*, ID3D12Resource*) override {}
  void SetD3d11Resource(const char*, ID3D11Resource*) override {}
  void SetI(const char*, int) override {}
  void SetUI(const char*, unsigned int) override {}
  void SetD(const char*, double) override {}
  void SetF(const char*, float) override {}
  void SetULL(const char*, unsigned long long) override {}
  NVSDK_NGX_Result GetVoidPointer(const char* n, void** v) const override { return Find(pointers, n, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* n, ID3D12Resource** v) const override { return Find(resources, n, v); }
  // This getter and those for double and float have no map behind them and fail for every key.
  NVSDK_NGX_Result GetD3d11Resource(const char*, ID3D11Resource**) const override { return kFail; }
  NVSDK_NGX_Result GetI(const char* n, int* v) const override { return Find(i32, n, v); }
  NVSDK_NGX_Result GetUI(const char* n, unsigned int* v) const override { return Find(u32, n, v); }
  NVSDK_NGX_Result GetD(const char*, double*) const override { return kFail; }
  NVSDK_NGX_Result GetF(const char*, float*) const override { return kFail; }
  NVSDK_NGX_Result GetULL(const char* n, unsigned long long* v) const override { return Find(u64, n, v); }
  void Reset() override {}

 private:
  static constexpr NVSDK_NGX_Result kFail = static_cast<NVSDK_NGX_Result>(0xBAD00000);
  template <typename M, typename T>
  static NVSDK_NGX_Result Find(const M& m, const char* n, T* v) {
    auto it = m.find(n);
    // On failure `*v` is left as it was, so a reader has to go by the result and not by the output
    // value.
    if (it == m.end()) return kFail;
    *v = it->second;
    return NVSDK_NGX_Result_Success;
  }
};

TEST(DlssgSubrect, AbsentCases) {
  Params p;
  // Writes all four keys as 64-bit values, so each case starts from a complete rectangle and
  // spoils one part of it.
  auto set = [&p](uint64_t x, uint64_t y, uint64_t w, uint64_t h) {
    p.u64["X"] = x, p.u64["Y"] = y, p.u64["W"] = w, p.u64["H"] = h;
  };
  uint32_t x = 0, y = 0, w = 0, h = 0;
  set(1, 2, 3, 4);
  EXPECT_TRUE(ReadDlssgSubrect(&p, "X", "Y", "W", "H", &x, &y, &w, &h));
  EXPECT_EQ(4u, h);
  set(1, 2, 0, 4);
  EXPECT_FALSE(ReadDlssgSubrect(&p, "X", "Y", "W", "H", &x, &y, &w, &h)) << "width 0";
  set(0x100000000ull, 2, 3, 4);
  EXPECT_FALSE(ReadDlssgSubrect(&p, "X", "Y", "W", "H", &x, &y, &w, &h)) << "a base above 32 bits";
  set(1, 2, 3, 4);
  // Removed from the 64-bit map only. The signed values put in below are then reached because the
  // wider getter no longer finds the key.
  p.u64.erase("Y");
  EXPECT_FALSE(ReadDlssgSubrect(&p, "X", "Y", "W", "H", &x, &y, &w, &h)) << "a missing key";
  p.i32["Y"] = 5;
  EXPECT_TRUE(ReadDlssgSubrect(&p, "X", "Y", "W", "H", &x, &y, &w, &h)) << "a non-negative signed value";
  p.i32["Y"] = -5;
  EXPECT_FALSE(ReadDlssgSubrect(&p, "X", "Y", "W", "H", &x, &y, &w, &h)) << "a negative signed value";
}

TEST(DlssgFrameParameters, ReadsKeysAndSkipsResourcesOfGeneratedPositions) {
  Params p;
  p.u64["DLSSG.BackbufferFrameID"] = 0x123456789ull;
  p.u64["DLSSG.MultiFrameCount"] = 0x100000000ull;  // a 64-bit reading above 32 bits: present as 0
  p.u32["DLSSG.MultiFrameIndex"] = 1;
  // One resource is offered through the D3D12 getter and the other as a plain pointer; both ways
  // have to be read.
  p.resources["DLSSG.Backbuffer"] = reinterpret_cast<ID3D12Resource*>(Native(1));
  p.pointers["DLSSG.HUDLess"] = Native(2);
  // Only the HUD-less rectangle gets its four keys, so the back buffer's has to come out as
  // absent.
  for (const char* k : {"DLSSG.HUDLessSubrectBaseX", "DLSSG.HUDLessSubrectBaseY"}) p.u32[k] = 3;
  for (const char* k : {"DLSSG.HUDLessSubrectWidth", "DLSSG.HUDLessSubrectHeight"}) p.u32[k] = 64;
  DlssgFrameParameters r{};
  ReadDlssgFrameParameters(&p, &r);
  // The frame id keeps all its bits above 32, unlike the count, which reads as 0 when it does not
  // fit.
  EXPECT_EQ(0x123456789ull, r.frame_id);
  EXPECT_EQ(1, r.has_count);
  EXPECT_EQ(0u, r.count);
  EXPECT_EQ(Native(1), r.backbuffer);
  EXPECT_EQ(Native(2), r.hudless);
  EXPECT_EQ(1, r.hudless_rect.present);
  EXPECT_EQ(64u, r.hudless_rect.width);
  EXPECT_EQ(0, r.backbuffer_rect.present);
  // Index 1 was the application's own frame and 2 is a generated one. The keys are still there and
  // `r` still held the pointers, so null also proves that a new reading clears the old one.
  p.u32["DLSSG.MultiFrameIndex"] = 2;
  ReadDlssgFrameParameters(&p, &r);
  EXPECT_EQ(nullptr, r.backbuffer) << "resources are read only at the application position";
  ReadDlssgFrameParameters(nullptr, &r);
  EXPECT_EQ(0, r.has_frame_id);
}

// A negative argument stands for an absent key: its flag and its value both stay 0.
DlssgFrameParameters Reading(int64_t id, int64_t index, int64_t count) {
  DlssgFrameParameters r{};
  if (id >= 0) r.has_frame_id = 1, r.frame_id = static_cast<uint64_t>(id);
  if (index >= 0) r.has_index = 1, r.index = static_cast<uint32_t>(index);
  if (count >= 0) r.has_count = 1, r.count = static_cast<uint32_t>(count);
  return r;
}

TEST(DlssgFrameClassification, SequenceTable) {
  // One handle's evaluates in order (-1: key absent).
  struct Step {
    int64_t id, index, count;
    uint8_t kind;
    // The number of application frames counted so far. Orphan, invalid and repeated steps report
    // it without raising it.
    uint64_t logical;
  } steps[] = {
      {10, 2, 3, kFrameKindOrphanContinuation, 0},      // a generated position before any application frame
      {10, 1, 3, kFrameKindApplication, 1},
      {10, 2, 3, kFrameKindGeneratedContinuation, 1},
      {10, 3, 3, kFrameKindGeneratedContinuation, 1},
      {10, 1, 3, kFrameKindRepeatedApplication, 1},     // the same application frame again
      {11, 2, 3, kFrameKindOrphanContinuation, 1},      // another frame id at a generated position
      {10, 2, 4, kFrameKindOrphanContinuation, 1},      // another count
      {11, 3, 2, kFrameKindInvalid, 1},                 // index above count
      {11, 0, 2, kFrameKindInvalid, 1},
      {11, 1, 0, kFrameKindInvalid, 1},
      {11, -1, -1, kFrameKindApplication, 2},
      {-1, 1, -1, kFrameKindApplication, 3},            // without a frame id: always a new frame
      {-1, 1, -1, kFrameKindApplication, 4},
      {-1, 2, -1, kFrameKindGeneratedContinuation, 4},
  };
  // One sequence runs through all steps, so each row depends on those before it and the order must
  // be kept. For example {10, 2, 3} is an orphan as the first step but a continuation after {10,
  // 1, 3}.
  DlssgFrameSequence sequence{};
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    DlssgFrameClassification c{};
    ClassifyDlssgFrame(&c, &sequence, Reading(s.id, s.index, s.count));
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.logical, c.logical_frame);
    // A repeated application frame is not new: the flag is set only in the steps that raise the
    // counter.
    EXPECT_EQ(s.kind == kFrameKindApplication ? 1 : 0, c.new_application);
  }
  // The counter wraps past 0 to 1.
  DlssgFrameSequence wrapping{};
  // Adding one to the highest value gives 0, which is skipped because 0 is what the first step
  // reports before any application frame.
  wrapping.application_frames = ~0ull;
  DlssgFrameClassification c{};
  ClassifyDlssgFrame(&c, &wrapping, Reading(-1, -1, -1));
  EXPECT_EQ(1u, c.logical_frame);
  EXPECT_STREQ("orphan-continuation", FrameGenerationFrameKindName(4));
  EXPECT_STREQ("invalid", FrameGenerationFrameKindName(0));
}

}  // namespace
