// The life cycle: the function table, C_Initialize (which loads the modules) and C_Finalize
// (which keeps them).
#include <memory>
#include <new>

#include "platform/os.h"
#include "wrapper/entry.h"
#include "wrapper/function_table.h"
#include "wrapper/modules.h"
#include "wrapper/token_answers.h"

namespace {

using kc::wrapperState;

// The host's own initialisation of the token module. A module that a previous load of the
// wrapper in this process initialised answers CKR_CRYPTOKI_ALREADY_INITIALIZED: it works, and
// the host asked this wrapper, which was not initialised yet.
CK_RV InitializeTokenForHost(CK_FUNCTION_LIST* token, CK_VOID_PTR pInitArgs) {
  CK_RV rv = token->C_Initialize(pInitArgs);
  wrapperState.tokenInitialized = kc::LeavesInitialized(rv);
  return wrapperState.tokenInitialized ? CKR_OK : rv;
}

// With the token module loaded and calls waiting for slot events: every one of them ends with
// CKR_CRYPTOKI_NOT_INITIALIZED and the records go. The thread inside the token module is
// released through its C_Finalize, and the module is initialised again, unless a call on this
// thread is inside the module (it must not be finalised under that call).
void EndSlotEventWaits(CK_FUNCTION_LIST* token) {
  ++wrapperState.slotEventEpoch;
  kc::CTokenGate& gate = wrapperState.tokenGate;
  if (kc::os::HeldDepth(&wrapperState.apiLock) == 1 && gate.Occupied() && gate.ReleaseWaiter(token)) {
    kc::InitializeTokenForWrapper(token);
  }
  // The threads that wait for the waiter's outcome learn of the end without it.
  kc::os::SetEvent(&wrapperState.slotEventSignal);
}

// Closes the sessions of the keep-alive session's slot, and forgets the session.
void CloseSessionsOfTheKeepAliveSlot(CK_FUNCTION_LIST* token) {
  if (wrapperState.keepAliveSession == CK_INVALID_HANDLE) return;
  wrapperState.keepAliveSession = CK_INVALID_HANDLE;
  token->C_CloseAllSessions(wrapperState.keepAliveSlot);
}

// Closes all sessions of every slot the token module lists, so the keep-alive session's too:
// its record is emptied then (a handle the token may give out again must not be closed or asked
// after later). Only the entries the module wrote are used, and at most kc::kMaxSlotListLength
// of them. A module that reports more slots still has slots: the one slot known without a list,
// the keep-alive session's, has its sessions closed, so that the wrapper's session and the login
// it keeps do not outlive the host's C_Finalize. A list that grew between the count and the list
// (a reader attached just then) is asked for again, a few times at most.
void CloseSessionsOfEverySlot(CK_FUNCTION_LIST* token) {
  constexpr int kListQueries = 3;
  CK_ULONG count = 0;
  if (token->C_GetSlotList(CK_FALSE, NULL_PTR, &count) != CKR_OK) return;
  for (int query = 0; query < kListQueries; ++query) {
    if (count == 0) return;
    if (count > kc::kMaxSlotListLength) {
      CloseSessionsOfTheKeepAliveSlot(token);
      return;
    }
    std::unique_ptr<CK_SLOT_ID[]> slots(new (std::nothrow) CK_SLOT_ID[count]);
    if (!slots) return;
    CK_ULONG filled = count;
    const CK_RV rv = token->C_GetSlotList(CK_FALSE, slots.get(), &filled);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      count = filled;
      continue;
    }
    if (rv != CKR_OK) return;
    for (CK_ULONG i = 0; i < filled && i < count; ++i) {
      if (slots[i] == wrapperState.keepAliveSlot) wrapperState.keepAliveSession = CK_INVALID_HANDLE;
      token->C_CloseAllSessions(slots[i]);
    }
    return;
  }
}

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  kc::CScopedLock lock(&wrapperState.apiLock, false);
  if (ppFunctionList == NULL_PTR) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &kc::wrapperFunctionList;
  return CKR_OK;
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return kc::ResultOf([&] {
    kc::CScopedLock lock(&wrapperState.apiLock, false);
    CK_FUNCTION_LIST* token = wrapperState.tokenFunctions;
    if (token != nullptr) {
      if (wrapperState.tokenInitialized) return CKR_OK;
      // The last initialisation failed: the module does not work yet, so try it again.
      return InitializeTokenForHost(token, pInitArgs);
    }
    if (!kc::LoadModules()) return CKR_GENERAL_ERROR;
    return InitializeTokenForHost(wrapperState.tokenFunctions, pInitArgs);
  });
}

// Keeps the modules loaded and initialised: the host's sessions are closed instead. Threads
// waiting for slot events are let go, as PKCS #11 asks of C_Finalize.
CK_RV C_Finalize(CK_VOID_PTR) {
  return kc::WithTokenModule([](CK_FUNCTION_LIST* token) {
    if (wrapperState.slotEventCalls != 0) EndSlotEventWaits(token);
    CloseSessionsOfEverySlot(token);
    return CKR_OK;
  });
}

}  // extern "C"
