// C_WaitForSlotEvent: one calling thread at a time, the waiter, waits inside the token module;
// every event it reports is recorded, and every calling thread is told of each slot's latest
// event once, one slot per call, in the order in which the slots first reported.
#include "events/slot_event_table.h"
#include "wrapper/entry.h"
#include "wrapper/pauses.h"

namespace {

using kc::CScopedLock;
using kc::wrapperState;

constexpr unsigned kNoBlockPauseMilliseconds = kc::PauseMilliseconds(125, 1);
constexpr unsigned kSignalPauseMilliseconds = kc::PauseMilliseconds(50, 1);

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

// With apiLock held: the records, emptied first when they belong to an epoch that has ended.
kc::CSlotEventTable& Records() {
  kc::CSlotEventTable& records = *wrapperState.slotEvents;
  if (records.epoch != wrapperState.slotEventEpoch) {
    records.Empty();
    records.epoch = wrapperState.slotEventEpoch;
  }
  return records;
}

// What one call has seen of the slot events, read under apiLock: the epoch it started in and
// the sets of slotEventSignal when it last looked at the records. Every outcome is recorded
// under apiLock before the signal is set, so a call that found nothing waits only until the
// signal has been set once since that look, even if the next waiter has reset it already.
struct CSeen {
  uint32_t epoch;
  uint32_t signalSets;
};

// With apiLock held: the earliest event the calling thread has not been told of goes to *pSlot.
// CKR_NO_EVENT when there is none; CKR_CRYPTOKI_NOT_INITIALIZED when the call's epoch ended.
CK_RV Look(CK_SLOT_ID_PTR pSlot, CSeen& seen) {
  if (wrapperState.slotEventEpoch != seen.epoch) return CKR_CRYPTOKI_NOT_INITIALIZED;
  seen.signalSets = kc::os::EventSets(&wrapperState.slotEventSignal);
  return Records().TellCurrentThread(pSlot) ? CKR_OK : CKR_NO_EVENT;
}

// The one call into the token module outside the entry frame, under the frame's rule: nothing
// thrown in the module gets out of it. The gate is left however the call ends, a cancellation of
// the thread inside the module included.
CK_RV CallTokenWait(CK_FUNCTION_LIST* token, CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  struct CLeaveGate {
    ~CLeaveGate() { wrapperState.tokenGate.Leave(); }
  } leave;
  return kc::ResultOf([&] { return token->C_WaitForSlotEvent(flags, pSlot, pReserved); });
}

// The waiter's calls into the token module, made without apiLock: the token gate keeps the
// module loaded until a call returns, and a reload or C_Finalize that finds the waiter inside
// releases it. Every outcome of the call's own epoch is recorded under apiLock.
CK_RV WaitInTokenModule(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved, CSeen& seen) {
  bool retried = false;
  for (;;) {
    CK_FUNCTION_LIST* token;
    uint32_t finalizations;
    {
      CScopedLock lock(&wrapperState.apiLock, false);
      // An event recorded after this call last looked is told now, not after the next one.
      const CK_RV told = Look(pSlot, seen);
      if (told != CKR_NO_EVENT) return told;
      finalizations = wrapperState.tokenGate.Finalizations();
      token = wrapperState.tokenGate.Enter();
      if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const CK_RV rv = CallTokenWait(token, flags, pSlot, pReserved);

    CScopedLock lock(&wrapperState.apiLock, false);
    // The epoch ended while the module had the call (the host's C_Finalize, a failed load): an
    // event that came meanwhile belongs to the records that went, and no thread of the new epoch
    // hears of it. Only this call returns what the module answered.
    if (wrapperState.slotEventEpoch != seen.epoch) return rv;
    kc::CSlotEventTable& records = Records();
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED && wrapperState.tokenFunctions != nullptr) {
      // Finalised by the wrapper's own reload: wait on in the module as it is now. Otherwise the
      // module's own answer, asked once more after the entry point that holds apiLock is done.
      if (wrapperState.tokenGate.Finalizations() != finalizations) continue;
      if (!retried) {
        retried = true;
        continue;
      }
    }
    if (rv == CKR_OK) {
      records.Record(*pSlot);
    } else if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
      records.Empty();
    }
    return rv;
  }
}

