// The operating-system half of the test harness, for Linux and for Windows.
#include "support/test_os.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KCTEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KCTEST_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(KCTEST_SANITIZER_ALLOCATOR)
// The sanitizer runtime's count of the bytes its allocator has handed out and not taken back.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#endif

namespace kctest::os {

#if defined(_WIN32)

// Gives the tests one set of operating-system services in two implementations, Windows first and
// Linux after it, of which the preprocessor keeps one. The loading calls leave their failure in a
// thread-local t_lastError that LastLoadError turns into text, and RunProgram borrows this
// process's own PATH while a child starts, then puts it back. A Linux build with the address
// sanitizer also replaces dlclose, to remember where unloaded libraries were. The last part
// supplies guarded pages and, on Windows, counts a library's heap requests through its import
// table.
const char* const kWrapperFile = "kcwrap.dll";
const char* const kTokenModuleFile = "vbpcore1.dll";
const char* const kNoExportModuleFile = "vbpcore1_noexport.dll";
const char* const kNullTokenModuleFile = "kcnulltoken.dll";
const char* const kDialogModuleFile = "vbpdlg01.dll";

namespace {
// Saved at the failing call, because later system calls may change GetLastError before
// LastLoadError is asked. One per thread, so that loads on several threads keep their errors
// apart.
thread_local DWORD t_lastError = 0;
}

namespace {

// UTF-8 and UTF-16, for the texts that the tests give and take as UTF-8.
std::wstring Wide(const std::string& text) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures. The length is passed explicitly, so no terminator is counted:
  // the two bytes of "é" give one unit.
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

}  // namespace

std::filesystem::path ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A path that does not fit is cut and its length reported as the buffer's size, so only a
    // smaller length is a whole path. Otherwise the buffer doubles, from 260 units to 520 and so
    // on.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

// ExitProcess would notify every library under the loader lock, which a hung thread may hold.
unsigned long NextThreadLocalSlot() {
  const DWORD slot = TlsAlloc();
  // The slot is freed at once, so the result is only a reading: another thread may take the slot
  // before the caller looks again. With no slot free, TLS_OUT_OF_INDEXES itself is returned.
  if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
  return slot;
}

std::vector<unsigned long> TakeEveryThreadLocalSlot() {
  std::vector<unsigned long> taken;
  // Until the caller gives slots back through GiveBackThreadLocalSlot, TlsAlloc fails for the
  // whole process, libraries included.
  for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
  return taken;
}

void GiveBackThreadLocalSlot(unsigned long slot) { TlsFree(slot); }

uint32_t SystemThreadId() { return GetCurrentThreadId(); }

uint64_t HeapBytesInUse() {
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
  heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
  uint64_t busy = 0;
  for (HANDLE heap : heaps) {
    if (!HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) busy += entry.cbData;
    }
    HeapUnlock(heap);
  }
  return busy;
}

bool ThreadIdsNeedASpaceOfTheirOwn() { return false; }

int RunInOwnThreadIdSpace(const std::vector<std::string>&, unsigned, std::string* refused) {
  if (refused != nullptr) *refused = "Windows has no PID namespaces";
  return -2;
}

bool GiveOutThreadIdNext(uint32_t) { return false; }

void EndProcessNow(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);  // the process ends while the call runs
}

