// A token and a dialog for the login tests, played through handlers on the fakes.
//
// The token has one slot and the sessions the test lists, each in the state the test sets; its
// C_GetTokenInfo answers follow a script, one per call; its C_Login checks the PIN, or acts as a
// PIN pad when given none, and logs the sessions in when it answers CKR_OK; its C_SetPIN can end
// the login. The dialog answers each prompt from a script. Everything the modules receive
// through a pointer is copied during the call, since the wrapper's buffers do not outlive it.
//
// Single-threaded: the model is used only by the calling test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "auth/dialog_module.h"
#include "support/auth_guarded_bytes.h"
#include "support/fake_script.h"
#include "support/harness.h"

namespace kctest {

// One answer of the token's C_GetTokenInfo.
struct AuthTokenInfo {
  std::string label = "Test token";  // padded with blanks to 32 bytes
  CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
  CK_ULONG maxPinLen = 16;
  CK_ULONG minPinLen = 4;
  CK_RV result = CKR_OK;  // a failure leaves the record unwritten
};

inline AuthTokenInfo PinPadToken() {
  AuthTokenInfo info;
  info.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return info;
}

inline AuthTokenInfo TokenInfoFailing(CK_RV rv) {
  AuthTokenInfo info;
  info.result = rv;
  return info;
}

// One C_Login as the token received it.
struct LoginSeen {
  CK_SESSION_HANDLE session;
  CK_USER_TYPE userType;
  const CK_UTF8CHAR* pointer;
  CK_ULONG length;
  std::string pin;  // the `length` bytes at `pointer`; empty for a null pointer
};

struct SetPinSeen {
  const CK_UTF8CHAR* oldPointer;
  CK_ULONG oldLength;
  std::string oldPin;
  const CK_UTF8CHAR* newPointer;
  CK_ULONG newLength;
  std::string newPin;
};

// One DLG_PromptPin as the dialog received it.
struct PromptSeen {
  std::string label;
  uint32_t minLen;
  uint32_t maxLen;
  uint8_t pinCountNotLow;
  uint8_t pinFinalTry;
  uint8_t firstAttempt;
  const uint8_t* pinArray;
  uint32_t capacity;
  std::vector<uint8_t> arrayOnEntry;  // the capacity's bytes at pinArray when the prompt came
  size_t tokenInfosBefore;            // C_GetTokenInfo answers given before this prompt
};

// How the dialog answers one prompt: DLG_OK with a PIN, cancel, or a failure code.
struct DialogAnswer {
  uint32_t code;
  std::string pin;  // written into the wrapper's PIN array
  uint32_t length;  // what it reports as the PIN's length
};
inline DialogAnswer Typed(const std::string& pin) { return {DLG_OK, pin, static_cast<uint32_t>(pin.size())}; }
inline DialogAnswer Cancelled() { return {DLG_CANCELLED, "", 0}; }
inline DialogAnswer DialogFailure(uint32_t code) { return {code, "", 0}; }

inline std::string Bytes(const void* pointer, size_t length) {
  return pointer == nullptr ? std::string() : std::string(static_cast<const char*>(pointer), length);
}

class AuthToken {
 public:
  static constexpr CK_SLOT_ID kSlot = 3;
  static constexpr CK_SESSION_HANDLE kSession = 0x21;

  // ---- the script ----
  std::map<CK_SESSION_HANDLE, CK_STATE> sessions = {{kSession, CKS_RW_PUBLIC_SESSION}};
  std::vector<AuthTokenInfo> infos = {AuthTokenInfo{}};  // answer i to call i; the last repeats
  std::string userPin = "1234";
  std::string soPin = "87654321";
  CK_RV padAnswer = CKR_OK;          // C_Login without a PIN
  std::deque<CK_RV> loginOverrides;  // answer the next C_Logins in place of the check above
  CK_RV setPinResult = CKR_OK;
  bool setPinFailureLogsOut = false;   // a failed C_SetPIN ends the login
  std::deque<DialogAnswer> answers;    // one a prompt; a prompt past the end fails the test

