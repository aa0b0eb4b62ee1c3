// The slot-event records: the latest event of each slot, and what each thread has been told.
// Every operation runs with apiLock held.
//
// The table numbers the events it records (1, 2, ... for the life of the load) and each record
// keeps the number of its slot's latest event. Each thread keeps its own marks in its own
// storage (os::ThreadEventMarks): `seen`, the table's count of events when the thread last
// looked, and `told`, a bit per record index. A bit counts only for events numbered up to
// `seen`: a record whose latest event is newer than that has not been told to the thread,
// whatever its bit says, so each look first clears those bits. The table itself keeps nothing
// per thread, and a thread's marks go with the thread.
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "wrapper/pkcs11.h"

namespace kc {

struct CSlotEvent {
  explicit CSlotEvent(CK_SLOT_ID slot) : slotID(slot) {}
  CSlotEvent(const CSlotEvent&) = delete;
  CSlotEvent& operator=(const CSlotEvent&) = delete;

  CK_SLOT_ID slotID;
  uint64_t latest = 0;  // the number of the slot's latest event
};

// Kept in static storage with no destructor of its own: Release frees what it owns and leaves
// an empty table, so a host thread that still runs after the clean-up finds no records.
struct CSlotEventTable {
  static constexpr int32_t kCapacity = 64;  // one bit each in a thread's `told`

  int32_t count;
  CSlotEvent** records;  // kCapacity entries, in the order slots first reported; null: none
  uint32_t epoch;        // the wrapper's slot-event epoch the records belong to
  uint64_t events;       // events recorded so far in this load; never goes back

  // False when the array cannot be allocated; no event is recorded then.
  bool Allocate();
  // Destroys every record and frees the array.
  void Release();

  // Stores in *slot the earliest record's slot of whose latest event the calling thread has
  // not been told, and marks the thread as told. False when there is none, and when the
  // thread's marks cannot be stored (it hears of the slot on a later call instead).
  bool TellCurrentThread(CK_SLOT_ID* slot);
  // An event on slot, reported to the calling thread: afterwards only that thread counts as
  // told of it. A new slot that finds the table full, or no memory, goes unrecorded.
  void Record(CK_SLOT_ID slot);
  // Destroys every record. The numbers go on from where they were, so that no thread's marks
  // are taken for a record made later at the same index.
  void Empty();

 private:
  // The calling thread's marks, with the bits of the records it has not seen cleared.
  os::ThreadEventMarks MarksNow() const;
};

}  // namespace kc
