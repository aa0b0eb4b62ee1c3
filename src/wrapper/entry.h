// The frame that every entry point shares.
#pragma once

#include <new>

#include "platform/cancellation.h"
#include "wrapper/scoped_lock.h"
#include "wrapper/state.h"

namespace kc {

// Runs body() and turns whatever it throws into a result, since nothing thrown may leave an entry
// point: a failed allocation is CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR. The guards of
// the body's scopes (the locks, the token gate, the slot-event signal) are run by the unwinding.
// The one exception that goes on is a cancelled thread's unwinding, which must reach the
// thread's start.
template <typename Body>
[[gnu::always_inline]] KC_CANCELLATION_FRAME inline CK_RV ResultOf(Body&& body) {
  try {
    return body();
  }
  KC_LET_CANCELLATION_THROUGH
  catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Runs body(tokenFunctions) with apiLock held. While no token module is usable it returns
// CKR_CRYPTOKI_NOT_INITIALIZED and calls nothing.
// Inlined into each entry point: one frame less between the host and the token module, whose
// return after a deep token call is costly (measured on SoftHSM2).
template <typename Body>
[[gnu::always_inline]] inline CK_RV WithTokenModule(Body&& body) {
  return ResultOf([&]() __attribute__((always_inline)) {
    CScopedLock lock(&wrapperState.apiLock, false);
    CK_FUNCTION_LIST* token = wrapperState.tokenFunctions;
    if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(token);
  });
}

// The plain forward: one lock, one call of the token module's entry of the same name with the
// host's arguments unchanged, its result unchanged.
template <typename Entry, typename... Args>
[[gnu::always_inline]] inline CK_RV Forward(Entry CK_FUNCTION_LIST::*entry, Args... args) {
  return WithTokenModule([&](CK_FUNCTION_LIST* token) { return (token->*entry)(args...); });
}

}  // namespace kc
