// The script client of the fake token and dialog modules: C++ access to their control library.
//
//   FakeToken::On(&CK_FUNCTION_LIST::C_GetSlotList, [](const kcf_call& call) {
//     *arg<CK_ULONG_PTR>(call, 2) = 1;
//     return CKR_OK;
//   });
//   ... drive the wrapper ...
//   auto calls = CallsTo(&CK_FUNCTION_LIST::C_GetSlotList);
//   EXPECT_EQ(arg<CK_BBOOL>(calls.at(0), 0), CK_FALSE);
//   EXPECT_EQ(Overlaps(), 0u);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/fake_control.h"

namespace kctest {

using Handler = std::function<CK_RV(const kcf_call&)>;

// ---- ids ----
// The table index of an entry: IndexOf(&CK_FUNCTION_LIST::C_Encrypt) == KCF_C_Encrypt.
template <class Entry>
uint32_t IndexOf(Entry CK_FUNCTION_LIST::*entry) {
  uint32_t index = 0;
  uint32_t found = KCF_TOKEN_FUNCTION_COUNT;
#define KC_FUNCTION(name, params, args)                                            \
  if constexpr (std::is_same_v<Entry, CK_##name>) {                                \
    if (found == KCF_TOKEN_FUNCTION_COUNT && entry == &CK_FUNCTION_LIST::name) found = index; \
  }                                                                                \
  ++index;
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  return found;
}
// By name, "C_Encrypt"; throws std::invalid_argument for a name that is no table entry.
uint32_t IndexOf(const std::string& name);
std::string NameOf(uint32_t id);

// ---- raw arguments ----
// Argument `index` of a recorded call as the type the entry declares (pointers and integers).
template <class T>
T arg(const kcf_call& call, size_t index) {
  if (index >= call.argc)
    throw std::out_of_range(NameOf(call.id) + " has no argument " + std::to_string(index));
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(call.args[index]);
  } else {
    static_assert(std::is_integral_v<T>, "arguments are pointers or integers");
    return static_cast<T>(call.args[index]);
  }
}

// ---- the record ----
std::vector<kcf_call> Calls();  // everything, loads and unloads included, oldest first
std::vector<kcf_call> CallsTo(uint32_t id);
template <class Entry>
std::vector<kcf_call> CallsTo(Entry CK_FUNCTION_LIST::*entry) {
  return CallsTo(IndexOf(entry));
}
// The ids of the token module's table entries that were called, in order ("C_Initialize", ...).
std::vector<std::string> TokenCallNames();
void ClearCalls();
// One line a record, for failure messages.
std::string Describe(const std::vector<kcf_call>& calls);

// ---- observations ----
uint64_t Overlaps();
uint64_t StaleCalls();
uint32_t TokenLoads();  // loads of the token module proper (not of the no-export variant)
uint32_t TokenUnloads();
uint32_t NoExportLoads();
uint32_t NoExportUnloads();
uint32_t DialogLoads();
uint32_t DialogUnloads();
bool TokenMapped();  // a library of the token module's file name is mapped (either variant)
bool DialogMapped();
uint32_t Inside(uint32_t id = KCF_ANY_ID);  // calls in progress
uint64_t CurrentThread();

// Polls `condition` until it holds or `limit` passes; a bound that turns a hang into a failure.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// ---- the script ----
// How a call is answered: a queued result first, then the handler, then the default answer.
// A handler runs on the calling thread, with no lock held; an exception from it fails the test
// and answers CKR_GENERAL_ERROR.
class FakeToken {
 public:
  static void On(uint32_t id, Handler handler);
  template <class Entry>
  static void On(Entry CK_FUNCTION_LIST::*entry, Handler handler) {
    On(IndexOf(entry), std::move(handler));
  }
  static void Answer(uint32_t id, CK_RV rv);
  template <class Entry>
  static void Answer(Entry CK_FUNCTION_LIST::*entry, CK_RV rv) {
    Answer(IndexOf(entry), rv);
  }
  static void Queue(uint32_t id, CK_RV rv);
  template <class Entry>
  static void Queue(Entry CK_FUNCTION_LIST::*entry, CK_RV rv) {
    Queue(IndexOf(entry), rv);
  }
  // C_GetFunctionList stores NULL, so loading the module fails in the wrapper.
  static void WithholdTable(bool withhold = true);
  // The tables of the next loads leave the entry NULL, as a module that does not implement it.
  static void LeaveEntryNull(uint32_t id, bool null = true);
  template <class Entry>
  static void LeaveEntryNull(Entry CK_FUNCTION_LIST::*entry, bool null = true) {
    LeaveEntryNull(IndexOf(entry), null);
  }
  // Drops every handler, queued result, default answer and switch, of both fakes.
  static void Reset();
};

class FakeDialog {
 public:
  // id: KCF_DLG_PromptPin, KCF_DLG_ShowPinLocked, KCF_DLG_Reserved, KCF_DLG_GetFunctionList.
  // The handler's result is passed on as the entry's 32-bit result (DLG_OK, DLG_CANCELLED, ...).
  static void On(uint32_t id, Handler handler);
  static void Answer(uint32_t id, uint32_t result);
  static void Queue(uint32_t id, uint32_t result);
  // DLG_GetFunctionList returns NULL.
  static void WithholdTable(bool withhold = true);
  // The tables of the next loads leave the entry NULL: KCF_DLG_PromptPin, KCF_DLG_ShowPinLocked.
  static void LeaveEntryNull(uint32_t id, bool null = true);
};

}  // namespace kctest
