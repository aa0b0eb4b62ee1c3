// The lock guard every entry point takes its locks through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "wrapper/scoped_lock.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

TEST(ScopedLock, ReentryCountsEveryEntryBeforeTheSectionIsFree) {
  Section s;
  kc::os::EnterSection(&s.section);
  kc::os::EnterSection(&s.section);
  EXPECT_TRUE(kc::os::TryEnterSection(&s.section));
  kc::os::LeaveSection(&s.section);
  kc::os::LeaveSection(&s.section);
  EXPECT_FALSE(AnotherThreadCanTake(&s.section));  // one entry is still not left
  kc::os::LeaveSection(&s.section);
  EXPECT_TRUE(AnotherThreadCanTake(&s.section));
}

// Many threads, more than the machine has processors, take one section over and over: blocking,
// with a try, and entering again while they hold it. Every holder checks that nobody else changed
// the shared count while it held the section, and some hold it long enough for the others to go
// to sleep, so that every leave has to wake a sleeper. A lost wake-up leaves a thread asleep for
// good: the run is bounded only to report that as a failure instead of a hang.
void HoldTheSectionFromManyThreads() {
  constexpr int kThreads = 48;
  constexpr int kRounds = 3000;
  Section s;
  long count = 0;  // changed only by the holder; a plain variable, so that the race detector sees it
  std::atomic<int> inside{0};
  std::atomic<long> clashes{0};
  std::atomic<long> added{0};  // what the holders added, each thread's sum

  // The holder's part; returns what it added to count.
  auto hold = [&](int thread, int round) {
    if (inside.fetch_add(1) != 0) ++clashes;
    const long before = count;
    long mine = 1;
    count = before + 1;
    // Held for a moment, so that a thread let in wrongly meanwhile is seen as often as can be.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    if ((round + thread) % 7 == 0) {
      kc::CScopedLock again(&s.section, false);  // the holder enters again, and still holds it after
      if (!again.IsAcquired()) ++clashes;
      ++count;
      ++mine;
    }
    if (round % 500 == thread % 500) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (count != before + mine) ++clashes;
    inside.fetch_sub(1);
    return mine;
  };

  auto finished = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        long mine = 0;
        for (int round = 0; round < kRounds; ++round) {
          kc::CScopedLock lock(&s.section, round % 5 == 0);  // every fifth entry a try
          if (lock.IsAcquired()) mine += hold(t, round);
        }
        added += mine;
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  if (finished.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "threads still waiting for the section: a wake-up was lost";
    std::_Exit(1);  // the sleeping threads cannot be joined
  }

  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(count, added.load());
  EXPECT_GE(count, kThreads * kRounds * 4 / 5);  // every blocking entry got its turn
  EXPECT_TRUE(AnotherThreadCanTake(&s.section));
}

TEST(ScopedLock, ManyThreadsHoldTheSectionOneAtATimeAndEveryWaiterIsWoken) { HoldTheSectionFromManyThreads(); }

// The same with every sleeper that wakes to find the section held asking for it at once, so that
// the ways an asker gets the section are taken over and over (with the lock's own bounds, only
// sleepers passed over for long ask, which this run may not see at all): a leave that hands it
// over (to the asker spinning, or to one it wakes), a leave that frees it while askers wait (seen
// by the asker spinning, or by one it wakes).
struct AskingBounds {
  const char* name;
  kc::os::SectionBounds bounds;  // microseconds; -1: the lock's own
};

void PrintTo(const AskingBounds& bounds, std::ostream* out) { *out << bounds.name; }

class ScopedLockWithAskers : public testing::TestWithParam<AskingBounds> {};

