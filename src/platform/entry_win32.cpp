// The library entry point on Windows: every notification goes to the handler.
#include "platform/os.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return OnProcessAttach(instance, reason, reserved) ? TRUE : FALSE;
}
