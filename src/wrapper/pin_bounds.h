// The PIN lengths that the wrapper admits towards every host: what its C_GetTokenInfo reports,
// and the bound beyond which a host's PIN is not the token's PIN (a known host's longer PIN asks
// the user; a longer old PIN is never passed on). One place, so that the two never differ.
#pragma once

#include "wrapper/pkcs11.h"

namespace kc {

constexpr CK_ULONG kHostMinPinLen = 0;
constexpr CK_ULONG kHostMaxPinLen = 8;

}  // namespace kc
