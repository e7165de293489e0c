/*
 * Feeds the submission tracker from the game's own Direct3D 12 calls. The ExecuteCommandLists
 * detour puts timeline waits before the genuine submission and signals after it, then counts it;
 * the Reset detours report each success to OnCommandListResetSucceeded, which retires the list's
 * entry and starts a new recording epoch. BindTrackedListToNative ties the thread's current list
 * to the native one and marks tracking unreliable when no Reset proof can be put in force.
 * Installing is serialised by HookInstallLock for the queue and ResetProofLock for the Reset
 * records; the detours take neither and read their state through atomics.
 */
#include "intercept/d3d12/submission_proofs.h"

#include <atomic>
#include <cstring>

#include "host/addon_state.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/arming.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/d3d12/state_guard.h"
#include "intercept/d3d12/state_guard_calls.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "platform/hook/hook_engine.h"
#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// Slots of the Direct3D 12 methods called here.
constexpr size_t kQueueSignalSlot = 14;
// The first method of ID3D12Fence's own, after 3 IUnknown, 4 ID3D12Object and 1 ID3D12DeviceChild
// entries: 3 + 4 + 1 = 8.
constexpr size_t kFenceGetCompletedValueSlot = 8;

using ExecuteCommandListsFn = void(STDMETHODCALLTYPE*)(ID3D12CommandQueue*, UINT, void* const*);
using ResetFn = HRESULT(STDMETHODCALLTYPE*)(ID3D12GraphicsCommandList*, ID3D12CommandAllocator*,
                                            ID3D12PipelineState*);
using SignalFn = HRESULT(STDMETHODCALLTYPE*)(void*, void*, UINT64);
using CompletedValueFn = UINT64(STDMETHODCALLTYPE*)(void*);

// ---- The tracker's calls into Direct3D 12 ----------------------------------------------------

void TrackingLock() { EnterCriticalSection(&SubmissionTrackingLock); }
void TrackingUnlock() { LeaveCriticalSection(&SubmissionTrackingLock); }
// Gives null for a failed query, whatever the query left in `out`.
void* QueryGraphicsList(void* list) {
  void* out = nullptr;
  return QueryInterfaceOrNull(list, d3d12::kIidGraphicsCommandList, &out) ? out : nullptr;
}
void AddRefObject(void* object) {
  GuardedInvoke([&] { static_cast<ComUnknown*>(object)->AddRef(); });
}
void ReleaseObject(void* object) { ReleaseComReference(object); }
// The result starts as a failure, so a missing table entry or a null fence is reported as one
// without any call being made.
int32_t SignalOnQueue(void* queue, void* fence, uint64_t value) {
  int32_t result = kTrackingEFail;
  auto signal = reinterpret_cast<SignalFn>(sgcall::ReadEntry(queue, kQueueSignalSlot));
  if (signal == nullptr || fence == nullptr) return result;
  // If the guarded call does not complete, the failure code is put back, so the tracker cannot
  // take the signal as queued.
  if (!GuardedInvoke([&] { result = signal(queue, fence, value); })) result = kTrackingEFail;
  return result;
}
// On false, `*value` must not be used. A removed device makes GetCompletedValue return UINT64_MAX,
// which passes through here as a successful read.
bool ReadCompletedValue(void* fence, uint64_t* value) {
  auto read = reinterpret_cast<CompletedValueFn>(sgcall::ReadEntry(fence, kFenceGetCompletedValueSlot));
  if (read == nullptr) return false;
  return GuardedInvoke([&] { *value = read(fence); });
}

// Filled by position, so the order has to follow the members of SubmissionPlatform; the last two
// entries stay null for Direct3D 12.
constexpr SubmissionPlatform kD3D12Platform = {
    &TrackingLock, &TrackingUnlock, &QueryGraphicsList, &AddRefObject, &ReleaseObject,
    &SignalOnQueue, &ReadCompletedValue, nullptr, nullptr,
};

