// The token module of the hold benchmark. C_GenerateRandom holds its caller for as long as the
// session handle says: its bits above the lowest are the microseconds, the lowest bit chooses a
// sleep (1) or a busy spin (0); 0 answers at once. The host chooses the hold of each call, so that
// the wrapper and the platform's lock see the same holds. Every other entry answers at once (one
// slot, 0, so that the wrapper's start finds a token).
#include <chrono>
#include <thread>

#include "fakes/answers_at_once.h"

namespace {

CK_RV Hold(CK_SESSION_HANDLE hold, CK_BYTE_PTR, CK_ULONG) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::microseconds length(hold >> 1);
  if ((hold & 1) != 0) {
    std::this_thread::sleep_for(length);
  } else if (length.count() != 0) {
    const Clock::time_point end = Clock::now() + length;
    while (Clock::now() < end) {
    }
  }
  return CKR_OK;
}

struct CHoldEntry {
  CHoldEntry() { theTable.C_GenerateRandom = Hold; }
} holdEntry;

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) { return GetTheTable(ppFunctionList); }
