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
  const uint32_t id = os::CurrentThreadId();
  if (std::find(items, items + count, id) != items + count) return false;
  if (count == capacity) {
    uint32_t* grown = new (std::nothrow) uint32_t[capacity + kGrowth];
    if (grown == nullptr) return false;
    std::copy(items, items + count, grown);
    delete[] items;
    items = grown;
    capacity += kGrowth;
  }
  items[count++] = id;
  return true;
}

}  // namespace kc
