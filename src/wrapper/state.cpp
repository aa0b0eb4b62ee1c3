#include "wrapper/state.h"

#include "wrapper/host_detection.h"

namespace kc {

WrapperState wrapperState;

void PrepareProcessState(void* libraryHandle) {
  WrapperState& state = wrapperState;
  os::InitializeSection(&state.apiLock);
  os::InitializeSection(&state.waitLock);
  state.slotEventSignal = os::CreateManualResetEvent(true);
  state.knownHost = DetectKnownHost();
  os::DisableThreadNotifications(libraryHandle);
}

}  // namespace kc

// Only the process attach does anything. Detach leaves everything in place: locks, event and
// modules may still be reached by threads the host has not stopped.
int OnProcessAttach(void* libraryHandle, unsigned long reason, void*) {
  if (reason == kc::os::kProcessAttach) kc::PrepareProcessState(libraryHandle);
  return 1;
}
