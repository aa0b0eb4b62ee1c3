#include "events/slot_event_table.h"

#include <new>

namespace kc {
namespace {

uint64_t Bit(int32_t index) { return uint64_t{1} << index; }

}  // namespace

static_assert(CSlotEventTable::kCapacity <= 64, "a thread's told marks have a bit per record");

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

os::ThreadEventMarks CSlotEventTable::MarksNow() const {
  os::ThreadEventMarks marks = os::CurrentThreadEventMarks();
  // Marks of a later count belong to another table (a test's; the wrapper has one): none count.
  if (marks.seen > events) marks.told = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (records[i]->latest > marks.seen) marks.told &= ~Bit(i);
  }
  // A bit above count belongs to no record; a record made there later is numbered above `seen`.
  marks.seen = events;
  return marks;
}

bool CSlotEventTable::TellCurrentThread(CK_SLOT_ID* slot) {
  os::ThreadEventMarks marks = MarksNow();
  for (int32_t i = 0; i < count; ++i) {
    if ((marks.told & Bit(i)) != 0) continue;
    marks.told |= Bit(i);
    if (!os::StoreThreadEventMarks(marks)) return false;
    *slot = records[i]->slotID;
    return true;
  }
  // Nothing to tell; storing `seen` saves the next look the records it has checked now.
  os::StoreThreadEventMarks(marks);
  return false;
}

void CSlotEventTable::Record(CK_SLOT_ID slot) {
  int32_t index = 0;
  while (index < count && records[index]->slotID != slot) ++index;
  if (index == count) {
    if (records == nullptr || count == kCapacity) return;
    CSlotEvent* record = new (std::nothrow) CSlotEvent(slot);
    if (record == nullptr) return;
    records[count++] = record;
  }
  // The marks are brought up to date before the new number exists: every other record keeps
  // its bit, and the new event is the one thing the thread learns here.
  os::ThreadEventMarks marks = MarksNow();
  records[index]->latest = ++events;
  marks.seen = events;
  marks.told |= Bit(index);
  // Not stored: the thread is told of its own event once more on a later call.
  os::StoreThreadEventMarks(marks);
}

void CSlotEventTable::Empty() {
  for (int32_t i = 0; i < count; ++i) delete records[i];
  count = 0;
}

}  // namespace kc
