// The program's view of the operating system: the platform layer that the wrapper is built on,
// and its module search above all, so that what the program reports is what the wrapper does.
#include "info/system.h"

#include <filesystem>
#include <cstdlib>
#include <system_error>

#include "platform/os.h"

namespace kc::info {
namespace {

// Turns a search step into the wording of the report. Only the two list-like places carry a
// number: step.entry 3 under PathEntry becomes "PATH entry 3". CollectStep returns before coming
// here for CurrentFolder and LoaderSearch.
std::string PlaceName(const os::SearchStep& step) {
  switch (step.place) {
    case os::SearchPlace::BesideWrapper: return "beside the wrapper";
    case os::SearchPlace::HostFolder: return "the host's folder (this program's)";
    case os::SearchPlace::SystemFolder: return "the system folder";
    case os::SearchPlace::WindowsFolder: return "the Windows folder";
    case os::SearchPlace::PathEntry: return "PATH entry " + std::to_string(step.entry);
    case os::SearchPlace::CurrentFolder: return "the current folder";
    case os::SearchPlace::LoaderSearch: return "the loader's search for the bare name";
    case os::SearchPlace::LibraryPathEntry: return "LD_LIBRARY_PATH entry " + std::to_string(step.entry);
    case os::SearchPlace::RunPath: return "the wrapper's runpath";
    case os::SearchPlace::LoaderCache: return "the loader's cache (ld.so.cache)";
    case os::SearchPlace::LoaderFolder: return "a system folder of the loader";
  }
  return "?";
}

// Why the loader cannot use a copy, in words, and whether its search goes on past it.
std::string WhyUnusable(const os::SearchStep& step) {
  const std::string message = step.message;
  switch (step.finding) {
    case os::SearchFinding::WrongClass:
    case os::SearchFinding::WrongMachine: return "not for this system, passed over by the loader: " + message;
    case os::SearchFinding::DanglingLink: return message + ": passed over by the loader";
    case os::SearchFinding::NoAccess: return message + ": passed over by the loader";
    case os::SearchFinding::LinkLoop: return message + ": the loader's search ends here, in failure";
    case os::SearchFinding::Folder: return message + ": the loader's search ends here, in failure";
    case os::SearchFinding::NotALibrary: return "not a library for this system: " + message;
    default: return message;
  }
}

// The loader's message when a load fails, in words where it names a library that the copy
// needs: "libx.so: cannot open shared object file: ..." about another name than the copy's.
std::string LoadFailure(const std::string& message, const std::string& moduleFile) {
  const std::string missing = ": cannot open shared object file";
  const size_t at = message.find(missing);
  if (at == std::string::npos || at == 0 || message.compare(0, at, moduleFile) == 0) return message;
  const std::string needed = message.substr(0, at);
  if (needed.find('/') != std::string::npos) return message;
  return "it needs " + needed + ", which the loader cannot find (" + message + ")";
}

// Gives the reason for a place that was not examined to an answer. A finding without a case here
// yields an empty reason, so a new finding in the search needs its own line.
std::string WhyPassedOver(const os::SearchStep& step) {
  switch (step.finding) {
    case os::SearchFinding::NoFolder: return "the system named no folder";
    case os::SearchFinding::EmptyEntry: return "an empty entry";
    case os::SearchFinding::RelativeEntry: return "a relative entry (only X:\\... and \\\\server\\... count)";
    case os::SearchFinding::TooLong: return "the module's path there would reach the 260-character limit";
    case os::SearchFinding::Unreadable:
      return "the system could not tell whether a copy is there (error " + std::to_string(step.error) + ")";
    default: return {};
  }
}

void CollectStep(const os::SearchStep& step, void* context) {
  ModuleReport& report = *static_cast<ModuleReport*>(context);
  if (step.place == os::SearchPlace::CurrentFolder) return;  // the program looks there itself
  const std::string message = step.message;
  if (step.place == os::SearchPlace::LoaderSearch) {
    // The loader's own answer for the bare name: the file it loaded, or its message. The copy
    // it took is the survey's own step.
    if (step.finding == os::SearchFinding::Copy && *step.path != '\0' && step.load != os::LoadOutcome::Failed) {
      report.loaderPath = step.path;
    }
    report.loaderError = message;
    if (step.load == os::LoadOutcome::Failed) {
      report.loaded = false;
      report.loadError = message.empty() ? "the loader could not load it" : LoadFailure(message, report.file);
      // The survey's account of the copy taken says it in words (the library it needs).
      for (const SearchPlace& place : report.places) {
        if (place.chosen && place.finding == SearchPlace::Finding::Unusable) report.loadError = place.why;
      }
    }
    if (!report.surveyed && step.chosen && *step.path != '\0') {
      report.chosen = FileFacts{step.path, {}, {}};
      report.copiesFound = true;
    }
    return;
  }
  SearchPlace place;
  place.place = PlaceName(step);
  place.folder = step.folder;
  if (step.place == os::SearchPlace::PathEntry) place.entry = step.folder;
  place.chosen = step.chosen;
  switch (step.finding) {
    case os::SearchFinding::Copy:
      place.finding = SearchPlace::Finding::Copy;
      place.copy.path = step.path;
      break;
    case os::SearchFinding::Nothing: place.finding = SearchPlace::Finding::Nothing; break;
    case os::SearchFinding::WrongClass:
    case os::SearchFinding::WrongMachine:
    case os::SearchFinding::NotALibrary:
    case os::SearchFinding::DanglingLink:
    case os::SearchFinding::LinkLoop:
    case os::SearchFinding::Folder:
    case os::SearchFinding::NoAccess:
      place.finding = SearchPlace::Finding::Unusable;
      place.copy.path = step.path;
      place.why = WhyUnusable(step);
      break;
    default:
      place.finding = SearchPlace::Finding::PassedOver;
      place.why = WhyPassedOver(step);
  }
  if (step.load == os::LoadOutcome::Failed) {
    report.loaded = false;
    report.loadError = !message.empty() ? message : "the system could not load it (error " + std::to_string(step.error) + ")";
    if (place.finding == SearchPlace::Finding::Unusable) report.loadError = place.why;
  }
  // Load mode visits the places again: keep the survey's account, take only the outcome.
  if (report.surveyed) return;
  // A dangling link is a name without a file: no copy.
  if (place.finding == SearchPlace::Finding::Copy ||
      (place.finding == SearchPlace::Finding::Unusable && step.finding != os::SearchFinding::DanglingLink)) {
    report.copiesFound = true;
  }
  if (place.chosen && place.finding != SearchPlace::Finding::PassedOver) report.chosen = place.copy;
  // The copy the loader takes and cannot load: its reason is the load's.
  if (place.chosen && place.finding == SearchPlace::Finding::Unusable) report.loadError = place.why;
  report.places.push_back(place);
}

}  // namespace

// Maps the Windows name to the platform's own: "vbpcore1.dll" stays as it is on Windows and
// becomes "libvbpcore1.so" elsewhere.
std::string ModuleFileName(const char* windowsFileName) {
#if defined(_WIN32)
  return windowsFileName;
#else
  std::string name(windowsFileName);
  const std::string suffix = ".dll";
  // The length test must come first: the sizes are unsigned, so for a name shorter than ".dll" the
  // subtraction would wrap and compare would throw.
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
  }
  return "lib" + name + ".so";
#endif
}

