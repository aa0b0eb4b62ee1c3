/*
 * Keeps one heap-allocated record per slot in a fixed array filled from the front, so scans meet
 * slots in first-report order and a repeated event reuses its slot's record.
 */
#include "events/slot_event_table.h"

#include <new>

namespace kc {

bool CSlotEventTable::Allocate() {
  records = new (std::nothrow) CSlotEvent*[kCapacity];
  count = 0;
  return records != nullptr;
}

void CSlotEventTable::Release() {
  Empty();
  delete[] records;
  records = nullptr;
}

bool CSlotEventTable::TellCurrentThread(CK_SLOT_ID* slot) {
  for (int32_t i = 0; i < count; ++i) {
    if (records[i]->threads.AddCurrentThread()) {
      *slot = records[i]->slotID;
      return true;
    }
  }
  return false;
}

void CSlotEventTable::Record(CK_SLOT_ID slot) {
  CSlotEvent* record = nullptr;
  for (int32_t i = 0; i < count && record == nullptr; ++i) {
    if (records[i]->slotID == slot) record = records[i];
  }
  if (record == nullptr) {
    // Without an array count stays 0, so the loop above never reads through null; the append needs
    // this check.
    if (records == nullptr || count == kCapacity) return;
    record = new (std::nothrow) CSlotEvent(slot);
    if (record == nullptr) return;
    records[count++] = record;
  }
  // Threads told of the slot's previous event must hear of this one too.
  record->threads.Clear();
  record->threads.AddCurrentThread();
}

void CSlotEventTable::Empty() {
  for (int32_t i = 0; i < count; ++i) delete records[i];
  count = 0;
}

}  // namespace kc
