/*
 * Checks the temporary file name built from target, process number and attempt, and the newline
 * expansion of text-mode output.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/config/atomic_file.h"

namespace qvn {
namespace {

TEST(AtomicFileName, IsUniquePerProcessAndAttempt) {
  char a[260];
  char b[260];
  char c[260];
  ASSERT_TRUE(FormatAtomicTemporaryPath("C:\\g\\quorvane.cfg", 4242, 0, a, sizeof a));
  EXPECT_STREQ(a, "C:\\g\\quorvane.cfg.4242.0.tmp");
  ASSERT_TRUE(FormatAtomicTemporaryPath("C:\\g\\quorvane.cfg", 4242, 1, b, sizeof b));
  ASSERT_TRUE(FormatAtomicTemporaryPath("C:\\g\\quorvane.cfg", 4243, 0, c, sizeof c));
  EXPECT_STRNE(a, b);
  EXPECT_STRNE(a, c);
  // The largest 32-bit values give the longest suffix, 26 characters.
  ASSERT_TRUE(FormatAtomicTemporaryPath("x", 4294967295u, 4294967295u, a, sizeof a));
  EXPECT_STREQ(a, "x.4294967295.4294967295.tmp");

  // A name that does not fit is refused and leaves nothing behind.
  const std::string long_target = "C:\\" + std::string(240, 't');
  // 243 characters of target plus the 26 of the suffix make 269, too many for the 260-byte buffer.
  EXPECT_FALSE(FormatAtomicTemporaryPath(long_target.c_str(), 4294967295u, 4294967295u, a, sizeof a));
  EXPECT_STREQ(a, "");
  EXPECT_FALSE(FormatAtomicTemporaryPath("", 1, 1, a, sizeof a));
  EXPECT_FALSE(FormatAtomicTemporaryPath(nullptr, 1, 1, a, sizeof a));
}

TEST(AtomicFileName, TextModeBytesAreWhatATextModeWriteStores) {
  EXPECT_EQ(TextModeBytes("a=1\nb=2\n"), "a=1\r\nb=2\r\n");
  EXPECT_EQ(TextModeBytes("no end"), "no end");
  // A carriage return already present is kept and the line feed still gains its own, so expanding
  // text twice would double them.
  EXPECT_EQ(TextModeBytes("\r\n"), "\r\r\n");
  EXPECT_EQ(TextModeBytes(""), "");
}

}  // namespace
}  // namespace qvn
