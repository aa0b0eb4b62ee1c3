// The host that the module-search tests start (Windows only). A test copies it, with a copy of
// the control library, into a folder of its own and starts it with the current folder and PATH
// it chose: the host's folder and current folder are a process's own, so they cannot be set
// inside the test process.
//
// Usage: module_search_host WRAPPER REPORT
// Loads the wrapper by its full path, calls C_Initialize once and writes five lines to REPORT:
// the result, the loads of the token and dialog modules that the control library recorded, and
// the file each module is mapped from (an empty line when it is not mapped).
#include <windows.h>

#include <cstdio>
#include <string>

#include "fakes/fake_control.h"

namespace {

std::string MappedFile(const char* fileName) {
  HMODULE module = GetModuleHandleA(fileName);
  if (module == nullptr) return {};
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
  return length < MAX_PATH ? std::string(path, length) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HMODULE wrapper = LoadLibraryA(argv[1]);
  if (wrapper == nullptr) return 3;
  auto getFunctionList =
      reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void*>(GetProcAddress(wrapper, "C_GetFunctionList")));
  CK_FUNCTION_LIST* table = nullptr;
  if (getFunctionList == nullptr || getFunctionList(&table) != CKR_OK || table == nullptr) return 4;

  const CK_RV rv = table->C_Initialize(nullptr);

  FILE* report = std::fopen(argv[2], "w");
  if (report == nullptr) return 5;
  std::fprintf(report, "%lu\n%u\n%u\n%s\n%s\n", static_cast<unsigned long>(rv), kcf_loads(KCF_MODULE_TOKEN),
               kcf_loads(KCF_MODULE_DIALOG), MappedFile("vbpcore1.dll").c_str(), MappedFile("vbpdlg01.dll").c_str());
  return std::fclose(report) == 0 ? 0 : 5;
}
