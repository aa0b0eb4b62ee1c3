#include "policy/template_override.h"

namespace kc {

CTemplateOverride::CTemplateOverride(CK_ATTRIBUTE_TYPE type, bool flag) noexcept
    : type(type), bytes(value.SetLength(1)) {
  if (bytes != nullptr) bytes[0] = flag ? CK_TRUE : CK_FALSE;
}

bool CTemplateOverride::Apply(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const noexcept {
  if (bytes == nullptr || pTemplate == NULL_PTR) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& attribute = pTemplate[i];
    // An attribute with no room for the value is passed over, as a write into it would be.
    if (attribute.type != type || attribute.ulValueLen < value.Length()) continue;
    attribute.pValue = bytes;
    attribute.ulValueLen = static_cast<CK_ULONG>(value.Length());
    return true;
  }
  return false;
}

}  // namespace kc
