// Thread enumeration, the committed-executable test, the shared hook transaction and the
// loader-coordination resolution, under Wine. Wine has no process-snapshot functions, so that
// path runs on fakes that serve what a Toolhelp walk of the same moment shows.
#include "intercept/hooks/hook_transactions.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "platform/hook/hook_layout.h"
#include "tests/unit/hook/fixture_module.h"
#include "tests/unit/support/log_capture.h"

// The process's export resolver belongs to arming, which this test does not link.
namespace qvn {
// Null except while the loader-coordination test has TestResolver stored. That test stores null
// again before it ends, so no later test resolves through it.
std::atomic<ExportResolverFn> ExportResolver{nullptr};
}

namespace {

using qvn::ThreadEnumerationTable;
using qvnhooktest::FixtureFunction;
using qvnhooktest::LoadFixtureCopy;
using qvnhooktest::StartSpinningThread;

// ---- A world of fakes the table's entries can be pointed at -------------------------------

struct FakeWorld {
  // Process snapshot.
  DWORD capture_result = 0;
  // Stages a capture that reports success yet yields no snapshot, so a caller that looks at the
  // result alone would walk a null pointer.
  bool capture_null = false;
  std::vector<qvn::PssThreadEntry> snapshot;
  // Unlike toolhelp_position, which a new Toolhelp snapshot sets back to 0, this one only goes
  // back when a fresh FakeWorld is assigned. A second capture in the same world therefore
  // continues where the first walk stopped.
  size_t walk_position = 0;
  size_t walk_fails_at = SIZE_MAX;  // index of the entry whose walk call fails
  DWORD walk_error = 0;
  DWORD marker_free_result = 0;
  DWORD snapshot_free_result = 0;
  int snapshot_frees = 0;
  // Toolhelp.
  bool toolhelp_called = false;
  std::vector<THREADENTRY32> toolhelp;
  size_t toolhelp_position = 0;
  size_t toolhelp_fails_at = SIZE_MAX;
  DWORD toolhelp_error = 0;
  // Fake thread handles (OpenThread returns these when `fake_handles`).
  bool fake_handles = false;
  // FakeOpenThread adds 4 before it hands a value out, so the first handle is 0x10004 and the next
  // 0x10008. Distinct values let the `open` set tell them apart.
  uintptr_t next_fake_handle = 0x10000;
  DWORD open_error = 0;                 // when non-zero (or open_fails), OpenThread fails with it
  bool open_fails = false;
  DWORD owner_process = 0;              // what GetProcessIdOfThread reports for fake handles
  DWORD owner_error = 0;
  // A refused close leaves the handle in `open` and does not count it, so tests that set this
  // cannot also expect `open` to end empty.
  bool close_fails = false;
  DWORD close_error = 0;
  // Bookkeeping over real and fake handles.
  std::set<HANDLE> open;
  // Successful opens only, and it never goes down. Together with `open` it shows both how many
  // handles were ever taken and which are still held.
  int opens = 0;
  int closes = 0;
};
// The table holds plain function pointers with no context argument, so the fakes find their state
// here. It must point to a live world before an entry is called; each test sets it back to null at
// its end.
FakeWorld* g_world = nullptr;

// The pointer is written even when capture_result is an error, so the failing case also shows that
// a non-null snapshot does not count without a zero result. FakeWalk checks that the same 0x5151
// comes back to it.
DWORD WINAPI FakeCapture(HANDLE, DWORD flags, DWORD context_flags, void** snapshot) {
  EXPECT_EQ(flags, 0x80u);
  EXPECT_EQ(context_flags, 0u);
  *snapshot = g_world->capture_null ? nullptr : reinterpret_cast<void*>(0x5151);
  return g_world->capture_result;
}
DWORD WINAPI FakeWalk(void* snapshot, int information_class, void* marker, void* buffer, DWORD length) {
  EXPECT_EQ(snapshot, reinterpret_cast<void*>(0x5151));
  EXPECT_EQ(information_class, 3);
  EXPECT_EQ(marker, reinterpret_cast<void*>(0x3131));
  EXPECT_EQ(length, 120u);
  // Tested before the end of the list, so a failure index equal to the number of entries gives an
  // error instead of a normal end.
  if (g_world->walk_position == g_world->walk_fails_at) return g_world->walk_error;
  // The caller has to take 259 as the regular end of the walk: the snapshot tests expect result 0
  // and no Toolhelp fallback after it.
  if (g_world->walk_position >= g_world->snapshot.size()) return 259;
  std::memcpy(buffer, &g_world->snapshot[g_world->walk_position++], sizeof(qvn::PssThreadEntry));
  return 0;
}
DWORD WINAPI FakeMarkerCreate(const void*, void** marker) {
  *marker = reinterpret_cast<void*>(0x3131);
  return 0;
}
DWORD WINAPI FakeMarkerFree(void*) { return g_world->marker_free_result; }
DWORD WINAPI FakeSnapshotFree(HANDLE, void*) {
  ++g_world->snapshot_frees;
  return g_world->snapshot_free_result;
}

// Stands in for OpenThread in both modes: it records each handle it gives out, and passes the call
// on to the system unless fake_handles is set. The access mask is compared exactly, so asking for
// more or fewer rights fails the test.
HANDLE WINAPI FakeOpenThread(DWORD access, BOOL inherit, DWORD thread_id) {
  EXPECT_EQ(access, 0x5Au);
  EXPECT_FALSE(inherit);
  // open_fails alone decides whether the call fails, and open_error is only the code left behind.
  // That allows a failure with last error 0, which the code under test must turn into 31.
  if (g_world->open_fails) {
    SetLastError(g_world->open_error);
    return nullptr;
  }
  HANDLE handle = g_world->fake_handles ? reinterpret_cast<HANDLE>(g_world->next_fake_handle += 4)
                                        : OpenThread(access, inherit, thread_id);
  if (handle != nullptr) {
    g_world->open.insert(handle);
    ++g_world->opens;
  }
  return handle;
}
// An owner of 0 is how the real function reports failure, so owner_process 0 with an owner_error
// stages a failed query, and 0 with 0 stages one that leaves no code.
DWORD WINAPI FakeGetProcessIdOfThread(HANDLE thread) {
  if (!g_world->fake_handles) return GetProcessIdOfThread(thread);
  SetLastError(g_world->owner_error);
  return g_world->owner_process;
}
BOOL WINAPI FakeCloseHandle(HANDLE handle) {
  if (g_world->close_fails) {
    SetLastError(g_world->close_error);
    return FALSE;
  }
  // Only a handle still in the set counts as a close. Fake values stop here, because passing them
  // to the system could hit an unrelated real handle.
  if (g_world->open.erase(handle) != 0) {
    ++g_world->closes;
    return g_world->fake_handles ? TRUE : CloseHandle(handle);
  }
  return CloseHandle(handle);  // the Toolhelp snapshot itself
}
// Starts the list over for each snapshot. The capacity test needs this: it walks the same 1025
// entries twice and expects 122 both times.
HANDLE WINAPI FakeToolhelpSnapshot(DWORD flags, DWORD process_id) {
  EXPECT_EQ(flags, 4u);
  EXPECT_EQ(process_id, 0u);
  g_world->toolhelp_called = true;
  g_world->toolhelp_position = 0;
  return CreateEventW(nullptr, FALSE, FALSE, nullptr);  // any real handle, closed by the walk
}
// Serves as both Thread32First and Thread32Next. This works because FakeToolhelpSnapshot has set
// the position to 0, so the first call gets entry 0 and each later one the entry after it.
BOOL WINAPI FakeThreadNext(HANDLE, void* entry) {
  if (g_world->toolhelp_position == g_world->toolhelp_fails_at) {
    SetLastError(g_world->toolhelp_error);
    return FALSE;
  }
  if (g_world->toolhelp_position >= g_world->toolhelp.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  // The API requires the caller to fill in dwSize before the call. Checking it on each entry also
  // catches a walk that sets it only once and then loses it.
  EXPECT_EQ(static_cast<THREADENTRY32*>(entry)->dwSize, 28u);
  std::memcpy(entry, &g_world->toolhelp[g_world->toolhelp_position++], sizeof(THREADENTRY32));
  return TRUE;
}

// The process's table with its handle entries counted (and, with `fake_handles`, faked).
ThreadEnumerationTable CountingTable() {
  // A copy, so swapping entries here does not reach the table that the rest of the process uses.
  ThreadEnumerationTable table = qvn::GetThreadEnumerationTable();
  table.OpenThread = &FakeOpenThread;
  table.CloseHandle = &FakeCloseHandle;
  table.GetProcessIdOfThread = &FakeGetProcessIdOfThread;
  return table;
}

// The five entries are replaced together because the fakes check each other: FakeWalk accepts only
// the snapshot from FakeCapture and the marker from FakeMarkerCreate. It touches no Toolhelp
// entry, so it can be combined with WithFakeToolhelp in either order.
ThreadEnumerationTable WithFakeSnapshot(ThreadEnumerationTable table) {
  table.PssCaptureSnapshot = &FakeCapture;
  table.PssWalkSnapshot = &FakeWalk;
  table.PssWalkMarkerCreate = &FakeMarkerCreate;
  table.PssWalkMarkerFree = &FakeMarkerFree;
  table.PssFreeSnapshot = &FakeSnapshotFree;
  return table;
}

ThreadEnumerationTable WithFakeToolhelp(ThreadEnumerationTable table) {
  table.CreateToolhelp32Snapshot = &FakeToolhelpSnapshot;
  table.Thread32First = &FakeThreadNext;
  table.Thread32Next = &FakeThreadNext;
  return table;
}

// Every thread in the system now, as the Toolhelp walk shows it.
std::vector<THREADENTRY32> ToolhelpThreads() {
  std::vector<THREADENTRY32> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry)) {
    threads.push_back(entry);
    // dwSize is an input of each call as well as an output, so it is restored before Thread32Next
    // reads it.
    entry.dwSize = sizeof(entry);
  }
  CloseHandle(snapshot);
  return threads;
}

