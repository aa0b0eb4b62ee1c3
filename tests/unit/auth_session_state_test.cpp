// The interactive login's session test and IsUserLoggedIn, on the product's own objects with a
// table of this file in place of the token module. The object entry points are the only callers
// that pass allowReadOnly false, so it is checked here directly.
#include <gtest/gtest.h>

#include "auth/interactive_login.h"
#include "wrapper/state.h"

namespace {

// The table holds plain function pointers, which cannot carry a fixture, so the stubs share their
// settings and counters here.
CK_STATE sessionState = CKS_RW_PUBLIC_SESSION;
CK_RV sessionResult = CKR_OK;
int tokenQueries = 0;
int logins = 0;

CK_RV TokenGetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
  info->slotID = 1;
  info->state = sessionState;
  return sessionResult;
}

CK_RV TokenGetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  ++tokenQueries;
  *info = CK_TOKEN_INFO{};
  // The flag says that the PIN is entered at the token, so a login needs no dialog and SetUp can
  // leave dialogFunctions null.
  info->flags = CKF_PROTECTED_AUTHENTICATION_PATH;
  return CKR_OK;
}

CK_RV TokenLogin(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
  ++logins;
  return CKR_OK;
}

class AuthSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.C_GetSessionInfo = TokenGetSessionInfo;
    table.C_GetTokenInfo = TokenGetTokenInfo;
    table.C_Login = TokenLogin;
    kc::wrapperState.tokenFunctions = &table;
    kc::wrapperState.dialogFunctions = nullptr;
  }
  // The table is a member of the fixture and goes away with it, so the global pointer must not
  // outlast the test.
  void TearDown() override { kc::wrapperState.tokenFunctions = nullptr; }

  CK_FUNCTION_LIST table = {};
};

// A read-only public session with allowReadOnly false is the one public case that returns CKR_OK
// without a login; the other public cases log in once.
TEST_F(AuthSessionTest, ReadOnlyPublicSessionIsLoggedInOnlyWhenTheCallerAllowsIt) {
  const struct {
    CK_STATE state;
    bool allowReadOnly;
    bool login;
  } cases[] = {{CKS_RO_PUBLIC_SESSION, false, false}, {CKS_RO_PUBLIC_SESSION, true, true},
               {CKS_RW_PUBLIC_SESSION, false, true},  {CKS_RW_PUBLIC_SESSION, true, true},
               {CKS_RO_USER_FUNCTIONS, true, false},  {CKS_RW_USER_FUNCTIONS, false, false},
               {CKS_RW_SO_FUNCTIONS, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << ", allowReadOnly " << c.allowReadOnly);
    sessionState = c.state;
    // The counters are global and would otherwise add up across the cases.
    tokenQueries = logins = 0;
    EXPECT_EQ(kc::InteractiveLogin(5, c.allowReadOnly), CKR_OK);
    EXPECT_EQ(tokenQueries, c.login ? 1 : 0);
    EXPECT_EQ(logins, c.login ? 1 : 0);
  }
}

// State 9 is none of the five PKCS #11 session states, yet it counts as logged in, which shows
// that the public states are excluded rather than the logged-in ones listed.
TEST_F(AuthSessionTest, UserCountsAsLoggedInInEveryStateButThePublicOnes) {
  const struct {
    CK_STATE state;
    bool loggedIn;
  } cases[] = {{CKS_RO_PUBLIC_SESSION, false}, {CKS_RO_USER_FUNCTIONS, true}, {CKS_RW_PUBLIC_SESSION, false},
               {CKS_RW_USER_FUNCTIONS, true},  {CKS_RW_SO_FUNCTIONS, true},   {9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    sessionState = c.state;
    EXPECT_EQ(kc::IsUserLoggedIn(5), c.loggedIn);
  }
  sessionState = CKS_RW_USER_FUNCTIONS;
  // The stub still reports a user state here, so only the failing result can make the answer
  // false.
  sessionResult = CKR_SESSION_HANDLE_INVALID;
  EXPECT_FALSE(kc::IsUserLoggedIn(5));
}

}  // namespace
