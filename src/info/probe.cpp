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
// The longest list read at all, to say how many slots a module reports beyond that bound.
constexpr CK_ULONG kMaxSlotsRead = 1u << 20;
constexpr size_t kSlotsShownOfTooMany = 64;

// The next step for a module that loads but whose C_Initialize refuses.
std::string RefusedAdvice(CK_RV rv) {
  return "the module is there and loads, but will not start (" + ResultText(rv) +
         "): check its configuration (its configuration file and token store, and whether this user may read "
         "them), that its service runs, and the user's rights; then run kcwrap-info again";
}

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

// Loads the copy the wrapper's search takes, as the wrapper loads it, and takes its table export;
// null with module.loadError set when it cannot. This is the one load of the module: the
// wrapper's own load, later, is handed the same library. Without a chosen copy the loader is
// still asked, for its own message.
void* LoadChosen(const char* name, void* wrapper, ModuleReport& module, const char* tableExport, CallWatch& watch) {
  ModuleReport loading = module;
  void* library = Watched(watch, ("loading " + ModuleFileName(name)).c_str(),
                          [&] { return LoadModuleAsTheWrapperDoes(name, wrapper, loading); });
  module = loading;
  module.loadKnown = true;
  if (library == nullptr) {
    module.loaded = false;
    if (module.loadError.empty()) module.loadError = "the system could not load it";
    return nullptr;
  }
  void* entry = LibrarySymbol(library, tableExport);
  // A library without the export is no module of this kind: the wrapper does not take it.
  module.loaded = entry != nullptr;
  if (entry == nullptr) module.loadError = std::string("it loads but does not export ") + tableExport;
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
  slot.ownInfoResult = Watched(watch, "C_GetTokenInfo", [&] { return token->C_GetTokenInfo(id, &own); });
  if (*slot.ownInfoResult == CKR_OK) slot.ownInfo = own;
  CK_ULONG count = 0;
  const CK_RV mechanisms =
      Watched(watch, "C_GetMechanismList", [&] { return wrapper->C_GetMechanismList(id, NULL_PTR, &count); });
  slot.mechanismsResult = mechanisms;
  if (mechanisms == CKR_OK) slot.mechanisms = count;
}

// The next step for a user who cannot log in to a token that is there; empty when nothing stands
// in the way.
std::string LoginAdvice(CK_FLAGS flags, std::string& state) {
  if ((flags & CKF_USER_PIN_LOCKED) != 0) {
    state = "its user PIN is locked";
    return "the user PIN is locked: logins fail until the security officer sets a new user PIN with the token "
           "maker's tool (or the token is initialised again)";
  }
  if ((flags & CKF_USER_PIN_INITIALIZED) == 0) {
    state = "no user PIN is set";
    return "no user PIN is set on the token: the security officer sets one with the token maker's tool (for "
           "example pkcs11-tool --init-pin --login --login-type so), then users can log in";
  }
  if ((flags & CKF_USER_PIN_TO_BE_CHANGED) != 0) {
    state = "its user PIN must be changed";
    return "the user PIN must be changed before it can be used: change it with the token maker's tool, then log in "
           "with the new PIN";
  }
  return {};
}

