/*
 * Gathers handles to the process's other threads, then attaches a set of hooks in one transaction
 * with those threads enrolled. Enumeration goes through a table of function pointers: a process
 * snapshot is tried first when its five functions exist, and a Toolhelp walk takes over unless a
 * failed release forbids a second try. Both walks pass each candidate thread id to one helper that
 * opens it and checks its owner. Handles belong to the caller's array until they are closed, and a
 * failed enumeration leaves none open. Separately, the loader-coordination pointers are looked up
 * and published through atomics.
 */
#include "intercept/hooks/hook_transactions.h"

#include <tlhelp32.h>

#include <cstring>

#include "host/log.h"
#include "host/rate_limit.h"
#include "platform/hook/hook_engine.h"
#include "platform/hook/hook_layout.h"
#include "platform/hook/page_protection_win.h"

namespace qvn {

LoaderCoordinationEntries LoaderCoordination;

namespace {

constexpr long kErrorInvalidHandle = 6;
constexpr long kErrorInvalidData = 13;
constexpr long kErrorNoMoreFiles = 18;
constexpr long kErrorGenFailure = 31;
constexpr long kErrorInvalidParameter = 87;
constexpr long kErrorCallNotImplemented = 120;
constexpr long kErrorInsufficientBuffer = 122;
constexpr long kErrorNoMoreItems = 259;

static_assert(sizeof(THREADENTRY32) == 28);
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);

// A failed call can leave the last error at 0, which callers here would read as success, so the
// fallback keeps a failure non-zero.
long LastErrorOr(long fallback) {
  const DWORD error = GetLastError();
  return error != 0 ? static_cast<long>(error) : fallback;
}

// Thin wrappers over the imports, so that the bound entries are constants of the module.
HANDLE WINAPI BoundOpenThread(DWORD access, BOOL inherit, DWORD thread_id) {
  return ::OpenThread(access, inherit, thread_id);
}
BOOL WINAPI BoundCloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
DWORD WINAPI BoundGetProcessIdOfThread(HANDLE thread) { return ::GetProcessIdOfThread(thread); }
HANDLE WINAPI BoundCreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
  return ::CreateToolhelp32Snapshot(flags, process_id);
}
BOOL WINAPI BoundThread32First(HANDLE snapshot, void* entry) {
  return ::Thread32First(snapshot, static_cast<THREADENTRY32*>(entry));
}
BOOL WINAPI BoundThread32Next(HANDLE snapshot, void* entry) {
  return ::Thread32Next(snapshot, static_cast<THREADENTRY32*>(entry));
}

// Initialised by position, so the order must follow the struct's fields. The five leading nulls
// are the process-snapshot entries, which makes this table by itself select the Toolhelp walk.
constexpr ThreadEnumerationTable kBoundTable = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
    &BoundOpenThread, &BoundCloseHandle, &BoundGetProcessIdOfThread,
    &BoundCreateToolhelp32Snapshot, &BoundThread32First, &BoundThread32Next,
};

// Written only inside the init-once callback and copied only after that callback has completed, so
// readers need no lock.
ThreadEnumerationTable g_process_table = kBoundTable;
INIT_ONCE g_snapshot_functions_once = INIT_ONCE_STATIC_INIT;

// The first of the two modules that exports the name wins. The lookup adds no module reference, so
// there is nothing to release.
FARPROC ResolveFromKernel(const char* name) {
  for (const wchar_t* module_name : {L"kernel32.dll", L"KernelBase.dll"}) {
    if (HMODULE module = GetModuleHandleW(module_name)) {
      if (FARPROC entry = GetProcAddress(module, name)) return entry;
    }
  }
  return nullptr;
}

template <typename Fn>
Fn ResolveAs(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(ResolveFromKernel(name)));
}

