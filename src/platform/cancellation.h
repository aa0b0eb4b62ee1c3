// A host thread cancelled inside a call (pthread_cancel, Linux) leaves by unwinding: glibc
// throws an exception of its own through every frame, running each cleanup on the way. A
// catch-all that ends its handler without rethrowing it makes glibc end the whole process, and a
// noexcept frame ends it too. So every catch-all of the product is preceded by this one
// handler, which passes that exception on. Windows has no such cancellation.
#pragma once

#include <cstdint>  // defines __GLIBC__ and __GLIBCXX__ where they apply

#if defined(__GLIBC__) && defined(__GLIBCXX__)
#include <cxxabi.h>
#define KC_LET_CANCELLATION_THROUGH \
  catch (abi::__forced_unwind&) {   \
    throw;                          \
  }
#else
#define KC_LET_CANCELLATION_THROUGH
#endif
