// C_Login and C_SetPIN with PINs from the input (each in an allocation of exactly its length),
// as a known and an unknown host, with the token module's and the dialog module's answers taken
// from the input as they are asked for. The interactive login must end once the script has
// ended (then every answer is one that ends it), never hand the token more of the dialog's PIN
// array than the array holds, and hand it the bytes the dialog wrote.
#include <cctype>
#include <memory>
#include <string>

#include "fuzz_support.h"

extern "C" {
CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG);
CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
}

namespace {

using kcfuzz::Script;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr CK_RV kLoginAnswers[] = {CKR_OK,           CKR_PIN_INCORRECT, CKR_PIN_INVALID,     CKR_PIN_LEN_RANGE,
                                   CKR_PIN_LOCKED,   CKR_FUNCTION_CANCELED, CKR_DEVICE_ERROR, CKR_USER_ALREADY_LOGGED_IN};
constexpr CK_STATE kStates[] = {CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS, CKS_RW_PUBLIC_SESSION,
                                CKS_RW_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS};
constexpr size_t kDialogCapacity = 32;  // what the wrapper's PIN array holds

Script* script = nullptr;
std::vector<uint8_t> lastDialogPin;  // what the dialog last wrote
bool dialogAnswered = false;
size_t calls = 0;

uint32_t PromptPin(const DLG_PIN_REQUEST* request, DLG_PIN_BUFFER* buffer) {
  ++calls;
  Check(request != nullptr && buffer != nullptr && buffer->pPin != nullptr);
  Check(request->pLabel != nullptr && std::strlen(request->pLabel) <= 32);
  const uint32_t capacity = buffer->ulPinLen;
  Check(capacity == kDialogCapacity);
  if (script->Done()) return DLG_CANCELLED;
  const uint8_t how = script->Byte();
  if (how % 5 == 0) return DLG_CANCELLED;
  if (how % 5 == 1) return 0x1234;  // an answer the wrapper does not know
  const uint32_t length = script->Below(kDialogCapacity + 8);
  lastDialogPin = script->Bytes(std::min<uint32_t>(length, capacity));
  if (!lastDialogPin.empty()) std::memcpy(buffer->pPin, lastDialogPin.data(), lastDialogPin.size());
  buffer->ulPinLen = length;  // may claim more than the array holds
  dialogAnswered = true;
  return DLG_OK;
}

uint32_t ShowPinLocked(const char* label) {
  ++calls;
  Check(label != nullptr);
  return DLG_OK;
}

DLG_FUNCTION_LIST dialog = {nullptr, &PromptPin, &ShowPinLocked};

bool IsSentinel(const std::vector<uint8_t>& pin) {
  std::string text;
  for (uint8_t c : pin) {
    if (c == 0) break;
    text.push_back(static_cast<char>(std::tolower(c)));
  }
  return text == "padmode";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script in(data, size);
  script = &in;
  calls = 0;
  dialogAnswered = false;
  const uint8_t mode = in.Byte();
  const bool knownHost = (mode & 1) != 0;
  const bool setPin = (mode & 2) != 0;
  const bool withDialog = (mode & 4) != 0;
  const CK_USER_TYPE userType = (mode & 8) ? CKU_CONTEXT_SPECIFIC : CKU_USER;
  kcfuzz::UseToken(knownHost, withDialog ? &dialog : nullptr);

  // The host's PINs; "padmode" in some letter case, with bytes after it, now and then.
  auto readPin = [&]() {
    std::vector<uint8_t> pin = in.Bytes(in.Below(20));
    if (pin.size() >= 7 && (pin[0] & 0x80)) {
      const char* sentinel = (pin[0] & 0x40) ? "PadMode" : "padmode";
      std::memcpy(pin.data(), sentinel, 7);
    }
    return pin;
  };
  const std::vector<uint8_t> pin = readPin();
  const std::vector<uint8_t> newPin = setPin ? readPin() : std::vector<uint8_t>();
  const bool nullPin = (mode & 0x10) != 0;
  kcfuzz::ExactBytes hostPin(pin), hostNewPin(newPin);

  kcfuzz::Handler() = [&](uint32_t id, const uintptr_t* args) -> CK_RV {
    ++calls;
    // Once the script has ended every answer is one that ends the login.
    const bool ended = in.Done();
    switch (id) {
      case KCF_C_GetSessionInfo: {
        if (ended) return CKR_SESSION_HANDLE_INVALID;
        auto* info = reinterpret_cast<CK_SESSION_INFO*>(args[1]);
        *info = {};
        info->slotID = 1;
        info->state = kStates[in.Below(5)];
        return CKR_OK;
      }
      case KCF_C_GetTokenInfo: {
        if (ended) return CKR_DEVICE_ERROR;
        auto* info = reinterpret_cast<CK_TOKEN_INFO*>(args[1]);
        std::memset(info, ' ', sizeof(*info));
        const std::vector<uint8_t> label = in.Bytes(in.Below(33));
        if (!label.empty()) std::memcpy(info->label, label.data(), label.size());
        const uint8_t flags = in.Byte();
        info->flags = ((flags & 1) ? CKF_PROTECTED_AUTHENTICATION_PATH : 0) | ((flags & 2) ? CKF_USER_PIN_LOCKED : 0) |
                      ((flags & 4) ? CKF_USER_PIN_COUNT_LOW : 0) | ((flags & 8) ? CKF_USER_PIN_FINAL_TRY : 0);
        info->ulMinPinLen = in.Word();
        info->ulMaxPinLen = in.Word();
        return CKR_OK;
      }
      case KCF_C_Login: {
        const auto* p = reinterpret_cast<const uint8_t*>(args[2]);
        const CK_ULONG n = static_cast<CK_ULONG>(args[3]);
        if (p == nullptr) {
          // At the PIN pad: for an unknown host only for the sentinel.
          Check(n == 0 && (knownHost || IsSentinel(pin)));
        } else if (p != hostPin.get()) {
          // The dialog's PIN: never longer than its array, the bytes it wrote.
          Check(dialogAnswered && n <= kDialogCapacity && n == lastDialogPin.size());
          Check(n == 0 || std::memcmp(p, lastDialogPin.data(), n) == 0);
        } else {
          Check(n == pin.size());
        }
        return ended ? CKR_DEVICE_ERROR : kLoginAnswers[in.Below(8)];
      }
      case KCF_C_SetPIN:
        Check(reinterpret_cast<const uint8_t*>(args[1]) == (nullPin ? nullptr : hostPin.get()));
        return ended ? CKR_DEVICE_ERROR : kLoginAnswers[in.Below(8)];
      default:
        return CKR_OK;
    }
  };

  CK_UTF8CHAR_PTR pinPointer = nullPin ? nullptr : hostPin.get();
  if (setPin) {
    const CK_RV rv = C_SetPIN(1, pinPointer, static_cast<CK_ULONG>(pin.size()), hostNewPin.get(),
                              static_cast<CK_ULONG>(newPin.size()));
    // An old PIN longer than any the wrapper admits is never changed, and only a known host is
    // told otherwise.
    if (pin.size() > 8) Check(calls == 0 && rv == (knownHost ? CKR_OK : CKR_PIN_LEN_RANGE));
  } else {
    const CK_RV rv = C_Login(1, userType, pinPointer, static_cast<CK_ULONG>(pin.size()));
    if (nullPin || pin.empty()) Check(rv == CKR_PIN_INCORRECT && calls == 0);
  }
  kcfuzz::Handler() = nullptr;
  // Every answer past the script's end ends the login: it cannot have asked for many more.
  Check(calls <= size + 8);
  return 0;
}