// Returns TRUE even when functions are missing: the initialisation then counts as done, absent
// entries stay null and the lookup is not repeated on later calls.
BOOL CALLBACK ResolveProcessSnapshotFunctions(PINIT_ONCE, PVOID, PVOID*) {
  g_process_table.PssCaptureSnapshot = ResolveAs<PFN_PssCaptureSnapshot>("PssCaptureSnapshot");
  g_process_table.PssWalkSnapshot = ResolveAs<PFN_PssWalkSnapshot>("PssWalkSnapshot");
  g_process_table.PssWalkMarkerCreate = ResolveAs<PFN_PssWalkMarkerCreate>("PssWalkMarkerCreate");
  g_process_table.PssWalkMarkerFree = ResolveAs<PFN_PssWalkMarkerFree>("PssWalkMarkerFree");
  g_process_table.PssFreeSnapshot = ResolveAs<PFN_PssFreeSnapshot>("PssFreeSnapshot");
  return TRUE;
}

// All five are required together, because a walk also needs the functions that free its marker and
// snapshot. One missing entry rules out the snapshot path.
bool HasSnapshotFunctions(const ThreadEnumerationTable& table) {
  return table.PssCaptureSnapshot && table.PssWalkSnapshot && table.PssWalkMarkerCreate &&
         table.PssWalkMarkerFree && table.PssFreeSnapshot;
}

}  // namespace

// Returns a copy, so a caller may replace entries without touching the process's table. If the
// one-time initialisation itself fails, the bound table is returned and enumeration still works
// through Toolhelp.
ThreadEnumerationTable GetThreadEnumerationTable() {
  if (!InitOnceExecuteOnce(&g_snapshot_functions_once, &ResolveProcessSnapshotFunctions, nullptr, nullptr)) {
    return kBoundTable;
  }
  return g_process_table;
}

long OpenOtherProcessThreads(HANDLE* handles, size_t capacity, size_t* count) {
  return OpenOtherProcessThreadsWith(GetThreadEnumerationTable(), handles, capacity, count);
}

long OpenOtherProcessThreadsWith(const ThreadEnumerationTable& table, HANDLE* handles, size_t capacity,
                                 size_t* count) {
  // Cleared before the parameter check, so that a caller passing a bad array still reads a count
  // of 0.
  if (count != nullptr) *count = 0;
  if (handles == nullptr || capacity == 0 || count == nullptr) return kErrorInvalidParameter;
  if (HasSnapshotFunctions(table)) {
    const SnapshotCollectResult snapshot = CollectThreadsFromProcessSnapshot(table, handles, capacity, count);
    // A failure that is not final falls through to Toolhelp. That is possible because the snapshot
    // walk has already closed its handles and reset the count, so the second walk starts from an
    // empty array.
    if (snapshot.error == 0 || snapshot.final) return snapshot.error;
  }
  return CollectThreadsFromToolhelp(table, handles, capacity, count);
}

