// The main of every GoogleTest program of the tree. A program in which a test skipped itself
// (its corpus, tool or platform piece is missing) and none failed ends with exit code 77, which
// CTest reports as skipped: a test that could not check what it is for never counts as passed.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (result == 0 && unit.skipped_test_count() > 0) {
    std::printf("%d test(s) skipped themselves, %d passed: the program reports itself as skipped\n",
                unit.skipped_test_count(), unit.successful_test_count());
    std::fflush(stdout);
    return 77;
  }
  return result;
}
