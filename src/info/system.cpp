// The program's view of the operating system: the platform layer that the wrapper is built on,
// and its module search above all, so that what the program reports is what the wrapper does.
#include "info/system.h"

#include <filesystem>
#include <system_error>

#include "platform/os.h"

namespace kc::info {
namespace {

std::string PlaceName(const os::SearchStep& step) {
  switch (step.place) {
    case os::SearchPlace::BesideWrapper: return "beside the wrapper";
    case os::SearchPlace::HostFolder: return "the host's folder (this program's)";
    case os::SearchPlace::SystemFolder: return "the system folder";
    case os::SearchPlace::WindowsFolder: return "the Windows folder";
    case os::SearchPlace::PathEntry: return "PATH entry " + std::to_string(step.entry);
    case os::SearchPlace::CurrentFolder: return "the current folder";
    case os::SearchPlace::LoaderSearch: return "the loader's search for the bare name";
  }
  return "?";
}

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

// The path a loader's message names: "PATH: why".
std::string PathInMessage(const std::string& message) {
  const size_t colon = message.find(": ");
  return colon == std::string::npos ? std::string() : message.substr(0, colon);
}

void CollectStep(const os::SearchStep& step, void* context) {
  ModuleReport& report = *static_cast<ModuleReport*>(context);
  if (step.place == os::SearchPlace::CurrentFolder) return;  // the program looks there itself
  SearchPlace place;
  place.place = PlaceName(step);
  place.folder = step.folder;
  if (step.place == os::SearchPlace::PathEntry) place.entry = step.folder;
  place.chosen = step.chosen;
  const std::string message = step.message;
  switch (step.finding) {
    case os::SearchFinding::Copy:
      place.finding = SearchPlace::Finding::Copy;
      place.copy.path = *step.path != '\0' ? std::string(step.path) : PathInMessage(message);
      break;
    case os::SearchFinding::Nothing: place.finding = SearchPlace::Finding::Nothing; break;
    default:
      place.finding = SearchPlace::Finding::PassedOver;
      place.why = WhyPassedOver(step);
  }
  if (step.place == os::SearchPlace::LoaderSearch) {
    if (place.finding == SearchPlace::Finding::Copy && !place.copy.path.empty()) report.loaderPath = place.copy.path;
    report.loaderError = message;
  }
  if (step.load == os::LoadOutcome::Failed) {
    report.loaded = false;
    report.loadError = !message.empty() ? message : "the system could not load it (error " + std::to_string(step.error) + ")";
  }
  // Load mode visits the places again: keep the survey's account, take only the outcome.
  if (report.surveyed) return;
  if (place.chosen && place.finding == SearchPlace::Finding::Copy) report.chosen = place.copy;
  report.places.push_back(place);
}

}  // namespace

std::string ModuleFileName(const char* windowsFileName) {
#if defined(_WIN32)
  return windowsFileName;
#else
  std::string name(windowsFileName);
  const std::string suffix = ".dll";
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
  if (library.handle == nullptr) library.error = message;
  return library;
}

void* LibrarySymbol(void* handle, const char* name) { return os::FindSymbol(handle, name); }

std::string ProgramPath() {
  char buffer[os::kExecutablePathBytes];
  return std::string(buffer, os::ExecutablePath(buffer, sizeof buffer));
}

std::string CurrentFolder() {
  std::error_code error;
  return std::filesystem::current_path(error).u8string();
}

void SurveyModule(const char* windowsFileName, void* wrapper, ModuleReport& report) {
  report.surveyed = false;
  os::SearchModule(windowsFileName, os::SearchMode::Survey, wrapper, CollectStep, &report);
  report.surveyed = true;
}

void* LoadModuleAsTheWrapperDoes(const char* windowsFileName, void* wrapper, ModuleReport& report) {
  return os::SearchModule(windowsFileName, os::SearchMode::Load, wrapper, CollectStep, &report);
}

}  // namespace kc::info
