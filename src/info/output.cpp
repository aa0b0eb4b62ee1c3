#include "info/output.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include "info/json.h"
#include "wrapper/token_answers.h"

namespace kc::info {
namespace {

// Gives null for a code that is not listed, on which ResultText falls back to the number alone. A
// new code therefore needs one more case here and no other change.
const char* ResultName(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
    case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_CANT_LOCK: return "CKR_CANT_LOCK";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_BUFFER_TOO_SMALL: return "CKR_BUFFER_TOO_SMALL";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED: return "CKR_CRYPTOKI_ALREADY_INITIALIZED";
    default: return nullptr;
  }
}

// The flags a help desk asks about, by name; a protected authentication path is a PIN pad.
// Whether the token is initialised is always said, since an uninitialised token is easy to miss.
const std::pair<CK_FLAGS, const char*> kTokenFlags[] = {
    {CKF_USER_PIN_INITIALIZED, "user PIN initialized"},
    {CKF_USER_PIN_COUNT_LOW, "user PIN count low"},
    {CKF_USER_PIN_FINAL_TRY, "user PIN final try"},
    {CKF_USER_PIN_LOCKED, "user PIN locked"},
    {CKF_USER_PIN_TO_BE_CHANGED, "user PIN to be changed"},
    {CKF_SO_PIN_COUNT_LOW, "SO PIN count low"},
    {CKF_SO_PIN_FINAL_TRY, "SO PIN final try"},
    {CKF_SO_PIN_LOCKED, "SO PIN locked"},
    {CKF_SO_PIN_TO_BE_CHANGED, "SO PIN to be changed"},
    {CKF_WRITE_PROTECTED, "write protected"},
    {CKF_LOGIN_REQUIRED, "login required"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "PIN pad"},
};

// The initialised state comes first and the rest follow in table order, not bit order. With flags
// 0x40d the names are "token initialized", "user PIN initialized" and "login required"; bit 0x1
// has no entry in the table and goes unnamed, which is why the text report prints the raw number
// as well.
std::vector<std::string> TokenFlagNames(CK_FLAGS flags) {
  std::vector<std::string> names;
  names.push_back((flags & CKF_TOKEN_INITIALIZED) != 0 ? "token initialized" : "token NOT initialized");
  for (const auto& [flag, name] : kTokenFlags) {
    if ((flags & flag) != 0) names.push_back(name);
  }
  return names;
}

// Pads to eight digits, and a larger value simply takes more. Even a 64-bit value needs only 19
// characters with its prefix and end mark, so the buffer cannot cut it short.
std::string Hex(CK_ULONG value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// A text from outside (a module, a folder name) as it is safe to print on a terminal: control
// characters (C0, DEL, and C1 in UTF-8) and bytes that are no UTF-8 as \xNN, so that no text can
// move the cursor, clear the screen, set the title or forge a line.
std::string Shown(const std::string& text) {
  std::string shown;
  auto escape = [&](unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    shown += "\\x";
    shown += kHex[c >> 4];
    shown += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) escape(c); else shown += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length != 0 && i + length <= text.size()) {
      for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 0;
      }
    } else {
      length = 0;
    }
    const unsigned char second = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (length == 3 && ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0))) length = 0;
    if (length == 4 && ((c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90))) length = 0;
    if (length == 0) {
      escape(c);
      ++i;
      continue;
    }
    if (length == 2 && c == 0xC2 && second < 0xA0) {  // U+0080..U+009F, the C1 controls
      escape(c);
      escape(second);
    } else {
      shown.append(text, i, length);
    }
    i += length;
  }
  return shown;
}

// A fixed-width text of a module, trimmed and safe to print.
std::string ModuleText(const CK_UTF8CHAR* text, size_t size) { return Shown(PaddedText(text, size)); }

