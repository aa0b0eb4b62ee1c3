#include "support/secure_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kc {

struct SecureBufferBlock {
  int32_t refCount;
  uint64_t capacity;
  // capacity content bytes follow, then 7 bytes left alone.
};

static_assert(sizeof(size_t) == sizeof(uint64_t), "sizes are 64-bit on every target");
static_assert(offsetof(SecureBufferBlock, refCount) == 0, "block layout");
static_assert(offsetof(SecureBufferBlock, capacity) == 8, "block layout");
static_assert(sizeof(SecureBufferBlock) == 16, "block header is 16 bytes");

namespace {

constexpr uint64_t kHeaderSize = sizeof(SecureBufferBlock);
constexpr uint64_t kAllocationOverhead = kHeaderSize + 7;

// The largest capacity whose allocation size still fits in size_t.
constexpr uint64_t kMaxCapacity = (SIZE_MAX - kAllocationOverhead) & ~uint64_t{15};

// Not a multiple of 16, so no block ever has it, and no allocation is made for
// it: a size too large to round must fail rather than wrap to a small block.
constexpr uint64_t kUnallocatable = UINT64_MAX;

// Never written: every write goes to a block's content bytes.
char sharedEmpty[1] = {};

void* RuntimeAllocate(size_t size) { return std::malloc(size); }
void* RuntimeReallocate(void* block, size_t size) { return std::realloc(block, size); }
void RuntimeRelease(void* block) { std::free(block); }

const SecureBufferHeap kRuntimeHeap = {RuntimeAllocate, RuntimeReallocate, RuntimeRelease};
const SecureBufferHeap* heap = &kRuntimeHeap;

uint64_t Round16(uint64_t size) {
  if (size > kMaxCapacity) {
    return kUnallocatable;
  }
  const uint64_t rest = size % 16;
  return rest == 0 ? size : size - rest + 16;
}

char* ContentOf(SecureBufferBlock* block) { return reinterpret_cast<char*>(block) + kHeaderSize; }

SecureBufferBlock* NewBlock(uint64_t capacity) {
  if (capacity > kMaxCapacity) {
    return nullptr;
  }
  void* memory = heap->allocate(capacity + kAllocationOverhead);
  if (memory == nullptr) {
    return nullptr;
  }
  return new (memory) SecureBufferBlock{1, capacity};
}

// On failure the block is left as it was, as realloc leaves it.
SecureBufferBlock* ResizeBlock(SecureBufferBlock* block, uint64_t capacity) {
  if (capacity > kMaxCapacity) {
    return nullptr;
  }
  void* memory = heap->reallocate(block, capacity + kAllocationOverhead);
  if (memory == nullptr) {
    return nullptr;
  }
  SecureBufferBlock* resized = static_cast<SecureBufferBlock*>(memory);
  resized->capacity = capacity;
  return resized;
}

void Overwrite(char* bytes, uint64_t count) {
  // Volatile stores: a memset followed by free is a dead store that g++ -O2
  // removes, and these bytes must not reach the heap readable.
  volatile unsigned char* out = reinterpret_cast<volatile unsigned char*>(bytes);
  for (uint64_t i = 0; i < count; ++i) {
    out[i] = 0xAA;
  }
}

}  // namespace

CSecureBuffer::CSecureBuffer() noexcept : block(nullptr), data(sharedEmpty), length(0) {}

CSecureBuffer::CSecureBuffer(const char* text) noexcept : CSecureBuffer() {
  const uint64_t size = text == nullptr ? 0 : std::strlen(text);
  if (!ReserveEmpty(size)) {
    return;
  }
  if (size != 0) {
    std::memcpy(data, text, size);
  }
  length = size;
}

