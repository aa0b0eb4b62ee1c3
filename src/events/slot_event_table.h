// The slot-event records: the latest event of each slot and the threads already told of it.
// Every operation runs with apiLock held.
#pragma once

#include <cstdint>

#include "events/thread_id_list.h"
#include "wrapper/pkcs11.h"

namespace kc {

struct CSlotEvent {
  explicit CSlotEvent(CK_SLOT_ID slot) : slotID(slot) {}
  CSlotEvent(const CSlotEvent&) = delete;
  CSlotEvent& operator=(const CSlotEvent&) = delete;

  CK_SLOT_ID slotID;
  CThreadIdList threads;
};

// Kept in static storage with no destructor of its own: Release frees what it owns and leaves
// an empty table, so a host thread that still runs after the clean-up finds no records.
struct CSlotEventTable {
  static constexpr int32_t kCapacity = 64;

  int32_t count;
  CSlotEvent** records;  // kCapacity entries, in the order slots first reported; null: none
  uint32_t epoch;        // the wrapper's slot-event epoch the records belong to

  // False when the array cannot be allocated; no event is recorded then.
  bool Allocate();
  // Destroys every record and frees the array.
  void Release();

  // Stores in *slot the earliest record's slot of whose latest event the calling thread has
  // not been told, and marks the thread as told. False when there is none.
  bool TellCurrentThread(CK_SLOT_ID* slot);
  // An event on slot, reported to the calling thread: afterwards only that thread counts as
  // told of it. A new slot that finds the table full, or no memory, goes unrecorded.
  void Record(CK_SLOT_ID slot);
  // Destroys every record.
  void Empty();
};

}  // namespace kc
