// A host that starts a thread per task: every new thread hears of the slot events recorded before
// it, once, whether or not the system gave it the ID of a thread that was told before it, and
// what the wrapper keeps for that stays bounded by the threads alive.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "support/events_host.h"
#include "support/test_os.h"

namespace {

using kctest::Event;
using kctest::NoEvent;
using kctest::Told;
namespace os = kctest::os;

using ThreadChurn = kctest::SlotEventHost;

std::string CurrentTestFilter() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
}

TEST_F(ThreadChurn, EveryThreadStartedAfterAnEventIsToldOfItOnceWhateverIdTheSystemGaveIt) {
  if (os::ThreadIdsNeedASpaceOfTheirOwn()) {
    // This process only starts the test where it can make the system give IDs out again.
    std::string refused;
    const int code = os::RunInOwnThreadIdSpace({CurrentTestFilter()}, 50, &refused);
    if (code == -2) GTEST_SKIP() << "cannot make thread IDs be given out again here: " << refused;
    EXPECT_EQ(code, 0) << "the run in a PID namespace of its own failed (its report is above; -1: it hung)";
    return;
  }

  constexpr int kThreads = 1000;
  auto ask = [&](CK_FLAGS flags) {
    CK_SLOT_ID slot = kctest::kUnset;
    const CK_RV rv = wrapper->C_WaitForSlotEvent(flags, &slot, NULL_PTR);
    return Told{rv, slot};
  };

  // The event reaches a first thread, the one that waits for it in the module.
  source.PostEvent(3);
  uint32_t firstId = 0;
  Told first{};
  std::thread([&] {
    firstId = os::SystemThreadId();
    first = ask(0);
  }).join();
  ASSERT_EQ(first, Event(3));

  // Then threads one after another, each asking once without waiting; the system gives many of
  // them the ID of a thread before them (where a test may choose, the first thread's ID).
  std::set<uint32_t> idsSoFar{firstId};
  int givenOutAgain = 0;
  for (int i = 0; i < kThreads; ++i) {
    os::GiveOutThreadIdNext(firstId);
    uint32_t id = 0;
    Told told{};
    std::thread([&] {
      id = os::SystemThreadId();
      told = ask(CKF_DONT_BLOCK);
    }).join();
    const bool again = !idsSoFar.insert(id).second;
    givenOutAgain += again ? 1 : 0;
    ASSERT_EQ(told, Event(3)) << "thread " << i << " with the system ID " << id
                              << (again ? ", given to a thread told before it" : ", new");
  }
  EXPECT_GT(givenOutAgain, 0) << "the system gave no thread an ID it had given before: nothing was shown";

  // Told once: a thread that asks again has nothing new.
  Told again[2];
  std::thread([&] {
    again[0] = ask(CKF_DONT_BLOCK);
    again[1] = ask(CKF_DONT_BLOCK);
  }).join();
  EXPECT_EQ(again[0], Event(3));
  EXPECT_EQ(again[1], NoEvent());
  EXPECT_EQ(source.Entered(), 1u) << "only the first thread waited in the module";
}

// Memory, not time: the heap in use once the threads have ended, against what the wrapper would
// keep if it remembered each of them (a tag of 8 bytes at least).
TEST_F(ThreadChurn, ThreadsThatCameAndWentLeaveNothingOfThemInTheWrapper) {
  constexpr int kWarmUp = 200;    // the C library's and the system's own per-thread caches
  constexpr int kThreads = 10000;
  constexpr uint64_t kBound = 16 * 1024;  // a tenth of what 8 bytes a thread would make, and more
  auto ask = [&](CK_FLAGS flags) {
    CK_SLOT_ID slot = kctest::kUnset;
    const CK_RV rv = wrapper->C_WaitForSlotEvent(flags, &slot, NULL_PTR);
    return Told{rv, slot};
  };
  source.PostEvent(3);
  source.PostEvent(5);
  Told first[2]{};
  std::thread([&] {
    first[0] = ask(0);
    first[1] = ask(0);
  }).join();
  ASSERT_EQ(first[0], Event(3));
  ASSERT_EQ(first[1], Event(5));

  // Each thread is told of both slots, in their order, and asks no more.
  auto churn = [&](int threads) {
    for (int i = 0; i < threads; ++i) {
      Told told[2]{};
      std::thread([&] {
        told[0] = ask(CKF_DONT_BLOCK);
        told[1] = ask(CKF_DONT_BLOCK);
      }).join();
      ASSERT_EQ(told[0], Event(3)) << "thread " << i;
      ASSERT_EQ(told[1], Event(5)) << "thread " << i;
    }
  };
  churn(kWarmUp);
  const uint64_t before = os::HeapBytesInUse();
  churn(kThreads);
  const uint64_t after = os::HeapBytesInUse();
  EXPECT_LT(after, before + kBound) << "the heap grew by " << (after - before) << " bytes over " << kThreads
                                    << " threads that have ended";
  EXPECT_EQ(source.Entered(), 2u) << "the others were told from the records";
  EXPECT_EQ(source.Polls(), 0u);
}

}  // namespace
