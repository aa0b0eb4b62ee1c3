// A child process of the program itself, for kcwrap-info: it calls into modules only there, so
// that a module that crashes, ends the process or hangs ends nothing but the child. Not part of
// the wrapper (process_posix.cpp, process_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kc::os {

struct ChildProcess {
  intptr_t process = -1;  // POSIX: the process ID; Windows: the process handle
  intptr_t pipe = -1;     // the end the parent reads
};

// Starts this program again as "PROGRAM option CHANNEL arguments...", where CHANNEL names the end
// of a pipe that the child writes (see WriteToParent). The child's standard output goes to this
// process's standard error, so that what a module prints never mixes with what this process
// prints; its standard error and input are this process's. False, with the system's reason in
// *error, when it cannot be started.
bool StartSelf(const char* option, const std::vector<std::string>& arguments, ChildProcess* child,
               std::string* error);

// Reads what the child wrote: the bytes read, 0 once every writer has closed the pipe.
size_t ReadFromChild(const ChildProcess& child, char* buffer, size_t size);

// Ends the child at once, wherever it is.
void KillChild(const ChildProcess& child);

// How the child ended, once it has.
struct ChildEnd {
  bool exited = false;     // it ended itself, with an exit code; else the system ended it
  unsigned long code = 0;  // the exit code; or the signal (POSIX) or exception code (Windows)
  std::string how;         // in words: "exit code 3", "signal 11 (SIGSEGV)", "exception 0xc0000005"
};
ChildEnd WaitForChild(ChildProcess& child);

// In the child, first: a crash ends the process at once, with no error dialog waiting for a
// person and no debugger started (Windows), so that the parent sees it end.
void EndAtOnceOnCrash();

// In the child: writes to the parent through the channel named on its command line. False when
// the text names no channel or the parent has gone.
bool WriteToParent(const std::string& channel, const char* data, size_t size);

}  // namespace kc::os
