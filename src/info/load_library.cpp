// Loading the wrapper by its full path, as a host does. The platform layer has no load by path
// yet (its search loads modules by name only), so this one call is made here.
#include "info/system.h"

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>
#else
#include <dlfcn.h>
#endif

namespace kc::info {

LoadedLibrary LoadLibraryAt(const std::string& path) {
  LoadedLibrary library;
#if defined(_WIN32)
  // A host that is given the wrapper's path loads it so: the wrapper's own imports are then
  // looked for beside it first.
  library.handle = LoadLibraryExW(std::filesystem::u8path(path).wstring().c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library.handle == nullptr) library.error = "the system could not load it (error " + std::to_string(GetLastError()) + ")";
#else
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    const char* error = dlerror();
    library.error = error != nullptr ? error : "the loader could not load it";
  }
#endif
  return library;
}

}  // namespace kc::info
