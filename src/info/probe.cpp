#include "info/probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "auth/dialog_module.h"
#include "info/file_facts.h"
#include "info/system.h"
#include "wrapper/host_answers.h"
#include "wrapper/token_answers.h"

namespace kc::info {
namespace {

constexpr char kTokenModule[] = "vbpcore1.dll";
constexpr char kDialogModule[] = "vbpdlg01.dll";
// The wrapper's own bound: a longer list is a module's error, not a list to hold.
constexpr CK_ULONG kMaxSlots = kc::kMaxSlotListLength;

using DialogGetFunctionList = DLG_FUNCTION_LIST* (*)();

FileFacts FactsOf(const std::string& path) { return {path, FileSize(path), FileVersion(path)}; }

// One call into a library, told to the watch so that a call that hangs is named.
template <typename F>
auto Watched(CallWatch& watch, const char* call, F f) {
  watch.Enter(call);
  auto result = f();
  watch.Leave();
  return result;
}

void Finish(Report& report, int code, const std::string& verdict) {
  report.exitCode = code;
  report.verdict = verdict;
}

// A copy of the module in the current folder, shown where the search does not reach it.
void LookInCurrentFolder(const std::string& currentFolder, ModuleReport& module) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path candidate = fs::u8path(currentFolder) / fs::u8path(module.file);
  if (fs::is_regular_file(candidate, error)) module.currentFolder = FileFacts{candidate.u8string(), {}, {}};
}

// Sizes and versions of the copies the search found.
void AddFileFacts(ModuleReport& module) {
  for (SearchPlace& place : module.places) {
    if (place.finding == SearchPlace::Finding::Copy || place.finding == SearchPlace::Finding::Unusable) {
      place.copy = FactsOf(place.copy.path);
    }
  }
  if (module.chosen) module.chosen = FactsOf(module.chosen->path);
  if (module.currentFolder) module.currentFolder = FactsOf(module.currentFolder->path);
}

// Loads the chosen copy again as the wrapper does and takes its table export; null with
// module.loadError set when it cannot.
// Without a chosen copy the loader is still asked, for its own message.
void* LoadChosen(const char* name, void* wrapper, ModuleReport& module, const char* tableExport, CallWatch& watch) {
  ModuleReport loading = module;
  void* library = Watched(watch, "loading the module", [&] { return LoadModuleAsTheWrapperDoes(name, wrapper, loading); });
  module = loading;
  module.loadKnown = true;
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

void ProbeSlot(CK_FUNCTION_LIST* wrapper, CK_FUNCTION_LIST* token, CK_SLOT_ID id, SlotReport& slot, CallWatch& watch) {
  slot.id = id;
  CK_SLOT_INFO slotInfo{};
  slot.slotInfoResult = Watched(watch, "C_GetSlotInfo", [&] { return wrapper->C_GetSlotInfo(id, &slotInfo); });
  if (slot.slotInfoResult == CKR_OK) {
    slot.description = PaddedText(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
    slot.manufacturer = PaddedText(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID);
    slot.slotFlags = slotInfo.flags;
    slot.tokenPresent = (slotInfo.flags & CKF_TOKEN_PRESENT) != 0;
  }
  if (!slot.tokenPresent) return;
  CK_TOKEN_INFO info{};
  const CK_RV infoResult = Watched(watch, "C_GetTokenInfo", [&] { return wrapper->C_GetTokenInfo(id, &info); });
  slot.tokenInfoResult = infoResult;
  if (infoResult == CKR_OK) slot.tokenInfo = info;
  CK_TOKEN_INFO own{};
  if (Watched(watch, "C_GetTokenInfo", [&] { return token->C_GetTokenInfo(id, &own); }) == CKR_OK) slot.ownInfo = own;
  CK_ULONG count = 0;
  const CK_RV mechanisms =
      Watched(watch, "C_GetMechanismList", [&] { return wrapper->C_GetMechanismList(id, NULL_PTR, &count); });
  slot.mechanismsResult = mechanisms;
  if (mechanisms == CKR_OK) slot.mechanisms = count;
}

// The result from the slots: the best a token got to.
void FinishFromSlots(Report& report) {
  if (report.slots.empty()) return Finish(report, kExitNoSlot, "the token module loads but reports no slot");
  bool present = false;
  bool initialized = false;
  for (const SlotReport& slot : report.slots) {
    present = present || slot.tokenPresent;
    if (slot.tokenInfo && (slot.tokenInfo->flags & CKF_TOKEN_INITIALIZED) != 0) initialized = true;
  }
  if (!present) return Finish(report, kExitNoToken, "the token module reports slots, but no token is present in any");
  if (!initialized) {
    return Finish(report, kExitTokenNotInitialized, "a token is present, but it is not initialised (or does not say)");
  }
  Finish(report, kExitOk, "a token is present and initialised");
}

}  // namespace

void Probe(const std::string& wrapperPath, Report& report, CallWatch& watch) {
  report.wrapper = FactsOf(wrapperPath);
  if (report.wrapper.version) report.wrapperVersion = *report.wrapper.version;
  report.programPath = ProgramPath();
  report.currentFolder = CurrentFolder();
#if !defined(_WIN32)
  if (const char* libraryPath = std::getenv("LD_LIBRARY_PATH")) report.libraryPath = libraryPath;
#endif
  report.currentFolderSearched = CurrentFolderOnLibraryPath(report.currentFolder);
  report.token.file = ModuleFileName(kTokenModule);
  report.dialog.file = ModuleFileName(kDialogModule);

  const LoadedLibrary wrapperLibrary = Watched(watch, "loading the wrapper", [&] { return LoadLibraryAt(wrapperPath); });
  CK_FUNCTION_LIST* wrapper = nullptr;
  if (wrapperLibrary.handle == nullptr) {
    report.wrapperError = wrapperLibrary.error;
  } else {
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(LibrarySymbol(wrapperLibrary.handle, "C_GetFunctionList"));
    if (getList == nullptr || Watched(watch, "C_GetFunctionList", [&] { return getList(&wrapper); }) != CKR_OK ||
        wrapper == nullptr) {
      report.wrapperError = "it loads but gives no PKCS #11 function table";
      wrapper = nullptr;
    }
  }
  report.wrapperLoaded = wrapper != nullptr;
  watch.Known(Part::Wrapper);

  // Without the wrapper there is nobody's search to show: "beside the wrapper" needs it loaded.
  if (wrapper == nullptr) return Finish(report, kExitWrapperMissing, "the wrapper could not be loaded");

  // The searches first, before the wrapper holds any module: they show every place as the
  // wrapper meets it, and the copy that it loads.
  // Each into a copy of its own, so that the report is never written while a call is out.
  for (const auto& module : {std::pair{kTokenModule, &report.token}, std::pair{kDialogModule, &report.dialog}}) {
    ModuleReport surveyed = *module.second;
    Watched(watch, "loading the module's copies for the survey", [&] {
      SurveyModule(module.first, wrapperLibrary.handle, surveyed);
      return 0;
    });
    *module.second = surveyed;
  }
  if (report.currentFolderSearched.empty()) {
    LookInCurrentFolder(report.currentFolder, report.token);
    LookInCurrentFolder(report.currentFolder, report.dialog);
  }
  AddFileFacts(report.token);
  AddFileFacts(report.dialog);

  // The wrapper loads both modules here, from the places its search chose.
  report.initializeCalled = true;
  const CK_RV initialized = Watched(watch, "C_Initialize", [&] { return wrapper->C_Initialize(NULL_PTR); });
  report.initializeResult = initialized;

  auto getTokenList = reinterpret_cast<CK_C_GetFunctionList>(
      LoadChosen(kTokenModule, wrapperLibrary.handle, report.token, "C_GetFunctionList", watch));
  auto getDialogList = reinterpret_cast<DialogGetFunctionList>(
      LoadChosen(kDialogModule, wrapperLibrary.handle, report.dialog, "DLG_GetFunctionList", watch));
  report.dialogTable =
      getDialogList != nullptr && Watched(watch, "DLG_GetFunctionList", [&] { return getDialogList(); }) != nullptr;

  // Whether the library is this project's wrapper at all: its own description. The wrapper
  // answers C_GetInfo only once it has loaded the token module; another library answers itself.
  CK_INFO wrapperInfo{};
  const CK_RV infoResult = Watched(watch, "C_GetInfo", [&] { return wrapper->C_GetInfo(&wrapperInfo); });
  if (infoResult == CKR_OK) {
    report.wrapperIdentified = true;
    report.wrapperInfo = wrapperInfo;
    report.wrapperDescription = PaddedText(wrapperInfo.libraryDescription, sizeof wrapperInfo.libraryDescription);
    report.wrapperIsOurs = report.wrapperDescription == PaddedText(reinterpret_cast<const CK_UTF8CHAR*>(kc::kLibraryDescription), sizeof kc::kLibraryDescription - 1);
  }
  watch.Known(Part::Modules);

  if (report.wrapperIdentified && !report.wrapperIsOurs) {
    Finish(report, kExitWrapperMissing, "the library given as the wrapper is not this project's wrapper");
    watch.Known(Part::Initialize);
    return;
  }
  if (!report.token.chosen && !report.token.copiesFound) {
    return Finish(report, kExitNoCopy, "no copy of the token module was found");
  }
  if (getTokenList == nullptr) return Finish(report, kExitLoadFailed, "no copy of the token module loads");
  CK_FUNCTION_LIST* token = nullptr;
  if (Watched(watch, "C_GetFunctionList", [&] { return getTokenList(&token); }) != CKR_OK || token == nullptr) {
    report.token.loaded = false;
    report.token.loadError = "its C_GetFunctionList gives no function table";
    return Finish(report, kExitLoadFailed, "the token module does not load");
  }
  report.tokenTable = true;
  watch.Known(Part::Initialize);
  if (initialized != CKR_OK) {
    return Finish(report, kExitLoadFailed, "the token module loads, but C_Initialize fails");
  }

  CK_INFO info{};
  const CK_RV tokenInfo = Watched(watch, "C_GetInfo", [&] { return token->C_GetInfo(&info); });
  report.tokenInfoResult = tokenInfo;
  if (tokenInfo == CKR_OK) report.tokenInfo = info;
  watch.Known(Part::TokenInfo);

  // The token module itself is asked for its slots: the wrapper's C_GetSlotList would reload it
  // for a minute while it reports none.
  CK_ULONG count = 0;
  CK_RV listed = Watched(watch, "C_GetSlotList", [&] { return token->C_GetSlotList(CK_FALSE, NULL_PTR, &count); });
  std::vector<CK_SLOT_ID> ids;
  if (listed == CKR_OK && count != 0 && count <= kMaxSlots) {
    ids.resize(count);
    listed = Watched(watch, "C_GetSlotList", [&] { return token->C_GetSlotList(CK_FALSE, ids.data(), &count); });
    if (listed != CKR_OK || count < ids.size()) ids.resize(listed == CKR_OK ? count : 0);
  }
  report.slotListResult = listed;
  report.slots.resize(ids.size());
  watch.Known(Part::Slots);
  for (size_t i = 0; i < ids.size(); ++i) {
    SlotReport slot;
    ProbeSlot(wrapper, token, ids[i], slot, watch);
    report.slots[i] = slot;
    report.slotsDone = i + 1;
    watch.Known(Part::Slots);
  }
  Watched(watch, "C_Finalize", [&] { return wrapper->C_Finalize(NULL_PTR); });
  FinishFromSlots(report);
}

}  // namespace kc::info
