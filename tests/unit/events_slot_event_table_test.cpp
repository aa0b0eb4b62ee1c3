// The slot-event records on their own: who is told of which slot, in which order, and the
// table's limits.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "events/slot_event_table.h"
#include "support/events_threads.h"

namespace {

class SlotEventTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(table.Allocate()); }
  void TearDown() override { table.Release(); }

  // What one Tell on that thread answers: the slot, or nothing.
  std::optional<CK_SLOT_ID> Tell(kctest::HostThread& thread) {
    auto told = thread.Start([this]() -> std::optional<CK_SLOT_ID> {
      CK_SLOT_ID slot = 0xDEAD;
      if (table.TellCurrentThread(&slot)) return slot;
      EXPECT_EQ(slot, 0xDEADu) << "nothing told, nothing written";
      return std::nullopt;
    });
    return kctest::Await(told, "TellCurrentThread");
  }
  void Record(kctest::HostThread& thread, CK_SLOT_ID slot) {
    auto done = thread.Start([this, slot] { table.Record(slot); });
    kctest::Await(done, "Record");
  }

  kc::CSlotEventTable table{};
  kctest::HostThread waiter, a, b;
};

TEST_F(SlotEventTable, EachThreadIsToldOfEachSlotsLatestEventOnceInFirstReportOrder) {
  Record(waiter, 5);
  Record(waiter, 3);
  EXPECT_EQ(Tell(waiter), std::nullopt) << "the waiter was told by the token module";
  EXPECT_EQ(Tell(a), 5u);
  EXPECT_EQ(Tell(a), 3u);
  EXPECT_EQ(Tell(a), std::nullopt);

  // A new event on 5 keeps its place ahead of 3, and two events reach b as one.
  Record(waiter, 5);
  Record(a, 5);
  EXPECT_EQ(table.count, 2);
  EXPECT_EQ(Tell(a), std::nullopt) << "a received this event itself";
  EXPECT_EQ(Tell(waiter), 5u);
  EXPECT_EQ(Tell(b), 5u);
  EXPECT_EQ(Tell(b), 3u);
  EXPECT_EQ(Tell(b), std::nullopt);
}

// Many threads alive at once, each told once, in any order of asking; the waiter's own event
// not again.
TEST_F(SlotEventTable, EveryThreadAliveIsToldOnceWhateverTheOrderTheyAskIn) {
  constexpr size_t kThreads = 130;
  std::vector<std::unique_ptr<kctest::HostThread>> threads;
  for (size_t i = 0; i < kThreads; ++i) threads.push_back(std::make_unique<kctest::HostThread>());
  Record(waiter, 7);
  for (size_t i = 0; i < kThreads; ++i) EXPECT_EQ(Tell(*threads[i]), 7u) << i;
  for (size_t i = kThreads; i-- > 0;) EXPECT_EQ(Tell(*threads[i]), std::nullopt) << i;
  EXPECT_EQ(Tell(waiter), std::nullopt);

  Record(*threads[64], 7);
  for (size_t i = kThreads; i-- > 0;) EXPECT_EQ(Tell(*threads[i]), i == 64 ? std::nullopt : std::optional<CK_SLOT_ID>(7)) << i;
  EXPECT_EQ(Tell(waiter), 7u);
}

TEST_F(SlotEventTable, ANewSlotIsNotRecordedOnce64SlotsHaveRecords) {
  for (CK_SLOT_ID slot = 100; slot < 165; ++slot) Record(waiter, slot);
  EXPECT_EQ(table.count, kc::CSlotEventTable::kCapacity);
  for (CK_SLOT_ID slot = 100; slot < 164; ++slot) EXPECT_EQ(Tell(a), slot);
  EXPECT_EQ(Tell(a), std::nullopt) << "slot 164 found the table full";

  Record(waiter, 120);  // a slot that has a record still takes events
  EXPECT_EQ(Tell(a), 120u);
}

TEST_F(SlotEventTable, EmptyingForgetsEveryEventAndReleasingLeavesATableThatRecordsNothing) {
  Record(waiter, 3);
  table.Empty();
  EXPECT_EQ(Tell(a), std::nullopt);
  Record(waiter, 4);
  EXPECT_EQ(Tell(a), 4u);

  // A thread told of what an index held before is told of what it holds now.
  EXPECT_EQ(Tell(a), std::nullopt);
  table.Empty();
  Record(waiter, 8);
  EXPECT_EQ(Tell(a), 8u);
  EXPECT_EQ(Tell(a), std::nullopt);
  EXPECT_EQ(Tell(waiter), std::nullopt);

  // A thread still running after the clean-up at unload finds an empty table.
  table.Release();
  EXPECT_EQ(table.count, 0);
  Record(waiter, 6);
  EXPECT_EQ(Tell(b), std::nullopt);
}

}  // namespace
