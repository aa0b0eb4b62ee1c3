// C_Login and C_SetPIN as a host sees them. Built as a known and as an unknown host: the rules
// of every host are checked in both, the known-host rules against the plain forward.
#include <gtest/gtest.h>

#include <string>

#include "support/auth_host.h"

namespace {

using namespace kctest;

constexpr CK_SESSION_HANDLE kSession = kLoginSession;

// How a known host's user is logged in after the host's own PIN failed.
enum class UserLogin { AtThePinPad, WithTheTypedPin };

class AuthLogin : public AuthFixture {
 protected:
  // The host's own PIN went to the token first. Then a known host's user is logged in by the
  // wrapper and the host is told it worked; any other host learns the token's answer.
  void ExpectHostPinTriedThenFollowedUp(CK_RV rv, CK_USER_TYPE userType, const std::string& pin, UserLogin how) {
    ASSERT_FALSE(token.logins.empty());
    ExpectLoginWith(token.logins[0], userType, pin);
    if (known) {
      EXPECT_EQ(rv, CKR_OK);
      ASSERT_EQ(token.logins.size(), 2u);
      if (how == UserLogin::AtThePinPad) {
        ExpectPinPadLogin(token.logins[1], CKU_USER);
      } else {
        ExpectLoginWith(token.logins[1], CKU_USER, token.userPin);
      }
      EXPECT_EQ(token.prompts.size(), how == UserLogin::WithTheTypedPin ? 1u : 0u);
      EXPECT_EQ(token.StateOf(kSession), CKS_RW_USER_FUNCTIONS);
    } else {
      EXPECT_EQ(rv, CKR_PIN_INCORRECT);
      EXPECT_EQ(token.logins.size(), 1u);
      EXPECT_TRUE(token.prompts.empty());
    }
  }

  const bool known = RunningAsKnownHost();
};

TEST_F(AuthLogin, EmptyPinIsRefusedWithoutCallingTheTokenModule) {
  CK_UTF8CHAR pin[] = "1234";
  const struct {
    CK_UTF8CHAR_PTR pPin;
    CK_ULONG length;
    CK_USER_TYPE userType;
  } cases[] = {{nullptr, 0, CKU_USER}, {nullptr, 4, CKU_USER}, {pin, 0, CKU_USER},
               {nullptr, 0, CKU_SO},   {pin, 0, CKU_SO},        {pin, 0, CKU_CONTEXT_SPECIFIC}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << ", user type " << c.userType);
    EXPECT_EQ(wrapper->C_Login(kSession, c.userType, c.pPin, c.length), CKR_PIN_INCORRECT);
  }
  EXPECT_TRUE(TokenCallNames().empty()) << Describe(Calls());
  EXPECT_TRUE(token.prompts.empty());
}

TEST_F(AuthLogin, SentinelInAnyLetterCaseLogsInAtThePinPadAsTheHostsUserType) {
  token.infos = {PinPadToken()};
  const struct {
    std::string pin;
    CK_USER_TYPE userType;
  } cases[] = {
      {"padmode", CKU_USER},
      {"PADMODE", CKU_USER},
      {"PadMode", CKU_SO},
      {std::string("padmode\0", 8), CKU_USER},    // the text ends at the NUL
      {std::string("PADMODE\0x", 9), CKU_SO},     // only the text before the NUL counts
      {"pAdMoDe", CKU_CONTEXT_SPECIFIC},
  };
  for (const auto& c : cases) {
    if (known && c.pin.size() > 8) continue;  // a known host's long PIN is asked for instead
    SCOPED_TRACE(testing::Message() << "PIN of " << c.pin.size() << " bytes, user type " << c.userType);
    token.Restart();
    EXPECT_EQ(Login(c.userType, c.pin), CKR_OK);
    ASSERT_EQ(token.logins.size(), 1u);
    ExpectPinPadLogin(token.logins[0], c.userType);
    EXPECT_TRUE(token.prompts.empty());
  }

  // A letter after the seventh byte but outside the length is no part of the PIN.
  token.Restart();
  EXPECT_EQ(LoginWithLength(CKU_SO, "PADMODEX", 7), CKR_OK);
  ASSERT_EQ(token.logins.size(), 1u);
  ExpectPinPadLogin(token.logins[0], CKU_SO);
}

TEST_F(AuthLogin, FailedPinPadLoginOfTheSentinelReturnsTheTokensCodeWithoutAnInteractiveLogin) {
  token.infos = {PinPadToken()};
  for (CK_RV code : {CKR_PIN_INCORRECT, CKR_FUNCTION_CANCELED, CKR_PIN_LOCKED, CKR_DEVICE_ERROR}) {
    SCOPED_TRACE(code);
    token.Restart();
    token.padAnswer = code;
    EXPECT_EQ(Login(CKU_USER, "PADMODE"), code);
    ASSERT_EQ(token.logins.size(), 1u);
    ExpectPinPadLogin(token.logins[0], CKU_USER);
    EXPECT_TRUE(token.prompts.empty());
    EXPECT_TRUE(token.lockedNotices.empty());
  }
}

