// A token module for one scene of kcwrap-info, chosen at build time (KC_SCENE_...): each answers
// at once but for what its scene is about.
//   KC_SCENE_NO_TOKEN          one slot, no token in it
//   KC_SCENE_UNINITIALIZED     one slot, a token present but not initialised
//   KC_SCENE_INITIALIZED       one slot, an initialised token with its user PIN counters low
//   KC_SCENE_TOKEN_INFO_FAILS  one slot, a token present whose C_GetTokenInfo fails
//   KC_SCENE_INITIALIZE_FAILS  C_Initialize fails
//   KC_SCENE_SLOT_LIST_HANGS   C_GetSlotList never returns
//   KC_SCENE_NEEDS_LIBRARY     as KC_SCENE_INITIALIZED, and needs a library of its own
//   KC_SCENE_TOLD              as KC_SCENE_INITIALIZED, but for what the environment variable
//                              KC_SCENE_DO names (see Told below), so that one module serves the
//                              scenes of a module that misbehaves
//   KC_SCENE_NEW_TABLE         as KC_SCENE_INITIALIZED, but each C_GetFunctionList hands out a table
//                              of its own, which answers only once it is initialised itself
//   KC_SCENE_MARKS             as KC_SCENE_INITIALIZED; loading it appends its own path to the file
//                              that KC_SCENE_MARKS names and starts a thread that runs for as long as
//                              the module is loaded, as a reader monitor does (Linux)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "fakes/answers_at_once.h"

#if defined(KC_SCENE_NEEDS_LIBRARY)
extern "C" int kc_scene_dependency();
#define KC_SCENE_INITIALIZED
#endif
#if defined(KC_SCENE_TOLD) || defined(KC_SCENE_NEW_TABLE) || defined(KC_SCENE_MARKS)
#define KC_SCENE_INITIALIZED
#endif

namespace {

// What KC_SCENE_DO asks of this module, when it is the told one.
bool Told(const char* what) {
#if defined(KC_SCENE_TOLD)
  const char* value = std::getenv("KC_SCENE_DO");
  return value != nullptr && std::strcmp(value, what) == 0;
#else
  (void)what;
  return false;
#endif
}

[[noreturn]] void Crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

// The misbehaviour told for a call: crash, abort, end the process or print on standard output.
void Misbehave(const char* call) {
  const std::string in = std::string("-") + call;
  if (Told(("crash" + in).c_str())) Crash();
  if (Told(("abort" + in).c_str())) std::abort();
  if (Told(("exit0" + in).c_str())) std::exit(0);
  if (Told(("exit3" + in).c_str())) std::exit(3);
  if (Told("print")) {
    std::printf("{\"printed by the token module in %s\": true}\n", call);
    std::fflush(stdout);
  }
}

void Fill(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// Texts that a terminal takes for commands: set the title, clear the screen, a forged line.
constexpr char kEscapes[] = "\x1b]0;owned\x07\x1b[2J\r\nResult: all fine";

CK_RV SlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR pInfo) {
  if (Told("slot-info-fails")) return CKR_DEVICE_ERROR;
  if (pInfo == NULL_PTR) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof *pInfo);
  Fill(pInfo->slotDescription, sizeof pInfo->slotDescription, Told("escapes") ? kEscapes : "scene reader");
  Fill(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "scene");
#if !defined(KC_SCENE_NO_TOKEN)
  pInfo->flags = CKF_TOKEN_PRESENT;
#endif
  return CKR_OK;
}

CK_RV TokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR pInfo) {
#if defined(KC_SCENE_TOKEN_INFO_FAILS)
  (void)pInfo;
  return CKR_DEVICE_ERROR;
#else
  if (pInfo == NULL_PTR) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof *pInfo);
  Fill(pInfo->label, sizeof pInfo->label, Told("escapes") ? kEscapes : "scene token");
  Fill(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "scene");
  Fill(pInfo->model, sizeof pInfo->model, "model");
  Fill(pInfo->serialNumber, sizeof pInfo->serialNumber, "0001");
  pInfo->ulMinPinLen = 6;
  pInfo->ulMaxPinLen = 12;
#if defined(KC_SCENE_INITIALIZED)
  pInfo->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_COUNT_LOW |
                 CKF_SO_PIN_LOCKED | CKF_WRITE_PROTECTED;
  if (Told("pin-locked")) pInfo->flags |= CKF_USER_PIN_LOCKED;
  if (Told("pin-to-be-changed")) pInfo->flags |= CKF_USER_PIN_TO_BE_CHANGED;
  if (Told("pin-not-set")) pInfo->flags &= ~static_cast<CK_FLAGS>(CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW);
#endif
  return CKR_OK;
#endif
}

CK_RV GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == NULL_PTR) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion = {2, 40};
  Fill(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "scene maker");
  Fill(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "scene module");
  pInfo->libraryVersion = {3, 7};
  return CKR_OK;
}

CK_RV Initialize(CK_VOID_PTR) {
  Misbehave("initialize");
#if defined(KC_SCENE_INITIALIZE_FAILS)
  return CKR_DEVICE_ERROR;
#else
  if (Told("initialize-fails")) return CKR_GENERAL_ERROR;
  return CKR_OK;
#endif
}