// The result from the slots: the best a token got to.
void FinishFromSlots(Report& report) {
  if (report.slotListResult && *report.slotListResult != CKR_OK) {
    const std::string code = ResultText(*report.slotListResult);
    report.advice = "the token module cannot list its slots (" + code +
                    "): restart its service or the reader, check its configuration, or ask its maker";
    return Finish(report, kExitNoSlot, "the token module's C_GetSlotList failed: " + code);
  }
  if (report.slots.empty()) return Finish(report, kExitNoSlot, "the token module loads but reports no slot");
  bool present = false;
  const SlotReport* initialized = nullptr;
  const SlotReport* failed = nullptr;
  for (const SlotReport& slot : report.slots) {
    present = present || slot.tokenPresent;
    if (slot.slotInfoResult != CKR_OK && failed == nullptr) failed = &slot;
    if (slot.tokenInfo && (slot.tokenInfo->flags & CKF_TOKEN_INITIALIZED) != 0 && initialized == nullptr) {
      initialized = &slot;
    }
  }
  if (!present && failed != nullptr) {
    const std::string code = ResultText(failed->slotInfoResult);
    report.advice = "the token module cannot tell what its slots hold (" + code +
                    "): restart its service or the reader, or ask its maker";
    return Finish(report, kExitNoToken,
                  "the token module's C_GetSlotInfo failed: " + code + " (slot " + std::to_string(failed->id) + ")");
  }
  if (!present) return Finish(report, kExitNoToken, "the token module reports slots, but no token is present in any");
  if (initialized == nullptr) {
    return Finish(report, kExitTokenNotInitialized, "a token is present, but it is not initialised (or does not say)");
  }
  std::string state;
  report.advice = LoginAdvice(initialized->tokenInfo->flags, state);
  if (!state.empty()) return Finish(report, kExitOk, "a token is present and initialised, but " + state);
  Finish(report, kExitOk, "a token is present and initialised");
}

}  // namespace

