// Schedule points: a mark at the start of each operating-system layer call where another
// thread's progress matters (the locks, the event, the pauses). In the product they are empty.
// A build of the product objects for the tests or the fuzzer (KCWRAP_SCHEDULE_POINTS, set by
// tests/ for its own copies alone) calls kc::os::AtSchedulePoint there, which that build
// defines, so that it can hold or delay a thread at any of them.
#pragma once

namespace kc::os {

enum class SchedulePoint : unsigned {
  kEnterSection,
  kTryEnterSection,
  kLeaveSection,
  kSetEvent,
  kResetEvent,
  kWaitForEvent,
  kSleep,
  // Inside the lock's wait and leave, at the windows where its threads' steps meet.
  kLeaveHandingOff,   // a leave that chose to hand over to the heir spinning, before it marks the hand-off
  kHeirSpins,         // an asker that has taken the heir word, before its turn as the heir
  kStandbyTakesHeir,  // the standby that has taken the heir word, before it leaves the standby word
  kAskerSleeps,       // an asker about to sleep on the hand-off word
  kCount
};

}  // namespace kc::os

#if defined(KCWRAP_SCHEDULE_POINTS)
namespace kc::os {
void AtSchedulePoint(SchedulePoint point);
}  // namespace kc::os
#define KC_SCHEDULE_POINT(point) ::kc::os::AtSchedulePoint(::kc::os::SchedulePoint::point)
#else
#define KC_SCHEDULE_POINT(point) static_cast<void>(0)
#endif