// More slots than the wrapper takes.
constexpr CK_ULONG kManySlots = 5000;

CK_RV SlotList(CK_BBOOL present, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
#if defined(KC_SCENE_SLOT_LIST_HANGS)
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
  Misbehave("slot-list");
  if (Told("slot-list-fails")) return CKR_DEVICE_ERROR;
  if (Told("many-slots")) {
    if (pulCount == NULL_PTR) return CKR_ARGUMENTS_BAD;
    if (pSlotList != NULL_PTR) {
      if (*pulCount < kManySlots) return CKR_BUFFER_TOO_SMALL;
      for (CK_ULONG i = 0; i < kManySlots; ++i) pSlotList[i] = i;
    }
    *pulCount = kManySlots;
    return CKR_OK;
  }
  return OneSlot(present, pSlotList, pulCount);
}

struct CSceneEntries {
  CSceneEntries() {
    theTable.C_Initialize = Initialize;
    theTable.C_GetInfo = GetInfo;
    theTable.C_GetSlotList = SlotList;
    theTable.C_GetSlotInfo = SlotInfo;
    theTable.C_GetTokenInfo = TokenInfo;
  }
} sceneEntries;

#if defined(KC_SCENE_NEW_TABLE)
// Tables of their own, as a proxy module hands them out: entries of their own each, which
// answer CKR_CRYPTOKI_NOT_INITIALIZED until C_Initialize was called through that table.
constexpr int kTables = 8;
bool tableInitialized[kTables];
CK_FUNCTION_LIST tables[kTables];
int tablesGiven = 0;

template <int N>
struct CTableEntries {
  static CK_RV Init(CK_VOID_PTR args) {
    tableInitialized[N] = true;
    return Initialize(args);
  }
  static CK_RV Final(CK_VOID_PTR) {
    tableInitialized[N] = false;
    return CKR_OK;
  }
  static CK_RV Info(CK_INFO_PTR p) { return tableInitialized[N] ? GetInfo(p) : CKR_CRYPTOKI_NOT_INITIALIZED; }
  static CK_RV List(CK_BBOOL t, CK_SLOT_ID_PTR l, CK_ULONG_PTR c) {
    return tableInitialized[N] ? SlotList(t, l, c) : CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  static CK_RV Slot(CK_SLOT_ID id, CK_SLOT_INFO_PTR p) {
    return tableInitialized[N] ? SlotInfo(id, p) : CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  static CK_RV Token(CK_SLOT_ID id, CK_TOKEN_INFO_PTR p) {
    return tableInitialized[N] ? TokenInfo(id, p) : CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  static void Set(CK_FUNCTION_LIST& table) {
    table = theTable;
    table.C_Initialize = Init;
    table.C_Finalize = Final;
    table.C_GetInfo = Info;
    table.C_GetSlotList = List;
    table.C_GetSlotInfo = Slot;
    table.C_GetTokenInfo = Token;
  }
};

template <int... N>
void SetTables(std::integer_sequence<int, N...>) {
  (CTableEntries<N>::Set(tables[N]), ...);
}

CK_RV NewTable(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == NULL_PTR) return CKR_ARGUMENTS_BAD;
  if (tablesGiven == 0) SetTables(std::make_integer_sequence<int, kTables>());
  if (tablesGiven == kTables) return CKR_HOST_MEMORY;
  *ppFunctionList = &tables[tablesGiven++];
  return CKR_OK;
}
#endif

#if defined(KC_SCENE_MARKS)
// The path of the file that holds this code, from the process's map of its files.
std::string OwnPath() {
  const uintptr_t self = reinterpret_cast<uintptr_t>(&OwnPath);
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return "?";
  char line[4096];
  std::string path = "?";
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long from = 0, to = 0;
    int at = 0;
    if (std::sscanf(line, "%llx-%llx %*s %*s %*s %*s %n", &from, &to, &at) < 2 || at == 0) continue;
    if (self < from || self >= to) continue;
    path = line + at;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    break;
  }
  std::fclose(maps);
  return path;
}

struct CMarkAtLoad {
  CMarkAtLoad() {
    if (const char* marks = std::getenv("KC_SCENE_MARKS")) {
      if (FILE* out = std::fopen(marks, "a")) {
        std::fprintf(out, "%s\n", OwnPath().c_str());
        std::fclose(out);
      }
    }
    // Runs module code until the process ends: unmapping the module under it crashes the process.
    std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }).detach();
  }
} markAtLoad;
#endif

}  // namespace

extern "C" {

#if defined(_WIN32)
__declspec(dllexport)
#endif
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (Told("hang-get-function-list")) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  Misbehave("get-function-list");
#if defined(KC_SCENE_NEEDS_LIBRARY)
  if (kc_scene_dependency() != 1) return CKR_GENERAL_ERROR;
#endif
#if defined(KC_SCENE_NEW_TABLE)
  return NewTable(ppFunctionList);
#else
  return GetTheTable(ppFunctionList);
#endif
}

}  // extern "C"
