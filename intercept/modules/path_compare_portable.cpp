// Ordinal comparison ignoring case for builds without the system's comparison (native tests):
// folds A to Z only, which is what the system does for the ASCII range.
#include "intercept/modules/module_rules.h"

namespace qvn {

bool EqualsOrdinalIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size() || a.size() >= 0x80000000u) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i];
    wchar_t y = b[i];
    if (x >= L'a' && x <= L'z') x = static_cast<wchar_t>(x - (L'a' - L'A'));
    if (y >= L'a' && y <= L'z') y = static_cast<wchar_t>(y - (L'a' - L'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace qvn
