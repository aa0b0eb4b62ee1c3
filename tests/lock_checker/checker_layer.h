// The lock's atomic words, clock and pauses for the checker's build of the lock: every operation
// on a word, every clock read, pause, sleep and wake is a step, and before each one the thread
// hands control to the checker's scheduler, which chooses the thread whose step comes next. The
// threads run one at a time, so a step needs no atomic instruction of its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace kc::os {

namespace lockcheck {

enum class Op : uint8_t {
  kStart,  // a thread not yet started
  kLoad,
  kStore,
  kExchange,
  kFetchAdd,
  kFetchSub,
  kFetchOr,
  kFetchAnd,
  kCompareExchange,
  kClock,
  kPause,
  kYield,
  kSleep,
  kWake,
  kBack,     // a sleeper woken, before it runs on
  kHolding,  // a thread of the scenario inside the lock, between its entry and its leave
};

// Before a step: returns once the scheduler lets the calling thread take it.
void Step(Op op, const void* word);
// After it: what the thread saw (its next steps depend on nothing else) and whether the word
// changed.
void Saw(Op op, const void* word, uint64_t value, bool changed);

}  // namespace lockcheck

template <class T>
class LockAtomic {
 public:
  using Order = std::memory_order;

  T load(Order = std::memory_order_seq_cst) const {
    lockcheck::Step(lockcheck::Op::kLoad, this);
    lockcheck::Saw(lockcheck::Op::kLoad, this, static_cast<uint64_t>(value), false);
    return value;
  }
  void store(T desired, Order = std::memory_order_seq_cst) {
    lockcheck::Step(lockcheck::Op::kStore, this);
    const bool changed = value != desired;
    value = desired;
    lockcheck::Saw(lockcheck::Op::kStore, this, static_cast<uint64_t>(desired), changed);
  }
  T exchange(T desired, Order = std::memory_order_seq_cst) {
    return Change(lockcheck::Op::kExchange, [desired](T) { return desired; });
  }
  T fetch_add(T operand, Order = std::memory_order_seq_cst) {
    return Change(lockcheck::Op::kFetchAdd, [operand](T old) { return static_cast<T>(old + operand); });
  }
  T fetch_sub(T operand, Order = std::memory_order_seq_cst) {
    return Change(lockcheck::Op::kFetchSub, [operand](T old) { return static_cast<T>(old - operand); });
  }
  T fetch_or(T operand, Order = std::memory_order_seq_cst) {
    return Change(lockcheck::Op::kFetchOr, [operand](T old) { return static_cast<T>(old | operand); });
  }
  T fetch_and(T operand, Order = std::memory_order_seq_cst) {
    return Change(lockcheck::Op::kFetchAnd, [operand](T old) { return static_cast<T>(old & operand); });
  }
  // A weak compare-and-swap fails only where the word differs (as on x86-64, the lock's targets).
  bool compare_exchange_strong(T& expected, T desired, Order = std::memory_order_seq_cst) {
    return CompareExchange(expected, desired);
  }
  bool compare_exchange_strong(T& expected, T desired, Order, Order) { return CompareExchange(expected, desired); }
  bool compare_exchange_weak(T& expected, T desired, Order = std::memory_order_seq_cst) {
    return CompareExchange(expected, desired);
  }
  bool compare_exchange_weak(T& expected, T desired, Order, Order) { return CompareExchange(expected, desired); }

  // The checker's own look, outside every step (the sleep's comparison, the end state).
  T Peek() const { return value; }
  void Set(T v) { value = v; }

 private:
  // The new value is worked out from the word as the step finds it.
  template <class Next>
  T Change(lockcheck::Op op, Next next) {
    lockcheck::Step(op, this);
    const T old = value;
    value = next(old);
    lockcheck::Saw(op, this, static_cast<uint64_t>(old), value != old);
    return old;
  }
  bool CompareExchange(T& expected, T desired) {
    lockcheck::Step(lockcheck::Op::kCompareExchange, this);
    if (value == expected) {
      const bool changed = value != desired;
      value = desired;
      lockcheck::Saw(lockcheck::Op::kCompareExchange, this, 1, changed);
      return true;
    }
    expected = value;
    lockcheck::Saw(lockcheck::Op::kCompareExchange, this, static_cast<uint64_t>(value) << 1, false);
    return false;
  }

  T value;
};

// Looks at the clock and the state word every round, so that a spin with nothing new to see is
// one round (which the checker then treats as blocked until a word changes or time passes).
constexpr unsigned kLockSpinRoundsPerLook = 1;

// The fault planted in this build of the lock (KCWRAP_LOCK_PLANT), if any.
enum class LockFault {
  kNone,
  kHandOffFrees,          // a hand-off that also frees the lock
  kMarkWithoutWake,       // a free that marks a sleeper woken but wakes nobody
  kNoSecondLook,          // a leave that does not look at the state word again after taking the lock back
  kHeirLeftUnwoken,       // a hand-off to a heir whose spin ends meanwhile, which sleeps unwoken
  kStandbyHeirUnpoked,    // the standby handed the lock as the heir taken for a standby: nobody poked
  kCallLeftToStandby,     // a call left to a standby that gives up or takes the free lock, never answered
};
#if defined(KCWRAP_LOCK_PLANT)
constexpr LockFault kPlantedFault = LockFault::KCWRAP_LOCK_PLANT;
#else
constexpr LockFault kPlantedFault = LockFault::kNone;
#endif
#define KC_LOCK_PLANTED(fault) (::kc::os::kPlantedFault == ::kc::os::LockFault::fault)

int64_t LockClockNanoseconds();
void LockPause();
void LockYield();

}  // namespace kc::os