CSecureBuffer::~CSecureBuffer() {
  static_assert(offsetof(CSecureBuffer, block) == 0, "field order: block, data, length");
  static_assert(offsetof(CSecureBuffer, data) == 8, "field order: block, data, length");
  static_assert(offsetof(CSecureBuffer, length) == 16, "field order: block, data, length");
  static_assert(sizeof(CSecureBuffer) == 24, "three 8-byte fields");

  Release();
  // Volatile, because the compiler treats stores that end an object's life
  // as dead; a use after destruction must find these values.
  *static_cast<SecureBufferBlock* volatile*>(&block) = nullptr;
  *static_cast<char* volatile*>(&data) = nullptr;
  *static_cast<volatile uint64_t*>(&length) = 0xAAAAAAAAu;
}

void CSecureBuffer::MakeEmpty() noexcept {
  block = nullptr;
  data = sharedEmpty;
  length = 0;
}

void CSecureBuffer::Release() noexcept {
  if (block == nullptr) {
    return;
  }
  SecureBufferBlock* old = block;
  MakeEmpty();
  old->refCount -= 1;
  if (old->refCount <= 0) {
    Overwrite(ContentOf(old), old->capacity);
    heap->release(old);
  }
}

bool CSecureBuffer::TakeNewBlock(uint64_t capacity) noexcept {
  if (block != nullptr) {
    block->refCount -= 1;  // shared: left to its other holders
  }
  SecureBufferBlock* fresh = NewBlock(capacity);
  if (fresh == nullptr) {
    MakeEmpty();
    return false;
  }
  block = fresh;
  return true;
}

bool CSecureBuffer::ResizeOwnBlock(uint64_t capacity) noexcept {
  if (block->capacity == capacity) {
    return true;
  }
  SecureBufferBlock* resized = ResizeBlock(block, capacity);
  if (resized == nullptr) {
    Release();  // realloc left the block as it was: overwrite and free it
    return false;
  }
  block = resized;
  return true;
}

bool CSecureBuffer::ReserveEmpty(uint64_t size) noexcept {
  const uint64_t capacity = Round16(size);
  const bool held = block != nullptr && block->refCount <= 1 ? ResizeOwnBlock(capacity) : TakeNewBlock(capacity);
  if (!held) {
    return false;
  }
  length = 0;
  data = ContentOf(block);
  return true;
}

bool CSecureBuffer::SetCapacity(uint64_t size) noexcept {
  const uint64_t capacity = Round16(size);
  // A shared block's other holders keep it alive while data still reads its
  // contents below.
  if ((block == nullptr || block->refCount > 1) && !TakeNewBlock(capacity)) {
    return false;
  }
  length = std::min(length, size);
  char* content = ContentOf(block);
  if (data != content && length != 0) {
    std::memcpy(content, data, length);
  }
  if (!ResizeOwnBlock(capacity)) {
    return false;
  }
  data = ContentOf(block);
  return true;
}

char* CSecureBuffer::SetLength(uint64_t size) noexcept {
  if (!SetCapacity(size)) {
    return nullptr;
  }
  length = size;
  return data;
}

const char* CSecureBuffer::CStr() noexcept {
  // On failure data is the shared zero area, already an empty string.
  if (SetCapacity(length + 1)) {
    data[length] = '\0';
  }
  return data;
}

uint64_t CSecureBuffer::Length() const noexcept { return length; }

void* CSecureBuffer::CopyTo(void* destination, uint64_t destinationSize, uint8_t fill) const noexcept {
  if (destinationSize == 0) {
    return destination;
  }
  std::memset(destination, fill, destinationSize);
  std::memcpy(destination, data, std::min(length, destinationSize));
  return destination;
}

bool CSecureBuffer::Contains(CSecureBuffer& other) noexcept {
  const char* needle = other.CStr();
  const char* text = CStr();
  return std::strstr(text, needle) != nullptr;
}

uint64_t CSecureBuffer::Capacity() const noexcept { return block == nullptr ? 0 : block->capacity; }

const void* CSecureBuffer::BlockForTesting() const noexcept { return block; }

const SecureBufferHeap* SetSecureBufferHeap(const SecureBufferHeap* replacement) noexcept {
  const SecureBufferHeap* previous = heap;
  heap = replacement == nullptr ? &kRuntimeHeap : replacement;
  return previous;
}

}  // namespace kc