// Flags of 0 describe a running thread; the skip test marks one as terminated afterwards. The
// memset also clears padding, since FakeWalk copies the entry as raw bytes.
qvn::PssThreadEntry SnapshotEntry(DWORD process_id, DWORD thread_id, DWORD flags = 0) {
  qvn::PssThreadEntry entry;
  std::memset(&entry, 0, sizeof(entry));
  entry.process_id = process_id;
  entry.thread_id = thread_id;
  entry.flags = flags;
  return entry;
}

// The same moment's threads as process-snapshot entries.
std::vector<qvn::PssThreadEntry> SnapshotOf(const std::vector<THREADENTRY32>& threads) {
  std::vector<qvn::PssThreadEntry> entries;
  for (const THREADENTRY32& t : threads) entries.push_back(SnapshotEntry(t.th32OwnerProcessID, t.th32ThreadID));
  return entries;
}

THREADENTRY32 ToolhelpEntry(DWORD process_id, DWORD thread_id) {
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  entry.th32OwnerProcessID = process_id;
  entry.th32ThreadID = thread_id;
  return entry;
}

// Because this is a set, two handles to the same thread collapse into one id. Callers compare its
// size with the handle count to find duplicates. It needs real handles, as GetThreadId knows
// nothing of the fake ones.
std::set<DWORD> ThreadIds(const HANDLE* handles, size_t count) {
  std::set<DWORD> ids;
  for (size_t i = 0; i < count; ++i) ids.insert(GetThreadId(handles[i]));
  return ids;
}

