// C_GetSlotList finding no slot when the host calls it from inside another call of the wrapper,
// on the same thread: a PIN prompt or a PIN pad's driver window that lets the host's messages
// through (a timer that polls for readers, for example). The module whose function is still
// running must not be unloaded under it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/fake_script.h"
#include "support/harness.h"

namespace kctest {
namespace {

constexpr CK_SESSION_HANDLE kSession = 7;

class ReloadFromInsideACall : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTokenModule();
    InstallDialogModule();
    wrapper = LoadWrapper();
    ASSERT_EQ(wrapper->C_Initialize(NULL_PTR), CKR_OK);
  }

  // A read-write public session on slot 1, and no slot for the next query, a slot after it.
  static void ScriptSessionAndSlots() {
    FakeToken::On(&CK_FUNCTION_LIST::C_GetSessionInfo, [](const kcf_call& call) {
      auto* info = arg<CK_SESSION_INFO_PTR>(call, 1);
      *info = CK_SESSION_INFO{};
      info->slotID = 1;
      info->state = CKS_RW_PUBLIC_SESSION;
      return CKR_OK;
    });
    auto queries = std::make_shared<int>(0);
    FakeToken::On(&CK_FUNCTION_LIST::C_GetSlotList, [queries](const kcf_call& call) {
      *arg<CK_ULONG_PTR>(call, 2) = (*queries)++ == 0 ? 0 : 1;
      return CKR_OK;
    });
  }

  void TearDown() override {
    EXPECT_EQ(StaleCalls(), 0u) << Describe(Calls());
    EXPECT_EQ(Overlaps(), 0u) << Describe(Calls());
  }

  // The host's poll for readers, made on the thread that is inside the module.
  CK_RV PollSlots() {
    nestedCount = 0;
    return wrapper->C_GetSlotList(CK_FALSE, NULL_PTR, &nestedCount);
  }

  CK_FUNCTION_LIST* wrapper = nullptr;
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
    ScriptSessionAndSlots();
    FakeToken::On(&CK_FUNCTION_LIST::C_GetTokenInfo, [&](const kcf_call& call) {
      auto* info = arg<CK_TOKEN_INFO_PTR>(call, 1);
      *info = CK_TOKEN_INFO{};
      std::memset(info->label, ' ', sizeof(info->label));
      info->flags = c.tokenFlags;
      info->ulMaxPinLen = 16;
      info->ulMinPinLen = 4;
      return CKR_OK;
    });
    CK_RV nestedRv = CKR_GENERAL_ERROR;
    bool polledFromPrompt = false, polledFromLogin = false;
    FakeDialog::On(KCF_DLG_PromptPin, [&](const kcf_call& call) -> CK_RV {
      nestedRv = PollSlots();
      polledFromPrompt = true;
      auto* buffer = arg<DLG_PIN_BUFFER*>(call, 1);
      std::memcpy(buffer->pPin, "1234", 4);
      buffer->ulPinLen = 4;
      return DLG_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_Login, [&](const kcf_call& call) {
      if (arg<CK_UTF8CHAR_PTR>(call, 2) == nullptr) {
        nestedRv = PollSlots();
        polledFromLogin = true;
      }
      return CKR_OK;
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
    FakeToken::Reset();  // the handlers above refer to this row
  }
}

}  // namespace
}  // namespace kctest