bool ProcessAlive(long pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Being denied access proves that the process exists; other failures to open it count as gone.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle to it, so opening it is not
  // proof of life and the exit code decides. If the code cannot be read, the answer is alive.
  const bool alive = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

bool SearchModulesIn(const std::filesystem::path& folder, char**, std::string* error) {
  // The wrapper looks beside itself, in the executable's folder and the system folders, then
  // along PATH's absolute folders, which it reads at each load: the folder goes first on PATH.
  std::string path = folder.string();
  const std::string old = GetEnv("PATH");
  // The separator is added only when there is something after it. Folder C:\t with PATH C:\w gives
  // C:\t;C:\w.
  if (!old.empty()) path += ";" + old;
  if (!SetEnv("PATH", path)) {
    if (error != nullptr) *error = "cannot set PATH";
    return false;
  }
  return true;
}

void* OpenLibrary(const std::string& name, bool) {
  HMODULE module = LoadLibraryA(name.c_str());
  // A success resets the error to 0, so LastLoadError then says "no error" and not the text of an
  // older failure.
  t_lastError = module == nullptr ? GetLastError() : 0;
  return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* library, const char* name) {
  FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
  t_lastError = address == nullptr ? GetLastError() : 0;
  return reinterpret_cast<void*>(address);
}

bool CloseLibrary(void* library) {
  const bool closed = FreeLibrary(reinterpret_cast<HMODULE>(library)) != 0;
  t_lastError = closed ? 0 : GetLastError();
  return closed;
}

bool LibraryMapped(const std::string& fileName) {
  // GetModuleHandleA adds no reference, so asking does not keep the library loaded.
  return !fileName.empty() && GetModuleHandleA(fileName.c_str()) != nullptr;
}

std::string LastLoadError() {
  if (t_lastError == 0) return "no error";
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // `text`, hence the cast of a pointer to a pointer and the LocalFree below. Inserts are ignored
  // because no arguments are passed for them.
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, t_lastError, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = "error " + std::to_string(t_lastError);
  if (length != 0 && text != nullptr) message += ": " + std::string(text, length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

std::string GetEnv(const char* name) {
  const std::wstring wideName = Wide(name);
  const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  // An unset variable gives an empty string, so callers cannot tell it from an empty one.
  if (needed == 0) return {};
  std::vector<wchar_t> buffer(needed);
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), needed);
  // The measuring call counts the terminator and this one does not: for "abc" needed is 4 and
  // length is 3. A length that is not smaller means the value grew between the calls, and the
  // result is then empty.
  return Utf8(std::wstring(buffer.data(), length < needed ? length : 0));
}

bool SetEnv(const char* name, const std::string& value) {
  return SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str()) != 0;
}

int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& currentFolder, const std::string& path, unsigned limitSeconds,
               const std::filesystem::path& output) {
  // Each argument in quotes, which is enough for paths (none ends in a backslash). Wide calls,
  // so that folders of any name reach the child as they are.
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const std::string& argument : arguments) line += L" \"" + Wide(argument) + L"\"";
  // CreateProcessW may write into its command line, so it gets a writable, terminated copy.
  std::vector<wchar_t> commandLine(line.begin(), line.end());
  commandLine.push_back(L'\0');
  // The child takes this process's environment: PATH is its own only while it starts.
  const std::string ownPath = GetEnv("PATH");
  if (!SetEnv("PATH", path)) return -1;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  HANDLE outputFile = INVALID_HANDLE_VALUE;
  if (!output.empty()) {
    // The handle has to be inheritable, or the child could not write to it.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    outputFile = CreateFileW(output.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (outputFile == INVALID_HANDLE_VALUE) {
      // PATH was already changed for the child, so this early return has to restore it too.
      SetEnv("PATH", ownPath);
      return -1;
    }
    // This flag makes the child take all three standard handles from here, so input and error are
    // filled in with this process's own.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outputFile;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  // Handles are inherited only when output is redirected. PATH has to stay changed until this call
  // returns, because the child's environment is copied during it.
  const BOOL started = CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr,
                                      outputFile != INVALID_HANDLE_VALUE, 0, nullptr,
                                      currentFolder.wstring().c_str(), &startup, &process);
  SetEnv("PATH", ownPath);
  if (outputFile != INVALID_HANDLE_VALUE) CloseHandle(outputFile);
  if (!started) return -1;
  CloseHandle(process.hThread);
  DWORD code = 0;
  // Anything but a normal end within the limit kills the child. The second wait lets the kill
  // finish before returning, since TerminateProcess only starts it.
  if (WaitForSingleObject(process.hProcess, limitSeconds * 1000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    return -1;
  }
  const bool known = GetExitCodeProcess(process.hProcess, &code) != 0;
  CloseHandle(process.hProcess);
  // Codes with the top bit set turn negative here: an access violation, 0xC0000005, comes back as
  // -1073741819.
  return known ? static_cast<int>(code) : -1;
}

