// C_WaitForSlotEvent: one calling thread at a time, the waiter, waits inside the token module;
// every event it reports is recorded, and every calling thread is told of each slot's latest
// event once, one slot per call, in the order in which the slots first reported.
#include "events/slot_event_table.h"
#include "wrapper/entry.h"

namespace {

using kc::CScopedLock;
using kc::wrapperState;

constexpr unsigned kNoBlockPauseMilliseconds = 125;
constexpr unsigned kSignalPauseMilliseconds = 50;

kc::CSlotEventTable table;  // zero-filled at load

// Sets the table up when the library is mapped and releases it when the library is unmapped.
struct CTableLifetime {
  CTableLifetime() {
    table.Allocate();
    wrapperState.slotEvents = &table;
  }
  // Only with apiLock free. At process exit a host thread may still be inside an entry point
  // (a PIN prompt, a reload) or, on Windows, may have been ended holding the lock; the table
  // then stays as it is, and waiting for the lock would keep the process from ending.
  ~CTableLifetime() {
    CScopedLock lock(&wrapperState.apiLock, true);
    if (lock.IsAcquired()) table.Release();
  }
} tableLifetime;

// The waiter's call into the token module, made without apiLock: the token gate keeps the
// module loaded until the call returns, and a reload that finds the waiter inside releases it.
// False, with nothing called, when no token module is usable.
bool WaitInTokenModule(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved, CK_RV& rv) {
  CK_FUNCTION_LIST* token;
  {
    CScopedLock lock(&wrapperState.apiLock, false);
    token = wrapperState.tokenGate.Enter();
  }
  if (token == nullptr) return false;
  rv = token->C_WaitForSlotEvent(flags, pSlot, pReserved);
  wrapperState.tokenGate.Leave();
  return true;
}

// The waiter's part, with waitLock held: the other threads wait on slotEventSignal meanwhile.
CK_RV WaitAsWaiter(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  kc::os::ResetEvent(wrapperState.slotEventSignal);
  CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  bool reached = WaitInTokenModule(flags, pSlot, pReserved, rv);
  // The module was finalised under the waiter, by a reload or an initialisation: taking apiLock
  // again lets that finish, and the module as it is then is asked once more.
  if (reached && rv == CKR_CRYPTOKI_NOT_INITIALIZED) reached = WaitInTokenModule(flags, pSlot, pReserved, rv);
  if (reached) {
    CScopedLock lock(&wrapperState.apiLock, false);
    if (rv == CKR_OK) {
      wrapperState.slotEvents->Record(*pSlot);
    } else if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
      wrapperState.slotEvents->Empty();
    }
  }
  kc::os::SetEvent(wrapperState.slotEventSignal);
  return rv;
}

}  // namespace

extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  for (;;) {
    const CK_RV told = kc::WithTokenModule([&](CK_FUNCTION_LIST*) {
      if (pSlot == NULL_PTR) return CKR_ARGUMENTS_BAD;
      return wrapperState.slotEvents->TellCurrentThread(pSlot) ? CKR_OK : CKR_NO_EVENT;
    });
    if (told != CKR_NO_EVENT) return told;
    if ((flags & CKF_DONT_BLOCK) != 0) {
      kc::os::SleepMilliseconds(kNoBlockPauseMilliseconds);
      return CKR_NO_EVENT;
    }
    CScopedLock wait(&wrapperState.waitLock, true);
    if (wait.IsAcquired()) return WaitAsWaiter(flags, pSlot, pReserved);
    kc::os::SleepMilliseconds(kSignalPauseMilliseconds);
    if (!kc::os::WaitForEvent(wrapperState.slotEventSignal)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
}
