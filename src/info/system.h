// What kcwrap-info asks of the operating system, all of it through the platform layer that the
// wrapper itself is built on, so that the search it reports is the search the wrapper makes.
#pragma once

#include <string>

#include "info/report.h"

namespace kc::info {

// A library loaded by the program: its handle, or null and the loader's error.
struct LoadedLibrary {
  void* handle = nullptr;
  std::string error;
};

// The file name the platform gives a module named by its Windows name ("vbpcore1.dll" on
// Windows, "libvbpcore1.so" on Linux).
std::string ModuleFileName(const char* windowsFileName);

// Loads a library by its full path, as a host loads the wrapper.
LoadedLibrary LoadLibraryAt(const std::string& path);
void* LibrarySymbol(void* handle, const char* name);

// The path the wrapper would read as its host's in a process started from programPath.
std::string HostPathAsRead(const std::string& programPath);

// The program's own path and the current folder, UTF-8.
std::string ProgramPath();
std::string CurrentFolder();

// The LD_LIBRARY_PATH entry ("entry 2 \".\"") that makes the loader search the current folder;
// empty when none does, and always on Windows, where the current folder is never searched.
std::string CurrentFolderOnLibraryPath(const std::string& currentFolder);

// The sanitizer this program is built with ("address", "thread"), as SanitizerOf names it; empty
// for a plain build.
std::string OwnSanitizer();

// Windows: whether the current folder is the wrapper's own (searched as "beside the wrapper").
bool CurrentFolderIsWrappers(const std::string& currentFolder, const std::string& wrapperPath);

// Fills report.places and report.chosen with the wrapper's search for a module, as the loaded
// wrapper makes it in this process, from the files alone: nothing is loaded.
void SurveyModule(const char* windowsFileName, void* wrapper, ModuleReport& report);

// Loads the module by the wrapper's own search, as the wrapper loads it: the one load of the
// module in the process, which the wrapper's own load is handed again. Sets report.loaded,
// report.loadError and, on POSIX, report.loaderPath / report.loaderError.
void* LoadModuleAsTheWrapperDoes(const char* windowsFileName, void* wrapper, ModuleReport& report);

}  // namespace kc::info
