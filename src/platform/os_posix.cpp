// POSIX implementation of the operating-system layer.
#include "platform/os.h"

#include <dlfcn.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace kc::os {

// Each thread takes its tag from a counter once, at its first use of a lock. pthread_self() would
// not do: a new thread gets the value of one that has ended, also in the child of a fork, where
// a thread that held a lock in the parent is gone but still recorded as its holder.
// The variable is in the TLS model of a library loaded with dlopen, never initial-exec: that would
// need room in the static TLS that the system keeps spare for libraries loaded later, and a
// process that has used that reserve up could not load the library at all. With TLS descriptors
// (GCC, -mtls-dialect=gnu2, see CMakeLists.txt) the loader still places it in that reserve while
// there is room, and the access is a short call that returns the fixed offset; without them
// (Clang 14) it is a call to __tls_get_addr (the cost of each: bench/README.md).
std::atomic<uint64_t> lastThreadTag{0};
__thread uint64_t threadTag = 0;

uintptr_t CurrentThreadTag() {
  uint64_t tag = threadTag;
  if (__builtin_expect(tag == 0, 0)) {
    tag = lastThreadTag.fetch_add(1, std::memory_order_relaxed) + 1;
    threadTag = tag;
  }
  return static_cast<uintptr_t>(tag);
}

void SleepWhileSectionState(std::atomic<uint32_t>* state, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is one 32-bit word");
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(state), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeSectionSleeper(std::atomic<uint32_t>* state) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void SleepWhileWord(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeWordSleepers(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

ModuleHandle SearchModule(const char* windowsFileName, SearchMode mode, ModuleHandle, SearchVisitor visitor,
                          void* context) {
  // "name.dll" becomes "libname.so"; the name keeps no slash, so dlopen searches the
  // library path (LD_LIBRARY_PATH, the runpath, the system folders), which holds no current
  // folder unless the user put one there.
  std::string name(windowsFileName);
  const std::string suffix = ".dll";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
  }
  name = "lib" + name + ".so";
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so its C_ names and ours
  // never meet.
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (visitor != nullptr) {
    SearchStep step{SearchPlace::LoaderSearch, SearchFinding::Copy, 0, "", "", true, true, LoadOutcome::Loaded, 0, ""};
    std::string message;
    if (module != nullptr) {
      // The file the loader mapped, as it opened it.
      link_map* map = nullptr;
      if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) step.path = map->l_name;
    } else {
      const char* error = dlerror();
      message = error != nullptr ? error : "";
      step.message = message.c_str();
      // The loader names a file it found by its path; a message about the bare name itself
      // means that it found no copy it could open (one about another name: a copy whose own
      // dependency is missing).
      const std::string bare = name + ": ";
      const bool none = message.compare(0, bare.size(), bare) == 0;
      step.finding = none ? SearchFinding::Nothing : SearchFinding::Copy;
      step.chosen = !none;
      step.load = none ? LoadOutcome::NotTried : LoadOutcome::Failed;
    }
    if (mode == SearchMode::Survey && step.load == LoadOutcome::Loaded) step.load = LoadOutcome::NotTried;
    visitor(step, context);
  }
  if (mode == SearchMode::Survey && module != nullptr) {
    dlclose(module);
    module = nullptr;
  }
  return module;
}

ModuleHandle LoadModule(const char* windowsFileName) {
  return SearchModule(windowsFileName, SearchMode::Load, nullptr, nullptr, nullptr);
}

void* FindSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return dlsym(module, name);
}

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

ModuleHandle LoadLibraryAtPath(const char* path, char* message, size_t size) {
  if (size != 0) message[0] = '\0';
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && size != 0) {
    const char* error = dlerror();
    std::snprintf(message, size, "%s", error != nullptr ? error : "the loader could not load it");
  }
  return library;
}

void SleepMilliseconds(unsigned milliseconds) {
  KC_SCHEDULE_POINT(kSleep);
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

size_t ExecutablePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // The first 260 bytes, as on Windows the first MAX_PATH characters.
  ssize_t n = readlink("/proc/self/exe", buffer, size < 260 ? size : 260);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void DisableThreadNotifications(void*) {
  // A shared object receives no thread notifications.
}

}  // namespace kc::os
