// A host thread cancelled inside a call of the wrapper (pthread_cancel, Linux) ends cancelled,
// and the process goes on: the thread is unwound through every frame of the wrapper, which runs
// every guard on the way (the lock and the slot-event waiter's lock are left, the token gate is
// left, the slot-event signal is set), so the other threads' calls work as before.
//
// The cancellation takes effect where the thread meets a cancellation point: the pauses of
// C_WaitForSlotEvent, or whatever the token module waits in. A thread whose cancellation is
// held off until it has been asked for meets its first one in the pause of its call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "support/events_host.h"
#include "support/test_os.h"

namespace {

using kctest::Await;
using kctest::Event;
using kctest::HostThread;
using kctest::StillBlocked;
using kctest::os::CancellableThread;

constexpr unsigned kJoinLimitSeconds = 20;  // a bound against a hang only
constexpr CK_RV kNoResult = 0xFFFFFFFFu;    // what `returned` holds until the call returns

class ThreadCancellation : public kctest::SlotEventHost {
 protected:
  void SetUp() override {
    if (kctest::os::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer cannot follow a cancelled thread";
    SlotEventHost::SetUp();
  }

  // A thread of its own that makes `call` and notes the result, should the call ever return.
  std::unique_ptr<CancellableThread> Start(std::function<CK_RV(CK_FUNCTION_LIST*)> call, bool heldOff) {
    CK_FUNCTION_LIST* functions = wrapper;
    return std::make_unique<CancellableThread>([this, functions, call] { returned = call(functions); }, heldOff);
  }

  // Cancels the thread and expects it to end cancelled, inside the call.
  void ExpectEndsCancelled(CancellableThread& thread) {
    thread.Cancel();
    const CancellableThread::End end = thread.Join(kJoinLimitSeconds);
    if (end == CancellableThread::End::Hung) kctest::FailHung("the cancelled thread");
    EXPECT_EQ(end, CancellableThread::End::Cancelled) << "the call returned 0x" << std::hex << returned.load();
    EXPECT_EQ(returned.load(), kNoResult);
  }

  // C_GetSlotList(CK_FALSE, NULL_PTR, &count) on a thread of its own, while the module reports
  // no slot at first: the reload it makes.
  std::pair<CK_RV, CK_ULONG> Reload() {
    HostThread reloader;
    token.NoSlotFor(1);
    auto done = reloader.Start([this] {
      CK_ULONG count = 0;
      const CK_RV rv = wrapper->C_GetSlotList(CK_FALSE, NULL_PTR, &count);
      return std::make_pair(rv, count);
    });
    return Await(done, "the reload", std::chrono::seconds(40));
  }

  // After the cancelled thread, with no thread inside the wrapper: `entered` calls have
  // reached the module's C_WaitForSlotEvent so far. Nothing the cancelled call held is held.
  void ExpectNothingLeftHeld(uint64_t entered) {
    HostThread c, d;
    // apiLock is free.
    auto info = c.Start([this] {
      CK_SLOT_INFO slot{};
      return wrapper->C_GetSlotInfo(1, &slot);
    });
    EXPECT_EQ(Await(info, "a call after the cancelled thread"), CKR_OK);
    // Both are told of the events recorded so far, so that their next calls wait.
    for (HostThread* thread : {&c, &d}) {
      while (Call(*thread, CKF_DONT_BLOCK).rv == CKR_OK) {
      }
    }
    // waitLock is free: the next blocking call waits in the module.
    ExpectNextCallWaitsForEvent(c, entered + 1, 7, "c, the next waiter");
    // No blocking call is counted as still running: C_Finalize with nobody waiting leaves the
    // recorded events alone.
    EXPECT_EQ(wrapper->C_Finalize(NULL_PTR), CKR_OK);
    EXPECT_EQ(Call(d, CKF_DONT_BLOCK), Event(7));
    // The token gate is empty: the reload finds nobody to release in the module and unloads it,
    // finalised once as every load that goes.
    const uint32_t unloads = kctest::TokenUnloads();
    const uint64_t finalizes = source.Finalizes();
    EXPECT_EQ(Reload(), std::make_pair(CKR_OK, CK_ULONG{1}));
    EXPECT_EQ(kctest::TokenUnloads(), unloads + 1) << "the reload found a thread counted inside the module";
    EXPECT_EQ(source.Finalizes(), finalizes + 1);
  }

  std::atomic<CK_RV> returned{kNoResult};
};

// A blocking wait's slot pointer, alive as long as the test.
CK_SLOT_ID g_slot = kctest::kUnset;

CK_RV WaitForSlotEvent(CK_FUNCTION_LIST* functions, CK_FLAGS flags) {
  return functions->C_WaitForSlotEvent(flags, &g_slot, NULL_PTR);
}

TEST_F(ThreadCancellation, ANonBlockingWaitCancelledInItsPauseEndsCancelled) {
  auto thread = Start([](CK_FUNCTION_LIST* f) { return WaitForSlotEvent(f, CKF_DONT_BLOCK); }, true);
  ExpectEndsCancelled(*thread);
  ExpectNothingLeftHeld(0);
}

TEST_F(ThreadCancellation, AWaitCancelledInItsPauseBesideTheWaiterEndsCancelled) {
  HostThread a;
  auto waiting = Wait(a);
  source.AwaitWaiter(1, "a inside the module");
  auto thread = Start([](CK_FUNCTION_LIST* f) { return WaitForSlotEvent(f, 0); }, true);
  ExpectEndsCancelled(*thread);
  // The waiter goes on and is told of its event.
  ExpectWaitEndsWithEvent(waiting, 1, 3, "a");
  ExpectNothingLeftHeld(1);
}

TEST_F(ThreadCancellation, TheWaiterCancelledInsideTheTokenModuleEndsCancelledAndTheNextOneWaits) {
  auto thread = Start([](CK_FUNCTION_LIST* f) { return WaitForSlotEvent(f, 0); }, false);
  source.AwaitWaiter(1, "the thread inside the module");
  HostThread b;
  auto waiting = Wait(b);
  EXPECT_TRUE(StillBlocked(waiting)) << "b waits for the waiter's outcome";
  ExpectEndsCancelled(*thread);
  // The signal was set and waitLock left: b waits in the module in its place.
  ExpectWaitEndsWithEvent(waiting, 2, 5, "b");
  ExpectNothingLeftHeld(2);
}

TEST_F(ThreadCancellation, AThreadCancelledInsideTheTokenModulesLoginEndsCancelled) {
  std::atomic<bool> inside{false};
  kctest::FakeToken::On(&CK_FUNCTION_LIST::C_Login, [&inside](const kcf_call&) {
    inside = true;
    // Stays until its thread is cancelled; the bound makes a thread never cancelled return.
    const auto deadline = std::chrono::steady_clock::now() + kctest::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return CKR_OK;
  });
  auto thread = Start(
      [](CK_FUNCTION_LIST* f) {
        static CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        return f->C_Login(1, CKU_USER, pin, sizeof pin);
      },
      false);
  kctest::AwaitCondition([&] { return inside.load(); }, "the thread inside the module's C_Login");
  ExpectEndsCancelled(*thread);
  ExpectNothingLeftHeld(0);
}

// The reload's pause comes after the module was unloaded: the cancelled thread leaves no module
// loaded, and the wrapper answers as before its first C_Initialize until the host's next one.
TEST_F(ThreadCancellation, AThreadCancelledInTheReloadsPauseEndsCancelledAndTheNextInitializeLoadsTheModule) {
  token.NoSlotFor(1000);
  auto thread = Start(
      [](CK_FUNCTION_LIST* f) {
        static CK_ULONG count = 0;
        return f->C_GetSlotList(CK_FALSE, NULL_PTR, &count);
      },
      true);
  ExpectEndsCancelled(*thread);
  EXPECT_EQ(kctest::TokenUnloads(), 1u);
  EXPECT_FALSE(kctest::TokenMapped());

  CK_SLOT_INFO info{};
  EXPECT_EQ(wrapper->C_GetSlotInfo(1, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  token.NoSlotFor(0);
  EXPECT_EQ(wrapper->C_Initialize(NULL_PTR), CKR_OK);
  EXPECT_EQ(kctest::TokenLoads(), 2u);
  ExpectNothingLeftHeld(0);
}

}  // namespace
