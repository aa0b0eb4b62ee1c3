// Windows implementation of the operating-system layer.
#include "platform/os.h"

#include <windows.h>

namespace kc::os {

uintptr_t CurrentThreadTag() { return GetCurrentThreadId(); }

void SleepWhileSectionState(std::atomic<uint32_t>* state, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the address holds one 32-bit word");
  WaitOnAddress(reinterpret_cast<volatile VOID*>(state), &value, sizeof(value), INFINITE);
}

void WakeSectionSleeper(std::atomic<uint32_t>* state) { WakeByAddressSingle(reinterpret_cast<PVOID>(state)); }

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
