// The lock's hand-offs where two threads' steps meet: each test stops the threads at the lock's
// schedule points (this build's copy of the product has them) so that one window is open for
// sure, then checks that every waiter still gets the lock. A waiter left asleep for good would
// hang the host's every call: the waits are bounded, to report that as a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/os.h"
#include "support/events_threads.h"

namespace {

using kc::os::SchedulePoint;
using kctest::HostThread;

// Where each host thread of a test stops: a thread arms its own stop, the test sees it reached
// and lets it go. A stop that only marks goes on at once.
struct Stop {
  std::mutex mutex;
  std::condition_variable changed;
  SchedulePoint at = SchedulePoint::kCount;
  bool holds = false;
  bool reached = false;
  bool released = false;

  void Arm(SchedulePoint point, bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    at = point;
    holds = hold;
    reached = released = false;
  }
  void AwaitReached(const char* what) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kctest::kHangLimit, [this] { return reached; })) kctest::FailHung(what);
  }
  bool Reached() {
    std::lock_guard<std::mutex> lock(mutex);
    return reached;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};
thread_local Stop* t_stop = nullptr;

}  // namespace

void kc::os::AtSchedulePoint(SchedulePoint point) {
  Stop* stop = t_stop;
  if (stop == nullptr) return;
  std::unique_lock<std::mutex> lock(stop->mutex);
  if (point != stop->at || stop->reached) return;
  stop->reached = true;
  stop->changed.notify_all();
  if (stop->holds) stop->changed.wait(lock, [stop] { return stop->released; });
}

namespace {

// A host thread with a stop of its own.
struct Actor {
  HostThread thread;
  Stop stop;

  Actor() {
    thread.Start([this] { t_stop = &stop; }).get();
  }
  std::future<void> Enter(kc::os::CriticalSection* section) {
    return thread.Start([section] { kc::os::EnterSection(section); });
  }
  std::future<void> Leave(kc::os::CriticalSection* section) {
    return thread.Start([section] { kc::os::LeaveSection(section); });
  }
};

class LockWindows : public testing::Test {
 protected:
  void SetUp() override { kc::os::InitializeSection(&section); }
  void TearDown() override { kc::os::SetSectionBoundsForTests({-1, -1, -1}); }

  uint32_t Askers() { return section.state.load() / kc::os::kSectionAsker; }

  // A sleeper of the held lock made to ask: the system may end a sleep without cause, and a
  // sleeper that wakes to find the lock held asks at once with these bounds.
  void WakeUntilAskers(uint32_t askers, const char* what) {
    kctest::AwaitCondition(
        [&] {
          kc::os::WakeSectionSleeper(&section.wakes);
          return Askers() >= askers;
        },
        what);
  }

  // Whether the call ends within the bound; if not, the waiter is woken as the system may wake
  // it without cause, so that the test can end (it takes the lock then, or sleeps again).
  bool EndsInTime(std::future<void>& call) {
    if (call.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    kctest::AwaitCondition(
        [&] {
          kc::os::WakeSectionSleeper(&section.handoff);
          return call.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
        },
        "the waiter, woken by the test");
    return false;
  }

  kc::os::CriticalSection section;
};

// The heir spins until a leave hands it the lock; the leave has chosen to hand over to it when
// the heir's spin ends, and it goes to sleep on the hand-off word before the leave marks the
// hand-off made. The leave must still see to it that the heir wakes.
TEST_F(LockWindows, AHandOffToAHeirWhoseSpinEndsMeanwhileStillReachesIt) {
  kc::os::SetSectionBoundsForTests({0, 0, 1000000});  // the heir spins for a second
  Actor holder, heir;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 20) << "the heir took the lock itself every time: the window was never open";
    holder.Enter(&section).get();
    heir.stop.Arm(SchedulePoint::kAskerSleeps, false);
    auto waiting = heir.Enter(&section);
    WakeUntilAskers(1, "the waiter asking");
    kctest::AwaitCondition([&] { return section.heir.load() > kc::os::kHeirCalled; }, "the asker spinning as the heir");

