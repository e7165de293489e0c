/*
 * Checks the text side of the ReShade.ini edit on byte strings, without touching a file. Bytes are
 * decoded under a detected encoding, the LoadFromDllMain value in [ADDON] is split into tokens and
 * edited, and the text is encoded back the same way. The tests take the whole plan first, then the
 * status, token matching, token edits and the two conversions by themselves. Input that cannot be
 * carried through exactly must be refused, not repaired.
 */
#include "host/early_load/early_load_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/early_load/ini_shapes.h"
#include "tests/unit/early_load/test_code_page.h"
#include "tests/unit/support/log_capture.h"

namespace {

using namespace qvn;

const AnsiCodePage& kTestAnsi = qvntest::kTestCodePage;

// Makes UTF-16 table text printable for SCOPED_TRACE. It uses EXPECT because ASSERT needs a
// function that returns void.
std::string Utf8(std::u16string_view text) {
  std::string bytes;
  EXPECT_TRUE(EncodeUtf8Strict(text, &bytes));
  return bytes;
}

TEST(EarlyLoadText, ShapesEditByteForByte) {
  for (const qvntest::IniShape& shape : qvntest::IniShapes()) {
    SCOPED_TRACE(shape.name);
    std::string written;
    const int result = PlanEarlyLoadEdit(shape.before, shape.add, kTestAnsi, &written);
    ASSERT_EQ(result, shape.result);
    // Only a written result has output to compare; for the other codes the return value is the
    // whole expectation.
    if (result != kEditWritten) continue;
    EXPECT_EQ(written, shape.after);
    // The same edit again finds nothing to change, and the entry reads as edited.
    std::string again;
    // Feeding the output back in catches an edit that would grow or reshape the file each time it
    // is applied.
    EXPECT_EQ(PlanEarlyLoadEdit(written, shape.add, kTestAnsi, &again), kEditNothingToChange);
    EXPECT_EQ(EarlyLoadStatusOfBytes(written, kTestAnsi), shape.add ? kStatusConfigured : kStatusNotConfigured);
  }
}

TEST(EarlyLoadText, RejectionsAreLogged) {
  // In the first row the mark commits the file to UTF-8, so the bad byte after it is an error and
  // not a reason to try the ANSI code page.
  const struct {
    std::string bytes;
    int result;
    const char* line;
  } cases[] = {
      {"\xEF\xBB\xBF\xFF", kEditMalformed,
       "early-load config change rejected: ReShade.ini encoding or Unicode text cannot be round-tripped exactly"},
      {"[ADDON\r\n", kEditMalformed,
       "early-load config change rejected: malformed INI or unmatched quoted LoadFromDllMain token"},
      {"[ADDON]\r\nLoadFromDllMain=\"a\r\n", kEditMalformed,
       "early-load config change rejected: malformed INI or unmatched quoted LoadFromDllMain token"},
      {"[ADDON]\r\n[ADDON]\r\n", kEditDuplicate,
       "early-load config change rejected: duplicate [ADDON] sections or LoadFromDllMain keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The whole captured log is compared below, so lines from the previous row have to go first.
    qvntest::ClearCapturedLog();
    std::string written;
    EXPECT_EQ(PlanEarlyLoadEdit(c.bytes, true, kTestAnsi, &written), c.result);
    EXPECT_EQ(qvntest::CapturedLogLines(), std::vector<std::string>{c.line});
  }
  qvntest::ClearCapturedLog();
  std::string written;
  // Nothing to change is not a rejection and must leave the log empty.
  EXPECT_EQ(PlanEarlyLoadEdit("[ADDON]\r\nLoadFromDllMain=quorvane.addon64\r\n", true, kTestAnsi, &written),
            kEditNothingToChange);
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
}

TEST(EarlyLoadText, StatusOfFiles) {
  // Commas and semicolons split the value only outside quotes: "x,y";"a""b",quorvane.addon64 is
  // three tokens, and the last one matches. Key names ignore case and surrounding blanks, so
  // loadfromdllmain and LoadFromDllMain followed by a tab are duplicates. After a section header a
  // ; or # comment is accepted, but other text makes the file malformed.
  const struct {
    const char* text;
    int status;
  } cases[] = {
      {"", kStatusNotConfigured},
      {"[GENERAL]\r\nLoadFromDllMain=quorvane.addon64\r\n", kStatusNotConfigured},  // another section
      {"[ADDON]\r\nX=1\r\n", kStatusNotConfigured},
      {"[ADDON]\r\n; LoadFromDllMain=quorvane.addon64\r\n", kStatusNotConfigured},  // a comment
      {"[ADDON]\r\nLoadFromDllMain quorvane.addon64\r\n", kStatusNotConfigured},    // no '='
      {"[ADDON]\r\nLoadFromDllMain=a.addon64,quorvane.addon64x\r\n", kStatusNotConfigured},
      {"[ADDON]\r\nLoadFromDllMain=a.addon64;quorvane.addon64\r\n", kStatusConfigured},
      {"[ADDON]\r\nLoadFromDllMain= \"D:/mods/Quorvane.Addon64\" \r\n", kStatusConfigured},
      {"[ADDON]\r\nLoadFromDllMain=\"x,y\";\"a\"\"b\",quorvane.addon64\r\n", kStatusConfigured},
      {"[ADDON]\r\nLoadFromDllMain=\"quorvane.addon64\r\n", kStatusMalformed},
      {"[ADDON]\r\nLoadFromDllMain=quorvane.addon64\"\r\n", kStatusMalformed},
      {"[ADDON]\r\nLoadFromDllMain=quorvane.addon64\r\n[", kStatusMalformed},
      {"[ADDON] x\r\n", kStatusMalformed},
      {"[ADDON]]\r\n", kStatusMalformed},
      {"[A]#c\r\n[ADDON];c\r\nLoadFromDllMain=quorvane.addon64\r\n", kStatusConfigured},
      {"[ADDON]\nLoadFromDllMain=quorvane.addon64\n[B]\nLoadFromDllMain=x\n", kStatusConfigured},
      {"[ADDON]\nLoadFromDllMain=a\n[B]\n[addon]\n", kStatusDuplicate},
      {"[ADDON]\nloadfromdllmain=a\n LoadFromDllMain\t=b\n", kStatusDuplicate},
      {"[ADDON]\n[ADDON]\n[broken\n", kStatusMalformed},  // a malformed header wins wherever it stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EarlyLoadStatusOfBytes(c.text, kTestAnsi), c.status);
  }
}

TEST(EarlyLoadText, TokenMatching) {
  // Outer blanks and one enclosing pair of quotes are dropped, then what follows the last slash or
  // backslash is compared without case. C:\Games\x/quorvane.addon64 therefore matches, while a
  // trailing backslash leaves an empty name. An unpaired quote at either end or inside rules the
  // token out.
  const struct {
    std::u16string_view token;
    bool names_module;
  } cases[] = {
      {u"quorvane.addon64", true},
      {u" \tQUORVANE.ADDON64 ", true},
      {u"C:\\Games\\x/quorvane.addon64", true},
      {u"\"C:\\Program Files\\quorvane.addon64\"", true},
      {u"", false},
      {u"\"\"", false},
      {u"\"quorvane.addon64", false},
      {u"quorvane.addon64\"", false},
      {u"\"", false},
      {u"\"quor\"vane.addon64\"", false},
      {u"quorvane.addon64\\", false},
      {u"xquorvane.addon64", false},
      {u"quorvane.addon", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.token));
    EXPECT_EQ(TokenNamesThisModule(c.token), c.names_module);
  }
}

TEST(EarlyLoadText, TokenEdits) {
  // An added token follows the separators in use: a.addon64;b.addon64 continues with a semicolon,
  // while a lone token or a;b,c gets a comma. Separators inside quotes do not count. On removal
  // the kept tokens retain their own blanks and the separator before them, so " a ,,
  // ;quorvane.addon64; b" becomes " a ; b".
  const struct {
    std::u16string_view value;
    bool add;
    int result;
    std::u16string_view after;
  } cases[] = {
      {u"", true, kTokensChanged, u"quorvane.addon64"},
      {u"  ", true, kTokensChanged, u"  quorvane.addon64"},
      {u"a.addon64", true, kTokensChanged, u"a.addon64,quorvane.addon64"},
      {u"a.addon64,", true, kTokensChanged, u"a.addon64,quorvane.addon64"},
      {u"a.addon64;b.addon64", true, kTokensChanged, u"a.addon64;b.addon64;quorvane.addon64"},
      {u"a;b,c", true, kTokensChanged, u"a;b,c,quorvane.addon64"},
      {u"\"x;y\"", true, kTokensChanged, u"\"x;y\",quorvane.addon64"},
      {u"a,quorvane.addon64", true, kTokensUnchanged, u""},
      {u"a", false, kTokensUnchanged, u""},
      {u"a.addon64; quorvane.addon64 ;b.addon64", false, kTokensChanged, u"a.addon64;b.addon64"},
      {u"quorvane.addon64", false, kTokensChanged, u""},
      {u"quorvane.addon64;a", false, kTokensChanged, u"a"},
      {u" a ,, ;quorvane.addon64; b", false, kTokensChanged, u" a ; b"},
      // Duplicates of the module collapse to the first one on add, blank tokens go.
      {u"x/QUORVANE.ADDON64,a,,quorvane.addon64;b", true, kTokensChanged, u"x/QUORVANE.ADDON64,a;b"},
      {u"x/QUORVANE.ADDON64,a,,quorvane.addon64;b", false, kTokensChanged, u"a;b"},
      {u"a,\"b", true, kTokensMalformed, u""},
      {u"\"a\"\"", false, kTokensMalformed, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.value));
    std::u16string after;
    ASSERT_EQ(EditLoadFromDllMainTokens(c.value, c.add, &after), c.result);
    // For unchanged and malformed values the table's empty `after` is only a filler, so the output
    // is not compared.
    if (c.result == kTokensChanged) {
      EXPECT_EQ(after, c.after);
    }
  }
}

