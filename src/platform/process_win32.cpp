// Windows part of the child process of kcwrap-info: CreateProcessW of the program itself.
#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kc::os {
namespace {

std::wstring Wide(const std::string& text) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

// One argument as the C runtime of the child splits its command line: in quotes, a quote
// escaped, and the backslashes before a quote doubled.
void Quote(const std::wstring& argument, std::wstring& line) {
  line += L" \"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// A handle of this process that the child may inherit; null when there is none.
HANDLE Inheritable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

std::string SystemError(const char* what) { return std::string(what) + " (error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

bool StartSelf(const char* option, const std::vector<std::string>& arguments, ChildProcess* child,
               std::string* error) {
  std::wstring program(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  if (length == 0 || length >= program.size()) {
    *error = SystemError("cannot read its own path");
    return false;
  }
  program.resize(length);
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
    *error = SystemError("cannot make a pipe");
    return false;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"" + program + L"\"";
  Quote(Wide(option), line);
  Quote(std::to_wstring(reinterpret_cast<uintptr_t>(writeEnd)), line);
  for (const std::string& argument : arguments) Quote(Wide(argument), line);
  std::vector<wchar_t> commandLine(line.begin(), line.end());
  commandLine.push_back(L'\0');
  HANDLE errorOut = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
  HANDLE input = Inheritable(GetStdHandle(STD_INPUT_HANDLE));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = errorOut;
  startup.hStdError = errorOut;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  if (!started) *error = SystemError("cannot start a process");
  CloseHandle(writeEnd);
  if (errorOut != nullptr) CloseHandle(errorOut);
  if (input != nullptr) CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    return false;
  }
  CloseHandle(process.hThread);
  child->process = reinterpret_cast<intptr_t>(process.hProcess);
  child->pipe = reinterpret_cast<intptr_t>(readEnd);
  return true;
}

size_t ReadFromChild(const ChildProcess& child, char* buffer, size_t size) {
  DWORD read = 0;
  const DWORD wanted = size > 65536 ? 65536 : static_cast<DWORD>(size);
  if (!ReadFile(reinterpret_cast<HANDLE>(child.pipe), buffer, wanted, &read, nullptr)) return 0;
  return read;
}

void KillChild(const ChildProcess& child) { TerminateProcess(reinterpret_cast<HANDLE>(child.process), 1); }

ChildEnd WaitForChild(ChildProcess& child) {
  ChildEnd end;
  const HANDLE process = reinterpret_cast<HANDLE>(child.process);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  child.process = -1;
  if (child.pipe != -1) CloseHandle(reinterpret_cast<HANDLE>(child.pipe));
  child.pipe = -1;
  if (!known) {
    end.how = "unknown";
    return end;
  }
  end.code = code;
  // An exception that nothing handled ends the process with its code (0xC0000005, ...).
  if (code >= 0xC0000000u) {
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08lx", static_cast<unsigned long>(code));
    end.how = text;
  } else {
    end.exited = true;
    end.how = "exit code " + std::to_string(code);
  }
  return end;
}

namespace {

// The last filter of an exception that nothing handled: the process ends with its code, before
// the system would show a dialog or start a debugger (Wine starts one whatever the error mode).
LONG WINAPI EndWithTheExceptionCode(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void EndAtOnceOnCrash() {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(EndWithTheExceptionCode);
}

bool WriteToParent(const std::string& channel, const char* data, size_t size) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(channel.c_str(), &end, 10);
  if (channel.empty() || *end != '\0' || value == 0) return false;
  const HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  // Processes that a module starts do not inherit it: the parent sees the pipe's end when this
  // process ends. Set before the first message, before any module is loaded.
  static const bool kept = SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0) != 0;
  (void)kept;
  while (size > 0) {
    const DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(pipe, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace kc::os
