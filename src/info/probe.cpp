#include "info/probe.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "auth/dialog_module.h"
#include "info/file_facts.h"
#include "info/system.h"
#include "wrapper/token_answers.h"

namespace kc::info {
namespace {

constexpr char kTokenModule[] = "vbpcore1.dll";
constexpr char kDialogModule[] = "vbpdlg01.dll";
// What the wrapper tells every host about PIN lengths.
constexpr CK_ULONG kHostMinPin = 0;
constexpr CK_ULONG kHostMaxPin = 8;
// The wrapper's own bound: a longer list is a module's error, not a list to hold.
constexpr CK_ULONG kMaxSlots = kc::kMaxSlotListLength;

using DialogGetFunctionList = DLG_FUNCTION_LIST* (*)();

FileFacts FactsOf(const std::string& path) { return {path, FileSize(path), FileVersion(path)}; }

void Finish(Report& report, int code, const std::string& verdict) {
  report.exitCode = code;
  report.verdict = verdict;
}

// A copy of the module in the current folder, which the wrapper never loads.
void LookInCurrentFolder(const std::string& currentFolder, ModuleReport& module) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path candidate = fs::u8path(currentFolder) / fs::u8path(module.file);
  if (fs::is_regular_file(candidate, error)) module.currentFolder = FileFacts{candidate.u8string(), {}, {}};
}

// Sizes and versions of the copies the search found.
void AddFileFacts(ModuleReport& module) {
  for (SearchPlace& place : module.places) {
    if (place.finding == SearchPlace::Finding::Copy) place.copy = FactsOf(place.copy.path);
  }
  if (module.chosen) module.chosen = FactsOf(module.chosen->path);
  if (module.currentFolder) module.currentFolder = FactsOf(module.currentFolder->path);
}

// Loads the chosen copy again as the wrapper does and takes its table export; null with
// module.loadError set when it cannot.
void* LoadChosen(const char* name, void* wrapper, ModuleReport& module, const char* tableExport) {
  if (!module.chosen) return nullptr;
  void* library = LoadModuleAsTheWrapperDoes(name, wrapper, module);
  if (library == nullptr) {
    module.loaded = false;
    if (module.loadError.empty()) module.loadError = "the system could not load it";
    return nullptr;
  }
  void* entry = LibrarySymbol(library, tableExport);
  if (entry == nullptr) {
    module.loadError = std::string("it loads but does not export ") + tableExport;
    return nullptr;
  }
  module.loaded = true;
  return entry;
}

void ProbeSlot(CK_FUNCTION_LIST* wrapper, CK_FUNCTION_LIST* token, CK_SLOT_ID id, SlotReport& slot) {
  slot.id = id;
  CK_SLOT_INFO slotInfo{};
  slot.slotInfoResult = wrapper->C_GetSlotInfo(id, &slotInfo);
  if (slot.slotInfoResult == CKR_OK) {
    slot.description = PaddedText(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
    slot.manufacturer = PaddedText(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID);
    slot.slotFlags = slotInfo.flags;
    slot.tokenPresent = (slotInfo.flags & CKF_TOKEN_PRESENT) != 0;
  }
  if (!slot.tokenPresent) return;
  CK_TOKEN_INFO info{};
  slot.tokenInfoResult = wrapper->C_GetTokenInfo(id, &info);
  if (slot.tokenInfoResult == CKR_OK) {
    slot.label = PaddedText(info.label, sizeof info.label);
    slot.serial = PaddedText(info.serialNumber, sizeof info.serialNumber);
    slot.model = PaddedText(info.model, sizeof info.model);
    slot.tokenManufacturer = PaddedText(info.manufacturerID, sizeof info.manufacturerID);
    slot.tokenFlags = info.flags;
    slot.hostMinPin = info.ulMinPinLen;
    slot.hostMaxPin = info.ulMaxPinLen;
  } else {
    slot.hostMinPin = kHostMinPin;
    slot.hostMaxPin = kHostMaxPin;
  }
  CK_TOKEN_INFO own{};
  if (token->C_GetTokenInfo(id, &own) == CKR_OK) {
    slot.ownPinKnown = true;
    slot.ownMinPin = own.ulMinPinLen;
    slot.ownMaxPin = own.ulMaxPinLen;
  }
  CK_ULONG count = 0;
  slot.mechanismsResult = wrapper->C_GetMechanismList(id, NULL_PTR, &count);
  if (slot.mechanismsResult == CKR_OK) slot.mechanisms = count;
}

}  // namespace

void Probe(const std::string& wrapperPath, Report& report) {
  report.wrapper = FactsOf(wrapperPath);
#if defined(_WIN32)
  if (report.wrapper.version) report.wrapperVersion = *report.wrapper.version + " (file version)";
#else
  // A shared object carries no version of its own: the one it was packaged with.
  report.wrapperVersion = std::string(KC_INFO_VERSION) + " (project version)";
#endif
  report.programPath = ProgramPath();
  report.currentFolder = CurrentFolder();
#if !defined(_WIN32)
  if (const char* libraryPath = std::getenv("LD_LIBRARY_PATH")) report.libraryPath = libraryPath;
#endif
  report.token.file = ModuleFileName(kTokenModule);
  report.dialog.file = ModuleFileName(kDialogModule);

  const LoadedLibrary wrapperLibrary = LoadLibraryAt(wrapperPath);
  CK_FUNCTION_LIST* wrapper = nullptr;
  if (wrapperLibrary.handle == nullptr) {
    report.wrapperError = wrapperLibrary.error;
  } else {
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(LibrarySymbol(wrapperLibrary.handle, "C_GetFunctionList"));
    if (getList == nullptr || getList(&wrapper) != CKR_OK || wrapper == nullptr) {
      report.wrapperError = "it loads but gives no PKCS #11 function table";
      wrapper = nullptr;
    }
  }
  report.wrapperLoaded = wrapper != nullptr;

  // Without the wrapper there is nobody's search to show: "beside the wrapper" needs it loaded.
  if (wrapper == nullptr) return Finish(report, kExitWrapperMissing, "the wrapper could not be loaded");

  // The searches first, before the wrapper holds any module: they show every place as the
  // wrapper meets it, and the copy that it loads.
  SurveyModule(kTokenModule, wrapperLibrary.handle, report.token);
  SurveyModule(kDialogModule, wrapperLibrary.handle, report.dialog);
  LookInCurrentFolder(report.currentFolder, report.token);
  LookInCurrentFolder(report.currentFolder, report.dialog);
  AddFileFacts(report.token);
  AddFileFacts(report.dialog);

  // The wrapper loads both modules here, from the places its search chose.
  report.initializeCalled = true;
  report.initializeResult = wrapper->C_Initialize(NULL_PTR);
  CK_INFO wrapperInfo{};
  if (wrapper->C_GetInfo(&wrapperInfo) == CKR_OK) {
    report.wrapperDescription = PaddedText(wrapperInfo.libraryDescription, sizeof wrapperInfo.libraryDescription);
  }

  auto getTokenList = reinterpret_cast<CK_C_GetFunctionList>(
      LoadChosen(kTokenModule, wrapperLibrary.handle, report.token, "C_GetFunctionList"));
  auto getDialogList = reinterpret_cast<DialogGetFunctionList>(
      LoadChosen(kDialogModule, wrapperLibrary.handle, report.dialog, "DLG_GetFunctionList"));
  report.dialogTable = getDialogList != nullptr && getDialogList() != nullptr;

  if (!report.token.chosen) return Finish(report, kExitNoCopy, "no copy of the token module was found");
  if (getTokenList == nullptr) return Finish(report, kExitLoadFailed, "the token module does not load");
  CK_FUNCTION_LIST* token = nullptr;
  if (getTokenList(&token) != CKR_OK || token == nullptr) {
    report.token.loaded = false;
    report.token.loadError = "its C_GetFunctionList gives no function table";
    return Finish(report, kExitLoadFailed, "the token module does not load");
  }
  report.tokenTable = true;
  if (report.initializeResult != CKR_OK) {
    return Finish(report, kExitLoadFailed, "the token module loads, but C_Initialize fails");
  }

  CK_INFO info{};
  report.tokenInfoResult = token->C_GetInfo(&info);
  if (report.tokenInfoResult == CKR_OK) report.tokenInfo = info;

  // The token module itself is asked for its slots: the wrapper's C_GetSlotList would reload it
  // for a minute while it reports none.
  CK_ULONG count = 0;
  report.slotListResult = token->C_GetSlotList(CK_FALSE, NULL_PTR, &count);
  std::vector<CK_SLOT_ID> ids;
  if (report.slotListResult == CKR_OK && count != 0 && count <= kMaxSlots) {
    ids.resize(count);
    report.slotListResult = token->C_GetSlotList(CK_FALSE, ids.data(), &count);
    if (report.slotListResult != CKR_OK || count < ids.size()) ids.resize(report.slotListResult == CKR_OK ? count : 0);
  }
  for (CK_SLOT_ID id : ids) {
    report.slots.emplace_back();
    ProbeSlot(wrapper, token, id, report.slots.back());
  }
  wrapper->C_Finalize(NULL_PTR);
  if (report.slots.empty()) return Finish(report, kExitNoSlot, "the token module reports no slot");
  Finish(report, kExitOk, "the token module loads and reports a slot");
}

}  // namespace kc::info
