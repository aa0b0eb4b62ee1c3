/*
 * Looks the calling thread's tag up by linear search and appends a missing one, growing the array
 * in fixed steps.
 */
#include "events/thread_id_list.h"

#include <algorithm>
#include <new>

#include "platform/os.h"

namespace kc {
namespace {

constexpr uint32_t kGrowth = 64;

}  // namespace

CThreadIdList::~CThreadIdList() { delete[] items; }

bool CThreadIdList::AddCurrentThread() {
  const uintptr_t tag = os::CurrentThreadTag();
  if (std::find(items, items + count, tag) != items + count) return false;
  if (count == capacity) {
    // Allocated before the old array goes, so failure loses no tags; a 65th tag raises capacity
    // from 64 to 128.
    uintptr_t* grown = new (std::nothrow) uintptr_t[capacity + kGrowth];
    if (grown == nullptr) return false;
    std::copy(items, items + count, grown);
    delete[] items;
    items = grown;
    capacity += kGrowth;
  }
  items[count++] = tag;
  return true;
}

}  // namespace kc
