// POSIX implementation of the operating-system layer.
#include "platform/os.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace kc::os {

uintptr_t CurrentThreadTag() { return static_cast<uintptr_t>(pthread_self()); }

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

ModuleHandle LoadModule(const char* windowsFileName) {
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
  return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return dlsym(module, name);
}

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

void SleepMilliseconds(unsigned milliseconds) {
  KC_SCHEDULE_POINT(kSleep);
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

size_t ExecutablePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  ssize_t n = readlink("/proc/self/exe", buffer, size);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void DisableThreadNotifications(void*) {
  // A shared object receives no thread notifications.
}

}  // namespace kc::os
