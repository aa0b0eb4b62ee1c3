// The wrapper's version in its file, where a program that reads the file finds it: a shared
// object has no version resource, so an ELF note of the project's own ("kcwrap", type 1) carries
// the version text. Nothing reads it at run time.
#include <cstdint>

namespace {

struct VersionNote {
  uint32_t nameSize;
  uint32_t descriptionSize;
  uint32_t type;
  char name[8];          // "kcwrap" and its zero, padded to 4 bytes
  char description[32];  // the version, zero-padded
};

__attribute__((section(".note.kcwrap.version"), used, aligned(4)))
const VersionNote kVersionNote = {7, 32, 1, "kcwrap", KC_VERSION};

}  // namespace