LoadedLibrary LoadLibraryAt(const std::string& path) {
  LoadedLibrary library;
  char message[512];
  library.handle = os::LoadLibraryAtPath(path.c_str(), message, sizeof message);
  // The message buffer starts uninitialised and is read only after a failed load.
  if (library.handle == nullptr) library.error = message;
  return library;
}

void* LibrarySymbol(void* handle, const char* name) { return os::FindSymbol(handle, name); }

std::string ProgramPath() {
  char buffer[os::kExecutablePathBytes];
  // The returned length sets the string's size, so a result of 0 gives an empty path.
  return std::string(buffer, os::ExecutablePath(buffer, sizeof buffer));
}

std::string HostPathAsRead(const std::string& programPath) {
  char buffer[os::kExecutablePathBytes];
  return std::string(buffer, os::ExecutablePathOf(programPath.c_str(), buffer, sizeof buffer));
}

std::string CurrentFolder() {
  std::error_code error;
  // With the error_code overload a failure, such as a deleted folder, gives an empty string
  // instead of an exception.
  return std::filesystem::current_path(error).u8string();
}

// Finds the first library path entry that is the current folder. With "/opt/a:.:/b" the second
// entry matches and the result is: LD_LIBRARY_PATH entry 2 ".". An empty result makes Probe look
// for copies in the current folder itself.
std::string CurrentFolderOnLibraryPath(const std::string& currentFolder) {
#if defined(_WIN32)
  (void)currentFolder;
  return {};
#else
  namespace fs = std::filesystem;
  const char* value = std::getenv("LD_LIBRARY_PATH");
  if (value == nullptr) return {};
  const std::string entries = value;
  size_t start = 0;
  for (unsigned number = 1;; ++number) {
    // Colons and semicolons both separate entries. After a trailing separator, start equals the
    // length, where substr still gives an empty last entry.
    const size_t separator = entries.find_first_of(":;", start);
    const std::string entry = entries.substr(start, separator == std::string::npos ? std::string::npos : separator - start);
    // An empty or relative entry names a folder relative to the current one, as the loader reads it.
    std::error_code error;
    // Joining with an absolute entry discards the left side, so absolute entries are kept and only
    // relative ones are resolved against the current folder.
    const fs::path folder = entry.empty() ? fs::path(currentFolder) : (fs::path(currentFolder) / entry).lexically_normal();
    // Compares the folders on disk, not their spelling, so a symbolic link to the current folder
    // matches. An entry that does not exist sets error and counts as no match.
    if (fs::equivalent(folder, fs::path(currentFolder), error)) {
      return "LD_LIBRARY_PATH entry " + std::to_string(number) + " \"" + entry + "\"";
    }
    if (separator == std::string::npos) break;
    start = separator + 1;
  }
  return {};
#endif
}

