// The operating-system half of the test harness, for Linux and for Windows.
#include "support/test_os.h"

#include <cerrno>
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
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kctest::os {

#if defined(_WIN32)

const char* const kWrapperFile = "kcwrap.dll";
const char* const kTokenModuleFile = "vbpcore1.dll";
const char* const kNoExportModuleFile = "vbpcore1_noexport.dll";
const char* const kNullTokenModuleFile = "kcnulltoken.dll";
const char* const kDialogModuleFile = "vbpdlg01.dll";

namespace {
thread_local DWORD t_lastError = 0;
}

std::filesystem::path ExecutablePath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::filesystem::path(std::string(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool ProcessAlive(long pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

bool SearchModulesIn(const std::filesystem::path& folder, char**, std::string* error) {
  // LoadLibraryA by bare name looks in the executable's folder, the system folders and the
  // current folder, then along PATH, which it reads at each call: the folder goes first on PATH.
  std::string path = folder.string();
  const std::string old = GetEnv("PATH");
  if (!old.empty()) path += ";" + old;
  if (!SetEnv("PATH", path)) {
    if (error != nullptr) *error = "cannot set PATH";
    return false;
  }
  return true;
}

void* OpenLibrary(const std::string& name, bool) {
  HMODULE module = LoadLibraryA(name.c_str());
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

std::string LastLoadError() {
  if (t_lastError == 0) return "no error";
  char* text = nullptr;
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
  const DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
  if (needed == 0) return {};
  std::vector<char> buffer(needed);
  const DWORD length = GetEnvironmentVariableA(name, buffer.data(), needed);
  return std::string(buffer.data(), length);
}

bool SetEnv(const char* name, const std::string& value) { return SetEnvironmentVariableA(name, value.c_str()) != 0; }

#else  // Linux

const char* const kWrapperFile = "libkcwrap.so";
const char* const kTokenModuleFile = "libvbpcore1.so";
const char* const kNoExportModuleFile = "libvbpcore1_noexport.so";
const char* const kNullTokenModuleFile = "libkcnulltoken.so";
const char* const kDialogModuleFile = "libvbpdlg01.so";

namespace {
thread_local std::string t_lastError;
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

long ProcessId() { return static_cast<long>(getpid()); }

bool ProcessAlive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool SearchModulesIn(const std::filesystem::path& folder, char** argv, std::string* error) {
  // The loader reads LD_LIBRARY_PATH once, at start; the folder's contents are searched at each
  // dlopen. So the process starts again with the variable set.
  std::string path = folder.string();
  const std::string old = GetEnv("LD_LIBRARY_PATH");
  if (!old.empty()) path += ":" + old;
  if (!SetEnv("LD_LIBRARY_PATH", path)) {
    if (error != nullptr) *error = std::string("setenv: ") + std::strerror(errno);
    return false;
  }
  execv("/proc/self/exe", argv);
  if (error != nullptr) *error = std::string("execv(/proc/self/exe): ") + std::strerror(errno);
  return false;
}

void* OpenLibrary(const std::string& name, bool global) {
  void* library = dlopen(name.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (library == nullptr) {
    const char* message = dlerror();
    t_lastError = message != nullptr ? message : "dlopen failed";
  }
  return library;
}

void* FindSymbol(void* library, const char* name) {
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

std::string LastLoadError() { return t_lastError.empty() ? "no error" : t_lastError; }

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool SetEnv(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }

#endif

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

void FreeGuardedPages(void* base, size_t) { VirtualFree(base, 0, MEM_RELEASE); }

namespace {

std::atomic<uint64_t>* heapCounter = nullptr;
void* (*runtimeMalloc)(size_t) = nullptr;
void* (*runtimeCalloc)(size_t, size_t) = nullptr;
void* (*runtimeRealloc)(void*, size_t) = nullptr;
void* (*runtimeAlignedMalloc)(size_t, size_t) = nullptr;

void* CountedMalloc(size_t size) {
  ++*heapCounter;
  return runtimeMalloc(size);
}
void* CountedCalloc(size_t count, size_t size) {
  ++*heapCounter;
  return runtimeCalloc(count, size);
}
void* CountedRealloc(void* block, size_t size) {
  ++*heapCounter;
  return runtimeRealloc(block, size);
}
void* CountedAlignedMalloc(size_t size, size_t alignment) {
  ++*heapCounter;
  return runtimeAlignedMalloc(size, alignment);
}

// Replaces one entry of an import address table, keeping what it held in *original.
template <typename Function>
void Redirect(IMAGE_THUNK_DATA* entry, Function* original, Function counted) {
  if (entry->u1.Function == reinterpret_cast<ULONG_PTR>(counted)) return;  // redirected before
  DWORD previous;
  VirtualProtect(&entry->u1.Function, sizeof(entry->u1.Function), PAGE_READWRITE, &previous);
  *original = reinterpret_cast<Function>(entry->u1.Function);
  entry->u1.Function = reinterpret_cast<ULONG_PTR>(counted);
  VirtualProtect(&entry->u1.Function, sizeof(entry->u1.Function), previous, &previous);
}

}  // namespace

bool CountHeapImportsOf(const std::string& libraryFile, std::atomic<uint64_t>* counter) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(libraryFile.c_str()));
  if (base == nullptr) return false;
  heapCounter = counter;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.Size == 0) return false;
  int redirected = 0;
  for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    if (library->OriginalFirstThunk == 0) continue;  // no names to go by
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
  return redirected > 0;
}
#else
void* AllocateGuardedPages(size_t* pageSize) {
  *pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* base = mmap(nullptr, 2 * *pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (mprotect(static_cast<char*>(base) + *pageSize, *pageSize, PROT_NONE) != 0) {
    munmap(base, 2 * *pageSize);
    return nullptr;
  }
  return base;
}

void FreeGuardedPages(void* base, size_t pageSize) { munmap(base, 2 * pageSize); }

bool CountHeapImportsOf(const std::string&, std::atomic<uint64_t>*) { return false; }
#endif

}  // namespace kctest::os
