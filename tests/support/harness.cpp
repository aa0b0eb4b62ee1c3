/*
 * Prepares a test process and loads the wrapper into it. Each process gets a module folder named
 * after its process id, so that tests running in parallel can install and remove modules without
 * disturbing each other. PrepareProcess has to run before an install: it creates the folder, makes
 * the loader search it and registers its removal at exit. The wrapper's handle and load count are
 * guarded by one mutex, and UnloadWrapper uses them to undo the loads made so far.
 */
#include "support/harness.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "fakes/fake_control.h"
#include "support/test_os.h"

namespace fs = std::filesystem;

namespace kctest {

namespace {

// Set by the first start of a test process; tells the second (Linux) start which folder is its.
constexpr const char* kModuleDirVariable = "KCWRAP_TEST_MODULE_DIR";

// Empty until PrepareProcess has chosen a folder. While it is empty an install throws, a removal
// reports success and no module counts as installed.
fs::path g_privateDir;

std::mutex g_wrapperMutex;
void* g_wrapper = nullptr;
// The system's loader counts references, so each successful open needs its own close before the
// wrapper can leave the process.
int g_wrapperLoads = 0;

fs::path RunRoot() { return BuildDir() / "run"; }

// Parses "<pid>-<n>"; false for anything else.
bool OwnerOf(const std::string& name, long* pid) {
  // For "4711-0" the dash is at 4 and the pid is 4711. "-3" and "12-" fail here, and "1-2-3" fails
  // in the loop, where the second dash is no digit.
  const auto dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (i != dash && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  *pid = std::strtol(name.substr(0, dash).c_str(), nullptr, 10);
  return true;
}

// One pass over a private folder: each file once, each folder in it the same way, then the
// folder itself; a failure is left for a later run. (std::filesystem::remove_all can spin for
// ever under Wine when several processes remove the same folder at once.)
void RemoveFolder(const fs::path& folder) {
  std::error_code ec;
  // The paths are collected first, so that nothing is deleted from a folder while it is being
  // iterated.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const fs::path& entry : entries) {
    std::error_code ignored;
    // symlink_status does not follow links: a link to a folder is removed as a link and its target
    // is left alone.
    if (fs::is_directory(fs::symlink_status(entry, ignored))) {
      RemoveFolder(entry);
    } else {
      fs::remove(entry, ignored);
    }
  }
  std::error_code ignored;
  fs::remove(folder, ignored);
}

// Folders of processes that have ended. On Windows a process cannot delete its own folder while
// the wrapper holds the token module, so the next runs do it. Failures are left for later.
void RemoveFoldersOfEndedProcesses() {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(RunRoot(), ec), end; !ec && it != end; it.increment(ec))
    folders.push_back(it->path());
  const long self = os::ProcessId();
  for (const fs::path& folder : folders) {
    long pid = 0;
    // If the pid of an ended process has been given to a new one, the folder counts as alive and
    // stays until a later run.
    if (!OwnerOf(folder.filename().string(), &pid) || pid == self || os::ProcessAlive(pid)) continue;
    RemoveFolder(folder);
  }
}

void RemovePrivateFolder() {
  if (!g_privateDir.empty()) RemoveFolder(g_privateDir);
}

bool ListingOnly(int argc, char** argv) {
  // Compares just the 18 characters of the flag, so a form with a value appended matches too.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  return false;
}

void Fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

fs::path ExecutablePath() { return os::ExecutablePath(); }

// Three levels up from the executable: build/bin/host/test gives build/bin/host, then build/bin,
// then build. HostFolderName is the innermost of these, here "host".
fs::path BuildDir() { return ExecutablePath().parent_path().parent_path().parent_path(); }

fs::path WrapperPath() { return BuildDir() / "lib" / os::kWrapperFile; }

fs::path BuiltModulesDir() { return BuildDir() / "modules"; }

fs::path PrivateModuleDir() { return g_privateDir; }

// Ignores case and searches the whole path, so a folder of that name matches as well as a file.
// The characters pass through unsigned char because tolower is undefined for negative values.
bool IsKnownHostPath(const std::string& path) {
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("kvclient.exe") != std::string::npos || lower.find("kelvoradm.exe") != std::string::npos;
}

bool RunningAsKnownHost() { return IsKnownHostPath(ExecutablePath().string()); }

std::string HostFolderName() { return ExecutablePath().parent_path().filename().string(); }

int PrepareProcess(int argc, char** argv) {
  // Listing runs no test and so needs no modules; the private folder stays unset.
  if (ListingOnly(argc, argv)) return 0;

  const std::string inherited = os::GetEnv(kModuleDirVariable);
  if (!inherited.empty()) {
    // The second start on Linux: the folder exists and the loader already searches it.
    g_privateDir = inherited;
    std::error_code ec;
    if (!fs::is_directory(g_privateDir, ec)) {
      std::fprintf(stderr, "private module folder %s is missing\n", inherited.c_str());
      return 2;
    }
    // Registered on this path too, since exit handlers do not carry over from the first start.
    std::atexit(RemovePrivateFolder);
    return 0;
  }

  RemoveFoldersOfEndedProcesses();
  std::error_code ec;
  fs::create_directories(RunRoot(), ec);
  const std::string prefix = std::to_string(os::ProcessId()) + "-";
  // create_directory answers false for a folder that already exists. If an ended process with the
  // same pid left 4711-0 behind, this one takes 4711-1.
  for (int n = 0; n < 1000 && g_privateDir.empty(); ++n) {
    const fs::path candidate = RunRoot() / (prefix + std::to_string(n));
    if (fs::create_directory(candidate, ec)) g_privateDir = candidate;
  }
  if (g_privateDir.empty()) {
    std::fprintf(stderr, "cannot create a private module folder under %s\n", RunRoot().string().c_str());
    return 2;
  }
  std::string error;
  // The variable has to be set before the search is arranged, because the second start on Linux
  // reads it to find this folder instead of creating another.
  if (!os::SetEnv(kModuleDirVariable, g_privateDir.string()) || !os::SearchModulesIn(g_privateDir, argv, &error)) {
    std::fprintf(stderr, "cannot search modules in %s: %s\n", g_privateDir.string().c_str(), error.c_str());
    // The exit handler is not registered yet, so the folder is removed by hand.
    RemovePrivateFolder();
    return 2;
  }
  std::atexit(RemovePrivateFolder);
  return 0;
}

void InstallModuleAs(const std::string& builtFile, const std::string& installedName) {
  if (g_privateDir.empty()) Fail("no private module folder: the test's main() did not prepare the process");
  const fs::path source = BuiltModulesDir() / builtFile;
  const fs::path target = g_privateDir / installedName;
  const fs::path partial = g_privateDir / (installedName + ".partial");
  // Copy, then rename into place: a library that is still mapped keeps its own file.
  std::error_code ec;
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) Fail("cannot copy " + source.string() + ": " + ec.message());
  fs::rename(partial, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    Fail("cannot install " + target.string() + ": " + ec.message());
  }
}

