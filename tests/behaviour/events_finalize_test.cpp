// C_Finalize while host threads wait for slot events: as PKCS #11 asks, every waiting call
// returns CKR_CRYPTOKI_NOT_INITIALIZED, so that a host can join its monitor threads at shut-down,
// or cancel a wait by finalising and initialising again. The modules stay loaded.
#include <gtest/gtest.h>

#include "support/events_host.h"

namespace {

using kctest::Await;
using kctest::Event;
using kctest::HostThread;
using kctest::NoEvent;
using kctest::StillBlocked;

class FinalizeWithWaiters : public kctest::SlotEventHost {
 protected:
  explicit FinalizeWithWaiters(bool releaseOnFinalize = true) : SlotEventHost(releaseOnFinalize) {}
};

TEST_F(FinalizeWithWaiters, EndsEveryWaitAndTheHostWaitsAgainAfterInitialize) {
  HostThread a, b, c;
  source.PostEvent(2);
  EXPECT_EQ(Call(a), Event(2));
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(2));  // c has not been told yet
  auto fa = Wait(a);
  source.AwaitWaiter(2, "a inside the module");
  auto fb = Wait(b);
  EXPECT_TRUE(StillBlocked(fb)) << "b waits for a's outcome";

  EXPECT_EQ(wrapper->C_Finalize(NULL_PTR), CKR_OK);
  EXPECT_EQ(Await(fa, "a").rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Await(fb, "b").rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(source.Finalizes(), 1u);
  EXPECT_EQ(kctest::TokenUnloads(), 0u);
  EXPECT_EQ(source.InitializeFlags().back(), CK_FLAGS{CKF_OS_LOCKING_OK}) << "initialised again at once";

  ASSERT_EQ(wrapper->C_Initialize(NULL_PTR), CKR_OK);
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), NoEvent()) << "the records went with the finalisation";
  ExpectNextCallWaitsForEvent(a, 3, 5, "a again");
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(5));
}

TEST_F(FinalizeWithWaiters, AnEventTheModuleHandsOutAsTheHostFinalizesIsToldToNoThreadAfterwards) {
  HostThread a, b, c;
  auto fa = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  auto fb = Wait(b);
  EXPECT_TRUE(StillBlocked(fb)) << "b waits for a's outcome";

  source.HandOutEventAtFinalize(2);
  EXPECT_EQ(wrapper->C_Finalize(NULL_PTR), CKR_OK);
  const kctest::Told told = Await(fa, "a");
  EXPECT_TRUE(told == Event(2) || told.rv == CKR_CRYPTOKI_NOT_INITIALIZED) << told;
  EXPECT_EQ(Await(fb, "b").rv, CKR_CRYPTOKI_NOT_INITIALIZED);

  ASSERT_EQ(wrapper->C_Initialize(NULL_PTR), CKR_OK);
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), NoEvent()) << "a new thread was told of an event from before C_Finalize";
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), NoEvent()) << "b was told of an event from before C_Finalize";
  ExpectNextCallWaitsForEvent(a, 2, 5, "a again");
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), Event(5));
}

TEST_F(FinalizeWithWaiters, WithoutAWaitingThreadChangesNothingOfTheSlotEvents) {
  HostThread a, c;
  source.PostEvent(2);
  EXPECT_EQ(Call(a), Event(2));

  EXPECT_EQ(wrapper->C_Finalize(NULL_PTR), CKR_OK);
  EXPECT_EQ(source.Finalizes(), 0u);
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), Event(2));
}

// A module whose blocked C_WaitForSlotEvent ignores C_Finalize keeps its waiter; the threads
// waiting for that waiter's outcome are let go all the same.
class FinalizeWithStuckWaiter : public FinalizeWithWaiters {
 protected:
  FinalizeWithStuckWaiter() : FinalizeWithWaiters(false) {}
};

TEST_F(FinalizeWithStuckWaiter, StillEndsTheWaitsOfTheOtherThreads) {
  HostThread a, b;
  auto fa = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  auto fb = Wait(b);
  EXPECT_TRUE(StillBlocked(fb));

  EXPECT_EQ(wrapper->C_Finalize(NULL_PTR), CKR_OK);
  EXPECT_EQ(Await(fb, "b").rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_TRUE(StillBlocked(fa));
  CK_INFO info{};
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_OK) << "the module was initialised again";

  // The module's own event still reaches its waiter.
  ExpectWaitEndsWithEvent(fa, 1, 4, "a");
}

}  // namespace