TEST_F(AuthLogin, SentinelWithAnyOtherByteWithinItsLengthIsAnOrdinaryPin) {
  token.infos = {PinPadToken()};
  for (const std::string pin : {"padmodex", "xpadmode", "padmod", "padmode "}) {
    SCOPED_TRACE(pin);
    token.Restart();
    // In a known host the failed PIN leads to the interactive login, at the token's PIN pad.
    ExpectHostPinTriedThenFollowedUp(Login(CKU_SO, pin), CKU_SO, pin, UserLogin::AtThePinPad);
  }
}

TEST_F(AuthLogin, SentinelGoesToTheTokenAsThePinUnlessAPinPadIsReported) {
  const struct {
    const char* what;
    std::vector<TokenInfo> infos;
    bool sessionInfoFails;
    bool pinPad;  // what the interactive login finds
  } cases[] = {
      {"token without a PIN pad", {TokenInfo{}}, false, false},
      {"session query fails", {PinPadToken()}, true, true},
      {"token query fails", {TokenInfoFailing(CKR_DEVICE_ERROR), PinPadToken()}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    token.Restart();
    token.infos = c.infos;
    token.answers = {Typed(token.userPin)};
    if (c.sessionInfoFails) FakeToken::Queue(&CK_FUNCTION_LIST::C_GetSessionInfo, CKR_DEVICE_ERROR);
    ExpectHostPinTriedThenFollowedUp(Login(CKU_USER, "padmode"), CKU_USER, "padmode",
                                     c.pinPad ? UserLogin::AtThePinPad : UserLogin::WithTheTypedPin);
    token.answers.clear();
  }
}

TEST_F(AuthLogin, PinOfEightBytesIsTriedWhileALongerOneIsAskedForInAKnownHostOnly) {
  token.soPin = "123456789";
  const struct {
    std::string pin;
    CK_USER_TYPE userType;
    bool pinPadToken;
  } cases[] = {
      {"12345678", CKU_USER, false},
      {"123456789", CKU_SO, false},
      {std::string("padmode\0\0", 9), CKU_SO, true},  // a known host makes no sentinel test
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "PIN of " << c.pin.size() << " bytes");
    token.Restart();
    token.infos = {c.pinPadToken ? PinPadToken() : TokenInfo{}};
    token.userPin = c.pin.size() == 8 ? c.pin : "1111";
    token.answers = {Typed(token.userPin)};
    EXPECT_EQ(Login(c.userType, c.pin), CKR_OK);
    ASSERT_EQ(token.logins.size(), 1u);
    const LoginSeen& login = token.logins[0];
    if (c.pin.size() > 8 && known) {
      // The host's PIN and user type are not used: the user logs in.
      if (c.pinPadToken) {
        ExpectPinPadLogin(login, CKU_USER);
      } else {
        ExpectLoginWith(login, CKU_USER, token.userPin);
      }
      EXPECT_EQ(token.prompts.size(), c.pinPadToken ? 0u : 1u);
    } else {
      if (c.pinPadToken) {
        ExpectPinPadLogin(login, c.userType);  // the sentinel, read up to its NUL
      } else {
        ExpectLoginWith(login, c.userType, c.pin);
      }
      EXPECT_TRUE(token.prompts.empty());
    }
    token.answers.clear();
  }
}

TEST_F(AuthLogin, WrongPinLeadsToAUserLoginInAKnownHostAndReturnsTheTokensCodeElsewhere) {
  for (CK_USER_TYPE userType : {CKU_SO, CKU_USER}) {
    SCOPED_TRACE(userType);
    token.Restart();
    token.answers = {Typed(token.userPin)};
    ExpectHostPinTriedThenFollowedUp(Login(userType, "0000"), userType, "0000", UserLogin::WithTheTypedPin);
    token.answers.clear();
  }
}

