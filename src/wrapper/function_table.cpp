// The wrapper's own function table, version 2.01, in table order.
#include "wrapper/function_table.h"

namespace kc {

CK_FUNCTION_LIST wrapperFunctionList = {
    {2, 1},
#define KC_FUNCTION(name, params, args) name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
};

}  // namespace kc
