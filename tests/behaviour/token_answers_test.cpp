// Whatever the token module answers, what the wrapper does with the answer stays small: the slot
// lists it asks for itself are bounded, it follows only the entries the module wrote, and a
// list that changed under it is asked for again rather than taken as it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/counting_allocator.h"
#include "support/entry_calls.h"
#include "support/host_fixture.h"

namespace kctest {
namespace {

// The longest slot list the wrapper asks for on its own behalf (see the README).
constexpr CK_ULONG kSlotListBound = 4096;

class TokenAnswers : public HostFixture {
 protected:
  TokenAnswers() : HostFixture(Setting().WithoutTokenModel()) {}
  void SetUp() override {
    HostFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(CountWrapperAllocations(&counted)) << counted;
  }

  // The token module reports counts[0] slots to the count query, and answers each list query
  // with the next count: CKR_BUFFER_TOO_SMALL when it exceeds the buffer, otherwise that many
  // slot ids 100, 101, ... and CKR_OK. The last count stays once they run out.
  void ReportSlotCounts(std::vector<CK_ULONG> counts) {
    FakeToken::On(&CK_FUNCTION_LIST::C_GetSlotList, [this, counts](const kcf_call& call) {
      const CK_ULONG count = counts[std::min(queries++, counts.size() - 1)];
      CK_SLOT_ID_PTR list = arg<CK_SLOT_ID_PTR>(call, 1);
      CK_ULONG_PTR pulCount = arg<CK_ULONG_PTR>(call, 2);
      if (list != nullptr) {
        offered.push_back(*pulCount);
        if (*pulCount < count) {
          *pulCount = count;
          return CKR_BUFFER_TOO_SMALL;
        }
        for (CK_ULONG i = 0; i < count; ++i) list[i] = 100 + i;
      }
      *pulCount = count;
      return CKR_OK;
    });
  }

  std::vector<CK_SLOT_ID> ClosedSlots() {
    std::vector<CK_SLOT_ID> slots;
    for (const kcf_call& call : CallsTo(&CK_FUNCTION_LIST::C_CloseAllSessions)) slots.push_back(arg<CK_SLOT_ID>(call, 0));
    return slots;
  }

  static std::vector<CK_SLOT_ID> SlotsFrom100(CK_ULONG count) {
    std::vector<CK_SLOT_ID> slots;
    for (CK_ULONG i = 0; i < count; ++i) slots.push_back(100 + i);
    return slots;
  }

  std::string counted;            // which allocations are counted
  size_t queries = 0;             // slot-list queries the token module answered
  std::vector<CK_ULONG> offered;  // the buffer sizes of the list queries
};

// A count that no slot list can have costs no memory and no calls beyond the bound: the wrapper
// neither reserves an array for it nor closes sessions slot by slot for it.
TEST_F(TokenAnswers, FinalizeWithACountBeyondTheBoundReservesNothingForItAndClosesNoSlot) {
  const CK_ULONG counts[] = {kSlotListBound + 1, CK_ULONG{1} << 28, CK_ULONG{1} << 31, ~CK_ULONG{0}};
  for (const CK_ULONG count : counts) {
    SCOPED_TRACE(count);
    ClearCalls();
    queries = 0;
    offered.clear();
    // Should a list be asked for anyway, three slots are all the module writes.
    ReportSlotCounts({count, 3});
    ResetLargestAllocation();

    EXPECT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);

    EXPECT_LE(LargestAllocationCounted(), uint64_t{64} << 10) << "counted: " << counted;
    for (const CK_ULONG size : offered) EXPECT_LE(size, kSlotListBound);
    EXPECT_TRUE(ClosedSlots().empty());
  }
  // And the module works on afterwards.
  ReportSlotCounts({2});
  EXPECT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(ClosedSlots(), SlotsFrom100(2));
}

// Up to the bound every slot's sessions are closed, in the order of the list.
TEST_F(TokenAnswers, FinalizeClosesTheSessionsOfEverySlotOfAListAsLongAsTheBound) {
  ReportSlotCounts({kSlotListBound});

  EXPECT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);

  EXPECT_EQ(offered, std::vector<CK_ULONG>{kSlotListBound});
  EXPECT_EQ(ClosedSlots(), SlotsFrom100(kSlotListBound));
}

