// Windows implementation of the operating-system layer.
#include "platform/os.h"

#include <windows.h>
#include <intrin.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace kc::os {
namespace {

// ---- finding a module ----
// A module is named by its full path, never by a bare name: the system's search for a bare name
// includes the current folder, where anyone who can write there could plant a module. The
// folders are read and the module loaded with the UTF-16 calls, so that a folder of any name is
// found (the ANSI calls turn letters outside the ANSI code page into '?'). Each path is built in
// a buffer of MAX_PATH characters; a folder whose path would not fit is passed over, never cut,
// since a cut path names another file.

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Writes folder, a separator and name into path (MAX_PATH characters); false when it would not fit.
// A folder written with forward slashes (a PATH entry "C:/tokens") is joined with backslashes,
// the only separator that LoadLibraryEx documents for a full path.
bool JoinPath(const wchar_t* folder, size_t folderLength, const wchar_t* name, size_t nameLength, wchar_t* path) {
  const bool separated = IsSeparator(folder[folderLength - 1]);
  if (folderLength + (separated ? 0 : 1) + nameLength >= MAX_PATH) return false;
  for (size_t i = 0; i < folderLength; ++i) path[i] = folder[i] == L'/' ? L'\\' : folder[i];
  size_t end = folderLength;
  if (!separated) path[end++] = L'\\';
  std::memcpy(path + end, name, nameLength * sizeof(wchar_t));
  path[end + nameLength] = L'\0';
  return true;
}

// A drive letter with its root ("C:\x") or a UNC path ("\\server\share"). Anything else, the
// drive-relative "C:x" included, names a folder through the current folder.
bool IsAbsoluteFolder(const wchar_t* folder, size_t length) {
  if (length < 3) return false;
  const bool letter = (folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z');
  if (letter && folder[1] == L':' && IsSeparator(folder[2])) return true;
  return IsSeparator(folder[0]) && IsSeparator(folder[1]);
}

// UTF-8 text of a UTF-16 name, for a visitor only (the search itself never converts). An
// unpaired surrogate, which a Windows name may hold, becomes U+FFFD and the text is not exact.
class Utf8Text {
 public:
  Utf8Text(const wchar_t* text, size_t length) {
    if (length == 0) return;
    const int units = static_cast<int>(length);
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
    DWORD flags = WC_ERR_INVALID_CHARS;
    if (bytes == 0) {
      exact_ = false;
      flags = 0;
      bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
      if (bytes == 0) return;
    }
    data_.reset(new (std::nothrow) char[static_cast<size_t>(bytes) + 1]);
    if (data_ == nullptr) {
      exact_ = false;
      return;
    }
    bytes = WideCharToMultiByte(CP_UTF8, flags, text, units, data_.get(), bytes, nullptr, nullptr);
    data_[static_cast<size_t>(bytes)] = '\0';
  }
  const char* Text() const { return data_ != nullptr ? data_.get() : ""; }
  bool Exact() const { return exact_; }

 private:
  std::unique_ptr<char[]> data_;
  bool exact_ = true;
};

// One run of the search: the module's name, what to do with a copy, and whom to tell.
class Search {
 public:
  Search(const wchar_t* name, size_t nameLength, SearchMode mode, SearchVisitor visitor, void* context)
      : name_(name), nameLength_(nameLength), mode_(mode), visitor_(visitor), context_(context) {}

  // Tells the visitor of a place that holds no copy or was passed over.
  void Pass(SearchPlace place, unsigned entry, SearchFinding finding, const wchar_t* folder, size_t length,
            DWORD error = 0) const {
    if (visitor_ == nullptr) return;
    const Utf8Text folderText(folder, length);
    SearchStep step{place, finding, entry, folderText.Text(), "", folderText.Exact(), false,
                    LoadOutcome::NotTried, error, ""};
    visitor_(step, context_);
  }

  // Looks for the module in one folder. True when the search ends there: in Load mode at the
  // first copy, whether or not it loads (Loaded() tells).
  bool Look(SearchPlace place, unsigned entry, const wchar_t* folder, size_t length) {
    if (length == 0) {
      Pass(place, entry, SearchFinding::NoFolder, folder, 0);
      return false;
    }
    wchar_t path[MAX_PATH];
    if (!JoinPath(folder, length, name_, nameLength_, path)) {
      Pass(place, entry, SearchFinding::TooLong, folder, length);
      return false;
    }
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      Pass(place, entry, absent ? SearchFinding::Nothing : SearchFinding::Unreadable, folder, length,
           absent ? 0 : error);
      return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      Pass(place, entry, SearchFinding::Nothing, folder, length);
      return false;
    }
    // The current folder is only shown, never searched: its copy is never chosen.
    const bool chosen = place != SearchPlace::CurrentFolder && !copyFound_;
    copyFound_ = copyFound_ || chosen;
    LoadOutcome outcome = LoadOutcome::NotTried;
    DWORD error = 0;
    if (mode_ == SearchMode::Load) {
      // The module's own imports are then looked for beside it first.
      module_ = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      outcome = module_ != nullptr ? LoadOutcome::Loaded : LoadOutcome::Failed;
      if (module_ == nullptr) error = GetLastError();
    }
    if (visitor_ != nullptr) {
      const Utf8Text folderText(folder, length);
      const Utf8Text pathText(path, std::wcslen(path));
      SearchStep step{place,          SearchFinding::Copy, entry,   folderText.Text(),
                      pathText.Text(), folderText.Exact() && pathText.Exact(), chosen, outcome, error, ""};
      visitor_(step, context_);
    }
    return mode_ == SearchMode::Load;
  }

  // The PATH entries in order; a quoted entry names the folder within its quotes. True when the
  // search ended on PATH.
  bool LookAlongPath() {
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return false;
    std::unique_ptr<wchar_t[]> value(new (std::nothrow) wchar_t[size]);
    if (value == nullptr) {
      Pass(SearchPlace::PathEntry, 0, SearchFinding::NoFolder, nullptr, 0, ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    const DWORD length = GetEnvironmentVariableW(L"PATH", value.get(), size);
    if (length == 0 || length >= size) {
      // PATH grew meanwhile: not searched this time.
      Pass(SearchPlace::PathEntry, 0, SearchFinding::NoFolder, nullptr, 0);
      return false;
    }
    const wchar_t* entry = value.get();
    for (unsigned position = 1;; ++position) {
      const wchar_t* end = std::wcschr(entry, L';');
      if (end == nullptr) end = entry + std::wcslen(entry);
      const wchar_t* folder = entry;
      size_t folderLength = static_cast<size_t>(end - entry);
      if (folderLength >= 2 && folder[0] == L'"' && folder[folderLength - 1] == L'"') {
        ++folder;
        folderLength -= 2;
      }
      if (folderLength == 0) {
        Pass(SearchPlace::PathEntry, position, SearchFinding::EmptyEntry, folder, 0);
      } else if (!IsAbsoluteFolder(folder, folderLength)) {
        Pass(SearchPlace::PathEntry, position, SearchFinding::RelativeEntry, folder, folderLength);
      } else if (Look(SearchPlace::PathEntry, position, folder, folderLength)) {
        return true;
      }
      if (*end == L'\0') return false;
      entry = end + 1;
    }
  }

  HMODULE Module() const { return module_; }

 private:
  const wchar_t* name_;
  size_t nameLength_;
  SearchMode mode_;
  SearchVisitor visitor_;
  void* context_;
  bool copyFound_ = false;
  HMODULE module_ = nullptr;
};

// The folder of a loaded file, with its last separator, into folder (MAX_PATH characters).
// 0 when its path cannot be read whole; *tooLong then tells whether it was too long.
size_t FolderOf(HMODULE file, wchar_t* folder, bool* tooLong) {
  const DWORD length = GetModuleFileNameW(file, folder, MAX_PATH);
  *tooLong = length >= MAX_PATH;
  if (length == 0 || length >= MAX_PATH) return 0;
  size_t end = length;
  while (end > 0 && !IsSeparator(folder[end - 1])) --end;
  return end;
}

// The library that holds this code, found from an address inside it (a null handle would name
// the executable); null when the system cannot tell.
HMODULE ThisLibrary() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ThisLibrary), &self)) {
    return nullptr;
  }
  return self;
}

