// CSecureBuffer at the level of its heap blocks: every test runs on a test heap
// that records each allocation size, hands out blocks pre-filled with a known
// byte, moves every reallocated block, keeps a copy of each block as it stood
// when it was freed, and can fail the next allocation or reallocation.

#include "support/secure_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kc::CSecureBuffer;

// Block layout as documented in the header.
constexpr size_t kRefCountOffset = 0;
// The reference count is read as four bytes at offset 0 and the capacity as eight at offset 8, so
// these tests say nothing about bytes 4 to 7 between them.
constexpr size_t kCapacityOffset = 8;
constexpr size_t kHeaderSize = 16;
// Bytes allocated after the capacity. They are not part of it, and the release test expects them
// to be left unwritten.
constexpr size_t kSlackSize = 7;
// Added to a rounded capacity to get the size the heap is asked for: capacity 0 gives 23 bytes, 16
// gives 39, 48 gives 71.
constexpr uint64_t kAllocationExtra = kHeaderSize + kSlackSize;

// What the test heap puts in every byte it hands out.
constexpr unsigned char kFresh = 0x5C;
// Differs from kFresh, so a wiped byte cannot be mistaken for one that was never written.
constexpr unsigned char kWiped = 0xAA;

enum class Call { Allocate, Reallocate };

// One call made to the test heap, with the full allocation size including header and slack.
// Comparing whole lists of these shows extra or missing heap calls as well as wrong sizes.
struct Request {
  Call call;
  uint64_t size;
  bool operator==(const Request& other) const { return call == other.call && size == other.size; }
};

// Lets a failed comparison of request lists print as calls with sizes instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Request& request) {
  return out << (request.call == Call::Allocate ? "allocate(" : "reallocate(") << request.size << ")";
}

using Requests = std::vector<Request>;
using Bytes = std::vector<unsigned char>;

// Everything the test heap knows during one test. Each fail flag works once: the call that meets
// it clears it, so a test has to set it again for every failure it wants, and only after the setup
// calls that should succeed.
struct HeapRecord {
  Requests requests;
  std::map<void*, size_t> live;  // block -> allocation size
  std::vector<Bytes> freed;      // each block's bytes as release() found them
  bool failNextAllocate = false;
  bool failNextReallocate = false;
};

// The heap's functions receive no context argument, so they reach the current test's record
// through this pointer. It is null outside a running SecureBufferTest, and the functions must not
// be called then.
HeapRecord* record = nullptr;

void* TestAllocate(size_t size) {
  // Logged before the failure check, so a refused request still appears in the list and its size
  // can be tested.
  record->requests.push_back({Call::Allocate, size});
  if (record->failNextAllocate) {
    record->failNextAllocate = false;
    return nullptr;
  }
  void* block = std::malloc(size);
  if (block != nullptr) {
    // Gives untouched memory a known value, so the tests can tell bytes the buffer wrote from
    // bytes it left alone.
    std::memset(block, kFresh, size);
    record->live[block] = size;
  }
  return block;
}

// Always moves the block, so that a stale pointer into the old one shows.
void* TestReallocate(void* old, size_t size) {
  record->requests.push_back({Call::Reallocate, size});
  // A refused reallocation leaves the old block live and unchanged, as realloc does, so the caller
  // still owns it and has to release it.
  if (record->failNextReallocate) {
    record->failNextReallocate = false;
    return nullptr;
  }
  auto found = record->live.find(old);
  if (found == record->live.end()) {
    ADD_FAILURE() << "reallocation of a block this heap did not hand out";
    return nullptr;
  }
  void* block = std::malloc(size);
  if (block == nullptr) {
    return nullptr;
  }
  std::memset(block, kFresh, size);
  // Copies no more than the smaller of the two sizes, because the new block may be shorter or
  // longer than the old. It must come before the free, and before the erase that invalidates
  // found. Bytes gained by growing keep kFresh.
  std::memcpy(block, old, std::min(found->second, size));
  std::free(old);
  record->live.erase(found);
  record->live[block] = size;
  return block;
}