// Installed as the module's static data is initialised, before any event or detour can run.
struct PlatformAtLoad {
  PlatformAtLoad() { InstallD3D12SubmissionPlatform(); }
} g_platform_at_load;

// ---- The post-submit proof ---------------------------------------------------------------------

struct ExecuteCommandListsProofHook {
  void* genuine_entry;  // the hook engine's slot: the target, then the trampoline
  // Compared with the entry of each later queue to tell whether that queue runs through the
  // detour.
  std::atomic<void*> installed_target;
  std::atomic<int32_t> state;
  // 0 before the first submission, 1 once it has entered, 2 after the native call returned, 3
  // after it was counted. A value that stays at 1 or 2 shows which step it did not get past.
  std::atomic<uint32_t> first_submission_stage;
};
ExecuteCommandListsProofHook g_execute_proof{nullptr, {nullptr}, {kProofNone}, {0}};

// Held from the key collection to the signals after the genuine call, so two threads cannot
// interleave their waits, submission and signals. SRW locks are not recursive, so a thread that
// holds it must not come back for it.
SRWLOCK TrackedSubmissionLock = SRWLOCK_INIT;

// Goes through the engine's slot because a call to the patched target would land in the detour
// again. The acquire load pairs with the release store made at installation.
void CallGenuineExecute(ID3D12CommandQueue* queue, UINT count, void* const* lists) {
  auto genuine = reinterpret_cast<ExecuteCommandListsFn>(__atomic_load_n(&g_execute_proof.genuine_entry, __ATOMIC_ACQUIRE));
  genuine(queue, count, lists);
}

void STDMETHODCALLTYPE ExecuteCommandListsProofDetour(ID3D12CommandQueue* queue, UINT count, void* const* lists) {
  // The program's own publication copy, submitted from inside a tracked submission below.
  if (CurrentThreadState()->own_submission != 0) {
    // Leaves before the lock: the outer submission on this thread may already hold
    // TrackedSubmissionLock, and taking it again would deadlock.
    CallGenuineExecute(queue, count, lists);
    return;
  }
  uint32_t expected = 0;
  // Only the thread that moves the stage from 0 to 1 writes the log lines, so they appear once
  // however many queues submit at the same time.
  const bool first = g_execute_proof.first_submission_stage.compare_exchange_strong(expected, 1);
  if (first) {
    WriteLogLine("D3D12 first proof submission entered: queue=%p lists=%u thread=%lu", static_cast<void*>(queue),
                 count, GetCurrentThreadId());
  }
  SubmissionKeySet keys;
  keys.count = 0;
  // The two lambdas below must convert to plain function pointers and cannot capture, so all they
  // need travels through one pointer to this struct.
  struct Call {
    ID3D12CommandQueue* queue;
    UINT count;
    void* const* lists;
    SubmissionKeySet* keys;
    bool locked;
  } call{queue, count, lists, &keys, false};
  // TrackedSubmissionLock is taken inside the cleanup frame, so it is let go also when a
  // structured exception passes on to the game: from the key collection, the waits before the
  // submission, the genuine call or the signals after it.
  CallWithCleanup(
      [](void* c) {
        Call& call = *static_cast<Call*>(c);
        // The flag is read once per submission. The later steps go by `locked`, so tracking that
        // is switched on or off midway cannot cause signals without the matching waits, or an
        // unbalanced release.
        if (ProcessSubmissionTracker().tracking_active.load() != 0) {
          AcquireSRWLockExclusive(&TrackedSubmissionLock);
          call.locked = true;
          CollectTrackedSubmissionKeys(call.count, call.lists, call.keys);
          WaitTimelinesBeforeSubmit(call.queue, *call.keys);
        }
        CallGenuineExecute(call.queue, call.count, call.lists);
        if (call.locked) RecordSubmissionAfterExecute(call.queue, *call.keys);
      },
      [](void* c) {
        Call& call = *static_cast<Call*>(c);
        if (call.locked) ReleaseSRWLockExclusive(&TrackedSubmissionLock);
        call.locked = false;
      },
      &call);
  if (first) {
    g_execute_proof.first_submission_stage.store(2);
    WriteLogLine("D3D12 first proof submission returned from the native queue");
  }
  // Runs after the lock is released and whether or not tracking was active. A submission that
  // raised an exception does not get this far and is not counted.
  CountTrackedSubmissions(queue, count, lists);
  if (first) {
    g_execute_proof.first_submission_stage.store(3);
    WriteLogLine("D3D12 first proof submission confirmed: generation=%lld",
                 static_cast<long long>(ProcessSubmissionTracker().tracked_submission_counter.load()));
  }
}

