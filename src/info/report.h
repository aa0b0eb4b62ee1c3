// What kcwrap-info found, filled in by the probes and printed as text or JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wrapper/pkcs11.h"

namespace kc::info {

// The exit codes: one for each way the token module can fail to show up.
enum ExitCode : int {
  kExitOk = 0,                  // a token is present and initialised
  kExitWrapperMissing = 1,      // the wrapper cannot be loaded, or the library is not the wrapper
  kExitUsage = 2,
  kExitNoCopy = 3,              // no copy of the token module in any place searched
  kExitLoadFailed = 4,          // copies found, but none loads (or gives its table), or it refuses to start
  kExitNoSlot = 5,              // the token module loads but reports no slot
  kExitNoToken = 6,             // slots, but no token present in any
  kExitTokenNotInitialized = 7, // a token present, but none initialised (or none tells)
  kExitTimeout = 8,             // a call into the token module did not answer in time
  kExitCrashed = 9,             // a library crashed or ended the process in a call (the probe's process)
};

// A file found on disk.
struct FileFacts {
  std::string path;
  std::optional<uint64_t> size;
  std::optional<std::string> version;  // from a Windows version resource
};

// One place of the module search, in the order searched.
struct SearchPlace {
  std::string place;   // "beside the wrapper", "host's folder", "PATH entry 3", ...
  std::string folder;  // as searched; empty when there was none
  std::string entry;   // a PATH entry's text as read, when the place is one
  // Unusable: a file of the module's name that the loader cannot use (Linux): another class or
  // machine, no library, a dangling link, a loop of links, a folder, one this user may not read;
  // why says which, and whether the loader's search goes on past it.
  enum class Finding { Copy, Nothing, PassedOver, Unusable } finding = Finding::Nothing;
  std::string why;     // for PassedOver and Unusable
  FileFacts copy;      // for Copy and Unusable
  bool chosen = false; // the copy the wrapper loads: the first one found
};

struct ModuleReport {
  std::string file;                       // the name looked for
  std::vector<SearchPlace> places;
  std::optional<FileFacts> chosen;        // the copy the wrapper loads; none: no copy taken
  bool copiesFound = false;               // any copy at all, usable or not
  bool loadKnown = false;                 // whether the load below was tried
  bool loaded = false;                    // the chosen copy loaded
  std::string loadError;                  // why it did not
  std::optional<FileFacts> currentFolder; // a copy in the current folder, never loaded
  // The loader's own search for the bare name (POSIX: dlopen's answer; the path it found).
  std::optional<std::string> loaderPath;
  std::string loaderError;
  bool surveyed = false;  // the places are listed; a later load adds only its outcome
  // The dialog module: its table has every entry the wrapper calls (DLG_PromptPin above all).
  bool tableComplete = false;
  // The token module: each C_GetFunctionList call gave another table (a proxy's way).
  bool newTableEachCall = false;
};

struct SlotReport {
  CK_SLOT_ID id = 0;
  CK_RV slotInfoResult = CKR_OK;
  std::string description;
  std::string manufacturer;
  CK_FLAGS slotFlags = 0;
  bool tokenPresent = false;
  std::optional<CK_RV> tokenInfoResult;     // through the wrapper; none: not asked
  std::optional<CK_TOKEN_INFO> tokenInfo;   // what the wrapper's C_GetTokenInfo answered
  std::optional<CK_TOKEN_INFO> ownInfo;     // what the token module's own C_GetTokenInfo answered
  std::optional<CK_RV> ownInfoResult;
  std::optional<CK_RV> mechanismsResult;
  CK_ULONG mechanisms = 0;
};

struct Report {
  std::string programVersion;
  // The wrapper, loaded as a host loads it.
  FileFacts wrapper;
  bool wrapperLoaded = false;
  std::string wrapperError;
  std::string wrapperVersion;  // its own: the file version (Windows) or the version note (Linux)
  std::string wrapperDescription;
  bool wrapperIdentified = false;  // its C_GetInfo was asked
  bool wrapperIsOurs = false;      // and gave this project's description
  std::optional<CK_INFO> wrapperInfo;
  std::string wrapperSanitizer;  // "address", ...: the wrapper is a sanitizer build; empty: it is not
  // --host
  std::optional<std::string> hostPath;
  bool hostKnown = false;
  std::string hostSeenPath;  // the path the wrapper would read in that host
  // The program's own folder and the current folder, as the search saw them.
  std::string programPath;
  std::string currentFolder;
  std::optional<std::string> libraryPath;  // POSIX: LD_LIBRARY_PATH, which leads the loader's search
  std::string currentFolderSearched;       // POSIX: the library path entry that names it, if one does
  bool currentFolderIsWrappers = false;    // Windows: the current folder is the wrapper's own

  ModuleReport token;
  ModuleReport dialog;

  // The wrapper's C_Initialize, which loads both modules.
  bool initializeCalled = false;
  std::optional<CK_RV> initializeResult;
  bool tokenTable = false;     // the token module's C_GetFunctionList gave a table
  bool dialogTable = false;    // the dialog module loaded and gave its table
  // The token module's own C_GetInfo; none: not asked.
  std::optional<CK_RV> tokenInfoResult;
  std::optional<CK_INFO> tokenInfo;
  // The token module's own C_GetSlotList(CK_FALSE), asked directly: never the wrapper's reload.
  std::optional<CK_RV> slotListResult;
  CK_ULONG slotCount = 0;  // how many slots it reports; more than the slots asked about when too many
  std::vector<SlotReport> slots;
  size_t slotsDone = 0;  // the slots whose every question has been answered

  std::string unansweredCall;  // the call that did not answer within the bound
  unsigned timeoutSeconds = 10;
  // The call in which the probe's process crashed or was ended by a library, and how it ended.
  std::string endedCall;
  std::string endedHow;

  int exitCode = kExitOk;
  std::string verdict;
  std::string advice;  // the next step when it says more than the exit code's own
};

// What to do next, in one line, for an exit code.
const char* NextStep(int exitCode);
// The report's own next step where it has one, else the exit code's.
std::string NextStep(const Report& report);

// A fixed-width PKCS #11 text without its trailing blanks (and cut at a zero byte).
std::string PaddedText(const CK_UTF8CHAR* text, size_t size);
// "0x00000005 (CKR_GENERAL_ERROR)"
std::string ResultText(CK_RV rv);

}  // namespace kc::info