// A folder that the system names through a call such as GetSystemDirectoryW, which returns the
// length written, or the size needed when the buffer is too small.
size_t SystemNamedFolder(UINT(WINAPI* name)(LPWSTR, UINT), wchar_t* folder, bool* tooLong) {
  const UINT length = name(folder, MAX_PATH);
  *tooLong = length >= MAX_PATH;
  return length < MAX_PATH ? length : 0;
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

// Set once the slot cannot be had: TlsAlloc failed (the process took every slot), a TlsSetValue
// failed, or the unload gave the slot back (the static destructors run after the library's entry
// point, and one of them may still try a lock). From then on, for the rest of the load, a thread
// without a stored tag is known by its thread ID and nothing is stored or allocated again: a
// thread that took its ID as its tag must keep it, or inside a lock its next entry would no
// longer match the holder and it would wait for itself.
std::atomic<bool> withoutSlot{false};

// The thread ID, unique among the living threads and apart from every counted tag.
uintptr_t ThreadIdTag() { return (uintptr_t{1} << 63) | GetCurrentThreadId(); }

// The slow paths leave the thread's last error as the host had it.
struct CKeepLastError {
  DWORD error = GetLastError();
  ~CKeepLastError() { SetLastError(error); }
};

DWORD TagSlot() {
  DWORD slot = tagSlot.load(std::memory_order_acquire);
  if (slot != kNoSlot || withoutSlot.load(std::memory_order_acquire)) return slot;
  const DWORD made = TlsAlloc();
  if (made == kNoSlot) {
    withoutSlot.store(true, std::memory_order_release);
    return kNoSlot;
  }
  if (!tagSlot.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) {
    TlsFree(made);  // another thread made one first
    return slot;
  }
  return made;
}

// The tag of a thread that has none stored in the slot.
uintptr_t NewThreadTag(DWORD slot) {
  if (withoutSlot.load(std::memory_order_acquire)) return ThreadIdTag();
  const uint64_t tag = lastThreadTag.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!TlsSetValue(slot, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(tag)))) {
    withoutSlot.store(true, std::memory_order_release);
    return ThreadIdTag();
  }
  return static_cast<uintptr_t>(tag);
}
}  // namespace

