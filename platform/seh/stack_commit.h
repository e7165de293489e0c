// Stack pages committed ahead of a large frame, so that the frame can do without the compiler's
// page-by-page stack probe. A thread's stack is committed from its base down to the limit the
// thread's TIB records (NT_TIB::StackLimit, which the system lowers as the guard page moves
// down); every page between the stack pointer and that limit is committed already. When the
// limit lies far enough below the stack pointer, touching the pages again (what the probe of
// every large frame does on each call) is pointless: the probe routine of the platform's own
// compiler makes this same test before it touches anything. Otherwise the pages are touched once, in order from the top,
// by a probed frame of that size, which grows the stack (or raises the stack overflow there, as
// the probe of the large frame itself would have done).
//
// A frame that relies on this must be built without stack probes (-mno-stack-arg-probe, which
// applies to a whole source file: keep such a file to that one frame), and must not be larger
// than what was committed for it. The test of the limit is platform-neutral; the rest is
// Windows-only (no Windows header).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn {

// Whether the committed stack between `limit` and `base` covers `bytes` below `stack_pointer`. A
// stack pointer outside that range (a stack the thread's TIB does not describe) never counts as
// covered.
constexpr bool StackCommitCovers(uintptr_t stack_pointer, uintptr_t limit, uintptr_t base, size_t bytes) {
  return stack_pointer >= limit && stack_pointer <= base && stack_pointer - limit >= bytes;
}

}  // namespace qvn

#if defined(_WIN32)

namespace qvn {

// Touches `bytes` of stack below the caller's stack pointer, page by page from the top.
void CommitStackBelow(size_t bytes);

// The calling thread's stack base and committed-stack limit (NT_TIB::StackBase and StackLimit, at
// gs:[0x8] and gs:[0x10] on x64).
inline uintptr_t CurrentStackBase() {
  uintptr_t base;
  asm volatile("movq %%gs:0x8, %0" : "=r"(base));
  return base;
}
inline uintptr_t CurrentStackLimit() {
  uintptr_t limit;
  asm volatile("movq %%gs:0x10, %0" : "=r"(limit));
  return limit;
}

// Whether the `bytes` below the caller's stack pointer are committed stack already.
__attribute__((always_inline)) inline bool StackCommittedBelow(size_t bytes) {
  uintptr_t stack_pointer;
  asm volatile("movq %%rsp, %0" : "=r"(stack_pointer));
  return StackCommitCovers(stack_pointer, CurrentStackLimit(), CurrentStackBase(), bytes);
}

// Makes sure the `bytes` below the caller's stack pointer are committed stack.
__attribute__((always_inline)) inline void EnsureStackCommitted(size_t bytes) {
  if (!StackCommittedBelow(bytes)) CommitStackBelow(bytes);
}

}  // namespace qvn

#endif
