// A thread that is not the waiter never misses an event, wherever it is stopped between its
// look at the records and its wait for the signal. Built from the product's objects with the
// schedule points on (the build's own copy), so that the test can hold that thread at one of them
// while the waiter records an event, returns, and starts waiting again at once. A table of this
// file stands in for the token module.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "support/events_threads.h"
#include "wrapper/state.h"

extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);

namespace {

using kc::os::SchedulePoint;
using kctest::Await;
using kctest::HostThread;

// The token module: its C_WaitForSlotEvent returns the slots the test posts, one a call.
struct Token {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CK_SLOT_ID> posted;
  unsigned entered = 0;
};
Token token;

CK_RV TokenWaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  std::unique_lock<std::mutex> lock(token.mutex);
  ++token.entered;
  token.changed.notify_all();
  token.changed.wait(lock, [] { return !token.posted.empty(); });
  *pSlot = token.posted.front();
  token.posted.pop_front();
  return CKR_OK;
}

void Post(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> lock(token.mutex);
  token.posted.push_back(slot);
  token.changed.notify_all();
}

// Until the entered-th call is inside the token's wait and nothing posted is left for it.
void AwaitEntered(unsigned entered) {
  kctest::AwaitCondition(
      [&] {
        std::lock_guard<std::mutex> lock(token.mutex);
        return token.entered >= entered && token.posted.empty();
      },
      "a call waiting in the token module");
}

// The hold: the thread that asked for it stops at its next schedule point of that kind until
// the test lets it go.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
};
Hold hold;
thread_local bool t_holdArmed = false;
thread_local SchedulePoint t_holdAt = SchedulePoint::kCount;

void AwaitHeld() {
  std::unique_lock<std::mutex> lock(hold.mutex);
  if (!hold.changed.wait_for(lock, kctest::kHangLimit, [] { return hold.holding; })) kctest::FailHung("the held thread");
}

void Release() {
  std::lock_guard<std::mutex> lock(hold.mutex);
  hold.released = true;
  hold.changed.notify_all();
}

struct Told {
  CK_RV rv;
  CK_SLOT_ID slot;
};

Told WaitForSlotEvent(CK_FLAGS flags = 0) {
  CK_SLOT_ID slot = 0;
  const CK_RV rv = C_WaitForSlotEvent(flags, &slot, NULL_PTR);
  return {rv, slot};
}

class SlotEventWakeUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kc::PrepareProcessState(nullptr);
    table.C_WaitForSlotEvent = TokenWaitForSlotEvent;
    kc::wrapperState.tokenFunctions = &table;
  }

  static CK_FUNCTION_LIST table;
};
CK_FUNCTION_LIST SlotEventWakeUp::table = {};

}  // namespace

void kc::os::AtSchedulePoint(SchedulePoint point) {
  if (!t_holdArmed || point != t_holdAt) return;
  t_holdArmed = false;
  std::unique_lock<std::mutex> lock(hold.mutex);
  hold.holding = true;
  hold.changed.notify_all();
  hold.changed.wait(lock, [] { return hold.released; });
  hold.holding = hold.released = false;
}

namespace {

TEST_F(SlotEventWakeUp, AThreadHeldBetweenItsLookAndItsWaitIsToldAtOnceOfTheEventRecordedMeanwhile) {
  // Where the other thread stands when the event comes: in its pause before the wait, or
  // entering the wait itself.
  const struct {
    const char* where;
    SchedulePoint point;
  } cases[] = {{"in the pause", SchedulePoint::kSleep}, {"entering the wait", SchedulePoint::kWaitForEvent}};
  HostThread waiter, other;
  unsigned entered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto waiting = waiter.Start([] { return WaitForSlotEvent(); });
    AwaitEntered(++entered);
    const SchedulePoint point = c.point;
    auto held = other.Start([point] {
      t_holdAt = point;
      t_holdArmed = true;
      return WaitForSlotEvent();
    });
    AwaitHeld();

    // The waiter records the event, sets the signal, returns, and its host calls again at once:
    // the new wait resets the signal before the held thread gets to it.
    Post(1);
    const Told first = Await(waiting, "the waiter");
    EXPECT_EQ(first.rv, CKR_OK);
    EXPECT_EQ(first.slot, 1u);
    auto again = waiter.Start([] { return WaitForSlotEvent(); });
    AwaitEntered(++entered);
    Release();

    // Bounded only so that a miss fails instead of hanging: the next event would wake it.
    const bool told = held.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(told) << "the held thread was not told of the event recorded while it was held";
    if (told) {
      const Told result = held.get();
      EXPECT_EQ(result.rv, CKR_OK);
      EXPECT_EQ(result.slot, 1u);
    }
    Post(1);  // ends the waiter's second wait
    const Told second = Await(again, "the waiter again");
    EXPECT_EQ(second.rv, CKR_OK);
    if (!told) Await(held, "the held thread, after the next event");
    // The other thread hears of the waiter's second event now (unless a miss let it hear of
    // that one only), so that both start the next case with nothing pending.
    auto drained = other.Start([] { return WaitForSlotEvent(CKF_DONT_BLOCK); });
    Await(drained, "the other thread's look");
  }
}

}  // namespace