// Both parts are single bytes, which a stream would print as characters; to_string makes them
// decimal numbers, so major 2 and minor 40 give "2.40".
std::string Version(const CK_VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

std::string Facts(const FileFacts& file) {
  std::string text = Shown(file.path);
  if (file.size || file.version) {
    text += " (";
    if (file.size) text += std::to_string(*file.size) + " bytes";
    if (file.size && file.version) text += ", ";
    if (file.version) text += "version " + *file.version;
    text += ")";
  }
  return text;
}

// These words are the values of "finding" in the JSON, so a change here changes what a program
// reading that output has to match. The switch has no default, which lets a compiler warn when a
// new finding has no word; the last return covers a value outside the enumeration.
const char* FindingName(SearchPlace::Finding finding) {
  switch (finding) {
    case SearchPlace::Finding::Copy: return "copy";
    case SearchPlace::Finding::Nothing: return "nothing";
    case SearchPlace::Finding::PassedOver: return "passed over";
    case SearchPlace::Finding::Unusable: return "unusable copy";
  }
  return "?";
}

void TextModule(std::ostringstream& out, const char* title, const ModuleReport& module, bool currentFolderIsWrappers) {
#if defined(_WIN32)
  out << "\n" << title << " " << module.file << ", searched in this order:\n";
#else
  out << "\n" << title << " " << module.file << ", each copy in the loader's order:\n";
  if (module.places.empty()) out << "  no copy in any folder the loader searches\n";
#endif
  size_t number = 0;
  bool chosenSeen = false;  // the places after the chosen one are never reached
  for (const SearchPlace& place : module.places) {
    out << "  " << ++number << ". " << place.place;
    if (!place.entry.empty()) out << " \"" << Shown(place.entry) << "\"";
    if (!place.folder.empty() && place.folder != place.entry) out << " (" << Shown(place.folder) << ")";
    out << ": ";
    switch (place.finding) {
      case SearchPlace::Finding::Copy:
      case SearchPlace::Finding::Unusable:
        out << Facts(place.copy);
        if (place.finding == SearchPlace::Finding::Unusable) out << ": " << Shown(place.why);
        if (place.chosen) {
          if (!module.loadKnown) {
            out << "  <- the wrapper takes this copy";
          } else {
            out << (module.loaded ? "  <- the wrapper loads this copy"
                                  : "  <- the wrapper takes this copy, which fails to load: the search ends here");
          }
        } else if (chosenSeen) {
          out << "  (not used: an earlier copy is taken)";
        }
        chosenSeen = chosenSeen || place.chosen;
        break;
      case SearchPlace::Finding::Nothing: out << "nothing"; break;
      case SearchPlace::Finding::PassedOver: out << "passed over: " << place.why; break;
    }
    out << "\n";
  }
  if (module.loaderPath) out << "  The loader found: " << Shown(*module.loaderPath) << "\n";
  if (!module.loaderError.empty()) out << "  The loader said: " << Shown(module.loaderError) << "\n";
  if (module.currentFolder && !currentFolderIsWrappers) {
#if defined(_WIN32)
    out << "  In the current folder: " << Facts(*module.currentFolder) << ": never loaded from there\n";
#else
    out << "  In the current folder: " << Facts(*module.currentFolder)
        << ": not loaded from there (no LD_LIBRARY_PATH entry names that folder)\n";
#endif
  }
  if (!module.chosen) {
    out << (module.copiesFound ? "  Loaded: no, the loader can use none of these copies\n" : "  Loaded: no, no copy found\n");
  } else if (!module.loadKnown) {
    out << "  Loaded: not tried\n";
  } else if (module.loaded) {
    out << "  Loaded: yes, " << Shown(module.chosen->path) << "\n";
  } else {
    const std::string& path = module.chosen->path;
    const bool named = module.loadError.compare(0, path.size(), path) == 0;
    out << "  Loaded: no, " << Shown((named ? "" : path + ": ") + module.loadError) << "\n";
  }
}

// The size and version keys are written even when unknown, as null, so a reader can rely on their
// presence.
void JsonFacts(JsonWriter& json, const char* key, const FileFacts& file) {
  json.BeginObject(key);
  json.String("path", file.path);
  if (file.size) json.Number("size", *file.size); else json.Null("size");
  if (file.version) json.String("file_version", *file.version); else json.Null("file_version");
  json.EndObject();
}

// Writes the same facts as TextModule, but as separate fields in place of sentences. The keys
// "entry", "why", "copy", "load_error", "loader_path" and "loader_error" appear only when they
// apply, while "chosen" and "current_folder_copy" are null when there is none.
void JsonModule(JsonWriter& json, const char* key, const ModuleReport& module) {
  json.BeginObject(key);
  json.String("file", module.file);
  json.BeginArray("places");
  for (const SearchPlace& place : module.places) {
    json.BeginObject();
    json.String("place", place.place);
    json.String("folder", place.folder);
    if (!place.entry.empty()) json.String("entry", place.entry);
    json.String("finding", FindingName(place.finding));
    // An unusable copy gets both a reason and the facts of the file, a usable one only the facts,
    // a place passed over only the reason, and an empty place neither.
    if (place.finding == SearchPlace::Finding::PassedOver || place.finding == SearchPlace::Finding::Unusable) {
      json.String("why", place.why);
    }
    if (place.finding == SearchPlace::Finding::Copy || place.finding == SearchPlace::Finding::Unusable) {
      JsonFacts(json, "copy", place.copy);
    }
    json.Bool("chosen", place.chosen);
    json.EndObject();
  }
  json.EndArray();
  if (module.chosen) JsonFacts(json, "chosen", *module.chosen); else json.Null("chosen");
  json.Bool("copies_found", module.copiesFound);
  json.Bool("loaded", module.loaded);
  if (!module.loadError.empty()) json.String("load_error", module.loadError);
  if (module.loaderPath) json.String("loader_path", *module.loaderPath);
  if (!module.loaderError.empty()) json.String("loader_error", module.loaderError);
  if (module.currentFolder) JsonFacts(json, "current_folder_copy", *module.currentFolder);
  else json.Null("current_folder_copy");
  json.EndObject();
}

}  // namespace

