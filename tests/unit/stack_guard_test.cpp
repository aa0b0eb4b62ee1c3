// The stack protector's guard on Windows is the product's own (src/platform/stack_guard_win32.cpp):
// it is seeded before main, never left at the value it is defined with, and keeps its low byte
// zero, so that a string copy that runs over a buffer stops before it reaches the rest.
#include <gtest/gtest.h>

#include <cstdint>

extern "C" uintptr_t __stack_chk_guard;

namespace {

// The definition's value, which the seed replaces.
constexpr uintptr_t kDefinedValue = 0x2f6b3c9d5e1a7048u;

TEST(StackGuard, IsSeededBeforeMainWithItsLowByteZero) {
  const uintptr_t guard = __stack_chk_guard;
  EXPECT_NE(guard, kDefinedValue) << "the guard was never seeded";
  EXPECT_EQ(guard & 0xffu, 0u) << std::hex << guard;
  EXPECT_NE(guard >> 8, 0u) << "a guard of zeros guards nothing";
}

}  // namespace
