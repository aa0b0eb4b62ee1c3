// Bounds on what the wrapper takes from the token module's answers. The token module is code the
// wrapper does not control: whatever it reports, what the wrapper does with it stays this small.
#pragma once

#include "wrapper/pkcs11.h"

namespace kc {

// The longest slot list the wrapper asks the token module for on its own behalf. More slots than
// any reader stack has; a longer list is taken as a fault of the module and not asked for, so an
// answer never costs more than this many slot ids of memory and this many calls per slot.
constexpr CK_ULONG kMaxSlotListLength = 4096;

}  // namespace kc