// The only way a block gets into freed. A reallocated block is freed without a copy, so tests of
// the wiping look at blocks that came through here.
void TestRelease(void* block) {
  auto found = record->live.find(block);
  if (found == record->live.end()) {
    ADD_FAILURE() << "release of a block this heap did not hand out (or released twice)";
    return;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(block);
  // The bytes have to be saved while the block is still allocated; this is how a test can inspect
  // a wipe without reading freed memory.
  record->freed.emplace_back(bytes, bytes + found->second);
  record->live.erase(found);
  std::free(block);
}

const kc::SecureBufferHeap kTestHeap = {TestAllocate, TestReallocate, TestRelease};

// Copies the bytes out instead of casting the pointer, so the header can be read from any byte
// storage.
int32_t RefCountAt(const void* block) {
  int32_t refCount;
  std::memcpy(&refCount, static_cast<const unsigned char*>(block) + kRefCountOffset, sizeof refCount);
  return refCount;
}

// Also used on the saved copy of a freed block, where it shows that the header's capacity outlived
// the wipe.
uint64_t CapacityAt(const void* block) {
  uint64_t capacity;
  std::memcpy(&capacity, static_cast<const unsigned char*>(block) + kCapacityOffset, sizeof capacity);
  return capacity;
}

// Valid only while the buffer has a block. Any call that may reallocate makes the result stale, so
// the tests ask again after each such call.
const unsigned char* ContentOf(const CSecureBuffer& buffer) {
  return static_cast<const unsigned char*>(buffer.BlockForTesting()) + kHeaderSize;
}

// Takes the length explicitly, because the content need not be followed by a zero.
std::string ContentText(const CSecureBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(ContentOf(buffer)), buffer.Length());
}

bool AllBytesAre(const unsigned char* bytes, size_t count, unsigned char value) {
  return std::all_of(bytes, bytes + count, [value](unsigned char byte) { return byte == value; });
}

// The test plays another holder of the buffer's block. The block is memory
// that the test heap handed out, so the test may write its header.
void SetRefCount(const void* block, int32_t refCount) {
  // Writing 2 makes the buffer see a shared block without a second buffer existing. A test that
  // does so has to hand the block to TestRelease itself once the buffer has let go, or TearDown
  // reports it as never released.
  std::memcpy(static_cast<unsigned char*>(const_cast<void*>(block)) + kRefCountOffset, &refCount, sizeof refCount);
}

// Installs the test heap around each test and checks at the end that every block came back.
// Buffers must be destroyed inside the test body, since TearDown counts what is still live.
class SecureBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the heap is installed, because the heap's functions dereference record.
    record = &heap;
    previous = kc::SetSecureBufferHeap(&kTestHeap);
  }

  void TearDown() override {
    // Also checks that the test left the test heap in place. One that switches heaps has to switch
    // back before it ends.
    EXPECT_EQ(kc::SetSecureBufferHeap(previous), &kTestHeap);
    EXPECT_TRUE(heap.live.empty()) << heap.live.size() << " block(s) never released";
    // Frees what the test leaked only after the failure is reported, so one failing test does not
    // leave memory behind for the following ones.
    for (auto& entry : heap.live) {
      std::free(entry.first);
    }
    record = nullptr;
  }

  // The buffer holds a block of its own with the given capacity: the heap
  // knows it with the size capacity + 23, its header reads refCount 1 and
  // the capacity, and Capacity() agrees.
  ::testing::AssertionResult HoldsOwnBlock(const CSecureBuffer& buffer, uint64_t capacity) {
    const void* block = buffer.BlockForTesting();
    if (block == nullptr) {
      return ::testing::AssertionFailure() << "no block";
    }
    // Looks the block up before its header is read, so a stale pointer is reported as a failure
    // instead of being dereferenced.
    auto found = heap.live.find(const_cast<void*>(block));
    if (found == heap.live.end()) {
      return ::testing::AssertionFailure() << "block not live on the heap";
    }
    if (found->second != capacity + kAllocationExtra) {
      return ::testing::AssertionFailure() << "allocation of " << found->second << " bytes";
    }
    if (RefCountAt(block) != 1) {
      return ::testing::AssertionFailure() << "refCount " << RefCountAt(block);
    }
    if (CapacityAt(block) != capacity) {
      return ::testing::AssertionFailure() << "header capacity " << CapacityAt(block);
    }
    if (buffer.Capacity() != capacity) {
      return ::testing::AssertionFailure() << "Capacity() " << buffer.Capacity();
    }
    return ::testing::AssertionSuccess();
  }

  // Empty here means no block at all. A buffer built from empty text does not pass, because it
  // holds a block of capacity 0.
  static ::testing::AssertionResult IsEmpty(const CSecureBuffer& buffer) {
    if (buffer.BlockForTesting() != nullptr || buffer.Capacity() != 0 || buffer.Length() != 0) {
      return ::testing::AssertionFailure() << "block " << buffer.BlockForTesting() << ", capacity " << buffer.Capacity()
                                           << ", length " << buffer.Length();
    }
    return ::testing::AssertionSuccess();
  }

  HeapRecord heap;
  const kc::SecureBufferHeap* previous = nullptr;
};

