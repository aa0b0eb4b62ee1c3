// The lock guard every entry point takes its locks through.
#include <gtest/gtest.h>

#include <thread>

#include "platform/os.h"
#include "wrapper/scoped_lock.h"

namespace {

struct Section {
  Section() { kc::os::InitializeSection(&section); }
  kc::os::CriticalSection section;
};

bool AnotherThreadCanTake(kc::os::CriticalSection* section) {
  bool acquired = false;
  std::thread([&] {
    kc::CScopedLock attempt(section, true);
    acquired = attempt.IsAcquired();
  }).join();
  return acquired;
}

TEST(ScopedLock, TryOnASectionHeldByAnotherThreadFailsAndLeavesItHeld) {
  Section s;
  {
    kc::CScopedLock held(&s.section, false);
    EXPECT_TRUE(held.IsAcquired());
    EXPECT_FALSE(AnotherThreadCanTake(&s.section));
    EXPECT_FALSE(AnotherThreadCanTake(&s.section));  // the failed try released nothing
  }
  EXPECT_TRUE(AnotherThreadCanTake(&s.section));
}

TEST(ScopedLock, HolderMayEnterAgainAndTheSectionIsFreedWithTheOuterGuard) {
  Section s;
  {
    kc::CScopedLock outer(&s.section, false);
    {
      kc::CScopedLock inner(&s.section, false);
      EXPECT_TRUE(inner.IsAcquired());
      kc::CScopedLock tried(&s.section, true);
      EXPECT_TRUE(tried.IsAcquired());
    }
    EXPECT_FALSE(AnotherThreadCanTake(&s.section));
  }
  EXPECT_TRUE(AnotherThreadCanTake(&s.section));
}

}  // namespace
