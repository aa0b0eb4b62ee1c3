// The host that the module-search tests start (Windows only). A test copies it, with a copy of
// the control library, into a folder of its own and starts it with the current folder and PATH
// it chose: the host's folder and current folder are a process's own, so they cannot be set
// inside the test process.
//
// Usage: module_search_host WRAPPER REPORT
// Loads the wrapper by its full path, calls C_Initialize once and writes five lines to REPORT:
// the result, the loads of the token and dialog modules that the control library recorded, and
// the file each module is mapped from (an empty line when it is not mapped). Paths are read and
// written in UTF-16 and reported in UTF-8, so that folders of any name come through.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "fakes/fake_control.h"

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

  FILE* report = _wfopen(argv[2], L"w");
  if (report == nullptr) return 5;
  std::fprintf(report, "%lu\n%u\n%u\n%s\n%s\n", static_cast<unsigned long>(rv), kcf_loads(KCF_MODULE_TOKEN),
               kcf_loads(KCF_MODULE_DIALOG), MappedFile(L"vbpcore1.dll").c_str(), MappedFile(L"vbpdlg01.dll").c_str());
  return std::fclose(report) == 0 ? 0 : 5;
}
