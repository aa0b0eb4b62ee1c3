// The interactive login as a known host meets it: its C_Login with a PIN longer than 8 bytes
// hands the login to the wrapper, which asks the token's PIN pad or the dialog module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/auth_host.h"

namespace {

using namespace kctest;

constexpr CK_SESSION_HANDLE kSession = kLoginSession;

// Drives the wrapper through C_Login and reads the outcome from the scripted token: its prompts,
// logins and locked notices. One test usually runs several cases on the same loaded wrapper, with
// Again() between them.
class AuthInteractiveLogin : public AuthFixture {
 protected:
  // The default keeps the class default-constructible, as TEST_F requires; the variant without a
  // dialog module passes false.
  explicit AuthInteractiveLogin(bool withDialog = true) : AuthFixture(withDialog) {}
  void SetUp() override {
    // Checked before the base set-up, because the wrapper decides at attach whether its host is
    // known and never looks again. A failed assertion here also keeps the test body from running.
    ASSERT_TRUE(RunningAsKnownHost());
    AuthFixture::SetUp();
  }
  // A PIN the known host cannot have typed: the wrapper logs the user in on its own.
  CK_RV LoginInteractively(CK_SESSION_HANDLE session = kSession) { return Login(CKU_SO, "123456789", session); }
  // The same case again from a fresh public session.
  void Again() {
    // The token information script survives this: the PIN pad tests set token.infos once before
    // their loops and still rely on it after each Again(). Whatever a case changes in it, the next
    // case must set anew.
    token.Restart();
    ClearCalls();
  }
};

class AuthInteractiveLoginWithoutDialog : public AuthInteractiveLogin {
 protected:
  AuthInteractiveLoginWithoutDialog() : AuthInteractiveLogin(false) {}
  void SetUp() override {
    AuthInteractiveLogin::SetUp();
    // Shows that no dialog module was loaded, so the results below come from its absence and not
    // from a dialog that happened to fail.
    ASSERT_EQ(DialogLoads(), 0u);
  }
};

// The modules' tables leave an entry NULL, as modules do that implement only part of their
// interface: the dialog module's KCF_DLG_PromptPin or KCF_DLG_ShowPinLocked, or a token module's
// entry (an index of its table).
template <uint32_t kNullEntry>
class AuthInteractiveLoginWithEntryNull : public AuthInteractiveLogin {
 protected:
  void SetUp() override {
    if (kNullEntry < KCF_TOKEN_FUNCTION_COUNT) {
      FakeToken::LeaveEntryNull(kNullEntry);
    } else {
      FakeDialog::LeaveEntryNull(kNullEntry);
    }
    AuthInteractiveLogin::SetUp();
    ASSERT_EQ(DialogLoads(), 1u);
  }
};
using AuthInteractiveLoginWithoutPrompt = AuthInteractiveLoginWithEntryNull<KCF_DLG_PromptPin>;
using AuthInteractiveLoginWithoutLockedNotice = AuthInteractiveLoginWithEntryNull<KCF_DLG_ShowPinLocked>;
using AuthInteractiveLoginWithoutTokenLogin = AuthInteractiveLoginWithEntryNull<KCF_C_Login>;

// The default limits of 4 and 16 differ from the 0 and 8 that the host is told, so the two ranges
// cannot be mistaken for one another.
TokenInfo Info(CK_FLAGS flags, CK_ULONG minPinLen = 4, CK_ULONG maxPinLen = 16, const std::string& label = "Test token") {
  TokenInfo info;
  info.flags = flags;
  info.minPinLen = minPinLen;
  info.maxPinLen = maxPinLen;
  info.label = label;
  return info;
}

// Just the two public states lead to a login. The 7 is none of the defined states 0 to 4 and is
// treated like a session already logged in: CKR_OK, with nothing asked.
TEST_F(AuthInteractiveLogin, PublicSessionsAreLoggedInAndOthersAreLeftAsTheyAre) {
  const struct {
    CK_STATE state;
    bool asks;
  } cases[] = {{CKS_RW_PUBLIC_SESSION, true}, {CKS_RO_PUBLIC_SESSION, true}, {CKS_RO_USER_FUNCTIONS, false},
               {CKS_RW_USER_FUNCTIONS, false}, {CKS_RW_SO_FUNCTIONS, false}, {7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Again();
    token.SetState(kSession, c.state);
    // The right PIN is ready in every case, so a prompt made by mistake would succeed and still
    // give CKR_OK. The recorded calls, not the result, tell the cases apart.
    token.answers = {Typed(token.userPin)};
    EXPECT_EQ(LoginInteractively(), CKR_OK);
    if (c.asks) {
      EXPECT_EQ(token.prompts.size(), 1u);
      ASSERT_EQ(token.logins.size(), 1u);
      // The host asked for CKU_SO, yet the wrapper logs in CKU_USER: the interactive login does
      // not take over the host's user type.
      EXPECT_EQ(token.logins[0].userType, CKU_USER);
      EXPECT_TRUE(token.LoggedIn());
    } else {
      // The session state alone decides, before any token information is read.
      EXPECT_EQ(TokenCallNames(), std::vector<std::string>{"C_GetSessionInfo"});
      EXPECT_TRUE(token.prompts.empty());
      EXPECT_EQ(token.StateOf(kSession), c.state);
    }
    // A case that asks nothing leaves its scripted answer unused; it must not be there for the
    // next case.
    token.answers.clear();
  }
}

// Follows the order of the queries: the session first, then the token information, then the token
// information again after a wrong PIN. A failure at each point stops everything behind it.
TEST_F(AuthInteractiveLogin, FailingQueriesEndTheLoginWithTheTokensCode) {
  EXPECT_EQ(LoginInteractively(0x99), CKR_SESSION_HANDLE_INVALID);  // a session the token does not know
  EXPECT_EQ(TokenCallNames(), std::vector<std::string>{"C_GetSessionInfo"});

  Again();
  token.infos = {TokenInfoFailing(CKR_DEVICE_ERROR)};
  EXPECT_EQ(LoginInteractively(), CKR_DEVICE_ERROR);
  EXPECT_TRUE(token.prompts.empty());
  EXPECT_TRUE(token.logins.empty());

  Again();
  // The first read succeeds and the second fails. "0000" is not the token's PIN, so the login
  // fails and the wrapper reads the information again for the next prompt. The code of that read
  // reaches the host instead of CKR_PIN_INCORRECT.
  token.infos = {TokenInfo{}, TokenInfoFailing(CKR_TOKEN_NOT_PRESENT)};
  token.answers = {Typed("0000")};
  EXPECT_EQ(LoginInteractively(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(token.prompts.size(), 1u);
  EXPECT_EQ(token.logins.size(), 1u);
  EXPECT_EQ(token.tokenInfoCalls, 2u);
}

TEST_F(AuthInteractiveLogin, LockedPinShowsTheNoticeWithoutALoginEvenOnAPinPadToken) {
  // With the PIN pad flag set as well, the locked flag must win: otherwise the pad would be asked
  // for a PIN that cannot be accepted.
  for (CK_FLAGS pinPad : {CK_FLAGS(0), CKF_PROTECTED_AUTHENTICATION_PATH}) {
    SCOPED_TRACE(pinPad);
    Again();
    token.infos = {Info(CKF_USER_PIN_LOCKED | pinPad, 4, 16, "Locked token")};
    EXPECT_EQ(LoginInteractively(), CKR_PIN_LOCKED);
    EXPECT_EQ(token.lockedNotices, std::vector<std::string>{"Locked token"});
    EXPECT_TRUE(token.logins.empty());
    EXPECT_TRUE(token.prompts.empty());
  }
}

// Here the lock shows only after a login was tried: twice through the login's own answer, and once
// through the flag in the information read after a wrong PIN. In that third case CKR_PIN_LOCKED
// replaces CKR_PIN_INCORRECT.
TEST_F(AuthInteractiveLogin, LoginThatFindsThePinLockedShowsTheNoticeLast) {
  const struct {
    const char* what;
    std::vector<TokenInfo> infos;
    std::deque<CK_RV> loginAnswers;
    size_t prompts;
  } cases[] = {
      {"dialog login answers locked", {TokenInfo{}}, {CKR_PIN_LOCKED}, 1},
      {"PIN pad login answers locked", {PinPadToken()}, {CKR_PIN_LOCKED}, 0},
      {"token locked after a wrong PIN", {TokenInfo{}, Info(CKF_USER_PIN_LOCKED)}, {CKR_PIN_INCORRECT}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Again();
    token.infos = c.infos;
    token.Script(&CK_FUNCTION_LIST::C_Login, c.loginAnswers);
    token.answers = {Typed(token.userPin)};
    EXPECT_EQ(LoginInteractively(), CKR_PIN_LOCKED);
    EXPECT_EQ(token.lockedNotices, std::vector<std::string>{"Test token"});
    // A locked answer ends the attempts at once, on the PIN pad as well, where other PIN mistakes
    // are tried again.
    EXPECT_EQ(token.logins.size(), 1u);
    EXPECT_EQ(token.prompts.size(), c.prompts);
    const std::vector<kcf_call> calls = Calls();
    ASSERT_FALSE(calls.empty());
    // The notice comes after the last call into the token, so nothing is asked or tried once the
    // user has seen it.
    EXPECT_EQ(calls.back().id, uint32_t(KCF_DLG_ShowPinLocked)) << Describe(calls);
    token.answers.clear();
  }
}

// The 32-character label has no blank and no zero behind it, so reading must stop at the field's
// size. The one with 31 blanks before "z" must stay whole, and the empty one, 32 blanks in the
// token, must shrink to nothing.
TEST_F(AuthInteractiveLogin, LabelLosesItsTrailingBlanksOnly) {
  const struct {
    std::string label;  // padded to 32 bytes with blanks by the token
    std::string shown;
  } cases[] = {
      {"ABCDEFGH", "ABCDEFGH"},
      {"My  Token  ", "My  Token"},
      {"  leading", "  leading"},
      {"", ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      {std::string(31, ' ') + "z", std::string(31, ' ') + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.label + "\"");
    Again();
    token.infos = {Info(0, 4, 16, c.label)};
    // A cancel ends the login after a single prompt, which is enough to see the label.
    token.answers = {Cancelled()};
    EXPECT_EQ(LoginInteractively(), CKR_FUNCTION_CANCELED);
    ASSERT_EQ(token.prompts.size(), 1u);
    EXPECT_EQ(token.prompts[0].label, c.shown);

    // The locked notice gets its label on a path of its own, so each label is checked there too.
    Again();
    token.infos = {Info(CKF_USER_PIN_LOCKED, 4, 16, c.label)};
    EXPECT_EQ(LoginInteractively(), CKR_PIN_LOCKED);
    EXPECT_EQ(token.lockedNotices, std::vector<std::string>{c.shown});
  }
}

// The two flags travel independently, and the first one inverted: CKF_USER_PIN_COUNT_LOW gives
// pinCountNotLow 0, while CKF_USER_PIN_FINAL_TRY gives pinFinalTry 1. Both set give 0 and 1.
TEST_F(AuthInteractiveLogin, PromptCarriesTheTokensOwnPinLimitsAndCounterFlags) {
  const struct {
    CK_FLAGS flags;
    uint8_t countNotLow;
    uint8_t finalTry;
  } cases[] = {{0, 1, 0},
               {CKF_USER_PIN_COUNT_LOW, 0, 0},
               {CKF_USER_PIN_FINAL_TRY, 1, 1},
               {CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Again();
    token.infos = {Info(c.flags, 6, 64)};  // not the 0 to 8 that the wrapper tells the host
    token.answers = {Cancelled()};
    EXPECT_EQ(LoginInteractively(), CKR_FUNCTION_CANCELED);
    ASSERT_EQ(token.prompts.size(), 1u);
    const PromptSeen& prompt = token.prompts[0];
    EXPECT_EQ(prompt.minLen, 6u);
    EXPECT_EQ(prompt.maxLen, 64u);
    EXPECT_EQ(prompt.pinCountNotLow, c.countNotLow);
    EXPECT_EQ(prompt.pinFinalTry, c.finalTry);
    EXPECT_EQ(prompt.firstAttempt, 1u);
    EXPECT_TRUE(token.logins.empty());
  }
}

// PIN lengths wider than the dialog's 32-bit fields reach it as the largest the fields hold, not
// as what a cut leaves of them (where CK_ULONG is wider than 32 bits).
TEST_F(AuthInteractiveLogin, PinLengthsBeyondTheDialogsFieldsReachItAsTheLargestTheyHold) {
  struct Case {
    CK_ULONG minPinLen, maxPinLen;
  };
  std::vector<Case> cases = {{~CK_ULONG{0}, ~CK_ULONG{0}}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  // Only a CK_ULONG wider than 32 bits can hold these values. Cut to 32 bits, 0x100000006 and
  // 0x100000004 would become 6 and 4, believable limits with the minimum above the maximum.
  if (sizeof(CK_ULONG) > sizeof(uint32_t)) {
    cases.push_back({static_cast<CK_ULONG>(UINT64_C(0x100000006)), static_cast<CK_ULONG>(UINT64_C(0x100000004))});
    // The minimum fits and must arrive as 4 while the maximum is bounded: each limit is treated by
    // itself. A cut would make this maximum 0.
    cases.push_back({4, static_cast<CK_ULONG>(UINT64_C(0x100000000))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minPinLen) + " to " + std::to_string(c.maxPinLen));
    Again();
    token.infos = {Info(0, c.minPinLen, c.maxPinLen)};
    token.answers = {Cancelled()};
    EXPECT_EQ(LoginInteractively(), CKR_FUNCTION_CANCELED);
    ASSERT_EQ(token.prompts.size(), 1u);
    // The type is named because CK_ULONG and the literal may differ, and std::min needs both
    // arguments to have one type.
    EXPECT_EQ(token.prompts[0].minLen, std::min<uint64_t>(c.minPinLen, 0xFFFFFFFFu));
    // Each maximum in the table is at least 0xFFFFFFFF, so the bounded value is the same for all
    // of them.
    EXPECT_EQ(token.prompts[0].maxLen, 0xFFFFFFFFu);
  }
}

TEST_F(AuthInteractiveLogin, WrongPinsAreAskedForAgainWithTheTokenInformationReadJustBefore) {
  // Each read has limits of its own, 4 to 16, 5 to 17 and 6 to 18, so the numbers in a prompt
  // reveal which read it was built from.
  token.infos = {Info(0, 4, 16), Info(CKF_USER_PIN_COUNT_LOW, 5, 17),
                 Info(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, 6, 18)};
  token.answers = {Typed("0000"), Typed("99999"), Typed(token.userPin)};
  EXPECT_EQ(LoginInteractively(), CKR_OK);

  ASSERT_EQ(token.prompts.size(), 3u);
  const uint8_t firstAttempt[] = {1, 0, 0};
  const uint8_t countNotLow[] = {1, 0, 0};
  const uint8_t finalTry[] = {0, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const PromptSeen& prompt = token.prompts[i];
    // Exactly one read precedes each prompt: the first sees 1, the third 3. Reusing old
    // information or reading twice would both show here.
    EXPECT_EQ(prompt.tokenInfosBefore, i + 1);
    EXPECT_EQ(prompt.minLen, token.infos[i].minPinLen);
    EXPECT_EQ(prompt.maxLen, token.infos[i].maxPinLen);
    EXPECT_EQ(prompt.firstAttempt, firstAttempt[i]);
    EXPECT_EQ(prompt.pinCountNotLow, countNotLow[i]);
    EXPECT_EQ(prompt.pinFinalTry, finalTry[i]);
  }
  ASSERT_EQ(token.logins.size(), 3u);
  const char* typed[] = {"0000", "99999", "1234"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(token.logins[i].userType, CKU_USER);
    EXPECT_EQ(token.logins[i].pin, typed[i]);
  }
  EXPECT_TRUE(token.LoggedIn());
}

// The first PIN is wrong and fills all 32 bytes with nines, so a wipe that stopped short, or
// covered only a shorter PIN, would leave some of them for the second prompt to see.
TEST_F(AuthInteractiveLogin, PinArrayHoldsOnlyZerosWhenTheNextPromptGetsIt) {
  token.answers = {Typed(std::string(32, '9')), Typed(token.userPin)};
  EXPECT_EQ(LoginInteractively(), CKR_OK);
  ASSERT_EQ(token.prompts.size(), 2u);
  for (const PromptSeen& prompt : token.prompts) EXPECT_EQ(prompt.capacity, 32u);
  // Both prompts must get the same array; zeros in a different one would say nothing about the
  // wipe.
  EXPECT_EQ(token.prompts[1].pinArray, token.prompts[0].pinArray);
  EXPECT_EQ(token.prompts[1].arrayOnEntry, std::vector<uint8_t>(32, 0));
}

// The length comes from the dialog module and is checked against the array before use. 32 is the
// largest accepted; 33 and 0xFFFFFFFF must end in CKR_FUNCTION_FAILED before the token sees a
// login. The last would be -1 in a signed 32-bit comparison and slip under the bound.
TEST_F(AuthInteractiveLogin, LoginGetsThePinPointerAndLengthThatTheDialogReturned) {
  // Every row is the dialog answering DLG_OK: it writes pin into the array and reports length.
  // Flat rows: GCC 12 at -O3 takes the clean-up of a DialogAnswer built inside a row for a use
  // of uninitialised strings.
  const struct {
    std::string pin;
    uint32_t length;
    std::string userPin;
    CK_RV expected;
    bool login;
  } cases[] = {
      {"123456", 4, "1234", CKR_OK, true},  // the length, not the bytes written, counts
      {std::string(32, 'p'), 32, std::string(32, 'p'), CKR_OK, true},
      {std::string(32, 'p'), 33, "1234", CKR_FUNCTION_FAILED, false},  // more than the array holds
      {"", 0xFFFFFFFFu, "1234", CKR_FUNCTION_FAILED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Again();
    // Set for each row, so that the login succeeds only with exactly the bytes the reported length
    // covers: "1234" out of the "123456" written.
    token.userPin = c.userPin;
    token.answers = {DialogAnswer{DLG_OK, c.pin, c.length}};
    EXPECT_EQ(LoginInteractively(), c.expected);
    ASSERT_EQ(token.prompts.size(), 1u);
    if (!c.login) {
      EXPECT_TRUE(token.logins.empty());
      continue;
    }
    ASSERT_EQ(token.logins.size(), 1u);
    // The token reads the PIN straight from the dialog's array, not from a copy.
    EXPECT_EQ(token.logins[0].pointer, token.prompts[0].pinArray);
    EXPECT_EQ(token.logins[0].length, c.length);
    EXPECT_EQ(token.logins[0].pin, c.userPin);
  }
}

// Only DLG_CANCELLED becomes CKR_FUNCTION_CANCELED. Other failure codes do not reach the host as
// they are; they all become CKR_FUNCTION_FAILED.
TEST_F(AuthInteractiveLogin, CancelOrFailureInTheDialogEndsTheLoginWithoutALogin) {
  const struct {
    uint32_t code;
    CK_RV expected;
  } cases[] = {{DLG_CANCELLED, CKR_FUNCTION_CANCELED},
               {1, CKR_FUNCTION_FAILED},
               {0x80003002u, CKR_FUNCTION_FAILED},
               {0xFFFFFFFFu, CKR_FUNCTION_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Again();
    token.answers = {DialogFailure(c.code)};
    EXPECT_EQ(LoginInteractively(), c.expected);
    EXPECT_EQ(token.prompts.size(), 1u);
    EXPECT_TRUE(token.logins.empty());
    EXPECT_TRUE(token.lockedNotices.empty());
  }
}

// The three PIN mistakes lead to another try on the pad; success and cancel end the loop. The
// third row runs through all three mistakes before its success.
TEST_F(AuthInteractiveLogin, PinPadTokenIsAskedWithoutAPinUntilTheUserSucceedsOrCancels) {
  token.infos = {PinPadToken()};
  const struct {
    std::deque<CK_RV> answers;
    CK_RV expected;
  } cases[] = {
      {{CKR_OK}, CKR_OK},
      {{CKR_FUNCTION_CANCELED}, CKR_FUNCTION_CANCELED},
      {{CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_OK}, CKR_OK},
      {{CKR_PIN_INCORRECT, CKR_FUNCTION_CANCELED}, CKR_FUNCTION_CANCELED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.size());
    Again();
    token.Script(&CK_FUNCTION_LIST::C_Login, c.answers);
    EXPECT_EQ(LoginInteractively(), c.expected);
    // As many logins as scripted answers: the wrapper neither stopped before the last answer nor
    // went on after it.
    ASSERT_EQ(token.logins.size(), c.answers.size());
    for (const LoginSeen& login : token.logins) ExpectPinPadLogin(login, CKU_USER);
    EXPECT_EQ(token.tokenInfoCalls, c.answers.size());  // fresh information before each try
    EXPECT_TRUE(token.prompts.empty());
  }
}

TEST_F(AuthInteractiveLogin, PinPadThatKeepsReportingPinMistakesIsGivenUpAfterTenTries) {
  // Nine mistakes of every kind, then a tenth whose code the host sees.
  token.infos = {PinPadToken()};
  token.Script(&CK_FUNCTION_LIST::C_Login, {CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_INCORRECT,
                                            CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_INCORRECT,
                                            CKR_PIN_INCORRECT});
  // Given once the nine scripted answers are used up, and to any later try too, so the count of 10
  // shows that the wrapper stopped by itself. It differs from the ninth answer, which shows that
  // the host gets the code of the last try.
  token.padAnswer = CKR_PIN_LEN_RANGE;
  EXPECT_EQ(LoginInteractively(), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(token.logins.size(), 10u);
  EXPECT_TRUE(token.prompts.empty());
}

// The counterpart to the retry loop: a code that no new PIN entry could mend is passed on
// unchanged after one login.
TEST_F(AuthInteractiveLogin, PinPadAnswerThatIsNoPinMistakeEndsTheLoginWithThatCode) {
  token.infos = {PinPadToken()};
  for (CK_RV code : {CKR_DEVICE_ERROR, CKR_TOKEN_NOT_PRESENT, CKR_FUNCTION_FAILED, CKR_USER_TYPE_INVALID}) {
    SCOPED_TRACE(code);
    Again();
    token.padAnswer = code;
    EXPECT_EQ(LoginInteractively(), code);
    EXPECT_EQ(token.logins.size(), 1u);
    EXPECT_TRUE(token.prompts.empty());
  }
}

// Without a dialog the result depends on what came before. A PIN too long for the token never
// reached it, so there is no token code to give and the host gets CKR_FUNCTION_FAILED. A PIN of
// the host's own that the token refused gives the token's code.
TEST_F(AuthInteractiveLoginWithoutDialog, WherePromptIsNeededTheHostLearnsWhyItsOwnPinFailed) {
  EXPECT_EQ(LoginInteractively(), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(token.logins.empty());

  Again();
  EXPECT_EQ(Login(CKU_USER, "0000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(token.logins.size(), 1u);

  Again();
  // The PIN sent is the right one, so CKR_PIN_EXPIRED can come only from this script and must
  // reach the host unchanged.
  token.Script(&CK_FUNCTION_LIST::C_Login, {CKR_PIN_EXPIRED});
  EXPECT_EQ(Login(CKU_USER, token.userPin), CKR_PIN_EXPIRED);

  Again();  // a PIN change that ended the login
  token.SetState(kSession, CKS_RW_USER_FUNCTIONS);
  token.Answer(&CK_FUNCTION_LIST::C_SetPIN, CKR_PIN_INCORRECT);
  // The failed change also drops the login, so the wrapper would need a prompt to restore it.
  // Without one the host gets CKR_FUNCTION_FAILED here, not the CKR_PIN_INCORRECT of C_SetPIN.
  token.setPinFailureLogsOut = true;
  EXPECT_EQ(SetPin("0000", "5678"), CKR_FUNCTION_FAILED);
}

// Both outcomes are settled before a prompt would be needed: the locked flag gives CKR_PIN_LOCKED
// even though no notice can be shown, and the PIN pad takes the PIN itself.
TEST_F(AuthInteractiveLoginWithoutDialog, LockedPinAndPinPadNeedNoDialog) {
  token.infos = {Info(CKF_USER_PIN_LOCKED)};
  EXPECT_EQ(LoginInteractively(), CKR_PIN_LOCKED);
  EXPECT_TRUE(token.logins.empty());

  Again();
  token.infos = {PinPadToken()};
  EXPECT_EQ(LoginInteractively(), CKR_OK);
  ASSERT_EQ(token.logins.size(), 1u);
  ExpectPinPadLogin(token.logins[0], CKU_USER);

  Again();  // the host's own PIN fails on a locked token: locked, not the PIN's code
  token.infos = {Info(CKF_USER_PIN_LOCKED)};
  EXPECT_EQ(Login(CKU_USER, "0000"), CKR_PIN_LOCKED);
  // The host's short PIN does go to the token once. The information read after that failure shows
  // the lock, and no second login follows.
  EXPECT_EQ(token.logins.size(), 1u);
}

// A dialog module that cannot ask is no dialog to ask in: the login answers as without a dialog
// module, and the notice it does have is shown.
TEST_F(AuthInteractiveLoginWithoutPrompt, TheLoginAnswersAsWithoutADialogModule) {
  EXPECT_EQ(LoginInteractively(), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(token.logins.empty());
  EXPECT_TRUE(token.prompts.empty());

  Again();
  EXPECT_EQ(Login(CKU_USER, "0000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(token.logins.size(), 1u);
  EXPECT_TRUE(token.prompts.empty());

  Again();
  token.infos = {PinPadToken()};
  EXPECT_EQ(LoginInteractively(), CKR_OK);
  ASSERT_EQ(token.logins.size(), 1u);
  ExpectPinPadLogin(token.logins[0], CKU_USER);

  Again();
  token.infos = {Info(CKF_USER_PIN_LOCKED, 4, 16, "Locked token")};
  EXPECT_EQ(LoginInteractively(), CKR_PIN_LOCKED);
  EXPECT_EQ(token.lockedNotices, std::vector<std::string>{"Locked token"});
  EXPECT_TRUE(CallsTo(KCF_DLG_Reserved).empty());
}

// Without the notice the login still ends as it would after it; the prompt works as ever.
TEST_F(AuthInteractiveLoginWithoutLockedNotice, ALockedPinIsAnsweredWithoutTheNotice) {
  token.infos = {Info(CKF_USER_PIN_LOCKED)};
  EXPECT_EQ(LoginInteractively(), CKR_PIN_LOCKED);
  EXPECT_TRUE(token.logins.empty());
  EXPECT_TRUE(token.prompts.empty());

  Again();
  token.infos = {TokenInfo{}};
  token.answers = {Typed("0000")};
  token.Script(&CK_FUNCTION_LIST::C_Login, {CKR_PIN_LOCKED});
  EXPECT_EQ(LoginInteractively(), CKR_PIN_LOCKED);
  EXPECT_EQ(token.prompts.size(), 1u);

  Again();
  token.answers = {Typed(token.userPin)};
  EXPECT_EQ(LoginInteractively(), CKR_OK);
  EXPECT_TRUE(token.LoggedIn());
  EXPECT_TRUE(token.lockedNotices.empty());
  EXPECT_TRUE(CallsTo(KCF_DLG_ShowPinLocked).empty());
}

// A token module without C_Login answers the wrapper's own login as a module that answers
// CKR_FUNCTION_NOT_SUPPORTED: at the PIN pad that ends the login, in the dialog the user is asked
// again until they cancel.
TEST_F(AuthInteractiveLoginWithoutTokenLogin, TheLoginMeetsNotSupportedWhereItWouldLogIn) {
  token.infos = {PinPadToken()};
  EXPECT_EQ(LoginInteractively(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(token.prompts.empty());

  Again();
  token.infos = {TokenInfo{}};
  token.answers = {Typed(token.userPin), Cancelled()};
  EXPECT_EQ(LoginInteractively(), CKR_FUNCTION_CANCELED);
  EXPECT_EQ(token.prompts.size(), 2u);

  EXPECT_TRUE(token.logins.empty());
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_Login).empty());
}

}  // namespace
