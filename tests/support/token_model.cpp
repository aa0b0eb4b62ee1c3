/*
 * Plays a PKCS #11 token and its PIN dialog for tests. Install routes the modelled entries through
 * Serve, whose handler first runs the test's hook for that entry and then the member that answers
 * it. Members that keep a record copy the arguments before they decide on an answer, so failed
 * calls are recorded too. Scripted lets a test's answer replace the model's own decision, and
 * otherwise the answer comes from the shared maps of sessions and objects. The login has no field
 * of its own: it is read from and written to the states of a slot's sessions, through
 * LoggedInState and SetLogin.
 */
#include "support/token_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kctest {

namespace {

using L = CK_FUNCTION_LIST;

bool ReadOnlyState(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS; }
bool PublicState(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION; }

CK_STATE PublicStateFor(CK_FLAGS flags) {
  return (flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

// A security officer gets the read-write state whatever the flags say, because PKCS #11 has no
// read-only officer state.
CK_STATE LoginStateFor(CK_FLAGS flags, CK_USER_TYPE userType) {
  if (userType == CKU_SO) return CKS_RW_SO_FUNCTIONS;
  return (flags & CKF_RW_SESSION) ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
}

// Only the first attribute of the type counts, so a later duplicate is ignored. An absent
// attribute, a null value or a zero length reads as false, which makes an object created without
// CKA_TOKEN a session object.
bool FirstFlag(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; pTemplate != nullptr && i < count; ++i) {
    if (pTemplate[i].type != type) continue;
    return pTemplate[i].pValue != nullptr && pTemplate[i].ulValueLen >= 1 &&
           *static_cast<const CK_BBOOL*>(pTemplate[i].pValue) != CK_FALSE;
  }
  return false;
}

}  // namespace

// The type prints in hex, then the stream goes back to decimal for the length and the bytes. The
// cast to int matters: without it each byte would print as a character.
std::ostream& operator<<(std::ostream& out, const ReceivedAttribute& a) {
  out << "{type 0x" << std::hex << a.type << std::dec << ", length " << a.length;
  if (!a.hasValue) return out << ", no value}";
  out << ", bytes";
  for (unsigned char byte : a.value) out << " " << static_cast<int>(byte);
  return out << "}";
}

// A null template gives an empty copy whatever the count. An attribute with a null pValue keeps
// its length, so one of length 5 becomes length 5, hasValue false and no bytes. A pValue that is
// not null must have ulValueLen readable bytes.
ReceivedTemplate CopyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  ReceivedTemplate copy;
  for (CK_ULONG i = 0; pTemplate != nullptr && i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    const unsigned char* bytes = static_cast<const unsigned char*>(a.pValue);
    copy.push_back({a.type, a.ulValueLen, bytes != nullptr,
                    bytes ? std::vector<unsigned char>(bytes, bytes + a.ulValueLen) : std::vector<unsigned char>()});
  }
  return copy;
}

// ---- the test's side ----

void TokenModel::NoSlotFor(uint64_t queries, CK_RV answer) {
  // The answer is stored before the count, so a query on another thread that sees the new count
  // also finds the answer that belongs to it.
  noSlotAnswer = answer;
  noSlotQueries = queries;
}

// The session starts public even if others on its slot are logged in, unlike one from OpenSession.
// A handle given by the test does not move nextSession, and a handle already in the map has its
// session replaced.
CK_SESSION_HANDLE TokenModel::AddSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE handle) {
  if (handle == 0) handle = nextSession++;
  sessions[handle] = {slot, flags, PublicStateFor(flags)};
  return handle;
}

void TokenModel::SetState(CK_SESSION_HANDLE handle, CK_STATE state) {
  Session& s = sessions.at(handle);
  s.state = state;
  // The flags follow the state because LogOut and SetLogin later work out the state from the
  // flags. A session put in CKS_RO_USER_FUNCTIONS thus returns to the read-only public state at
  // logout. An unknown handle makes at() throw.
  s.flags = ReadOnlyState(state) ? (s.flags & ~CK_FLAGS{CKF_RW_SESSION}) : (s.flags | CKF_RW_SESSION);
}

CK_STATE TokenModel::StateOf(CK_SESSION_HANDLE handle) const { return sessions.at(handle).state; }

// Looks at the sessions of all slots together, so one public session on another slot makes it
// false. With no sessions it is true.
bool TokenModel::LoggedIn() const {
  return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return !PublicState(s.second.state); });
}

