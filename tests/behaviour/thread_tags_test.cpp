// Where the lock keeps the tag of each thread, and that the wrapper works in a process whose
// thread-local storage is used up: a thread keeps one tag for the life of the load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/events_threads.h"
#include "support/fake_script.h"
#include "support/host_fixture.h"
#include "support/test_os.h"

namespace {

using kctest::Await;
using kctest::HostThread;
namespace os = kctest::os;

class ThreadTags : public kctest::HostFixture {
 protected:
  ThreadTags() : HostFixture(Setting().WithoutDialogModule().NotLoaded()) {}
};

#if !defined(_WIN32)
// A host that has loaded libraries with initial-exec TLS (for itself or for a plug-in) until the
// static TLS reserve is gone: a library that needs room there no longer loads, the wrapper does,
// and its lock knows each thread.
TEST_F(ThreadTags, TheWrapperLoadsAndWorksInAProcessWhoseStaticTlsReserveIsUsedUp) {
  // Largest first, each that still finds room takes it, until not even the smallest fits.
  for (int bytes : {KCTEST_STATIC_TLS_SIZES}) {
    os::OpenLibrary((kctest::BuiltModulesDir() / ("libkcstatictls" + std::to_string(bytes) + ".so")).string(), false);
  }
  const std::string smallest = (kctest::BuiltModulesDir() / "libkcstatictlslast8.so").string();
  ASSERT_EQ(os::OpenLibrary(smallest, false), nullptr) << "the static TLS reserve still had room";
  EXPECT_NE(os::LastLoadError().find("static TLS"), std::string::npos) << os::LastLoadError();

  wrapper = kctest::LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(NULL_PTR), CKR_OK);
  HostThread a;
  auto told = a.Start([&] {
    CK_INFO info{};
    return wrapper->C_GetInfo(&info);
  });
  EXPECT_EQ(Await(told, "C_GetInfo on another thread"), CKR_OK);
  CK_INFO info{};
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_OK);
}
#endif

#if defined(_WIN32)
// Gives the slots back however the test ends, so that the rest of the process has them again.
struct TakenSlots {
  std::vector<unsigned long> slots;
  ~TakenSlots() {
    for (unsigned long slot : slots) os::GiveBackThreadLocalSlot(slot);
  }
};

// While the process has no thread-local slot left, a thread's tag is its thread ID. When another
// library frees a slot later, a thread inside the lock must not take a new tag on its next entry:
// the lock would no longer know it as its holder, and it would wait for itself.
TEST_F(ThreadTags, AThreadKeepsItsTagWhenASlotIsFreedWhileItHoldsTheLockAfterTheSlotsRanOut) {
  HostThread a, b;  // started first: only the wrapper is to miss a slot
  TakenSlots taken;
  taken.slots = os::TakeEveryThreadLocalSlot();
  ASSERT_FALSE(taken.slots.empty());

  wrapper = kctest::LoadWrapper();
  auto initialized = a.Start([&] { return wrapper->C_Initialize(NULL_PTR); });
  ASSERT_EQ(Await(initialized, "C_Initialize"), CKR_OK);

  // Inside the token module, with the wrapper's lock held, a slot comes free and the thread
  // enters the wrapper again.
  const unsigned long freed = taken.slots.back();
  kctest::FakeToken::On(&CK_FUNCTION_LIST::C_GetMechanismList, [&](const kcf_call&) {
    os::GiveBackThreadLocalSlot(freed);
    taken.slots.pop_back();
    CK_FUNCTION_LIST* again = nullptr;
    return wrapper->C_GetFunctionList(&again);
  });
  auto listed = a.Start([&] {
    CK_ULONG count = 0;
    return wrapper->C_GetMechanismList(1, NULL_PTR, &count);
  });
  EXPECT_EQ(Await(listed, "the entry into the wrapper again from inside the token module"), CKR_OK);

  // The lock is free for another thread, and the wrapper left the freed slot alone.
  auto other = b.Start([&] {
    CK_INFO info{};
    return wrapper->C_GetInfo(&info);
  });
  EXPECT_EQ(Await(other, "C_GetInfo on another thread"), CKR_OK);
  EXPECT_EQ(os::NextThreadLocalSlot(), freed);
}
#endif

}  // namespace