TEST(EarlyLoadText, DecodingIsStrictAndExact) {
  // Rows with embedded NUL bytes give their length explicitly, because a plain literal would end
  // at the first NUL and test a shorter input.
  const struct {
    std::string bytes;
    bool ok;
    IniTextEncoding encoding;
  } cases[] = {
      {"", true, IniTextEncoding::Utf8},
      {"\xEF\xBB\xBF", true, IniTextEncoding::Utf8Bom},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, IniTextEncoding::Utf8},
      {"\xFF\xFE", true, IniTextEncoding::Utf16Le},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), true, IniTextEncoding::Utf16Be},  // a surrogate pair
      {"caf\xE9", true, IniTextEncoding::AnsiCodePage},
      {"\xEF\xBB\xBF\xC0\x80", false, {}},             // overlong NUL after the mark: no ANSI fallback
      {"\xEF\xBB\xBF\xED\xA0\x80", false, {}},         // an encoded surrogate
      {"\xEF\xBB\xBF\xF4\x90\x80\x80", false, {}},     // above U+10FFFF
      {"\xEF\xBB\xBF\xE2\x82", false, {}},             // cut short
      {"\xEF\xBB\xBF\xE0\x80\xAF", false, {}},         // overlong three-byte form
      {std::string("a\0b", 3), false, {}},             // NUL
      {std::string("\xFF\xFE\x00\xD8", 4), false, {}},  // lone high surrogate
      {std::string("\xFF\xFE\x00\xDC\x41\x00", 6), false, {}},  // lone low surrogate
      {"\xFF\xFE\x41", false, {}},                     // odd length
      {"\x81", false, {}},                             // neither UTF-8 nor the code page
      {"\x88", false, {}},                             // decodes, comes back as 0x80
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    DecodedIni decoded;
    ASSERT_EQ(DecodeIniText(c.bytes, kTestAnsi, &decoded), c.ok);
    // Rejected rows stop here, so the {} in their encoding column is never compared.
    if (!c.ok) continue;
    EXPECT_EQ(decoded.encoding, c.encoding);
    std::string again;
    ASSERT_TRUE(EncodeIniText(decoded.text, decoded.encoding, kTestAnsi, &again));
    // Accepting bytes promises that they can be written back identically. The code-page row that
    // decodes but comes back as another byte is refused for this reason.
    EXPECT_EQ(again, c.bytes);
  }
  // Without a code page, bytes that are not UTF-8 are never accepted.
  DecodedIni decoded;
  // The same bytes are accepted as ANSI in the table above, so the empty code page alone makes the
  // difference.
  EXPECT_FALSE(DecodeIniText("caf\xE9", AnsiCodePage{}, &decoded));
}

TEST(EarlyLoadText, EncodingRefusesWhatCannotBeWritten) {
  std::string bytes;
  // Half a surrogate pair has no valid UTF-8 form, and the character in the next check has no byte
  // in the test code page. Both must fail, since writing a substitute would change the user's
  // text.
  EXPECT_FALSE(EncodeIniText(u"a\xD800", IniTextEncoding::Utf8Bom, kTestAnsi, &bytes));
  EXPECT_FALSE(EncodeIniText(u"\x4E2D", IniTextEncoding::AnsiCodePage, kTestAnsi, &bytes));
}

}  // namespace
