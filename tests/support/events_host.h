// The frame of the slot-event behaviour tests: the wrapper loaded as a host loads it, over the
// test token module with the slot source's handlers, and host threads that call it.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <ostream>

#include "support/events_slot_source.h"
#include "support/events_threads.h"
#include "support/fake_script.h"
#include "support/harness.h"

namespace kctest {

constexpr CK_SLOT_ID kUnset = 0xEEEE;  // what *pSlot holds until something writes it

// What one C_WaitForSlotEvent call returned.
struct Told {
  CK_RV rv;
  CK_SLOT_ID slot;
  bool operator==(const Told& other) const { return rv == other.rv && slot == other.slot; }
};
inline std::ostream& operator<<(std::ostream& out, const Told& told) {
  return out << "{rv 0x" << std::hex << told.rv << std::dec << ", slot " << told.slot << "}";
}
inline Told Event(CK_SLOT_ID slot) { return {CKR_OK, slot}; }
inline Told NoEvent() { return {CKR_NO_EVENT, kUnset}; }

class SlotEventHost : public ::testing::Test {
 protected:
  explicit SlotEventHost(bool releaseOnFinalize = true) : source(releaseOnFinalize) {}

  void SetUp() override {
    InstallTokenModule();
    wrapper = LoadWrapper();
    if (Initialize()) {
      ASSERT_EQ(wrapper->C_Initialize(NULL_PTR), CKR_OK);
    }
  }
  // What must hold after every test: the token module was called as the wrapper promises.
  void TearDown() override {
    EXPECT_EQ(Overlaps(), 0u) << Describe(Calls());
    EXPECT_EQ(StaleCalls(), 0u) << Describe(Calls());
    EXPECT_LE(source.MostInside(), 1u);
    EXPECT_EQ(source.OutlivedTheirModule(), 0u);
  }
  virtual bool Initialize() const { return true; }

  // A C_WaitForSlotEvent call made on `thread`.
  std::future<Told> Wait(HostThread& thread, CK_FLAGS flags = 0, CK_VOID_PTR pReserved = NULL_PTR) {
    return thread.Start([=] {
      CK_SLOT_ID slot = kUnset;
      const CK_RV rv = wrapper->C_WaitForSlotEvent(flags, &slot, pReserved);
      return Told{rv, slot};
    });
  }
  // The same call, waited for.
  Told Call(HostThread& thread, CK_FLAGS flags = 0) {
    auto told = Wait(thread, flags);
    return Await(told, "C_WaitForSlotEvent");
  }
  // The fake's id of that thread, as its calls record it.
  static uint64_t FakeIdOf(HostThread& thread) {
    auto id = thread.Start([] { return CurrentThread(); });
    return Await(id, "thread id");
  }

  SlotSource source;
  CK_FUNCTION_LIST* wrapper = nullptr;
};

}  // namespace kctest
