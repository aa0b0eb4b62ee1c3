// Slot events under load: blocking waiters that call again as soon as they return, a
// non-blocking poller, plain forwards and slot-list polls that reload the module under the
// waiter, back to back, while the token module reports events. No call may fail; afterwards no
// thread has been told twice of one event, and every thread, calling again, has been told of
// every event.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/events_host.h"

namespace {

using kctest::Await;
using kctest::HostThread;
using kctest::Tick;

constexpr int kWaiters = 4;
constexpr uint64_t kRounds = 3;
constexpr int kPollsARound = 2;  // the second reloads while the waiter goes back into the module
constexpr CK_SLOT_ID kSlots = 5;
constexpr size_t kEventsBetweenReloads = 40;

// Every slot one thread was told of, with the moment its call returned.
struct Telling {
  CK_SLOT_ID slot;
  uint64_t stamp;
};

class SlotEventStress : public kctest::SlotEventHost {
 protected:
  // Calls until stop is set (blocking) or until nothing is pending (non-blocking, drain).
  std::vector<Telling> CallUntil(CK_FLAGS flags, const std::atomic<bool>* stop) {
    std::vector<Telling> told;
    for (;;) {
      if (stop != nullptr && stop->load()) return told;
      CK_SLOT_ID slot = kctest::kUnset;
      const CK_RV rv = wrapper->C_WaitForSlotEvent(flags, &slot, NULL_PTR);
      if (rv == CKR_OK) {
        told.push_back({slot, Tick()});
      } else if (rv == CKR_NO_EVENT) {
        if (stop == nullptr) return told;
      } else {
        ADD_FAILURE() << "C_WaitForSlotEvent returned 0x" << std::hex << rv;
        return told;
      }
    }
  }
};

TEST_F(SlotEventStress, EveryThreadIsToldOfEveryEventAtMostOnceAndNoWaitFails) {
  std::atomic<bool> stop{false};

  std::vector<std::unique_ptr<HostThread>> waiters;
  std::vector<std::future<std::vector<Telling>>> waiting;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<HostThread>());
    waiting.push_back(waiters.back()->Start([&] { return CallUntil(0, &stop); }));
  }
  HostThread poller, forwarder, reloader;
  auto polling = poller.Start([&] { return CallUntil(CKF_DONT_BLOCK, &stop); });
  auto forwarding = forwarder.Start([&] {
    uint64_t failures = 0;
    while (!stop) {
      CK_INFO info{};
      CK_SLOT_INFO slotInfo{};
      failures += wrapper->C_GetInfo(&info) != CKR_OK;
      failures += wrapper->C_GetSlotInfo(1, &slotInfo) != CKR_OK;
    }
    return failures;
  });
  // Each poll of a round starts while a waiter is inside the module with no event on its way to
  // it, so that it has to release it: the second finds the waiter back in the fresh module.
  // Events resume after the round.
  std::mutex posting;
  uint64_t quietUntilFinalizes = 0;
  auto reloading = reloader.Start([&] {
    uint64_t failures = 0;
    for (uint64_t i = 1; i <= kRounds; ++i) {
      kctest::AwaitCondition([&] { return source.Deliveries().size() >= kEventsBetweenReloads * i; },
                             "events before the reload");
      {
        std::lock_guard<std::mutex> lock(posting);
        quietUntilFinalizes = source.Finalizes() + kPollsARound;
      }
      for (int poll = 0; poll < kPollsARound; ++poll) {
        source.AwaitWaiter(0, "a waiter inside the module before the reload");
        token.NoSlotFor(1);
        CK_ULONG count = 0;
        failures += wrapper->C_GetSlotList(CK_FALSE, NULL_PTR, &count) != CKR_OK || count != 1;
      }
    }
    return failures;
  });

  // Events while everything runs, until the reloads are over.
  uint64_t posted = 0;
  kctest::AwaitCondition(
      [&] {
        {
          std::lock_guard<std::mutex> lock(posting);
          if (source.Inside() == 1 && source.Finalizes() >= quietUntilFinalizes) source.PostEvent(1 + posted++ % kSlots);
        }
        return reloading.wait_for(std::chrono::milliseconds(3)) == std::future_status::ready;
      },
      "the reloads", std::chrono::seconds(40));
  EXPECT_EQ(Await(reloading, "the reloads"), 0u);
  EXPECT_EQ(kctest::TokenUnloads(), static_cast<uint32_t>(kRounds * kPollsARound));
  EXPECT_EQ(source.Finalizes(), kRounds * kPollsARound) << "each poll released a waiter";

  // Stop: each event posted now releases the threads waiting, which then see the flag.
  stop = true;
  std::vector<std::vector<Telling>> told;
  for (auto& f : waiting) {
    kctest::AwaitCondition(
        [&] {
          if (source.Inside() == 1) source.PostEvent(1);
          return f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
        },
        "a waiter to stop");
    told.push_back(f.get());
  }
  told.push_back(Await(polling, "the poller"));
  EXPECT_EQ(Await(forwarding, "the forwarder"), 0u);

  // Each thread, calling again, learns of what it has not been told yet.
  for (size_t i = 0; i < waiters.size(); ++i) {
    auto drained = waiters[i]->Start([&] { return CallUntil(CKF_DONT_BLOCK, nullptr); });
    for (const Telling& t : Await(drained, "a drain")) told[i].push_back(t);
  }
  auto drained = poller.Start([&] { return CallUntil(CKF_DONT_BLOCK, nullptr); });
  for (const Telling& t : Await(drained, "the poller's drain")) told.back().push_back(t);

  // The k-th telling of a slot to one thread needs k events on that slot before it, and every
  // event is followed by a telling of its slot to every thread.
  const auto deliveries = source.Deliveries();
  for (size_t t = 0; t < told.size(); ++t) {
    std::map<CK_SLOT_ID, size_t> times;
    for (const Telling& telling : told[t]) {
      const size_t k = ++times[telling.slot];
      size_t before = 0;
      for (const auto& d : deliveries) before += d.slot == telling.slot && d.stamp < telling.stamp;
      EXPECT_GE(before, k) << "thread " << t << " told of slot " << telling.slot << " once too often";
    }
    for (const auto& d : deliveries) {
      const bool toldAfter = std::any_of(told[t].begin(), told[t].end(), [&](const Telling& telling) {
        return telling.slot == d.slot && telling.stamp > d.stamp;
      });
      EXPECT_TRUE(toldAfter) << "thread " << t << " never told of slot " << d.slot << "'s event " << d.stamp;
    }
  }
}

}  // namespace