// Threads of this test that exist for the whole of one test.
class ThreadEnumeration : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test begins with a default
  // world and three running threads of its own. TearDown runs even if a start fails here, and then
  // meets null handles.
  void SetUp() override {
    g_world = &world_;
    for (HANDLE& thread : threads_) {
      thread = StartSpinningThread(&stop_);
      ASSERT_NE(thread, nullptr);
      ids_.insert(GetThreadId(thread));
    }
  }
  void TearDown() override {
    // The flag has to be raised before the waits, or each would run into its five-second limit.
    // The waits matter because the threads read stop_, which goes away with this object.
    stop_ = 1;
    for (HANDLE thread : threads_) {
      WaitForSingleObject(thread, 5000);
      CloseHandle(thread);
    }
    g_world = nullptr;
  }

  // Enumerates through `table` and checks the common promises; returns the ids found.
  std::set<DWORD> EnumerateAndCheck(const ThreadEnumerationTable& table) {
    HANDLE handles[qvn::kThreadHandleCapacity] = {};
    // A nonzero start value shows that the enumeration sets the count itself instead of adding to
    // what it finds.
    size_t count = 77;
    EXPECT_EQ(qvn::OpenOtherProcessThreadsWith(table, handles, qvn::kThreadHandleCapacity, &count), 0);
    std::set<DWORD> found = ThreadIds(handles, count);
    EXPECT_EQ(found.size(), count) << "a thread opened twice";
    EXPECT_EQ(found.count(GetCurrentThreadId()), 0u) << "the calling thread was opened";
    // Asks the system directly, not through the table, so a fake owner answer cannot hide a
    // foreign thread.
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(GetProcessIdOfThread(handles[i]), GetCurrentProcessId());
    EXPECT_EQ(qvn::CloseCollectedThreads(table, handles, &count), 0);
    EXPECT_EQ(world_.open.size(), 0u) << "a handle left open";
    return found;
  }

  FakeWorld world_;
  volatile LONG stop_ = 0;
  HANDLE threads_[3] = {};
  std::set<DWORD> ids_;
};