SnapshotCollectResult CollectThreadsFromProcessSnapshot(const ThreadEnumerationTable& table, HANDLE* handles,
                                                        size_t capacity, size_t* count) {
  const HANDLE process = GetCurrentProcess();
  const DWORD process_id = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  void* snapshot = nullptr;
  // These functions return their error code directly instead of setting the last error. The two
  // early returns are not final, since there is no snapshot to release yet.
  const DWORD captured = table.PssCaptureSnapshot(process, kPssCaptureThreads, 0, &snapshot);
  if (captured != 0) return {static_cast<long>(captured), false};
  if (snapshot == nullptr) return {kErrorInvalidHandle, false};

  long error = 0;
  bool final = false;
  void* marker = nullptr;
  const DWORD created = table.PssWalkMarkerCreate(nullptr, &marker);
  if (created != 0) {
    error = static_cast<long>(created);
  } else if (marker == nullptr) {
    error = kErrorInvalidHandle;
  }
  // Skipped entirely when the marker could not be created; control then goes straight to the
  // releases below.
  while (error == 0) {
    PssThreadEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    const DWORD walked = table.PssWalkSnapshot(snapshot, kPssWalkThreads, marker, &entry, sizeof(entry));
    // Code 259 is the normal end of the walk and leaves `error` at 0.
    if (walked == static_cast<DWORD>(kErrorNoMoreItems)) break;
    if (walked != 0) {
      error = static_cast<long>(walked);
      break;
    }
    // The calling thread has to be left out: it runs the transaction, and suspending itself would
    // stop it before the commit.
    if (entry.process_id != process_id || entry.thread_id == self || (entry.flags & kPssThreadFlagTerminated)) {
      continue;
    }
    bool close_failed = false;
    error = OpenThreadIfInProcess(table, entry.thread_id, process_id, handles, capacity, count, &close_failed);
    // A failed close always comes with a non-zero error, so the loop ends after this iteration.
    if (close_failed) final = true;
  }
  // The marker is released before the snapshot, and both are released on every path from here. A
  // failed release makes the result final but replaces `error` only if nothing failed earlier, so
  // the first cause is reported.
  if (marker != nullptr) {
    const DWORD freed = table.PssWalkMarkerFree(marker);
    if (freed != 0) {
      final = true;
      if (error == 0) error = static_cast<long>(freed);
    }
  }
  const DWORD freed = table.PssFreeSnapshot(process, snapshot);
  if (freed != 0) {
    final = true;
    if (error == 0) error = static_cast<long>(freed);
  }
  // Any error, even one from a release after a complete walk, drops all collected handles, so a
  // partial thread list never reaches the caller.
  if (error != 0 && CloseCollectedThreads(table, handles, count) != 0) final = true;
  return {error, final};
}

long CollectThreadsFromToolhelp(const ThreadEnumerationTable& table, HANDLE* handles, size_t capacity,
                                size_t* count) {
  if (!table.CreateToolhelp32Snapshot || !table.Thread32First || !table.Thread32Next) {
    return kErrorCallNotImplemented;
  }
  // A thread snapshot covers the whole system whatever process id is passed, which is why each
  // entry's owner is compared below.
  const HANDLE snapshot = table.CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE || snapshot == nullptr) return LastErrorOr(kErrorGenFailure);

  const DWORD process_id = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  long error = 0;
  THREADENTRY32 entry;
  std::memset(&entry, 0, sizeof(entry));
  // The system requires the size field before each call, so it is set again after every clearing
  // of the entry.
  entry.dwSize = sizeof(entry);
  BOOL walked = table.Thread32First(snapshot, &entry);
  for (;;) {
    if (!walked) {
      // Toolhelp reports the end of the list as a failed call with code 18. Any other code is a
      // real error and discards the list.
      const long walk_error = LastErrorOr(kErrorGenFailure);
      if (walk_error != kErrorNoMoreFiles) error = walk_error;
      break;
    }
    if (entry.th32OwnerProcessID == process_id && entry.th32ThreadID != self) {
      bool close_failed = false;
      error = OpenThreadIfInProcess(table, entry.th32ThreadID, process_id, handles, capacity, count, &close_failed);
      if (error != 0) break;
    }
    std::memset(&entry, 0, sizeof(entry));
    entry.dwSize = sizeof(entry);
    walked = table.Thread32Next(snapshot, &entry);
  }
  table.CloseHandle(snapshot);
  if (error != 0) {
    // Unlike in the snapshot walk, an error from closing replaces the earlier one here.
    const long close_error = CloseCollectedThreads(table, handles, count);
    if (close_error != 0) error = close_error;
  }
  return error;
}