// ---- The Reset proofs --------------------------------------------------------------------------

constexpr uint32_t kResetProofRecords = 4;
// A record goes from free to installing, then to installed or, through ClearRecord, back to free.
// Nothing leads out of installed.
constexpr uint32_t kRecordFree = 0;
constexpr uint32_t kRecordInstalling = 1;
constexpr uint32_t kRecordInstalled = 2;

// One patched Reset implementation. Its index in g_reset_records also selects its detour in
// kResetDetours, so a record cannot be moved to another place in the array.
struct ResetProofRecord {
  std::atomic<void*> target;
  void* trampoline;  // the hook engine's slot
  std::atomic<ResetProofCallback> callback;
  // A counted reference to the module that contains `target`; it keeps the patched code loaded for
  // as long as the record is in use.
  HMODULE module;
  std::atomic<uint32_t> state;
};
ResetProofRecord g_reset_records[kResetProofRecords];
// Guards changes to the records. The detours and the first scan in InstallResetProofHook read
// without it, which is why the fields they use are atomic.
SRWLOCK ResetProofLock = SRWLOCK_INIT;

struct ResetProofCounters {
  std::atomic<uint32_t> active_groups;
  // Thread count of the latest attempt, with the installing thread included.
  std::atomic<uint32_t> enrolled_threads;
  // Overwritten by each attempt that reaches the module lookup, so it is 0 after a successful one.
  std::atomic<uint32_t> last_win32_error;
  std::atomic<uint32_t> already_installed_hits;
  std::atomic<uint32_t> module_failures;
};
ResetProofCounters g_reset_counters;

// A detour receives only the game's arguments and cannot tell which implementation was called. One
// instantiation per record gives each patched target its own function, and so its own trampoline
// and callback.
template <uint32_t N>
HRESULT STDMETHODCALLTYPE ResetProofDetour(ID3D12GraphicsCommandList* list, ID3D12CommandAllocator* allocator,
                                           ID3D12PipelineState* initial_state) {
  ResetProofRecord& record = g_reset_records[N];
  auto genuine = reinterpret_cast<ResetFn>(__atomic_load_n(&record.trampoline, __ATOMIC_ACQUIRE));
  const HRESULT result = genuine(list, allocator, initial_state);
  // A failed Reset proves nothing about the list. After a success the callback runs before the
  // game gets control back, so before it can record into the list again.
  if (result >= 0) {
    if (ResetProofCallback callback = record.callback.load()) callback(list, allocator, initial_state);
  }
  return result;
}

// Indexed by record number: raising kResetProofRecords needs a further instantiation here, or the
// new records would attach a null detour.
void* const kResetDetours[kResetProofRecords] = {
    reinterpret_cast<void*>(&ResetProofDetour<0>), reinterpret_cast<void*>(&ResetProofDetour<1>),
    reinterpret_cast<void*>(&ResetProofDetour<2>), reinterpret_cast<void*>(&ResetProofDetour<3>)};

