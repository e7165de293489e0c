// The Streamline observers on installed detours, against the fake Streamline of the newer SDK line
// (its interposer exports slSetTagForFrame too): the game's calls reach the genuine functions with
// their arguments, results and last-error values; what is published after success; bad pointers;
// overlapping setter calls; an exception from Streamline passing through the tag observer.
#include <windows.h>
#include <unknwn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "control/streamline/streamline.h"
#include "intercept/hook_mode.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/thunks/gpu_lock.h"
#include "platform/seh/seh_support.h"
#include "platform/streamline_abi.h"
#include "tests/unit/streamline/streamline_standins.h"
#include "tests/unit/support/log_capture.h"
#include "testbed/fake_streamline/fake_streamline_control.h"

namespace {

using namespace qvn;
using qvnfake::FakeDlssgRecord;
using qvnfake::FakeInterposerRecord;

// Calls the detoured Streamline functions as a game with cached pointers would, and compares what
// the fake recorded with what the observers published. One World loads the fake modules and
// installs the hooks on first use, and the fixture then resets the fake's records before each
// test. The program's own state is not reset there, so tests take differences or set their own
// starting point. Blob and TagArray build the Streamline structures byte by byte for these calls.
size_t CountLog(const char* text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

// The two record pointers refer to memory inside the loaded fake modules, so they stay usable only
// while those modules stay loaded; nothing here frees them.
struct World {
  HMODULE interposer = nullptr;
  FakeDlssgRecord* dlssg = nullptr;
  FakeInterposerRecord* sl = nullptr;
  sl::PFN_slDLSSGSetOptions setter = nullptr;  // the game's cached pointers, now detoured
  sl::PFN_slDLSSGGetState getter = nullptr;
  sl::PFN_slSetTag set_tag = nullptr;
  sl::PFN_slSetTagForFrame set_tag_for_frame = nullptr;
};

// The function-local static runs the setup once, on the first call, and every later caller shares
// the same modules and detours.
World& TheWorld() {
  static World w = [] {
    World world;
    // Loaded ahead of the plug-in because a DLSS-G module without this sibling is refused as a
    // detour target.
    qvnsl::LoadFake(L"streamline-frame\\sl.common.dll");
    HMODULE plugin = qvnsl::LoadFake(L"streamline-frame\\sl.dlss_g.dll");
    world.interposer = qvnsl::LoadFake(L"streamline-frame\\sl.interposer.dll");
    world.dlssg = qvnsl::FakeRecord<FakeDlssgRecord>(plugin);
    world.sl = qvnsl::FakeRecord<FakeInterposerRecord>(world.interposer);
    using Resolve = void* (*)(const char*);
    // The setter and getter are looked up through the plug-in's own resolver, whereas the tag
    // functions further down are plain exports of the interposer.
    auto resolve = reinterpret_cast<Resolve>(reinterpret_cast<void*>(GetProcAddress(plugin, "slGetPluginFunction")));
    world.setter = reinterpret_cast<sl::PFN_slDLSSGSetOptions>(resolve("slDLSSGSetOptions"));
    world.getter = reinterpret_cast<sl::PFN_slDLSSGGetState>(resolve("slDLSSGGetState"));
    world.set_tag = reinterpret_cast<sl::PFN_slSetTag>(reinterpret_cast<void*>(GetProcAddress(world.interposer, "slSetTag")));
    world.set_tag_for_frame = reinterpret_cast<sl::PFN_slSetTagForFrame>(
        reinterpret_cast<void*>(GetProcAddress(world.interposer, "slSetTagForFrame")));
    // Mode and state must be set before the install calls: AUTO only reports the control surface,
    // and a state other than claiming or armed installs nothing.
    LatchedHookMode.store(static_cast<int32_t>(HookMode::FULL));
    SetInterceptionState(InterceptionState::CLAIMING);
    InstallDlssgObservers();
    // The first pass installs the resolver and the setter; the getter is detoured only by a pass
    // that finds the resolver already installed.
    InstallDlssgObservers();
    InstallResourceTagHandoff();
    return world;
  }();
  return w;
}

class StreamlineObservers : public ::testing::Test {
 protected:
  // Each target must be in install state 2, the frame tag included, or the test body does not run.
  // Assigning fresh records then clears the fake's call counts, results and callbacks, which is
  // why tests can expect absolute values such as one set call.
  void SetUp() override {
    World& w = TheWorld();
    ASSERT_NE(nullptr, w.dlssg);
    ASSERT_NE(nullptr, w.set_tag_for_frame);
    for (int t = 0; t < kSlTargetCount; ++t) {
      ASSERT_EQ(2u, StreamlineObserverTargets.functions[t].install_state.load()) << t;
    }
    *w.dlssg = FakeDlssgRecord{};
    *w.sl = FakeInterposerRecord{};
  }
};

// A zeroed structure with the common header filled in: the 16-byte type at offset 8 and the
// version at 24. Fields of the particular structure start at 32, and whatever is not put there
// reads as zero.
struct Blob {
  alignas(8) unsigned char bytes[160] = {};
  Blob(const sl::StructType& type, uint64_t version) {
    std::memcpy(bytes + 8, &type, 16);
    std::memcpy(bytes + 24, &version, 8);
  }
  // Copies the value in at a byte offset without a bounds check, so offset plus size must stay
  // within 160. Callers name T explicitly to fix the width of the field.
  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
  }
  const void* data() const { return bytes; }
  void* data() { return bytes; }
};
Blob Viewport(uint32_t id) {
  Blob b(sl::kViewportHandleType, 1);
  b.Put<uint32_t>(32, id);
  return b;
}
// Mode sits at offset 32 and the generated frame count at 36. Options(1, 2) is therefore enabled
// with two generated frames, and Options(0) is Off.
Blob Options(uint32_t mode, uint32_t frames = 1) {
  Blob b(sl::kDlssgOptionsType, 3);
  b.Put<uint32_t>(32, mode);
  b.Put<uint32_t>(36, frames);
  return b;
}

// Lies in the lowest page, which Windows keeps unmapped, so reading it faults; being non-null, it
// also gets past a plain null check.
void* const kBadPointer = reinterpret_cast<void*>(uintptr_t{0x10});

TEST_F(StreamlineObservers, SetOptionsReachesTheGenuineSetterAndPublishesOnlyAfterSuccess) {
  World& w = TheWorld();
  Blob vp = Viewport(3);
  Blob on = Options(1, 2);
  w.dlssg->set_last_error = 1234;
  // Differs from the 1234 the fake sets, so finding 1234 afterwards shows that the genuine
  // setter's last error came back through the observer.
  SetLastError(5);
  EXPECT_EQ(0, w.setter(vp.data(), on.data()));
  EXPECT_EQ(1234u, GetLastError());
  EXPECT_EQ(1u, w.dlssg->set_calls);
  EXPECT_EQ(vp.data(), w.dlssg->last_viewport);
  EXPECT_EQ(on.data(), w.dlssg->last_options);
  EXPECT_EQ(3u, DlssgOptionsState.last_viewport.load());
  EXPECT_EQ(2u, DlssgOptionsState.last_generated_frames.load());
  EXPECT_EQ(1u, DlssgOptionsState.frame_generation_mode.load());
  const NativeFrameGenerationPresence p = ReportNativeFrameGenerationPresence(true);
  EXPECT_EQ(kPresenceActive, p.presence);
  EXPECT_EQ(5u, p.reason);

  // A failing call records nothing, returns the game's result and logs identical repeats once.
  Blob vp9 = Viewport(9);
  // Viewport 9 and mode 0 both differ from the published 3 and 1, so anything recorded from the
  // failing calls would show.
  Blob off = Options(0);
  w.dlssg->set_result = 19;
  // The captured log may already hold this line, so the count is taken first and must grow by one
  // over two calls. Result 19 is printed as 0x00000013.
  const size_t failures = CountLog("Streamline Frame Generation option change failed: result=0x00000013");
  EXPECT_EQ(19, w.setter(vp9.data(), off.data()));
  EXPECT_EQ(19, w.setter(vp9.data(), off.data()));
  EXPECT_EQ(1234u, GetLastError());
  EXPECT_EQ(3u, DlssgOptionsState.last_viewport.load());
  EXPECT_EQ(1u, DlssgOptionsState.frame_generation_mode.load());
  EXPECT_EQ(failures + 1, CountLog("Streamline Frame Generation option change failed: result=0x00000013"));

  // Off on the last enabled viewport: Off resume pending; the same Off again keeps it pending.
  w.dlssg->set_result = 0;
  // Cleared first so that the 1 read below can come only from this Off call. Viewport 3 was the
  // last one enabled, by the first call of this test.
  FrameGenerationOffResumePending.store(0);
  EXPECT_EQ(0, w.setter(vp.data(), off.data()));
  EXPECT_EQ(0u, DlssgOptionsState.frame_generation_mode.load());
  EXPECT_EQ(1u, FrameGenerationOffResumePending.load());
  // Mode is already 0 at this point, so this covers an Off that changes nothing and must not
  // cancel the pending resume.
  EXPECT_EQ(0, w.setter(vp.data(), off.data()));
  EXPECT_EQ(1u, FrameGenerationOffResumePending.load());
  FrameGenerationOffResumePending.store(0);
}

TEST_F(StreamlineObservers, BadPointersReachTheGenuineFunctionsUntouched) {
  World& w = TheWorld();
  Blob vp = Viewport(1);
  w.dlssg->set_result = 0;
  w.dlssg->set_last_error = 31;
  // The genuine call succeeds, so it is counted even though its options cannot be read; the
  // counter runs across tests, hence the difference.
  const uint32_t accepted_calls = DlssgOptionsState.set_calls.load();
  EXPECT_EQ(0, w.setter(kBadPointer, kBadPointer));
  EXPECT_EQ(31u, GetLastError());
  EXPECT_EQ(kBadPointer, w.dlssg->last_options);
  EXPECT_EQ(kBadPointer, w.dlssg->last_viewport);
  EXPECT_EQ(accepted_calls + 1, DlssgOptionsState.set_calls.load());
  EXPECT_EQ(0u, DlssgOptionsState.options_accepted.load()) << "an unreadable structure is not recognised";

  w.dlssg->get_result = 2;  // the fake writes nothing into a state it refuses
  w.dlssg->get_last_error = 32;
  EXPECT_EQ(2, w.getter(vp.data(), kBadPointer, kBadPointer));
  EXPECT_EQ(32u, GetLastError());
  EXPECT_EQ(kBadPointer, w.dlssg->last_state);

  w.sl->tag_result = 0;
  w.sl->tag_last_error = 33;
  EXPECT_EQ(0, w.set_tag(kBadPointer, kBadPointer, 3, kBadPointer));
  EXPECT_EQ(33u, GetLastError());
  EXPECT_EQ(kBadPointer, w.sl->last_tags);
  EXPECT_EQ(3u, w.sl->last_tag_count);
  // The call succeeded but its tags could not be read, so the handoff goes to -1 rather than
  // keeping an earlier colour tag.
  EXPECT_EQ(-1, ColorTagHandoffState()) << "unreadable tags are ambiguous";
  EXPECT_EQ(0, w.set_tag(vp.data(), kBadPointer, 300, nullptr)) << "a count above 256 is refused unread";
  // One call with the bad viewport and one with 300 tags: both reached the genuine function,
  // counted from the fixture's reset.
  EXPECT_EQ(1u + 1u, w.sl->tag_calls);
}

TEST_F(StreamlineObservers, OverlappingSetterCallsPublishOnlyTheLaterOne) {
  World& w = TheWorld();
  // Static so that the lambda below can use them without captures. Both events are manual-reset
  // and stay signalled once set, hence the resets before use.
  static HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static std::atomic<DWORD> first_thread{0};
  ResetEvent(inside);
  ResetEvent(release);
  // Runs inside the genuine setter. Only the first thread waits here; if the second call waited
  // too, the main thread would never get to signal release.
  w.dlssg->inside_set = [](const void*, const void*) {
    if (GetCurrentThreadId() != first_thread) return;
    SetEvent(inside);
    WaitForSingleObject(release, INFINITE);
  };
  Blob vp_first = Viewport(11);
  Blob vp_second = Viewport(12);
  Blob on = Options(0);  // Off, so that no other test sees these viewports enabled
  std::thread first([&] {
    first_thread = GetCurrentThreadId();
    w.setter(vp_first.data(), on.data());
  });
  // Holds the main thread until the first call is inside the genuine setter, which guarantees that
  // the two calls overlap.
  while (first_thread == 0 || WaitForSingleObject(inside, 50) != WAIT_OBJECT_0) {
  }
  // Starts after the call for viewport 11 and finishes before it. When that older call returns, it
  // must not replace 12 with 11.
  EXPECT_EQ(0, w.setter(vp_second.data(), on.data()));
  EXPECT_EQ(12u, DlssgOptionsState.last_viewport.load());
  SetEvent(release);
  // The join comes before the last check so that the first call has finished its observer work,
  // and before the blobs it uses go out of scope.
  first.join();
  EXPECT_EQ(12u, DlssgOptionsState.last_viewport.load()) << "the earlier, overlapped call publishes nothing";
  first_thread = 0;
  w.dlssg->inside_set = nullptr;
}

TEST_F(StreamlineObservers, GetStateIsParsedAfterTheGenuineCall) {
  World& w = TheWorld();
  Blob vp = Viewport(4);
  Blob state(sl::kDlssgStateType, 1);
  w.dlssg->frames_presented = 2;
  w.dlssg->status = 0;
  const DlssgStateStatisticsSnapshot before = ReadDlssgStateStatistics();
  EXPECT_EQ(0, w.getter(vp.data(), state.data(), nullptr));
  EXPECT_EQ(0, w.getter(vp.data(), state.data(), nullptr));
  const DlssgStateStatisticsSnapshot after = ReadDlssgStateStatistics();
  // The call count is process-wide and compared as a difference. The series figures are absolute:
  // two queries with two presented frames each give a total of 4, and both count as two or more.
  EXPECT_EQ(before.get_calls + 2, after.get_calls);
  EXPECT_EQ(2u, after.last.frames_presented) << "written by the genuine getter, read after it";
  EXPECT_EQ(2u, after.series.queries);
  EXPECT_EQ(4u, after.series.presented_total);
  EXPECT_EQ(2u, after.series.two_plus_count);
}

// Room for four tags, each pointing at its own element of resources. Those addresses are stored in
// the tag bytes, so the object must not be copied or moved once Add has been called.
struct TagArray {
  alignas(8) unsigned char tags[sl::kTagStride * 4] = {};
  Blob resources[4] = {Blob(sl::kResourceType, 1), Blob(sl::kResourceType, 1), Blob(sl::kResourceType, 1),
                       Blob(sl::kResourceType, 1)};
  uint32_t count = 0;
  // Writes the header, then the resource address at 32, the buffer type at 40 and the lifecycle at
  // 44 of the next tag; the native pointer goes at 40 of the resource. There is no check against a
  // fifth tag.
  void Add(uint32_t type, void* native, uint32_t lifecycle) {
    unsigned char* t = tags + count * sl::kTagStride;
    const uint64_t version = 1;
    std::memcpy(t + 8, &sl::kResourceTagType, 16);
    std::memcpy(t + 24, &version, 8);
    resources[count].Put<void*>(40, native);
    const void* r = resources[count].data();
    std::memcpy(t + 32, &r, 8);
    std::memcpy(t + 40, &type, 4);
    std::memcpy(t + 44, &lifecycle, 4);
    ++count;
  }
};

TEST_F(StreamlineObservers, TagsArePublishedOnlyAfterStreamlineAcceptedThem) {
  World& w = TheWorld();
  Blob vp = Viewport(6);
  void* hudless = reinterpret_cast<void*>(uintptr_t{0x7000});
  void* depth = reinterpret_cast<void*>(uintptr_t{0x8000});
  TagArray tags;
  tags.Add(sl::kBufferTypeHudLessColor, hudless, 1);
  tags.Add(sl::kBufferTypeDepth, depth, sl::kLifecycleOnlyValidNow);
  // Starts the guide table empty, so the validation after the failing call would refuse this depth
  // only if that call had published it.
  ClearPresentGuideTagTable();

  w.sl->tag_result = 18;
  const uint64_t generation = ColorTagHandoffGeneration();
  EXPECT_EQ(18, w.set_tag(vp.data(), tags.tags, tags.count, nullptr));
  EXPECT_EQ(generation, ColorTagHandoffGeneration()) << "a failing call publishes nothing";
  PresentGuideTagCheck check{};
  EXPECT_TRUE(ValidatePresentGuideTags(depth, nullptr, DisplayEpoch.load(), &check));

  w.sl->tag_result = 0;
  int frame_token = 0;
  void* command_list = reinterpret_cast<void*>(uintptr_t{0x9000});
  // The same tags now go through the per-frame entry point and succeed, which shows that both
  // tagging functions feed one handoff.
  EXPECT_EQ(0, w.set_tag_for_frame(&frame_token, vp.data(), tags.tags, tags.count, command_list));
  EXPECT_EQ(&frame_token, w.sl->last_frame);
  EXPECT_EQ(command_list, w.sl->last_command_buffer);
  EXPECT_EQ(1u, w.sl->frame_tag_calls);
  // The handoff is read only between taking and freeing the busy flag; a read that kept the flag
  // would stand in the way of the next taker.
  ASSERT_TRUE(TryTakeColorTagBusy());
  ColorTagReading reading{};
  EXPECT_TRUE(ReadColorTagHandoff(&reading));
  FreeColorTagBusy();
  EXPECT_EQ(hudless, reading.resource);
  EXPECT_EQ(DisplayEpoch.load(), reading.display_epoch);
  EXPECT_EQ(6u, reading.viewport_id);
  EXPECT_FALSE(ValidatePresentGuideTags(depth, nullptr, DisplayEpoch.load(), &check))
      << "a depth Streamline holds only now may not be reused at Present";
  EXPECT_EQ(0, check.depth_lifecycle);

  // Outside Auto placement no guide tags are captured; the colour handoff is still kept.
  ClearPresentGuideTagTable();
  // Mode 0 applies to one call only and is put back to 2 straight after it, because the setting is
  // shared with the other tests.
  qvnsl::PlacementMode.store(0);
  const uint64_t before = ColorTagHandoffGeneration();
  EXPECT_EQ(0, w.set_tag(vp.data(), tags.tags, tags.count, nullptr));
  qvnsl::PlacementMode.store(2);
  // The generation rises by one for the accepted call, although no guide tags were captured from
  // it.
  EXPECT_EQ(before + 1, ColorTagHandoffGeneration());
  // The same depth was refused above while its tag was in the table. It passes now with valid at
  // 0, so the tag was not captured.
  EXPECT_TRUE(ValidatePresentGuideTags(depth, nullptr, DisplayEpoch.load(), &check));
  EXPECT_EQ(0, check.valid);
}

// Two HUD-less tags in one call are ambiguous: one log line however often they come, and the next
// call with a single tag publishes it again.
TEST_F(StreamlineObservers, AmbiguousColourTagsLogOnceAndASingleTagPublishesAgain) {
  World& w = TheWorld();
  Blob vp = Viewport(4);
  void* first = reinterpret_cast<void*>(uintptr_t{0xA000});
  void* second = reinterpret_cast<void*>(uintptr_t{0xB000});
  TagArray single;
  single.Add(sl::kBufferTypeHudLessColor, first, sl::kLifecycleValidUntilPresent);
  TagArray both;
  both.Add(sl::kBufferTypeHudLessColor, first, sl::kLifecycleValidUntilPresent);
  both.Add(sl::kBufferTypeHudLessColor, second, sl::kLifecycleValidUntilPresent);
  // An earlier test may have left the handoff at -1. Starting from 1 makes the first ambiguous
  // call below a change of state.
  ASSERT_EQ(0, w.set_tag(vp.data(), single.tags, single.count, nullptr));
  ASSERT_EQ(1, ColorTagHandoffState());

  // Emptying the log lets the test expect exactly one line instead of a difference.
  qvntest::ClearCapturedLog();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, w.set_tag(vp.data(), both.tags, both.count, nullptr));
    EXPECT_EQ(-1, ColorTagHandoffState());
  }
  EXPECT_EQ(1u, CountLog("Streamline Frame Generation color tags were ambiguous"));
  ASSERT_TRUE(TryTakeColorTagBusy());
  ColorTagReading reading{};
  EXPECT_FALSE(ReadColorTagHandoff(&reading)) << "an ambiguous handoff names no resource";
  FreeColorTagBusy();

  // A single tag through the other entry point, with a null frame token, is enough to bring the
  // handoff from -1 back to 1.
  EXPECT_EQ(0, w.set_tag_for_frame(nullptr, vp.data(), single.tags, single.count, nullptr));
  EXPECT_EQ(1, ColorTagHandoffState());
  ASSERT_TRUE(TryTakeColorTagBusy());
  EXPECT_TRUE(ReadColorTagHandoff(&reading));
  FreeColorTagBusy();
  EXPECT_EQ(first, reading.resource);
  EXPECT_EQ(4u, reading.viewport_id);
  // Still one line: publishing a clear tag again does not repeat the ambiguity message.
  EXPECT_EQ(1u, CountLog("Streamline Frame Generation color tags were ambiguous"));
}

