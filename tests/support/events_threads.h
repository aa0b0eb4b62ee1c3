// Threads for the slot-event tests: a host thread that lives as long as the test and makes one
// call at a time, so that every call of one "thread" really comes from one system thread (ids
// of ended threads are reused), and waits that end the test process instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kctest {

constexpr std::chrono::seconds kHangLimit{20};

// A wait that did not end in time: the failure is printed and the process ends at once, since
// a thread stuck inside the wrapper can be neither joined nor left running into the exit.
[[noreturn]] inline void FailHung(const char* what) {
  ADD_FAILURE() << "hung: " << what;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(3);
}

// Waits until pred() holds, or fails the test as hung.
template <class Predicate>
void AwaitCondition(Predicate pred, const char* what, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) FailHung(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

template <class T>
T Await(std::future<T>& future, const char* what, std::chrono::milliseconds limit = kHangLimit) {
  if (future.wait_for(limit) != std::future_status::ready) FailHung(what);
  return future.get();
}

// Whether the call has not returned after a short while (for a call expected to block).
template <class T>
bool StillBlocked(std::future<T>& future, std::chrono::milliseconds grace = std::chrono::milliseconds(300)) {
  return future.wait_for(grace) == std::future_status::timeout;
}

class HostThread {
 public:
  HostThread() : thread([this] { Run(); }) {}
  ~HostThread() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    thread.join();
  }
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Runs call on this thread, after the calls given before it; the future holds its result.
  template <class Call>
  auto Start(Call call) -> std::future<decltype(call())> {
    auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::move(call));
    auto future = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.push_back([task] { (*task)(); });
    }
    changed.notify_all();
    return future;
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stop || !pending.empty(); });
        if (pending.empty()) return;
        next = std::move(pending.front());
        pending.erase(pending.begin());
      }
      next();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> pending;
  bool stop = false;
  std::thread thread;
};

}  // namespace kctest
