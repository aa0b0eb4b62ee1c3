#include "wrapper/host_detection.h"

#include "platform/os.h"
#include "support/secure_buffer.h"

namespace kc {

namespace {

// The executable's first 260 characters (MAX_PATH), in UTF-8: a longer path is cut there. ASCII
// letters are compared without case; every other byte stands for itself.
constexpr uint64_t kPathCapacity = os::kExecutablePathBytes;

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

bool IsKnownHostProgram(const char* programPath) {
  CSecureBuffer path;
  char* text = path.SetLength(kPathCapacity);
  if (text == nullptr) return false;
  size_t read = os::ExecutablePathOf(programPath, text, kPathCapacity);
  if (path.SetLength(read) == nullptr) return false;
  return IsKnownHostPath(path);
}

bool DetectKnownHost() { return IsKnownHostProgram(nullptr); }

}  // namespace kc