// Undoes a failed installation; the caller holds ResetProofLock. The state is written last, so a
// record reads as free only when its other fields are empty.
void ClearRecord(ResetProofRecord& record) {
  if (record.module != nullptr) FreeLibrary(record.module);
  record.module = nullptr;
  record.callback.store(nullptr);
  __atomic_store_n(&record.trampoline, nullptr, __ATOMIC_RELEASE);
  record.target.store(nullptr);
  record.state.store(kRecordFree);
}

// The transaction of one record, stage by stage (caller holds ResetProofLock exclusively).
ResetProofResult AttachResetRecord(uint32_t index) {
  ResetProofRecord& record = g_reset_records[index];
  HANDLE threads[kThreadHandleCapacity];
  size_t thread_count = 0;
  // The threads are collected before the transaction opens, so a failure here leaves nothing to
  // abort.
  long error = OpenOtherProcessThreads(threads, kThreadHandleCapacity, &thread_count);
  if (error != 0) {
    g_reset_counters.last_win32_error.store(static_cast<uint32_t>(error));
    return kResetProofNoThreadList;
  }
  // The list holds the other threads only; the caller is added, so 11 collected threads are
  // reported as 12.
  g_reset_counters.enrolled_threads.store(static_cast<uint32_t>(thread_count + 1));
  // Starts as success; the step that fails replaces it, and a nonzero `error` keeps the following
  // steps from running.
  ResetProofResult result = kResetProofInstalled;
  error = hook::TransactionBegin();
  if (error != 0) {
    result = kResetProofBeginFailed;
  } else {
    // The engine takes every attach before the first thread is suspended.
    error = hook::Attach(&record.trampoline, kResetDetours[index]);
    if (error != 0) result = kResetProofAttachFailed;
    for (size_t i = 0; i < thread_count && error == 0; ++i) {
      error = hook::UpdateThread(threads[i]);
      if (error != 0) result = kResetProofEnrolFailed;
    }
    if (error == 0) {
      error = hook::TransactionCommit();
      if (error != 0) result = kResetProofCommitFailed;
    } else {
      // The outcome of the abort is not stored, so `error` still holds the code of the step that
      // failed.
      hook::TransactionAbort();
    }
  }
  CloseCollectedThreads(GetThreadEnumerationTable(), threads, &thread_count);
  g_reset_counters.last_win32_error.store(static_cast<uint32_t>(error));
  return result;
}

}  // namespace

void InstallD3D12SubmissionPlatform() { SetSubmissionPlatform(kD3D12Platform); }

// True only when the detour is in force on this queue's own implementation. Example: queue A
// installs it, queue B with another target turns the state to refused, and from then on A gets
// false as well.
bool InstallExecuteCommandListsProof(ID3D12CommandQueue* queue) {
  void* const target = sgcall::ReadEntry(queue, kExecuteCommandListsSlot);
  if (target == nullptr || !IsCommittedExecutableAddress(target)) return false;
  EnterCriticalSection(&HookInstallLock);
  bool installed = false;
  bool refused_now = false;
  // -1 means that no transaction was run, 0 that it succeeded, and a positive value is its error;
  // the choice of log line below depends on this.
  long failure = -1;
  const int32_t state = g_execute_proof.state.load();
  if (state == kProofInstalled) {
    installed = g_execute_proof.installed_target.load() == target;
    if (!installed) {
      g_execute_proof.state.store(kProofRefused);
      refused_now = true;
    }
  } else if (state == kProofNone && PinAddonModule()) {
    // A failed pin leaves the state at kProofNone, so a later queue can try again. From here on a
    // failure is final.
    g_execute_proof.state.store(kProofInstalling);
    // The slot must hold the target before the attach: the engine reads it from there and replaces
    // it with the trampoline, and another thread may enter the detour as soon as the transaction
    // commits.
    __atomic_store_n(&g_execute_proof.genuine_entry, target, __ATOMIC_RELEASE);
    const HookAttachment attachment{&g_execute_proof.genuine_entry,
                                    reinterpret_cast<void*>(&ExecuteCommandListsProofDetour)};
    failure = RunHookTransaction(&attachment, 1);
    if (failure == 0) {
      g_execute_proof.installed_target.store(target);
      g_execute_proof.state.store(kProofInstalled);
      installed = true;
    } else {
      __atomic_store_n(&g_execute_proof.genuine_entry, nullptr, __ATOMIC_RELEASE);
      g_execute_proof.installed_target.store(nullptr);
      g_execute_proof.state.store(kProofRefused);
    }
  }
  // The log lines are written after the lock is released, so other installers do not wait for
  // them.
  LeaveCriticalSection(&HookInstallLock);
  if (refused_now) {
    WriteLogLine("D3D12 submission proof rejected a second ExecuteCommandLists implementation; restart required");
  } else if (installed && failure == 0) {
    WriteLogLine("D3D12 ExecuteCommandLists post-submit proof installed: target=%p", target);
  } else if (failure > 0) {
    WriteLogLine("D3D12 ExecuteCommandLists post-submit detour failed: win32=%ld; neural graph release is blocked "
                 "for safety",
                 failure);
  }
  return installed;
}

