// A small token for the session and object policy tests, played through handlers on the fake
// token module: slots, sessions with their flags and states, a login that lasts while any
// session of its slot is open (the PKCS #11 rule the keep-alive session relies on), objects
// with CKA_TOKEN and CKA_PRIVATE, and a copy of every template it receives, taken during the
// call. The token has a PIN pad: a login without a PIN answers padAnswer.
//
// Single-threaded: the model is used only by the calling test thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <vector>

#include "support/fake_script.h"

namespace kctest {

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

inline std::ostream& operator<<(std::ostream& out, const ReceivedAttribute& a) {
  out << "{type 0x" << std::hex << a.type << std::dec << ", length " << a.length;
  if (!a.hasValue) return out << ", no value}";
  out << ", bytes";
  for (unsigned char byte : a.value) out << " " << static_cast<int>(byte);
  return out << "}";
}

inline ReceivedTemplate CopyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  ReceivedTemplate copy;
  for (CK_ULONG i = 0; pTemplate != nullptr && i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    const unsigned char* bytes = static_cast<const unsigned char*>(a.pValue);
    copy.push_back({a.type, a.ulValueLen, bytes != nullptr,
                    bytes ? std::vector<unsigned char>(bytes, bytes + a.ulValueLen) : std::vector<unsigned char>()});
  }
  return copy;
}

class PolicyTokenModel {
 public:
  struct Session {
    CK_SLOT_ID slot;
    CK_FLAGS flags;
  };
  struct Object {
    bool token;
    bool isPrivate;
  };

  // ---- the script ----
  std::vector<CK_SLOT_ID> slots = {1, 2};
  CK_RV padAnswer = CKR_OK;       // C_Login at the PIN pad: CKR_OK or CKR_FUNCTION_CANCELED
  CK_FLAGS extraSessionFlags = 0;  // bits C_GetSessionInfo adds to a session's flags
  size_t maxSessions = SIZE_MAX;   // sessions the token can hold at once

  // ---- the state ----
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::map<CK_SLOT_ID, bool> loggedIn;  // the user is logged in on the slot's token
  std::map<CK_OBJECT_HANDLE, Object> objects;
  std::vector<ReceivedTemplate> created, searched, changed;  // templates of each call

