// The keep-alive session: which calls the token module sees around each C_OpenSession and
// C_CloseAllSessions of the host, and the login that it keeps alive. The same in every host.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/policy_host.h"

namespace {

using kctest::CallsTo;
using kctest::ClearCalls;
using kctest::TokenCallNames;
using kctest::arg;
using L = CK_FUNCTION_LIST;
using Names = std::vector<std::string>;

constexpr CK_FLAGS kSerial = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kSerialRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

CK_RV HostNotify(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR) { return CKR_OK; }

class PolicySessions : public kctest::PolicyHostTest {
 protected:
  // The wrapper's own open: the host's slot and flags, no application, no callback, and a
  // destination that is not the host's.
  void ExpectKeepAliveOpen(const kcf_call& call, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* hostOut) {
    EXPECT_EQ(arg<CK_SLOT_ID>(call, 0), slot);
    EXPECT_EQ(arg<CK_FLAGS>(call, 1), flags);
    EXPECT_EQ(arg<CK_VOID_PTR>(call, 2), nullptr);
    EXPECT_EQ(arg<CK_NOTIFY>(call, 3), nullptr);
    EXPECT_NE(arg<CK_SESSION_HANDLE_PTR>(call, 4), hostOut);
  }
};

TEST_F(PolicySessions, FirstOpenIsForwardedThenFollowedByKeepAliveOpenOnSameSlotAndFlags) {
  int application = 0;
  CK_SESSION_HANDLE host = 0;
  ASSERT_EQ(wrapper->C_OpenSession(2, kSerialRw, &application, HostNotify, &host), CKR_OK);
  hostSessions.insert(host);

  ASSERT_EQ(TokenCallNames(), (Names{"C_OpenSession", "C_OpenSession"}));
  const auto opens = CallsTo(&L::C_OpenSession);
  EXPECT_EQ(arg<CK_SLOT_ID>(opens[0], 0), 2u);
  EXPECT_EQ(arg<CK_FLAGS>(opens[0], 1), kSerialRw);
  EXPECT_EQ(arg<CK_VOID_PTR>(opens[0], 2), &application);
  EXPECT_EQ(arg<CK_NOTIFY>(opens[0], 3), &HostNotify);
  EXPECT_EQ(arg<CK_SESSION_HANDLE_PTR>(opens[0], 4), &host);
  ExpectKeepAliveOpen(opens[1], 2, kSerialRw, &host);

  // The host holds the first session the token opened; the second is the wrapper's.
  EXPECT_EQ(host, 0x11u);
  EXPECT_EQ(KeepAlive(), 0x12u);
  EXPECT_EQ(token.sessions.at(0x12).flags, kSerialRw);
}

TEST_F(PolicySessions, OpenWithSameSlotAndFlagsOnlyChecksTheKeepAliveSession) {
  Open(1, kSerial);
  const CK_SESSION_HANDLE keepAlive = KeepAlive();
  ClearCalls();

  Open(1, kSerial);
  ASSERT_EQ(TokenCallNames(), (Names{"C_GetSessionInfo", "C_OpenSession"}));
  EXPECT_EQ(arg<CK_SESSION_HANDLE>(CallsTo(&L::C_GetSessionInfo)[0], 0), keepAlive);
  EXPECT_EQ(KeepAlive(), keepAlive);
}

// Flags compared as whole values: other flags from the host, or extra bits that the token
// reports, replace the keep-alive session, closed before the host's open and opened after it.
struct FlagChange {
  const char* name;
  CK_FLAGS first;
  CK_FLAGS second;
  CK_FLAGS tokenAddsBits;
};

void PrintTo(const FlagChange& c, std::ostream* out) { *out << c.name; }

class PolicySessionFlags : public PolicySessions, public ::testing::WithParamInterface<FlagChange> {};

TEST_P(PolicySessionFlags, KeepAliveIsReplacedAroundTheHostOpen) {
  token.extraSessionFlags = GetParam().tokenAddsBits;
  Open(1, GetParam().first);
  const CK_SESSION_HANDLE old = KeepAlive();
  ClearCalls();

  CK_SESSION_HANDLE host = 0;
  ASSERT_EQ(wrapper->C_OpenSession(1, GetParam().second, nullptr, nullptr, &host), CKR_OK);
  hostSessions.insert(host);

  ASSERT_EQ(TokenCallNames(), (Names{"C_GetSessionInfo", "C_CloseSession", "C_OpenSession", "C_OpenSession"}));
  EXPECT_EQ(arg<CK_SESSION_HANDLE>(CallsTo(&L::C_GetSessionInfo)[0], 0), old);
  EXPECT_EQ(arg<CK_SESSION_HANDLE>(CallsTo(&L::C_CloseSession)[0], 0), old);
  const auto opens = CallsTo(&L::C_OpenSession);
  EXPECT_EQ(arg<CK_SESSION_HANDLE_PTR>(opens[0], 4), &host);
  EXPECT_EQ(arg<CK_FLAGS>(opens[0], 1), GetParam().second);
  ExpectKeepAliveOpen(opens[1], 1, GetParam().second, &host);
  EXPECT_EQ(token.sessions.count(old), 0u);
  EXPECT_EQ(token.sessions.at(KeepAlive()).flags, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolicySessionFlags,
                         ::testing::Values(FlagChange{"SerialThenSerialRw", kSerial, kSerialRw, 0},
                                           FlagChange{"TokenReportsExtraBits", kSerial, kSerial, 0x8000}),
                         [](const ::testing::TestParamInfo<FlagChange>& info) { return std::string(info.param.name); });

TEST_F(PolicySessions, OpenOnAnotherSlotClosesKeepAliveWithoutQueryAndOpensOneThere) {
  Open(1, kSerial);
  const CK_SESSION_HANDLE old = KeepAlive();
  ClearCalls();

  Open(2, kSerial);
  ASSERT_EQ(TokenCallNames(), (Names{"C_CloseSession", "C_OpenSession", "C_OpenSession"}));
  EXPECT_EQ(arg<CK_SESSION_HANDLE>(CallsTo(&L::C_CloseSession)[0], 0), old);
  EXPECT_EQ(arg<CK_SLOT_ID>(CallsTo(&L::C_OpenSession)[1], 0), 2u);
  EXPECT_EQ(token.sessions.at(KeepAlive()).slot, 2u);
}

// C_Finalize closes the sessions of every slot in the token and forgets the keep-alive session
// with them: the next open opens one afresh without asking after the old handle. When it could
// not close them (the slot query failed), the keep-alive session is still open and stays.
struct FinalizeCase {
  const char* name;
  CK_RV slotQuery;
  Names nextOpen;
};

void PrintTo(const FinalizeCase& c, std::ostream* out) { *out << c.name; }

class PolicyFinalize : public PolicySessions, public ::testing::WithParamInterface<FinalizeCase> {};

TEST_P(PolicyFinalize, FinalizeForgetsTheKeepAliveSessionWhenItClosedTheSessions) {
  Open(1, kSerial);
  const CK_SESSION_HANDLE before = KeepAlive();
  const bool closed = GetParam().slotQuery == CKR_OK;
  if (!closed) kctest::FakeToken::Queue(&L::C_GetSlotList, GetParam().slotQuery);
  ASSERT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(token.sessions.empty(), closed);
  if (closed) hostSessions.clear();
  ClearCalls();

  Open(1, kSerial);
  ASSERT_EQ(TokenCallNames(), GetParam().nextOpen);
  if (!closed) {
    EXPECT_EQ(arg<CK_SESSION_HANDLE>(CallsTo(&L::C_GetSessionInfo)[0], 0), before);
  }
  EXPECT_NE(KeepAlive(), 0u);
  EXPECT_EQ(KeepAlive() == before, !closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyFinalize,
    ::testing::Values(FinalizeCase{"SessionsClosed", CKR_OK, {"C_OpenSession", "C_OpenSession"}},
                      FinalizeCase{"SlotQueryFailed", CKR_DEVICE_ERROR, {"C_GetSessionInfo", "C_OpenSession"}}),
    [](const ::testing::TestParamInfo<FinalizeCase>& info) { return std::string(info.param.name); });

// C_CloseAllSessions forgets the keep-alive session of its own slot, whatever the token answers,
// and leaves one on another slot alone.
struct CloseAllCase {
  const char* name;
  CK_SLOT_ID closedSlot;
  CK_RV tokenAnswer;
  Names nextOpen;  // what the token then sees for an open on slot 1
};

void PrintTo(const CloseAllCase& c, std::ostream* out) { *out << c.name; }

class PolicyCloseAll : public PolicySessions, public ::testing::WithParamInterface<CloseAllCase> {};

TEST_P(PolicyCloseAll, DecidesWhetherTheNextOpenChecksTheKeepAliveSession) {
  Open(1, kSerial);
  if (GetParam().tokenAnswer != CKR_OK) kctest::FakeToken::Queue(&L::C_CloseAllSessions, GetParam().tokenAnswer);
  EXPECT_EQ(wrapper->C_CloseAllSessions(GetParam().closedSlot), GetParam().tokenAnswer);
  ClearCalls();

  Open(1, kSerial);
  EXPECT_EQ(TokenCallNames(), GetParam().nextOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyCloseAll,
    ::testing::Values(CloseAllCase{"OnKeepAliveSlot", 1, CKR_OK, {"C_OpenSession", "C_OpenSession"}},
                      CloseAllCase{"OnKeepAliveSlotFailing", 1, CKR_DEVICE_ERROR, {"C_OpenSession", "C_OpenSession"}},
                      CloseAllCase{"OnAnotherSlot", 2, CKR_OK, {"C_GetSessionInfo", "C_OpenSession"}}),
    [](const ::testing::TestParamInfo<CloseAllCase>& info) { return std::string(info.param.name); });

TEST_F(PolicySessions, FailedHostOpenReturnsItsCodeAndTheKeepAliveSessionIsStillOpened) {
  kctest::FakeToken::Queue(&L::C_OpenSession, CKR_SLOT_ID_INVALID);
  CK_SESSION_HANDLE host = 0;
  EXPECT_EQ(wrapper->C_OpenSession(1, kSerial, nullptr, nullptr, &host), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(TokenCallNames(), (Names{"C_OpenSession", "C_OpenSession"}));
  const CK_SESSION_HANDLE keepAlive = KeepAlive();
  ASSERT_NE(keepAlive, 0u);
  ClearCalls();

  Open(1, kSerial);
  ASSERT_EQ(TokenCallNames(), (Names{"C_GetSessionInfo", "C_OpenSession"}));
  EXPECT_EQ(arg<CK_SESSION_HANDLE>(CallsTo(&L::C_GetSessionInfo)[0], 0), keepAlive);
}

TEST_F(PolicySessions, KeepAliveOpenThatFailsLeavesNoneAndIsTriedAgainOnTheNextOpen) {
  token.maxSessions = 1;
  const CK_SESSION_HANDLE host = Open(1, kSerial);
  EXPECT_EQ(CallsTo(&L::C_OpenSession).at(1).result, CKR_SESSION_COUNT);
  ASSERT_EQ(wrapper->C_CloseSession(host), CKR_OK);
  token.maxSessions = 2;
  ClearCalls();

  Open(1, kSerial);
  EXPECT_EQ(TokenCallNames(), (Names{"C_OpenSession", "C_OpenSession"}));
  EXPECT_NE(KeepAlive(), 0u);
}

TEST_F(PolicySessions, LoginSurvivesTheHostClosingItsLastSession) {
  const CK_SESSION_HANDLE first = Open(1, kSerialRw);
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  ASSERT_EQ(wrapper->C_Login(first, CKU_USER, pin, sizeof(pin)), CKR_OK);
  ASSERT_EQ(wrapper->C_CloseSession(first), CKR_OK);
  EXPECT_EQ(token.SessionsOn(1), 1u);  // only the wrapper's own

  const CK_SESSION_HANDLE next = Open(1, kSerialRw);
  CK_SESSION_INFO info = {};
  ASSERT_EQ(wrapper->C_GetSessionInfo(next, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

// Kept on purpose: with no session of the host left, an open with other flags closes the
// keep-alive session first, and the login ends with it.
TEST_F(PolicySessions, LoginEndsWhenTheHostHoldingNoSessionReopensWithOtherFlags) {
  const CK_SESSION_HANDLE first = Open(1, kSerialRw);
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  ASSERT_EQ(wrapper->C_Login(first, CKU_USER, pin, sizeof(pin)), CKR_OK);
  ASSERT_EQ(wrapper->C_CloseSession(first), CKR_OK);

  const CK_SESSION_HANDLE next = Open(1, kSerial);
  CK_SESSION_INFO info = {};
  ASSERT_EQ(wrapper->C_GetSessionInfo(next, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

}  // namespace