TEST_P(ScopedLockWithAskers, ManyThreadsHoldTheSectionOneAtATimeAndEveryAskerGetsIt) {
  struct Bounds {
    explicit Bounds(kc::os::SectionBounds bounds) { kc::os::SetSectionBoundsForTests(bounds); }
    ~Bounds() { kc::os::SetSectionBoundsForTests({-1, -1, -1}); }
  } bounds(GetParam().bounds);
  HoldTheSectionFromManyThreads();
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ScopedLockWithAskers,
    testing::Values(AskingBounds{"EveryLeaveHandsOverToTheAskerSpinning", {0, 0, -1}},
                    AskingBounds{"EveryLeaveHandsOverToAnAskerItWakes", {0, 0, 0}},
                    AskingBounds{"LeavesBetweenHandOffsFreeItForTheAskerSpinning", {0, 1000, 100000}},
                    AskingBounds{"LeavesBetweenHandOffsFreeItForAnAskerTheyWake", {0, 1000, 0}}),
    [](const testing::TestParamInfo<AskingBounds>& info) { return std::string(info.param.name); });

// A thread that ends while it holds the section (a host thread cancelled inside a token call)
// leaves it held for good. The threads started after it, one of which the system usually gives
// the ended thread's ID or pthread_t, must each find it held.
TEST(ScopedLock, ASectionHeldByAThreadThatEndedStaysHeldForEveryThreadAfterIt) {
  Section s;
  std::thread([&] { kc::os::EnterSection(&s.section); }).join();
  for (int thread = 0; thread < 16; ++thread) EXPECT_FALSE(AnotherThreadCanTake(&s.section)) << "thread " << thread;
}

#ifndef _WIN32
// What a thread started in a forked child saw of the section.
struct ChildEntrant {
  kc::os::CriticalSection* section;
  pthread_t goneHolder;
  std::atomic<bool> hasGoneHoldersId{false};
  std::atomic<int> entered{0};  // 0: still kept out, 1: a try got in, 2: an entry got in

  static void* Run(void* arg) {
    auto* self = static_cast<ChildEntrant*>(arg);
    self->hasGoneHoldersId = pthread_equal(pthread_self(), self->goneHolder) != 0;
    if (kc::os::TryEnterSection(self->section)) {
      self->entered = 1;
      return nullptr;
    }
    kc::os::EnterSection(self->section);  // waits for good unless it is let in
    self->entered = 2;
    return nullptr;
  }
};

// A thread forks while another holds the section. In the child only the forking thread lives on,
// and the system hands a new thread there the dead holder's pthread_t (its stack is free for
// reuse); that thread must still wait for the section like any other, never enter it as its
// holder. The child's new threads get a bounded wait, so that a thread kept out for good reads as
// the outcome expected; the child's exit status is the verdict.
TEST(ScopedLock, AThreadOfAForkedChildNeverEntersASectionHeldByAThreadThatIsGone) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not start threads after a fork of a threaded process";
#else
  Section s;
  std::promise<pthread_t> holding;
  std::promise<void> forked;
  std::thread holder([&] {
    kc::os::EnterSection(&s.section);
    holding.set_value(pthread_self());
    forked.get_future().wait();
    kc::os::LeaveSection(&s.section);
  });
  const pthread_t holderId = holding.get_future().get();

  const pid_t child = fork();
  if (child == 0) {
    // Threads are started until one has the gone holder's value (the first usually has); a thread
    // kept out stays behind, waiting, and keeps its value from the next one.
    static ChildEntrant entrants[8];
    for (ChildEntrant& entrant : entrants) {
      entrant.section = &s.section;
      entrant.goneHolder = holderId;
      pthread_t thread;
      if (pthread_create(&thread, nullptr, &ChildEntrant::Run, &entrant) != 0) _exit(10);
      for (int waited = 0; waited < 200 && entrant.entered == 0; ++waited) usleep(1000);
      if (entrant.entered != 0) _exit(entrant.entered);
      if (entrant.hasGoneHoldersId) _exit(0);
    }
    _exit(0);  // no new thread had the value: nothing entered all the same
  }
  ASSERT_GT(child, 0);
  forked.set_value();
  holder.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a try, 2: an entry got into the section held by a thread gone in the fork";
#endif
}
#endif

}  // namespace
