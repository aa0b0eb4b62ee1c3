// POSIX implementation of the operating-system layer.
#include "platform/os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>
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

// In the same TLS model as the tag: part of the thread's TLS block of this library, which the
// system frees with the thread, or with the library for every thread when it is unloaded.
__thread ThreadEventMarks threadMarks = {0, 0};

ThreadEventMarks CurrentThreadEventMarks() { return threadMarks; }

bool StoreThreadEventMarks(const ThreadEventMarks& marks) {
  threadMarks = marks;
  return true;
}

void SleepWhileSectionState(LockAtomic<uint32_t>* state, uint32_t value) {
  static_assert(sizeof(LockAtomic<uint32_t>) == sizeof(uint32_t), "a futex is one 32-bit word");
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(state), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeSectionSleeper(LockAtomic<uint32_t>* state) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void SleepWhileWord(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeWordSleepers(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

namespace {

// "name.dll" becomes "libname.so".
std::string PosixFileName(const char* windowsFileName) {
  std::string name(windowsFileName);
  const std::string suffix = ".dll";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
  }
  return "lib" + name + ".so";
}

std::string CurrentFolderText() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// A path as the loader would open it, made absolute against the current folder (links kept).
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string relative = path;
  while (relative.compare(0, 2, "./") == 0) relative.erase(0, 2);
  if (relative == ".") relative.clear();
  const std::string folder = CurrentFolderText();
  if (relative.empty()) return folder;
  return folder + (folder.size() > 1 ? "/" : "") + relative;
}

std::string JoinPath(const std::string& folder, const std::string& file) {
  if (folder.empty()) return file;
  return folder.back() == '/' ? folder + file : folder + "/" + file;
}

// The ELF identity the loader accepts: that of the program it runs in.
struct ElfKind {
  bool known = false;
  unsigned char elfClass = 0;
  unsigned char data = 0;
  uint16_t machine = 0;
};

// Reads the ELF header's class, byte order, type and machine from an open file; false when the
// file is no ELF file or shorter than the header. *cut is set when its program headers or the
// parts they map lie past the end of the file: the loader takes such a file, and maps pages that
// are not there.
bool ReadElfHeader(int fd, ElfKind* kind, uint16_t* type, bool* cut) {
  unsigned char header[64];
  ssize_t read = 0;
  while (read < static_cast<ssize_t>(sizeof header)) {
    const ssize_t n = pread(fd, header + read, sizeof header - static_cast<size_t>(read), read);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read += n;
  }
  // The loader reads a header of its own class's size first: a shorter file is "too short".
  if (read < static_cast<ssize_t>(sizeof header) || std::memcmp(header, "\x7f" "ELF", 4) != 0) return false;
  kind->known = true;
  kind->elfClass = header[4];
  kind->data = header[5];
  const bool little = header[5] == 1;
  auto u16 = [&](const unsigned char* at) {
    return static_cast<uint16_t>(little ? at[0] | (at[1] << 8) : (at[0] << 8) | at[1]);
  };
  auto u32 = [&](const unsigned char* at) {
    return little ? static_cast<uint32_t>(u16(at)) | (static_cast<uint32_t>(u16(at + 2)) << 16)
                  : (static_cast<uint32_t>(u16(at)) << 16) | u16(at + 2);
  };
  auto u64 = [&](const unsigned char* at) {
    return little ? static_cast<uint64_t>(u32(at)) | (static_cast<uint64_t>(u32(at + 4)) << 32)
                  : (static_cast<uint64_t>(u32(at)) << 32) | u32(at + 4);
  };
  *type = u16(header + 16);
  kind->machine = u16(header + 18);
  *cut = false;
  // The program headers of a 64-bit file (the only class this layer is built for): each part
  // the loader maps must lie within the file.
  struct stat facts {};
  if (header[4] != 2 || fstat(fd, &facts) != 0) return true;
  const uint64_t size = static_cast<uint64_t>(facts.st_size);
  const uint64_t table = u64(header + 32);
  const uint32_t entrySize = u16(header + 54);
  const uint32_t entries = u16(header + 56);
  if (entrySize < 56 || table > size || uint64_t{entrySize} * entries > size - table) {
    *cut = true;
    return true;
  }
  std::vector<unsigned char> headers(uint64_t{entrySize} * entries);
  if (pread(fd, headers.data(), headers.size(), static_cast<off_t>(table)) != static_cast<ssize_t>(headers.size())) {
    *cut = true;
    return true;
  }
  for (uint32_t i = 0; i < entries; ++i) {
    const unsigned char* entry = headers.data() + uint64_t{entrySize} * i;
    if (u32(entry) != 1 /* PT_LOAD */) continue;
    const uint64_t offset = u64(entry + 8);
    const uint64_t fileSize = u64(entry + 32);
    if (offset > size || fileSize > size - offset) *cut = true;
  }
  return true;
}

const ElfKind& OwnKind() {
  static const ElfKind kind = [] {
    ElfKind own;
    uint16_t type = 0;
    bool cut = false;
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !ReadElfHeader(fd, &own, &type, &cut)) own.known = false;
    if (fd >= 0) close(fd);
    return own;
  }();
  return kind;
}

// The folders of the loader's cache that name this file, in the cache's order; the cache is
// the loader's own index (ldconfig), asked after LD_LIBRARY_PATH and the runpath.
std::vector<std::string> CacheEntries(const std::string& name) {
  std::vector<std::string> paths;
  FILE* file = std::fopen("/etc/ld.so.cache", "rb");
  if (file == nullptr) return paths;
  std::string data;
  char chunk[65536];
  size_t read = 0;
  while ((read = std::fread(chunk, 1, sizeof chunk, file)) > 0 && data.size() < (64u << 20)) data.append(chunk, read);
  std::fclose(file);
  static const char kMagic[] = "glibc-ld.so.cache1.1";
  const size_t header = data.find(kMagic);
  if (header == std::string::npos || header + 48 > data.size()) return paths;
  auto u32 = [&](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, data.data() + at, sizeof value);
    return value;
  };
  auto text = [&](uint32_t offset) {
    const size_t at = header + offset;
    if (at >= data.size()) return std::string();
    const size_t end = data.find('\0', at);
    return end == std::string::npos ? std::string() : data.substr(at, end - at);
  };
  const uint32_t count = u32(header + 20);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = header + 48 + 24ull * i;
    if (entry + 24 > data.size()) break;
    if (text(u32(entry + 4)) == name) paths.push_back(text(u32(entry + 8)));
  }
  return paths;
}

