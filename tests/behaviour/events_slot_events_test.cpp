// C_WaitForSlotEvent from several host threads: one waits in the token module, and every
// thread is told of each slot's latest event once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "support/events_host.h"

namespace {

using kctest::Await;
using kctest::Event;
using kctest::HostThread;
using kctest::NoEvent;
using kctest::StillBlocked;
using kctest::Told;

using SlotEvents = kctest::SlotEventHost;

// The token module's C_WaitForSlotEvent calls so far.
std::vector<kcf_call> ModuleWaits() { return kctest::CallsTo(&CK_FUNCTION_LIST::C_WaitForSlotEvent); }

// The flags and the reserved pointer must reach the module as the host passed them, and the
// thread's second call must enter the module anew, since it has already been told of slot 3.
TEST_F(SlotEvents, ASingleThreadGetsTheModulesSlotAndItsNextCallWaitsInTheModuleAgain) {
  HostThread a;
  int reserved = 0;
  auto first = Wait(a, 0, &reserved);
  ExpectWaitEndsWithEvent(first, 1, 3, "a");

  const auto waits = ModuleWaits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(kctest::arg<CK_FLAGS>(waits[0], 0), 0u);
  EXPECT_EQ(kctest::arg<CK_VOID_PTR>(waits[0], 2), &reserved);

  ExpectNextCallWaitsForEvent(a, 2, 4, "a again");
}

// The test need not know whether both threads are blocked when slot 3 is posted: one that calls
// late finds the record of the event instead, so a single entry into the module is expected either
// way.
TEST_F(SlotEvents, TwoWaitingThreadsAreBothToldOfSlot3AndThenOnlyOneWaitsInTheModule) {
  HostThread a, b;
  auto fa = Wait(a);
  auto fb = Wait(b);
  source.AwaitWaiter(1, "a waiter inside the module");
  source.PostEvent(3);
  EXPECT_EQ(Await(fa, "a"), Event(3));
  EXPECT_EQ(Await(fb, "b"), Event(3));
  EXPECT_EQ(source.Entered(), 1u);

  fa = Wait(a);
  fb = Wait(b);
  source.AwaitWaiter(2, "the next waiter inside the module");
  EXPECT_TRUE(StillBlocked(fa));
  EXPECT_TRUE(StillBlocked(fb));
  // One entry from the first round plus one now: the other thread is blocked behind the waiter and
  // makes no module call of its own.
  EXPECT_EQ(source.Entered(), 2u);
  source.PostEvent(5);
  EXPECT_EQ(Await(fa, "a"), Event(5));
  EXPECT_EQ(Await(fb, "b"), Event(5));
}

// A monitor thread calls again as soon as it returns, so the thread told first is the next waiter
// at once and resets the signal: every other thread must still hear of the event it waited for,
// without a further event.
TEST_F(SlotEvents, ThreadsThatCallAgainAtOnceAreEachToldOfEveryEventWithoutWaitingForTheNext) {
  constexpr int kThreads = 3;
  constexpr int kEvents = 30;
  std::atomic<bool> stop{false};
  std::mutex toldMutex;
  std::vector<std::vector<CK_SLOT_ID>> told(kThreads);
  std::vector<std::unique_ptr<HostThread>> threads;
  std::vector<std::future<CK_RV>> loops;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<HostThread>());
    loops.push_back(threads.back()->Start([&, t] {
      for (;;) {
        CK_SLOT_ID slot = kctest::kUnset;
        const CK_RV rv = wrapper->C_WaitForSlotEvent(0, &slot, NULL_PTR);
        if (rv != CKR_OK) return rv;
        // The lock is held over both the push and the check of stop. Once everyThreadWasTold has
        // counted an event, each thread has therefore passed its check for that event, and a stop
        // set afterwards cannot end a loop one event early.
        std::lock_guard<std::mutex> lock(toldMutex);
        told[t].push_back(slot);
        if (stop) return rv;
      }
    }));
  }
  auto everyThreadWasTold = [&](size_t events) {
    std::lock_guard<std::mutex> lock(toldMutex);
    return std::all_of(told.begin(), told.end(), [&](const auto& slots) { return slots.size() >= events; });
  };

  std::vector<CK_SLOT_ID> posted;
  for (int k = 1; k <= kEvents; ++k) {
    source.AwaitWaiter(k, "the next waiter inside the module");
    // Set before the last event is posted, so that each thread sees it on returning from that
    // event. Set later, a thread could call again and block with no event left to release it.
    if (k == kEvents) stop = true;
    // The slots run 2, 3, 4, 1, 2 and so on, so neighbouring events never share a slot and cannot
    // merge into one telling.
    posted.push_back(1 + k % 4);
    source.PostEvent(posted.back());
    // The next event is held back until all threads have this one; otherwise a later event could
    // wake a thread that had missed its signal and hide the loss.
    kctest::AwaitCondition([&] { return everyThreadWasTold(posted.size()); },
                           "every thread told of the event without a further one");
  }
  for (auto& loop : loops) EXPECT_EQ(Await(loop, "a monitor loop"), CKR_OK);
  // Equality with the posted list rules out lost, repeated and reordered events alike.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(told[t], posted) << "thread " << t;
  EXPECT_EQ(source.Entered(), static_cast<uint64_t>(kEvents)) << "one wait in the module for each event";
}