#else  // Linux

const char* const kWrapperFile = "libkcwrap.so";
const char* const kTokenModuleFile = "libvbpcore1.so";
const char* const kNoExportModuleFile = "libvbpcore1_noexport.so";
const char* const kNullTokenModuleFile = "libkcnulltoken.so";
const char* const kDialogModuleFile = "libvbpdlg01.so";

namespace {
// A copy of the message, because the text that dlerror returns may be overwritten by the next
// loader call on the thread.
thread_local std::string t_lastError;
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  // The error code overload answers with an empty path on failure instead of throwing.
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

long ProcessId() { return static_cast<long>(getpid()); }

void EndProcessNow(int code) { _exit(code); }

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// may not be signalled. An ended child that nobody has waited for still counts as alive.
bool ProcessAlive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool SearchModulesIn(const std::filesystem::path& folder, char** argv, std::string* error) {
  // The loader reads LD_LIBRARY_PATH once, at start; the folder's contents are searched at each
  // dlopen. So the process starts again with the variable set.
  std::string path = folder.string();
  const std::string old = GetEnv("LD_LIBRARY_PATH");
  // The loader reads an empty entry as the current folder, so no colon is added when the variable
  // was empty.
  if (!old.empty()) path += ":" + old;
  if (!SetEnv("LD_LIBRARY_PATH", path)) {
    if (error != nullptr) *error = std::string("setenv: ") + std::strerror(errno);
    return false;
  }
  // Does not return on success: main starts again with the same arguments. Nothing here checks
  // whether the folder is already in the variable, so the caller must not come back here on every
  // start.
  execv("/proc/self/exe", argv);
  if (error != nullptr) *error = std::string("execv(/proc/self/exe): ") + std::strerror(errno);
  return false;
}

namespace {
// A non-empty value marks a process as running inside such a namespace. RunInOwnThreadIdSpace sets
// it for its child and removes it from the parent, and ThreadIdsNeedASpaceOfTheirOwn reads it.
constexpr const char* kOwnThreadIdSpaceVariable = "KCTEST_OWN_THREAD_ID_SPACE";

// In the child just forked, before the PID namespace: a user namespace in which this user keeps
// its own IDs and gains the right to make the PID namespace and to choose its IDs.
bool EnterUserNamespace(uid_t uid, gid_t gid) {
  // The IDs come in as parameters because, from here until the maps are written, getuid and getgid
  // would answer with the unmapped overflow IDs.
  if (unshare(CLONE_NEWUSER) != 0) return false;
  auto write = [](const char* file, const std::string& text) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an ID map in one write only, so a short write is a failure and is not
    // continued.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
  };
  // The order matters: without privileges, gid_map can be written only after setgroups has been
  // denied. A map line holds the first ID inside, the first ID outside and a count, so "1000 1000
  // 1" keeps user 1000 as 1000.
  return write("/proc/self/setgroups", "deny") &&
         write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}
}  // namespace

uint32_t SystemThreadId() { return static_cast<uint32_t>(gettid()); }

