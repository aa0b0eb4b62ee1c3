// A host linked with the wrapper (Linux), which the life-cycle tests start: nothing of it is
// loaded with dlopen, so the wrapper and the token module go only when the process ends.
//
// Usage: linked_host ECHO [finalize]
// Initialises the wrapper, opens a session (so that the wrapper holds its keep-alive session),
// calls C_Finalize when asked, and returns from main. Every record the fake modules make after
// that goes to the file ECHO, one name a line, up to the very end of the process.
#include <cstring>

#include "fakes/fake_control.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

namespace {

// The fake token answers CKR_OK without writing a handle; the host and the wrapper each need one.
CK_RV HandOutSession(const kcf_call* call, void*) {
  static CK_SESSION_HANDLE last = 0;
  *reinterpret_cast<CK_SESSION_HANDLE_PTR>(call->args[4]) = ++last;
  return CKR_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  const bool finalize = argc == 3 && std::strcmp(argv[2], "finalize") == 0;
  kcf_set_handler(KCF_C_OpenSession, &HandOutSession, nullptr);

  CK_FUNCTION_LIST* wrapper = nullptr;
  if (C_GetFunctionList(&wrapper) != CKR_OK || wrapper == nullptr) return 3;
  if (wrapper->C_Initialize(nullptr) != CKR_OK) return 4;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (wrapper->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 5;
  if (kcf_call_count() < 3) return 6;  // C_Initialize and the two opens reached the token
  if (finalize && wrapper->C_Finalize(nullptr) != CKR_OK) return 7;

  kcf_echo_records(argv[1]);
  return 0;
}