struct Candidate {
  SearchPlace place;
  unsigned entry;
  std::string folder;  // absolute
  std::string path;    // absolute
};

// The folders of a library's search list (RTLD_DI_SERINFO): LD_LIBRARY_PATH's entries ("" as
// "."), the library's runpath, then the loader's own folders. Null: the program's list.
std::vector<std::string> SearchList(void* library) {
  std::vector<std::string> folders;
  void* handle = library != nullptr ? library : dlopen(nullptr, RTLD_NOW);
  if (handle == nullptr) return folders;
  Dl_serinfo size{};
  if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<unsigned char> storage(size.dls_size);
    Dl_serinfo* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    std::memcpy(info, &size, sizeof size);
    if (dlinfo(handle, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(handle, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) folders.push_back(info->dls_serpath[i].dls_name);
    }
  }
  if (library == nullptr) dlclose(handle);
  return folders;
}

size_t LibraryPathEntries() {
  const char* value = std::getenv("LD_LIBRARY_PATH");
  if (value == nullptr) return 0;
  size_t entries = 1;
  for (const char* c = value; *c != '\0'; ++c) entries += (*c == ':' || *c == ';') ? 1 : 0;
  return entries;
}

// Every place the loader looks for the name, in its order: LD_LIBRARY_PATH, the caller's runpath,
// the cache's entries, the loader's own folders (those of the program's list after its
// LD_LIBRARY_PATH entries: the program has no runpath of its own).
std::vector<Candidate> LoaderCandidates(const std::string& name, void* caller) {
  std::vector<Candidate> candidates;
  const std::vector<std::string> folders = SearchList(caller);
  const std::vector<std::string> program = SearchList(nullptr);
  const size_t entries = std::min(LibraryPathEntries(), program.size());
  const std::vector<std::string> own(program.begin() + static_cast<std::ptrdiff_t>(entries), program.end());
  bool cacheDone = false;
  for (size_t i = 0; i <= folders.size(); ++i) {
    const bool ownFolder = i == folders.size() ||
                           (i >= entries && std::find(own.begin(), own.end(), folders[i]) != own.end());
    if (ownFolder && !cacheDone) {
      cacheDone = true;
      for (const std::string& path : CacheEntries(name)) {
        const size_t slash = path.rfind('/');
        candidates.push_back(
            {SearchPlace::LoaderCache, 0, slash == std::string::npos ? std::string() : path.substr(0, slash), Absolute(path)});
      }
    }
    if (i == folders.size()) break;
    const SearchPlace place = i < entries ? SearchPlace::LibraryPathEntry : ownFolder ? SearchPlace::LoaderFolder : SearchPlace::RunPath;
    const std::string absolute = Absolute(folders[i]);
    candidates.push_back({place, i < entries ? static_cast<unsigned>(i + 1) : 0u, absolute, JoinPath(absolute, name)});
  }
  return candidates;
}

}  // namespace

