// A token module that does nothing: every entry returns at once, so that whatever is measured
// or counted around a call belongs to the caller alone. It allocates nothing and records nothing.
//
// The one entry that waits is C_WaitForSlotEvent: it blocks until kcnull_signal_slot_event()
// reports an event on slot 0 (with CKF_DONT_BLOCK it answers CKR_NO_EVENT), so that the delivery
// of a slot event can be timed.
#include <condition_variable>
#include <mutex>

#include "wrapper/pkcs11.h"

namespace {

std::mutex eventMutex;
std::condition_variable eventRaised;
unsigned long long events = 0;  // how many events were signalled
int waiting = 0;                // threads inside C_WaitForSlotEvent

// Every entry but the three below: nothing at all.
#define KC_FUNCTION(name, params, args) \
  CK_RV Nothing_##name params { return CKR_OK; }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

// One slot, 0, so that a caller never takes the token for one without slots.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == NULL_PTR) return CKR_ARGUMENTS_BAD;
  if (pSlotList != NULL_PTR) pSlotList[0] = 0;
  *pulCount = 1;
  return CKR_OK;
}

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

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

CK_FUNCTION_LIST MakeTable() {
  CK_FUNCTION_LIST table = {
      {2, 40},
#define KC_FUNCTION(name, params, args) Nothing_##name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  };
  table.C_GetFunctionList = GetFunctionList;
  table.C_GetSlotList = GetSlotList;
  table.C_WaitForSlotEvent = WaitForSlotEvent;
  return table;
}

CK_FUNCTION_LIST table = MakeTable();

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == NULL_PTR) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &table;
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) { return GetFunctionList(ppFunctionList); }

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