TEST_F(ThreadEnumeration, ProcessSnapshotAndToolhelpYieldTheSameOtherThreads) {
  const std::set<DWORD> toolhelp = EnumerateAndCheck(CountingTable());
  for (DWORD id : ids_) EXPECT_EQ(toolhelp.count(id), 1u) << "thread " << id << " missing";

  // The snapshot serves the same moment, plus entries that must be skipped: a terminated thread
  // (one of ours), a thread of another process and the calling thread (already in the list).
  world_.snapshot = SnapshotOf(ToolhelpThreads());
  // The set is ordered, so this is the lowest of the three ids. It belongs to a thread that is in
  // fact running, which proves that the flag in the entry, not a failed open, keeps it out.
  const DWORD terminated = *ids_.begin();
  for (qvn::PssThreadEntry& entry : world_.snapshot) {
    if (entry.thread_id == terminated) entry.flags = qvn::kPssThreadFlagTerminated;
  }
  world_.snapshot.push_back(SnapshotEntry(GetCurrentProcessId() + 4, 0x7777));
  std::set<DWORD> snapshot = EnumerateAndCheck(WithFakeSnapshot(CountingTable()));
  EXPECT_FALSE(world_.toolhelp_called);
  EXPECT_EQ(world_.snapshot_frees, 1);
  EXPECT_EQ(snapshot.count(terminated), 0u);
  // The snapshot run must differ from the Toolhelp run by exactly this one thread. If Toolhelp
  // found {A, B, C} and A was marked, the snapshot gives {B, C}, and adding A back must make the
  // sets equal.
  snapshot.insert(terminated);
  EXPECT_EQ(snapshot, toolhelp);
}

TEST_F(ThreadEnumeration, FailedSnapshotWalkClosesItsHandlesAndToolhelpStartsEmpty) {
  const std::set<DWORD> toolhelp = EnumerateAndCheck(CountingTable());
  world_.snapshot.clear();
  for (DWORD id : ids_) world_.snapshot.push_back(SnapshotEntry(GetCurrentProcessId(), id));
  // Entries 0 and 1 are served and opened, then the third walk call fails. If those two handles
  // stayed in the array, the Toolhelp walk would open the same threads again and the duplicate
  // check in EnumerateAndCheck would fail.
  world_.walk_fails_at = 2;  // after two threads were opened
  world_.walk_error = ERROR_NOT_ENOUGH_QUOTA;
  const ThreadEnumerationTable table = WithFakeToolhelp(WithFakeSnapshot(CountingTable()));
  world_.toolhelp = ToolhelpThreads();
  // The first enumeration above already counted its own opens, which would spoil the exact sum
  // checked below.
  world_.opens = world_.closes = 0;

  const std::set<DWORD> found = EnumerateAndCheck(table);
  EXPECT_TRUE(world_.toolhelp_called);
  EXPECT_EQ(found, toolhelp);
  // The two snapshot handles were closed before the walk started over.
  EXPECT_EQ(world_.opens, 2 + static_cast<int>(found.size()));
}