ModuleHandle SearchModule(const char* windowsFileName, SearchMode mode, ModuleHandle wrapper, SearchVisitor visitor,
                          void* context) {
  // The name keeps no slash, so dlopen searches the library path (LD_LIBRARY_PATH, the
  // runpath, the cache, the system folders), which holds no current folder unless the user put
  // one there.
  const std::string name = PosixFileName(windowsFileName);
  if (mode == SearchMode::Survey) {
    // From the files alone: loading a copy runs its code, and only the copy the loader takes is
    // ever loaded, by the wrapper. The loader's own rules decide where its search ends: it
    // passes over a name that leads to no file (a link whose target is missing), a file this
    // user may not read, and a library of another class or machine; anything else it opens ends
    // the search there, loadable or not (a folder of the name, a loop of links, no library).
    std::vector<std::pair<dev_t, ino_t>> seen;
    bool ended = false;
    for (const Candidate& candidate : LoaderCandidates(name, wrapper)) {
      struct stat link {};
      if (lstat(candidate.path.c_str(), &link) != 0) continue;
      struct stat facts {};
      const bool resolved = stat(candidate.path.c_str(), &facts) == 0;
      const int resolveError = resolved ? 0 : errno;
      // Each file once, where the loader meets it first (a folder reached twice, as /lib and
      // /usr/lib on a merged system, is one file).
      const struct stat& identity = resolved ? facts : link;
      const std::pair<dev_t, ino_t> id{identity.st_dev, identity.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      SearchStep step{candidate.place, SearchFinding::Copy, candidate.entry, candidate.folder.c_str(),
                      candidate.path.c_str(), true, false, LoadOutcome::NotTried, 0, ""};
      std::string message;
      if (!resolved && (resolveError == ENOENT || resolveError == ENOTDIR)) {
        step.finding = SearchFinding::DanglingLink;
        char target[PATH_MAX];
        const ssize_t length = readlink(candidate.path.c_str(), target, sizeof target - 1);
        message = "a link to " + (length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string("?")) +
                  ", which leads to no file";
      } else if (!resolved && resolveError == ELOOP) {
        step.finding = SearchFinding::LinkLoop;
        message = "a loop of links (too many levels of symbolic links)";
      } else if (!resolved) {
        step.finding = SearchFinding::NoAccess;
        message = std::string("the system cannot reach it: ") + std::strerror(resolveError);
      } else if (S_ISDIR(facts.st_mode)) {
        step.finding = SearchFinding::Folder;
        message = "a folder, not a file: the loader cannot read it";
      } else if (!S_ISREG(facts.st_mode)) {
        step.finding = SearchFinding::NotALibrary;
        message = "not a regular file";
      } else {
        const int fd = open(candidate.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        ElfKind kind;
        uint16_t type = 0;
        bool cut = false;
        const ElfKind& own = OwnKind();
        if (fd < 0) {
          step.finding = errno == EACCES ? SearchFinding::NoAccess : SearchFinding::NotALibrary;
          message = errno == EACCES ? "this user may not read it" : std::string("cannot be opened: ") + std::strerror(errno);
        } else if (!ReadElfHeader(fd, &kind, &type, &cut)) {
          step.finding = SearchFinding::NotALibrary;
          message = "not an ELF file, or shorter than an ELF header";
        } else if (own.known && kind.elfClass != own.elfClass) {
          step.finding = SearchFinding::WrongClass;
          message = std::string("wrong ELF class: ") + (kind.elfClass == 1 ? "ELFCLASS32" : kind.elfClass == 2 ? "ELFCLASS64" : "unknown");
        } else if (own.known && kind.data != own.data) {
          step.finding = SearchFinding::NotALibrary;
          message = "an ELF file of the other byte order";
        } else if (own.known && kind.machine != own.machine) {
          step.finding = SearchFinding::WrongMachine;
          message = "built for another machine (ELF machine " + std::to_string(kind.machine) + ", this system's " +
                    std::to_string(own.machine) + ")";
        } else if (type != 3 /* ET_DYN */) {
          step.finding = SearchFinding::NotALibrary;
          message = "an ELF file but no shared library";
        } else if (cut) {
          step.finding = SearchFinding::NotALibrary;
          message = "cut short: the file ends before the parts the loader maps";
        }
        if (fd >= 0) close(fd);
      }
      const bool passedOver = step.finding == SearchFinding::WrongClass || step.finding == SearchFinding::WrongMachine ||
                              step.finding == SearchFinding::DanglingLink || step.finding == SearchFinding::NoAccess;
      if (!passedOver && !ended) {
        ended = true;
        step.chosen = true;
      }
      step.message = message.c_str();
      if (visitor != nullptr) visitor(step, context);
    }
    return nullptr;
  }
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so its C_ names and ours
  // never meet.
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (visitor != nullptr) {
    SearchStep step{SearchPlace::LoaderSearch, SearchFinding::Copy, 0, "", "", true, true, LoadOutcome::Loaded, 0, ""};
    std::string message;
    std::string path;
    if (module != nullptr) {
      // The file the loader mapped, as it opened it, made absolute.
      link_map* map = nullptr;
      if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) path = Absolute(map->l_name);
    } else {
      const char* error = dlerror();
      message = error != nullptr ? error : "";
      step.load = LoadOutcome::Failed;
      // A message about the bare name means that the loader took no copy ("cannot open", or
      // the last copy it passed over); one that starts with a path names the copy it took; one
      // about another name is a dependency of a copy it took, which only the survey can name.
      const std::string bare = name + ": ";
      const bool none = message.compare(0, bare.size(), bare) == 0;
      if (!none && !message.empty() && (message[0] == '/' || message[0] == '.')) {
        path = Absolute(message.substr(0, message.find(": ")));
      }
      if (none && path.empty()) {
        step.finding = SearchFinding::Nothing;
        step.chosen = false;
        step.load = LoadOutcome::NotTried;
      }
    }
    step.message = message.c_str();
    step.path = path.c_str();
    visitor(step, context);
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

size_t ExecutablePathOf(const char* programPath, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // The first 260 bytes, as on Windows the first MAX_PATH characters.
  const size_t limit = size < 260 ? size : 260;
  if (programPath == nullptr) {
    ssize_t n = readlink("/proc/self/exe", buffer, limit);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  // The kernel names a program by its file: links resolved, the folders made absolute. A path
  // that leads to no file stays as given, made absolute.
  char* resolved = realpath(programPath, nullptr);
  const std::string path = resolved != nullptr ? std::string(resolved) : Absolute(programPath);
  std::free(resolved);
  const size_t n = path.size() < limit ? path.size() : limit;
  std::memcpy(buffer, path.data(), n);
  return n;
}

size_t ExecutablePath(char* buffer, size_t size) { return ExecutablePathOf(nullptr, buffer, size); }

void DisableThreadNotifications(void*) {
  // A shared object receives no thread notifications.
}

}  // namespace kc::os
