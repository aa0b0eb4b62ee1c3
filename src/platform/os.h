// The operating-system services the wrapper uses. One implementation per platform:
// os_win32.cpp calls the Windows services of the same names, os_posix.cpp their POSIX
// counterparts. Nothing else in the product includes a system header for these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kc::os {

// A lock that its holder may enter again (a Windows critical section, a recursive mutex).
// Opaque storage so that holders can keep it in static records without the system headers.
struct CriticalSection {
  alignas(16) unsigned char storage[64];
};

void InitializeSection(CriticalSection* section);
void EnterSection(CriticalSection* section);
bool TryEnterSection(CriticalSection* section);  // one try, never waits
void LeaveSection(CriticalSection* section);
// How often the calling thread, which must hold the section, has entered it without leaving:
// 1 for an outermost hold, more while it is held again from inside.
unsigned HeldDepth(CriticalSection* section);

// A manual-reset event.
using EventHandle = void*;
EventHandle CreateManualResetEvent(bool signalled);  // null on failure
void SetEvent(EventHandle event);
void ResetEvent(EventHandle event);
bool WaitForEvent(EventHandle event);  // no time limit; true when the event was signalled

// Libraries, by the Windows file name ("name.dll"). Windows: the first copy in this library's
// folder, the host's folder, the system folder, the Windows folder or an absolute PATH folder,
// loaded by its full path; never one in the current folder. POSIX: "libname.so", by the
// system's own search for a bare name. Null when not found or when the copy found fails to load.
using ModuleHandle = void*;
ModuleHandle LoadModule(const char* windowsFileName);
void* FindSymbol(ModuleHandle module, const char* name);
void UnloadModule(ModuleHandle module);

void SleepMilliseconds(unsigned milliseconds);
uint32_t CurrentThreadId();

// Copies the path of the process's main executable into buffer, cut to size characters,
// and returns how many characters it wrote (0 when the path cannot be read). Writes no
// terminating zero when the path fills the buffer.
size_t ExecutablePath(char* buffer, size_t size);

// Asks the system not to notify the library of threads starting and ending.
void DisableThreadNotifications(void* libraryHandle);

// The library notifications (the reason codes of the Windows library entry point).
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;

}  // namespace kc::os

// Defined by the library built on this layer: the handler for the library notifications.
// The layer calls it with kProcessAttach when the library is mapped and kProcessDetach when it
// is unmapped; on Windows also with the thread reasons the system still delivers. At detach,
// reserved is null when the library is unloaded while the process goes on and non-null when
// the process is ending (the other libraries may have been torn down already then).
int OnProcessAttach(void* libraryHandle, unsigned long reason, void* reserved);
