#include "info/file_facts.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kc::info {
namespace {

namespace fs = std::filesystem;

// Libraries larger than this are not read for their version (a token module is a few MB).
constexpr uint64_t kMaxImageBytes = 256u * 1024u * 1024u;
constexpr uint32_t kResourceType = 16;  // RT_VERSION
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BDu;

fs::path PathOf(const std::string& utf8) {
  // u8path, so that a folder named in any script reaches the wide calls on Windows.
  return fs::u8path(utf8);
}

// Little-endian reads that fail instead of reading past the end.
struct Reader {
  const std::vector<unsigned char>& bytes;
  bool ok = true;

  uint32_t U16(uint64_t at) {
    if (at + 2 > bytes.size()) return Fail();
    return bytes[at] | (bytes[at + 1] << 8);
  }
  uint32_t U32(uint64_t at) {
    if (at + 4 > bytes.size()) return Fail();
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
  }
  uint32_t Fail() {
    ok = false;
    return 0;
  }
};

struct Section {
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawSize;
  uint32_t rawOffset;
};

// The file offset of an address of the loaded image; none when no section holds it.
std::optional<uint64_t> FileOffset(const std::vector<Section>& sections, uint32_t rva) {
  for (const Section& s : sections) {
    const uint32_t span = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
    if (rva >= s.virtualAddress && rva - s.virtualAddress < span) {
      return static_cast<uint64_t>(s.rawOffset) + (rva - s.virtualAddress);
    }
  }
  return std::nullopt;
}

// The first entry of a resource directory whose id is wanted (any id when wanted is 0); the
// entry's offset field, or none.
std::optional<uint32_t> DirectoryEntry(Reader& in, uint64_t directory, uint32_t wanted) {
  const uint32_t named = in.U16(directory + 12);
  const uint32_t ids = in.U16(directory + 14);
  for (uint32_t i = 0; i < named + ids && in.ok; ++i) {
    const uint64_t entry = directory + 16 + 8ull * i;
    const uint32_t name = in.U32(entry);
    const uint32_t offset = in.U32(entry + 4);
    if ((name & 0x80000000u) != 0) continue;  // a named entry
    if (wanted == 0 || name == wanted) return offset;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> FileSize(const std::string& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(PathOf(path), error);
  if (error) return std::nullopt;
  return static_cast<uint64_t>(size);
}

std::optional<std::string> PeFileVersion(const std::vector<unsigned char>& image) {
  Reader in{image};
  if (in.U16(0) != 0x5A4D) return std::nullopt;  // "MZ"
  const uint32_t pe = in.U32(0x3C);
  if (!in.ok || in.U32(pe) != 0x00004550u) return std::nullopt;  // "PE\0\0"
  const uint64_t coff = pe + 4ull;
  const uint32_t sectionCount = in.U16(coff + 2);
  const uint32_t optionalSize = in.U16(coff + 16);
  const uint64_t optional = coff + 20;
  const uint32_t magic = in.U16(optional);
  uint64_t directories = 0;
  if (magic == 0x20B) {
    directories = optional + 112;  // PE32+
  } else if (magic == 0x10B) {
    directories = optional + 96;  // PE32
  } else {
    return std::nullopt;
  }
  const uint32_t directoryCount = in.U32(directories - 4);
  if (!in.ok || directoryCount <= 2) return std::nullopt;
  const uint32_t resourceRva = in.U32(directories + 2 * 8);
  if (!in.ok || resourceRva == 0) return std::nullopt;

  std::vector<Section> sections;
  const uint64_t table = optional + optionalSize;
  for (uint32_t i = 0; i < sectionCount && in.ok; ++i) {
    const uint64_t s = table + 40ull * i;
    sections.push_back({in.U32(s + 12), in.U32(s + 8), in.U32(s + 16), in.U32(s + 20)});
  }
  if (!in.ok) return std::nullopt;
  const std::optional<uint64_t> resources = FileOffset(sections, resourceRva);
  if (!resources) return std::nullopt;

  // Three levels: type, name, language; the first name and language of the version type.
  uint64_t directory = *resources;
  uint32_t wanted = kResourceType;
  for (int level = 0; level < 3; ++level) {
    const std::optional<uint32_t> offset = DirectoryEntry(in, directory, wanted);
    if (!offset || !in.ok) return std::nullopt;
    const bool subdirectory = (*offset & 0x80000000u) != 0;
    if (subdirectory != (level < 2)) return std::nullopt;
    directory = *resources + (*offset & 0x7FFFFFFFu);
    wanted = 0;
  }
  const uint32_t dataRva = in.U32(directory);
  const uint32_t dataSize = in.U32(directory + 4);
  const std::optional<uint64_t> data = FileOffset(sections, dataRva);
  if (!in.ok || !data) return std::nullopt;

  // VS_VERSIONINFO: a header, its UTF-16 key, then the fixed information on a 4-byte boundary;
  // looking for its signature there spares following the key.
  for (uint64_t at = *data; at + 4 <= *data + dataSize && at + 16 <= image.size(); at += 4) {
    if (in.U32(at) != kFixedInfoSignature) continue;
    const uint32_t ms = in.U32(at + 8);
    const uint32_t ls = in.U32(at + 12);
    if (!in.ok) return std::nullopt;
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
  }
  return std::nullopt;
}

std::optional<std::string> ElfFileVersion(const std::vector<unsigned char>& image) {
  Reader in{image};
  static const unsigned char kIdent[] = {0x7F, 'E', 'L', 'F', 2, 1};  // 64-bit, little-endian
  if (image.size() < 64 || std::memcmp(image.data(), kIdent, sizeof kIdent) != 0) return std::nullopt;
  const uint64_t sections = in.U32(0x28) | (static_cast<uint64_t>(in.U32(0x2C)) << 32);
  const uint32_t entrySize = in.U16(0x3A);
  const uint32_t count = in.U16(0x3C);
  const uint32_t namesIndex = in.U16(0x3E);
  if (!in.ok || entrySize < 64 || namesIndex >= count) return std::nullopt;
  auto offsetOf = [&](uint64_t header) { return in.U32(header + 0x18) | (static_cast<uint64_t>(in.U32(header + 0x1C)) << 32); };
  auto sizeOf = [&](uint64_t header) { return in.U32(header + 0x20) | (static_cast<uint64_t>(in.U32(header + 0x24)) << 32); };
  const uint64_t names = offsetOf(sections + entrySize * uint64_t{namesIndex});
  static const char kSection[] = ".note.kcwrap.version";
  for (uint32_t i = 0; i < count && in.ok; ++i) {
    const uint64_t header = sections + entrySize * uint64_t{i};
    const uint64_t name = names + in.U32(header);
    if (!in.ok || name + sizeof kSection > image.size() ||
        std::memcmp(image.data() + name, kSection, sizeof kSection) != 0) {
      continue;
    }
    // One note: its sizes and type, the owner's name padded to 4 bytes, then the text.
    const uint64_t note = offsetOf(header);
    const uint64_t size = sizeOf(header);
    const uint32_t nameSize = in.U32(note);
    const uint32_t textSize = in.U32(note + 4);
    const uint32_t type = in.U32(note + 8);
    const uint64_t text = note + 12 + ((nameSize + 3ull) & ~3ull);
    if (!in.ok || nameSize != 7 || type != 1 || text + textSize > note + size || text + textSize > image.size() ||
        std::memcmp(image.data() + note + 12, "kcwrap", 7) != 0) {
      return std::nullopt;
    }
    size_t length = 0;
    while (length < textSize && image[text + length] != 0) ++length;
    if (length == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(image.data() + text), length);
  }
  return std::nullopt;
}

std::string SanitizerOfImage(const std::vector<unsigned char>& image) {
  auto holds = [&](const char* text) {
    const size_t length = std::strlen(text);
    return std::search(image.begin(), image.end(), text, text + length) != image.end();
  };
  if (holds("__asan_init") || holds("libasan.so")) return "address";
  if (holds("__tsan_init") || holds("libtsan.so")) return "thread";
  return {};
}

std::string SanitizerOf(const std::string& path) {
  const std::optional<uint64_t> size = FileSize(path);
  if (!size || *size > kMaxImageBytes) return {};
  std::ifstream file(PathOf(path), std::ios::binary);
  if (!file) return {};
  const std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return SanitizerOfImage(image);
}

std::optional<std::string> FileVersion(const std::string& path) {
  const std::optional<uint64_t> size = FileSize(path);
  if (!size || *size > kMaxImageBytes) return std::nullopt;
  std::ifstream file(PathOf(path), std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (std::optional<std::string> version = PeFileVersion(image)) return version;
  return ElfFileVersion(image);
}

}  // namespace kc::info
