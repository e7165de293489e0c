// The machinery every hook installer shares: opening every other thread of the process for a
// hook transaction, the transaction itself, the test that a target is committed executable code,
// and the loader-coordination functions the loader hooks and the discovery worker wait with.
// Every function returning `long` returns a Win32 code, 0 for success.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "intercept/arming.h"

namespace qvn {

// Process-snapshot functions (resolved at run time; absent on older systems and in Wine).
using PFN_PssCaptureSnapshot = DWORD(WINAPI*)(HANDLE process, DWORD capture_flags, DWORD thread_context_flags,
                                              void** snapshot);
using PFN_PssWalkSnapshot = DWORD(WINAPI*)(void* snapshot, int information_class, void* walk_marker, void* buffer,
                                           DWORD buffer_length);
using PFN_PssWalkMarkerCreate = DWORD(WINAPI*)(const void* allocator, void** walk_marker);
using PFN_PssWalkMarkerFree = DWORD(WINAPI*)(void* walk_marker);
using PFN_PssFreeSnapshot = DWORD(WINAPI*)(HANDLE process, void* snapshot);
using PFN_OpenThread = HANDLE(WINAPI*)(DWORD access, BOOL inherit, DWORD thread_id);
using PFN_CloseHandle = BOOL(WINAPI*)(HANDLE handle);
using PFN_GetProcessIdOfThread = DWORD(WINAPI*)(HANDLE thread);
using PFN_CreateToolhelp32Snapshot = HANDLE(WINAPI*)(DWORD flags, DWORD process_id);
using PFN_Thread32First = BOOL(WINAPI*)(HANDLE snapshot, void* entry);
using PFN_Thread32Next = BOOL(WINAPI*)(HANDLE snapshot, void* entry);

inline constexpr DWORD kPssCaptureThreads = 0x80;
inline constexpr int kPssWalkThreads = 3;
inline constexpr DWORD kPssThreadFlagTerminated = 0x1;

// One thread of a process snapshot, as the walk fills it.
struct PssThreadEntry {
  DWORD exit_status;
  void* teb_base_address;
  DWORD process_id;
  DWORD thread_id;
  ULONG_PTR affinity_mask;
  int priority;
  int base_priority;
  void* last_syscall_first_argument;
  WORD last_syscall_number;
  FILETIME create_time;
  FILETIME exit_time;
  FILETIME kernel_time;
  FILETIME user_time;
  void* win32_start_address;
  FILETIME capture_time;
  DWORD flags;
  WORD suspend_count;
  WORD size_of_context_record;
  void* context_record;
};
static_assert(sizeof(PssThreadEntry) == 120);
static_assert(offsetof(PssThreadEntry, process_id) == 16 && offsetof(PssThreadEntry, thread_id) == 20);
static_assert(offsetof(PssThreadEntry, flags) == 104);

// The functions thread enumeration goes through, in this order. The last six are bound to the
// system's functions when the module is built; the five process-snapshot entries are resolved
// once per process and stay null when the system lacks them.
struct ThreadEnumerationTable {
  PFN_PssCaptureSnapshot PssCaptureSnapshot;
  PFN_PssWalkSnapshot PssWalkSnapshot;
  PFN_PssWalkMarkerCreate PssWalkMarkerCreate;
  PFN_PssWalkMarkerFree PssWalkMarkerFree;
  PFN_PssFreeSnapshot PssFreeSnapshot;
  PFN_OpenThread OpenThread;
  PFN_CloseHandle CloseHandle;
  PFN_GetProcessIdOfThread GetProcessIdOfThread;
  PFN_CreateToolhelp32Snapshot CreateToolhelp32Snapshot;
  PFN_Thread32First Thread32First;
  PFN_Thread32Next Thread32Next;
};

// THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION.
inline constexpr DWORD kHookThreadAccess = 0x5A;
inline constexpr size_t kThreadHandleCapacity = 1024;

// The process's table: the snapshot entries resolved once (kernel32, then KernelBase), the bound
// entries always present.
ThreadEnumerationTable GetThreadEnumerationTable();

// Opens every other thread of this process with access 0x5A into `handles`. 87 for a null array
// or zero capacity. `*count` is 0 on entry and the number of open handles on return; on failure
// no handle stays open.
long OpenOtherProcessThreads(HANDLE* handles, size_t capacity, size_t* count);
// The same through the given table (the process's table with some entries replaced, in tests).
long OpenOtherProcessThreadsWith(const ThreadEnumerationTable& table, HANDLE* handles, size_t capacity,
                                 size_t* count);

struct SnapshotCollectResult {
  long error;
  // Releasing the walk marker, the snapshot or a thread handle failed: the caller must not try
  // another walk.
  bool final;
};
SnapshotCollectResult CollectThreadsFromProcessSnapshot(const ThreadEnumerationTable& table, HANDLE* handles,
                                                        size_t capacity, size_t* count);
long CollectThreadsFromToolhelp(const ThreadEnumerationTable& table, HANDLE* handles, size_t capacity,
                                size_t* count);
// Opens one thread and keeps its handle when it belongs to `process_id`. A thread that has
// already exited is skipped (0).
long OpenThreadIfInProcess(const ThreadEnumerationTable& table, DWORD thread_id, DWORD process_id, HANDLE* handles,
                           size_t capacity, size_t* count, bool* close_failed);
// Closes and nulls every handle, sets the count to 0, returns the first close error.
long CloseCollectedThreads(const ThreadEnumerationTable& table, HANDLE* handles, size_t* count);

// True when `address` lies in committed memory whose protection allows execution, without
// PAGE_GUARD or PAGE_NOACCESS.
bool IsCommittedExecutableAddress(const void* address);

// One hook of a transaction: `genuine_slot` holds the target before the commit and the
// trampoline (the way to call the genuine function) after it.
struct HookAttachment {
  void** genuine_slot;
  void* detour;
};

// The transaction over all other threads, the same in every installer: open the other threads,
// begin, attach every entry in order, enrol every thread, commit (or abort after any failure),
// close the thread handles. Returns 0 or the first failure's code; on failure every slot and
// every target byte is as before. The installer's own gates, locks and bookkeeping come around
// it.
long RunHookTransaction(const HookAttachment* entries, size_t count);
long RunHookTransactionWith(const ThreadEnumerationTable& table, const HookAttachment* entries, size_t count);

// Logs, by name, why the hook engine refused a target at attach (`target` its address) or
// deferred a commit (`target` null; 1237: a thread is inside a call made from the bytes a patch
// overwrites, the next attempt retries). Other commit failures are the installer's own line.
// Thinned: the first eight, then every 256th. RunHookTransaction calls it; installers that run
// the engine's calls themselves call it where their attach or commit fails.
void LogHookEngineFailure(long code, const void* target);

// Loader coordination: whether a thread is inside a loader callout, and the wait and wake
// functions of the discovery completion barrier. All null until ResolveLoaderCoordination;
// nothing else writes them.
using PFN_RtlIsThreadWithinLoaderCallout = BOOLEAN(NTAPI*)();
using PFN_WaitOnAddress = BOOL(WINAPI*)(volatile void* address, void* compare_address, SIZE_T size,
                                        DWORD milliseconds);
using PFN_WakeByAddressAll = void(WINAPI*)(void* address);
struct LoaderCoordinationEntries {
  std::atomic<PFN_RtlIsThreadWithinLoaderCallout> RtlIsThreadWithinLoaderCallout{nullptr};
  std::atomic<PFN_WaitOnAddress> WaitOnAddress{nullptr};
  std::atomic<PFN_WakeByAddressAll> WakeByAddressAll{nullptr};
};
extern LoaderCoordinationEntries LoaderCoordination;

inline constexpr unsigned long kLoaderWaitBudgetMs = 100;

// Resolves the three loader-coordination functions (the wait pair from `module`, else both from
// kernelbase) and logs whether loading threads may wait. Keeps the thread's last-error value.
void ResolveLoaderCoordination(HMODULE module);
// The same with an explicit export resolver in place of the process's `ExportResolver`.
void ResolveLoaderCoordinationWith(HMODULE module, ExportResolverFn resolver);

}  // namespace qvn