// A slot that appears between the count and the list (a reader attached just then) makes the
// list too long for the buffer: the wrapper asks again with room for it, a few times at most,
// and never for more than the bound.
TEST_F(TokenAnswers, FinalizeAsksAgainForAListThatGrewBetweenTheCountAndTheList) {
  const struct {
    const char* name;
    std::vector<CK_ULONG> counts;
    std::vector<CK_ULONG> offered;
    std::vector<CK_SLOT_ID> closed;
  } cases[] = {
      {"one slot more", {2, 3}, {2, 3}, SlotsFrom100(3)},
      {"growing twice", {1, 2, 4}, {1, 2, 4}, SlotsFrom100(4)},
      {"growing past the bound", {2, kSlotListBound + 1}, {2}, {}},
      {"growing at every query", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCalls();
    queries = 0;
    offered.clear();
    ReportSlotCounts(c.counts);

    EXPECT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);

    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(ClosedSlots(), c.closed);
  }
}

// A token module whose query of the keep-alive session calls back into the wrapper, which drops
// that session there (the host's C_CloseAllSessions of its slot): the session has been dealt
// with, and the wrapper closes nothing in its place, least of all a handle it does not hold.
TEST_F(TokenAnswers, AKeepAliveSessionDroppedFromInsideItsOwnQueryIsNotClosedAgain) {
  constexpr CK_SLOT_ID kSlot = 4;
  CK_SESSION_HANDLE next = 0x40;
  FakeToken::On(&CK_FUNCTION_LIST::C_OpenSession, [&](const kcf_call& call) {
    *arg<CK_SESSION_HANDLE_PTR>(call, 4) = ++next;
    return CKR_OK;
  });
  CK_SESSION_HANDLE host = 0;
  ASSERT_EQ(wrapper->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &host), CKR_OK);
  bool calledBack = false;
  FakeToken::On(&CK_FUNCTION_LIST::C_GetSessionInfo, [&](const kcf_call& call) {
    if (!calledBack) {
      calledBack = true;
      wrapper->C_CloseAllSessions(kSlot);
    }
    CK_SESSION_INFO* info = arg<CK_SESSION_INFO_PTR>(call, 1);
    *info = {};
    info->slotID = kSlot;
    info->flags = CKF_SERIAL_SESSION;
    return CKR_OK;
  });
  ClearCalls();

  // Other flags: the keep-alive session would be replaced, had the call back not dropped it.
  EXPECT_EQ(wrapper->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &host), CKR_OK);

  ASSERT_TRUE(calledBack);
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_CloseSession).empty()) << Describe(TokenCalls());
  // The host's session and a new keep-alive session, after the call back.
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_OpenSession).size(), 2u) << Describe(TokenCalls());
}

// A token module whose open of the keep-alive session calls back into the wrapper's
// C_OpenSession, which opens a keep-alive session of its own there: one of the two is the
// wrapper's session afterwards, and the other is closed, not left open in the token for good.
TEST_F(TokenAnswers, AKeepAliveSessionOpenedFromInsideTheKeepAlivesOwnOpenIsNotLeftOpen) {
  constexpr CK_SLOT_ID kSlot = 4;
  CK_SESSION_HANDLE next = 0x40;
  std::set<CK_SESSION_HANDLE> open;
  int opens = 0;
  CK_SESSION_HANDLE nestedHost = 0;
  FakeToken::On(&CK_FUNCTION_LIST::C_OpenSession, [&](const kcf_call& call) {
    const CK_SESSION_HANDLE handle = ++next;
    open.insert(handle);
    *arg<CK_SESSION_HANDLE_PTR>(call, 4) = handle;
    // The second open is the keep-alive's, after the host's.
    if (++opens == 2) {
      EXPECT_EQ(wrapper->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &nestedHost), CKR_OK);
    }
    return CKR_OK;
  });
  FakeToken::On(&CK_FUNCTION_LIST::C_CloseSession, [&](const kcf_call& call) {
    return open.erase(arg<CK_SESSION_HANDLE>(call, 0)) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
  });
  FakeToken::On(&CK_FUNCTION_LIST::C_GetSessionInfo, [&](const kcf_call& call) {
    if (open.count(arg<CK_SESSION_HANDLE>(call, 0)) == 0) return CKR_SESSION_HANDLE_INVALID;
    CK_SESSION_INFO* info = arg<CK_SESSION_INFO_PTR>(call, 1);
    *info = {};
    info->slotID = kSlot;
    info->flags = CKF_SERIAL_SESSION;
    return CKR_OK;
  });
  CK_SESSION_HANDLE host = 0;

  ASSERT_EQ(wrapper->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &host), CKR_OK);

  ASSERT_EQ(opens, 4) << Describe(TokenCalls());
  std::set<CK_SESSION_HANDLE> wrappers = open;
  wrappers.erase(host);
  wrappers.erase(nestedHost);
  ASSERT_EQ(wrappers.size(), 1u) << "sessions of the wrapper's own left open in the token";
  // And it is the one the wrapper keeps: the next open on the slot asks after it, and keeps it.
  const CK_SESSION_HANDLE kept = *wrappers.begin();
  ClearCalls();
  CK_SESSION_HANDLE third = 0;
  ASSERT_EQ(wrapper->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &third), CKR_OK);
  const auto queries = CallsTo(&CK_FUNCTION_LIST::C_GetSessionInfo);
  ASSERT_EQ(queries.size(), 1u) << Describe(TokenCalls());
  EXPECT_EQ(arg<CK_SESSION_HANDLE>(queries[0], 0), kept);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_OpenSession).size(), 1u) << Describe(TokenCalls());
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_CloseSession).empty()) << Describe(TokenCalls());
}