void TokenModel::LogOut() {
  for (auto& s : sessions) s.second.state = PublicStateFor(s.second.flags);
}

size_t TokenModel::SessionsOn(CK_SLOT_ID slot) const {
  size_t n = 0;
  for (const auto& s : sessions) n += s.second.slot == slot;
  return n;
}

CK_OBJECT_HANDLE TokenModel::AddObject(bool token, bool isPrivate) {
  objects[nextObject] = {token, isPrivate};
  return nextObject++;
}

void TokenModel::During(uint32_t id, Hook hook) { hooks[id] = std::move(hook); }

// The sessions stay open under their handles. Objects, hooks, scripted results and queued dialog
// answers are kept, and resetting tokenInfoCalls makes infos start again at its first answer.
void TokenModel::Restart() {
  for (auto& s : sessions) SetState(s.first, CKS_RW_PUBLIC_SESSION);
  logins.clear();
  setPins.clear();
  prompts.clear();
  lockedNotices.clear();
  tokenInfoCalls = 0;
}

void TokenModel::Install() {
  Serve(KCF_C_GetSlotList, &TokenModel::GetSlotList);
  Serve(KCF_C_GetTokenInfo, &TokenModel::GetTokenInfo);
  Serve(KCF_C_OpenSession, &TokenModel::OpenSession);
  Serve(KCF_C_CloseSession, &TokenModel::CloseSession);
  Serve(KCF_C_CloseAllSessions, &TokenModel::CloseAllSessions);
  Serve(KCF_C_GetSessionInfo, &TokenModel::GetSessionInfo);
  Serve(KCF_C_Login, &TokenModel::Login);
  Serve(KCF_C_Logout, &TokenModel::Logout);
  Serve(KCF_C_SetPIN, &TokenModel::SetPin);
  Serve(KCF_C_CreateObject, &TokenModel::CreateObject);
  Serve(KCF_C_DestroyObject, &TokenModel::DestroyObject);
  Serve(KCF_C_GetAttributeValue, &TokenModel::GetAttributeValue);
  Serve(KCF_C_SetAttributeValue, &TokenModel::SetAttributeValue);
  Serve(KCF_C_FindObjectsInit, &TokenModel::FindObjectsInit);
  Serve(KCF_DLG_PromptPin, &TokenModel::PromptPin);
  Serve(KCF_DLG_ShowPinLocked, &TokenModel::ShowPinLocked);
}

// ---- the machinery ----

void TokenModel::Serve(uint32_t id, CK_RV (TokenModel::*answer)(const kcf_call&)) {
  // The handler captures this, so the model must stay alive and in place as long as the fakes can
  // call it. The hook is looked up at each call, so During also works after Install.
  Handler handler = [this, id, answer](const kcf_call& c) {
    auto hook = hooks.find(id);
    if (hook != hooks.end()) hook->second(c);
    return (this->*answer)(c);
  };
  // Ids below KCF_TOKEN_FUNCTION_COUNT belong to the token module and the others to the dialog.
  if (id < KCF_TOKEN_FUNCTION_COUNT) {
    FakeToken::On(id, std::move(handler));
  } else {
    FakeDialog::On(id, std::move(handler));
  }
}

// Queued results go first, one a call, then the fixed answer. With one queued failure and a fixed
// CKR_OK, the first call fails and later ones succeed. When nothing is scripted, *rv is left as it
// was, so callers set it to CKR_OK beforehand.
bool TokenModel::Scripted(uint32_t id, CK_RV* rv) {
  auto queued = scripted.find(id);
  if (queued != scripted.end() && !queued->second.empty()) {
    *rv = queued->second.front();
    queued->second.pop_front();
    return true;
  }
  auto always = fixed.find(id);
  if (always == fixed.end()) return false;
  *rv = always->second;
  return true;
}

bool TokenModel::HasSlot(CK_SLOT_ID slot) const { return std::find(slots.begin(), slots.end(), slot) != slots.end(); }

// Works out the state for a new session on the slot: the first session there that is not public
// tells who is logged in, and the new session's own flags choose read-only or read-write. A
// read-only session opened beside a CKS_RW_USER_FUNCTIONS one gets CKS_RO_USER_FUNCTIONS.
CK_STATE TokenModel::LoggedInState(CK_SLOT_ID slot, CK_FLAGS flags) const {
  for (const auto& s : sessions) {
    if (s.second.slot != slot || PublicState(s.second.state)) continue;
    return LoginStateFor(flags, s.second.state == CKS_RW_SO_FUNCTIONS ? CKU_SO : CKU_USER);
  }
  return PublicStateFor(flags);
}