// A COM object that counts its releases.
struct CountedObject : IUnknown {
  // Release only counts and never destroys, so an extra release shows up as 2 instead of touching
  // freed memory.
  LONG releases = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(++releases); }
};
// At namespace scope so that the callback can reach it without a capture.
CountedObject g_borrowed;

TEST_F(StreamlineObservers, AnExceptionFromStreamlinePassesThroughWithLocksAndBorrowsGivenBack) {
  World& w = TheWorld();
  ThreadState* thread = CurrentThreadState();
  // Depth and borrow count are compared with these starting values, since the observer must undo
  // only what was added during the call.
  const int32_t depth = thread->gpu_lock_depth;
  const uint32_t borrows = thread->borrowed_reference_count;
  g_borrowed.releases = 0;
  // Inside the genuine call something re-entering the program takes GpuLock twice and borrows a
  // reference, then Streamline raises.
  w.sl->inside_tag = [] {
    EnterGpuLock();
    EnterGpuLock();
    ThreadState* t = CurrentThreadState();
    // Ticket 0 is skipped, so the entry added below carries a non-zero ticket even on a thread
    // that has not borrowed before.
    if (t->next_borrow_ticket == 0) t->next_borrow_ticket = 1;
    t->borrowed_references[t->borrowed_reference_count++] = BorrowedReferenceEntry{t->next_borrow_ticket++, &g_borrowed};
  };
  w.sl->tag_raise_code = 0xE0435301;
  Blob vp = Viewport(2);
  TagArray tags;
  tags.Add(sl::kBufferTypeHudLessColor, reinterpret_cast<void*>(uintptr_t{0x7100}), 1);
  const uint64_t generation = ColorTagHandoffGeneration();
  SehFault fault{};
  // The guard stands in for the game's own handler: it returns false when the call raised, and
  // fault receives the code.
  const bool returned = GuardedInvoke([&] { w.set_tag(vp.data(), tags.tags, tags.count, nullptr); }, &fault);
  // The callback and the raise code are cleared before any check, so later tag calls behave
  // normally again.
  w.sl->inside_tag = nullptr;
  w.sl->tag_raise_code = 0;
  EXPECT_FALSE(returned);
  EXPECT_EQ(0xE0435301u, fault.code) << "the game sees Streamline's exception";
  // Both lock entries made in the callback have been undone, although neither had a matching
  // leave.
  EXPECT_EQ(depth, thread->gpu_lock_depth);
  EXPECT_EQ(borrows, thread->borrowed_reference_count);
  // Exactly one release: the borrowed reference was given back once, not leaked and not released
  // twice.
  EXPECT_EQ(1, g_borrowed.releases);
  EXPECT_EQ(generation, ColorTagHandoffGeneration()) << "nothing is published for a call that did not return";
  bool other_thread_entered = false;
  // GpuLock can be taken again by its holder, as the callback does, so trying it on this thread
  // would prove nothing. Another thread gets in only if it is free, and that thread also leaves
  // it.
  std::thread other([&] {
    other_thread_entered = TryEnterGpuLock();
    if (other_thread_entered) LeaveGpuLock();
  });
  other.join();
  EXPECT_TRUE(other_thread_entered) << "GpuLock is free again";
}

}  // namespace
