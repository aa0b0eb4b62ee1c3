// Windows implementation of the operating-system layer.
#include "platform/os.h"

#include <windows.h>
#include <intrin.h>

#include <cstring>
#include <memory>
#include <new>

namespace kc::os {
namespace {

// ---- finding a module ----
// A module is named by its full path, never by a bare name: the system's search for a bare name
// includes the current folder, where anyone who can write there could plant a module. Each
// path is built in a buffer of MAX_PATH characters; a folder whose path would not fit is passed
// over, never cut, since a cut path names another file.

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Writes folder, a separator and name into path (MAX_PATH characters); false when it would not fit.
bool JoinPath(const char* folder, size_t folderLength, const char* name, char* path) {
  if (folderLength == 0) return false;
  const bool separated = IsSeparator(folder[folderLength - 1]);
  const size_t nameLength = std::strlen(name);
  if (folderLength + (separated ? 0 : 1) + nameLength >= MAX_PATH) return false;
  std::memcpy(path, folder, folderLength);
  size_t end = folderLength;
  if (!separated) path[end++] = '\\';
  std::memcpy(path + end, name, nameLength + 1);
  return true;
}

// Looks for the module in one folder. True when the folder holds it; *module is then the result
// of loading that copy, null when it failed to load, which ends the search.
bool LoadFromFolder(const char* folder, size_t folderLength, const char* name, HMODULE* module) {
  char path[MAX_PATH];
  if (!JoinPath(folder, folderLength, name, path)) return false;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // The module's own imports are then looked for beside it first.
  *module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return true;
}

// The folder of a loaded file, with its last separator; 0 when its path cannot be read whole.
size_t FolderOf(HMODULE file, char* folder) {
  const DWORD length = GetModuleFileNameA(file, folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0;
  size_t end = length;
  while (end > 0 && !IsSeparator(folder[end - 1])) --end;
  return end;
}

// The folders searched before PATH, in order. Each writes a folder into a buffer of MAX_PATH
// characters and returns its length, 0 for none.
size_t WrapperFolder(char* folder) {
  // This library, found from an address inside it (a null handle would name the executable).
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&WrapperFolder), &self) ||
      self == nullptr) {
    return 0;
  }
  return FolderOf(self, folder);
}

size_t HostFolder(char* folder) { return FolderOf(nullptr, folder); }

size_t SystemFolder(char* folder) {
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  return length < MAX_PATH ? length : 0;
}

size_t WindowsFolder(char* folder) {
  const UINT length = GetWindowsDirectoryA(folder, MAX_PATH);
  return length < MAX_PATH ? length : 0;
}

// A drive letter with its root ("C:\x") or a UNC path ("\\server\share"). Anything else, the
// drive-relative "C:x" included, names a folder through the current folder.
bool IsAbsoluteFolder(const char* folder, size_t length) {
  if (length < 3) return false;
  const bool letter = (folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z');
  if (letter && folder[1] == ':' && IsSeparator(folder[2])) return true;
  return IsSeparator(folder[0]) && IsSeparator(folder[1]);
}

// The absolute folders on PATH, in order; a quoted entry names the folder within its quotes.
bool LoadFromPath(const char* name, HMODULE* module) {
  const DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
  if (size == 0) return false;
  std::unique_ptr<char[]> value(new (std::nothrow) char[size]);
  if (value == nullptr) return false;
  const DWORD length = GetEnvironmentVariableA("PATH", value.get(), size);
  if (length == 0 || length >= size) return false;  // PATH grew meanwhile: not searched this time
  const char* entry = value.get();
  for (;;) {
    const char* end = std::strchr(entry, ';');
    if (end == nullptr) end = entry + std::strlen(entry);
    const char* folder = entry;
    size_t folderLength = static_cast<size_t>(end - entry);
    if (folderLength >= 2 && folder[0] == '"' && folder[folderLength - 1] == '"') {
      ++folder;
      folderLength -= 2;
    }
    if (IsAbsoluteFolder(folder, folderLength) && LoadFromFolder(folder, folderLength, name, module)) return true;
    if (*end == '\0') return false;
    entry = end + 1;
  }
}

}  // namespace

