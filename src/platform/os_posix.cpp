// POSIX implementation of the operating-system layer.
#include "platform/os.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kc::os {
namespace {

// A manual-reset event. A set releases every thread waiting at that moment, even one that is
// woken only after a reset that followed: each set starts a new generation, and a waiting thread
// leaves once the generation it started in has ended.
struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  bool signalled;
  uint64_t generation;
};

// The events live in static storage, never freed and never on the heap: a handle stays valid
// while the library is mapped, and nothing is left behind when it is unmapped. Each mapping of
// the library has storage of its own and makes one event at attach.
constexpr size_t kEventCapacity = 4;
Event events[kEventCapacity];
size_t eventsMade = 0;
pthread_mutex_t eventsMutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

// Each thread takes its tag from a counter once, at its first use of a lock. pthread_self() would
// not do: a new thread gets the value of one that has ended, also in the child of a fork, where
// a thread that held a lock in the parent is gone but still recorded as its holder.
// Initial-exec TLS is one load at a fixed offset from the thread pointer, no call; the library
// needs 8 bytes of the static TLS that the system keeps spare for libraries loaded later.
std::atomic<uint64_t> lastThreadTag{0};
__thread uint64_t threadTag __attribute__((tls_model("initial-exec"))) = 0;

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

EventHandle CreateManualResetEvent(bool signalled) {
  pthread_mutex_lock(&eventsMutex);
  Event* event = eventsMade < kEventCapacity ? &events[eventsMade++] : nullptr;
  pthread_mutex_unlock(&eventsMutex);
  if (event == nullptr) return nullptr;
  pthread_mutex_init(&event->mutex, nullptr);
  pthread_cond_init(&event->changed, nullptr);
  event->signalled = signalled;
  event->generation = 0;
  return event;
}

void SetEvent(EventHandle handle) {
  Event* event = static_cast<Event*>(handle);
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = true;
  ++event->generation;
  pthread_cond_broadcast(&event->changed);
  pthread_mutex_unlock(&event->mutex);
}

void ResetEvent(EventHandle handle) {
  Event* event = static_cast<Event*>(handle);
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
}

bool WaitForEvent(EventHandle handle) {
  Event* event = static_cast<Event*>(handle);
  if (event == nullptr) return false;
  pthread_mutex_lock(&event->mutex);
  const uint64_t started = event->generation;
  while (!event->signalled && event->generation == started) pthread_cond_wait(&event->changed, &event->mutex);
  pthread_mutex_unlock(&event->mutex);
  return true;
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
