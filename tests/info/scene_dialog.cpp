// A dialog module whose table leaves DLG_PromptPin empty: it loads and gives its table, but
// cannot ask for a PIN.
#include <cstdint>

#include "auth/dialog_module.h"

namespace {

uint32_t ShowPinLocked(const char*) { return DLG_OK; }

DLG_FUNCTION_LIST table = {nullptr, nullptr, ShowPinLocked};

}  // namespace

extern "C" {

#if defined(_WIN32)
__declspec(dllexport)
#endif
DLG_FUNCTION_LIST* DLG_GetFunctionList(void) { return &table; }

}  // extern "C"