struct RoundingCase {
  uint64_t requested;
  uint64_t capacity;
};

// Covers both sides of a multiple of 16: 15 and 16 stay at 16, 17 goes to 32, and 260 goes to 272,
// which is 17 times 16. Zero stays 0, yet it still asks for a block of 23 bytes.
const RoundingCase kRounding[] = {
    {0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {260, 272},
};

// The three operations that size a block, each reporting success and giving
// the length it leaves from the length before and the requested size.
struct SizingOperation {
  // Labels the operation in the trace of a failing case; the two function pointers beside it take
  // lambdas without captures.
  const char* name;
  bool (*apply)(CSecureBuffer& buffer, uint64_t size);
  uint64_t (*lengthAfter)(uint64_t lengthBefore, uint64_t size);
};

// The operations share the sizing but not the length. Starting from 6 bytes and asking for 3,
// ReserveEmpty leaves 0, SetCapacity leaves 3 and SetLength leaves 3; asking for 17, they leave 0,
// 6 and 17.
const SizingOperation kSizingOperations[] = {
    {"ReserveEmpty", [](CSecureBuffer& b, uint64_t n) { return b.ReserveEmpty(n); },
     [](uint64_t, uint64_t) -> uint64_t { return 0; }},
    {"SetCapacity", [](CSecureBuffer& b, uint64_t n) { return b.SetCapacity(n); },
     [](uint64_t before, uint64_t n) { return std::min(before, n); }},
    {"SetLength", [](CSecureBuffer& b, uint64_t n) { return b.SetLength(n) != nullptr; },
     [](uint64_t, uint64_t n) { return n; }},
};

TEST_F(SecureBufferTest, NewBlockHasRequestRoundedUpTo16AndAllocationOf23More) {
  for (const SizingOperation& operation : kSizingOperations) {
    for (const RoundingCase& rounding : kRounding) {
      SCOPED_TRACE(std::string(operation.name) + "(" + std::to_string(rounding.requested) + ")");
      heap.requests.clear();
      // Created anew for every case, so each operation starts without a block and must allocate,
      // never reallocate.
      CSecureBuffer buffer;
      EXPECT_TRUE(operation.apply(buffer, rounding.requested));
      EXPECT_EQ(heap.requests, (Requests{{Call::Allocate, rounding.capacity + kAllocationExtra}}));
      EXPECT_TRUE(HoldsOwnBlock(buffer, rounding.capacity));
      EXPECT_EQ(buffer.Length(), operation.lengthAfter(0, rounding.requested));
    }
  }
}

TEST_F(SecureBufferTest, OwnBlockIsReallocatedToRoundedCapacityOnlyWhenItDiffers) {
  const std::string text = "abcdef";  // capacity 16
  for (const SizingOperation& operation : kSizingOperations) {
    for (const RoundingCase& rounding : kRounding) {
      SCOPED_TRACE(std::string(operation.name) + "(" + std::to_string(rounding.requested) + ")");
      CSecureBuffer buffer(text.c_str());
      ASSERT_TRUE(HoldsOwnBlock(buffer, 16));
      heap.requests.clear();

      EXPECT_TRUE(operation.apply(buffer, rounding.requested));
      // The text already has capacity 16, so requests for 1, 15 and 16 bytes must not reach the
      // heap. A request for 0 does: it shrinks the block to 23 bytes in all.
      const Requests expected =
          rounding.capacity == 16 ? Requests{} : Requests{{Call::Reallocate, rounding.capacity + kAllocationExtra}};
      EXPECT_EQ(heap.requests, expected);
      EXPECT_TRUE(HoldsOwnBlock(buffer, rounding.capacity));
      const uint64_t length = operation.lengthAfter(text.size(), rounding.requested);
      EXPECT_EQ(buffer.Length(), length);
      // Only bytes that were in the old text and are still within the new length have a known
      // value. After SetLength(260) that is 6 bytes, after ReserveEmpty none.
      const size_t kept = static_cast<size_t>(std::min<uint64_t>(length, text.size()));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ContentOf(buffer)), kept), text.substr(0, kept));
    }
  }
}

TEST_F(SecureBufferTest, DefaultConstructionAndDestructionTouchNoHeap) {
  {
    // The inner scope runs the destructor before the checks, so they cover destruction as well as
    // construction.
    CSecureBuffer buffer;
    EXPECT_TRUE(IsEmpty(buffer));
  }
  EXPECT_TRUE(heap.requests.empty());
  EXPECT_TRUE(heap.freed.empty());
}

