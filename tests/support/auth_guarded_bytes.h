// Bytes placed at the very end of readable memory: the page after them is inaccessible, so a
// read of one byte past them crashes the test instead of passing unseen.
#pragma once

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/test_os.h"

namespace kctest {

class GuardedBytes {
 public:
  explicit GuardedBytes(const std::string& bytes) {
    base = os::AllocateGuardedPages(&page);
    if (base == nullptr) throw std::runtime_error("no guarded page");
    if (bytes.size() > page) throw std::runtime_error("more than a page");
    start = static_cast<unsigned char*>(base) + page - bytes.size();
    std::memcpy(start, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { os::FreeGuardedPages(base, page); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  unsigned char* data() const { return start; }

 private:
  size_t page = 0;
  void* base = nullptr;
  unsigned char* start = nullptr;
};

}  // namespace kctest
