// CThreadIdList: the threads already told of one slot's latest event.
#pragma once

#include <cstdint>

namespace kc {

class CThreadIdList {
 public:
  CThreadIdList() = default;
  virtual ~CThreadIdList();
  CThreadIdList(const CThreadIdList&) = delete;
  CThreadIdList& operator=(const CThreadIdList&) = delete;

  // Appends the calling thread's id unless it is there already; true when it was appended.
  // False also when the list cannot grow: the list is then unchanged, and the thread hears of
  // the slot on a later call instead of on every call.
  bool AddCurrentThread();
  // Forgets every id and keeps the array for the next additions.
  void Clear() { count = 0; }

  const uint32_t* Ids() const { return items; }
  uint32_t Count() const { return count; }
  uint32_t Capacity() const { return capacity; }

 private:
  uint32_t* items = nullptr;  // in the order of addition; null exactly while capacity is 0
  uint32_t count = 0;
  uint32_t capacity = 0;
};

}  // namespace kc
