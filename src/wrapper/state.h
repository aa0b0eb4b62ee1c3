// WrapperState: all process-wide state of the wrapper, in one static record.
#pragma once

#include "platform/os.h"
#include "wrapper/pkcs11.h"
#include "wrapper/token_gate.h"

struct DLG_FUNCTION_LIST;  // the dialog module's table (auth/dialog_module.h)

namespace kc {

struct CSlotEventTable;  // the slot-event records (events/)

struct WrapperState {
  bool knownHost;                  // set once at attach, never changed
  os::CriticalSection apiLock;     // serialises the entry points
  os::ModuleHandle tokenModule;    // as loaded by the last load; kept after an unload
  os::ModuleHandle dialogModule;   // as loaded by the last load that reached it
  os::CriticalSection waitLock;    // admits one thread into the token's C_WaitForSlotEvent
  CK_FUNCTION_LIST* tokenFunctions;       // non-null exactly while the token module is usable
  // For a token module whose table leaves entries NULL: its table with those entries answering
  // CKR_FUNCTION_NOT_SUPPORTED, which tokenFunctions then points at. A complete table is used as
  // the module gave it.
  CK_FUNCTION_LIST filledTokenTable;
  DLG_FUNCTION_LIST* dialogFunctions;     // null without a dialog module
  CK_SLOT_ID keepAliveSlot;
  CK_SESSION_HANDLE keepAliveSession;     // 0: none held (C_Finalize forgets it with the sessions it closes)
  os::ManualResetEvent slotEventSignal;   // reset while a thread waits in the token
  CSlotEventTable* slotEvents;
  bool tokenInitialized;  // the token module's last C_Initialize succeeded
  CTokenGate tokenGate;   // guards the unload against callers inside without apiLock
  uint32_t slotEventCalls;  // blocking C_WaitForSlotEvent calls in progress
  // Moves when every C_WaitForSlotEvent call in progress must end with
  // CKR_CRYPTOKI_NOT_INITIALIZED and the slot-event records go: the host's C_Finalize while
  // calls wait, or a token module that could not be loaded again.
  uint32_t slotEventEpoch;
};

// Whether a C_Initialize result leaves the token module initialised.
inline bool LeavesInitialized(CK_RV rv) { return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED; }

// Zero-filled at load, lives as long as the process.
extern WrapperState wrapperState;

// The attach work, apart from the system notification: prepares the locks and the event and
// decides whether the host is a known one.
void PrepareProcessState(void* libraryHandle);

}  // namespace kc
