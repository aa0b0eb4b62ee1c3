// The lengths of the wrapper's pauses. Each pause gives the length a host sees, and a short one
// for the fuzz build (KCWRAP_FUZZ_SHORT_PAUSES, set by tests/fuzz/ for its own objects alone),
// which makes thousands of reloads and slot-event waits in a run.
#pragma once

namespace kc {

#if defined(KCWRAP_FUZZ_SHORT_PAUSES)
constexpr bool kShortPauses = true;
#else
constexpr bool kShortPauses = false;
#endif

constexpr unsigned PauseMilliseconds(unsigned forHost, unsigned shortened) {
  return kShortPauses ? shortened : forHost;
}

}  // namespace kc
