// CTokenGate: the one place where calls into the token module made without apiLock meet the
// unloading of the token module.
//
// Every entry point calls the token module with apiLock held, so holding apiLock alone keeps
// those calls out. The one caller that waits inside the token module without apiLock (the
// slot-event waiter) passes through this gate, and every unload asks the gate first.
#pragma once

#include <atomic>

#include "wrapper/pkcs11.h"

namespace kc {

class CTokenGate {
 public:
  // With apiLock held: the token module's table, marked as in use until Leave. Null when no
  // token module is usable; then nothing is marked.
  CK_FUNCTION_LIST* Enter();
  // After the call through the table returned; needs no lock.
  void Leave();

  // With apiLock held, before the token module is unloaded: returns true once no thread is
  // inside it. A thread waiting inside is released through the token module's C_Finalize, the
  // standard way to end a blocked C_WaitForSlotEvent. If it does not come out in time the module
  // is initialised again, so that it stays usable, and false is returned: it must not be
  // unloaded then.
  bool ClearForUnload(CK_FUNCTION_LIST* functions);

 private:
  std::atomic<int> inside{0};
};

}  // namespace kc
