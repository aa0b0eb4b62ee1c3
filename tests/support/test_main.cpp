// main() of every test executable: the private module folder first, then the tests.
#include <gtest/gtest.h>

#include "support/harness.h"

int main(int argc, char** argv) {
  if (const int failed = kctest::PrepareProcess(argc, argv)) return failed;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