std::string OwnSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return "address";
#elif defined(__SANITIZE_THREAD__)
  return "thread";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return "address";
#elif __has_feature(thread_sanitizer)
  return "thread";
#else
  return {};
#endif
#else
  return {};
#endif
}

bool CurrentFolderIsWrappers(const std::string& currentFolder, const std::string& wrapperPath) {
#if defined(_WIN32)
  // By the names, in any letter case, as the system compares them: the C++ library cannot tell
  // two folders apart by their identity here.
  namespace fs = std::filesystem;
  std::error_code error;
  auto folded = [&](const fs::path& path) {
    std::wstring text = fs::absolute(path, error).lexically_normal().wstring();
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    for (wchar_t& c : text) {
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
      if (c == L'/') c = L'\\';
    }
    return text;
  };
  return folded(fs::u8path(currentFolder)) == folded(fs::u8path(wrapperPath).parent_path());
#else
  (void)currentFolder;
  (void)wrapperPath;
  return false;
#endif
}

// The flag is lowered for the search so that CollectStep records, and raised afterwards so that a
// later load leaves the account alone. Places are appended, so a report that already holds some
// would list them twice.
void SurveyModule(const char* windowsFileName, void* wrapper, ModuleReport& report) {
  report.surveyed = false;
  os::SearchModule(windowsFileName, os::SearchMode::Survey, wrapper, CollectStep, &report);
  report.surveyed = true;
}

// Expects a report that SurveyModule has filled; otherwise the steps of the load are recorded as
// places as well. The result is the library handle, null when nothing loaded.
void* LoadModuleAsTheWrapperDoes(const char* windowsFileName, void* wrapper, ModuleReport& report) {
  return os::SearchModule(windowsFileName, os::SearchMode::Load, wrapper, CollectStep, &report);
}

}  // namespace kc::info
