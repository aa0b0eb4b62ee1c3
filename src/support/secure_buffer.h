// CSecureBuffer: a run of bytes in a heap block of its own, overwritten with
// 0xAA before the block goes back to the heap.
//
// The contents are bytes, not text: a terminating zero exists only after
// CStr(). Every size is 64-bit unsigned, and the layout is the same on every
// 64-bit target.
//
// Block layout (one heap allocation of capacity + 23 bytes):
//   offset 0   int32_t  refCount   holders of the block; 1 when allocated
//   offset 8   uint64_t capacity   content bytes; a multiple of 16, 0 allowed
//   offset 16  capacity content bytes
//   then 7 bytes that the buffer never reads or writes
//
// A requested size n gives the capacity n rounded up to a multiple of 16.
// No operation locks: a buffer is used by one thread at a time.

#ifndef KCWRAP_SUPPORT_SECURE_BUFFER_H
#define KCWRAP_SUPPORT_SECURE_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace kc {

struct SecureBufferBlock;

class CSecureBuffer {
 public:
  // Empty; allocates nothing.
  CSecureBuffer() noexcept;

  // The bytes of a zero-terminated text (null counts as empty), without the
  // zero, in a block of their own. An empty text still gets a block of
  // capacity 0. If the block cannot be allocated the buffer stays empty.
  explicit CSecureBuffer(const char* text) noexcept;

  // Release(); afterwards the fields hold null pointers and a length of
  // 0xAAAAAAAA, so that a use after destruction cannot reach a live block.
  ~CSecureBuffer();

  CSecureBuffer(const CSecureBuffer&) = delete;
  CSecureBuffer& operator=(const CSecureBuffer&) = delete;

  // Gives up the block: the whole capacity is overwritten with 0xAA and the
  // block freed (a block shared with other holders is left to them). The
  // buffer is empty afterwards. Without a block nothing happens.
  void Release() noexcept;

  // Holds an unshared block of capacity round16(size) with length 0; old
  // contents no longer count. False (and the buffer empty) on failure.
  bool ReserveEmpty(uint64_t size) noexcept;

  // Holds an unshared block of capacity exactly round16(size), growing or
  // shrinking it; length becomes min(length, size) and those leading bytes
  // stay. False (and the buffer empty) on failure.
  bool SetCapacity(uint64_t size) noexcept;

  // SetCapacity(size), then length = size. Returns the content bytes, which
  // the caller may write up to size bytes of; bytes past the old length are
  // left as the block held them. Null (and the buffer empty) on failure.
  char* SetLength(uint64_t size) noexcept;

  // Brings the block to capacity round16(length + 1), writes a zero after
  // the contents and returns them. If the block cannot be obtained the
  // buffer is empty and the result is an empty string.
  const char* CStr() noexcept;

  uint64_t Length() const noexcept;

  // Sets all destinationSize bytes at destination to fill, then copies
  // min(length, destinationSize) content bytes over their start. Returns
  // destination.
  void* CopyTo(void* destination, uint64_t destinationSize, uint8_t fill) const noexcept;

  // Whether other's text occurs in this buffer's text, byte-exact, as strstr
  // finds it; an empty other is always contained. Terminates both buffers
  // with CStr() first (other's first), which may reallocate their blocks.
  bool Contains(CSecureBuffer& other) noexcept;

  // Content bytes the block holds; 0 without a block.
  uint64_t Capacity() const noexcept;

  // For tests: the block's address (null without a block), to read the
  // block layout above through the allocation the heap handed out.
  const void* BlockForTesting() const noexcept;

 private:
  void MakeEmpty() noexcept;
  // Gives up a block that is shared (to its other holders) and takes a new one of capacity,
  // leaving data where it was; on failure the buffer is empty.
  bool TakeNewBlock(uint64_t capacity) noexcept;
  // Brings the buffer's own block to capacity; on failure the block is released and the
  // buffer is empty.
  bool ResizeOwnBlock(uint64_t capacity) noexcept;

  SecureBufferBlock* block;
  char* data;
  uint64_t length;
};

// Test hook: where CSecureBuffer gets its blocks from, so that tests can see
// every allocation and make one fail. Not locked; set it only while no buffer
// is in use on another thread.
struct SecureBufferHeap {
  void* (*allocate)(size_t size);
  void* (*reallocate)(void* block, size_t size);
  void (*release)(void* block);
};

// Installs heap and returns the one in use before (the runtime's heap is
// returned as a heap too, so a hook can forward to it). Null restores the
// runtime's malloc, realloc and free.
const SecureBufferHeap* SetSecureBufferHeap(const SecureBufferHeap* heap) noexcept;

}  // namespace kc

#endif  // KCWRAP_SUPPORT_SECURE_BUFFER_H
