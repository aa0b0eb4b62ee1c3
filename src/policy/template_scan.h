// Readers of a host's attribute template. Each looks only at the first attribute of the type
// it wants; a value too short to read (or with no buffer) counts as absent, so nothing outside
// the host's value bytes is ever read.
#pragma once

#include "wrapper/pkcs11.h"

namespace kc {

bool HasAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type);

// The first value byte of the first CKA_TOKEN, non-zero meaning true.
bool GetTokenFlag(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool defaultValue);

// The first value byte of the first CKA_PRIVATE, non-zero meaning true.
bool GetPrivateFlag(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool defaultValue);

// The value of the first CKA_CERTIFICATE_TYPE, one CK_ULONG read without assuming alignment.
CK_ULONG GetCertificateType(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ULONG defaultValue);

}  // namespace kc