// Each session takes the state that fits its own flags, so one user login can leave read-only and
// read-write user states side by side on the slot.
void TokenModel::SetLogin(CK_SLOT_ID slot, bool loggedIn, CK_USER_TYPE userType) {
  for (auto& s : sessions) {
    if (s.second.slot != slot) continue;
    s.second.state = loggedIn ? LoginStateFor(s.second.flags, userType) : PublicStateFor(s.second.flags);
  }
}

// ---- the token's entries ----

CK_RV TokenModel::GetSlotList(const kcf_call& c) {
  CK_SLOT_ID_PTR list = arg<CK_SLOT_ID_PTR>(c, 1);
  CK_ULONG_PTR count = arg<CK_ULONG_PTR>(c, 2);
  // Recorded before anything is written, since *count is overwritten below.
  slotQueries.push_back({arg<CK_BBOOL>(c, 0), list != nullptr, *count});
  uint64_t left = noSlotQueries.load();
  // Takes one from the counter without letting it go below zero, even if NoSlotFor stores a new
  // value meanwhile; a failed exchange reloads left. After a successful one, left still holds the
  // value before the decrement: with 1 remaining, the counter becomes 0 and left stays 1, so this
  // query still finds no slot.
  while (left > 0 && !noSlotQueries.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    *count = 0;
    return noSlotAnswer.load();
  }
  CK_RV rv = CKR_OK;
  // The count is set to the full number of slots in every case, including a list that is too
  // short: with two slots and room for one, the caller gets CKR_BUFFER_TOO_SMALL and a count of 2.
  if (list != nullptr) {
    if (*count < slots.size())
      rv = CKR_BUFFER_TOO_SMALL;
    else
      std::copy(slots.begin(), slots.end(), list);
  }
  *count = static_cast<CK_ULONG>(slots.size());
  return rv;
}

CK_RV TokenModel::GetTokenInfo(const kcf_call& c) {
  if (!HasSlot(arg<CK_SLOT_ID>(c, 0))) return CKR_SLOT_ID_INVALID;
  // The call counter goes up for scripted failures too, but not for an unknown slot. With two
  // entries, calls 0 and 1 take entries 0 and 1, and call 2 takes entry 1 again. infos must not be
  // empty, or at() throws.
  const TokenInfo& script = infos.at(std::min(tokenInfoCalls++, infos.size() - 1));
  if (script.result != CKR_OK) return script.result;
  CK_TOKEN_INFO* info = arg<CK_TOKEN_INFO*>(c, 1);
  // PKCS #11 text fields are padded with blanks and have no terminating null. The numeric fields
  // not set below are left filled with blank bytes as well, and a label longer than the field is
  // cut.
  std::memset(info, ' ', sizeof(*info));
  std::memcpy(info->label, script.label.data(), std::min(script.label.size(), sizeof(info->label)));
  info->flags = script.flags;
  info->ulMaxPinLen = script.maxPinLen;
  info->ulMinPinLen = script.minPinLen;
  return CKR_OK;
}

CK_RV TokenModel::OpenSession(const kcf_call& c) {
  const CK_SLOT_ID slot = arg<CK_SLOT_ID>(c, 0);
  const CK_FLAGS flags = arg<CK_FLAGS>(c, 1);
  CK_RV rv = CKR_OK;
  // A scripted CKR_OK skips both the slot check and the session limit. The limit counts the
  // sessions of all slots.
  if (!Scripted(KCF_C_OpenSession, &rv)) {
    if (!HasSlot(slot))
      rv = CKR_SLOT_ID_INVALID;
    else if (sessions.size() >= maxSessions)
      rv = CKR_SESSION_COUNT;
  }
  if (rv != CKR_OK) return rv;
  const CK_SESSION_HANDLE handle = nextSession++;
  sessions[handle] = {slot, flags, LoggedInState(slot, flags)};
  *arg<CK_SESSION_HANDLE_PTR>(c, 4) = handle;
  return CKR_OK;
}

