// The library notification on POSIX: attach runs from a constructor when the library is mapped.
// Nothing is delivered at the unmap: the library has nothing to do then.
#include "platform/os.h"

namespace {

__attribute__((constructor)) void LibraryMapped() { OnProcessAttach(nullptr, kc::os::kProcessAttach, nullptr); }

}  // namespace
