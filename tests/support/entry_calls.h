// Calls of the entries, for the life-cycle, slot-list and forwarding tests: what the token
// module's C_Initialize received, the token's own calls, and calls of every entry point of a
// table with made-up arguments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/fake_script.h"
#include "support/harness.h"

namespace kctest {

// What one C_Initialize of the token module received: no arguments, or arguments with these flags.
struct InitializeSeen {
  bool withArguments;
  CK_FLAGS flags;
  bool mutexFunctions;  // any of the four mutex callbacks was set
  bool operator==(const InitializeSeen& other) const {
    return withArguments == other.withArguments && flags == other.flags && mutexFunctions == other.mutexFunctions;
  }
};
inline InitializeSeen NoArguments() { return {false, 0, false}; }
inline InitializeSeen OsLocking() { return {true, CKF_OS_LOCKING_OK, false}; }

// Records what every C_Initialize of the token module receives (read during the call: the
// arguments need not outlive it) and answers with answer(seen).
inline std::shared_ptr<std::vector<InitializeSeen>> RecordInitializations(
    std::function<CK_RV(const InitializeSeen&)> answer = [](const InitializeSeen&) { return CKR_OK; }) {
  auto seen = std::make_shared<std::vector<InitializeSeen>>();
  FakeToken::On(&CK_FUNCTION_LIST::C_Initialize, [seen, answer](const kcf_call& call) {
    const auto* args = arg<const CK_C_INITIALIZE_ARGS*>(call, 0);
    InitializeSeen one = NoArguments();
    if (args != nullptr) {
      one = {true, args->flags,
             args->CreateMutex != nullptr || args->DestroyMutex != nullptr || args->LockMutex != nullptr ||
                 args->UnlockMutex != nullptr};
    }
    seen->push_back(one);
    return answer(one);
  });
  return seen;
}

// The calls the token module's table entries received, without loads, unloads and dialog calls.
inline std::vector<kcf_call> TokenCalls() {
  std::vector<kcf_call> calls;
  for (const kcf_call& call : Calls()) {
    if (call.id < KCF_TOKEN_FUNCTION_COUNT) calls.push_back(call);
  }
  return calls;
}

inline void* LoadWrapperSymbol(const char* name) {
  LoadWrapper();
  return WrapperSymbol(name);
}

// One entry point of a table, called with arguments made from a seed.
struct EntryCall {
  uint32_t id;
  // Calls the entry of `table`; `sent` receives the arguments as the fake records them.
  std::function<CK_RV(CK_FUNCTION_LIST* table, uintptr_t seed, std::vector<uintptr_t>& sent)> callWithSeed;
  // With null pointers and zeros.
  CK_RV call(CK_FUNCTION_LIST* table) const {
    std::vector<uintptr_t> sent;
    return callWithSeed(table, 0, sent);
  }
};

namespace detail {

// A value of the argument's type that no other argument of the call has: pointers point
// nowhere (they are only passed on), integers stay within 32 bits for Windows' CK_ULONG.
// Seed 0 gives null pointers and zeros.
template <class T>
T MadeUp(uintptr_t seed, size_t position) {
  if (seed == 0) return T{};
  const uintptr_t value = seed * 0x100 + position + 1;
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(0x10000 + value * 0x10);
  } else {
    return static_cast<T>(value);
  }
}

template <class T>
uintptr_t AsWord(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

template <class... Args, size_t... I>
CK_RV CallMadeUp(CK_RV (*entry)(Args...), uintptr_t seed, std::vector<uintptr_t>& sent,
                 std::index_sequence<I...>) {
  std::tuple<Args...> args{MadeUp<Args>(seed, I)...};
  sent = {AsWord(std::get<I>(args))...};
  return entry(std::get<I>(args)...);
}

template <class... Args>
CK_RV CallMadeUp(CK_RV (*entry)(Args...), uintptr_t seed, std::vector<uintptr_t>& sent) {
  return CallMadeUp(entry, seed, sent, std::index_sequence_for<Args...>{});
}

}  // namespace detail

// Every entry point of the table, in table order.
inline std::vector<EntryCall> AllEntries() {
  std::vector<EntryCall> entries;
#define KC_FUNCTION(name, params, args)                                                                      \
  entries.push_back({static_cast<uint32_t>(KCF_##name),                                                      \
                     [](CK_FUNCTION_LIST* table, uintptr_t seed, std::vector<uintptr_t>& sent) {             \
                       return detail::CallMadeUp(table->name, seed, sent);                                   \
                     }});
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  return entries;
}

}  // namespace kctest
