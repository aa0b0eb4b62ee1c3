// The wrapper's own function table, which C_GetFunctionList hands out.
#pragma once

#include "wrapper/pkcs11.h"

namespace kc {

extern CK_FUNCTION_LIST wrapperFunctionList;

}  // namespace kc