namespace testing {
void* ExecuteCommandListsGenuineEntry() { return __atomic_load_n(&g_execute_proof.genuine_entry, __ATOMIC_ACQUIRE); }
}  // namespace testing

int32_t GetExecuteCommandListsProofState() { return g_execute_proof.state.load(); }
uint32_t GetFirstSubmissionStage() { return g_execute_proof.first_submission_stage.load(); }

ResetProofResult InstallResetProofHook(ID3D12GraphicsCommandList* list, ResetProofCallback callback) {
  void* const target = sgcall::ReadEntry(list, kCommandListResetSlot);
  if (list == nullptr || callback == nullptr || target == nullptr) return kResetProofInvalidArgument;
  // Answers the common repeat without the lock, as the host's dispatch and barrier events come
  // through here again and again.
  for (ResetProofRecord& record : g_reset_records) {
    if (record.state.load() != kRecordInstalled || record.target.load() != target) continue;
    // Another callback on the same target is not settled here; the scan under the lock reports it
    // as kResetProofOtherCallback.
    if (record.callback.load() != callback) break;
    g_reset_counters.already_installed_hits.fetch_add(1);
    return kResetProofAlreadyInstalled;
  }
  if (!IsCommittedExecutableAddress(target)) return kResetProofNotExecutable;

  AcquireSRWLockExclusive(&ResetProofLock);
  // Also serves as the mark for "no match found": only while it is unchanged may a free record be
  // used.
  ResetProofResult result = kResetProofRecordsFull;
  uint32_t free_index = kResetProofRecords;
  // Searched again under the lock, because another thread may have installed this target since the
  // first scan.
  for (uint32_t i = 0; i < kResetProofRecords; ++i) {
    ResetProofRecord& record = g_reset_records[i];
    if (record.state.load() == kRecordInstalled && record.target.load() == target) {
      // A match wins over any free record noted before, so one target is not attached twice.
      free_index = kResetProofRecords;
      result = record.callback.load() == callback ? kResetProofAlreadyInstalled : kResetProofOtherCallback;
      break;
    }
    if (record.state.load() == kRecordFree && free_index == kResetProofRecords) free_index = i;
  }
  if (free_index < kResetProofRecords && result == kResetProofRecordsFull) {
    ResetProofRecord& record = g_reset_records[free_index];
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(target), &module)) {
      const DWORD error = GetLastError();
      g_reset_counters.module_failures.fetch_add(1);
      // A failed lookup is not recorded as 0, which would read like a success in the statistics.
      g_reset_counters.last_win32_error.store(error != 0 ? error : 126);
      result = kResetProofNoModule;
    } else {
      // GetModuleHandleExW added a reference to the module; the record now owns it, and
      // ClearRecord gives it back if the attach fails.
      record.module = module;
      record.target.store(target);
      __atomic_store_n(&record.trampoline, target, __ATOMIC_RELEASE);
      // Stored before the attach, so a Reset that arrives right after the commit already finds its
      // callback.
      record.callback.store(callback);
      record.state.store(kRecordInstalling);
      result = AttachResetRecord(free_index);
      if (result == kResetProofInstalled) {
        // Only now can the scan without the lock report this target as installed.
        record.state.store(kRecordInstalled);
        g_reset_counters.active_groups.fetch_add(1);
      } else {
        // Frees the record again, so unlike the queue proof a failed Reset installation can be
        // retried by a later call.
        ClearRecord(record);
      }
    }
  }
  ReleaseSRWLockExclusive(&ResetProofLock);
  return result;
}

