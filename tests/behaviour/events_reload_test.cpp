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

// The token module reports no slot to the first `emptyQueries` slot-list queries, one after.
void ReportNoSlotFor(int emptyQueries) {
  auto left = std::make_shared<std::atomic<int>>(emptyQueries);
  kctest::FakeToken::On(&CK_FUNCTION_LIST::C_GetSlotList, [left](const kcf_call& call) {
    *kctest::arg<CK_ULONG_PTR>(call, 2) = left->fetch_sub(1) > 0 ? 0 : 1;
    return CKR_OK;
  });
}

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
  ReportNoSlotFor(1);

  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(kctest::TokenUnloads(), 1u);
  EXPECT_EQ(kctest::TokenLoads(), 2u);
  EXPECT_EQ(source.Finalizes(), 1u);

  source.AwaitWaiter(2, "a inside the fresh module");
  EXPECT_TRUE(StillBlocked(waiting));
  const auto waits = kctest::CallsTo(&CK_FUNCTION_LIST::C_WaitForSlotEvent);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].result, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(waits[1].generation, 2u);
  source.PostEvent(8);
  EXPECT_EQ(Await(waiting, "a"), Event(8));
}

TEST_F(ReloadWithWaiter, AReloadWithNoWaiterFinalizesNothing) {
  HostThread a;
  source.PostEvent(2);
  EXPECT_EQ(Call(a), Event(2));
  ReportNoSlotFor(1);
  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(source.Finalizes(), 0u);
  EXPECT_EQ(kctest::TokenUnloads(), 1u);
}

TEST_F(ReloadWithWaiter, AWaiterWhoseModuleCouldNotBeLoadedAgainGetsNotInitialized) {
  HostThread a, b;
  auto waiting = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  ReportNoSlotFor(1);
  kctest::FakeToken::WithholdTable();

  EXPECT_EQ(Reload().first, CKR_GENERAL_ERROR);
  EXPECT_EQ(Await(waiting, "a").rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(source.Entered(), 1u) << "nothing to call once the module is gone";
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK).rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Call(b).rv, CKR_CRYPTOKI_NOT_INITIALIZED);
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
  ReportNoSlotFor(1);
  const size_t before = kctest::TokenCallNames().size();

  EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
  EXPECT_EQ(kctest::TokenUnloads(), 0u);
  EXPECT_EQ(kctest::TokenLoads(), 1u);
  EXPECT_EQ(TokenCallsAfter(before),
            (std::vector<std::string>{"C_GetSlotList", "C_Finalize", "C_Initialize", "C_GetSlotList"}));
  const auto initializations = kctest::CallsTo(&CK_FUNCTION_LIST::C_Initialize);
  EXPECT_EQ(kctest::arg<CK_VOID_PTR>(initializations.back(), 0), nullptr);

  // The module keeps working, and the waiter still inside it delivers its event.
  CK_INFO info{};
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_OK);
  EXPECT_TRUE(StillBlocked(waiting));
  source.PostEvent(9);
  EXPECT_EQ(Await(waiting, "a"), Event(9));
  EXPECT_EQ(Call(b, CKF_DONT_BLOCK), Event(9));
}

}  // namespace
