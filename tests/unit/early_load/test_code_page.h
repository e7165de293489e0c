// A small single-byte code page for tests of the early-load text functions: ASCII, Latin-1 from
// 0xA0, and the euro sign at 0x80 and at 0x88, so that 0x88 decodes but does not come back as the
// same byte. Shared by the unit tests and the fuzzer.
#pragma once

#include <string>
#include <string_view>

#include "host/early_load/early_load_text.h"

namespace qvntest {

inline bool TestCodePageDecode(std::string_view bytes, std::u16string* text) {
  text->clear();
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80 || c >= 0xA0) {
      text->push_back(c);
    } else if (c == 0x80 || c == 0x88) {
      text->push_back(u'\u20AC');
    } else {
      return false;
    }
  }
  return true;
}

inline bool TestCodePageEncode(std::u16string_view text, std::string* bytes) {
  bytes->clear();
  for (char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      bytes->push_back(static_cast<char>(c));
    } else if (c == u'\u20AC') {
      bytes->push_back(static_cast<char>(0x80));
    } else {
      return false;
    }
  }
  return true;
}

inline const qvn::AnsiCodePage kTestCodePage{&TestCodePageDecode, &TestCodePageEncode};

}  // namespace qvntest
