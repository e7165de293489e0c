// Ordinal comparison ignoring case through the system, so that module paths compare exactly as
// the system compares file names.
#include <windows.h>

#include "intercept/modules/module_rules.h"

namespace qvn {

bool EqualsOrdinalIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size() || a.size() >= 0x80000000u) return false;
  if (a.empty()) return true;
  const int length = static_cast<int>(a.size());
  return CompareStringOrdinal(a.data(), length, b.data(), length, TRUE) == CSTR_EQUAL;
}

}  // namespace qvn