uintptr_t CurrentThreadTag() {
  const DWORD slot = tagSlot.load(std::memory_order_relaxed);
  if (__builtin_expect(slot < kTebSlots, 1)) {
    const uintptr_t tag = __readgsqword(0x1480 + 8 * slot);
    if (__builtin_expect(tag != 0, 1)) return tag;
    CKeepLastError keep;
    return NewThreadTag(slot);
  }
  CKeepLastError keep;
  const DWORD made = TagSlot();
  if (made == kNoSlot) return ThreadIdTag();
  const uintptr_t tag = reinterpret_cast<uintptr_t>(TlsGetValue(made));
  return tag != 0 ? tag : NewThreadTag(made);
}

// The thread marks: two more TLS slots, taken at their first use (the callers hold one lock,
// so only one thread takes them) and read and written with TlsGetValue and TlsSetValue, since
// the records ask seldom. TlsFree clears a slot in every thread, and the system frees a thread's
// slots with the thread: nothing is left for a thread once it has ended.
namespace {
constexpr int kMarkWords = 2;
DWORD markSlots[kMarkWords] = {kNoSlot, kNoSlot};
bool markSlotsTried = false;
bool marksReleased = false;  // the unload gave everything back: no marks are kept any more

// Where the process left no slots: the marks by thread ID, one entry per ID that has asked.
struct MarksOfId {
  DWORD id;
  ThreadEventMarks marks;
};
MarksOfId* marksById = nullptr;
size_t marksByIdCount = 0;
size_t marksByIdCapacity = 0;

bool HaveMarkSlots() {
  if (!markSlotsTried) {
    markSlotsTried = true;
    const DWORD first = TlsAlloc();
    const DWORD second = first == kNoSlot ? kNoSlot : TlsAlloc();
    if (second == kNoSlot) {
      if (first != kNoSlot) TlsFree(first);
    } else {
      markSlots[0] = first;
      markSlots[1] = second;
    }
  }
  return markSlots[0] != kNoSlot;
}

// The calling thread's entry in the table, made when `add`; null when there is none (or no
// memory for it).
MarksOfId* MarksOfThisId(bool add) {
  const DWORD id = GetCurrentThreadId();
  for (size_t i = 0; i < marksByIdCount; ++i) {
    if (marksById[i].id == id) return &marksById[i];
  }
  if (!add) return nullptr;
  if (marksByIdCount == marksByIdCapacity) {
    const size_t capacity = marksByIdCapacity == 0 ? 16 : 2 * marksByIdCapacity;
    MarksOfId* grown = new (std::nothrow) MarksOfId[capacity];
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, marksById, marksByIdCount * sizeof(MarksOfId));
    delete[] marksById;
    marksById = grown;
    marksByIdCapacity = capacity;
  }
  marksById[marksByIdCount] = {id, {0, 0}};
  return &marksById[marksByIdCount++];
}
}  // namespace

