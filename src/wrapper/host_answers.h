// What the wrapper itself answers to every host, in one place, so that the wrapper and the
// programs that check it never differ: its library description, and the PIN lengths that it
// admits (what its C_GetTokenInfo reports, and the bound beyond which a host's PIN is not the
// token's PIN: a known host's longer PIN asks the user; a longer old PIN is never passed on).
#pragma once

#include "wrapper/pkcs11.h"

namespace kc {

constexpr char kLibraryDescription[] = "Kelvora Cryptoki Wrapper        ";
static_assert(sizeof(kLibraryDescription) - 1 == sizeof(CK_INFO::libraryDescription), "32 characters, blank-padded");

constexpr CK_ULONG kHostMinPinLen = 0;
constexpr CK_ULONG kHostMaxPinLen = 8;

}  // namespace kc
