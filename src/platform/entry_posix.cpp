// The library notifications on POSIX: attach runs from a constructor when the library is
// mapped. Detach is delivered from a destructor; the handler decides what it does.
#include "platform/os.h"

namespace {

__attribute__((constructor)) void LibraryMapped() { OnProcessAttach(nullptr, kc::os::kProcessAttach, nullptr); }

__attribute__((destructor)) void LibraryUnmapped() { OnProcessAttach(nullptr, kc::os::kProcessDetach, nullptr); }

}  // namespace
