#include "wrapper/state.h"

#include "wrapper/host_detection.h"

namespace kc {

WrapperState wrapperState;

void PrepareProcessState(void* libraryHandle) {
  WrapperState& state = wrapperState;
  os::InitializeSection(&state.apiLock);
  os::InitializeSection(&state.waitLock);
  os::InitializeEvent(&state.slotEventSignal, true);
  state.knownHost = DetectKnownHost();
  os::DisableThreadNotifications(libraryHandle);
}

}  // namespace kc

// Only the attach does something. An unload calls nothing in any module and leaves locks, event
// and modules in place: on Windows the detach runs under the loader lock, where a token module
// that waits for a thread of its own would hang the host's FreeLibrary; at process end the token
// module may be torn down already; and threads the host has not stopped may still reach the
// locks and the event.
int OnProcessAttach(void* libraryHandle, unsigned long reason, void*) {
  if (reason == kc::os::kProcessAttach) kc::PrepareProcessState(libraryHandle);
  return 1;
}