// PKCS #11 text fields have a fixed width, are filled up with blanks and carry no end mark, so the
// size must be that of the whole field. Reading stops at a zero byte if a module wrote one, and
// then trailing blanks go: "AB" and 30 blanks give "AB", and a field of blanks gives an empty
// string. Blanks at the front or in the middle stay. The bytes are not checked as UTF-8 here; for
// the JSON, JsonString does that.
std::string PaddedText(const CK_UTF8CHAR* text, size_t size) {
  size_t end = 0;
  while (end < size && text[end] != 0) ++end;
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(reinterpret_cast<const char*>(text), end);
}

// The number is kept beside the name, as in "0x000000e0 (CKR_TOKEN_NOT_PRESENT)", and stands alone
// for a code without a name here, such as one a maker has defined.
std::string ResultText(CK_RV rv) {
  const char* name = ResultName(rv);
  return name == nullptr ? Hex(rv) : Hex(rv) + " (" + name + ")";
}

const char* NextStep(int exitCode) {
  switch (exitCode) {
    case kExitOk: return "nothing to mend here; if a host still sees no token, run this as that host's user, from its folder, with its environment";
    case kExitWrapperMissing: return "give --wrapper the path of this project's wrapper, or reinstall it";
#if defined(_WIN32)
    case kExitNoCopy: return "put vbpcore1.dll beside kcwrap.dll (or beside the host, or in an absolute PATH folder)";
    case kExitLoadFailed: return "mend or remove the copy named above (193: not a 64-bit library; 126: a library it needs is missing)";
#else
    case kExitNoCopy: return "make libvbpcore1.so findable by the loader, e.g. a link in a folder on the host's LD_LIBRARY_PATH";
    case kExitLoadFailed: return "mend or remove the copy named above, or install what it needs (see the reason given)";
#endif
    case kExitNoSlot: return "attach the reader or token, or start its service, then run kcwrap-info again";
    case kExitNoToken: return "insert the token (or card) into the reader, then run kcwrap-info again";
    case kExitTokenNotInitialized: return "initialise the token with its maker's tool (or use another token)";
    case kExitTimeout:
      return "the token module hangs in the call named: restart its service or reader, give a slow module more time "
             "with --timeout SECONDS, or ask its maker";
    case kExitCrashed:
      return "the library crashed or ended the process in the call named, as it will in a host: mend or replace it "
             "(ask its maker), then run kcwrap-info again";
    default: return "see kcwrap-info --help";
  }
}