ThreadEventMarks CurrentThreadEventMarks() {
  if (marksReleased) return {0, 0};
  CKeepLastError keep;
  if (!HaveMarkSlots()) {
    const MarksOfId* entry = MarksOfThisId(false);
    return entry != nullptr ? entry->marks : ThreadEventMarks{0, 0};
  }
  return {reinterpret_cast<uintptr_t>(TlsGetValue(markSlots[0])), reinterpret_cast<uintptr_t>(TlsGetValue(markSlots[1]))};
}

bool StoreThreadEventMarks(const ThreadEventMarks& marks) {
  if (marksReleased) return false;
  CKeepLastError keep;
  if (!HaveMarkSlots()) {
    MarksOfId* entry = MarksOfThisId(true);
    if (entry == nullptr) return false;
    entry->marks = marks;
    return true;
  }
  // Both or neither: a failed second store puts the first word back.
  const ThreadEventMarks before = CurrentThreadEventMarks();
  if (!TlsSetValue(markSlots[0], reinterpret_cast<LPVOID>(static_cast<uintptr_t>(marks.seen)))) return false;
  if (!TlsSetValue(markSlots[1], reinterpret_cast<LPVOID>(static_cast<uintptr_t>(marks.told)))) {
    TlsSetValue(markSlots[0], reinterpret_cast<LPVOID>(static_cast<uintptr_t>(before.seen)));
    return false;
  }
  return true;
}

static_assert(sizeof(LPVOID) == sizeof(uint64_t), "a TLS slot holds one mark word");

void ReleaseThreadTags() {
  withoutSlot.store(true, std::memory_order_release);
  const DWORD slot = tagSlot.exchange(kNoSlot, std::memory_order_acq_rel);
  if (slot != kNoSlot) TlsFree(slot);
  marksReleased = true;
  for (DWORD& markSlot : markSlots) {
    if (markSlot != kNoSlot) TlsFree(markSlot);
    markSlot = kNoSlot;
  }
  delete[] marksById;
  marksById = nullptr;
  marksByIdCount = marksByIdCapacity = 0;
}

void SleepWhileSectionState(LockAtomic<uint32_t>* state, uint32_t value) {
  static_assert(sizeof(LockAtomic<uint32_t>) == sizeof(uint32_t), "the address holds one 32-bit word");
  WaitOnAddress(reinterpret_cast<volatile VOID*>(state), &value, sizeof(value), INFINITE);
}

void WakeSectionSleeper(LockAtomic<uint32_t>* state) { WakeByAddressSingle(reinterpret_cast<PVOID>(state)); }

void SleepWhileWord(std::atomic<uint32_t>* word, uint32_t value) {
  WaitOnAddress(reinterpret_cast<volatile VOID*>(word), &value, sizeof(value), INFINITE);
}

void WakeWordSleepers(std::atomic<uint32_t>* word) { WakeByAddressAll(reinterpret_cast<PVOID>(word)); }

