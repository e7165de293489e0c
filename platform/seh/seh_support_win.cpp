// Windows x64 implementation of the guarded call and the call with a cleanup.
//
// Each is a small assembly frame whose unwind information names a language handler of ours:
//  - the guard's handler, in the dispatch pass, records the exception and unwinds every frame
//    above it with RtlUnwindEx to a landing label inside the guard frame, which returns 1.
//    RtlUnwindEx restores the non-volatile registers of the guard frame, so the landing simply
//    returns to GuardedCall;
//  - the cleanup frame's handler, in the unwind pass, runs the cleanup once (a flag in the frame
//    keeps it from running twice) and lets the unwind go on.
#include <windows.h>

#include <cstdlib>

#include "platform/seh/image_tls.h"
#include "platform/seh/seh_support.h"
#include "platform/seh/stack_commit.h"

// Frame layouts (offsets from the frame's stack pointer after its prologue, which is the
// establisher frame the handlers receive):
//   guard, slot guard: [32] SehFault* of the caller
//   cleanup: [32] cleanup function, [40] context, [48] "cleanup done" flag
asm(R"(
    .text
    .p2align 4
    .globl qvn_seh_guarded_invoke
    .def qvn_seh_guarded_invoke; .scl 2; .type 32; .endef
    .seh_proc qvn_seh_guarded_invoke
    .seh_handler qvn_seh_guard_handler, @except, @unwind
qvn_seh_guarded_invoke:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %r8, 32(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    xorl %eax, %eax
qvn_seh_guard_exit:
    addq $40, %rsp
    ret
    .globl qvn_seh_guard_landing
qvn_seh_guard_landing:
    movl $1, %eax
    jmp qvn_seh_guard_exit
    .seh_endproc

    .p2align 4
    .globl qvn_seh_guarded_slot_call
    .def qvn_seh_guarded_slot_call; .scl 2; .type 32; .endef
    .seh_proc qvn_seh_guarded_slot_call
    .seh_handler qvn_seh_slot_guard_handler, @except, @unwind
qvn_seh_guarded_slot_call:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq 80(%rsp), %rax
    movq %rax, 32(%rsp)
    movq %r8, %xmm2
    movq (%rcx), %rax
    callq *(%rax,%r9)
    movl %eax, %eax
qvn_seh_slot_exit:
    addq $40, %rsp
    ret
    .globl qvn_seh_slot_landing
qvn_seh_slot_landing:
    movabsq $0x100000000, %rax
    jmp qvn_seh_slot_exit
    .seh_endproc

    .p2align 4
    .globl qvn_seh_call_with_cleanup
    .def qvn_seh_call_with_cleanup; .scl 2; .type 32; .endef
    .seh_proc qvn_seh_call_with_cleanup
    .seh_handler qvn_seh_cleanup_handler, @unwind
qvn_seh_call_with_cleanup:
    subq $56, %rsp
    .seh_stackalloc 56
    .seh_endprologue
    movq %rdx, 32(%rsp)
    movq %r8, 40(%rsp)
    movq $0, 48(%rsp)
    movq %rcx, %rax
    movq %r8, %rcx
    callq *%rax
    movq $1, 48(%rsp)
    movq 40(%rsp), %rcx
    callq *32(%rsp)
    nop
    addq $56, %rsp
    ret
    .seh_endproc
)");

extern "C" {
// Returns 0 when body returned, 1 when the guard caught an exception (then *fault is filled).
uint32_t qvn_seh_guarded_invoke(qvn::SehBody body, void* context, qvn::SehFault* fault);
void qvn_seh_guard_landing();

// Slot guard: rax = the method's result zero-extended when it returned, 1 << 32 when the guard
// caught an exception (then *fault is filled).
uint64_t qvn_seh_guarded_slot_call(const void* object, uintptr_t a1, uintptr_t a2, uintptr_t table_offset,
                                   qvn::SehFault* fault);
void qvn_seh_slot_landing();
}

namespace {

// Dispatch pass: records the exception and unwinds every frame above the guard frame to its
// landing label. In the unwind pass (also when this frame is the target of its own unwind)
// nothing is done.
EXCEPTION_DISPOSITION CatchAndLand(EXCEPTION_RECORD* record, void* establisher_frame, CONTEXT* context,
                                   DISPATCHER_CONTEXT* dispatcher, void (*landing)(), uintptr_t landing_value) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
  auto* frame = static_cast<char*>(establisher_frame);
  qvn::SehFault* fault = *reinterpret_cast<qvn::SehFault**>(frame + 32);
  fault->code = record->ExceptionCode;
  fault->address = record->ExceptionAddress;
  RtlUnwindEx(establisher_frame, reinterpret_cast<void*>(landing), record, reinterpret_cast<void*>(landing_value),
              context, dispatcher->HistoryTable);
  // RtlUnwindEx does not return.
  std::abort();
}

}  // namespace

