// Loading, unloading and the wrapper's own initialisation of the token module and the dialog
// module.
#pragma once

#include "wrapper/pkcs11.h"

namespace kc {

// Loads both modules by bare file name and takes their function tables. True when the token
// module gave a table with C_Initialize in it (entries it left NULL answer
// CKR_FUNCTION_NOT_SUPPORTED); the dialog module is optional. When the token module cannot be
// had, the slot-event waits end and their records go. False, with nothing changed, when called
// from inside a module on this thread while a load is in progress. Call with apiLock held.
bool LoadModules();

// Finalises the token module if it is initialised (which also ends a slot-event wait inside it),
// then unloads both modules, dialog module first, and forgets their tables. False, with nothing
// unloaded, while a call of the wrapper is inside one of them: the slot-event waiter that would
// not leave, or an outer call on this very thread (a module's PIN prompt or driver window that
// lets the host call in again). Call with apiLock held.
bool UnloadModules();

// C_Initialize of the token module made by the wrapper itself (after a reload, after releasing
// a waiter), not with the host's arguments. Call with apiLock held.
CK_RV InitializeTokenForWrapper(CK_FUNCTION_LIST* token);

}  // namespace kc
