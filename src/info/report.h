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
  kExitOk = 0,
  kExitWrapperMissing = 1,  // the wrapper itself could not be loaded
  kExitUsage = 2,
  kExitNoCopy = 3,        // no copy of the token module in any place searched
  kExitLoadFailed = 4,    // a copy was found but does not load, or gives no function table
  kExitNoSlot = 5,        // the token module loads but reports no slot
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
  enum class Finding { Copy, Nothing, PassedOver } finding = Finding::Nothing;
  std::string why;     // for PassedOver
  FileFacts copy;      // for Copy
  bool chosen = false; // the copy the wrapper loads: the first one found
};

struct ModuleReport {
  std::string file;                       // the name looked for
  std::vector<SearchPlace> places;
  std::optional<FileFacts> chosen;        // the copy the wrapper loads; none: no copy found
  bool loaded = false;                    // the chosen copy loaded
  std::string loadError;                  // why it did not
  std::optional<FileFacts> currentFolder; // a copy in the current folder, never loaded
  // The loader's own search for the bare name (POSIX: dlopen's answer; the path it found).
  std::optional<std::string> loaderPath;
  std::string loaderError;
  bool surveyed = false;  // the places are listed; a later load adds only its outcome
};

struct SlotReport {
  CK_SLOT_ID id = 0;
  CK_RV slotInfoResult = CKR_OK;
  std::string description;
  std::string manufacturer;
  CK_FLAGS slotFlags = 0;
  bool tokenPresent = false;
  CK_RV tokenInfoResult = CKR_OK;   // through the wrapper
  std::string label;
  std::string serial;
  std::string model;
  std::string tokenManufacturer;
  CK_FLAGS tokenFlags = 0;
  CK_ULONG hostMinPin = 0, hostMaxPin = 0;    // what the wrapper tells hosts
  bool ownPinKnown = false;
  CK_ULONG ownMinPin = 0, ownMaxPin = 0;      // what the token module itself says
  CK_RV mechanismsResult = CKR_OK;
  CK_ULONG mechanisms = 0;
};

struct Report {
  std::string programVersion;
  // The wrapper, loaded as a host loads it.
  FileFacts wrapper;
  bool wrapperLoaded = false;
  std::string wrapperError;
  std::string wrapperVersion;  // the file version (Windows) or the project version (Linux)
  std::string wrapperDescription;
  // --host
  std::optional<std::string> hostPath;
  bool hostKnown = false;
  // The program's own folder and the current folder, as the search saw them.
  std::string programPath;
  std::string currentFolder;
  std::optional<std::string> libraryPath;  // POSIX: LD_LIBRARY_PATH, which leads the loader's search

  ModuleReport token;
  ModuleReport dialog;

  // The wrapper's C_Initialize, which loads both modules.
  bool initializeCalled = false;
  CK_RV initializeResult = CKR_OK;
  bool tokenTable = false;     // the token module's C_GetFunctionList gave a table
  bool dialogTable = false;    // the dialog module loaded and gave its table
  // The token module's own C_GetInfo.
  CK_RV tokenInfoResult = CKR_OK;
  std::optional<CK_INFO> tokenInfo;
  // The token module's own C_GetSlotList(CK_FALSE), asked directly: never the wrapper's reload.
  CK_RV slotListResult = CKR_OK;
  std::vector<SlotReport> slots;

  int exitCode = kExitOk;
  std::string verdict;
};

// A fixed-width PKCS #11 text without its trailing blanks (and cut at a zero byte).
std::string PaddedText(const CK_UTF8CHAR* text, size_t size);
// "0x00000005 (CKR_GENERAL_ERROR)"
std::string ResultText(CK_RV rv);

}  // namespace kc::info