TEST_F(SecureBufferTest, EmptyOrNullTextGetsCapacityZeroBlockThatCStrGrowsTo16) {
  const char* const texts[] = {"", nullptr};
  for (const char* text : texts) {
    SCOPED_TRACE(text == nullptr ? "null" : "empty");
    heap.requests.clear();
    CSecureBuffer buffer(text);
    EXPECT_EQ(heap.requests, (Requests{{Call::Allocate, 0 + kAllocationExtra}}));
    EXPECT_TRUE(HoldsOwnBlock(buffer, 0));
    EXPECT_EQ(buffer.Length(), 0u);

    // The terminating zero needs one byte, and a capacity of 0 has none. CStr therefore asks for
    // length 0 plus 1, which rounds up to 16.
    const char* terminated = buffer.CStr();
    EXPECT_EQ(heap.requests,
              (Requests{{Call::Allocate, 0 + kAllocationExtra}, {Call::Reallocate, 16 + kAllocationExtra}}));
    EXPECT_TRUE(HoldsOwnBlock(buffer, 16));
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(terminated), ContentOf(buffer));
    EXPECT_STREQ(terminated, "");
    EXPECT_EQ(buffer.Length(), 0u);
  }
}

TEST_F(SecureBufferTest, TextIsCopiedIntoBlockWithoutTerminatingZero) {
  CSecureBuffer buffer("hello");
  EXPECT_TRUE(HoldsOwnBlock(buffer, 16));
  EXPECT_EQ(buffer.Length(), 5u);
  EXPECT_EQ(ContentText(buffer), "hello");
  // Still the heap's byte: construction copies the five characters and writes no zero after them.
  EXPECT_EQ(ContentOf(buffer)[5], kFresh);
}

TEST_F(SecureBufferTest, CStrOfFullBlockGrowsTo32AndPutsZeroAtPosition16) {
  const std::string text = "0123456789abcdef";
  CSecureBuffer buffer(text.c_str());
  ASSERT_TRUE(HoldsOwnBlock(buffer, 16));
  heap.requests.clear();

  // Sixteen characters fill the block, so the zero needs a 17th byte and the capacity goes to 32.
  // The length stays 16, since the zero is not counted as content.
  const char* terminated = buffer.CStr();
  EXPECT_EQ(heap.requests, (Requests{{Call::Reallocate, 32 + kAllocationExtra}}));
  EXPECT_TRUE(HoldsOwnBlock(buffer, 32));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(terminated), ContentOf(buffer));
  EXPECT_EQ(ContentOf(buffer)[16], 0);
  EXPECT_EQ(std::string(terminated), text);
  EXPECT_EQ(buffer.Length(), 16u);
}

// CStr fits the block to the text in both directions: 3 plus 1 rounds to 16, so spare capacity
// reserved earlier is given back. A pointer into the content taken before the call may be stale
// afterwards.
TEST_F(SecureBufferTest, CStrShrinksLargerBlockToLengthPlusOne) {
  CSecureBuffer buffer("abc");
  ASSERT_TRUE(buffer.SetCapacity(100));
  ASSERT_TRUE(HoldsOwnBlock(buffer, 112));
  heap.requests.clear();

  EXPECT_STREQ(buffer.CStr(), "abc");
  EXPECT_EQ(heap.requests, (Requests{{Call::Reallocate, 16 + kAllocationExtra}}));
  EXPECT_TRUE(HoldsOwnBlock(buffer, 16));
}