void InstallTokenModule() { InstallModuleAs(os::kTokenModuleFile, os::kTokenModuleFile); }

// The variant takes the token module's usual name, so the wrapper finds it in the same place and
// RemoveTokenModule removes it as well.
void InstallTokenModuleWithoutExport() { InstallModuleAs(os::kNoExportModuleFile, os::kTokenModuleFile); }

void InstallDialogModule() { InstallModuleAs(os::kDialogModuleFile, os::kDialogModuleFile); }

bool RemoveInstalledModule(const std::string& installedName) {
  if (g_privateDir.empty()) return true;
  std::error_code ec;
  fs::remove(g_privateDir / installedName, ec);
  // Tells whether the file is gone, not whether this call deleted it: a module that was never
  // installed gives true, one that could not be deleted gives false.
  return !fs::exists(g_privateDir / installedName, ec);
}

bool RemoveTokenModule() { return RemoveInstalledModule(os::kTokenModuleFile); }

bool RemoveDialogModule() { return RemoveInstalledModule(os::kDialogModuleFile); }

bool ModuleInstalled(const std::string& installedName) {
  std::error_code ec;
  return !g_privateDir.empty() && fs::exists(g_privateDir / installedName, ec);
}

CK_FUNCTION_LIST* LoadWrapper(LoadMode mode) {
  std::lock_guard<std::mutex> lock(g_wrapperMutex);
  const fs::path path = WrapperPath();
  void* library = os::OpenLibrary(path.string(), mode == LoadMode::Global);
  if (library == nullptr) Fail("cannot load " + path.string() + ": " + os::LastLoadError());
  // Recorded before the lookups below, so that UnloadWrapper still releases the library when one
  // of them throws. One handle is enough, as opening the same library again yields the same
  // handle.
  g_wrapper = library;
  ++g_wrapperLoads;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(os::FindSymbol(library, "C_GetFunctionList"));
  if (getFunctionList == nullptr) Fail("the wrapper exports no C_GetFunctionList: " + os::LastLoadError());
  CK_FUNCTION_LIST* functions = nullptr;
  const CK_RV rv = getFunctionList(&functions);
  if (rv != CKR_OK || functions == nullptr)
    Fail("the wrapper's C_GetFunctionList returned " + std::to_string(rv) + " and no table");
  return functions;
}

void* WrapperSymbol(const char* name) {
  std::lock_guard<std::mutex> lock(g_wrapperMutex);
  // Null means either that no wrapper is loaded or that it has no such symbol.
  return g_wrapper != nullptr ? os::FindSymbol(g_wrapper, name) : nullptr;
}

void UnloadWrapper() {
  std::lock_guard<std::mutex> lock(g_wrapperMutex);
  // The count drops only after a successful close, so when Fail throws, the loads still open
  // remain counted and the handle is kept.
  for (; g_wrapperLoads > 0; --g_wrapperLoads)
    if (!os::CloseLibrary(g_wrapper)) Fail("cannot unload the wrapper: " + os::LastLoadError());
  g_wrapper = nullptr;
}

bool WrapperMapped() { return os::LibraryMapped(os::kWrapperFile); }

}  // namespace kctest
