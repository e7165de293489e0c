// Per-thread variables that exist, zeroed, from every thread's first instruction, including
// threads that were running before the module was loaded. g++ thread_local is emulated on this
// target (the first touch allocates on the heap), so such state lives in the image's own TLS
// template instead: a variable placed with QVN_IMAGE_TLS in the ".tls$" subsection, between the
// CRT's TLS start and end markers. The loader gives every thread its own copy of the template
// (StartAddressOfRawData..EndAddressOfRawData of the image's TLS directory), and the copy is
// found at TEB.ThreadLocalStoragePointer[_tls_index] (gs:[0x58]) plus the variable's offset
// from StartAddressOfRawData.
//
// Only zero-initialised trivially-copyable variables belong there: no constructor or destructor
// of the program runs for them. Windows-only; platform-neutral (no Windows header).
#pragma once

#include <cstdint>

#if defined(_WIN32)

#define QVN_IMAGE_TLS __attribute__((section(".tls$"), used))

extern "C" {
// Supplied by the mingw CRT (tlssup): the image's TLS slot index and its TLS directory, whose
// first field is StartAddressOfRawData.
extern unsigned long _tls_index;
extern const uintptr_t _tls_used[];
}

namespace qvn {

// The calling thread's copy of `template_variable` (a variable declared with QVN_IMAGE_TLS).
template <typename T>
inline T* ImageTlsInstance(T* template_variable) {
  char** slots;
  asm("movq %%gs:0x58, %0" : "=r"(slots));
  const uintptr_t offset = reinterpret_cast<uintptr_t>(template_variable) - _tls_used[0];
  return reinterpret_cast<T*>(slots[_tls_index] + offset);
}

}  // namespace qvn

#endif
