// Loading and unloading of the token module and the dialog module.
#pragma once

namespace kc {

// Loads both modules by bare file name and takes their function tables. True when the token
// module's table was obtained; the dialog module is optional. Call with apiLock held.
bool LoadModules();

// Unloads both modules, dialog module first, and forgets their tables. False, with nothing
// unloaded, while a thread stays inside the token module. Call with apiLock held.
bool UnloadModules();

}  // namespace kc