ModuleHandle SearchModule(const char* windowsFileName, SearchMode mode, ModuleHandle wrapper,
                          SearchVisitor visitor, void* context) {
  // The module names are ASCII file names; one that is not, or does not fit, is never found.
  wchar_t name[MAX_PATH];
  const int nameLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, windowsFileName, -1, name, MAX_PATH);
  if (nameLength <= 1) return nullptr;
  Search search(name, static_cast<size_t>(nameLength - 1), mode, visitor, context);

  // The folder a package installs the three libraries in, the host's, the system's, then PATH.
  wchar_t folder[MAX_PATH];
  bool tooLong = false;
  const HMODULE library = wrapper != nullptr ? static_cast<HMODULE>(wrapper) : ThisLibrary();
  auto look = [&](SearchPlace place, size_t length) {
    if (length == 0 && tooLong) {
      search.Pass(place, 0, SearchFinding::TooLong, nullptr, 0);
      return false;
    }
    return search.Look(place, 0, folder, length);
  };
  if (look(SearchPlace::BesideWrapper, library != nullptr ? FolderOf(library, folder, &tooLong) : 0) ||
      look(SearchPlace::HostFolder, FolderOf(nullptr, folder, &tooLong)) ||
      look(SearchPlace::SystemFolder, SystemNamedFolder(GetSystemDirectoryW, folder, &tooLong)) ||
      look(SearchPlace::WindowsFolder, SystemNamedFolder(GetSystemWindowsDirectoryW, folder, &tooLong)) ||
      search.LookAlongPath()) {
    return search.Module();
  }
  if (mode == SearchMode::Survey) {
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
    tooLong = length >= MAX_PATH;
    look(SearchPlace::CurrentFolder, length < MAX_PATH ? length : 0);
  }
  return nullptr;
}

ModuleHandle LoadModule(const char* windowsFileName) {
  return SearchModule(windowsFileName, SearchMode::Load, nullptr, nullptr, nullptr);
}

void* FindSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

ModuleHandle LoadLibraryAtPath(const char* path, char* message, size_t size) {
  if (size != 0) message[0] = '\0';
  // No length limit here: the path is the caller's, and the system refuses what it cannot open.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  std::unique_ptr<wchar_t[]> wide(units > 0 ? new (std::nothrow) wchar_t[units] : nullptr);
  if (wide == nullptr || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.get(), units) != units) {
    if (size != 0) std::snprintf(message, size, "the path is not valid UTF-8 text");
    return nullptr;
  }
  HMODULE library = LoadLibraryExW(wide.get(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr && size != 0) {
    std::snprintf(message, size, "the system could not load it (error %lu)", GetLastError());
  }
  return library;
}

void SleepMilliseconds(unsigned milliseconds) {
  KC_SCHEDULE_POINT(kSleep);
  Sleep(milliseconds);
}

size_t ExecutablePathOf(const char* programPath, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // MAX_PATH characters, as the ANSI call read; a longer path is cut there.
  wchar_t path[MAX_PATH];
  DWORD read = 0;
  if (programPath == nullptr) {
    read = GetModuleFileNameW(nullptr, path, MAX_PATH);
  } else {
    // The system names a started program by the full path it was started from (a link is not
    // followed): the given path made absolute, then cut to MAX_PATH characters as above.
    const int units = MultiByteToWideChar(CP_UTF8, 0, programPath, -1, nullptr, 0);
    if (units <= 0) return 0;
    std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[units]);
    if (!wide || MultiByteToWideChar(CP_UTF8, 0, programPath, -1, wide.get(), units) <= 0) return 0;
    const DWORD full = GetFullPathNameW(wide.get(), 0, nullptr, nullptr);
    if (full == 0) return 0;
    std::unique_ptr<wchar_t[]> fullPath(new (std::nothrow) wchar_t[full]);
    if (!fullPath) return 0;
    const DWORD length = GetFullPathNameW(wide.get(), full, fullPath.get(), nullptr);
    if (length == 0 || length >= full) return 0;
    read = length < MAX_PATH ? length : MAX_PATH;
    std::memcpy(path, fullPath.get(), read * sizeof(wchar_t));
  }
  if (read == 0) return 0;
  const size_t units = wcsnlen(path, read < MAX_PATH ? read : MAX_PATH);
  // Every unit takes at most three bytes (a surrogate pair four for two), so this never fails
  // for want of room; an unpaired surrogate becomes U+FFFD, which no known name contains.
  char text[kExecutablePathBytes];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(units), text, sizeof text, nullptr, nullptr);
  if (bytes <= 0) return 0;
  const size_t written = static_cast<size_t>(bytes) < size ? static_cast<size_t>(bytes) : size;
  std::memcpy(buffer, text, written);
  return written;
}

size_t ExecutablePath(char* buffer, size_t size) { return ExecutablePathOf(nullptr, buffer, size); }

void DisableThreadNotifications(void* libraryHandle) {
  DisableThreadLibraryCalls(static_cast<HMODULE>(libraryHandle));
}

}  // namespace kc::os
