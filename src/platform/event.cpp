// The manual-reset event, the same on every system: one word that the system sleeps on.
#include "platform/os.h"

namespace kc::os {

void InitializeEvent(ManualResetEvent* event, bool signalled) {
  event->word.store(signalled ? kEventSignalled : 0);
}

void SetEvent(ManualResetEvent* event) {
  KC_SCHEDULE_POINT(kSetEvent);
  // One step: signalled, and one set more. Every sleeper is woken, as a set releases them all.
  uint32_t word = event->word.load();
  while (!event->word.compare_exchange_weak(word, (word | kEventSignalled) + 2 * kEventSignalled)) {
  }
  WakeWordSleepers(&event->word);
}

void ResetEvent(ManualResetEvent* event) {
  KC_SCHEDULE_POINT(kResetEvent);
  event->word.fetch_and(~kEventSignalled);
}

void WaitForEvent(ManualResetEvent* event, uint32_t sets) {
  KC_SCHEDULE_POINT(kWaitForEvent);
  // The word equals `sets` exactly while the event is not signalled and no set has come since.
  while (event->word.load() == sets) SleepWhileWord(&event->word, sets);
}

}  // namespace kc::os
