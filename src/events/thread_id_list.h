// CThreadIdList: the threads already told of one slot's latest event, by the tags the locks know
// them by (os::CurrentThreadTag). The system gives the ID of an ended thread to a new one (on
// Windows after a few hundred threads), which would then count as told; a tag is never given
// out twice.
#pragma once

#include <cstdint>

namespace kc {

class CThreadIdList {
 public:
  CThreadIdList() = default;
  virtual ~CThreadIdList();
  CThreadIdList(const CThreadIdList&) = delete;
  CThreadIdList& operator=(const CThreadIdList&) = delete;

  // Appends the calling thread's tag unless it is there already; true when it was appended.
  // False also when the list cannot grow: the list is then unchanged, and the thread hears of
  // the slot on a later call instead of on every call.
  bool AddCurrentThread();
  // Forgets every tag and keeps the array for the next additions.
  void Clear() { count = 0; }

  const uintptr_t* Tags() const { return items; }
  uint32_t Count() const { return count; }
  uint32_t Capacity() const { return capacity; }

 private:
  uintptr_t* items = nullptr;  // in the order of addition; null exactly while capacity is 0
  uint32_t count = 0;
  uint32_t capacity = 0;
};

}  // namespace kc
