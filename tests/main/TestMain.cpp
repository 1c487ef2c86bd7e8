// The main of every test program: fills in the environment the tests expect
// when they are run directly rather than through ctest, then runs them.

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("MIRAVA_SOURCE_DIR", MIRAVA_TEST_SOURCE_DIR, 0);
  ::setenv("MIRAVA_BINARY_DIR", MIRAVA_TEST_BINARY_DIR, 0);
  // Qt draws off screen unless a test starts its own display.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
