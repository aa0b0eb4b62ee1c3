// Templates from the input through C_CreateObject, C_FindObjectsInit, C_SetAttributeValue and
// C_CopyObject, as a known and an unknown host. Every value sits at the very end of its own
// allocation and the template array is exactly as long as its count, so a read past either is
// caught; the host's template and values must be unchanged afterwards, and what the token module
// received must be what the rules make of the host's template (checked against a model here).
#include <memory>
#include <optional>

#include "fuzz_support.h"

extern "C" {
CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
}

namespace {

using kcfuzz::Script;

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG length;
  bool hasValue;
  std::vector<uint8_t> value;
  bool operator==(const Attribute& o) const {
    return type == o.type && length == o.length && hasValue == o.hasValue && value == o.value;
  }
};
using Template = std::vector<Attribute>;

Template Read(const CK_ATTRIBUTE* t, CK_ULONG n) {
  Template out;
  for (CK_ULONG i = 0; t != nullptr && i < n; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(t[i].pValue);
    out.push_back({t[i].type, t[i].ulValueLen, bytes != nullptr,
                   bytes ? std::vector<uint8_t>(bytes, bytes + t[i].ulValueLen) : std::vector<uint8_t>()});
  }
  return out;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The model of the rules: the first attribute of a type, read only when its value is long enough.
const Attribute* First(const Template& t, CK_ATTRIBUTE_TYPE type) {
  for (const Attribute& a : t)
    if (a.type == type) return &a;
  return nullptr;
}
bool Flag(const Template& t, CK_ATTRIBUTE_TYPE type, bool otherwise) {
  const Attribute* a = First(t, type);
  if (a == nullptr || !a->hasValue || a->length < 1) return otherwise;
  return a->value[0] != 0;
}
bool IsX509(const Template& t) {
  const Attribute* a = First(t, CKA_CERTIFICATE_TYPE);
  if (a == nullptr || !a->hasValue || a->length < sizeof(CK_ULONG)) return false;
  CK_ULONG type;
  std::memcpy(&type, a->value.data(), sizeof(type));
  return type == CKC_X_509;
}

constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_TOKEN, CKA_PRIVATE, CKA_CERTIFICATE_TYPE, CKA_CLASS, CKA_LABEL, CKA_VALUE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script in(data, size);
  const uint8_t mode = in.Byte();
  const bool knownHost = (mode & 1) != 0;
  const uint32_t entry = (mode >> 1) % 4;
  const bool loggedIn = (mode & 0x08) != 0;
  const bool tokenObject = (mode & 0x10) != 0;
  kcfuzz::UseToken(knownHost, nullptr);

  // The host's template: types from a few that the rules read, or any; values of any length,
  // or none with any length.
  const CK_ULONG count = in.Below(12);
  std::vector<std::unique_ptr<kcfuzz::ExactBytes>> values;
  std::unique_ptr<CK_ATTRIBUTE[]> storage(count ? new CK_ATTRIBUTE[count] : nullptr);
  CK_ATTRIBUTE* hostTemplate = storage.get();
  for (CK_ULONG i = 0; i < count; ++i) {
    const uint8_t kind = in.Byte();
    CK_ATTRIBUTE& a = hostTemplate[i];
    a.type = (kind & 0x80) ? in.Word() : kTypes[kind % (sizeof(kTypes) / sizeof(kTypes[0]))];
    if (in.Byte() & 0x40) {
      a.pValue = nullptr;
      a.ulValueLen = in.Byte() & 1 ? in.Word() : in.Below(16);
    } else {
      size_t length = in.Below(2 * sizeof(CK_ULONG) + 2);
      std::vector<uint8_t> bytes = in.Bytes(length);
      if (length >= sizeof(CK_ULONG) && (kind & 0x20)) {  // a likely certificate type
        const CK_ULONG x509 = CKC_X_509;
        std::memcpy(bytes.data(), &x509, sizeof(x509));
      }
      values.push_back(std::make_unique<kcfuzz::ExactBytes>(bytes));
      a.pValue = values.back()->get();
      a.ulValueLen = static_cast<CK_ULONG>(length);
    }
  }
  // A null template with a count, now and then.
  CK_ULONG passedCount = count;
  if (count == 0 && (mode & 0x20)) passedCount = in.Below(4);
  const Template before = Read(hostTemplate, count);
  std::vector<uint8_t> arrayBefore(reinterpret_cast<uint8_t*>(hostTemplate),
                                   reinterpret_cast<uint8_t*>(hostTemplate) + count * sizeof(CK_ATTRIBUTE));

  std::optional<Template> received;
  const CK_ATTRIBUTE* receivedPointer = nullptr;
  kcfuzz::Handler() = [&](uint32_t id, const uintptr_t* args) -> CK_RV {
    switch (id) {
      case KCF_C_GetSessionInfo: {
        auto* info = reinterpret_cast<CK_SESSION_INFO*>(args[1]);
        *info = {};
        info->slotID = 1;
        info->state = loggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
        info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
        return CKR_OK;
      }
      case KCF_C_GetTokenInfo: {
        auto* info = reinterpret_cast<CK_TOKEN_INFO*>(args[1]);
        std::memset(info, ' ', sizeof(*info));
        info->flags = CKF_PROTECTED_AUTHENTICATION_PATH;
        return CKR_OK;
      }
      case KCF_C_GetAttributeValue: {
        auto* probe = reinterpret_cast<CK_ATTRIBUTE*>(args[2]);
        Check(args[3] == 1 && probe->type == CKA_TOKEN && probe->ulValueLen >= 1);
        *static_cast<CK_BBOOL*>(probe->pValue) = tokenObject ? CK_TRUE : CK_FALSE;
        return CKR_OK;
      }
      case KCF_C_CreateObject:
      case KCF_C_FindObjectsInit: {
        receivedPointer = reinterpret_cast<const CK_ATTRIBUTE*>(args[1]);
        received = Read(receivedPointer, static_cast<CK_ULONG>(args[2]));
        return CKR_OK;
      }
      case KCF_C_SetAttributeValue:
      case KCF_C_CopyObject: {
        receivedPointer = reinterpret_cast<const CK_ATTRIBUTE*>(args[2]);
        Check(args[3] == passedCount);
        received = Read(receivedPointer, passedCount == count ? count : 0);
        return CKR_OK;
      }
      default:
        return CKR_OK;
    }
  };

  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = CKR_OK;
  switch (entry) {
    case 0: rv = C_CreateObject(1, hostTemplate, passedCount, &object); break;
    case 1: rv = C_FindObjectsInit(1, hostTemplate, passedCount); break;
    case 2: rv = C_SetAttributeValue(1, 7, hostTemplate, passedCount); break;
    default: rv = C_CopyObject(1, 7, hostTemplate, passedCount, &object); break;
  }
  kcfuzz::Handler() = nullptr;

  // The host's memory is as it was.
  Check(Read(hostTemplate, count) == before);
  Check(arrayBefore.empty() || std::memcmp(arrayBefore.data(), hostTemplate, arrayBefore.size()) == 0);

  if (hostTemplate == nullptr && passedCount > 0 && entry < 2) {
    Check(rv == CKR_ARGUMENTS_BAD && !received);
    return 0;
  }
  Check(rv == CKR_OK && received.has_value());
  Template expected = before;
  bool passedThrough = true;
  if (entry == 0 && IsX509(before) && Flag(before, CKA_TOKEN, false) && Flag(before, CKA_PRIVATE, false)) {
    // The first CKA_PRIVATE (readable and true) points at the wrapper's own false byte.
    for (Attribute& a : expected) {
      if (a.type != CKA_PRIVATE) continue;
      a = {CKA_PRIVATE, 1, true, {CK_FALSE}};
      break;
    }
    passedThrough = false;
  } else if (entry == 1 && Flag(before, CKA_PRIVATE, true) && Flag(before, CKA_TOKEN, true) && IsX509(before) &&
             First(before, CKA_PRIVATE) != nullptr) {
    Template filtered;
    for (const Attribute& a : expected)
      if (a.type != CKA_PRIVATE) filtered.push_back(a);
    expected = filtered;
    passedThrough = false;
  }
  Check(*received == expected);
  if (passedThrough) Check(receivedPointer == hostTemplate);
  return 0;
}
