// A direct read of memory that may fault: the bytes are copied inside the guarded call, so a page
// that is not readable (unmapped, no-access, a guard page, an image unmapped meanwhile) ends the
// copy with a caught fault instead of a crash. Callers that must not disturb a guard page check
// the pages first (VirtualQuery); the guard is what keeps a read safe when a page changes after
// that check. Platform-neutral declaration; in native builds no fault can be caught.
#pragma once

#include <cstddef>

#include "platform/seh/seh_support.h"

namespace qvn {

// Copies `size` bytes from `source` to `destination`. True when every byte was copied; false when
// a fault was raised while reading (then `destination` holds an unspecified prefix). The source is
// read through volatile loads, so the copy is never turned into a call of the runtime's memcpy,
// whose frame the guard would have to unwind.
inline bool GuardedCopy(void* destination, const void* source, std::size_t size) {
  if (size == 0) return true;
  auto* to = static_cast<unsigned char*>(destination);
  auto* from = static_cast<const volatile unsigned char*>(source);
  return GuardedInvoke([to, from, size] {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  });
}

}  // namespace qvn
