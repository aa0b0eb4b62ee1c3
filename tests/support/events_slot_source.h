// Slot events of the test token module, as handlers of the fake: its C_WaitForSlotEvent blocks
// until the test posts an event or a result, and returns CKR_CRYPTOKI_NOT_INITIALIZED once the
// module's C_Finalize has been called (as PKCS #11 asks of a finalised module); C_Initialize
// makes it initialised again. With CKF_DONT_BLOCK it takes the next outcome posted, or answers
// CKR_NO_EVENT at once when there is none. The handlers' state outlives every load of the module.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "support/events_threads.h"
#include "support/fake_script.h"

namespace kctest {

// A process-wide clock: stamps taken on different threads compare as the events happened.
inline uint64_t Tick() {
  static std::atomic<uint64_t> clock{0};
  return ++clock;
}

class SlotSource {
 public:
  struct Delivery {
    CK_SLOT_ID slot;
    uint64_t stamp;   // Tick() as the module's call returned it
    uint64_t thread;  // the fake's id of the thread that received it
  };

  // releaseOnFinalize false makes a faulty module, whose blocked wait ignores C_Finalize.
  explicit SlotSource(bool releaseOnFinalize = true) : state(std::make_shared<State>()) {
    state->releaseOnFinalize = releaseOnFinalize;
    std::shared_ptr<State> s = state;
    FakeToken::On(&CK_FUNCTION_LIST::C_Initialize, [s](const kcf_call& call) {
      const auto* args = arg<const CK_C_INITIALIZE_ARGS*>(call, 0);
      std::lock_guard<std::mutex> lock(s->mutex);
      s->initializeFlags.push_back(args != nullptr ? args->flags : kNoInitializeArguments);
      s->initialized = true;
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_Finalize, [s](const kcf_call&) {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->initialized = false;
      ++s->finalizes;
      s->changed.notify_all();
      return CKR_OK;
    });
    FakeToken::On(&CK_FUNCTION_LIST::C_WaitForSlotEvent, [s](const kcf_call& call) { return s->Wait(call); });
  }

  void PostEvent(CK_SLOT_ID slot) { Post({true, slot, CKR_OK}); }
  // The next C_Finalize hands the thread blocked in the wait an event on slot instead of
  // CKR_CRYPTOKI_NOT_INITIALIZED, as a module does whose event came as the host finalised it.
  void HandOutEventAtFinalize(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->eventAtFinalize = true;
    state->finalizeSlot = slot;
  }
  void PostResult(CK_RV rv) { Post({false, 0, rv}); }
  // From now on every wait, blocking or not, answers rv at once (a module that cannot wait).
  void AnswerEveryWait(CK_RV rv) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->everyAnswer = rv;
    state->answersEvery = true;
  }

  // Waits until `entered` blocking calls in all have entered the module's C_WaitForSlotEvent and
  // one of them is blocked there now.
  void AwaitWaiter(uint64_t entered, const char* what) {
    AwaitCondition(
        [&] {
          std::lock_guard<std::mutex> lock(state->mutex);
          return state->entered >= entered && state->inside == 1 && state->outcomes.empty();
        },
        what);
  }

  // The flags of each C_Initialize's arguments, kNoInitializeArguments for none.
  static constexpr CK_FLAGS kNoInitializeArguments = ~CK_FLAGS{0};
  std::vector<CK_FLAGS> InitializeFlags() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->initializeFlags;
  }

  // Blocking calls of the module's C_WaitForSlotEvent: so far, and inside now.
  uint64_t Entered() const { return Read(&State::entered); }
  uint64_t Inside() const { return Read(&State::inside); }
  // Calls with CKF_DONT_BLOCK so far.
  uint64_t Polls() const { return Read(&State::polls); }
  // The most calls, blocking or not, that were inside at once.
  uint64_t MostInside() const { return Read(&State::mostInside); }
  uint64_t Finalizes() const { return Read(&State::finalizes); }
  // Calls that were still inside when their load of the module was unloaded.
  uint64_t OutlivedTheirModule() const { return Read(&State::outlived); }
  // The fake's thread ids of the calls, in the order they entered.
  std::vector<uint64_t> CallerThreads() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->callers;
  }
  std::vector<Delivery> Deliveries() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->deliveries;
  }

 private:
  struct Outcome {
    bool event;
    CK_SLOT_ID slot;
    CK_RV rv;
  };

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Outcome> outcomes;
    bool releaseOnFinalize = true;
    bool initialized = false;
    bool eventAtFinalize = false;
    CK_SLOT_ID finalizeSlot = 0;
    bool answersEvery = false;
    CK_RV everyAnswer = CKR_OK;
    uint64_t entered = 0, inside = 0, polls = 0, mostInside = 0, finalizes = 0, outlived = 0;
    std::vector<uint64_t> callers;
    std::vector<Delivery> deliveries;
    std::vector<CK_FLAGS> initializeFlags;

    CK_RV Wait(const kcf_call& call) {
      if ((arg<CK_FLAGS>(call, 0) & CKF_DONT_BLOCK) != 0) return Poll(call);
      auto* pSlot = arg<CK_SLOT_ID_PTR>(call, 1);
      std::unique_lock<std::mutex> lock(mutex);
      if (answersEvery) return everyAnswer;
      ++entered;
      mostInside = std::max(mostInside, ++inside);
      callers.push_back(call.thread);
      // The call leaves however it ends, also when its thread is cancelled in the wait (the
      // wait takes the mutex again before the thread unwinds).
      struct Leave {
        State& state;
        ~Leave() {
          --state.inside;
          state.changed.notify_all();
        }
      } leave{*this};
      changed.notify_all();
      auto finalized = [&] { return releaseOnFinalize && !initialized; };
      changed.wait(lock, [&] { return finalized() || !outcomes.empty(); });
      CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
      if (finalized() && eventAtFinalize) {
        eventAtFinalize = false;
        rv = CKR_OK;
        *pSlot = finalizeSlot;
        deliveries.push_back({finalizeSlot, Tick(), call.thread});
      } else if (!finalized()) {
        const Outcome outcome = outcomes.front();
        outcomes.pop_front();
        rv = outcome.rv;
        if (outcome.event) {
          *pSlot = outcome.slot;
          deliveries.push_back({outcome.slot, Tick(), call.thread});
        }
      }
      // Each load is unloaded before the next one is made: load g is gone once g unloads happened.
      if (kcf_unloads(KCF_MODULE_TOKEN) >= call.generation) ++outlived;
      return rv;
    }

    // A call with CKF_DONT_BLOCK: what is posted already, else no event; never waits.
    CK_RV Poll(const kcf_call& call) {
      auto* pSlot = arg<CK_SLOT_ID_PTR>(call, 1);
      std::lock_guard<std::mutex> lock(mutex);
      ++polls;
      mostInside = std::max(mostInside, inside + 1);  // beside any blocked call
      if (answersEvery) return everyAnswer;
      if (releaseOnFinalize && !initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
      if (outcomes.empty()) return CKR_NO_EVENT;
      const Outcome outcome = outcomes.front();
      outcomes.pop_front();
      if (outcome.event) {
        *pSlot = outcome.slot;
        deliveries.push_back({outcome.slot, Tick(), call.thread});
      }
      return outcome.rv;
    }
  };

  void Post(Outcome outcome) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->outcomes.push_back(outcome);
    state->changed.notify_all();
  }

  uint64_t Read(uint64_t State::*field) const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return (*state).*field;
  }

  std::shared_ptr<State> state;
};

}  // namespace kctest