// Failing to get a snapshot is recoverable, so the Toolhelp walk takes over and the result is 0.
// Failing to release the marker or the snapshot is final: its code is returned, Toolhelp is not
// tried, and the threads already opened are closed.
TEST_F(ThreadEnumeration, SnapshotFailuresFallBackUnlessMarkedFinal) {
  struct Case {
    const char* name;
    DWORD capture_result;
    bool capture_null;
    DWORD marker_free_result;
    DWORD snapshot_free_result;
    long expected;       // 0: the Toolhelp walk ran and succeeded
    bool toolhelp_runs;
  };
  const Case cases[] = {
      {"capture fails", ERROR_ACCESS_DENIED, false, 0, 0, 0, true},
      {"capture gives no snapshot", 0, true, 0, 0, 0, true},
      {"freeing the marker fails", 0, false, ERROR_INVALID_HANDLE, 0, ERROR_INVALID_HANDLE, false},
      {"freeing the snapshot fails", 0, false, 0, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so g_world stays valid while positions, counters and flags all return to
    // their defaults.
    world_ = FakeWorld{};
    world_.capture_result = c.capture_result;
    world_.capture_null = c.capture_null;
    world_.marker_free_result = c.marker_free_result;
    world_.snapshot_free_result = c.snapshot_free_result;
    for (DWORD id : ids_) world_.snapshot.push_back(SnapshotEntry(GetCurrentProcessId(), id));
    world_.toolhelp = ToolhelpThreads();
    const ThreadEnumerationTable table = WithFakeToolhelp(WithFakeSnapshot(CountingTable()));
    HANDLE handles[qvn::kThreadHandleCapacity] = {};
    size_t count = 0;
    EXPECT_EQ(qvn::OpenOtherProcessThreadsWith(table, handles, qvn::kThreadHandleCapacity, &count), c.expected);
    EXPECT_EQ(world_.toolhelp_called, c.toolhelp_runs);
    if (c.expected != 0) {
      EXPECT_EQ(count, 0u);
      EXPECT_TRUE(world_.open.empty());
    }
    // The fallback cases leave real thread handles open, and they are released here. In the
    // failing cases the count is already 0 and there is nothing to close.
    qvn::CloseCollectedThreads(table, handles, &count);
  }
}

TEST_F(ThreadEnumeration, ToolhelpWalkErrors) {
  const ThreadEnumerationTable counting = CountingTable();
  {
    SCOPED_TRACE("a Toolhelp entry missing");
    ThreadEnumerationTable table = counting;
    table.Thread32Next = nullptr;
    HANDLE handles[4];
    size_t count = 0;
    EXPECT_EQ(qvn::CollectThreadsFromToolhelp(table, handles, 4, &count), 120);
  }
  // A walk that fails with last error 0 must not look like success, so it comes back as 31. A real
  // code such as ERROR_ACCESS_DENIED is passed on unchanged.
  for (DWORD error : {DWORD{ERROR_ACCESS_DENIED}, DWORD{0}}) {
    SCOPED_TRACE("the walk fails after the first thread, error " + std::to_string(error));
    world_ = FakeWorld{};
    for (DWORD id : ids_) world_.toolhelp.push_back(ToolhelpEntry(GetCurrentProcessId(), id));
    // The first entry is served and its thread opened, then the second call fails. That is why
    // exactly one open is expected, with nothing left in `open` and a count of 0.
    world_.toolhelp_fails_at = 1;
    world_.toolhelp_error = error;
    HANDLE handles[16] = {};
    size_t count = 0;
    EXPECT_EQ(qvn::CollectThreadsFromToolhelp(WithFakeToolhelp(counting), handles, 16, &count),
              error ? static_cast<long>(error) : 31);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(world_.opens, 1);
    EXPECT_TRUE(world_.open.empty());
  }
}

TEST_F(ThreadEnumeration, MoreThanTheCapacityFailsWith122AndNothingIsAttached) {
  world_.fake_handles = true;
  world_.owner_process = GetCurrentProcessId();
  // One entry more than the 1024 handles the array holds. The ids are invented, which is why
  // handles and owner are faked.
  for (DWORD i = 0; i < 1025; ++i) world_.toolhelp.push_back(ToolhelpEntry(GetCurrentProcessId(), 0x100000 + i));
  const ThreadEnumerationTable table = WithFakeToolhelp(CountingTable());

  HANDLE handles[qvn::kThreadHandleCapacity] = {};
  size_t count = 0;
  EXPECT_EQ(qvn::OpenOtherProcessThreadsWith(table, handles, qvn::kThreadHandleCapacity, &count), 122);
  EXPECT_EQ(count, 0u);
  // The room check comes before the open: the 1025th thread is refused without being opened, and
  // the 1024 handles already held are all closed again.
  EXPECT_EQ(world_.opens, 1024);
  EXPECT_TRUE(world_.open.empty());

  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  using IntFn = int (*)(int);
  const IntFn target = FixtureFunction<IntFn>(fixture, "fx_spin");
  // Eight bytes cover the five-byte jump that a patch writes at the entry, so the comparison below
  // would show a patch that was written and not undone.
  std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(target), reinterpret_cast<const uint8_t*>(target) + 8);
  void* slot = reinterpret_cast<void*>(target);
  // Any function address will do as the detour, since the attach has to fail before it could be
  // reached. A successful attach would also replace the value in `slot`, so an unchanged slot is
  // part of the proof.
  const qvn::HookAttachment attachment{&slot, reinterpret_cast<void*>(&Sleep)};
  world_.opens = 0;
  EXPECT_EQ(qvn::RunHookTransactionWith(table, &attachment, 1), 122);
  EXPECT_EQ(slot, reinterpret_cast<void*>(target));
  EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<const void*>(target), before.size()), 0);
  EXPECT_TRUE(world_.open.empty());
}

