// Escaping outside text for the log: every byte that could end a line, move the cursor of a
// terminal or change meaning between code pages is shown as an escape, into a fixed buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/log.h"

namespace {

using qvn::EscapedLogText;
using qvn::EscapeLogText;

bool IsPlainAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

TEST(LogText, ControlBytesAndBytesFromTheHighHalfAreEscaped) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"DLSS.Input.Color", "DLSS.Input.Color"},
      {"C:\\Games\\nvngx_dlss.dll", "C:\\Games\\nvngx_dlss.dll"},  // backslashes stay
      {"key\r\n10:00:00.000  forged", "key\\r\\n10:00:00.000  forged"},
      {"tab\there", "tab\\there"},
      {"\x01\x1b[2J\x1f\x7f", "\\x01\\x1B[2J\\x1F\\x7F"},
      {"caf\xc3\xa9 \xff\x80", "caf\\xC3\\xA9 \\xFF\\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string shown = EscapedLogText(c.text).c_str();
    EXPECT_EQ(c.shown, shown) << c.shown;
    EXPECT_TRUE(IsPlainAscii(shown)) << c.shown;
  }
  EXPECT_STREQ("(null)", EscapedLogText(static_cast<const char*>(nullptr)).c_str());
  EXPECT_STREQ("(null)", EscapedLogText(static_cast<const wchar_t*>(nullptr)).c_str());
}

TEST(LogText, WideTextShowsUnitsFromTheHighHalfAsCodePoints) {
  EXPECT_STREQ("C:\\G\\u00E4mes\\r\\n\\x00x\\u2028y", EscapedLogText(L"C:\\G\u00e4mes\r\n\0x\u2028y", 14).c_str());
  EXPECT_STREQ("nvngx.dll\\x7F", EscapedLogText(L"nvngx.dll\x7f").c_str());
  // A counted text may hold NULs and need no terminator.
  const char counted[] = {'a', '\0', 'b', '\n'};
  EXPECT_STREQ("a\\x00b\\n", EscapedLogText(counted, sizeof(counted)).c_str());
}

TEST(LogText, TextThatDoesNotFitIsCutBeforeAWholeEscapeAndMarked) {
  char out[10];
  std::memset(out, 'Z', sizeof(out));
  EXPECT_EQ(out, EscapeLogText("abcdefghijkl", out, sizeof(out)));
  EXPECT_STREQ("abcdef...", out);
  EXPECT_STREQ("abcde...", EscapeLogText("abcde\nfgh", out, sizeof(out))) << "the escape does not fit";
  EXPECT_STREQ("ab\\n", EscapeLogText("ab\n", out, sizeof(out))) << "a text that fits is not marked";
  char tiny[3];
  EXPECT_STREQ("..", EscapeLogText("abc", tiny, sizeof(tiny)));
  char one[1] = {'Z'};
  EXPECT_STREQ("", EscapeLogText("abc", one, sizeof(one)));
  EXPECT_EQ(nullptr, EscapeLogText("abc", nullptr, 5));

  // The fixed buffer of one log call: the longest text is cut, never overrun.
  const std::string long_path(4000, '\n');
  const std::string shown = EscapedLogText(long_path.c_str()).c_str();
  EXPECT_LT(shown.size(), EscapedLogText::kCapacity);
  EXPECT_EQ("...", shown.substr(shown.size() - 3));
  EXPECT_EQ("\\n\\n", shown.substr(0, 4));
}

}  // namespace
