// The frame of the slot-event behaviour tests: the host fixture without a dialog module, the
// slot source beside the token model (which reports slot 1), and host threads that call the
// wrapper.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <ostream>

#include "support/events_slot_source.h"
#include "support/events_threads.h"
#include "support/host_fixture.h"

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

class SlotEventHost : public HostFixture {
 protected:
  explicit SlotEventHost(bool releaseOnFinalize = true, bool initialize = true)
      : HostFixture(initialize ? Setting().WithoutDialogModule() : Setting().WithoutDialogModule().NotInitialized()),
        source(releaseOnFinalize) {
    token.slots = {1};
  }

  // Besides the fixture's checks: one thread at a time waited in the module, and none of them
  // was still inside a load of the module that had gone.
  void TearDown() override {
    HostFixture::TearDown();
    EXPECT_LE(source.MostInside(), 1u);
    EXPECT_EQ(source.OutlivedTheirModule(), 0u);
  }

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
  // `waiting` is the `entered`-th call to reach the module's C_WaitForSlotEvent, stays blocked
  // there, and returns the module's next event, on `slot`.
  void ExpectWaitEndsWithEvent(std::future<Told>& waiting, uint64_t entered, CK_SLOT_ID slot, const char* who) {
    source.AwaitWaiter(entered, who);
    EXPECT_TRUE(StillBlocked(waiting)) << who;
    source.PostEvent(slot);
    EXPECT_EQ(Await(waiting, who), Event(slot)) << who;
  }
  // The same of a new call on `thread`.
  void ExpectNextCallWaitsForEvent(HostThread& thread, uint64_t entered, CK_SLOT_ID slot, const char* who) {
    auto waiting = Wait(thread);
    ExpectWaitEndsWithEvent(waiting, entered, slot, who);
  }
  // The fake's id of that thread, as its calls record it.
  static uint64_t FakeIdOf(HostThread& thread) {
    auto id = thread.Start([] { return CurrentThread(); });
    return Await(id, "thread id");
  }

  SlotSource source;
};

}  // namespace kctest
