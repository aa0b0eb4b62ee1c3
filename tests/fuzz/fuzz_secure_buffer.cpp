// CSecureBuffer against a plain model (a vector of bytes): operations and allocation failures
// from the input. Every block handed back to the heap must have its whole capacity overwritten
// with 0xAA; the contents must always be the model's.
#include <set>
#include <string>

#include "fuzz_support.h"
#include "support/secure_buffer.h"

namespace {

using kcfuzz::Script;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

Script* script = nullptr;
std::set<void*> live;  // blocks handed out and not yet freed

bool Fails() { return script != nullptr && (script->Byte() & 0x0F) == 0x0F; }

void* Allocate(size_t size) {
  if (Fails()) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) live.insert(block);
  return block;
}

void* Reallocate(void* block, size_t size) {
  Check(live.count(block) == 1);
  if (Fails()) return nullptr;
  void* moved = std::realloc(block, size);
  if (moved != nullptr) {
    live.erase(block);
    live.insert(moved);
  }
  return moved;
}

void Release(void* block) {
  Check(live.erase(block) == 1);
  uint64_t capacity;
  std::memcpy(&capacity, static_cast<char*>(block) + 8, sizeof(capacity));
  const auto* content = static_cast<const uint8_t*>(block) + 16;
  for (uint64_t i = 0; i < capacity; ++i) Check(content[i] == 0xAA);
  std::free(block);
}

const kc::SecureBufferHeap kHeap = {Allocate, Reallocate, Release};

uint64_t Round16(uint64_t n) { return (n + 15) / 16 * 16; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script in(data, size);
  script = &in;
  kc::SetSecureBufferHeap(&kHeap);
  {
    kc::CSecureBuffer buffer, other;
    std::string model, otherModel;  // the contents; "absent" and empty are both empty here
    auto checkContents = [](kc::CSecureBuffer& b, const std::string& m) {
      Check(b.Length() == m.size());
      std::string copy(m.size() + 3, '\0');
      b.CopyTo(&copy[0], copy.size(), 0x5C);
      Check(copy.compare(0, m.size(), m) == 0 && copy.substr(m.size()) == std::string(3, '\x5C'));
    };
    while (!in.Done()) {
      const uint8_t op = in.Byte();
      kc::CSecureBuffer& b = (op & 0x80) ? other : buffer;
      std::string& m = (op & 0x80) ? otherModel : model;
      const uint64_t n = in.Below(80);
      switch (op % 8) {
        case 0: {  // SetLength, then write bytes from the input
          const uint64_t kept = std::min<uint64_t>(m.size(), n);
          char* bytes = b.SetLength(n);
          if (bytes == nullptr) {
            m.clear();
            Check(b.Length() == 0 && b.Capacity() == 0);
            break;
          }
          Check(b.Capacity() == Round16(n));
          Check(std::memcmp(bytes, m.data(), kept) == 0);
          m.resize(n, '\0');
          for (uint64_t i = kept; i < n; ++i) m[i] = bytes[i] = static_cast<char>(in.Byte());
          break;
        }
        case 1:
          if (b.ReserveEmpty(n)) Check(b.Capacity() == Round16(n));
          m.clear();
          break;
        case 2:
          if (b.SetCapacity(n)) {
            Check(b.Capacity() == Round16(n));
            if (m.size() > n) m.resize(n);
          } else {
            m.clear();
          }
          break;
        case 3: {
          const char* text = b.CStr();
          Check(text != nullptr && std::memcmp(text, m.data(), b.Length()) == 0 && text[b.Length()] == 0);
          if (b.Length() != m.size()) m.clear();  // the block could not be had: empty
          break;
        }
        case 4:
          b.Release();
          m.clear();
          Check(b.Capacity() == 0);
          break;
        case 5: {
          const bool found = buffer.Contains(other);
          // Both as C strings, as strstr sees them (a failed CStr leaves a buffer empty).
          if (buffer.Length() != model.size()) model.clear();
          if (other.Length() != otherModel.size()) otherModel.clear();
          Check(found == (std::strstr(model.c_str(), otherModel.c_str()) != nullptr));
          break;
        }
        case 6: {
          std::string text;
          for (uint64_t i = 0; i < n % 24; ++i) text.push_back(static_cast<char>(in.Byte() | 1));
          kc::CSecureBuffer made(text.c_str());
          if (made.Capacity() != 0 || made.BlockForTesting() != nullptr) checkContents(made, text);
          break;
        }
        default:
          break;
      }
      checkContents(buffer, model);
      checkContents(other, otherModel);
    }
  }
  Check(live.empty());
  script = nullptr;
  kc::SetSecureBufferHeap(nullptr);
  return 0;
}
