// main() of every test executable: the private module folder first, then the tests. A command
// line that selects several tests runs each in a process of its own.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/process_per_test.h"

int main(int argc, char** argv) {
  if (const int code = kctest::RunEachTestInAProcessOfItsOwn(argc, argv); code >= 0) return code;
  if (const int failed = kctest::PrepareProcess(argc, argv)) return failed;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
