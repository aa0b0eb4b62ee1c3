// A token module that does nothing: every entry returns at once, so that whatever is measured
// or counted around a call belongs to the caller alone. It allocates nothing and records nothing.
//
// The one entry that waits is C_WaitForSlotEvent: it blocks until kcnull_signal_slot_event()
// reports an event on slot 0 (with CKF_DONT_BLOCK it answers CKR_NO_EVENT), so that the delivery
// of a slot event can be timed.
#include <condition_variable>
#include <mutex>

#include "fakes/answers_at_once.h"

namespace {

std::mutex eventMutex;
std::condition_variable eventRaised;
unsigned long long events = 0;  // how many events were signalled
int waiting = 0;                // threads inside C_WaitForSlotEvent

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
  std::unique_lock<std::mutex> lock(eventMutex);
  const unsigned long long seen = events;
  ++waiting;
  eventRaised.wait(lock, [seen] { return events != seen; });
  --waiting;
  if (pSlot != NULL_PTR) *pSlot = 0;
  return CKR_OK;
}

struct CWaitEntry {
  CWaitEntry() { theTable.C_WaitForSlotEvent = WaitForSlotEvent; }
} waitEntry;

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) { return GetTheTable(ppFunctionList); }

// Releases every thread waiting in C_WaitForSlotEvent with an event on slot 0.
void kcnull_signal_slot_event() {
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    ++events;
  }
  eventRaised.notify_all();
}

// How many threads are waiting in C_WaitForSlotEvent.
int kcnull_waiting() {
  std::lock_guard<std::mutex> lock(eventMutex);
  return waiting;
}

}  // extern "C"