TEST_F(SlotEvents, AThreadCallingFirstAfterEventsOn3And5IsToldOf3Then5ThenWaits) {
  HostThread a, c;
  source.PostEvent(3);
  EXPECT_EQ(Call(a), Event(3));
  source.PostEvent(5);
  // Having been told of 3, a finds nothing pending and enters the module a second time. Both
  // records are still new to c.
  EXPECT_EQ(Call(a), Event(5));

  EXPECT_EQ(Call(c), Event(3));
  EXPECT_EQ(Call(c), Event(5));
  EXPECT_EQ(source.Entered(), 2u) << "c was answered from the records";
  ExpectNextCallWaitsForEvent(c, 3, 7, "c");
}

// A record keeps that a slot had an event, not how many: b is told of slot 3 once for the two
// events.
TEST_F(SlotEvents, TwoEventsOnOneSlotReachAThreadThatDidNotCallAsOne) {
  HostThread a, b;
  source.PostEvent(3);
  EXPECT_EQ(Call(a), Event(3));
  source.PostEvent(3);
  EXPECT_EQ(Call(a), Event(3));

  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(3));
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), NoEvent());
}

// The token module's calls with CKF_DONT_BLOCK so far.
std::vector<kcf_call> ModulePolls() {
  std::vector<kcf_call> polls;
  for (const kcf_call& call : ModuleWaits()) {
    if ((kctest::arg<CK_FLAGS>(call, 0) & CKF_DONT_BLOCK) != 0) polls.push_back(call);
  }
  return polls;
}

TEST_F(SlotEvents, ANonBlockingCallAnswersFromTheRecordsAndAsksTheModuleOnlyWhenNobodyWaitsThere) {
  HostThread a, b;
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), NoEvent());
  EXPECT_EQ(ModulePolls().size(), 1u) << "nobody waited in the module: the call asked it without blocking";

  source.PostEvent(3);
  EXPECT_EQ(Call(a), Event(3));
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(3));
  EXPECT_EQ(ModulePolls().size(), 1u) << "told from the records";

  // Not while a waiter is inside it: the waiter's outcome reaches the records.
  auto waiting = Wait(a);
  source.AwaitWaiter(2, "a inside the module");
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), NoEvent());
  EXPECT_EQ(ModulePolls().size(), 1u);
  EXPECT_EQ(source.Entered(), 2u);
  ExpectWaitEndsWithEvent(waiting, 2, 4, "a");
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(4));

  for (const kcf_call& call : ModuleWaits()) {
    EXPECT_EQ(kctest::arg<CK_FLAGS>(call, 0) & ~CK_FLAGS{CKF_DONT_BLOCK}, 0u) << "only the host's flags";
  }
}

// A host that only polls: with nobody waiting in the token module, the poll asks the module
// itself, and what it reports reaches every thread, as a waiter's event does.
TEST_F(SlotEvents, APollerWithNoWaiterIsToldOfTheModulesEventAndSoIsEveryOtherThread) {
  HostThread a, b, c;
  source.PostEvent(6);
  EXPECT_EQ(Call(a, CKF_DONT_BLOCK), Event(6));
  EXPECT_EQ(source.Entered(), 0u) << "nobody blocked in the module";
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(6)) << "another poller, from the records";
  EXPECT_EQ(Call(c), Event(6)) << "a blocking caller, at once";
  EXPECT_EQ(ModulePolls().size(), 1u);

  // Told once each; the next polls ask the module again and find nothing.
  EXPECT_EQ(Call(a, CKF_DONT_BLOCK), NoEvent());
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), NoEvent());
  EXPECT_EQ(ModulePolls().size(), 3u);

  // A second slot, then the first again: told in the order the slots first reported.
  source.PostEvent(2);
  EXPECT_EQ(Call(a, CKF_DONT_BLOCK), Event(2));
  source.PostEvent(6);
  EXPECT_EQ(Call(a, CKF_DONT_BLOCK), Event(6));
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(6));
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(2));
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), Event(6));
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), Event(2));
  EXPECT_EQ(source.Entered(), 0u);
}

// A module that cannot wait at all, neither blocking nor polled: an error of the poll is no
// event, and only a blocking caller, the waiter, gets the module's error.
TEST_F(SlotEvents, APollOfAModuleThatAnswersEveryWaitWithFunctionNotSupportedIsNoEvent) {
  HostThread a, b;
  source.AnswerEveryWait(CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(Call(a, CKF_DONT_BLOCK), NoEvent());
  EXPECT_EQ(ModulePolls().size(), 1u) << "the module was asked";
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), NoEvent());
  EXPECT_EQ(Call(b).rv, CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(Call(a, CKF_DONT_BLOCK), NoEvent());
}

