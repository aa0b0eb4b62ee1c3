// The test token, played through handlers on the fake token and dialog modules: its slots (the
// two-call C_GetSlotList, and no slot for the next N queries), its token information (one
// scripted answer a call), its sessions and the login they share, its objects, the PIN dialog's
// answers, and, for any entry, answers and hooks that the test scripts. Everything the modules
// receive through a pointer is copied during the call, since the wrapper's buffers do not
// outlive it.
//
// C_Initialize, C_Finalize and C_WaitForSlotEvent are not modelled: the fakes answer them, or a
// SlotSource (events_slot_source.h) that the test adds beside the model.
//
// The wrapper calls the modelled entries one at a time; a test changes the model only between
// its calls, except for NoSlotFor, which any thread may call at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "auth/dialog_module.h"
#include "support/fake_script.h"

namespace kctest {

// ---- what the token reports ----

// One answer of the token's C_GetTokenInfo.
struct TokenInfo {
  std::string label = "Test token";  // padded with blanks to 32 bytes
  CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
  CK_ULONG maxPinLen = 16;
  CK_ULONG minPinLen = 4;
  CK_RV result = CKR_OK;  // a failure leaves the record unwritten
};

inline TokenInfo PinPadToken() {
  TokenInfo info;
  info.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return info;
}

inline TokenInfo TokenInfoFailing(CK_RV rv) {
  TokenInfo info;
  info.result = rv;
  return info;
}

// How the dialog answers one prompt: DLG_OK with a PIN, cancel, or a failure code.
struct DialogAnswer {
  uint32_t code;
  std::string pin;  // written into the wrapper's PIN array
  uint32_t length;  // what it reports as the PIN's length
};
inline DialogAnswer Typed(const std::string& pin) { return {DLG_OK, pin, static_cast<uint32_t>(pin.size())}; }
inline DialogAnswer Cancelled() { return {DLG_CANCELLED, "", 0}; }
inline DialogAnswer DialogFailure(uint32_t code) { return {code, "", 0}; }

// ---- what the modules received ----

inline std::string Bytes(const void* pointer, size_t length) {
  return pointer == nullptr ? std::string() : std::string(static_cast<const char*>(pointer), length);
}

// One C_GetSlotList as the token received it.
struct SlotQuery {
  CK_BBOOL tokenPresent;
  bool withList;          // pSlotList was not null
  CK_ULONG countOnEntry;  // *pulCount when the call came
};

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

// One attribute as the token module received it.
struct ReceivedAttribute {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG length;
  bool hasValue;                     // pValue was not null
  std::vector<unsigned char> value;  // the `length` bytes at pValue, at the time of the call

  bool operator==(const ReceivedAttribute& other) const {
    return type == other.type && length == other.length && hasValue == other.hasValue && value == other.value;
  }
};
using ReceivedTemplate = std::vector<ReceivedAttribute>;

std::ostream& operator<<(std::ostream& out, const ReceivedAttribute& a);
ReceivedTemplate CopyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

// ---- the model ----

class TokenModel {
 public:
  using Hook = std::function<void(const kcf_call&)>;

  struct Session {
    CK_SLOT_ID slot;
    CK_FLAGS flags;  // as opened; C_GetSessionInfo adds extraSessionFlags
    CK_STATE state;
  };
  struct Object {
    bool token;
    bool isPrivate;
  };

  // ---- slots ----
  std::vector<CK_SLOT_ID> slots = {1, 2};
  // The next `queries` slot-list queries find no slot (a count of 0) and answer `answer`; then
  // the slots are reported again. From any thread.
  void NoSlotFor(uint64_t queries, CK_RV answer = CKR_OK);
  std::vector<SlotQuery> slotQueries;

  // ---- token information: answer i to call i, the last repeats ----
  std::vector<TokenInfo> infos = {TokenInfo{}};
  size_t tokenInfoCalls = 0;

  // ---- sessions and the login ----
  // The login is the token's: every session of its slot shares it, and it ends with the last of
  // them (the rule the keep-alive session relies on). A login without a PIN is one at the PIN pad.
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::string userPin = "1234";
  std::string soPin = "87654321";
  CK_RV padAnswer = CKR_OK;           // C_Login without a PIN
  bool setPinFailureLogsOut = false;  // a failed C_SetPIN ends the login
  CK_FLAGS extraSessionFlags = 0;     // bits C_GetSessionInfo adds to a session's flags
  size_t maxSessions = SIZE_MAX;      // sessions the token can hold at once

