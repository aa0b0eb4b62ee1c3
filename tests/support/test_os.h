// The few operating-system services the test harness needs; test_os.cpp is the only file of
// the tests that knows which system it runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Whether a host can load a library into the global scope (dlopen RTLD_GLOBAL), where its
// names can bind to another library's: Linux only. For tests that exist only where it can.
#if defined(_WIN32)
#define KCTEST_GLOBAL_SCOPE_LOADS 0
#else
#define KCTEST_GLOBAL_SCOPE_LOADS 1
#endif

// Whether a host can cancel one of its threads inside a call (pthread_cancel), which ends the
// thread by unwinding it: Linux only. Windows has no such cancellation.
#if defined(_WIN32)
#define KCTEST_THREAD_CANCELLATION 0
#else
#define KCTEST_THREAD_CANCELLATION 1
#endif

namespace kctest::os {

// File names of the built libraries on this system.
extern const char* const kWrapperFile;          // libkcwrap.so / kcwrap.dll
extern const char* const kTokenModuleFile;      // libvbpcore1.so / vbpcore1.dll
extern const char* const kNoExportModuleFile;   // libvbpcore1_noexport.so / vbpcore1_noexport.dll
extern const char* const kNullTokenModuleFile;  // libkcnulltoken.so / kcnulltoken.dll
extern const char* const kDialogModuleFile;     // libvbpdlg01.so / vbpdlg01.dll

// The running executable, as the system reports it (/proc/self/exe, GetModuleFileNameW).
std::filesystem::path ExecutablePath();

long ProcessId();
// Ends this process at once with `code`, running nothing of its libraries (no exit handlers,
// no library notifications): what a watchdog does when the thread it watches hangs.
[[noreturn]] void EndProcessNow(int code);
// Whether a process of this id exists; true when that cannot be told.
bool ProcessAlive(long pid);

// Puts `folder` first on this process's library search path (LD_LIBRARY_PATH, PATH), where the
// wrapper's later loads look after the folders that come before that path. On Linux this re-executes the process with LD_LIBRARY_PATH set (the
// loader reads it only at start) and returns only on failure; `argv` is the one given to main.
// Returns false, with a message in *error, when it cannot.
bool SearchModulesIn(const std::filesystem::path& folder, char** argv, std::string* error);

// Loading as a host does: dlopen(RTLD_NOW [| RTLD_GLOBAL]) / LoadLibraryA. `name` is a full
// path or a bare file name. `global` has no meaning on Windows.
void* OpenLibrary(const std::string& name, bool global);
void* FindSymbol(void* library, const char* name);
bool CloseLibrary(void* library);
// Whether a library of this file name ("libvbpcore1.so", "vbpcore1.dll") is mapped in the
// process right now, asked of the system (/proc/self/maps, GetModuleHandleA); a file removed
// while mapped still counts.
bool LibraryMapped(const std::string& fileName);
// The system's message for the last failed call above.
std::string LastLoadError();

// Starts `program` with `arguments` in `currentFolder`, with PATH set to `path` and the rest of
// this process's environment (texts in UTF-8), and waits for it to end. Returns its exit code, or -1 when it could
// not start or did not end within `limitSeconds` (it is killed then: a bound against a hang).
// Its standard output goes to the file `output` when one is named.
int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& currentFolder, const std::string& path, unsigned limitSeconds,
               const std::filesystem::path& output = {});

// Environment access that works the same on both systems: names and values in UTF-8.
std::string GetEnv(const char* name);
bool SetEnv(const char* name, const std::string& value);

// Two pages of memory: the first readable and writable, the second inaccessible, so that a
// read past the end of the first crashes. Null on failure.
void* AllocateGuardedPages(size_t* pageSize);
void FreeGuardedPages(void* base, size_t pageSize);

// Windows only: points the loaded library's imports of the C runtime's heap functions (malloc,
// calloc, realloc, _aligned_malloc) at functions that first call admit with the request's size
// in bytes, answer null when it returns false and call the runtime's otherwise.
// False when the library is not loaded or imports none of them. Linux has no need of it.
bool CountHeapImportsOf(const std::string& libraryFile, bool (*admit)(uint64_t size));

// Bytes of the process's heap in use now, by every library (Linux: the C library's or the
// sanitizer's allocator; Windows: the busy blocks of every heap of the process).
uint64_t HeapBytesInUse();

// ---- system thread IDs given out again ----
// The ID the system gives the calling thread (gettid, GetCurrentThreadId).
uint32_t SystemThreadId();
// Windows gives the ID of an ended thread to a new one after a few hundred threads. Linux hands
// IDs out in rising order and comes back to low ones only past pid_max (tens of thousands to
// millions of threads), so there a test that needs IDs given out again runs in a PID namespace
// of its own, where it may choose the ID of the next thread.
// True on Linux outside such a namespace: run the test in one (RunInOwnThreadIdSpace).
bool ThreadIdsNeedASpaceOfTheirOwn();
// Runs this test executable again with `arguments` (a --gtest_filter) in a PID namespace of its
// own (in a user namespace of its own too when this process may not make one alone), waits for
// it and returns its exit code, or -1 when it did not end within `limitSeconds`. -2 with a
// reason in *refused when the system makes no such namespace.
int RunInOwnThreadIdSpace(const std::vector<std::string>& arguments, unsigned limitSeconds, std::string* refused);
// In such a namespace: the next thread started gets `id`, unless a thread still has it. False
// where the system chooses for itself (Windows) or refuses.
bool GiveOutThreadIdNext(uint32_t id);

#if KCTEST_THREAD_CANCELLATION
// A host thread that the test may cancel, as a host cancels a thread of its own: the thread
// ends at its next cancellation point (a sleep, a condition wait), unwound through every frame.
class CancellableThread {
 public:
  // Runs body on a new thread. With heldOff, cancellation waits until the test has asked for it:
  // the body's first cancellation point after that ends the thread.
  CancellableThread(std::function<void()> body, bool heldOff);
  ~CancellableThread();  // ends the process when the thread was never joined (a hung test)
  CancellableThread(const CancellableThread&) = delete;
  CancellableThread& operator=(const CancellableThread&) = delete;

  // Asks for the thread's cancellation (pthread_cancel); it takes effect at the thread's next
  // cancellation point.
  void Cancel();

  enum class End { Cancelled, Returned, Hung };
  // Waits for the thread to end, at most limitSeconds (a bound against a hang): Cancelled when
  // it ended cancelled (PTHREAD_CANCELED), Returned when its body returned.
  End Join(unsigned limitSeconds);

  struct Start;  // what the new thread is given

 private:
  Start* start;
  uintptr_t thread = 0;
  bool joined = false;
};

// Whether the address sanitizer is built in. Its runtime cannot follow a cancelled thread's
// unwinding: the frames that the unwinding leaves keep their poison, and the runtime reports its
// own use of that stack at the next rethrow. Cancellation is not tried in such a build.
extern const bool kAddressSanitizer;
#endif

#if defined(_WIN32)
// The index that the system would give the next thread-local storage slot (TlsAlloc gives the
// lowest free one), so that a test can see slots left taken behind it.
unsigned long NextThreadLocalSlot();
// Takes thread-local storage slots until the system gives no more; returns them in the order taken.
std::vector<unsigned long> TakeEveryThreadLocalSlot();
void GiveBackThreadLocalSlot(unsigned long slot);
#endif

}  // namespace kctest::os
