// Windows implementation of the operating-system layer.
#include "platform/os.h"

#include <windows.h>

namespace kc::os {
namespace {

// A critical section and the holder's depth, which only the holder reads or changes.
struct Section {
  CRITICAL_SECTION section;
  unsigned depth;
};

Section* AsSection(CriticalSection* section) {
  static_assert(sizeof(Section) <= sizeof(CriticalSection::storage), "section fits");
  static_assert(alignof(Section) <= alignof(CriticalSection), "section alignment");
  return reinterpret_cast<Section*>(section->storage);
}

}  // namespace

void InitializeSection(CriticalSection* section) {
  InitializeCriticalSection(&AsSection(section)->section);
  AsSection(section)->depth = 0;
}

void EnterSection(CriticalSection* section) {
  EnterCriticalSection(&AsSection(section)->section);
  ++AsSection(section)->depth;
}

bool TryEnterSection(CriticalSection* section) {
  if (TryEnterCriticalSection(&AsSection(section)->section) == FALSE) return false;
  ++AsSection(section)->depth;
  return true;
}

void LeaveSection(CriticalSection* section) {
  --AsSection(section)->depth;
  LeaveCriticalSection(&AsSection(section)->section);
}

unsigned HeldDepth(CriticalSection* section) { return AsSection(section)->depth; }

EventHandle CreateManualResetEvent(bool signalled) {
  return CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
}

void SetEvent(EventHandle event) { ::SetEvent(event); }

void ResetEvent(EventHandle event) { ::ResetEvent(event); }

bool WaitForEvent(EventHandle event) { return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0; }

ModuleHandle LoadModule(const char* windowsFileName) { return LoadLibraryA(windowsFileName); }

void* FindSymbol(ModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

size_t ExecutablePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  return GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
}

void DisableThreadNotifications(void* libraryHandle) {
  DisableThreadLibraryCalls(static_cast<HMODULE>(libraryHandle));
}

}  // namespace kc::os