CK_RV TokenModel::CloseSession(const kcf_call& c) {
  auto found = sessions.find(arg<CK_SESSION_HANDLE>(c, 0));
  if (found == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  // A scripted CKR_OK falls through to the erase, so the model's state changes just as it would
  // without a script.
  if (Scripted(KCF_C_CloseSession, &rv) && rv != CKR_OK) return rv;
  sessions.erase(found);  // the slot's last session takes the login with it
  return CKR_OK;
}

CK_RV TokenModel::CloseAllSessions(const kcf_call& c) {
  const CK_SLOT_ID slot = arg<CK_SLOT_ID>(c, 0);
  if (!HasSlot(slot)) return CKR_SLOT_ID_INVALID;
  CK_RV rv = CKR_OK;
  if (Scripted(KCF_C_CloseAllSessions, &rv) && rv != CKR_OK) return rv;
  for (auto it = sessions.begin(); it != sessions.end();) it = it->second.slot == slot ? sessions.erase(it) : ++it;
  return CKR_OK;
}

CK_RV TokenModel::GetSessionInfo(const kcf_call& c) {
  auto found = sessions.find(arg<CK_SESSION_HANDLE>(c, 0));
  if (found == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  if (Scripted(KCF_C_GetSessionInfo, &rv) && rv != CKR_OK) return rv;
  CK_SESSION_INFO* info = arg<CK_SESSION_INFO*>(c, 1);
  info->slotID = found->second.slot;
  info->state = found->second.state;
  info->flags = found->second.flags | extraSessionFlags;
  info->ulDeviceError = 0;
  return CKR_OK;
}

CK_RV TokenModel::Login(const kcf_call& c) {
  const CK_SESSION_HANDLE session = arg<CK_SESSION_HANDLE>(c, 0);
  const CK_USER_TYPE userType = arg<CK_USER_TYPE>(c, 1);
  const CK_UTF8CHAR* pin = arg<CK_UTF8CHAR_PTR>(c, 2);
  const CK_ULONG length = arg<CK_ULONG>(c, 3);
  logins.push_back({session, userType, pin, length, Bytes(pin, length)});
  auto found = sessions.find(session);
  if (found == sessions.end()) return CKR_SESSION_HANDLE_INVALID;

  CK_RV rv = CKR_OK;
  // A scripted result comes before all the model's checks, so its CKR_OK logs in whatever the PIN
  // was. Otherwise an existing login is refused before the PIN is looked at, and a null PIN means
  // entry at the PIN pad.
  if (Scripted(KCF_C_Login, &rv)) {
  } else if (userType != CKU_CONTEXT_SPECIFIC && !PublicState(found->second.state)) {
    rv = CKR_USER_ALREADY_LOGGED_IN;
  } else if (pin == nullptr) {
    rv = padAnswer;
  } else {
    rv = logins.back().pin == (userType == CKU_SO ? soPin : userPin) ? CKR_OK : CKR_PIN_INCORRECT;
  }
  // A context-specific login confirms a single operation and leaves the session states alone.
  if (rv == CKR_OK && userType != CKU_CONTEXT_SPECIFIC) SetLogin(found->second.slot, true, userType);
  return rv;
}

CK_RV TokenModel::Logout(const kcf_call& c) {
  auto found = sessions.find(arg<CK_SESSION_HANDLE>(c, 0));
  if (found == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  if (Scripted(KCF_C_Logout, &rv) && rv != CKR_OK) return rv;
  SetLogin(found->second.slot, false, CKU_USER);
  return CKR_OK;
}

CK_RV TokenModel::SetPin(const kcf_call& c) {
  const CK_UTF8CHAR* oldPin = arg<CK_UTF8CHAR_PTR>(c, 1);
  const CK_UTF8CHAR* newPin = arg<CK_UTF8CHAR_PTR>(c, 3);
  setPins.push_back({oldPin, arg<CK_ULONG>(c, 2), Bytes(oldPin, arg<CK_ULONG>(c, 2)), newPin, arg<CK_ULONG>(c, 4),
                     Bytes(newPin, arg<CK_ULONG>(c, 4))});
  CK_RV rv = CKR_OK;
  // The return value is not needed: without a script rv stays CKR_OK.
  Scripted(KCF_C_SetPIN, &rv);
  if (rv != CKR_OK && setPinFailureLogsOut) {
    auto found = sessions.find(arg<CK_SESSION_HANDLE>(c, 0));
    if (found != sessions.end()) SetLogin(found->second.slot, false, CKU_USER);
  }
  return rv;
}

CK_RV TokenModel::CreateObject(const kcf_call& c) {
  const CK_ATTRIBUTE* pTemplate = arg<CK_ATTRIBUTE_PTR>(c, 1);
  const CK_ULONG count = arg<CK_ULONG>(c, 2);
  created.push_back(CopyTemplate(pTemplate, count));
  if (sessions.count(arg<CK_SESSION_HANDLE>(c, 0)) == 0) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  if (Scripted(KCF_C_CreateObject, &rv) && rv != CKR_OK) return rv;
  const CK_OBJECT_HANDLE handle = nextObject++;
  // The flags come from the caller's template, so GetAttributeValue later reports what the object
  // was created with.
  objects[handle] = {FirstFlag(pTemplate, count, CKA_TOKEN), FirstFlag(pTemplate, count, CKA_PRIVATE)};
  *arg<CK_OBJECT_HANDLE_PTR>(c, 3) = handle;
  return CKR_OK;
}

CK_RV TokenModel::DestroyObject(const kcf_call& c) {
  auto found = objects.find(arg<CK_OBJECT_HANDLE>(c, 1));
  if (found == objects.end()) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  if (Scripted(KCF_C_DestroyObject, &rv) && rv != CKR_OK) return rv;
  objects.erase(found);
  return CKR_OK;
}

CK_RV TokenModel::GetAttributeValue(const kcf_call& c) {
  auto found = objects.find(arg<CK_OBJECT_HANDLE>(c, 1));
  if (found == objects.end()) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  if (Scripted(KCF_C_GetAttributeValue, &rv) && rv != CKR_OK) return rv;
  CK_ATTRIBUTE_PTR pTemplate = arg<CK_ATTRIBUTE_PTR>(c, 2);
  for (CK_ULONG i = 0; i < arg<CK_ULONG>(c, 3); ++i) {
    CK_ATTRIBUTE& a = pTemplate[i];
    if (a.type != CKA_TOKEN && a.type != CKA_PRIVATE) {
      // PKCS #11 marks an attribute that cannot be read with a length of -1. The loop goes on, so
      // the other attributes are still filled in, and the error is returned at the end.
      a.ulValueLen = static_cast<CK_ULONG>(-1);
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    // A null pValue asks for the length only. A buffer with no room ends the call at once, leaving
    // the later attributes untouched.
    if (a.pValue != nullptr) {
      if (a.ulValueLen < 1) return CKR_BUFFER_TOO_SMALL;
      *static_cast<CK_BBOOL*>(a.pValue) = (a.type == CKA_TOKEN ? found->second.token : found->second.isPrivate);
    }
    a.ulValueLen = 1;
  }
  return rv;
}

CK_RV TokenModel::SetAttributeValue(const kcf_call& c) {
  changed.push_back(CopyTemplate(arg<CK_ATTRIBUTE_PTR>(c, 2), arg<CK_ULONG>(c, 3)));
  if (objects.count(arg<CK_OBJECT_HANDLE>(c, 1)) == 0) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  Scripted(KCF_C_SetAttributeValue, &rv);
  return rv;
}

CK_RV TokenModel::FindObjectsInit(const kcf_call& c) {
  searched.push_back(CopyTemplate(arg<CK_ATTRIBUTE_PTR>(c, 1), arg<CK_ULONG>(c, 2)));
  CK_RV rv = CKR_OK;
  Scripted(KCF_C_FindObjectsInit, &rv);
  return rv;
}

// ---- the dialog's entries ----

CK_RV TokenModel::PromptPin(const kcf_call& c) {
  const DLG_PIN_REQUEST* request = arg<const DLG_PIN_REQUEST*>(c, 0);
  DLG_PIN_BUFFER* buffer = arg<DLG_PIN_BUFFER*>(c, 1);
  // Copies the array's content before any answer is written into it, and notes tokenInfoCalls so
  // that a test can check whether token information was read again between prompts.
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
    // The copy stops at the array's capacity, but the reported length is the scripted one, so a
    // test can report a length that differs from the bytes written.
    std::memcpy(buffer->pPin, answer.pin.data(), std::min<size_t>(answer.pin.size(), buffer->ulPinLen));
    buffer->ulPinLen = answer.length;
  }
  return answer.code;
}

CK_RV TokenModel::ShowPinLocked(const kcf_call& c) {
  lockedNotices.push_back(arg<const char*>(c, 0));
  return CK_RV(0);
}

}  // namespace kctest
