#include "info/output.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include "info/json.h"

namespace kc::info {
namespace {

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
const std::pair<CK_FLAGS, const char*> kTokenFlags[] = {
    {CKF_PROTECTED_AUTHENTICATION_PATH, "PIN pad"},
    {CKF_LOGIN_REQUIRED, "login required"},
    {CKF_TOKEN_INITIALIZED, "initialized"},
    {CKF_USER_PIN_COUNT_LOW, "user PIN count low"},
    {CKF_USER_PIN_FINAL_TRY, "user PIN final try"},
    {CKF_USER_PIN_LOCKED, "user PIN locked"},
};

std::vector<std::string> TokenFlagNames(CK_FLAGS flags) {
  std::vector<std::string> names;
  for (const auto& [flag, name] : kTokenFlags) {
    if ((flags & flag) != 0) names.push_back(name);
  }
  return names;
}

std::string Hex(CK_ULONG value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

std::string Version(const CK_VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

std::string Facts(const FileFacts& file) {
  std::string text = file.path;
  if (file.size || file.version) {
    text += " (";
    if (file.size) text += std::to_string(*file.size) + " bytes";
    if (file.size && file.version) text += ", ";
    if (file.version) text += "version " + *file.version;
    text += ")";
  }
  return text;
}

const char* FindingName(SearchPlace::Finding finding) {
  switch (finding) {
    case SearchPlace::Finding::Copy: return "copy";
    case SearchPlace::Finding::Nothing: return "nothing";
    case SearchPlace::Finding::PassedOver: return "passed over";
  }
  return "?";
}

void TextModule(std::ostringstream& out, const char* title, const ModuleReport& module) {
  out << "\n" << title << " " << module.file << ", searched in this order:\n";
  size_t number = 0;
  for (const SearchPlace& place : module.places) {
    out << "  " << ++number << ". " << place.place;
    if (!place.entry.empty()) out << " \"" << place.entry << "\"";
    if (!place.folder.empty() && place.folder != place.entry) out << " (" << place.folder << ")";
    out << ": ";
    switch (place.finding) {
      case SearchPlace::Finding::Copy:
        out << Facts(place.copy);
        if (!place.chosen) {
          out << "  (not used: an earlier copy wins)";
        } else {
          out << (module.loaded ? "  <- the wrapper loads this copy" : "  <- the wrapper takes this copy, which fails to load: the search ends here");
        }
        break;
      case SearchPlace::Finding::Nothing: out << "nothing"; break;
      case SearchPlace::Finding::PassedOver: out << "passed over: " << place.why; break;
    }
    out << "\n";
  }
  if (module.loaderPath) out << "  The loader found: " << *module.loaderPath << "\n";
  if (!module.loaderError.empty()) out << "  The loader said: " << module.loaderError << "\n";
  if (module.currentFolder) {
    out << "  In the current folder: " << Facts(*module.currentFolder) << ": never loaded from there\n";
  }
  if (!module.chosen) {
    out << "  Loaded: no, no copy found\n";
  } else if (module.loaded) {
    out << "  Loaded: yes, " << module.chosen->path << "\n";
  } else {
    const std::string& path = module.chosen->path;
    const bool named = module.loadError.compare(0, path.size(), path) == 0;
    out << "  Loaded: no, " << (named ? "" : path + ": ") << module.loadError << "\n";
  }
}

void JsonFacts(JsonWriter& json, const char* key, const FileFacts& file) {
  json.BeginObject(key);
  json.String("path", file.path);
  if (file.size) json.Number("size", *file.size); else json.Null("size");
  if (file.version) json.String("file_version", *file.version); else json.Null("file_version");
  json.EndObject();
}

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
    if (place.finding == SearchPlace::Finding::PassedOver) json.String("why", place.why);
    if (place.finding == SearchPlace::Finding::Copy) JsonFacts(json, "copy", place.copy);
    json.Bool("chosen", place.chosen);
    json.EndObject();
  }
  json.EndArray();
  if (module.chosen) JsonFacts(json, "chosen", *module.chosen); else json.Null("chosen");
  json.Bool("loaded", module.loaded);
  if (!module.loadError.empty()) json.String("load_error", module.loadError);
  if (module.loaderPath) json.String("loader_path", *module.loaderPath);
  if (!module.loaderError.empty()) json.String("loader_error", module.loaderError);
  if (module.currentFolder) JsonFacts(json, "current_folder_copy", *module.currentFolder);
  else json.Null("current_folder_copy");
  json.EndObject();
}

}  // namespace

std::string PaddedText(const CK_UTF8CHAR* text, size_t size) {
  size_t end = 0;
  while (end < size && text[end] != 0) ++end;
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(reinterpret_cast<const char*>(text), end);
}

std::string ResultText(CK_RV rv) {
  const char* name = ResultName(rv);
  return name == nullptr ? Hex(rv) : Hex(rv) + " (" + name + ")";
}

std::string TextReport(const Report& r) {
  std::ostringstream out;
  out << "kcwrap-info " << r.programVersion << "\n";
  out << "Wrapper: " << r.wrapper.path;
  if (!r.wrapperVersion.empty()) out << ", version " << r.wrapperVersion;
  if (r.wrapper.size) out << ", " << *r.wrapper.size << " bytes";
  out << "\n";
  if (r.wrapperLoaded) {
    out << "  loaded as a host loads it" << (r.wrapperDescription.empty() ? "" : ": " + r.wrapperDescription) << "\n";
  } else {
    out << "  NOT loaded: " << r.wrapperError << "\n";
  }
  if (r.hostPath) {
    out << "Host: " << *r.hostPath << ": " << (r.hostKnown ? "a known host" : "not a known host") << "\n";
  } else {
    out << "Host: not checked (give --host PATH to check whether a host is a known host)\n";
  }
#if defined(_WIN32)
  out << "This program: " << r.programPath << " (its folder is searched as the host's folder)\n";
#else
  out << "This program: " << r.programPath << "\n";
#endif
  out << "Current folder: " << r.currentFolder << " (never searched)\n";
#if !defined(_WIN32)
  out << "Library path (LD_LIBRARY_PATH): " << (r.libraryPath ? *r.libraryPath : std::string("not set")) << "\n";
#endif
  if (!r.wrapperLoaded) {
    // The search is the wrapper's: without it there is nothing to show.
    out << "\nResult: " << r.verdict << " (exit code " << r.exitCode << ")\n";
    return out.str();
  }
  TextModule(out, "Token module", r.token);
  TextModule(out, "Dialog module", r.dialog);
  out << "\nDialog module present: " << (r.dialogTable ? "yes" : "no") << "\n";
  if (r.initializeCalled) out << "The wrapper's C_Initialize: " << ResultText(r.initializeResult) << "\n";
  if (r.tokenInfo) {
    const CK_INFO& info = *r.tokenInfo;
    out << "Token module's own C_GetInfo: manufacturer \""
        << PaddedText(info.manufacturerID, sizeof info.manufacturerID) << "\", description \""
        << PaddedText(info.libraryDescription, sizeof info.libraryDescription) << "\", library version "
        << Version(info.libraryVersion) << ", Cryptoki " << Version(info.cryptokiVersion) << "\n";
  } else if (r.tokenTable) {
    out << "Token module's own C_GetInfo: " << ResultText(r.tokenInfoResult) << "\n";
  }
  if (r.tokenTable && r.initializeResult == CKR_OK) {
    if (r.slotListResult != CKR_OK) out << "Token module's C_GetSlotList: " << ResultText(r.slotListResult) << "\n";
    out << "Slots: " << (r.slots.empty() ? std::string("no slot") : std::to_string(r.slots.size())) << "\n";
  }
  for (const SlotReport& s : r.slots) {
    out << "  Slot " << s.id;
    if (s.slotInfoResult != CKR_OK) {
      out << ": C_GetSlotInfo " << ResultText(s.slotInfoResult) << "\n";
      continue;
    }
    out << ": \"" << s.description << "\", " << (s.tokenPresent ? "token present" : "no token") << "\n";
    if (!s.tokenPresent) continue;
    if (s.tokenInfoResult != CKR_OK) {
      out << "    C_GetTokenInfo: " << ResultText(s.tokenInfoResult) << "\n";
    } else {
      out << "    Token: label \"" << s.label << "\", serial \"" << s.serial << "\", model \"" << s.model
          << "\", manufacturer \"" << s.tokenManufacturer << "\"\n";
      out << "    Flags: ";
      const std::vector<std::string> names = TokenFlagNames(s.tokenFlags);
      if (names.empty()) out << "none of note";
      for (size_t i = 0; i < names.size(); ++i) out << (i ? ", " : "") << names[i];
      out << " (" << Hex(s.tokenFlags) << ")\n";
    }
    out << "    PIN length: hosts are told " << s.hostMinPin << ".." << s.hostMaxPin;
    if (s.ownPinKnown) out << "; the token's own " << s.ownMinPin << ".." << s.ownMaxPin;
    out << "\n";
    out << "    Mechanisms: ";
    if (s.mechanismsResult == CKR_OK) out << s.mechanisms; else out << ResultText(s.mechanismsResult);
    out << "\n";
  }
  out << "\nResult: " << r.verdict << " (exit code " << r.exitCode << ")\n";
  return out.str();
}

std::string JsonReport(const Report& r) {
  JsonWriter json;
  json.BeginObject();
  json.String("program_version", r.programVersion);
  json.BeginObject("wrapper");
  json.String("path", r.wrapper.path);
  json.String("version", r.wrapperVersion);
  if (r.wrapper.size) json.Number("size", *r.wrapper.size); else json.Null("size");
  json.Bool("loaded", r.wrapperLoaded);
  if (!r.wrapperLoaded) json.String("error", r.wrapperError);
  json.String("description", r.wrapperDescription);
  json.EndObject();
  json.BeginObject("host");
  json.Bool("checked", r.hostPath.has_value());
  if (r.hostPath) {
    json.String("path", *r.hostPath);
    json.Bool("known", r.hostKnown);
  }
  json.EndObject();
  json.String("program_path", r.programPath);
  json.String("current_folder", r.currentFolder);
#if !defined(_WIN32)
  if (r.libraryPath) json.String("library_path", *r.libraryPath); else json.Null("library_path");
#endif
  JsonModule(json, "token_module", r.token);
  JsonModule(json, "dialog_module", r.dialog);
  json.Bool("dialog_module_present", r.dialogTable);
  if (r.initializeCalled) json.String("initialize", ResultText(r.initializeResult)); else json.Null("initialize");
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
  json.BeginArray("slots");
  for (const SlotReport& s : r.slots) {
    json.BeginObject();
    json.Number("id", s.id);
    json.String("slot_info", ResultText(s.slotInfoResult));
    json.String("description", s.description);
    json.String("manufacturer", s.manufacturer);
    json.Number("flags", s.slotFlags);
    json.Bool("token_present", s.tokenPresent);
    if (s.tokenPresent) {
      json.BeginObject("token");
      json.String("token_info", ResultText(s.tokenInfoResult));
      json.String("label", s.label);
      json.String("serial", s.serial);
      json.String("model", s.model);
      json.String("manufacturer", s.tokenManufacturer);
      json.Number("flags", s.tokenFlags);
      json.BeginArray("flag_names");
      for (const std::string& name : TokenFlagNames(s.tokenFlags)) json.String(nullptr, name);
      json.EndArray();
      json.Bool("pin_pad", (s.tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0);
      json.BeginObject("pin_length_told_to_hosts");
      json.Number("min", s.hostMinPin);
      json.Number("max", s.hostMaxPin);
      json.EndObject();
      if (s.ownPinKnown) {
        json.BeginObject("pin_length_of_the_token");
        json.Number("min", s.ownMinPin);
        json.Number("max", s.ownMaxPin);
        json.EndObject();
      } else {
        json.Null("pin_length_of_the_token");
      }
      if (s.mechanismsResult == CKR_OK) json.Number("mechanisms", s.mechanisms);
      else json.String("mechanisms_error", ResultText(s.mechanismsResult));
      json.EndObject();
    }
    json.EndObject();
  }
  json.EndArray();
  json.String("result", r.verdict);
  json.Number("exit_code", static_cast<uint64_t>(r.exitCode));
  json.EndObject();
  return json.Text() + "\n";
}

}  // namespace kc::info