long OpenThreadIfInProcess(const ThreadEnumerationTable& table, DWORD thread_id, DWORD process_id, HANDLE* handles,
                           size_t capacity, size_t* count, bool* close_failed) {
  // Tested before opening, so no handle is ever held without a place to store it. With a capacity
  // of 1024 and 1024 handles stored, the next id gives 122 and the whole enumeration fails,
  // instead of leaving a thread out of the transaction.
  if (*count >= capacity) return kErrorInsufficientBuffer;
  const HANDLE thread = table.OpenThread(kHookThreadAccess, FALSE, thread_id);
  if (thread == nullptr) {
    const long error = LastErrorOr(kErrorGenFailure);
    return error == kErrorInvalidParameter ? 0 : error;  // the thread has already exited
  }
  // The owner is asked of the open handle, not taken from the list, because a thread id can be
  // reused between listing and opening. An owner of 0 means the query failed; its error is read
  // before the close below can overwrite it.
  const DWORD owner = table.GetProcessIdOfThread(thread);
  if (owner == process_id) {
    handles[(*count)++] = thread;
    return 0;
  }
  // The id now names a thread of another process.
  const long error = owner == 0 ? LastErrorOr(kErrorInvalidData) : kErrorInvalidData;
  if (!table.CloseHandle(thread)) {
    if (close_failed) *close_failed = true;
    return LastErrorOr(kErrorGenFailure);
  }
  return error;
}

// Goes on after a failed close and nulls that entry too, so no handle is closed twice.
long CloseCollectedThreads(const ThreadEnumerationTable& table, HANDLE* handles, size_t* count) {
  long first_error = 0;
  for (size_t i = 0; i < *count; ++i) {
    if (handles[i] != nullptr && !table.CloseHandle(handles[i]) && first_error == 0) {
      first_error = LastErrorOr(kErrorGenFailure);
    }
    handles[i] = nullptr;
  }
  *count = 0;
  return first_error;
}

bool IsCommittedExecutableAddress(const void* address) {
  if (address == nullptr) return false;
  MEMORY_BASIC_INFORMATION info;
  // VirtualQuery returns the number of bytes it wrote, so anything but the full size is treated as
  // a failed query. The answer holds only for the moment of the call.
  if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return false;
  return info.State == MEM_COMMIT && hook::IsExecutableProtection(info.Protect);
}

void LogHookEngineFailure(long code, const void* target) {
  static LogSiteCounter note;
  // Filtered calls return before the counter moves, so successes and commit failures other than a
  // retry do not use up the first eight lines. Both messages share one counter.
  if (code == 0 || (target == nullptr && code != hook::kErrorRetry)) return;
  uint32_t n = 0;
  if (!note.NextFirstThenEvery(8, 256, &n)) return;
  if (target != nullptr) {
    WriteLogLine("hook engine refused target %p: %s (win32=%ld, #%lu); its code stays unpatched", target,
                 hook::ResultName(code), code, static_cast<unsigned long>(n));
  } else {
    WriteLogLine("hook transaction deferred: %s (win32=%ld, #%lu); nothing was patched", hook::ResultName(code), code,
                 static_cast<unsigned long>(n));
  }
}

long RunHookTransaction(const HookAttachment* entries, size_t count) {
  return RunHookTransactionWith(GetThreadEnumerationTable(), entries, count);
}

long RunHookTransactionWith(const ThreadEnumerationTable& table, const HookAttachment* entries, size_t count) {
  // A null array is accepted with a count of 0; the transaction then runs with no attachments.
  if (entries == nullptr && count != 0) return kErrorInvalidParameter;
  HANDLE threads[kThreadHandleCapacity];
  std::memset(threads, 0, sizeof(threads));
  size_t thread_count = 0;
  // Enumeration comes before the transaction begins, so its failure can return at once with
  // nothing to abort and no handles to close.
  long result = OpenOtherProcessThreadsWith(table, threads, kThreadHandleCapacity, &thread_count);
  if (result != 0) return result;

  result = hook::TransactionBegin();
  if (result == 0) {
    for (size_t i = 0; i < count && result == 0; ++i) {
      // Read before the attach so that the log names the requested address. A null target is not
      // logged here, because the logger takes null to mean a deferred commit.
      const void* target = entries[i].genuine_slot != nullptr ? *entries[i].genuine_slot : nullptr;
      result = hook::Attach(entries[i].genuine_slot, entries[i].detour);
      if (target != nullptr) LogHookEngineFailure(result, target);
    }
    // The threads are enrolled last, so that they stay suspended only for the commit.
    for (size_t i = 0; i < thread_count && result == 0; ++i) result = hook::UpdateThread(threads[i]);
    // Reached with 0 only if every attach and every enrolment succeeded. If the second of three
    // attachments fails, the third is not tried, no thread is enrolled and the abort drops the
    // first.
    if (result == 0) {
      result = hook::TransactionCommit();
      LogHookEngineFailure(result, nullptr);
    } else {
      hook::TransactionAbort();
    }
  }
  // The result of closing is ignored: once a commit has succeeded, a close error must not make the
  // installer believe that its hooks are absent.
  CloseCollectedThreads(table, threads, &thread_count);
  return result;
}