TEST_F(AuthLogin, LoginOnALoggedInSessionIsReportedDoneToAKnownHost) {
  token.SetState(kSession, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(Login(CKU_USER, token.userPin), known ? CKR_OK : CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(token.logins.size(), 1u);
  EXPECT_TRUE(token.prompts.empty());
  EXPECT_EQ(token.tokenInfoCalls, 0u);
}

TEST_F(AuthLogin, ContextSpecificLoginGoesToTheTokenAndItsResultToTheHostInEveryHost) {
  const struct {
    std::string pin;
    CK_RV expected;
  } cases[] = {{"1234", CKR_OK}, {"0000", CKR_PIN_INCORRECT}, {"123456789", CKR_PIN_INCORRECT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    token.Restart();
    token.SetState(kSession, CKS_RW_USER_FUNCTIONS);  // the user is in; one operation wants the PIN again
    EXPECT_EQ(Login(CKU_CONTEXT_SPECIFIC, c.pin), c.expected);
    ASSERT_EQ(token.logins.size(), 1u);
    ExpectLoginWith(token.logins[0], CKU_CONTEXT_SPECIFIC, c.pin);
    EXPECT_TRUE(token.prompts.empty());
  }
}

// No PIN the wrapper admits is that long, so the change is never made: a known host's dialog
// flow is told it was done, any other host that its old PIN is out of range.
TEST_F(AuthLogin, PinChangeWithAnOldPinLongerThanEightIsNeverMadeAndReportedDoneToAKnownHostOnly) {
  const CK_RV expected = known ? CKR_OK : CKR_PIN_LEN_RANGE;
  for (CK_STATE state : {CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS}) {
    token.SetState(kSession, state);
    for (const std::string& oldPin : {std::string("123456789"), std::string(64, '7')}) {
      for (const std::string& newPin : {std::string("5678"), std::string(), std::string(40, 'n')}) {
        SCOPED_TRACE(testing::Message() << "state " << state << ", old PIN of " << oldPin.size()
                                        << " bytes, new PIN of " << newPin.size());
        EXPECT_EQ(SetPin(oldPin, newPin), expected);
      }
    }
    EXPECT_TRUE(TokenCallNames().empty()) << Describe(Calls());
  }
  EXPECT_TRUE(token.setPins.empty());
  EXPECT_TRUE(token.prompts.empty());
}

TEST_F(AuthLogin, PinChangeWithAnOldPinOfEightOrNoneIsForwardedAsGiven) {
  const std::string newPin(40, 'n');  // the new PIN's length is not limited
  EXPECT_EQ(SetPin("12345678", newPin), CKR_OK);
  GuardedBytes newBytes(newPin);
  EXPECT_EQ(wrapper->C_SetPIN(kSession, nullptr, 0, newBytes.data(), static_cast<CK_ULONG>(newPin.size())), CKR_OK);

  ASSERT_EQ(token.setPins.size(), 2u);
  EXPECT_EQ(token.setPins[0].oldPin, "12345678");
  EXPECT_EQ(token.setPins[0].newPin, newPin);
  EXPECT_EQ(token.setPins[1].oldPointer, nullptr);
  EXPECT_EQ(token.setPins[1].oldLength, 0u);
  EXPECT_EQ(token.setPins[1].newPointer, newBytes.data());
  EXPECT_EQ(token.setPins[1].newLength, newPin.size());
  for (const kcf_call& call : CallsTo(&CK_FUNCTION_LIST::C_SetPIN)) EXPECT_EQ(arg<CK_SESSION_HANDLE>(call, 0), kSession);
}

TEST_F(AuthLogin, FailedPinChangeNeverReachesAKnownHostAndRestoresALoginItEnded) {
  const struct {
    const char* what;
    CK_STATE before;
    bool logsOut;
    std::deque<DialogAnswer> answers;
    CK_RV knownResult;
  } cases[] = {
      {"nobody logged in", CKS_RW_PUBLIC_SESSION, false, {}, CKR_OK},
      {"user stays logged in", CKS_RW_USER_FUNCTIONS, false, {}, CKR_OK},
      {"security officer stays logged in", CKS_RW_SO_FUNCTIONS, false, {}, CKR_OK},
      {"user logged out", CKS_RW_USER_FUNCTIONS, true, {Typed("1234")}, CKR_OK},
      {"user logged out of a read-only session", CKS_RO_USER_FUNCTIONS, true, {Typed("1234")}, CKR_OK},
      {"user logged out and cancels", CKS_RW_USER_FUNCTIONS, true, {Cancelled()}, CKR_FUNCTION_CANCELED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    token.Restart();
    token.SetState(kSession, c.before);
    token.Answer(&CK_FUNCTION_LIST::C_SetPIN, CKR_PIN_INCORRECT);
    token.setPinFailureLogsOut = c.logsOut;
    if (known) token.answers = c.answers;
    EXPECT_EQ(SetPin("0000", "5678"), known ? c.knownResult : CKR_PIN_INCORRECT);
    EXPECT_EQ(token.setPins.size(), 1u);
    const bool asked = known && !c.answers.empty();
    EXPECT_EQ(token.prompts.size(), asked ? 1u : 0u);
    if (asked && c.knownResult == CKR_OK) {
      ASSERT_EQ(token.logins.size(), 1u);
      ExpectLoginWith(token.logins[0], CKU_USER, "1234");
      EXPECT_TRUE(token.LoggedIn());
    } else {
      EXPECT_TRUE(token.logins.empty());
    }
  }
}

}  // namespace
