// The slot-list reload while a thread waits for slot events inside the token module: the waiter
// is released through the module's C_Finalize before the module goes, and neither blocks the
// other.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/events_host.h"

namespace {

using kctest::Await;
using kctest::Event;
using kctest::HostThread;
using kctest::StillBlocked;

// The names of the token module's entries that were called, from position `from` on.
std::vector<std::string> TokenCallsAfter(size_t from) {
  const auto names = kctest::TokenCallNames();
  return std::vector<std::string>(names.begin() + std::min(from, names.size()), names.end());
}

class ReloadWithWaiter : public kctest::SlotEventHost {
 protected:
  explicit ReloadWithWaiter(bool releaseOnFinalize = true) : SlotEventHost(releaseOnFinalize) {}

  // C_GetSlotList(CK_FALSE, NULL_PTR, &count) on its own thread: the reload it starts.
  std::pair<CK_RV, CK_ULONG> Reload() {
    auto done = reloader.Start([this] {
      CK_ULONG count = 0;
      const CK_RV rv = wrapper->C_GetSlotList(CK_FALSE, NULL_PTR, &count);
      return std::make_pair(rv, count);
    });
    return Await(done, "the reload", std::chrono::seconds(40));
  }

  HostThread reloader;
};

TEST_F(ReloadWithWaiter, TheWaiterIsReleasedBeforeTheUnloadAndWaitsAgainInTheFreshModule) {
  HostThread a;
  auto waiting = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  token.NoSlotFor(1);

  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(kctest::TokenUnloads(), 1u);
  EXPECT_EQ(kctest::TokenLoads(), 2u);
  EXPECT_EQ(source.Finalizes(), 1u);

  source.AwaitWaiter(2, "a inside the fresh module");
  const auto waits = kctest::CallsTo(&CK_FUNCTION_LIST::C_WaitForSlotEvent);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].result, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(waits[1].generation, 2u);
  ExpectWaitEndsWithEvent(waiting, 2, 8, "a");
}

// A C++ exception out of the module's C_WaitForSlotEvent becomes a result for that waiter, and
// the call leaves everything as a returning call would: the next thread waits in the module, and
// a reload finds nobody inside it.
TEST_F(ReloadWithWaiter, AWaiterWhoseModuleThrowsGetsAResultAndLeavesNothingHeld) {
  HostThread a, b;
  auto fa = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  auto fb = Wait(b);
  EXPECT_TRUE(StillBlocked(fb)) << "b waits for a's outcome";

  source.PostResult(KCF_THROW_RESULT);
  bool threw = false;
  kctest::Told told{};
  try {
    told = Await(fa, "a");
  } catch (...) {
    threw = true;
  }
  EXPECT_FALSE(threw) << "the module's exception reached the host";
  if (!threw) {
    EXPECT_EQ(told.rv, CKR_GENERAL_ERROR);
  }

  source.AwaitWaiter(2, "b inside the module after a's fault");
  token.NoSlotFor(1);
  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(kctest::TokenUnloads(), 1u) << "the reload found a thread counted inside the module";
  EXPECT_EQ(source.Finalizes(), 1u);
  ExpectWaitEndsWithEvent(fb, 3, 4, "b in the fresh module");
  EXPECT_EQ(Call(a, CKF_DONT_BLOCK), Event(4));
}

// With nobody inside, the module is finalised all the same before it goes, once: it lets go of
// what it holds. The events recorded from it are kept.
TEST_F(ReloadWithWaiter, AReloadWithNoWaiterFinalizesTheModuleOnceBeforeItGoes) {
  HostThread a, b;
  source.PostEvent(2);
  EXPECT_EQ(Call(a), Event(2));
  token.NoSlotFor(1);
  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(source.Finalizes(), 1u);
  EXPECT_EQ(kctest::TokenUnloads(), 1u);
  EXPECT_EQ(source.InitializeFlags().size(), 2u);
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(2));
}

// A reload of several attempts under a waiter: the first finalisation releases the waiter, each
// later load is finalised as it goes (the waiter waits for the reload to end, outside the
// module), and every load is finalised once, never twice. The waiter then waits in the load
// that stays, which is initialised.
TEST_F(ReloadWithWaiter, EveryLoadOfAReloadUnderAWaiterIsFinalisedOnceAndTheWaiterWaitsInTheLast) {
  HostThread a;
  auto waiting = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  token.NoSlotFor(3);

  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(kctest::TokenUnloads(), 3u);
  EXPECT_EQ(kctest::TokenLoads(), 4u);
  EXPECT_EQ(source.Finalizes(), 3u);
  EXPECT_EQ(source.InitializeFlags().size(), 4u) << "initialisations, the host's included";
  std::vector<uint32_t> finalizedLoads;
  for (const kcf_call& call : kctest::CallsTo(&CK_FUNCTION_LIST::C_Finalize)) finalizedLoads.push_back(call.generation);
  EXPECT_EQ(finalizedLoads, (std::vector<uint32_t>{1, 2, 3}));

  source.AwaitWaiter(2, "a inside the last load");
  const auto waits = kctest::CallsTo(&CK_FUNCTION_LIST::C_WaitForSlotEvent);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1].generation, 4u);
  ExpectWaitEndsWithEvent(waiting, 2, 8, "a");
}

