// C_GetSlotList finding no slot when the host calls it from inside another call of the wrapper,
// on the same thread: a PIN prompt or a PIN pad's driver window that lets the host's messages
// through (a timer that polls for readers, for example). The module whose function is still
// running must not be unloaded under it.
#include <gtest/gtest.h>

#include <string>

#include "support/host_fixture.h"

namespace kctest {
namespace {

class ReloadFromInsideACall : public HostFixture {
 protected:
  static constexpr CK_SESSION_HANDLE kSession = 7;

  // A read-write public session on slot 1.
  ReloadFromInsideACall() {
    token.slots = {1};
    token.AddSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, kSession);
  }

  // The host's poll for readers, made on the thread that is inside the module.
  CK_RV PollSlots() {
    nestedCount = 0;
    return wrapper->C_GetSlotList(CK_FALSE, NULL_PTR, &nestedCount);
  }

  CK_ULONG nestedCount = 0;
};

TEST_F(ReloadFromInsideACall, LeavesTheModulesLoadedAndAnswersFromTheLoadedModule) {
  const struct {
    const char* route;
    CK_FLAGS tokenFlags;
    std::string hostPin;  // what the host's C_Login gives
  } cases[] = {
      // A known host's long PIN starts the wrapper's own login through the dialog's prompt.
      {"the dialog's PIN prompt", CKF_TOKEN_INITIALIZED, "123456789"},
      // The sentinel PIN makes the token's C_Login collect the PIN at the reader.
      {"the token's PIN-pad login", CKF_TOKEN_INITIALIZED | CKF_PROTECTED_AUTHENTICATION_PATH, "padmode"},
  };
  ASSERT_TRUE(RunningAsKnownHost()) << "the dialog route needs a known host";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    token.Restart();
    token.NoSlotFor(1);  // for the next query, a slot after it
    token.infos = {TokenInfo{"", c.tokenFlags, 16, 4}};
    token.answers = {Typed(token.userPin)};
    CK_RV nestedRv = CKR_GENERAL_ERROR;
    bool polledFromPrompt = false, polledFromLogin = false;
    token.During(KCF_DLG_PromptPin, [&](const kcf_call&) {
      nestedRv = PollSlots();
      polledFromPrompt = true;
    });
    token.During(&CK_FUNCTION_LIST::C_Login, [&](const kcf_call& call) {
      if (arg<CK_UTF8CHAR_PTR>(call, 2) != nullptr) return;
      nestedRv = PollSlots();
      polledFromLogin = true;
    });

    std::string pin = c.hostPin;
    EXPECT_EQ(wrapper->C_Login(kSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                               static_cast<CK_ULONG>(pin.size())),
              CKR_OK);

    EXPECT_TRUE(polledFromPrompt || polledFromLogin);
    EXPECT_EQ(nestedRv, CKR_OK);
    EXPECT_EQ(nestedCount, 1u) << "the loaded module, asked again after the pause";
    EXPECT_EQ(TokenUnloads(), 0u);
    EXPECT_EQ(DialogUnloads(), 0u);
    EXPECT_EQ(TokenLoads(), 1u);
  }
}

}  // namespace
}  // namespace kctest
