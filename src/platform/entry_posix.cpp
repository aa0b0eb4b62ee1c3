// The library notifications on POSIX: attach runs from a constructor when the library is
// mapped. Detach is delivered from a destructor; the handler decides what it does.
#include "platform/os.h"

namespace {

// At process exit the C++ static destructors of every library run before any library
// destructor; when the library alone is unloaded, its library destructor runs before its C++
// static destructors. So this flag tells the detach of an ending process (reserved non-null, as
// on Windows) from an unload while the process goes on.
bool processEnding = false;
struct CProcessEndMarker {
  ~CProcessEndMarker() { processEnding = true; }
} processEndMarker;

__attribute__((constructor)) void LibraryMapped() { OnProcessAttach(nullptr, kc::os::kProcessAttach, nullptr); }

__attribute__((destructor)) void LibraryUnmapped() {
  static int ending;
  OnProcessAttach(nullptr, kc::os::kProcessDetach, processEnding ? &ending : nullptr);
}

}  // namespace