  // Answers the token module's calls from this model from now on.
  void Install() {
    FakeToken::On(&CK_FUNCTION_LIST::C_GetSlotList, [this](const kcf_call& c) {
      CK_SLOT_ID_PTR list = arg<CK_SLOT_ID_PTR>(c, 1);
      CK_ULONG_PTR count = arg<CK_ULONG_PTR>(c, 2);
      const bool fits = *count >= slots.size();
      if (list != nullptr && !fits) return CKR_BUFFER_TOO_SMALL;
      for (size_t i = 0; list != nullptr && i < slots.size(); ++i) list[i] = slots[i];
      *count = slots.size();
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_GetTokenInfo, [this](const kcf_call& c) {
      if (!HasSlot(arg<CK_SLOT_ID>(c, 0))) return CKR_SLOT_ID_INVALID;
      CK_TOKEN_INFO* info = arg<CK_TOKEN_INFO*>(c, 1);
      std::memset(info, ' ', sizeof(*info));
      std::memcpy(info->label, "policy", 6);
      info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH;
      info->ulMaxPinLen = 8;
      info->ulMinPinLen = 4;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_OpenSession, [this](const kcf_call& c) {
      const CK_SLOT_ID slot = arg<CK_SLOT_ID>(c, 0);
      if (!HasSlot(slot)) return CKR_SLOT_ID_INVALID;
      if (sessions.size() >= maxSessions) return CKR_SESSION_COUNT;
      const CK_SESSION_HANDLE handle = nextSession++;
      sessions[handle] = {slot, arg<CK_FLAGS>(c, 1)};
      *arg<CK_SESSION_HANDLE_PTR>(c, 4) = handle;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_CloseSession, [this](const kcf_call& c) {
      auto found = sessions.find(arg<CK_SESSION_HANDLE>(c, 0));
      if (found == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
      const CK_SLOT_ID slot = found->second.slot;
      sessions.erase(found);
      if (SessionsOn(slot) == 0) loggedIn[slot] = false;  // the application's last session ends the login
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_CloseAllSessions, [this](const kcf_call& c) {
      const CK_SLOT_ID slot = arg<CK_SLOT_ID>(c, 0);
      if (!HasSlot(slot)) return CKR_SLOT_ID_INVALID;
      for (auto it = sessions.begin(); it != sessions.end();) it = it->second.slot == slot ? sessions.erase(it) : ++it;
      loggedIn[slot] = false;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_GetSessionInfo, [this](const kcf_call& c) {
      const CK_SESSION_HANDLE handle = arg<CK_SESSION_HANDLE>(c, 0);
      if (sessions.count(handle) == 0) return CKR_SESSION_HANDLE_INVALID;
      CK_SESSION_INFO* info = arg<CK_SESSION_INFO*>(c, 1);
      info->slotID = sessions[handle].slot;
      info->state = StateOf(handle);
      info->flags = sessions[handle].flags | extraSessionFlags;
      info->ulDeviceError = 0;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_Login, [this](const kcf_call& c) {
      const CK_SESSION_HANDLE handle = arg<CK_SESSION_HANDLE>(c, 0);
      if (sessions.count(handle) == 0) return CKR_SESSION_HANDLE_INVALID;
      bool& in = loggedIn[sessions[handle].slot];
      if (in) return CKR_USER_ALREADY_LOGGED_IN;
      const CK_RV rv = arg<CK_UTF8CHAR_PTR>(c, 2) == nullptr ? padAnswer : CKR_OK;
      in = rv == CKR_OK;
      return rv;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_Logout, [this](const kcf_call& c) {
      const CK_SESSION_HANDLE handle = arg<CK_SESSION_HANDLE>(c, 0);
      if (sessions.count(handle) == 0) return CKR_SESSION_HANDLE_INVALID;
      loggedIn[sessions[handle].slot] = false;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_CreateObject, [this](const kcf_call& c) {
      const CK_ATTRIBUTE* pTemplate = arg<CK_ATTRIBUTE_PTR>(c, 1);
      const CK_ULONG count = arg<CK_ULONG>(c, 2);
      created.push_back(CopyTemplate(pTemplate, count));
      if (sessions.count(arg<CK_SESSION_HANDLE>(c, 0)) == 0) return CKR_SESSION_HANDLE_INVALID;
      const CK_OBJECT_HANDLE handle = nextObject++;
      objects[handle] = {FirstFlag(pTemplate, count, CKA_TOKEN), FirstFlag(pTemplate, count, CKA_PRIVATE)};
      *arg<CK_OBJECT_HANDLE_PTR>(c, 3) = handle;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_DestroyObject, [this](const kcf_call& c) {
      return objects.erase(arg<CK_OBJECT_HANDLE>(c, 1)) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_GetAttributeValue, [this](const kcf_call& c) {
      auto found = objects.find(arg<CK_OBJECT_HANDLE>(c, 1));
      if (found == objects.end()) return CKR_OBJECT_HANDLE_INVALID;
      CK_ATTRIBUTE_PTR pTemplate = arg<CK_ATTRIBUTE_PTR>(c, 2);
      CK_RV rv = CKR_OK;
      for (CK_ULONG i = 0; i < arg<CK_ULONG>(c, 3); ++i) {
        CK_ATTRIBUTE& a = pTemplate[i];
        if (a.type != CKA_TOKEN && a.type != CKA_PRIVATE) {
          a.ulValueLen = static_cast<CK_ULONG>(-1);
          rv = CKR_ATTRIBUTE_TYPE_INVALID;
          continue;
        }
        if (a.pValue != nullptr) {
          if (a.ulValueLen < 1) return CKR_BUFFER_TOO_SMALL;
          *static_cast<CK_BBOOL*>(a.pValue) = (a.type == CKA_TOKEN ? found->second.token : found->second.isPrivate);
        }
        a.ulValueLen = 1;
      }
      return rv;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_SetAttributeValue, [this](const kcf_call& c) {
      changed.push_back(CopyTemplate(arg<CK_ATTRIBUTE_PTR>(c, 2), arg<CK_ULONG>(c, 3)));
      return objects.count(arg<CK_OBJECT_HANDLE>(c, 1)) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_FindObjectsInit, [this](const kcf_call& c) {
      searched.push_back(CopyTemplate(arg<CK_ATTRIBUTE_PTR>(c, 1), arg<CK_ULONG>(c, 2)));
      return CKR_OK;
    });
  }

  CK_STATE StateOf(CK_SESSION_HANDLE handle) {
    const Session& s = sessions.at(handle);
    const bool in = loggedIn[s.slot];
    if (s.flags & CKF_RW_SESSION) return in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    return in ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }

  size_t SessionsOn(CK_SLOT_ID slot) const {
    size_t n = 0;
    for (const auto& s : sessions) n += s.second.slot == slot;
    return n;
  }

  // An object that exists on the token before the test's calls.
  CK_OBJECT_HANDLE AddObject(bool token, bool isPrivate) {
    objects[nextObject] = {token, isPrivate};
    return nextObject++;
  }

 private:
  bool HasSlot(CK_SLOT_ID slot) const {
    for (CK_SLOT_ID s : slots)
      if (s == slot) return true;
    return false;
  }

  static bool FirstFlag(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; pTemplate != nullptr && i < count; ++i) {
      if (pTemplate[i].type != type) continue;
      return pTemplate[i].pValue != nullptr && pTemplate[i].ulValueLen >= 1 &&
             *static_cast<const CK_BBOOL*>(pTemplate[i].pValue) != CK_FALSE;
    }
    return false;
  }

  CK_SESSION_HANDLE nextSession = 0x11;
  CK_OBJECT_HANDLE nextObject = 0x501;
};

}  // namespace kctest
