// The library entry point on Windows: every notification goes to the handler.
#include "platform/os.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  const BOOL result = OnProcessAttach(instance, reason, reserved) ? TRUE : FALSE;
  // Last, since the handler may still take a lock; at process end nothing needs giving back.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) kc::os::ReleaseThreadTags();
  return result;
}
