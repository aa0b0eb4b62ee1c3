// The token module of the hold benchmark. C_GenerateRandom holds its caller for as long as the
// session handle says: 0 no time, 1 a busy spin of 20 us, 2 a sleep of 1 ms. The host draws the
// kind of each call, so that the wrapper and the platform's lock see the same mix. Every other
// entry answers at once (one slot, 0, so that the wrapper's start finds a token).
#include <chrono>
#include <thread>

#include "fakes/answers_at_once.h"

namespace {

CK_RV Hold(CK_SESSION_HANDLE kind, CK_BYTE_PTR, CK_ULONG) {
  using Clock = std::chrono::steady_clock;
  if (kind == 1) {
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(20);
    while (Clock::now() < end) {
    }
  } else if (kind == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return CKR_OK;
}

struct CHoldEntry {
  CHoldEntry() { theTable.C_GenerateRandom = Hold; }
} holdEntry;

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) { return GetTheTable(ppFunctionList); }