  // ---- what was received ----
  std::vector<LoginSeen> logins;
  std::vector<SetPinSeen> setPins;
  std::vector<PromptSeen> prompts;
  std::vector<std::string> lockedNotices;
  size_t tokenInfoCalls = 0;

  // The public sessions again, and nothing received.
  void Restart() {
    for (auto& s : sessions) s.second = CKS_RW_PUBLIC_SESSION;
    logins.clear();
    setPins.clear();
    prompts.clear();
    lockedNotices.clear();
    tokenInfoCalls = 0;
  }

  bool LoggedIn() const {
    return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) {
      return s.second != CKS_RO_PUBLIC_SESSION && s.second != CKS_RW_PUBLIC_SESSION;
    });
  }

  void Install() {
    FakeToken::On(&CK_FUNCTION_LIST::C_GetSessionInfo, [this](const kcf_call& c) {
      auto found = sessions.find(arg<CK_SESSION_HANDLE>(c, 0));
      if (found == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
      CK_SESSION_INFO* info = arg<CK_SESSION_INFO*>(c, 1);
      info->slotID = kSlot;
      info->state = found->second;
      info->flags = CKF_SERIAL_SESSION | (found->second == CKS_RO_PUBLIC_SESSION ? 0 : CKF_RW_SESSION);
      info->ulDeviceError = 0;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_GetTokenInfo, [this](const kcf_call& c) {
      if (arg<CK_SLOT_ID>(c, 0) != kSlot) return CKR_SLOT_ID_INVALID;
      const AuthTokenInfo& script = infos.at(std::min(tokenInfoCalls++, infos.size() - 1));
      if (script.result != CKR_OK) return script.result;
      CK_TOKEN_INFO* info = arg<CK_TOKEN_INFO*>(c, 1);
      std::memset(info, ' ', sizeof(*info));
      std::memcpy(info->label, script.label.data(), std::min(script.label.size(), sizeof(info->label)));
      info->flags = script.flags;
      info->ulMaxPinLen = script.maxPinLen;
      info->ulMinPinLen = script.minPinLen;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_Login, [this](const kcf_call& c) { return Login(c); });
    FakeToken::On(&CK_FUNCTION_LIST::C_SetPIN, [this](const kcf_call& c) {
      const CK_UTF8CHAR* oldPin = arg<CK_UTF8CHAR_PTR>(c, 1);
      const CK_UTF8CHAR* newPin = arg<CK_UTF8CHAR_PTR>(c, 3);
      setPins.push_back({oldPin, arg<CK_ULONG>(c, 2), Bytes(oldPin, arg<CK_ULONG>(c, 2)), newPin,
                         arg<CK_ULONG>(c, 4), Bytes(newPin, arg<CK_ULONG>(c, 4))});
      if (setPinResult != CKR_OK && setPinFailureLogsOut) SetAll(false, CKU_USER);
      return setPinResult;
    });
    FakeDialog::On(KCF_DLG_PromptPin, [this](const kcf_call& c) { return Prompt(c); });
    FakeDialog::On(KCF_DLG_ShowPinLocked, [this](const kcf_call& c) {
      lockedNotices.push_back(arg<const char*>(c, 0));
      return CK_RV(0);
    });
  }

 private:
  CK_RV Login(const kcf_call& c) {
    const CK_SESSION_HANDLE session = arg<CK_SESSION_HANDLE>(c, 0);
    const CK_USER_TYPE userType = arg<CK_USER_TYPE>(c, 1);
    const CK_UTF8CHAR* pin = arg<CK_UTF8CHAR_PTR>(c, 2);
    const CK_ULONG length = arg<CK_ULONG>(c, 3);
    logins.push_back({session, userType, pin, length, Bytes(pin, length)});
    if (sessions.count(session) == 0) return CKR_SESSION_HANDLE_INVALID;

    CK_RV rv;
    if (!loginOverrides.empty()) {
      rv = loginOverrides.front();
      loginOverrides.pop_front();
    } else if (userType != CKU_CONTEXT_SPECIFIC && LoggedIn()) {
      rv = CKR_USER_ALREADY_LOGGED_IN;
    } else if (pin == nullptr) {
      rv = padAnswer;
    } else {
      rv = logins.back().pin == (userType == CKU_SO ? soPin : userPin) ? CKR_OK : CKR_PIN_INCORRECT;
    }
    if (rv == CKR_OK && userType != CKU_CONTEXT_SPECIFIC) SetAll(true, userType);
    return rv;
  }

  void SetAll(bool loggedIn, CK_USER_TYPE userType) {
    for (auto& s : sessions) {
      const bool rw = s.second != CKS_RO_PUBLIC_SESSION && s.second != CKS_RO_USER_FUNCTIONS;
      if (!loggedIn) {
        s.second = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
      } else if (userType == CKU_SO) {
        s.second = CKS_RW_SO_FUNCTIONS;
      } else {
        s.second = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
      }
    }
  }

  CK_RV Prompt(const kcf_call& c) {
    const DLG_PIN_REQUEST* request = arg<const DLG_PIN_REQUEST*>(c, 0);
    DLG_PIN_BUFFER* buffer = arg<DLG_PIN_BUFFER*>(c, 1);
    prompts.push_back({request->pLabel, request->ulMinLen, request->ulMaxLen, request->bPinCountNotLow,
                       request->bPinFinalTry, request->bFirstAttempt, buffer->pPin, buffer->ulPinLen,
                       std::vector<uint8_t>(buffer->pPin, buffer->pPin + buffer->ulPinLen), tokenInfoCalls});
    if (answers.empty()) {
      ADD_FAILURE() << "prompt " << prompts.size() << " has no scripted answer";
      return DLG_CANCELLED;
    }
    const DialogAnswer answer = answers.front();
    answers.pop_front();
    if (answer.code == DLG_OK) {
      std::memcpy(buffer->pPin, answer.pin.data(), std::min<size_t>(answer.pin.size(), buffer->ulPinLen));
      buffer->ulPinLen = answer.length;
    }
    return answer.code;
  }
};

// The wrapper loaded as a host loads it, over the model's token and, unless told otherwise,
// the dialog module; the calls of the start are cleared.
class AuthFixture : public ::testing::Test {
 protected:
  explicit AuthFixture(bool withDialog = true) : withDialog(withDialog) {}

  void SetUp() override {
    InstallTokenModule();
    if (withDialog) InstallDialogModule();
    token.Install();
    p11 = LoadWrapper();
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ClearCalls();
  }
  void TearDown() override {
    EXPECT_TRUE(CallsTo(KCF_DLG_Reserved).empty());
    EXPECT_EQ(Overlaps(), 0u);
  }

  // The host's C_Login with the PIN's bytes at the end of readable memory.
  CK_RV Login(CK_USER_TYPE userType, const std::string& pin, CK_SESSION_HANDLE session = AuthToken::kSession) {
    GuardedBytes bytes(pin);
    return p11->C_Login(session, userType, bytes.data(), static_cast<CK_ULONG>(pin.size()));
  }
  // The same with a length short of the bytes: those past it are readable but not the PIN.
  CK_RV LoginWithLength(CK_USER_TYPE userType, const std::string& bytes, CK_ULONG length) {
    GuardedBytes guarded(bytes);
    return p11->C_Login(AuthToken::kSession, userType, guarded.data(), length);
  }
  CK_RV SetPin(const std::string& oldPin, const std::string& newPin) {
    GuardedBytes oldBytes(oldPin);
    GuardedBytes newBytes(newPin);
    return p11->C_SetPIN(AuthToken::kSession, oldBytes.data(), static_cast<CK_ULONG>(oldPin.size()), newBytes.data(),
                         static_cast<CK_ULONG>(newPin.size()));
  }

  const bool withDialog;
  AuthToken token;
  CK_FUNCTION_LIST* p11 = nullptr;
};

}  // namespace kctest
