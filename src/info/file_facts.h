// What a file on disk tells without being loaded: its size and, for a Windows library, the file
// version of its version resource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kc::info {

// The size in bytes of the file at a UTF-8 path; none when it cannot be read.
std::optional<uint64_t> FileSize(const std::string& path);

// "major.minor.build.revision" from the fixed file information of the version resource of a
// Windows library or program, given its bytes; none for any other file, a file without a version
// resource, or one that is cut short.
std::optional<std::string> PeFileVersion(const std::vector<unsigned char>& image);

// The version text of the project's own ELF note ("kcwrap", type 1, in the section
// .note.kcwrap.version) of a 64-bit little-endian ELF file, given its bytes; none for any other
// file, a file without the note, or one that is cut short.
std::optional<std::string> ElfFileVersion(const std::vector<unsigned char>& image);

// "address" or "thread" for a library built with that sanitizer, which names its runtime or the
// runtime's start; empty for any other file (one that cannot be read included).
std::string SanitizerOf(const std::string& path);
std::string SanitizerOfImage(const std::vector<unsigned char>& image);

// The version of the file at a UTF-8 path, by whichever of the two it carries.
std::optional<std::string> FileVersion(const std::string& path);

}  // namespace kc::info
