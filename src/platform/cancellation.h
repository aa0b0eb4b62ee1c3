// A host thread cancelled inside a call (pthread_cancel, Linux) leaves by unwinding: glibc
// throws an exception of its own through every frame, running each cleanup on the way. A
// catch-all that ends its handler without rethrowing it makes glibc end the whole process, and a
// noexcept frame ends it too. So every catch-all of the product is preceded by this one
// handler, which passes that exception on. Windows has no such cancellation.
//
// glibc's exception carries no object, so the handler's reference is bound to none, which the
// undefined-behaviour sanitizer reports: a function that holds the handler is marked with
// KC_CANCELLATION_FRAME, which exempts its own code from those checks (the functions it calls,
// inlined or not, keep them).
#pragma once

#include <cstdint>  // defines __GLIBC__ and __GLIBCXX__ where they apply

#if defined(__GLIBC__) && defined(__GLIBCXX__)
#include <cxxabi.h>
#define KC_LET_CANCELLATION_THROUGH \
  catch (abi::__forced_unwind&) {   \
    throw;                          \
  }
#define KC_CANCELLATION_FRAME __attribute__((no_sanitize("undefined")))
#else
#define KC_LET_CANCELLATION_THROUGH
#define KC_CANCELLATION_FRAME
#endif