void Probe(const std::string& wrapperPath, bool wrapperGiven, Report& report, CallWatch& watch) {
  report.wrapper = FactsOf(wrapperPath);
  if (report.wrapper.version) report.wrapperVersion = *report.wrapper.version;
  report.programPath = ProgramPath();
  report.currentFolder = CurrentFolder();
#if !defined(_WIN32)
  if (const char* libraryPath = std::getenv("LD_LIBRARY_PATH")) report.libraryPath = libraryPath;
#endif
  report.currentFolderSearched = CurrentFolderOnLibraryPath(report.currentFolder);
  report.currentFolderIsWrappers = CurrentFolderIsWrappers(report.currentFolder, wrapperPath);
  report.token.file = ModuleFileName(kTokenModule);
  report.dialog.file = ModuleFileName(kDialogModule);

  // Said before the load: a file that is not there, or a sanitizer build, which loads only into a
  // program built with the same sanitizer (loaded elsewhere, it ends the process).
  const char* const named = wrapperGiven ? "the path given with --wrapper" : "the wrapper installed with this program";
  LoadedLibrary wrapperLibrary;
  report.wrapperSanitizer = SanitizerOf(wrapperPath);
  if (!report.wrapper.size) {
    report.wrapperError = std::string("no such file (") + named + ")";
  } else if (!report.wrapperSanitizer.empty() && report.wrapperSanitizer != OwnSanitizer()) {
    report.wrapperError = "a build with the " + report.wrapperSanitizer + " sanitizer (" + named +
                          "), which loads only into a program built with the same sanitizer: not loaded";
  } else {
    wrapperLibrary = Watched(watch, "loading the wrapper", [&] { return LoadLibraryAt(wrapperPath); });
    if (wrapperLibrary.handle == nullptr) report.wrapperError = wrapperLibrary.error;
  }
  CK_FUNCTION_LIST* wrapper = nullptr;
  if (wrapperLibrary.handle != nullptr) {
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
  if (wrapper == nullptr) {
    const char* next = wrapperGiven ? "give --wrapper the path of this project's wrapper (a plain build)"
                                    : "reinstall the wrapper, or give --wrapper the path of this project's wrapper";
    report.advice = next;
    return Finish(report, kExitWrapperMissing, "the wrapper could not be loaded");
  }

  // The searches, from the files: every place as the wrapper meets it, and the copy it takes.
  for (const auto& module : {std::pair{kTokenModule, &report.token}, std::pair{kDialogModule, &report.dialog}}) {
    SurveyModule(module.first, wrapperLibrary.handle, *module.second);
  }
  if (report.currentFolderSearched.empty()) {
    LookInCurrentFolder(report.currentFolder, report.token);
    LookInCurrentFolder(report.currentFolder, report.dialog);
  }
  AddFileFacts(report.token);
  AddFileFacts(report.dialog);
  watch.Known(Part::Wrapper);

  // Each module loaded once, here, and its table asked for, so that a module that hangs or
  // crashes there is named by its own call; the wrapper's C_Initialize is handed the same.
  auto getTokenList = reinterpret_cast<CK_C_GetFunctionList>(
      LoadChosen(kTokenModule, wrapperLibrary.handle, report.token, "C_GetFunctionList", watch));
  watch.Known(Part::Wrapper);
  CK_FUNCTION_LIST* token = nullptr;
  if (getTokenList != nullptr) {
    if (Watched(watch, "C_GetFunctionList", [&] { return getTokenList(&token); }) != CKR_OK || token == nullptr) {
      token = nullptr;
      report.token.loadError = "its C_GetFunctionList gives no function table";
    } else {
      // A module that hands out a table of its own on each call (a proxy) answers through a table
      // only once that table is initialised: the wrapper initialises its own, this one is ours.
      CK_FUNCTION_LIST* again = nullptr;
      if (Watched(watch, "C_GetFunctionList", [&] { return getTokenList(&again); }) == CKR_OK && again != token) {
        report.token.newTableEachCall = true;
      }
    }
  }
  watch.Known(Part::Wrapper);
  auto getDialogList = reinterpret_cast<DialogGetFunctionList>(
      LoadChosen(kDialogModule, wrapperLibrary.handle, report.dialog, "DLG_GetFunctionList", watch));
  if (getDialogList != nullptr) {
    const DLG_FUNCTION_LIST* table = Watched(watch, "DLG_GetFunctionList", [&] { return getDialogList(); });
    report.dialogTable = table != nullptr;
    report.dialog.tableComplete = table != nullptr && table->DLG_PromptPin != nullptr;
  }
  watch.Known(Part::Wrapper);

  // The wrapper loads both modules here, from the places its search chose.
  report.initializeCalled = true;
  const CK_RV initialized = Watched(watch, "C_Initialize", [&] { return wrapper->C_Initialize(NULL_PTR); });
  report.initializeResult = initialized;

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
  if (token == nullptr) {
    report.token.loaded = false;
    return Finish(report, kExitLoadFailed, "the token module does not load");
  }
  report.tokenTable = true;
  watch.Known(Part::Initialize);
  if (initialized != CKR_OK) {
    report.advice = RefusedAdvice(initialized);
    return Finish(report, kExitLoadFailed, "the token module loads, but refuses to start: its C_Initialize answers " +
                                               ResultText(initialized));
  }
  bool ownTableInitialized = false;
  if (report.token.newTableEachCall) {
    ownTableInitialized = Watched(watch, "C_Initialize", [&] { return token->C_Initialize(NULL_PTR); }) == CKR_OK;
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
  if (listed == CKR_OK) report.slotCount = count;
  // A longer list than the wrapper takes is still read, within reason, for its first slots.
  if (listed == CKR_OK && count != 0 && count <= kMaxSlotsRead) {
    ids.resize(count);
    listed = Watched(watch, "C_GetSlotList", [&] { return token->C_GetSlotList(CK_FALSE, ids.data(), &count); });
    if (listed != CKR_OK || count < ids.size()) ids.resize(listed == CKR_OK ? count : 0);
    if (listed == CKR_OK) report.slotCount = count;
  }
  // A list longer than the wrapper takes is a module's fault: its count is the finding, and a
  // few slots show what they are.
  if (ids.size() > kMaxSlots) ids.resize(kSlotsShownOfTooMany);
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
  if (ownTableInitialized) Watched(watch, "C_Finalize", [&] { return token->C_Finalize(NULL_PTR); });
  Watched(watch, "C_Finalize", [&] { return wrapper->C_Finalize(NULL_PTR); });
  FinishFromSlots(report);
}

}  // namespace kc::info