// Both outcomes are queued before the call, so the single call by a uses them up: the first wait
// fails, and the retry on the same thread returns slot 4.
TEST_F(SlotEvents, NotInitializedFromTheModuleIsRetriedAndAnEventOnTheRetryIsRecorded) {
  HostThread a, b;
  source.PostResult(CKR_CRYPTOKI_NOT_INITIALIZED);
  source.PostEvent(4);
  EXPECT_EQ(Call(a), Event(4));
  const auto waits = ModuleWaits();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].thread, waits[1].thread);
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(4));
}

TEST_F(SlotEvents, NotInitializedTwiceInARowDropsEveryRecord) {
  HostThread a, b;
  source.PostEvent(3);
  EXPECT_EQ(Call(a), Event(3));
  source.PostResult(CKR_CRYPTOKI_NOT_INITIALIZED);
  source.PostResult(CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Call(a).rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  // One entry for the event on slot 3 and two for the failed call, its first try and its only
  // retry.
  EXPECT_EQ(source.Entered(), 3u);

  // b would have been told of slot 3; now it waits in the module.
  ExpectNextCallWaitsForEvent(b, 4, 6, "b");
}

TEST_F(SlotEvents, AnEventOnASlotThatHasARecordTellsEveryThreadAgainAndAddsNoRecord) {
  HostThread a, b, c;
  source.PostEvent(3);
  EXPECT_EQ(Call(a), Event(3));
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(3));

  source.PostEvent(3);
  EXPECT_EQ(Call(b), Event(3)) << "b, told of the first event, waits in the module for the second";
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), NoEvent());
  // The second event was taken by b, so a, told only of the first, has slot 3 pending again.
  EXPECT_EQ(Call(a, CKF_DONT_BLOCK), Event(3));
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), Event(3));
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), NoEvent()) << "one record for slot 3";
}

TEST_F(SlotEvents, AnotherErrorReachesOnlyTheWaiterAndAnotherThreadWaitsNext) {
  HostThread a, b;
  const uint64_t idA = FakeIdOf(a);
  auto fa = Wait(a);
  auto fb = Wait(b);
  source.AwaitWaiter(1, "a waiter inside the module");
  // Either thread may have entered the module first, so the recorded caller decides which future
  // should get the error.
  const bool aWaits = source.CallerThreads().at(0) == idA;
  auto& waiter = aWaits ? fa : fb;
  auto& other = aWaits ? fb : fa;

  source.PostResult(CKR_DEVICE_ERROR);
  EXPECT_EQ(Await(waiter, "the waiter").rv, CKR_DEVICE_ERROR);
  ExpectWaitEndsWithEvent(other, 2, 5, "the other thread");
  // The error cost its thread nothing later: it is told of the event that the other thread
  // fetched.
  EXPECT_EQ(Call(aWaits ? a : b, CKF_DONT_BLOCK), Event(5));
}

TEST_F(SlotEvents, ANewSlotFindingAll64RecordsTakenStillReachesTheWaiterButNoOtherThread) {
  HostThread a, b;
  // Slots 100 to 164 are 65 events. The first 64 fill the records, and slot 164 reaches a only
  // because a itself is the waiter that receives it.
  for (CK_SLOT_ID slot = 100; slot <= 164; ++slot) {
    source.PostEvent(slot);
    ASSERT_EQ(Call(a), Event(slot));
  }
  for (CK_SLOT_ID slot = 100; slot < 164; ++slot) ASSERT_EQ(Call(b, CKF_DONT_BLOCK), Event(slot));
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), NoEvent());
}

TEST_F(SlotEvents, ANullSlotPointerIsRejectedWithoutReachingTheModule) {
  for (CK_FLAGS flags : {CK_FLAGS{0}, CK_FLAGS{CKF_DONT_BLOCK}}) {
    EXPECT_EQ(wrapper->C_WaitForSlotEvent(flags, NULL_PTR, NULL_PTR), CKR_ARGUMENTS_BAD) << flags;
  }
  EXPECT_TRUE(ModuleWaits().empty());
}

class SlotEventsBeforeInitialize : public kctest::SlotEventHost {
 protected:
  SlotEventsBeforeInitialize() : SlotEventHost(true, false) {}
};

TEST_F(SlotEventsBeforeInitialize, EveryCallAnswersNotInitializedAtOnce) {
  HostThread a;
  for (CK_FLAGS flags : {CK_FLAGS{0}, CK_FLAGS{CKF_DONT_BLOCK}}) {
    EXPECT_EQ(Call(a, flags).rv, CKR_CRYPTOKI_NOT_INITIALIZED) << flags;
    // The same null pointer gives CKR_ARGUMENTS_BAD once initialised, so the check for
    // initialisation has to come before the check of the arguments.
    EXPECT_EQ(wrapper->C_WaitForSlotEvent(flags, NULL_PTR, NULL_PTR), CKR_CRYPTOKI_NOT_INITIALIZED) << flags;
  }
  EXPECT_TRUE(kctest::TokenCallNames().empty());
}

}  // namespace
