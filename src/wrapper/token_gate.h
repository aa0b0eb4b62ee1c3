// CTokenGate: the one place where calls into the token module made without apiLock meet the
// finalising and unloading of the token module.
//
// Every entry point calls the token module with apiLock held, so holding apiLock alone keeps
// those calls out. The one caller that waits inside the token module without apiLock (the
// slot-event waiter) passes through this gate, and every unload asks the gate first.
#pragma once

#include <atomic>
#include <cstdint>

#include "wrapper/pkcs11.h"

namespace kc {

class CTokenGate {
 public:
  // With apiLock held: the token module's table, marked as in use until Leave. Null when no
  // token module is usable; then nothing is marked.
  CK_FUNCTION_LIST* Enter();
  // After the call through the table returned; needs no lock.
  void Leave();

  // Whether a thread is inside the token module through the gate now.
  bool Occupied() const { return inside.load() != 0; }

  // With apiLock held: how often the wrapper has finalised the token module itself, so that a
  // waiter can tell a CKR_CRYPTOKI_NOT_INITIALIZED of the wrapper's own making from the module's.
  uint32_t Finalizations() const { return finalizations; }

  // With apiLock held: ends the wait of a thread inside the token module through the module's
  // C_Finalize, the standard way to end a blocked C_WaitForSlotEvent, and waits a bounded time
  // for it to leave. True when no thread is inside any more; the module is finalised then if
  // there was one. False when the thread stays: now (the module is then initialised again, so
  // that it stays usable), or since an earlier try on this load of the module (nothing is done).
  bool ReleaseWaiter(CK_FUNCTION_LIST* functions);

  // With apiLock held, before the token module is unloaded: a module that was initialised is
  // finalised, so that it lets go of what it holds (handles, connections, a service's contexts)
  // before its code goes. With a thread inside, that is the release above, and the result is
  // its result; otherwise true.
  bool FinalizeForUnload(CK_FUNCTION_LIST* functions, bool initialized);

  // With apiLock held, for a fresh load of the token module: nobody is stuck in it.
  void NewLoad() { releaseFailed = false; }

 private:
  void Finalize(CK_FUNCTION_LIST* functions);

  std::atomic<int> inside{0};
  uint32_t finalizations = 0;
  bool releaseFailed = false;  // a waiter did not leave this load of the module when released
};

}  // namespace kc