TEST_F(ReloadWithWaiter, AWaiterWhoseModuleCouldNotBeLoadedAgainGetsNotInitialized) {
  HostThread a, b;
  auto waiting = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  token.NoSlotFor(1);
  kctest::FakeToken::WithholdTable();

  EXPECT_EQ(Reload().first, CKR_GENERAL_ERROR);
  EXPECT_EQ(Await(waiting, "a").rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(source.Entered(), 1u) << "nothing to call once the module is gone";
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK).rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Call(b).rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

// A host polls the slot list again while no reader is attached: each poll reloads the module
// under the waiter, which must go on waiting in the module as it is, however often.
TEST_F(ReloadWithWaiter, RepeatedReloadsNeitherEndTheWaitNorForgetTheEvents) {
  HostThread a, c;
  source.PostEvent(2);
  EXPECT_EQ(Call(a), Event(2));  // c has not been told yet
  auto waiting = Wait(a);
  source.AwaitWaiter(2, "a inside the module");

  for (uint64_t reload = 1; reload <= 3; ++reload) {
    token.NoSlotFor(1);
    EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
    source.AwaitWaiter(2 + reload, "a inside the fresh module");
  }
  EXPECT_EQ(kctest::TokenUnloads(), 3u);
  EXPECT_EQ(source.Finalizes(), 3u);
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), Event(2));

  ExpectWaitEndsWithEvent(waiting, 5, 8, "a");
  EXPECT_EQ(Call(c, CKF_DONT_BLOCK), Event(8));
}

TEST_F(ReloadWithWaiter, AReloadThatCannotLoadTheModuleAgainForgetsTheEventsOfTheOldLoad) {
  HostThread a, b;
  source.PostEvent(2);
  EXPECT_EQ(Call(a), Event(2));  // b has not been told yet
  token.NoSlotFor(1);
  kctest::FakeToken::WithholdTable();
  EXPECT_EQ(Reload().first, CKR_GENERAL_ERROR);

  kctest::FakeToken::WithholdTable(false);
  ASSERT_EQ(wrapper->C_Initialize(NULL_PTR), CKR_OK);
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), kctest::NoEvent()) << "slot 2's event came from the module that is gone";
}

// A module whose blocked C_WaitForSlotEvent ignores C_Finalize.
class ReloadWithStuckWaiter : public ReloadWithWaiter {
 protected:
  ReloadWithStuckWaiter() : ReloadWithWaiter(false) {}
};

TEST_F(ReloadWithStuckWaiter, TheModuleStaysLoadedAndInitializedAndTheReloadStillEnds) {
  HostThread a, b;
  auto waiting = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  token.NoSlotFor(1);
  const size_t before = kctest::TokenCallNames().size();

  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(kctest::TokenUnloads(), 0u);
  EXPECT_EQ(kctest::TokenLoads(), 1u);
  EXPECT_EQ(TokenCallsAfter(before),
            (std::vector<std::string>{"C_GetSlotList", "C_Finalize", "C_Initialize", "C_GetSlotList"}));
  ASSERT_FALSE(source.InitializeFlags().empty());
  EXPECT_EQ(source.InitializeFlags().back(), CK_FLAGS{CKF_OS_LOCKING_OK});

  // The module keeps working, and the waiter still inside it delivers its event.
  CK_INFO info{};
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_OK);
  ExpectWaitEndsWithEvent(waiting, 1, 9, "a");
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(9));
}

// The waiter stays in a module that ignores C_Finalize: one release is tried for that load of the
// module, not one for every poll, each of which would cost the host its sessions and logins.
TEST_F(ReloadWithStuckWaiter, IsReleasedOnceForTheModulesLoadAndTheModuleGoesOnceItIsLeft) {
  HostThread a;
  auto waiting = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  for (int poll = 0; poll < 2; ++poll) {
    token.NoSlotFor(1);
    EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  }
  EXPECT_EQ(source.Finalizes(), 1u);
  EXPECT_EQ(kctest::TokenUnloads(), 0u);

  ExpectWaitEndsWithEvent(waiting, 1, 9, "a");
  token.NoSlotFor(1);
  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(kctest::TokenUnloads(), 1u) << "nobody is inside any more";
  EXPECT_EQ(source.Finalizes(), 2u) << "finalised once more, as it goes";
}

}  // namespace
