// The host that the module-search tests start (Windows only). A test copies it, with a copy of
// the control library, into a folder of its own and starts it with the current folder and PATH
// it chose: the host's folder and current folder are a process's own, so they cannot be set
// inside the test process.
//
// Usage: module_search_host WRAPPER REPORT
// Loads the wrapper by its full path, calls C_Initialize once, then asks the platform layer's
// search, with the wrapper's handle, to survey both modules as a diagnostic program would. It
// writes to REPORT: the result, the loads of the token and dialog modules that the control
// library recorded, and the file each module is mapped from (an empty line when it is not
// mapped); then for the token and the dialog module the survey's steps ("steps N", then one
// line each: place, finding, entry, chosen, load, folder, path, separated by tabs) and the last
// step of a search in load mode ("load" and the same fields). The loads and the mapped files
// are taken after the survey, which must load nothing. Paths are read in UTF-16 and reported in
// UTF-8, so that folders of any name come through.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "fakes/fake_control.h"
#include "platform/os.h"

namespace {

std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

std::string MappedFile(const wchar_t* fileName) {
  HMODULE module = GetModuleHandleW(fileName);
  if (module == nullptr) return {};
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return length < MAX_PATH ? Utf8(path, length) : std::string();
}

namespace os = kc::os;

struct Steps {
  std::string lines;
  unsigned count = 0;
  std::string last;
};

std::string Line(const os::SearchStep& step) {
  return std::to_string(static_cast<int>(step.place)) + "\t" + std::to_string(static_cast<int>(step.finding)) + "\t" +
         std::to_string(step.entry) + "\t" + (step.chosen ? "1" : "0") + "\t" +
         std::to_string(static_cast<int>(step.load)) + "\t" + step.folder + "\t" + step.path + "\n";
}

void Record(const os::SearchStep& step, void* context) {
  Steps* steps = static_cast<Steps*>(context);
  steps->last = Line(step);
  steps->lines += steps->last;
  ++steps->count;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) return 2;
  HMODULE wrapper = LoadLibraryW(argv[1]);
  if (wrapper == nullptr) return 3;
  auto getFunctionList =
      reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void*>(GetProcAddress(wrapper, "C_GetFunctionList")));
  CK_FUNCTION_LIST* table = nullptr;
  if (getFunctionList == nullptr || getFunctionList(&table) != CKR_OK || table == nullptr) return 4;

  const CK_RV rv = table->C_Initialize(nullptr);

  const char* const modules[] = {"vbpcore1.dll", "vbpdlg01.dll"};
  Steps surveys[2];
  for (int i = 0; i < 2; ++i) {
    if (os::SearchModule(modules[i], os::SearchMode::Survey, wrapper, Record, &surveys[i]) != nullptr) return 6;
  }
  const unsigned tokenLoads = kcf_loads(KCF_MODULE_TOKEN);
  const unsigned dialogLoads = kcf_loads(KCF_MODULE_DIALOG);
  const std::string tokenFile = MappedFile(L"vbpcore1.dll");
  const std::string dialogFile = MappedFile(L"vbpdlg01.dll");
  // A load of what the wrapper loaded only counts it once more.
  Steps loads[2];
  for (int i = 0; i < 2; ++i) os::UnloadModule(os::SearchModule(modules[i], os::SearchMode::Load, wrapper, Record, &loads[i]));

  FILE* report = _wfopen(argv[2], L"w");
  if (report == nullptr) return 5;
  std::fprintf(report, "%lu\n%u\n%u\n%s\n%s\n", static_cast<unsigned long>(rv), tokenLoads, dialogLoads,
               tokenFile.c_str(), dialogFile.c_str());
  for (int i = 0; i < 2; ++i) {
    std::fprintf(report, "steps %u\n%sload\n%s", surveys[i].count, surveys[i].lines.c_str(),
                 loads[i].count != 0 ? loads[i].last.c_str() : "\n");
  }
  return std::fclose(report) == 0 ? 0 : 5;
}