extern "C" {
EXCEPTION_DISPOSITION qvn_seh_guard_handler(EXCEPTION_RECORD* record, void* establisher_frame, CONTEXT* context,
                                            DISPATCHER_CONTEXT* dispatcher) {
  return CatchAndLand(record, establisher_frame, context, dispatcher, &qvn_seh_guard_landing, 1);
}

// A C++ exception of the program's own runtime is left to the ordinary catch just outside the
// slot guard frame, which frees it as GuardedCall's inner catch does.
EXCEPTION_DISPOSITION qvn_seh_slot_guard_handler(EXCEPTION_RECORD* record, void* establisher_frame, CONTEXT* context,
                                                 DISPATCHER_CONTEXT* dispatcher) {
  if (record->ExceptionCode == qvn::kCppExceptionCode) return ExceptionContinueSearch;
  return CatchAndLand(record, establisher_frame, context, dispatcher, &qvn_seh_slot_landing, uintptr_t{1} << 32);
}

EXCEPTION_DISPOSITION qvn_seh_cleanup_handler(EXCEPTION_RECORD* record, void* establisher_frame, CONTEXT*,
                                              DISPATCHER_CONTEXT*) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) == 0) return ExceptionContinueSearch;
  auto* frame = static_cast<char*>(establisher_frame);
  auto* done = reinterpret_cast<volatile uint64_t*>(frame + 48);
  if (*done == 0) {
    *done = 1;
    auto cleanup = *reinterpret_cast<qvn::SehBody*>(frame + 32);
    cleanup(*reinterpret_cast<void**>(frame + 40));
  }
  return ExceptionContinueSearch;
}
}