uint64_t HeapBytesInUse() {
#if defined(KCTEST_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

bool ThreadIdsNeedASpaceOfTheirOwn() { return GetEnv(kOwnThreadIdSpaceVariable).empty(); }

int RunInOwnThreadIdSpace(const std::vector<std::string>& arguments, unsigned limitSeconds, std::string* refused) {
  std::vector<std::string> words{"/proc/self/exe"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must not be changed or destroyed before the
  // execv.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int report[2];
  // The pipe tells the parent how the namespace went: the child writes its errno when refused, and
  // closes its end without writing when the namespace is made.
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (refused != nullptr) *refused = std::string("pipe2: ") + std::strerror(errno);
    return -2;
  }
  // Set before the fork, so that the children call nothing but what is safe there.
  if (!SetEnv(kOwnThreadIdSpaceVariable, "1")) return -2;
  // These are read before the fork: the user namespace would hide the IDs, and the child needs the
  // parent's process ID to notice that the parent has died.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // The namespace holds the children of the process that makes it: the test runs in a
    // grandchild, the namespace's first process, and ends with this child.
    close(report[0]);
    // Tried directly first, which works for a privileged process. Only when that is refused is a
    // user namespace made, and the PID namespace tried again inside it.
    if (unshare(CLONE_NEWPID) != 0 && !(EnterUserNamespace(uid, gid) && unshare(CLONE_NEWPID) == 0)) {
      // Saved first, because the write below may change errno.
      const int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(126);
    }
    close(report[1]);  // the parent reads the end of the file: the namespace is made
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died before, this child
    // already has another parent, and the comparison catches that.
    if (getppid() != parent) _exit(125);
    const pid_t test = fork();
    if (test == 0) {
      // The setting survives the execv, so killing the middle process also kills the test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (test < 0) _exit(125);
    int status = 0;
    // A signal can interrupt the wait without the test having ended, so it is repeated.
    while (waitpid(test, &status, 0) < 0 && errno == EINTR) {
    }
    // The test's exit code is passed on unchanged; a test ended by a signal becomes 124.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 124);
  }
  // While the parent held a write end of its own, the read below would never see the end of the
  // file.
  close(report[1]);
  // Otherwise this process would take itself for one inside the namespace.
  unsetenv(kOwnThreadIdSpaceVariable);
  if (child < 0) {
    close(report[0]);
    if (refused != nullptr) *refused = std::string("fork: ") + std::strerror(errno);
    return -2;
  }
  int error = 0;
  // Blocks until the child has reported or closed its end. A whole int means refused, and zero
  // bytes mean that the namespace is made.
  const bool refusedByTheSystem = read(report[0], &error, sizeof error) == sizeof error;
  close(report[0]);
  int status = 0;
  // Counts the 10 ms sleeps and not the clock, so a limit of 2 seconds is 200 sleeps and lasts
  // slightly longer in practice.
  for (unsigned waited = 0;; waited += 10) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 || waited >= limitSeconds * 1000) {
      kill(child, SIGKILL);  // and with it the test, which dies with its parent
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  // Looked at only after the child has been waited for, so that a refusal leaves no zombie behind.
  if (refusedByTheSystem) {
    if (refused != nullptr) *refused = std::string("no PID namespace: ") + std::strerror(error);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool GiveOutThreadIdNext(uint32_t id) {
  // The kernel is given id - 1, and ID 1 belongs to the namespace's first process, so 2 is the
  // lowest that can be asked for.
  if (id < 2) return false;
  // The last ID given out in the caller's PID namespace; the next goes to the first free one above.
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // For the next thread to get 500, 499 is written. A thread or process started in the namespace
  // in between would take the number.
  const std::string last = std::to_string(id - 1);
  const bool written = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  close(fd);
  return written;
}

void* OpenLibrary(const std::string& name, bool global) {
  // RTLD_NOW resolves the functions during the load, so a missing one fails here and not at its
  // first call.
  void* library = dlopen(name.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (library == nullptr) {
    const char* message = dlerror();
    t_lastError = message != nullptr ? message : "dlopen failed";
  }
  return library;
}

void* FindSymbol(void* library, const char* name) {
  // Clears an older error, so that a message read after a null result belongs to this lookup. A
  // symbol whose value really is null leaves no message.
  dlerror();
  void* address = dlsym(library, name);
  if (address == nullptr) {
    const char* message = dlerror();
    t_lastError = message != nullptr ? message : "symbol is null";
  }
  return address;
}

bool CloseLibrary(void* library) {
  if (dlclose(library) == 0) return true;
  const char* message = dlerror();
  t_lastError = message != nullptr ? message : "dlclose failed";
  return false;
}

bool LibraryMapped(const std::string& fileName) {
  if (fileName.empty()) return false;
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  // The slash makes the whole file name match: "/libkcwrap.so" is not found at the end of
  // "/tmp/xlibkcwrap.so".
  const std::string wanted = "/" + fileName;
  const std::string deleted = " (deleted)";
  bool found = false;
  char line[4096];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // The kernel adds this mark to a mapped file that has been removed. It is cut off because the
    // comparison below looks at the end of the line.
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    found = path.size() >= wanted.size() && path.compare(path.size() - wanted.size(), wanted.size(), wanted) == 0;
  }
  std::fclose(maps);
  return found;
}

std::string LastLoadError() { return t_lastError.empty() ? "no error" : t_lastError; }

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool SetEnv(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }

int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& currentFolder, const std::string& path, unsigned limitSeconds,
               const std::filesystem::path& output) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Set before the fork, so that the child calls nothing but what is safe there.
  const std::string ownPath = GetEnv("PATH");
  if (!SetEnv("PATH", path)) return -1;
  // The descriptor closes on exec, but the copy that dup2 makes on 1 does not carry that flag, so
  // the child keeps only its standard output.
  const int outputFile = output.empty() ? -1 : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!output.empty() && outputFile < 0) {
    SetEnv("PATH", ownPath);
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    // execv does not search PATH, and it runs after chdir, so a relative program path is taken
    // from currentFolder. A failure of any step here reaches the caller as exit code 127.
    if ((outputFile < 0 || dup2(outputFile, 1) == 1) && chdir(currentFolder.c_str()) == 0) execv(argv[0], argv.data());
    _exit(127);
  }
  if (outputFile >= 0) close(outputFile);
  SetEnv("PATH", ownPath);
  if (child < 0) return -1;
  int status = 0;
  for (unsigned waited = 0;; waited += 10) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    // Killing is followed by a blocking wait, so the child is reaped before -1 is returned.
    if (ended < 0 || waited >= limitSeconds * 1000) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the new thread needs: the body, and whether its cancellation is held off until asked for.
struct CancellableThread::Start {
  std::function<void()> body;
  bool heldOff;
  // Atomic because Cancel sets it on the test's thread while the new thread polls it.
  std::atomic<bool> asked{false};
};

namespace {

void* RunCancellable(void* context) {
  auto* start = static_cast<CancellableThread::Start*>(context);
  if (start->heldOff) {
    // Cancellation stays disabled, so the polls here end nothing, until the test has asked.
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    while (!start->asked.load()) usleep(1000);
    // By now the request is pending, since Cancel makes it before setting the flag. Enabling does
    // not end the thread by itself; the body's next cancellation point does.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
  }
  start->body();
  return nullptr;
}

}  // namespace

CancellableThread::CancellableThread(std::function<void()> body, bool heldOff)
    : start(new Start{std::move(body), heldOff}) {
  pthread_t created;
  if (pthread_create(&created, nullptr, &RunCancellable, start) != 0) {
    std::fprintf(stderr, "pthread_create failed\n");
    EndProcessNow(3);
  }
  thread = static_cast<uintptr_t>(created);
}

CancellableThread::~CancellableThread() {
  // A thread still running would go on using `start` and the test's data, so the process ends
  // instead of freeing them.
  if (!joined) {
    std::fprintf(stderr, "a cancellable thread was left running\n");
    std::fflush(stderr);
    EndProcessNow(3);
  }
  delete start;
}

void CancellableThread::Cancel() {
  // The request comes before the flag. The other way round, a held-off thread could enable
  // cancellation and pass a cancellation point with nothing pending.
  pthread_cancel(static_cast<pthread_t>(thread));
  start->asked.store(true);
}

CancellableThread::End CancellableThread::Join(unsigned limitSeconds) {
  // pthread_timedjoin_np takes an absolute time on the realtime clock, not a duration, so the
  // limit is added to the current time.
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(limitSeconds);
  void* result = nullptr;
  // On a timeout `joined` stays false: Join may be called again, but destroying the object now
  // ends the process.
  if (pthread_timedjoin_np(static_cast<pthread_t>(thread), &result, &deadline) != 0) return End::Hung;
  joined = true;
  // RunCancellable returns null after its body, so PTHREAD_CANCELED can only come from a
  // cancellation.
  return result == PTHREAD_CANCELED ? End::Cancelled : End::Returned;
}

#endif

}  // namespace kctest::os

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KCTEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KCTEST_ADDRESS_SANITIZER 1
#endif