TEST_F(SecureBufferTest, SetLengthShrinkKeepsLeadingBytesAndShrinksCapacity) {
  CSecureBuffer buffer;
  char* bytes = buffer.SetLength(260);
  ASSERT_NE(bytes, nullptr);
  ASSERT_TRUE(HoldsOwnBlock(buffer, 272));
  EXPECT_EQ(reinterpret_cast<unsigned char*>(bytes), ContentOf(buffer));
  EXPECT_EQ(buffer.Length(), 260u);
  for (size_t i = 0; i < 260; ++i) {
    // Multiplying by 7 gives no repeated value within 256 bytes, so content that was shifted or
    // taken from the wrong place would not match.
    bytes[i] = static_cast<char>(i * 7 + 1);
  }
  heap.requests.clear();

  // 40 rounds to 48, so the block moves and the pointer in bytes no longer refers to it. The new
  // pointer has to be used from here on.
  char* shrunk = buffer.SetLength(40);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(heap.requests, (Requests{{Call::Reallocate, 48 + kAllocationExtra}}));
  EXPECT_TRUE(HoldsOwnBlock(buffer, 48));
  EXPECT_EQ(reinterpret_cast<unsigned char*>(shrunk), ContentOf(buffer));
  EXPECT_EQ(buffer.Length(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(shrunk[i], static_cast<char>(i * 7 + 1)) << "byte " << i;
  }
}

TEST_F(SecureBufferTest, SetLengthLeavesBytesPastOldLengthAsBlockHeldThem) {
  CSecureBuffer buffer("abc");
  char* bytes = buffer.SetLength(10);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(buffer.Length(), 10u);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  // The 13 bytes run from the old length 3 to the capacity 16, past the new length 10. SetLength
  // neither clears nor fills them, so callers must write what they added.
  EXPECT_TRUE(AllBytesAre(ContentOf(buffer) + 3, 13, kFresh));
}

TEST_F(SecureBufferTest, ReleaseOverwritesWholeCapacityWith0xAABeforeFreeAndLeavesSlackAlone) {
  CSecureBuffer buffer("hello");
  // Makes the capacity 48 while the length stays 5, which lets the test tell a wipe of the whole
  // capacity from one that stops at the content.
  ASSERT_TRUE(buffer.SetCapacity(40));
  ASSERT_TRUE(HoldsOwnBlock(buffer, 48));
  ASSERT_EQ(buffer.Length(), 5u);

  buffer.Release();
  EXPECT_TRUE(IsEmpty(buffer));
  ASSERT_EQ(heap.freed.size(), 1u);
  const Bytes& freed = heap.freed[0];
  ASSERT_EQ(freed.size(), 48 + kAllocationExtra);
  // The wipe begins after the header, so the capacity can still be read from the freed block.
  EXPECT_EQ(CapacityAt(freed.data()), 48u);
  EXPECT_TRUE(AllBytesAre(freed.data() + kHeaderSize, 48, kWiped));
  EXPECT_TRUE(AllBytesAre(freed.data() + kHeaderSize + 48, kSlackSize, kFresh));
}

TEST_F(SecureBufferTest, SecondReleaseFreesNothing) {
  CSecureBuffer buffer("secret");
  buffer.Release();
  ASSERT_EQ(heap.freed.size(), 1u);
  buffer.Release();
  // The first release must leave no block behind. If the pointer stayed, this second call would
  // free it again and the test heap would report it.
  EXPECT_TRUE(IsEmpty(buffer));
  EXPECT_EQ(heap.freed.size(), 1u);
}

TEST_F(SecureBufferTest, DestructionReleasesBlockThenLeavesNullPointersAndPoisonLength) {
  struct Case {
    const char* name;
    bool withText;
  };
  const Case cases[] = {{"from text", true}, {"default", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heap.freed.clear();
    // The object is built in storage owned by the test, so its bytes can still be examined after
    // the destructor has run.
    alignas(CSecureBuffer) unsigned char storage[sizeof(CSecureBuffer)];
    // Non-zero bytes beforehand, so zeros found later must have been written by the object.
    std::memset(storage, kFresh, sizeof storage);
    CSecureBuffer* buffer = c.withText ? new (storage) CSecureBuffer("secret") : new (storage) CSecureBuffer();

    // Called by hand, because nothing destroys an object placed in raw storage.
    buffer->~CSecureBuffer();

    // The fields in their documented order: block, data, length, 8 bytes each.
    ASSERT_EQ(sizeof storage, 24u);
    uint64_t fields[3];
    std::memcpy(fields, storage, sizeof fields);
    EXPECT_EQ(fields[0], 0u) << "block";
    EXPECT_EQ(fields[1], 0u) << "data";
    // The field is 8 bytes wide but the poison fills only the lower four; the upper half is zero.
    EXPECT_EQ(fields[2], 0xAAAAAAAAu) << "length";
    ASSERT_EQ(heap.freed.size(), c.withText ? 1u : 0u);
    if (c.withText) {
      EXPECT_TRUE(AllBytesAre(heap.freed[0].data() + kHeaderSize, 16, kWiped));
    }
  }
}

TEST_F(SecureBufferTest, CopyToFillsDestinationThenCopiesAtMostDestinationSize) {
  // Fills the destination beyond the size passed, so a copy or fill that runs too far is seen.
  constexpr unsigned char kGuard = 0xC3;
  struct Case {
    const char* name;
    Bytes contents;
    size_t destinationSize;
    uint8_t fill;
    Bytes expected;
  };
  const Case cases[] = {
      {"one byte into eight", {0x01}, 8, 0x00, {0x01, 0, 0, 0, 0, 0, 0, 0}},
      {"size zero writes nothing", {'a', 'b'}, 0, 0x00, {}},
      {"destination shorter than contents", {'a', 'b', 'c', 'd', 'e', 'f'}, 3, 0x00, {'a', 'b', 'c'}},
      {"rest of destination filled", {'a', 'b'}, 5, 0x7F, {'a', 'b', 0x7F, 0x7F, 0x7F}},
      {"empty buffer only fills", {}, 4, 0xEE, {0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSecureBuffer buffer;
    // Without contents SetLength is not called, so the last case copies from a buffer that has no
    // block.
    if (!c.contents.empty()) {
      char* bytes = buffer.SetLength(c.contents.size());
      ASSERT_NE(bytes, nullptr);
      std::memcpy(bytes, c.contents.data(), c.contents.size());
    }
    unsigned char destination[16];
    std::memset(destination, kGuard, sizeof destination);

    EXPECT_EQ(buffer.CopyTo(destination, c.destinationSize, c.fill), destination);
    EXPECT_EQ(Bytes(destination, destination + c.destinationSize), c.expected);
    EXPECT_TRUE(AllBytesAre(destination + c.destinationSize, sizeof destination - c.destinationSize, kGuard));
    EXPECT_EQ(buffer.Length(), c.contents.size());
  }
}

TEST_F(SecureBufferTest, ContainsFindsOtherTextAsByteExactSubstring) {
  struct Case {
    std::string text;
    std::string other;
    bool contained;
  };
  // Text built from a string has no zero after it: the byte that follows is
  // the heap's fresh byte until CStr() writes one.
  const std::string fresh(1, static_cast<char>(kFresh));
  const Case cases[] = {
      {"abcdef", "", true},
      {"", "", true},
      {"", "a", false},
      {"abc", "abcd", false},
      {"Hello", "hello", false},
      {"HELLO", "hello", false},
      {"xxneedlexx", "needle", true},
      {"abcabd", "abd", true},
      {"abc", "abc", true},
      {"abc", "c", true},
      {"abc", "abc" + fresh, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" contains \"" + c.other + "\"");
    CSecureBuffer text(c.text.c_str());
    CSecureBuffer other(c.other.c_str());
    EXPECT_EQ(text.Contains(other), c.contained);
    // Looking for the text may terminate or resize a buffer, but must not alter its content or
    // length.
    EXPECT_EQ(ContentText(text), c.text);
    EXPECT_EQ(ContentText(other), c.other);
  }
}

TEST_F(SecureBufferTest, ContainsTerminatesOtherBeforeMatching) {
  // "bc" followed by fresh bytes would not occur in "abc" if other were not
  // terminated first.
  CSecureBuffer text("abc");
  CSecureBuffer other("bc");
  EXPECT_TRUE(text.Contains(other));
}

// A buffer without a block acts as empty text on either side: it is found in any text, and a
// non-empty text is not found in it.
TEST_F(SecureBufferTest, ContainsTreatsBufferWithoutBlockAsEmptyText) {
  CSecureBuffer text("abc");
  CSecureBuffer none;
  EXPECT_TRUE(text.Contains(none));
  CSecureBuffer empty;
  CSecureBuffer needle("a");
  EXPECT_FALSE(empty.Contains(needle));
  // Both sides are the same object here, so if terminating the argument moves the block, the
  // search must use the new address for both.
  EXPECT_TRUE(text.Contains(text));
}

TEST_F(SecureBufferTest, FailedAllocationInTextConstructionLeavesBufferEmpty) {
  heap.failNextAllocate = true;
  CSecureBuffer buffer("secret");
  EXPECT_EQ(heap.requests, (Requests{{Call::Allocate, 16 + kAllocationExtra}}));
  EXPECT_TRUE(IsEmpty(buffer));
  // The buffer reports no error from its constructor. A caller can see the failure only by finding
  // the buffer empty.
  EXPECT_TRUE(heap.live.empty());
}

TEST_F(SecureBufferTest, FailedNewBlockLeavesBufferEmptyAndReportsFailure) {
  for (const SizingOperation& operation : kSizingOperations) {
    SCOPED_TRACE(operation.name);
    heap.requests.clear();
    heap.failNextAllocate = true;
    CSecureBuffer buffer;
    // A request for 20 rounds to 32, so the refused allocation is for 55 bytes. Each operation
    // must report the failure and leave no capacity or length behind.
    EXPECT_FALSE(operation.apply(buffer, 20));
    EXPECT_EQ(heap.requests, (Requests{{Call::Allocate, 32 + kAllocationExtra}}));
    EXPECT_TRUE(IsEmpty(buffer));
  }
}

TEST_F(SecureBufferTest, FailedReallocationOverwritesAndFreesOldBlockAndEmptiesBuffer) {
  for (const SizingOperation& operation : kSizingOperations) {
    SCOPED_TRACE(operation.name);
    heap.freed.clear();
    CSecureBuffer buffer("secret");
    const void* old = buffer.BlockForTesting();
    heap.requests.clear();
    // Set after the buffer has its text, so it is the growth that fails and not the setup.
    heap.failNextReallocate = true;

    // The content is lost on failure rather than kept: the heap leaves the old block live, and the
    // buffer must wipe and release it itself. Callers cannot go on with the old text after a false
    // return.
    EXPECT_FALSE(operation.apply(buffer, 100));
    EXPECT_EQ(heap.requests, (Requests{{Call::Reallocate, 112 + kAllocationExtra}}));
    EXPECT_TRUE(IsEmpty(buffer));
    EXPECT_EQ(heap.live.count(const_cast<void*>(old)), 0u);
    ASSERT_EQ(heap.freed.size(), 1u);
    ASSERT_EQ(heap.freed[0].size(), 16 + kAllocationExtra);
    EXPECT_TRUE(AllBytesAre(heap.freed[0].data() + kHeaderSize, 16, kWiped));
  }
}

// CStr has no null result even without memory, so a caller cannot tell failure from empty text by
// the pointer alone. In the second case the 16 characters are gone, wiped and freed, when it
// returns.
TEST_F(SecureBufferTest, CStrThatCannotGetItsBlockReturnsEmptyString) {
  {
    SCOPED_TRACE("no block, allocation fails");
    CSecureBuffer buffer;
    heap.failNextAllocate = true;
    const char* terminated = buffer.CStr();
    ASSERT_NE(terminated, nullptr);
    EXPECT_STREQ(terminated, "");
    EXPECT_TRUE(IsEmpty(buffer));
  }
  {
    SCOPED_TRACE("full block, reallocation fails");
    CSecureBuffer buffer("0123456789abcdef");
    heap.freed.clear();
    heap.failNextReallocate = true;
    const char* terminated = buffer.CStr();
    ASSERT_NE(terminated, nullptr);
    EXPECT_STREQ(terminated, "");
    EXPECT_TRUE(IsEmpty(buffer));
    ASSERT_EQ(heap.freed.size(), 1u);
    EXPECT_TRUE(AllBytesAre(heap.freed[0].data() + kHeaderSize, 16, kWiped));
  }
}

// A size that cannot be rounded or allocated must fail, not wrap around to a
// small block with a huge length.
TEST_F(SecureBufferTest, SizeTooLargeToAllocateFailsInsteadOfWrapping) {
  // Each size wraps at a different step. UINT64_MAX wraps when rounded up to a multiple of 16.
  // UINT64_MAX - 15 is such a multiple already, but adding 23 wraps it to 7. UINT64_MAX - 22
  // rounds up to that same multiple and then wraps to 7 as well.
  const uint64_t sizes[] = {UINT64_MAX, UINT64_MAX - 15, UINT64_MAX - 22};
  for (uint64_t size : sizes) {
    for (const SizingOperation& operation : kSizingOperations) {
      SCOPED_TRACE(std::string(operation.name) + "(" + std::to_string(size) + ")");
      CSecureBuffer empty;
      CSecureBuffer buffer("secret");
      heap.requests.clear();
      heap.freed.clear();

      EXPECT_FALSE(operation.apply(empty, size));
      EXPECT_TRUE(IsEmpty(empty));
      EXPECT_FALSE(operation.apply(buffer, size));
      EXPECT_TRUE(IsEmpty(buffer));
      // The block comes from the buffer with text; the empty one had nothing to free. A size that
      // is too large costs the old content, like a failed reallocation.
      ASSERT_EQ(heap.freed.size(), 1u);
      EXPECT_TRUE(AllBytesAre(heap.freed[0].data() + kHeaderSize, 16, kWiped));
      // The buffer may refuse the size itself or pass it on to the heap, so no particular list is
      // expected. A small request would mean that the size had wrapped.
      for (const Request& request : heap.requests) {
        EXPECT_GT(request.size, UINT64_MAX / 2) << request;
      }
    }
  }
}

TEST_F(SecureBufferTest, ReleaseOfSharedBlockLeavesItIntactToOtherHolder) {
  CSecureBuffer buffer("secret");
  const void* block = buffer.BlockForTesting();
  SetRefCount(block, 2);

  // With a count of 2, releasing only takes one off the count. Wiping or freeing here would
  // destroy content that the other holder still uses.
  buffer.Release();
  EXPECT_TRUE(IsEmpty(buffer));
  EXPECT_TRUE(heap.freed.empty());
  EXPECT_EQ(RefCountAt(block), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(block) + kHeaderSize, 6), "secret");

  TestRelease(const_cast<void*>(block));  // the other holder lets go
}

TEST_F(SecureBufferTest, SetCapacityOnSharedBlockCopiesLeadingBytesIntoBlockOfItsOwn) {
  CSecureBuffer buffer("abcdef");
  const void* shared = buffer.BlockForTesting();
  SetRefCount(shared, 2);
  heap.requests.clear();

  // The length goes from 6 to 3, so only "abc" moves over. It must be an allocation and not a
  // reallocation, because reallocating would take the block away from the other holder. The
  // capacity is 16, the same as before, yet sharing alone forces a new block.
  ASSERT_TRUE(buffer.SetCapacity(3));
  EXPECT_EQ(heap.requests, (Requests{{Call::Allocate, 16 + kAllocationExtra}}));
  EXPECT_NE(buffer.BlockForTesting(), shared);
  EXPECT_TRUE(HoldsOwnBlock(buffer, 16));
  EXPECT_EQ(ContentText(buffer), "abc");
  EXPECT_EQ(RefCountAt(shared), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(shared) + kHeaderSize, 6), "abcdef");

  TestRelease(const_cast<void*>(shared));
}

TEST_F(SecureBufferTest, ReserveEmptyOnSharedBlockTakesNewEmptyBlock) {
  CSecureBuffer buffer("abcdef");
  const void* shared = buffer.BlockForTesting();
  SetRefCount(shared, 2);
  heap.requests.clear();

  // The shared block would be large enough, but it cannot be emptied for one holder only. Nothing
  // is copied, since the result has length 0.
  ASSERT_TRUE(buffer.ReserveEmpty(6));
  EXPECT_EQ(heap.requests, (Requests{{Call::Allocate, 16 + kAllocationExtra}}));
  EXPECT_NE(buffer.BlockForTesting(), shared);
  EXPECT_TRUE(HoldsOwnBlock(buffer, 16));
  EXPECT_EQ(buffer.Length(), 0u);
  EXPECT_EQ(RefCountAt(shared), 1);

  TestRelease(const_cast<void*>(shared));
}

// The order matters here: the buffer's share is gone by the time the new allocation fails, so the
// buffer ends up empty instead of falling back to the shared block. The other holder keeps its
// content unwiped.
TEST_F(SecureBufferTest, FailedNewBlockAfterGivingUpSharedBlockLeavesItToOtherHolder) {
  for (const SizingOperation& operation : kSizingOperations) {
    SCOPED_TRACE(operation.name);
    CSecureBuffer buffer("abcdef");
    const void* shared = buffer.BlockForTesting();
    SetRefCount(shared, 2);
    heap.freed.clear();
    heap.failNextAllocate = true;

    EXPECT_FALSE(operation.apply(buffer, 3));
    EXPECT_TRUE(IsEmpty(buffer));
    EXPECT_TRUE(heap.freed.empty());
    EXPECT_EQ(RefCountAt(shared), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(shared) + kHeaderSize, 6), "abcdef");

    // Needed in each round, as the next one shares a new block and TearDown expects none to remain
    // live.
    TestRelease(const_cast<void*>(shared));
  }
}

TEST_F(SecureBufferTest, NullHeapRestoresRuntimeHeap) {
  EXPECT_EQ(kc::SetSecureBufferHeap(nullptr), &kTestHeap);
  {
    // Destroyed at the end of the inner scope, while the runtime heap is still selected. If it
    // lived until the test heap was back, its block would be released to a heap that never handed
    // it out.
    CSecureBuffer buffer("runtime");
    EXPECT_STREQ(buffer.CStr(), "runtime");
    EXPECT_EQ(buffer.Capacity(), 16u);
  }
  EXPECT_TRUE(heap.requests.empty());
  EXPECT_TRUE(heap.freed.empty());
  // TearDown expects to find the test heap installed.
  kc::SetSecureBufferHeap(&kTestHeap);
}

}  // namespace
