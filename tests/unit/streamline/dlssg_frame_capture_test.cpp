// The DLSS-G frame capture over the Frame Generation handle table: a handle registered for the
// slot is classified against its own sequence; a handle the slot does not hold is invalid and
// counted as such; a slot of 8 or more, or no handle, classifies nothing and publishes nothing.
#include <windows.h>
#include <gtest/gtest.h>

#include "control/streamline/streamline.h"
#include "ngx/parameter_map.h"
#include "ngx/thunks/frame_generation_handles.h"

namespace {

using namespace qvn;

// Runs one ordered table of cases through CaptureDlssgFrameParameters, using the process-wide
// handle table and statistics. Each case passes a frame id through the NGX parameter map, then
// checks the returned classification, its copy in the out argument, and the change between two
// counter snapshots taken around the call. The order matters because the second case repeats the
// frame id of the first, while the others each get a new one.
struct Counters {
  uint64_t readings, application, generated, repeated, invalid, frame_id;
  static Counters Now() {
    const DlssgCaptureStatisticsRecord& s = DlssgCaptureStatistics;
    return {s.readings.load(), s.application.load(),  s.generated_continuation.load(),
            s.repeated_application.load(), s.invalid_or_orphan.load(), s.last_frame_id.load()};
  }
};

TEST(DlssgFrameCapture, OnlyTheSlotsRegisteredHandleIsClassified) {
  constexpr size_t kSlot = 2;
  constexpr size_t kEntry = 5;
  const NVSDK_NGX_Handle registered{501};
  const NVSDK_NGX_Handle unknown{502};
  // A fresh sequence makes the first case logical frame 1; a remembered frame could change both
  // its kind and its number.
  FrameGenerationHandles.sequences[kSlot][kEntry] = DlssgFrameSequence{};
  FrameGenerationHandles.handles[kSlot][kEntry].store(&registered);
  NgxParameterMap params;
  params.SetULL("DLSSG.MultiFrameIndex", 1);
  params.SetULL("DLSSG.MultiFrameCount", 2);

  struct Case {
    const char* what;
    size_t slot;
    const NVSDK_NGX_Handle* handle;
    uint8_t kind;
    uint64_t logical;
    // Separates the two sorts of invalid result: an unknown handle still moves the counters, while
    // a slot of 8 or more, or no handle, leaves them alone.
    bool published;
  } cases[] = {
      {"the registered handle", kSlot, &registered, kFrameKindApplication, 1, true},
      {"the same frame again", kSlot, &registered, kFrameKindRepeatedApplication, 1, true},
      {"a handle the slot does not hold", kSlot, &unknown, kFrameKindInvalid, 0, true},
      {"the handle through another slot", kSlot + 1, &registered, kFrameKindInvalid, 0, true},
      {"slot 8", 8, &registered, kFrameKindInvalid, 0, false},
      {"a slot far above", 1000, &registered, kFrameKindInvalid, 0, false},
      {"no handle", kSlot, nullptr, kFrameKindInvalid, 0, false},
  };
  uint64_t frame_id = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ids run 7001, 7001, 7002 and so on up to 7006, so only the second case sees a frame id
    // again.
    if (c.kind != kFrameKindRepeatedApplication) ++frame_id;
    params.SetULL("DLSSG.BackbufferFrameID", frame_id);
    const Counters before = Counters::Now();
    DlssgFrameParameters reading{};
    DlssgFrameClassification out{};
    const DlssgFrameClassification result = CaptureDlssgFrameParameters(&out, c.slot, c.handle, &params, &reading);
    EXPECT_EQ(c.kind, result.kind);
    EXPECT_EQ(c.logical, result.logical_frame);
    EXPECT_EQ(result.kind, out.kind);
    EXPECT_EQ(frame_id, reading.frame_id) << "the reading is made in every case";
    const Counters after = Counters::Now();
    EXPECT_EQ(before.readings + (c.published ? 1 : 0), after.readings);
    // Without publication the last frame id must stay at the previous case's value, although the
    // reading itself holds the new id.
    EXPECT_EQ(c.published ? frame_id : before.frame_id, after.frame_id);
    EXPECT_EQ(before.application + (c.published && c.kind == kFrameKindApplication ? 1 : 0), after.application);
    EXPECT_EQ(before.repeated + (c.published && c.kind == kFrameKindRepeatedApplication ? 1 : 0), after.repeated);
    EXPECT_EQ(before.invalid + (c.published && c.kind == kFrameKindInvalid ? 1 : 0), after.invalid);
  }
  // The table outlives this test but holds the address of a local, so the entry is cleared before
  // that local goes out of scope.
  FrameGenerationHandles.handles[kSlot][kEntry].store(nullptr);
}

}  // namespace