void ResolveLoaderCoordination(HMODULE module) { ResolveLoaderCoordinationWith(module, ExportResolver.load()); }

void ResolveLoaderCoordinationWith(HMODULE module, ExportResolverFn resolver) {
  // The lookups and the log line can change the last error, which the calling thread may still
  // need.
  const DWORD saved_error = GetLastError();
  PFN_RtlIsThreadWithinLoaderCallout within_callout = nullptr;
  PFN_WaitOnAddress wait = nullptr;
  PFN_WakeByAddressAll wake = nullptr;
  if (resolver != nullptr) {
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      // An export lookup can yield an address outside the module asked, for instance through a
      // forwarder or a redirected resolver. The address is therefore mapped back to its owning
      // module, without adding a reference, before it is accepted.
      const FARPROC entry = resolver(ntdll, "RtlIsThreadWithinLoaderCallout");
      HMODULE owner = nullptr;
      // Kept only when it really is ntdll's code.
      if (entry != nullptr &&
          GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(entry), &owner) &&
          owner == ntdll && IsCommittedExecutableAddress(reinterpret_cast<const void*>(entry))) {
        within_callout = reinterpret_cast<PFN_RtlIsThreadWithinLoaderCallout>(reinterpret_cast<void*>(entry));
      }
    }
    if (module != nullptr) {
      wait = reinterpret_cast<PFN_WaitOnAddress>(reinterpret_cast<void*>(resolver(module, "WaitOnAddress")));
      wake = reinterpret_cast<PFN_WakeByAddressAll>(reinterpret_cast<void*>(resolver(module, "WakeByAddressAll")));
    }
    // The two functions are replaced as a pair. If `module` supplies only the wait, that pointer
    // is dropped and both are looked up in kernelbase, so a wait is never combined with a wake
    // from a different lookup.
    if (wait == nullptr || wake == nullptr) {
      HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
      wait = kernelbase ? reinterpret_cast<PFN_WaitOnAddress>(
                              reinterpret_cast<void*>(resolver(kernelbase, "WaitOnAddress")))
                        : nullptr;
      wake = kernelbase ? reinterpret_cast<PFN_WakeByAddressAll>(
                              reinterpret_cast<void*>(resolver(kernelbase, "WakeByAddressAll")))
                        : nullptr;
    }
  }
  // The stores are separate, so another thread can see one entry set while the next is still null;
  // a reader has to test each one it uses. A later call that finds nothing stores nulls over
  // earlier results.
  LoaderCoordination.RtlIsThreadWithinLoaderCallout.store(within_callout);
  LoaderCoordination.WaitOnAddress.store(wait);
  LoaderCoordination.WakeByAddressAll.store(wake);
  const bool available = within_callout != nullptr && wait != nullptr && wake != nullptr;
  WriteLogLine("native post-load discovery coordination: %s; optional worker wait budget=%lu ms; loader callbacks "
               "retain asynchronous discovery",
               available ? "available" : "unavailable", kLoaderWaitBudgetMs);
  SetLastError(saved_error);
}

}  // namespace qvn
