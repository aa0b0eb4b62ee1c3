#include "wrapper/state.h"

#include "wrapper/host_detection.h"
#include "wrapper/scoped_lock.h"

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

void ReleaseAtUnload() {
  WrapperState& state = wrapperState;
  CScopedLock lock(&state.apiLock, true);
  // Held on this thread already: the unload comes from inside an entry point, which is not done.
  if (!lock.IsAcquired() || os::HeldDepth(&state.apiLock) != 1) return;
  if (state.tokenFunctions != nullptr && state.releaseAtUnload != nullptr) state.releaseAtUnload(state.tokenFunctions);
}

}  // namespace kc

// Detach leaves locks, event and modules in place: they may still be reached by threads the host
// has not stopped. An unload while the process goes on gives back what the wrapper holds on the
// token module, which this library keeps loaded (on Windows under the loader lock, where the
// token module is still attached since this library holds it). At process end nothing is called:
// the token module may have been torn down before this library.
int OnProcessAttach(void* libraryHandle, unsigned long reason, void* reserved) {
  if (reason == kc::os::kProcessAttach) kc::PrepareProcessState(libraryHandle);
  if (reason == kc::os::kProcessDetach && reserved == nullptr) kc::ReleaseAtUnload();
  return 1;
}