#if !defined(_WIN32) && defined(KCTEST_ADDRESS_SANITIZER)
// Under the address sanitizer: the tests unload the wrapper and the fake modules, and a report
// made later (a leak, found at exit) shows the frames of an unloaded library as bare addresses.
// Every dlclose of the process (the wrapper's own included: the executable exports this one)
// notes which libraries it unmapped and where they were, and each report ends with that list,
// so that a frame can be read with addr2line. The libraries stay unloaded, as the tests need.
#include <link.h>

namespace {

struct Mapping {
  // A fixed array, so noting a library needs no allocation; a longer path is cut.
  char path[256];
  uintptr_t base;        // where the file's addresses start
  uintptr_t start, end;  // the span of its loaded segments
};

constexpr size_t kMappingCapacity = 64;
Mapping g_mapped[kMappingCapacity];  // a snapshot, taken before each dlclose
size_t g_mappedCount = 0;
constexpr size_t kUnmappedCapacity = 512;
Mapping g_unmapped[kUnmappedCapacity];  // the latest ones, oldest overwritten
// Counts past the capacity and is reduced modulo 512 for the slot: the 513th entry overwrites slot
// 0.
size_t g_unmappedCount = 0;

// The libraries mapped now, with the span of their loaded segments.
size_t Snapshot(Mapping* out, size_t capacity) {
  struct Sink {
    Mapping* out;
    size_t capacity, count;
  } sink{out, capacity, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        Sink& s = *static_cast<Sink*>(data);
        // The main program is listed with an empty name and is skipped. Returning 0 continues the
        // iteration, also once the array is full.
        if (s.count == s.capacity || info->dlpi_name == nullptr || info->dlpi_name[0] == 0) return 0;
        Mapping& m = s.out[s.count++];
        std::snprintf(m.path, sizeof(m.path), "%s", info->dlpi_name);
        m.base = info->dlpi_addr;
        // Starts as an empty span, so that the first loaded segment sets both ends. Segments at
        // offsets 0 to 0x1000 and 0x2000 to 0x2800 give base to base + 0x2800, gaps included.
        m.start = UINTPTR_MAX;
        m.end = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          m.start = std::min<uintptr_t>(m.start, info->dlpi_addr + segment.p_vaddr);
          m.end = std::max<uintptr_t>(m.end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        return 0;
      },
      &sink);
  return sink.count;
}

// Guards both arrays and their counts across a whole dlclose, so that two threads' snapshots do
// not mix.
pthread_mutex_t g_unmapMutex = PTHREAD_MUTEX_INITIALIZER;

// The same library unloaded again from the same place is noted once.
bool Noted(const Mapping& m) {
  for (size_t i = 0; i < std::min(g_unmappedCount, kUnmappedCapacity); ++i) {
    const Mapping& n = g_unmapped[i];
    if (n.base == m.base && n.end == m.end && std::strcmp(n.path, m.path) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int dlclose(void* handle) {
  using Close = int (*)(void*);
  // RTLD_NEXT looks for the definition after this one in search order; a plain call would come
  // straight back here.
  static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
  pthread_mutex_lock(&g_unmapMutex);
  // Taken before the real call, because a library's path and addresses can no longer be asked for
  // once it is gone.
  g_mappedCount = Snapshot(g_mapped, kMappingCapacity);
  const int rv = real(handle);
  Mapping now[kMappingCapacity];
  const size_t nowCount = Snapshot(now, kMappingCapacity);
  for (size_t i = 0; i < g_mappedCount; ++i) {
    bool still = false;
    // A library still at its old start was only released by one reference, not unmapped, so it is
    // not noted.
    for (size_t j = 0; j < nowCount && !still; ++j) still = now[j].start == g_mapped[i].start;
    if (still || Noted(g_mapped[i])) continue;
    g_unmapped[g_unmappedCount++ % kUnmappedCapacity] = g_mapped[i];
  }
  pthread_mutex_unlock(&g_unmapMutex);
  return rv;
}

// The sanitizers' hook for the last line of every report.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  // This definition replaces the runtime's default hook, so the summary has to be printed here as
  // well.
  std::fprintf(stderr, "%s\n", summary);
  const size_t count = std::min(g_unmappedCount, kUnmappedCapacity);
  if (count == 0) return;
  std::fprintf(stderr, "Libraries unloaded before this report (a frame at ADDR in [start, end) is "
                       "addr2line -Cfie PATH ADDR-base):\n");
  for (size_t i = 0; i < count; ++i) {
    // Goes from the oldest kept entry to the newest. After 514 entries, count is 512 and the first
    // index is (514 - 512 + 0) % 512 = 2, as slots 0 and 1 hold the two newest.
    const Mapping& m = g_unmapped[(g_unmappedCount - count + i) % kUnmappedCapacity];
    std::fprintf(stderr, "  [0x%zx, 0x%zx) base 0x%zx %s\n", static_cast<size_t>(m.start), static_cast<size_t>(m.end),
                 static_cast<size_t>(m.base), m.path);
  }
}
#endif

namespace kctest::os {

#if defined(_WIN32)
void* AllocateGuardedPages(size_t* pageSize) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  *pageSize = system.dwPageSize;
  void* base = VirtualAlloc(nullptr, 2 * *pageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  DWORD previous;
  if (base != nullptr && !VirtualProtect(static_cast<char*>(base) + *pageSize, *pageSize, PAGE_NOACCESS, &previous)) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  return base;
}

// MEM_RELEASE frees the whole reservation and demands a size of 0, so the page size is not needed.
void FreeGuardedPages(void* base, size_t) { VirtualFree(base, 0, MEM_RELEASE); }

namespace {

bool (*heapAdmit)(uint64_t) = nullptr;
void* (*runtimeMalloc)(size_t) = nullptr;
void* (*runtimeCalloc)(size_t, size_t) = nullptr;
void* (*runtimeRealloc)(void*, size_t) = nullptr;
void* (*runtimeAlignedMalloc)(size_t, size_t) = nullptr;

void* CountedMalloc(size_t size) {
  if (!heapAdmit(size)) return nullptr;
  return runtimeMalloc(size);
}
void* CountedCalloc(size_t count, size_t size) {
  // A product too large for size_t is reported as UINT64_MAX, not as its wrapped value: with
  // 64-bit sizes, 2^62 items of 4 bytes would wrap to 0 and look like an empty request.
  const uint64_t bytes = (size != 0 && count > SIZE_MAX / size) ? UINT64_MAX : uint64_t{count} * size;
  if (!heapAdmit(bytes)) return nullptr;
  return runtimeCalloc(count, size);
}
void* CountedRealloc(void* block, size_t size) {
  // Admits the full new size, not the growth. A refusal leaves the old block valid, as a failed
  // realloc does.
  if (!heapAdmit(size)) return nullptr;
  return runtimeRealloc(block, size);
}
void* CountedAlignedMalloc(size_t size, size_t alignment) {
  if (!heapAdmit(size)) return nullptr;
  return runtimeAlignedMalloc(size, alignment);
}

// Replaces one entry of an import address table, keeping what it held in *original.
template <typename Function>
void Redirect(IMAGE_THUNK_DATA* entry, Function* original, Function counted) {
  // Without this check a second call would save the counting function as the original, and it
  // would then call itself without end.
  if (entry->u1.Function == reinterpret_cast<ULONG_PTR>(counted)) return;  // redirected before
  DWORD previous;
  // The loader may leave the import table read-only, so the entry is made writable for the change
  // and then given its old protection back.
  VirtualProtect(&entry->u1.Function, sizeof(entry->u1.Function), PAGE_READWRITE, &previous);
  *original = reinterpret_cast<Function>(entry->u1.Function);
  // Written after *original, so that a call arriving through the new entry finds the runtime's
  // function to pass on to.
  entry->u1.Function = reinterpret_cast<ULONG_PTR>(counted);
  VirtualProtect(&entry->u1.Function, sizeof(entry->u1.Function), previous, &previous);
}

}  // namespace

bool CountHeapImportsOf(const std::string& libraryFile, bool (*admit)(uint64_t size)) {
  // A module handle is the address of the loaded image, to which the offsets in its headers are
  // added.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(libraryFile.c_str()));
  if (base == nullptr) return false;
  // Set before any entry is redirected, since the library may allocate on another thread at once.
  heapAdmit = admit;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.Size == 0) return false;
  int redirected = 0;
  for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    if (library->OriginalFirstThunk == 0) continue;  // no names to go by
    // Two parallel tables: the loader has overwritten FirstThunk with addresses, while
    // OriginalFirstThunk still holds the names. The same index in both means the same function.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* entries = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++entries) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name = reinterpret_cast<const char*>(
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
      if (std::strcmp(name, "malloc") == 0) {
        Redirect(entries, &runtimeMalloc, CountedMalloc);
      } else if (std::strcmp(name, "calloc") == 0) {
        Redirect(entries, &runtimeCalloc, CountedCalloc);
      } else if (std::strcmp(name, "realloc") == 0) {
        Redirect(entries, &runtimeRealloc, CountedRealloc);
      } else if (std::strcmp(name, "_aligned_malloc") == 0) {
        Redirect(entries, &runtimeAlignedMalloc, CountedAlignedMalloc);
      } else {
        continue;
      }
      ++redirected;
    }
  }
  // Entries redirected by an earlier call are counted again, so a repeated call also answers true.
  return redirected > 0;
}
#else
void* AllocateGuardedPages(size_t* pageSize) {
  *pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* base = mmap(nullptr, 2 * *pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // If the guard cannot be set, both pages are given back, so the caller never gets a block
  // without one.
  if (mprotect(static_cast<char*>(base) + *pageSize, *pageSize, PROT_NONE) != 0) {
    munmap(base, 2 * *pageSize);
    return nullptr;
  }
  return base;
}

void FreeGuardedPages(void* base, size_t pageSize) { munmap(base, 2 * pageSize); }

bool CountHeapImportsOf(const std::string&, bool (*)(uint64_t)) { return false; }
#endif

}  // namespace kctest::os

#if KCTEST_THREAD_CANCELLATION
namespace kctest::os {
#if defined(KCTEST_ADDRESS_SANITIZER)
// The extern declaration in the header gives this constant external linkage; a const alone would
// be private to its source file.
const bool kAddressSanitizer = true;
#else
const bool kAddressSanitizer = false;
#endif
}  // namespace kctest::os
#endif