namespace qvn {

namespace {

struct GuardedInvocation {
  SehBody body;
  void* context;
  bool cpp_exception;
};

// Runs just inside the guard frame: a C++ exception that leaves the body stops here, through
// the ordinary C++ machinery, before it could reach the guard or any frame beyond it.
void InvokeCatchingCpp(void* argument) {
  auto* invocation = static_cast<GuardedInvocation*>(argument);
  try {
    invocation->body(invocation->context);
  } catch (...) {
    invocation->cpp_exception = true;
  }
}

constexpr ULONG kStackGuaranteeBytes = 64 * 1024;

// Per thread: 1 once the stack was prepared for overflows (see RestoreStackGuardPage).
QVN_IMAGE_TLS uint8_t g_stack_prepared_template;

uintptr_t PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

void PrepareStackOnce() {
  uint8_t* stack_prepared = ImageTlsInstance(&g_stack_prepared_template);
  if (*stack_prepared == 0) {
    *stack_prepared = 1;
    RestoreStackGuardPage();
  }
}

}  // namespace

bool GuardedCall(SehBody body, void* context, SehFault* fault) {
  PrepareStackOnce();
  GuardedInvocation invocation{body, context, false};
  SehFault caught{};
  const uint32_t faulted = qvn_seh_guarded_invoke(&InvokeCatchingCpp, &invocation, &caught);
  if (faulted != 0) {
    if (caught.code == kStackOverflowCode) RestoreStackGuardPage();
  } else if (invocation.cpp_exception) {
    caught.code = kCppExceptionCode;
    caught.address = nullptr;
  } else {
    if (fault != nullptr) *fault = SehFault{};
    return true;
  }
  if (fault != nullptr) *fault = caught;
  return false;
}

bool GuardedSlotCall(const void* object, uint32_t slot, uintptr_t a1, uintptr_t a2, uint32_t* result,
                     SehFault* fault) {
  PrepareStackOnce();
  SehFault caught{};
  uint64_t returned = 0;
  try {
    returned = qvn_seh_guarded_slot_call(object, a1, a2, static_cast<uintptr_t>(slot) * sizeof(void*), &caught);
  } catch (...) {
    caught = SehFault{kCppExceptionCode, nullptr};
    returned = uint64_t{1} << 32;
  }
  if ((returned >> 32) == 0) {
    *result = static_cast<uint32_t>(returned);
    if (fault != nullptr) *fault = SehFault{};
    return true;
  }
  if (caught.code == kStackOverflowCode) RestoreStackGuardPage();
  if (fault != nullptr) *fault = caught;
  return false;
}

// A block of a run-time size is allocated with the compiler's stack probe, which touches every
// page of it in order from the top.
__attribute__((noinline)) void CommitStackBelow(size_t bytes) {
  volatile char* block = static_cast<volatile char*>(__builtin_alloca(bytes));
  block[0] = 0;
}

// A stack overflow is raised when the stack reaches the thread's guaranteed region, which then
// becomes the only stack the exception dispatch and the guard's unwind can use. Two things keep
// that workable on every thread a guard runs on:
//  - the guarantee is at least kStackGuaranteeBytes (the default leaves too little for the
//    unwind under some systems, and the thread would end instead);
//  - a guard page sits above the guaranteed region. The system removes the guard page when it
//    raises the overflow, so it is put back after every caught overflow (the next one would
//    otherwise find none and end the process); on a fresh thread, a guard page that lies inside
//    the guaranteed region (or none) is replaced by one just above it.
namespace {

bool PlaceStackGuardPage() {
  volatile char marker = 0;
  auto* stack_pointer = const_cast<char*>(&marker);
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(stack_pointer, &info, sizeof(info)) == 0) return false;
  char* const allocation_base = static_cast<char*>(info.AllocationBase);
  const uintptr_t page = PageSize();
  char* const current_page = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(stack_pointer) & ~(page - 1));

  ULONG guarantee = 0;
  SetThreadStackGuarantee(&guarantee);
  if (guarantee < kStackGuaranteeBytes) {
    ULONG wanted = kStackGuaranteeBytes;
    if (SetThreadStackGuarantee(&wanted)) guarantee = kStackGuaranteeBytes;
  }
  const uintptr_t reserved = (static_cast<uintptr_t>(guarantee) + page - 1) & ~(page - 1);
  char* const guard = allocation_base + page + reserved;

  for (char* at = allocation_base; at < current_page;) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(at, &region, sizeof(region)) == 0 || region.RegionSize == 0) break;
    if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD) != 0 && static_cast<char*>(region.BaseAddress) >= guard) {
      return true;
    }
    at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
  }

  // Keep the frames of the memory calls below out of the page being guarded.
  if (guard + page > current_page - 4 * page) return false;
  DWORD old_protect = 0;
  return VirtualAlloc(guard, page, MEM_COMMIT, PAGE_READWRITE) != nullptr &&
         VirtualProtect(guard, page, PAGE_READWRITE | PAGE_GUARD, &old_protect) != 0;
}

}  // namespace

bool RestoreStackGuardPage() {
  // The guarded call runs on threads the program does not own: their last-error value stays.
  const DWORD saved_error = GetLastError();
  const bool placed = PlaceStackGuardPage();
  SetLastError(saved_error);
  return placed;
}

}  // namespace qvn
