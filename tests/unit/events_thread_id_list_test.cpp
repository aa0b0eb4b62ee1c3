// The list of threads told of one slot's latest event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "events/thread_id_list.h"
#include "platform/os.h"
#include "support/failing_array_new.h"
#include "support/events_threads.h"

namespace {

// Drives a list that holds one tag for each thread that adds itself, with room for 64 tags after
// the first addition and 128 after the 65th. AddCurrentThread answers false both for a thread
// already listed and for an array that cannot be had, so the tests also read Count, Capacity and
// Tags. The allocation switch outlasts a test's body, and two tests end with it on, so TearDown
// turns it off for the next one.
class ThreadIdList : public ::testing::Test {
 protected:
  void TearDown() override { kctest::FailArrayAllocations(false); }
};

TEST_F(ThreadIdList, FirstAdditionMakesRoomFor64AndTheSameThreadIsNotAddedTwice) {
  kc::CThreadIdList list;
  EXPECT_EQ(list.Capacity(), 0u);
  EXPECT_EQ(list.Tags(), nullptr);

  EXPECT_TRUE(list.AddCurrentThread());
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Capacity(), 64u);
  EXPECT_EQ(list.Tags()[0], kc::os::CurrentThreadTag());

  EXPECT_FALSE(list.AddCurrentThread());
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Capacity(), 64u);
}

TEST_F(ThreadIdList, ClearKeepsTheArraySoTheThreadIsAddedAgainWithoutAllocating) {
  kc::CThreadIdList list;
  ASSERT_TRUE(list.AddCurrentThread());
  const uintptr_t* array = list.Tags();

  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Capacity(), 64u);

  // With new arrays refused, a successful addition can only have used the array that Clear kept.
  kctest::FailArrayAllocations(true);
  EXPECT_TRUE(list.AddCurrentThread());
  EXPECT_EQ(list.Tags(), array);
  EXPECT_EQ(list.Count(), 1u);
}

TEST_F(ThreadIdList, AListThatCannotGetItsFirstArrayStaysEmptyAndAnswersFalse) {
  kc::CThreadIdList list;
  kctest::FailArrayAllocations(true);
  EXPECT_FALSE(list.AddCurrentThread());
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Capacity(), 0u);
  EXPECT_EQ(list.Tags(), nullptr);
}

// 65 threads, all alive at once, add themselves in turn.
TEST_F(ThreadIdList, The65thThreadGrowsTheArrayBy64KeepingEveryTagInOrder) {
  constexpr size_t kThreads = 65;
  kc::CThreadIdList list;
  std::vector<uintptr_t> expected;

  std::vector<std::unique_ptr<kctest::HostThread>> threads;
  for (size_t i = 0; i < kThreads; ++i) threads.push_back(std::make_unique<kctest::HostThread>());
  // Runs the addition on thread i and waits for it, so only one thread touches the list at a time
  // and the tags arrive in index order. The tag is read on that same thread, since this one has
  // another.
  auto add = [&](size_t i) {
    auto added = threads[i]->Start([&] { return std::make_pair(list.AddCurrentThread(), kc::os::CurrentThreadTag()); });
    return kctest::Await(added, "AddCurrentThread");
  };

  // Indexes 0 to 63 fill the first array exactly, which leaves thread 64 to force the growth.
  for (size_t i = 0; i + 1 < kThreads; ++i) {
    auto [added, id] = add(i);
    EXPECT_TRUE(added) << i;
    expected.push_back(id);
  }
  EXPECT_EQ(list.Capacity(), 64u);

  // Growth that fails leaves the list as it was.
  kctest::FailArrayAllocations(true);
  const uintptr_t* before = list.Tags();
  EXPECT_FALSE(add(kThreads - 1).first);
  EXPECT_EQ(list.Count(), 64u);
  EXPECT_EQ(list.Capacity(), 64u);
  EXPECT_EQ(list.Tags(), before);
  kctest::FailArrayAllocations(false);

  // The refused attempt left no tag behind, so the same thread can still be added.
  auto [added, id] = add(kThreads - 1);
  EXPECT_TRUE(added);
  expected.push_back(id);
  EXPECT_EQ(list.Capacity(), 128u);
  ASSERT_EQ(list.Count(), kThreads);
  EXPECT_EQ(std::vector<uintptr_t>(list.Tags(), list.Tags() + list.Count()), expected);

  // Every thread is now found, the earliest included.
  EXPECT_FALSE(add(0).first);
  EXPECT_FALSE(add(kThreads - 1).first);
  EXPECT_EQ(list.Count(), kThreads);
}

}  // namespace
