// The module's hook engine: transactions that patch functions in place while every other thread
// of the process that may run them is suspended.
//
// Usage, from one thread:
//   TransactionBegin();
//   Attach(&genuine, detour);       // `genuine` holds the target; it becomes the trampoline
//   ...                             // attach everything first,
//   UpdateThread(handle);           // then enrol the other threads (each is suspended),
//   TransactionCommit();            // then commit (or TransactionAbort()).
//
// Rules:
//  - One pending transaction per process: a second TransactionBegin, from any thread, returns
//    4317 (ERROR_INVALID_OPERATION). Attach, UpdateThread, TransactionCommit and
//    TransactionAbort from a thread that does not own the pending transaction (or without one)
//    return 4317 and change nothing.
//  - Attach reads the target from the slot, follows the jump stubs that leave the function (see
//    IsStubToFollow in hook_layout.h: jmp [rip+x]; a jmp rel32 of an image to a stub in another
//    image; a short jump only back onto a long jump) to the code they lead to, relocates that
//    code's first whole instructions into a trampoline within +-2 GB of it and writes the
//    trampoline. A leading jump that is not followed is relocated like any other branch; a
//    function that begins with a short jump that is not followed is refused with 9. Code whose
//    later instructions branch back into the bytes the patch would overwrite (a loop whose head
//    is among them, a jump into their middle; see FindBranchIntoPatch) is refused with 50. The
//    target's bytes and the slot are changed only by a successful commit. Attach after a thread
//    was enrolled returns 4317: trampolines are allocated before any thread is suspended.
//  - Every module other than the target's own that followed stubs lead into is given a module
//    reference at Attach: kept for the process's life once the hook commits (the patched code
//    and the trampoline's jump back lie there), given back when the transaction does not commit.
//    The target's own module is the installer's to keep loaded.
//  - UpdateThread suspends the thread; the calling thread's own handle (or GetCurrentThread())
//    is accepted and ignored; a thread that has already exited is ignored.
//  - A failed Attach or UpdateThread returns its code and marks the transaction failed:
//    TransactionCommit then aborts and returns that first code.
//  - TransactionCommit is all-or-nothing: if any write fails, the writes already made are undone,
//    slots keep their targets and the failure's code is returned. An enrolled thread whose stack
//    holds a return address into the bytes a patch overwrites (it is inside a call made from
//    them, and would return into the patch) makes the commit write nothing and return 1237: the
//    installer retries once that call has returned. On success every slot holds its
//    trampoline, and every enrolled thread whose instruction pointer lay in rewritten bytes
//    continues at the matching instruction of the trampoline. Enrolled threads are resumed
//    either way.
//  - TransactionAbort releases the trampolines, resumes the threads and leaves every slot and
//    every byte as it was.
//  - Between the first suspension and the last resumption the engine allocates nothing from a
//    heap, writes no log and calls nothing that takes the loader lock: a suspended thread may
//    hold either.
//  - Hooks are never removed.
//
// Result codes (Win32): 0 success; 4317 see above, also a target already attached in this
// transaction; 87 a null slot, target, detour or thread handle; 9 a function too short for the
// patch; 13 a prologue that cannot be moved (or a thread stopped inside one of its instructions);
// 50 code that branches back into the patched bytes; 487 a target that is not committed
// executable code, or a prologue operand the trampoline cannot reach; 8 no trampoline memory
// within reach, or more than 64 attaches or 1,024 threads in one transaction; 1237 a thread that
// would return into the patched bytes (retry later); otherwise the system's code. ResultName in
// hook_layout.h names each.
#pragma once

#include <cstddef>

namespace qvn::hook {

inline constexpr size_t kMaxAttachesPerTransaction = 64;
inline constexpr size_t kMaxThreadsPerTransaction = 1024;

long TransactionBegin();
long UpdateThread(void* thread_handle);
long Attach(void** slot, void* detour);
long TransactionCommit();
long TransactionAbort();

namespace testing {
// Makes the patch write with this index (0 = the first attached target) of the next commit fail
// with `code`, after the writes before it were made. A negative index clears the fault.
void FailPatchWriteAt(int index, long code);
// Called with true right after a transaction suspended its first thread and with false once every
// thread it suspended runs again, on the transaction's thread; null clears it. For tests of what
// runs between the two (no heap, no log, no loader call). The observer must do none of that itself.
void SetSuspensionWindowObserver(void (*observer)(bool open));
}  // namespace testing

}  // namespace qvn::hook