// Each thread takes its tag from a counter once, at its first use of a lock, and keeps it in a
// TLS slot of the library. A thread ID would not do: Windows hands the ID of an ended thread to a
// new one, which would then enter a lock still recorded as held by the one that ended.
// The slot is read straight from the thread's TEB (TlsSlots, 64 pointers at gs:0x1480), one load
// and no call; mingw's thread_local goes through emulated TLS (a call and a lookup each time),
// and TlsGetValue is a call that also clears the thread's last error. Slots past the first 64
// live elsewhere: those are read with TlsGetValue.
namespace {
constexpr DWORD kNoSlot = TLS_OUT_OF_INDEXES;
constexpr DWORD kTebSlots = 64;
std::atomic<DWORD> tagSlot{kNoSlot};
std::atomic<uint64_t> lastThreadTag{0};

DWORD TagSlot() {
  DWORD slot = tagSlot.load(std::memory_order_acquire);
  if (slot != kNoSlot) return slot;
  const DWORD made = TlsAlloc();
  if (made == kNoSlot) return kNoSlot;
  if (!tagSlot.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) {
    TlsFree(made);  // another thread made one first
    return slot;
  }
  return made;
}

uintptr_t NewThreadTag(DWORD slot) {
  const uint64_t tag = lastThreadTag.fetch_add(1, std::memory_order_relaxed) + 1;
  if (slot != kNoSlot) TlsSetValue(slot, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(tag)));
  return static_cast<uintptr_t>(tag);
}
}  // namespace

uintptr_t CurrentThreadTag() {
  const DWORD slot = tagSlot.load(std::memory_order_relaxed);
  if (__builtin_expect(slot < kTebSlots, 1)) {
    const uintptr_t tag = __readgsqword(0x1480 + 8 * slot);
    if (__builtin_expect(tag != 0, 1)) return tag;
    return NewThreadTag(slot);
  }
  const DWORD made = TagSlot();
  if (made == kNoSlot) {
    // No TLS slot at all (the process used up every one): the thread ID, unique among the living
    // threads and apart from every counted tag.
    return (uintptr_t{1} << 63) | GetCurrentThreadId();
  }
  const DWORD lastError = GetLastError();
  const uintptr_t tag = reinterpret_cast<uintptr_t>(TlsGetValue(made));
  SetLastError(lastError);
  return tag != 0 ? tag : NewThreadTag(made);
}

void ReleaseThreadTags() {
  const DWORD slot = tagSlot.exchange(kNoSlot, std::memory_order_acq_rel);
  if (slot != kNoSlot) TlsFree(slot);
}

void SleepWhileSectionState(std::atomic<uint32_t>* state, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the address holds one 32-bit word");
  WaitOnAddress(reinterpret_cast<volatile VOID*>(state), &value, sizeof(value), INFINITE);
}

void WakeSectionSleeper(std::atomic<uint32_t>* state) { WakeByAddressSingle(reinterpret_cast<PVOID>(state)); }

EventHandle CreateManualResetEvent(bool signalled) {
  return CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
}

void SetEvent(EventHandle event) { ::SetEvent(event); }

void ResetEvent(EventHandle event) { ::ResetEvent(event); }

bool WaitForEvent(EventHandle event) { return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0; }

ModuleHandle LoadModule(const char* windowsFileName) {
  // The folder a package installs the three libraries in, the host's, the system's, then PATH.
  constexpr size_t (*kFolders[])(char*) = {WrapperFolder, HostFolder, SystemFolder, WindowsFolder};
  HMODULE module = nullptr;
  for (size_t (*folderOf)(char*) : kFolders) {
    char folder[MAX_PATH];
    const size_t length = folderOf(folder);
    if (LoadFromFolder(folder, length, windowsFileName, &module)) return module;
  }
  LoadFromPath(windowsFileName, &module);
  return module;
}

void* FindSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

size_t ExecutablePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  return GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
}

void DisableThreadNotifications(void* libraryHandle) {
  DisableThreadLibraryCalls(static_cast<HMODULE>(libraryHandle));
}

}  // namespace kc::os