  // A session that exists before the test's calls, public; 0 takes the next free handle.
  CK_SESSION_HANDLE AddSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE handle = 0);
  // Puts one session in this state (a read-only state clears CKF_RW_SESSION, another sets it).
  void SetState(CK_SESSION_HANDLE handle, CK_STATE state);
  CK_STATE StateOf(CK_SESSION_HANDLE handle) const;
  // Every session is in a state of a logged-in user or security officer.
  bool LoggedIn() const;
  // Nobody is logged in on any slot any more.
  void LogOut();
  size_t SessionsOn(CK_SLOT_ID slot) const;

  // ---- objects ----
  std::map<CK_OBJECT_HANDLE, Object> objects;
  std::vector<ReceivedTemplate> created, searched, changed;  // templates of each call
  // An object that exists on the token before the test's calls.
  CK_OBJECT_HANDLE AddObject(bool token, bool isPrivate);

  // ---- the PIN dialog ----
  std::deque<DialogAnswer> answers;  // one a prompt; a prompt past the end fails the test
  std::vector<PromptSeen> prompts;
  std::vector<std::string> lockedNotices;

  // ---- what the token received ----
  std::vector<LoginSeen> logins;
  std::vector<SetPinSeen> setPins;

  // ---- any entry ----
  // The next calls of the entry are answered so, in place of the model's own decision (a
  // failure changes nothing in the model, CKR_OK lets it go ahead as if it had agreed); the
  // call is recorded all the same. Replaces what was scripted for it before.
  template <class Entry>
  void Script(Entry CK_FUNCTION_LIST::*entry, std::deque<CK_RV> results) {
    scripted[IndexOf(entry)] = std::move(results);
  }
  // Every later call of the entry is answered so, once its scripted answers are used up.
  template <class Entry>
  void Answer(Entry CK_FUNCTION_LIST::*entry, CK_RV rv) {
    fixed[IndexOf(entry)] = rv;
  }
  // Runs inside every call of the entry (a token entry, or KCF_DLG_PromptPin,
  // KCF_DLG_ShowPinLocked), before the model answers it.
  void During(uint32_t id, Hook hook);
  template <class Entry>
  void During(Entry CK_FUNCTION_LIST::*entry, Hook hook) {
    During(IndexOf(entry), std::move(hook));
  }

  // Every session public again (and read-write), nothing received.
  void Restart();

  // Answers the calls of the token module's modelled entries and of the dialog module from now on.
  void Install();

 private:
  bool HasSlot(CK_SLOT_ID slot) const;
  CK_STATE LoggedInState(CK_SLOT_ID slot, CK_FLAGS flags) const;
  void SetLogin(CK_SLOT_ID slot, bool loggedIn, CK_USER_TYPE userType);
  // The scripted answer of this call, if there is one.
  bool Scripted(uint32_t id, CK_RV* rv);
  void Serve(uint32_t id, CK_RV (TokenModel::*answer)(const kcf_call&));

  CK_RV GetSlotList(const kcf_call& c);
  CK_RV GetTokenInfo(const kcf_call& c);
  CK_RV OpenSession(const kcf_call& c);
  CK_RV CloseSession(const kcf_call& c);
  CK_RV CloseAllSessions(const kcf_call& c);
  CK_RV GetSessionInfo(const kcf_call& c);
  CK_RV Login(const kcf_call& c);
  CK_RV Logout(const kcf_call& c);
  CK_RV SetPin(const kcf_call& c);
  CK_RV CreateObject(const kcf_call& c);
  CK_RV DestroyObject(const kcf_call& c);
  CK_RV GetAttributeValue(const kcf_call& c);
  CK_RV SetAttributeValue(const kcf_call& c);
  CK_RV FindObjectsInit(const kcf_call& c);
  CK_RV PromptPin(const kcf_call& c);
  CK_RV ShowPinLocked(const kcf_call& c);

  std::atomic<uint64_t> noSlotQueries{0};
  std::atomic<CK_RV> noSlotAnswer{CKR_OK};
  std::map<uint32_t, std::deque<CK_RV>> scripted;
  std::map<uint32_t, CK_RV> fixed;
  std::map<uint32_t, Hook> hooks;
  CK_SESSION_HANDLE nextSession = 0x11;
  CK_OBJECT_HANDLE nextObject = 0x501;
};

}  // namespace kctest