bool KnownHostLoginsFail(const Report& r) {
  if (!r.hostPath || !r.hostKnown || !r.wrapperLoaded || (r.dialogTable && r.dialog.tableComplete)) return false;
  for (const SlotReport& slot : r.slots) {
    if (slot.tokenInfo && (slot.tokenInfo->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) return false;
  }
  return true;
}

std::string NextStep(const Report& report) {
  return report.advice.empty() ? std::string(NextStep(report.exitCode)) : report.advice;
}

std::string TextPart(const Report& r, Part part) {
  std::ostringstream out;
  switch (part) {
    case Part::Wrapper:
      out << "kcwrap-info " << r.programVersion << "\n";
      out << "Wrapper: " << Shown(r.wrapper.path);
      out << ", version " << (r.wrapperVersion.empty() ? std::string("unknown (the file carries none)") : r.wrapperVersion);
      if (r.wrapper.size) out << ", " << *r.wrapper.size << " bytes";
      out << "\n";
      if (r.wrapperLoaded) {
        out << "  loaded as a host loads it\n";
      } else {
        out << "  NOT loaded: " << Shown(r.wrapperError) << "\n";
      }
      if (r.hostPath) {
        out << "Host: " << Shown(*r.hostPath) << ": " << (r.hostKnown ? "a known host" : "not a known host");
        if (r.hostSeenPath != *r.hostPath) out << " (the wrapper there reads its path as " << Shown(r.hostSeenPath) << ")";
        out << "\n";
      } else {
        out << "Host: not checked (give --host PATH to check whether a host is a known host)\n";
      }
#if defined(_WIN32)
      out << "This program: " << Shown(r.programPath) << " (its folder is searched as the host's folder)\n";
      out << "Current folder: " << Shown(r.currentFolder)
          << (r.currentFolderIsWrappers ? " (the wrapper's own folder: searched as \"beside the wrapper\", never as the current folder)"
                                        : " (never searched)")
          << "\n";
#else
      out << "This program: " << Shown(r.programPath) << "\n";
      out << "Current folder: " << Shown(r.currentFolder)
          << (r.currentFolderSearched.empty() ? std::string(" (not searched: no LD_LIBRARY_PATH entry names it)")
                                              : " (searched by the loader: " + r.currentFolderSearched + ")")
          << "\n";
      out << "Library path (LD_LIBRARY_PATH): " << (r.libraryPath ? Shown(*r.libraryPath) : std::string("not set")) << "\n";
#endif
      break;
    case Part::Modules:
      // Another library's loads are not the wrapper's: only what it is.
      if (!r.wrapperIdentified || r.wrapperIsOurs) {
        TextModule(out, "Token module", r.token, r.currentFolderIsWrappers);
        if (r.token.newTableEachCall) {
          out << "  It hands out a function table of its own at each C_GetFunctionList call (a proxy's way): "
                 "this program initialises the one it asks\n";
        }
        TextModule(out, "Dialog module", r.dialog, r.currentFolderIsWrappers);
        out << "\nDialog module present: ";
        if (!r.dialogTable) {
          out << "no";
        } else if (!r.dialog.tableComplete) {
          out << "yes, but it cannot ask for a PIN: its table has no DLG_PromptPin";
        } else {
          out << "yes";
        }
        out << "\n";
      }
      if (r.wrapperIdentified) {
        out << "The wrapper's C_GetInfo: description \"" << Shown(r.wrapperDescription) << "\""
            << (r.wrapperIsOurs ? ": this project's wrapper" : ": NOT this project's wrapper") << "\n";
        if (!r.wrapperIsOurs && r.wrapperInfo) {
          const CK_INFO& info = *r.wrapperInfo;
          out << "  it is a PKCS #11 library of \"" << ModuleText(info.manufacturerID, sizeof info.manufacturerID)
              << "\", library version " << Version(info.libraryVersion) << "\n";
        }
      }
      break;
    case Part::Initialize:
      if (r.initializeResult && (!r.wrapperIdentified || r.wrapperIsOurs)) out << "The wrapper's C_Initialize: " << ResultText(*r.initializeResult) << "\n";
      break;
    case Part::TokenInfo:
      if (r.tokenInfo) {
        const CK_INFO& info = *r.tokenInfo;
        out << "Token module's own C_GetInfo: manufacturer \""
            << ModuleText(info.manufacturerID, sizeof info.manufacturerID) << "\", description \""
            << ModuleText(info.libraryDescription, sizeof info.libraryDescription) << "\", library version "
            << Version(info.libraryVersion) << ", Cryptoki " << Version(info.cryptokiVersion) << "\n";
      } else if (r.tokenInfoResult) {
        out << "Token module's own C_GetInfo: " << ResultText(*r.tokenInfoResult) << "\n";
      }
      break;
    case Part::Slots:
      if (r.slotListResult) {
        if (*r.slotListResult != CKR_OK) {
          out << "Token module's C_GetSlotList: " << ResultText(*r.slotListResult) << "\n";
        } else if (r.slotCount > r.slots.size()) {
          out << "Slots: " << r.slotCount << " reported, more than the " << kc::kMaxSlotListLength
              << " that the wrapper takes; the first " << r.slots.size() << " are shown\n";
        } else {
          out << "Slots: " << (r.slots.empty() ? std::string("no slot") : std::to_string(r.slots.size())) << "\n";
        }
      }
      out << TextSlots(r, 0, r.slotsDone);
      break;
    case Part::Result:
      if (!r.unansweredCall.empty()) {
        out << "\nNo answer: " << r.unansweredCall << " did not answer within " << r.timeoutSeconds << " s\n";
      }
      if (KnownHostLoginsFail(r)) {
        out << "\nKnown host: " << Shown(*r.hostPath) << " has no dialog module that can ask for a PIN and no token "
            << "here has a PIN pad: its logins with PINs longer than 8 bytes, failed logins and searches before a "
            << "login will fail (put a working vbpdlg01 dialog module where the wrapper finds it)\n";
      }
      if (!r.endedCall.empty()) out << "\nEnded: " << r.endedCall << " (" << r.endedHow << ")\n";
      out << "\nResult: " << Shown(r.verdict) << " (exit code " << r.exitCode << ")\n";
      out << "What to do: " << Shown(NextStep(r)) << "\n";
      break;
  }
  return out.str();
}

std::string TextSlots(const Report& r, size_t firstSlot, size_t endSlot) {
  std::ostringstream out;
      for (size_t i = firstSlot; i < endSlot && i < r.slots.size(); ++i) {
        const SlotReport& s = r.slots[i];
        out << "  Slot " << s.id;
        if (s.slotInfoResult != CKR_OK) {
          out << ": its C_GetSlotInfo failed: " << ResultText(s.slotInfoResult) << "\n";
          continue;
        }
        out << ": \"" << Shown(s.description) << "\", " << (s.tokenPresent ? "token present" : "no token") << "\n";
        if (!s.tokenPresent) continue;
        if (!s.tokenInfo) {
          if (s.tokenInfoResult) out << "    C_GetTokenInfo: " << ResultText(*s.tokenInfoResult) << "\n";
        } else {
          const CK_TOKEN_INFO& info = *s.tokenInfo;
          out << "    Token: label \"" << ModuleText(info.label, sizeof info.label) << "\", serial \""
              << ModuleText(info.serialNumber, sizeof info.serialNumber) << "\", model \""
              << ModuleText(info.model, sizeof info.model) << "\", manufacturer \""
              << ModuleText(info.manufacturerID, sizeof info.manufacturerID) << "\"\n";
          out << "    Flags: ";
          const std::vector<std::string> names = TokenFlagNames(info.flags);
          for (size_t n = 0; n < names.size(); ++n) out << (n ? ", " : "") << names[n];
          out << " (" << Hex(info.flags) << ")\n";
          out << "    PIN length: hosts are told " << info.ulMinPinLen << ".." << info.ulMaxPinLen;
          if (s.ownInfo) out << "; the token's own " << s.ownInfo->ulMinPinLen << ".." << s.ownInfo->ulMaxPinLen;
          out << "\n";
        }
        if (s.mechanismsResult) {
          out << "    Mechanisms: ";
          if (*s.mechanismsResult == CKR_OK) out << s.mechanisms; else out << ResultText(*s.mechanismsResult);
          out << "\n";
        }
      }
  return out.str();
}

// Joins all parts in printing order. Without a loaded wrapper only its own part and the result are
// kept, the same rule the caller follows when it prints part by part.
std::string TextReport(const Report& r) {
  std::string text;
  for (Part part : {Part::Wrapper, Part::Modules, Part::Initialize, Part::TokenInfo, Part::Slots, Part::Result}) {
    if (!r.wrapperLoaded && part != Part::Wrapper && part != Part::Result) continue;
    text += TextPart(r, part);
  }
  return text;
}

std::string JsonReport(const Report& r) {
  JsonWriter json;
  json.BeginObject();
  json.String("program_version", r.programVersion);
  json.BeginObject("wrapper");
  json.String("path", r.wrapper.path);
  if (r.wrapperVersion.empty()) json.Null("version"); else json.String("version", r.wrapperVersion);
  if (r.wrapper.size) json.Number("size", *r.wrapper.size); else json.Null("size");
  json.Bool("loaded", r.wrapperLoaded);
  if (!r.wrapperLoaded) json.String("error", r.wrapperError);
  if (r.wrapperIdentified) {
    json.String("description", r.wrapperDescription);
    json.Bool("is_this_projects_wrapper", r.wrapperIsOurs);
  } else {
    json.Null("description");
    json.Null("is_this_projects_wrapper");
  }
  json.EndObject();
  json.BeginObject("host");
  json.Bool("checked", r.hostPath.has_value());
  if (r.hostPath) {
    json.String("path", *r.hostPath);
    json.Bool("known", r.hostKnown);
    json.String("path_the_wrapper_reads", r.hostSeenPath);
  }
  json.EndObject();
  json.String("program_path", r.programPath);
  json.String("current_folder", r.currentFolder);
#if !defined(_WIN32)
  if (r.libraryPath) json.String("library_path", *r.libraryPath); else json.Null("library_path");
  json.Bool("current_folder_searched", !r.currentFolderSearched.empty());
  if (r.currentFolderSearched.empty()) json.Null("current_folder_searched_by");
  else json.String("current_folder_searched_by", r.currentFolderSearched);
#else
  json.Bool("current_folder_is_the_wrappers", r.currentFolderIsWrappers);
#endif
  JsonModule(json, "token_module", r.token);
  JsonModule(json, "dialog_module", r.dialog);
  json.Bool("dialog_module_present", r.dialogTable);
  json.Bool("dialog_module_can_ask", r.dialogTable && r.dialog.tableComplete);
  json.Bool("known_host_logins_fail", KnownHostLoginsFail(r));
  json.Bool("token_module_new_table_each_call", r.token.newTableEachCall);
  json.Number("slot_count", r.slotCount);
  if (r.initializeResult) json.String("initialize", ResultText(*r.initializeResult)); else json.Null("initialize");
  if (r.tokenInfoResult) json.String("token_module_get_info", ResultText(*r.tokenInfoResult));
  else json.Null("token_module_get_info");
  if (r.tokenInfo) {
    const CK_INFO& info = *r.tokenInfo;
    json.BeginObject("token_module_info");
    json.String("manufacturer", PaddedText(info.manufacturerID, sizeof info.manufacturerID));
    json.String("description", PaddedText(info.libraryDescription, sizeof info.libraryDescription));
    json.String("library_version", Version(info.libraryVersion));
    json.String("cryptoki_version", Version(info.cryptokiVersion));
    json.EndObject();
  } else {
    json.Null("token_module_info");
  }
  if (r.slotListResult) json.String("slot_list", ResultText(*r.slotListResult)); else json.Null("slot_list");
  json.BeginArray("slots");
  for (size_t i = 0; i < r.slotsDone && i < r.slots.size(); ++i) {
    const SlotReport& s = r.slots[i];
    json.BeginObject();
    json.Number("id", s.id);
    json.String("slot_info", ResultText(s.slotInfoResult));
    json.String("description", s.description);
    json.String("manufacturer", s.manufacturer);
    json.Number("flags", s.slotFlags);
    json.Bool("token_present", s.tokenPresent);
    if (s.tokenPresent) {
      json.BeginObject("token");
      if (s.tokenInfoResult) json.String("token_info", ResultText(*s.tokenInfoResult)); else json.Null("token_info");
      if (s.tokenInfo) {
        const CK_TOKEN_INFO& info = *s.tokenInfo;
        json.String("label", PaddedText(info.label, sizeof info.label));
        json.String("serial", PaddedText(info.serialNumber, sizeof info.serialNumber));
        json.String("model", PaddedText(info.model, sizeof info.model));
        json.String("manufacturer", PaddedText(info.manufacturerID, sizeof info.manufacturerID));
        json.Number("flags", info.flags);
        json.Bool("initialized", (info.flags & CKF_TOKEN_INITIALIZED) != 0);
        json.BeginArray("flag_names");
        for (const std::string& name : TokenFlagNames(info.flags)) json.String(nullptr, name);
        json.EndArray();
        json.Bool("pin_pad", (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0);
        json.BeginObject("pin_length_told_to_hosts");
        json.Number("min", info.ulMinPinLen);
        json.Number("max", info.ulMaxPinLen);
        json.EndObject();
      } else {
        for (const char* key : {"label", "serial", "model", "manufacturer", "flags", "initialized", "flag_names", "pin_pad",
                                "pin_length_told_to_hosts"}) {
          json.Null(key);
        }
      }
      if (s.ownInfo) {
        json.BeginObject("pin_length_of_the_token");
        json.Number("min", s.ownInfo->ulMinPinLen);
        json.Number("max", s.ownInfo->ulMaxPinLen);
        json.EndObject();
      } else {
        json.Null("pin_length_of_the_token");
      }
      if (!s.mechanismsResult) json.Null("mechanisms");
      else if (*s.mechanismsResult == CKR_OK) json.Number("mechanisms", s.mechanisms);
      else json.String("mechanisms_error", ResultText(*s.mechanismsResult));
      json.EndObject();
    }
    json.EndObject();
  }
  json.EndArray();
  if (r.unansweredCall.empty()) json.Null("unanswered_call"); else json.String("unanswered_call", r.unansweredCall);
  json.Number("timeout_seconds", r.timeoutSeconds);
  if (r.endedCall.empty()) {
    json.Null("ended_in_call");
  } else {
    json.BeginObject("ended_in_call");
    json.String("call", r.endedCall);
    json.String("how", r.endedHow);
    json.EndObject();
  }
  json.String("result", r.verdict);
  json.Number("exit_code", static_cast<uint64_t>(r.exitCode));
  json.String("what_to_do", NextStep(r));
  json.EndObject();
  return json.Text() + "\n";
}

}  // namespace kc::info
