// CScopedLock: the one way a lock of the wrapper is taken and released.
#pragma once

#include "platform/os.h"

namespace kc {

class CScopedLock {
 public:
  // tryOnly false waits for the section; true tries once and never waits.
  CScopedLock(os::CriticalSection* section, bool tryOnly) : acquired(false), section(section) {
    if (tryOnly) {
      acquired = os::TryEnterSection(section);
    } else {
      os::EnterSection(section);
      acquired = true;
    }
  }
  ~CScopedLock() {
    if (acquired) os::LeaveSection(section);
  }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

  bool IsAcquired() const { return acquired; }

 private:
  bool acquired;
  os::CriticalSection* section;
};

}  // namespace kc
