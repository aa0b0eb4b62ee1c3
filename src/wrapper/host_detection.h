// Whether the host is a known one: its executable's path names one of the known host programs.
#pragma once

namespace kc {

class CSecureBuffer;

// Whether the path of an executable names a known host. The path is lower-cased in place.
bool IsKnownHostPath(CSecureBuffer& path);

// Whether the process started from the program at programPath (UTF-8) is a known host: the rule
// on the path the wrapper would read in it (os::ExecutablePathOf). Null: this process.
bool IsKnownHostProgram(const char* programPath);

// Whether the process's main executable is a known host.
bool DetectKnownHost();

}  // namespace kc