// Each counter is loaded on its own, so values that change during the call may come from different
// moments.
ResetProofStats GetResetProofStats() {
  return ResetProofStats{g_reset_counters.active_groups.load(), g_reset_counters.enrolled_threads.load(),
                         g_reset_counters.last_win32_error.load(), g_reset_counters.already_installed_hits.load(),
                         g_reset_counters.module_failures.load()};
}

bool InstallResetProofWithLog(ID3D12GraphicsCommandList* list) {
  const ResetProofResult result = InstallResetProofHook(list, &OnCommandListResetSucceeded);
  const ResetProofStats stats = GetResetProofStats();
  // Returns without a log line, since this is the outcome of nearly every repeated call for a
  // known implementation.
  if (result == kResetProofAlreadyInstalled) return true;
  if (result == kResetProofInstalled) {
    WriteLogLine("D3D12 command-list Reset post-success proof installed: implementation_group=%u enrolled_threads=%u",
                 stats.active_groups, stats.enrolled_threads);
    return true;
  }
  WriteLogLine("D3D12 command-list Reset post-success proof failed: result=%u win32=%lu active_groups=%u; neural "
               "graph release is blocked for safety",
               static_cast<unsigned>(result), static_cast<unsigned long>(stats.last_win32_error), stats.active_groups);
  return false;
}

bool InstallCommandListResetProof(ID3D12GraphicsCommandList* list) {
  // The pin comes first: the hook is not removed, so the detour's code has to stay loaded for the
  // rest of the process.
  if (list == nullptr || !PinAddonModule()) return false;
  return InstallResetProofWithLog(list);
}

void OnCommandListResetSucceeded(ID3D12GraphicsCommandList* list, ID3D12CommandAllocator*,
                                 ID3D12PipelineState* initial_state) {
  // The entry of the finished recording goes first, then the epoch of the recording that this
  // Reset has begun is opened.
  RetireTrackedListAfterReset(list);
  StartRecordingEpoch(list, initial_state);
}

void BindTrackedListToNative(hostabi::command_list* cmd_list) {
  void* const current = CurrentThreadState()->current_native_command_list;
  if (current == nullptr || cmd_list == nullptr) return;
  if (HostObjectApi(cmd_list) != hostabi::device_api::d3d12) return;
  NativeObjectScope scope = OpenNativeObjectScope(reinterpret_cast<void*>(HostNativeOf(cmd_list)));
  void* const native = GetScopedNativeObject(scope);
  // The Reset proof is asked for only after a successful bind, as only a bound list has an entry
  // to retire.
  if (native != nullptr && BindTrackedListsToNative(current, native)) {
    if (!InstallCommandListResetProof(static_cast<ID3D12GraphicsCommandList*>(native))) {
      // Without the proof a Reset of this list would go unseen, so the tracker is told not to rely
      // on its entries. The flag is not cleared here.
      ProcessSubmissionTracker().tracking_unreliable.exchange(1);
    }
  }
  // Reached on every path after the scope was opened, also when it holds no native object.
  CloseNativeObjectScope(&scope);
}

}  // namespace qvn
