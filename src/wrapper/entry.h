// The frame that every entry point shares.
#pragma once

#include <new>

#include "wrapper/scoped_lock.h"
#include "wrapper/state.h"

namespace kc {

// Runs body(tokenFunctions) with apiLock held. While no token module is usable it returns
// CKR_CRYPTOKI_NOT_INITIALIZED and calls nothing. Nothing thrown leaves an entry point: the
// lock is released by the unwinding and the failure becomes a result code.
// Inlined into each entry point: one frame less between the host and the token module, whose
// return after a deep token call is costly (measured on SoftHSM2).
template <typename Body>
[[gnu::always_inline]] inline CK_RV WithTokenModule(Body&& body) noexcept {
  try {
    CScopedLock lock(&wrapperState.apiLock, false);
    CK_FUNCTION_LIST* token = wrapperState.tokenFunctions;
    if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(token);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// The plain forward: one lock, one call of the token module's entry of the same name with the
// host's arguments unchanged, its result unchanged.
template <typename Entry, typename... Args>
[[gnu::always_inline]] inline CK_RV Forward(Entry CK_FUNCTION_LIST::*entry, Args... args) noexcept {
  return WithTokenModule([&](CK_FUNCTION_LIST* token) { return (token->*entry)(args...); });
}

}  // namespace kc