// A module that reports more slots than the wrapper lists for itself still has slots: its count
// ends no reload early and starts none...
TEST_F(TokenAnswers, ACountBeyondTheBoundIsASlotListNotNoSlot) {
  ReportSlotCounts({kSlotListBound + 1});
  CK_ULONG count = 0;
  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, kSlotListBound + 1);
  CK_SLOT_ID list[4];
  count = 4;
  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, kSlotListBound + 1);
  EXPECT_EQ(TokenUnloads(), 0u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_GetSlotList).size(), 2u);
}

// ... and C_Finalize, which cannot list them, still closes the sessions of the one slot it knows
// without a list, the keep-alive session's: the wrapper's session, and the login it keeps, do
// not outlive the host's C_Finalize.
TEST_F(TokenAnswers, FinalizeWithACountBeyondTheBoundStillClosesTheKeepAliveSessionsSlot) {
  constexpr CK_SLOT_ID kSlot = 4;
  CK_SESSION_HANDLE next = 0x40;
  FakeToken::On(&CK_FUNCTION_LIST::C_OpenSession, [&](const kcf_call& call) {
    *arg<CK_SESSION_HANDLE_PTR>(call, 4) = ++next;
    return CKR_OK;
  });
  CK_SESSION_HANDLE host = 0;
  ASSERT_EQ(wrapper->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &host), CKR_OK);
  for (const CK_ULONG count : {kSlotListBound + 1, ~CK_ULONG{0}}) {
    SCOPED_TRACE(count);
    ClearCalls();
    queries = 0;
    offered.clear();
    ReportSlotCounts({count, 3});
    ResetLargestAllocation();

    EXPECT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);

    EXPECT_EQ(ClosedSlots(), std::vector<CK_SLOT_ID>{kSlot});
    EXPECT_LE(LargestAllocationCounted(), uint64_t{64} << 10) << "counted: " << counted;
    for (const CK_ULONG size : offered) EXPECT_LE(size, kSlotListBound);
    // The record is empty: the next open neither asks after the closed session nor closes it.
    ClearCalls();
    ASSERT_EQ(wrapper->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &host), CKR_OK);
    EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_GetSessionInfo).empty()) << Describe(TokenCalls());
    EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_OpenSession).size(), 2u) << Describe(TokenCalls());
  }
}

// A token module whose C_GetFunctionList calls the wrapper's C_Initialize before it has given its
// table (as start-up code that uses the library it belongs to may): that call finds the load in
// progress and does not load over it, so the module that is running is not unloaded under it.
class TokenAnswersAtTheFirstLoad : public HostFixture {
 protected:
  TokenAnswersAtTheFirstLoad() : HostFixture(Setting().WithoutTokenModel().NotInitialized()) {}
};

TEST_F(TokenAnswersAtTheFirstLoad, AnInitializeFromInsideTheModulesGetFunctionListDoesNotLoadOverTheLoad) {
  FakeToken::WithholdTable();
  bool calledBack = false;
  CK_RV nested = CKR_OK;
  uint32_t loadsInside = 0, unloadsInside = 0;
  FakeToken::On(&CK_FUNCTION_LIST::C_GetFunctionList, [&](const kcf_call&) {
    if (!calledBack) {
      calledBack = true;
      nested = wrapper->C_Initialize(nullptr);
      loadsInside = TokenLoads();
      unloadsInside = TokenUnloads();
    }
    return CKR_OK;
  });

  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_GENERAL_ERROR);  // no table: no module to use

  ASSERT_TRUE(calledBack);
  EXPECT_EQ(nested, CKR_GENERAL_ERROR);
  EXPECT_EQ(loadsInside, 1u);
  EXPECT_EQ(unloadsInside, 0u) << Describe(Calls());
  // Once the module gives its table, the next C_Initialize loads it as usual.
  FakeToken::WithholdTable(false);
  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  CK_INFO info;
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_OK);
}

}  // namespace
}  // namespace kctest