TEST(OpenThreadIfInProcess, OutcomesByWhatTheSystemReports) {
  FakeWorld world;
  g_world = &world;
  const DWORD self = GetCurrentProcessId();
  struct Case {
    const char* name;
    size_t count_before;  // of a capacity of 2
    bool open_fails;
    DWORD open_error;
    DWORD owner_process;
    DWORD owner_error;
    bool close_fails;
    DWORD close_error;
    long expected;
    size_t count_after;
    bool close_failed;
  };
  // System codes pass through, but zero codes are replaced: 31 for a failed open, 13 for a failed
  // owner query. ERROR_INVALID_PARAMETER from the open means the thread is gone and is no error,
  // so the result is 0 with nothing added. When closing a foreign thread fails, the close error 5
  // takes the place of 13 and close_failed is set.
  const Case cases[] = {
      {"kept", 0, false, 0, self, 0, false, 0, 0, 1, false},
      {"array full", 2, false, 0, self, 0, false, 0, 122, 2, false},
      {"thread already exited", 0, true, ERROR_INVALID_PARAMETER, 0, 0, false, 0, 0, 0, false},
      {"open denied", 0, true, ERROR_ACCESS_DENIED, 0, 0, false, 0, 5, 0, false},
      {"open fails without a code", 0, true, 0, 0, 0, false, 0, 31, 0, false},
      {"thread of another process", 0, false, 0, self + 4, 0, false, 0, 13, 0, false},
      {"owner query fails", 0, false, 0, 0, ERROR_INVALID_HANDLE, false, 0, 6, 0, false},
      {"owner query fails without a code", 0, false, 0, 0, 0, false, 0, 13, 0, false},
      {"close of the foreign thread fails", 0, false, 0, self + 4, 0, true, ERROR_ACCESS_DENIED, 5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = FakeWorld{};
    world.fake_handles = true;
    world.open_fails = c.open_fails;
    world.open_error = c.open_error;
    world.owner_process = c.owner_process;
    world.owner_error = c.owner_error;
    world.close_fails = c.close_fails;
    world.close_error = c.close_error;
    // These values only occupy the two places for the full-array case. They were not opened
    // through the table, so they do not appear in world.open.
    HANDLE handles[2] = {reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(2)};
    size_t count = c.count_before;
    bool close_failed = false;
    EXPECT_EQ(qvn::OpenThreadIfInProcess(CountingTable(), 1234, self, handles, 2, &count, &close_failed), c.expected);
    EXPECT_EQ(count, c.count_after);
    EXPECT_EQ(close_failed, c.close_failed);
    if (c.expected == 122) {
      EXPECT_EQ(world.opens, 0) << "opened into a full array";
    }
    if (!c.close_fails) {
      // The difference is 1 for the kept thread and 0 in the other cases, so a foreign thread's
      // handle must have been closed again. A refused close keeps its handle in the set, hence the
      // condition.
      EXPECT_EQ(world.open.size(), c.count_after - c.count_before) << "foreign handle left open";
    }
  }
  g_world = nullptr;
}

TEST(OpenOtherProcessThreads, RefusesAMissingArrayAndClosesWhatItCloses) {
  // Starts above 0 to show that even a refused call resets the count, so a caller that ignores the
  // error does not go on to read handles.
  size_t count = 5;
  HANDLE one[1];
  EXPECT_EQ(qvn::OpenOtherProcessThreads(nullptr, 4, &count), 87);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(qvn::OpenOtherProcessThreads(one, 0, &count), 87);

  FakeWorld world;
  g_world = &world;
  world.fake_handles = true;
  world.close_fails = true;
  world.close_error = ERROR_INVALID_HANDLE;
  HANDLE handles[3] = {reinterpret_cast<HANDLE>(8), reinterpret_cast<HANDLE>(12), reinterpret_cast<HANDLE>(16)};
  count = 3;
  // The first failure is reported but does not stop the loop: all three entries are nulled and the
  // count is 0. The handles can therefore not be closed a second time later.
  EXPECT_EQ(qvn::CloseCollectedThreads(CountingTable(), handles, &count), 6);
  EXPECT_EQ(count, 0u);
  for (HANDLE handle : handles) EXPECT_EQ(handle, nullptr);
  g_world = nullptr;
}

TEST(IsCommittedExecutableAddress, ByStateAndProtection) {
  struct Case {
    const char* name;
    DWORD allocation;
    DWORD protect;
    bool expected;
  };
  // Being committed and executable both count, and guard pages are excluded because the first
  // access to one raises an exception. The reserved-only case asks for executable protection but
  // has no memory behind it.
  const Case cases[] = {
      {"execute-read-write, not an image", MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE, true},
      {"execute-read", MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READ, true},
      {"execute-read with PAGE_GUARD", MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READ | PAGE_GUARD, false},
      {"read-write", MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, false},
      {"no access", MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS, false},
      {"reserved only", MEM_RESERVE, PAGE_EXECUTE_READWRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* memory = VirtualAlloc(nullptr, 4096, c.allocation, c.protect);
    ASSERT_NE(memory, nullptr);
    // An address inside the page, as a function pointer rarely sits at the start of a region.
    EXPECT_EQ(qvn::IsCommittedExecutableAddress(static_cast<char*>(memory) + 100), c.expected);
    VirtualFree(memory, 0, MEM_RELEASE);
  }
  EXPECT_FALSE(qvn::IsCommittedExecutableAddress(nullptr));
  EXPECT_TRUE(qvn::IsCommittedExecutableAddress(reinterpret_cast<const void*>(&GetTickCount)));
  // Static data lies in a loaded image and is committed, but its pages are not executable; being
  // part of an image is not enough.
  static int data = 0;
  EXPECT_FALSE(qvn::IsCommittedExecutableAddress(&data));
}

TEST(RunHookTransaction, HooksOverAllOtherThreads) {
  HMODULE fixture = LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  using IntFn = int (*)(int);
  // Static because the detours are static functions of a local struct and cannot use the test's
  // automatic variables. The transaction overwrites each element with the way to call the unhooked
  // code, which the detours then use.
  static IntFn genuine[2];
  genuine[0] = FixtureFunction<IntFn>(fixture, "fx_spin");
  genuine[1] = FixtureFunction<IntFn>(fixture, "fx_call_rel32");
  // Keeps the original entry addresses, since `genuine` no longer holds them after the
  // transaction. Calls through `targets` run into the patch, while calls through `genuine` go past
  // it.
  const IntFn targets[2] = {genuine[0], genuine[1]};
  struct Detours {
    static int Spin(int x) { return 1000 + genuine[0](x); }
    static int Call(int x) { return 2000 + genuine[1](x); }
  };
  volatile LONG stop = 0;
  HANDLE spinners[4];
  for (HANDLE& spinner : spinners) spinner = StartSpinningThread(&stop);

  const qvn::HookAttachment attachments[2] = {
      {reinterpret_cast<void**>(&genuine[0]), reinterpret_cast<void*>(&Detours::Spin)},
      {reinterpret_cast<void**>(&genuine[1]), reinterpret_cast<void*>(&Detours::Call)},
  };
  EXPECT_EQ(qvn::RunHookTransaction(attachments, 2), 0);
  // The detour adds 1000 to what the genuine function returns: 4 gives 5 there, so 1005 here. The
  // plain 5 two lines below shows that the detour is skipped when calling through `genuine`.
  EXPECT_EQ(targets[0](4), 1005);
  EXPECT_EQ(targets[1](4), 2013);
  EXPECT_EQ(genuine[0](4), 5);
  for (HANDLE spinner : spinners) {
    // SuspendThread returns the previous suspend count, so 0 means the transaction resumed this
    // thread as often as it suspended it. The ResumeThread that follows undoes the probe itself,
    // without which the thread could never see `stop`.
    EXPECT_EQ(SuspendThread(spinner), 0u) << "a thread left suspended";
    ResumeThread(spinner);
  }
  stop = 1;
  for (HANDLE spinner : spinners) {
    WaitForSingleObject(spinner, 5000);
    CloseHandle(spinner);
  }
}

// A target the engine refuses is named in the log with the reason, and nothing is patched.
TEST(RunHookTransaction, LogsWhyTheEngineRefusedATarget) {
  // add edx, 3; sub ecx, 1; jg 0; mov eax, edx; ret: a loop whose head is the entry.
  const uint8_t loop[] = {0x83, 0xC2, 0x03, 0x83, 0xE9, 0x01, 0x7F, 0xF8, 0x89, 0xD0, 0xC3};
  auto* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(code, nullptr);
  std::memcpy(code, loop, sizeof(loop));
  using LoopFn = int (*)(int, int);
  static LoopFn genuine;
  genuine = reinterpret_cast<LoopFn>(code);
  struct Detour {
    static int Count(int n, int base) { return 1000 + genuine(n, base); }
  };
  const qvn::HookAttachment attachment = {reinterpret_cast<void**>(&genuine), reinterpret_cast<void*>(&Detour::Count)};

  qvntest::ClearCapturedLog();
  // The jg at offset 6 ends at 8 and jumps by -8, back to offset 0. Once patched, every round of
  // the loop would land on the jump to the detour instead of the loop head, so the engine refuses
  // with 50.
  EXPECT_EQ(qvn::RunHookTransaction(&attachment, 1), 50);
  EXPECT_EQ(genuine, reinterpret_cast<LoopFn>(code));
  EXPECT_EQ(std::memcmp(code, loop, sizeof(loop)), 0);
  char expected[160];
  // The text stops right after the code, without the closing bracket, so it matches whatever the
  // log line adds behind it.
  std::snprintf(expected, sizeof(expected), "hook engine refused target %p: %s (win32=50", static_cast<void*>(code),
                qvn::hook::ResultName(50));
  EXPECT_TRUE(qvntest::LogContains(expected)) << expected;
  EXPECT_TRUE(qvntest::LogContains("branches back into the bytes the patch overwrites"));
}

// ---- Loader coordination ------------------------------------------------------------------

FARPROC g_callout_answer = nullptr;
bool g_wait_pair_missing_in_module = false;
// Answers for any module when asked for the callout name. WakeByAddressAll can be hidden
// everywhere but in kernelbase, so a lookup there still succeeds after the given module came up
// short.
FARPROC TestResolver(HMODULE module, const char* name) {
  if (std::strcmp(name, "RtlIsThreadWithinLoaderCallout") == 0) return g_callout_answer;
  if (g_wait_pair_missing_in_module && module != GetModuleHandleW(L"kernelbase.dll") &&
      std::strcmp(name, "WakeByAddressAll") == 0) {
    return nullptr;
  }
  return GetProcAddress(module, name);
}

TEST(ResolveLoaderCoordination, KeepsOnlyNtdllCodeAndLogsAvailability) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernelbase, nullptr);
  // Any code address inside ntdll serves, because the test is about where the pointer leads and
  // not which function it is. Wine lacks the real export, so it cannot be looked up by name.
  const FARPROC ntdll_code = GetProcAddress(ntdll, "RtlGetVersion");
  ASSERT_NE(ntdll_code, nullptr);
  struct Case {
    const char* name;
    FARPROC callout;        // what the resolver gives for RtlIsThreadWithinLoaderCallout
    bool wait_pair_missing;  // WakeByAddressAll missing from the given module
    bool keep_callout;
  };
  const Case cases[] = {
      {"ntdll code", ntdll_code, false, true},
      {"ntdll code, wait pair only in kernelbase", ntdll_code, true, true},
      {"missing (as in Wine)", nullptr, false, false},
      {"code outside ntdll", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetTickCount)), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvntest::ClearCapturedLog();
    g_callout_answer = c.callout;
    g_wait_pair_missing_in_module = c.wait_pair_missing;
    qvn::ExportResolver.store(&TestResolver);
    // An unlikely value, set just before the call, to show that resolving leaves the thread's last
    // error as it was even when lookups fail on the way.
    SetLastError(4242);
    qvn::ResolveLoaderCoordination(kernel32);
    EXPECT_EQ(GetLastError(), 4242u);
    const void* kept = reinterpret_cast<void*>(qvn::LoaderCoordination.RtlIsThreadWithinLoaderCallout.load());
    EXPECT_EQ(kept, c.keep_callout ? reinterpret_cast<void*>(ntdll_code) : nullptr);
    // The wait pair is kept either way (it still wakes waiters); from kernelbase when incomplete.
    ASSERT_NE(qvn::LoaderCoordination.WaitOnAddress.load(), nullptr);
    ASSERT_NE(qvn::LoaderCoordination.WakeByAddressAll.load(), nullptr);
    if (c.wait_pair_missing) {
      // Only WakeByAddressAll was hidden, yet WaitOnAddress must come from kernelbase as well: the
      // two are taken as a pair from one module, not mixed.
      EXPECT_EQ(reinterpret_cast<void*>(qvn::LoaderCoordination.WaitOnAddress.load()),
                reinterpret_cast<void*>(GetProcAddress(kernelbase, "WaitOnAddress")));
    }
    // Availability follows the callout alone. The case with the wait pair only in kernelbase still
    // logs "available", and a present wait pair without the callout logs "unavailable".
    const std::string expected = std::string("native post-load discovery coordination: ") +
                                 (c.keep_callout ? "available" : "unavailable") +
                                 "; optional worker wait budget=100 ms; loader callbacks retain asynchronous discovery";
    EXPECT_TRUE(qvntest::LogContains(expected));
  }

  // The last case left a wait pair stored. Resolving again without a resolver must clear it, so
  // that no pointer from an earlier resolution stays in use.
  qvn::ExportResolver.store(nullptr);
  qvn::ResolveLoaderCoordination(kernel32);
  EXPECT_EQ(qvn::LoaderCoordination.WaitOnAddress.load(), nullptr);
  EXPECT_EQ(qvn::LoaderCoordination.RtlIsThreadWithinLoaderCallout.load(), nullptr);
  EXPECT_TRUE(qvntest::LogContains("coordination: unavailable"));
}

}  // namespace
