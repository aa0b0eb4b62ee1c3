// The harness of the behaviour tests: where the built files are, the private module folder
// of each test process, and loading the wrapper exactly as a host does.
//
// Build tree:  lib/            the wrapper, alone (on Windows it looks for its modules there first)
//              modules/        the fake modules, their control library, the module-search host
//              hosts/<host>/   the test executables, one folder per kind of host
//              run/<pid>-<n>/  one private module folder per test process
// The wrapper looks for the token and dialog modules by name along the library search path
// (LD_LIBRARY_PATH on Linux, PATH on Windows); each test process's path starts with its private
// folder, which starts empty, so each test decides which modules exist, and when.
#pragma once

#include <filesystem>
#include <string>

#include "wrapper/pkcs11.h"

namespace kctest {

// ---- where things are ----
std::filesystem::path ExecutablePath();
std::filesystem::path BuildDir();          // <exe dir>/../..
std::filesystem::path WrapperPath();       // <build>/lib/libkcwrap.so | kcwrap.dll
std::filesystem::path BuiltModulesDir();   // <build>/modules
std::filesystem::path PrivateModuleDir();  // empty path before PrepareProcess made it

// ---- the kind of host ----
// A known host's executable path, lower-cased, contains "kvclient.exe" or "kelvoradm.exe".
bool IsKnownHostPath(const std::string& path);
bool RunningAsKnownHost();
// The folder the executable was built into: "unknown", "KVCLIENT.EXE", "kelvoradm.exe.d".
std::string HostFolderName();

// ---- process set-up, from main() before the tests run ----
// Creates this process's private module folder and puts it first on the library search path (on Linux by
// starting the process again, so the first call may not return). Does nothing when the
// process only lists its tests. Returns 0, or an exit code after printing why it failed.
int PrepareProcess(int argc, char** argv);

// ---- the private module folder ----
// Each Install copies the built file into the folder under the name the wrapper loads; a file
// already there is replaced. They throw std::runtime_error on failure.
void InstallTokenModule();
void InstallTokenModuleWithoutExport();  // the variant without C_GetFunctionList, as the token module
void InstallDialogModule();
void InstallModuleAs(const std::string& builtFile, const std::string& installedName);
// True when the file is absent afterwards. On Windows a loaded module's file cannot go.
bool RemoveTokenModule();
bool RemoveDialogModule();
bool RemoveInstalledModule(const std::string& installedName);
bool ModuleInstalled(const std::string& installedName);

// ---- the wrapper ----
enum class LoadMode { Local, Global };  // Global: RTLD_NOW | RTLD_GLOBAL (Linux only)
// Loads the built wrapper by its full path and returns its table from C_GetFunctionList.
// Loading again returns the same table (the system counts the loads). Throws std::runtime_error.
CK_FUNCTION_LIST* LoadWrapper(LoadMode mode = LoadMode::Local);
// An export of the loaded wrapper by name, or nullptr; LoadWrapper first.
void* WrapperSymbol(const char* name);
// Undoes every LoadWrapper of this process (dlclose / FreeLibrary as often as it was loaded),
// as a host that is done with the library; tables from LoadWrapper are invalid afterwards.
// Throws std::runtime_error when the system refuses.
void UnloadWrapper();
// Whether the wrapper's file is mapped in this process, asked of the system.
bool WrapperMapped();

}  // namespace kctest