    holder.stop.Arm(SchedulePoint::kLeaveHandingOff, true);
    auto leaving = holder.Leave(&section);
    // The heir may take the lock in the moment between the leave's free and its taking the lock
    // back: the leave hands nothing over then, and the test starts again.
    kctest::AwaitCondition(
        [&] {
          return holder.stop.Reached() || waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        "the leave handing over, or the heir taking the lock");
    if (!holder.stop.Reached()) {
      kctest::Await(leaving, "the leave");
      waiting.get();
      heir.Leave(&section).get();
      holder.stop.Arm(SchedulePoint::kCount, false);
      continue;
    }
    heir.stop.AwaitReached("the heir, its spin over, about to sleep");
    // The heir is in its sleep by then (it made no system call in between but that one).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.stop.Release();
    kctest::Await(leaving, "the leave");

    EXPECT_TRUE(EndsInTime(waiting)) << "the heir asleep was handed the lock and never woken";
    heir.Leave(&section).get();
    EXPECT_EQ(section.state.load(), kc::os::kSectionFree);
    break;
  }
}

// The standby has taken the heir word but not yet left the standby word, and a leave hands the
// lock to it and calls the next heir: the call must reach an asker (none other spins), or the
// last asker sleeps for good once the lock is free.
TEST_F(LockWindows, AStandbyHandedTheLockBeforeItLeftTheStandbyWordLeavesNoCallUnanswered) {
  kc::os::SetSectionBoundsForTests({0, 0, 10000000});  // heir and standby spin for ten seconds
  Actor holder, first, second, third;
  holder.Enter(&section).get();

  // The first asker becomes the heir and stops before its turn, until two more ask and sleep.
  first.stop.Arm(SchedulePoint::kHeirSpins, true);
  auto firstIn = first.Enter(&section);
  WakeUntilAskers(1, "the first waiter asking");
  first.stop.AwaitReached("the first asker as the heir");
  second.stop.Arm(SchedulePoint::kAskerSleeps, false);
  auto secondIn = second.Enter(&section);
  WakeUntilAskers(2, "the second waiter asking");
  second.stop.AwaitReached("the second asker about to sleep");
  third.stop.Arm(SchedulePoint::kAskerSleeps, false);
  auto thirdIn = third.Enter(&section);
  WakeUntilAskers(3, "the third waiter asking");
  third.stop.AwaitReached("the third asker about to sleep");

  // The heir wakes one of them to stand by (which one is the system's choice); both stop once
  // they have taken the heir word.
  second.stop.Arm(SchedulePoint::kStandbyTakesHeir, true);
  third.stop.Arm(SchedulePoint::kStandbyTakesHeir, true);
  first.stop.Release();
  kctest::AwaitCondition([&] { return section.standby.load() > kc::os::kHeirCalled; }, "an asker standing by");

  // The holder hands over to the heir, and the standby takes the heir word.
  holder.Leave(&section).get();
  kctest::Await(firstIn, "the heir");
  kctest::AwaitCondition([&] { return second.stop.Reached() || third.stop.Reached(); }, "the standby as the heir");
  const bool secondStandsBy = second.stop.Reached();
  Actor& standby = secondStandsBy ? second : third;
  Actor& last = secondStandsBy ? third : second;
  std::future<void>& standbyIn = secondStandsBy ? secondIn : thirdIn;
  std::future<void>& lastIn = secondStandsBy ? thirdIn : secondIn;
  last.stop.Arm(SchedulePoint::kCount, false);

  // The heir, now holding, hands over to the standby before it has left the standby word. Any
  // asker may take a hand-off: whichever of the two gets the lock leaves it, and the other must
  // get it then.
  first.Leave(&section).get();
  standby.stop.Release();
  auto ready = [](std::future<void>& call) {
    return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  kctest::AwaitCondition([&] { return ready(standbyIn) || ready(lastIn); }, "an asker getting the lock");
  const bool standbyGotIt = ready(standbyIn);
  Actor& holding = standbyGotIt ? standby : last;
  Actor& other = standbyGotIt ? last : standby;
  std::future<void>& otherIn = standbyGotIt ? lastIn : standbyIn;
  holding.Leave(&section).get();

  EXPECT_TRUE(EndsInTime(otherIn)) << "the last asker sleeps while the lock is free";
  other.Leave(&section).get();
  EXPECT_EQ(section.state.load(), kc::os::kSectionFree);
}

}  // namespace
