/*
 * Checks the two steps that turn raw configuration bytes into a key and a value: ConfigTextLines
 * cuts the text into pieces as a text-mode fgets with a 256-byte buffer would, and SplitConfigLine
 * splits one line at its first equals sign. Each step is tested on its own, with tables of input
 * and expected result. ReadLines drains a reader into owned strings so that a whole input can be
 * compared at once.
 */
#include "host/config/config_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

std::vector<std::string> ReadLines(std::string_view raw) {
  ConfigTextLines lines(raw);
  std::vector<std::string> out;
  std::string_view line;
  while (lines.Next(&line)) out.emplace_back(line);
  return out;
}

TEST(ConfigTextLines, YieldsWhatTextModeFgetsWithA256ByteBufferYields) {
  using namespace std::string_literals;
  const std::string a255(255, 'a');
  const std::string a254(254, 'a');
  // The 300 bytes come out as 255 and then the remaining 45 with "=1\n" attached, so an overlong
  // line yields more than one piece.
  const std::string b300(300, 'b');
  const struct {
    std::string raw;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a=1\r\nb=2\r\n", {"a=1\n", "b=2\n"}},
      {"a=1\nb=2", {"a=1\n", "b=2"}},               // the last line may lack its LF
      {"\n\r\n", {"\n", "\n"}},
      {"a=1\rb=2\r", {"a=1\rb=2\r"}},              // a lone CR is an ordinary byte
      {"a=1\r\r\n", {"a=1\r\n"}},
      {"a=1\n\x1a" "b=2\n", {"a=1\n"}},             // Ctrl-Z ends the file
      {"a=1\x1a\n", {"a=1"}},
      {"\x1a" "a=1\n", {}},
      {"k\0ey=1\nb=2\n"s, {"k", "b=2\n"}},          // a piece ends at its first NUL
      {"\0\n"s, {""}},
      {a255 + "\n", {a255, "\n"}},                  // 255 bytes fill the buffer
      {a254 + "\r\n", {a254 + "\n"}},               // CR LF counts as one byte
      {a255 + "\r\nx", {a255, "\n", "x"}},
      {b300 + "=1\n", {b300.substr(0, 255), b300.substr(255) + "=1\n"}},
      {a255 + a255 + "=\n", {a255, a255, "=\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.lines, ReadLines(c.raw)) << testing::PrintToString(c.raw);
  }
}

TEST(ConfigTextLines, EndsForGoodAfterTheEndOfFile) {
  ConfigTextLines lines("a=1\x1a" "b=2\n");
  std::string_view line;
  ASSERT_TRUE(lines.Next(&line));
  // Next has to keep returning false: the b=2 after the Ctrl-Z must not surface on a second call.
  EXPECT_FALSE(lines.Next(&line));
  EXPECT_FALSE(lines.Next(&line));
}

TEST(SplitConfigLine, KeyIsEverythingBeforeTheFirstEqualsAndValueEverythingAfter) {
  const struct {
    std::string_view line;
    bool split;
    std::string_view key, value;
  } cases[] = {
      {"passes=2.0\n", true, "passes", "2.0\n"},
      {" passes=2.0", true, " passes", "2.0"},
      {"a=b=c\r\n", true, "a", "b=c\r\n"},
      {"=x", true, "", "x"},
      {"k=", true, "k", ""},
      {"no equals sign\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // A placeholder that differs from the expected keys and values, so an output left unwritten
    // shows up even where the expected text is empty.
    std::string_view key = "unset", value = "unset";
    EXPECT_EQ(c.split, SplitConfigLine(c.line, &key, &value)) << c.line;
    if (!c.split) continue;
    EXPECT_EQ(c.key, key) << c.line;
    EXPECT_EQ(c.value, value) << c.line;
  }
}

}  // namespace
}  // namespace qvn
