// CTemplateOverride: a value the wrapper puts in place of one attribute of a template.
#pragma once

#include "support/secure_buffer.h"
#include "wrapper/pkcs11.h"

namespace kc {

// Holds the one-byte value of a boolean attribute. Apply points an attribute of a template at
// that byte instead of writing into the bytes the attribute pointed to: apply it to a copy of
// the host's template, and keep the override alive until the copy is no longer used.
class CTemplateOverride {
 public:
  // value holds one byte, 0x01 for true and 0x00 for false, unless it could not be allocated.
  CTemplateOverride(CK_ATTRIBUTE_TYPE type, bool flag) noexcept;
  CTemplateOverride(const CTemplateOverride&) = delete;
  CTemplateOverride& operator=(const CTemplateOverride&) = delete;

  // Whether the value was allocated; without it Apply changes nothing.
  bool IsReady() const noexcept { return bytes != nullptr; }

  // The first attribute of the override's type whose ulValueLen is at least the value's length
  // gets pValue = the override's bytes and ulValueLen = that length. True when one changed.
  bool Apply(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const noexcept;

 private:
  CK_ATTRIBUTE_TYPE type;
  CSecureBuffer value;
  char* bytes;  // value's contents; null when the allocation failed
};

}  // namespace kc
