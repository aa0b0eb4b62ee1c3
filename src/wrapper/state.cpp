#include "wrapper/state.h"

#include "support/secure_buffer.h"
#include "wrapper/scoped_lock.h"

namespace kc {

WrapperState wrapperState;

namespace {

constexpr uint64_t kPathCapacity = 260;  // MAX_PATH: a longer path is cut to what fits

// The known host executables, in the order they are looked for; stored lower-cased.
constexpr const char* kKnownHostNames[] = {"kelvoradm.exe", "kvclient.exe"};

void LowerCaseAscii(char* text, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
}

}  // namespace

bool IsKnownHostPath(CSecureBuffer& path) {
  char* text = path.SetLength(path.Length());
  if (text == nullptr) return false;
  LowerCaseAscii(text, path.Length());
  // A substring anywhere in the path counts, a folder name included.
  for (const char* name : kKnownHostNames) {
    CSecureBuffer wanted(name);
    // A name that could not be held in memory is empty, and an empty text is contained in any
    // path: that is no match.
    if (path.Contains(wanted) && wanted.Length() != 0) return true;
  }
  return false;
}

bool DetectKnownHost() {
  CSecureBuffer path;
  char* text = path.SetLength(kPathCapacity);
  if (text == nullptr) return false;
  size_t read = os::ExecutablePath(text, kPathCapacity);
  if (path.SetLength(read) == nullptr) return false;
  return IsKnownHostPath(path);
}

void PrepareProcessState(void* libraryHandle) {
  WrapperState& state = wrapperState;
  os::InitializeSection(&state.apiLock);
  os::InitializeSection(&state.waitLock);
  state.slotEventSignal = os::CreateManualResetEvent(true);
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
