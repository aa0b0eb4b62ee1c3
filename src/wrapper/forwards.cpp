// The plain forwards, one for each KC_FORWARD row of the table, and C_SeedRandom.
#include "wrapper/entry.h"

using L = CK_FUNCTION_LIST;

// Takes the parentheses off an argument list of the table.
#define KC_ARGUMENTS(...) __VA_ARGS__

extern "C" {

#define KC_FUNCTION(name, params, args)
#define KC_FORWARD(name, params, args) \
  CK_RV name params { return kc::Forward(&L::name, KC_ARGUMENTS args); }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FORWARD
#undef KC_FUNCTION

// The one variant: the token module's answer is dropped, so a token that cannot take a seed
// is no failure the host sees.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return kc::WithTokenModule([&](CK_FUNCTION_LIST* token) {
    token->C_SeedRandom(hSession, pSeed, ulSeedLen);
    return CKR_OK;
  });
}

}  // extern "C"