// A call with CKF_DONT_BLOCK, with waitLock held, so that nobody waits in the token module:
// the module is asked once without blocking, under the waiter's rules (the gate, no apiLock
// across the call), and an event it reports is recorded as the waiter's are, so that every other
// thread is told of it too. Whatever else it answers is no event: a module that cannot be polled
// (CKR_FUNCTION_NOT_SUPPORTED) leaves the host's answer CKR_NO_EVENT, as the records alone do.
//
// The signal is never reset here (only a waiter resets it, and it sets it again before it lets
// go of waitLock), but it is set once more after an event is recorded, as after a waiter's
// outcome. A thread that looked at the records before this record, and then failed to take
// waitLock from this call, waits for a set since its look: being signalled at that moment is not
// enough, since this thread may call again at once, become the waiter and reset the signal before
// the other one waits, which would then sleep through the event until the waiter's ends.
CK_RV PollTokenModule(CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved, CSeen& seen) {
  CK_FUNCTION_LIST* token;
  {
    CScopedLock lock(&wrapperState.apiLock, false);
    // An event recorded since the call's first look (a waiter that has just left) comes first.
    const CK_RV told = Look(pSlot, seen);
    if (told != CKR_NO_EVENT) return told;
    token = wrapperState.tokenGate.Enter();
    if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // Into a slot of its own: a module that writes the slot with another answer leaves the host's
  // as it was.
  CK_SLOT_ID reported = 0;
  const CK_RV rv = CallTokenWait(token, CKF_DONT_BLOCK, &reported, pReserved);
  if (rv != CKR_OK) return CKR_NO_EVENT;

  {
    CScopedLock lock(&wrapperState.apiLock, false);
    *pSlot = reported;
    // As for the waiter: an event of an epoch that ended meanwhile reaches this call alone.
    if (wrapperState.slotEventEpoch == seen.epoch) Records().Record(reported);
  }
  kc::os::SetEvent(&wrapperState.slotEventSignal);
  return CKR_OK;
}

// The waiter's part, with waitLock held: the other threads wait on slotEventSignal meanwhile,
// and are let go however the waiter's part ends.
CK_RV WaitAsWaiter(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved, CSeen& seen) {
  kc::os::ResetEvent(&wrapperState.slotEventSignal);
  struct CSetSignal {
    ~CSetSignal() { kc::os::SetEvent(&wrapperState.slotEventSignal); }
  } setSignal;
  return WaitInTokenModule(flags, pSlot, pReserved, seen);
}

// Counts a blocking call for as long as it runs, so that C_Finalize knows whom to let go.
class CBlockingCall {
 public:
  // With apiLock held.
  void Start() {
    ++wrapperState.slotEventCalls;
    started = true;
  }
  ~CBlockingCall() {
    if (!started) return;
    CScopedLock lock(&wrapperState.apiLock, false);
    --wrapperState.slotEventCalls;
  }

 private:
  bool started = false;
};

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  const bool blocking = (flags & CKF_DONT_BLOCK) == 0;
  CBlockingCall call;
  CSeen seen{};
  bool first = true;
  for (;;) {
    const CK_RV told = kc::WithTokenModule([&](CK_FUNCTION_LIST*) {
      if (pSlot == NULL_PTR) return CKR_ARGUMENTS_BAD;
      if (first) {
        first = false;
        seen.epoch = wrapperState.slotEventEpoch;
        if (blocking) call.Start();
      }
      return Look(pSlot, seen);
    });
    if (told != CKR_NO_EVENT) return told;
    if (!blocking) {
      {
        // Only when nobody waits in the token module; otherwise the waiter's outcome comes to
        // the records.
        CScopedLock poll(&wrapperState.waitLock, true);
        if (poll.IsAcquired()) {
          const CK_RV polled = PollTokenModule(pSlot, pReserved, seen);
          if (polled != CKR_NO_EVENT) return polled;
        }
      }
      // Without waitLock: a blocking call may become the waiter meanwhile.
      kc::os::SleepMilliseconds(kNoBlockPauseMilliseconds);
      return CKR_NO_EVENT;
    }
    CScopedLock wait(&wrapperState.waitLock, true);
    if (wait.IsAcquired()) return WaitAsWaiter(flags, pSlot, pReserved, seen);
    kc::os::SleepMilliseconds(kSignalPauseMilliseconds);
    // Ends at once when an outcome was recorded (or the epoch ended) since the look, during the
    // pause or just before this wait, whatever the next waiter did to the signal since.
    kc::os::WaitForEvent(&wrapperState.slotEventSignal, seen.signalSets);
  }
}

}  // namespace

// Whatever is thrown on the way (the locks and the records leave it in order through their
// guards) becomes a result, as in every other entry point.
extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  return kc::ResultOf([&] { return WaitForSlotEvent(flags, pSlot, pReserved); });
}
