// Every interleaving of the lock's own code (src/platform/section.cpp and the inline enter and
// leave of os.h, compiled against checker_layer.h) for a few threads, each entering and leaving a
// few times: the threads are fibers that run one at a time, and before each step (an operation on
// a word of the lock, a clock read, a pause, a sleep, a wake) the scheduler chooses which thread
// goes on. The schedules are explored depth first, each run replayed from the start; a state seen
// before (the lock's words, the time, and each thread's own observations so far, which fix its
// local state since its code is deterministic) is not explored again.
//
// What each run may also contain, at any step: time passing beyond every bound of the lock (the
// bounds started before it have expired then, those started after have not), a spurious return
// from a sleep, and a wake-up that reaches any one of the sleepers on its word (Windows promises
// no order). A spin that has seen nothing change since its last pause is blocked until a word
// changes or time passes; when no thread can go on but such spinners, time passes.
//
// What is covered (the scenarios below, each a CTest test): for two threads every interleaving;
// for three, every interleaving with at most two or three preemptions (another thread goes on
// while the last one could), which keeps each scenario within seconds. Time passes at most once
// in a run where a thread could go on (always when only spinners are left), a sleep ends without
// cause at most once, per scenario as the table says. Beyond these budgets, four threads each
// entering twice, with time passing up to four times and one sleep ended without cause, in a
// fixed number of runs whose every choice is drawn at random from a fixed seed (so the same runs
// every time; no state is pruned, and "states" counts the choices made): with every bound 0, and
// with the heir warming while every spin ends at its first look. These reach the standby handed
// the lock before it has left the standby word, and a call of the heir left to a standby that then
// gives up or takes the free lock; they sample the four-thread interleavings, they do not exhaust
// them.
//
// What it checks: never two threads inside the lock; never a state in which every thread that has
// not finished sleeps (a wake-up lost: the lock would never be entered again); at the end of every
// run every word back at rest (free, no sleeper or asker counted, no hand-off waiting, nobody
// called or standing by); no run longer than a bound (a waiter kept out while others go round).
// Only sequentially consistent interleavings are explored: on x86-64 every read-modify-write is a
// full barrier, and the lock's only plain stores are of the owner word, which only its own thread
// reads back.
//
// Exit status 0 when every scenario passes, 1 when one fails (its run is printed); with
// --expect-fault the other way round, for builds with a fault planted on purpose.
// The threads switch stacks with longjmp, which the fortified longjmp takes for a fault.
#undef _FORTIFY_SOURCE
#include <setjmp.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os.h"

namespace kc::os {
namespace {

using lockcheck::Op;

constexpr int kMaxThreads = 4;
constexpr size_t kStackBytes = 256 * 1024;
// The part of a stack that a run can use, cleared before each run so that what a run leaves in
// its stack slots is the same whatever run came before.
constexpr size_t kStackUsed = 16 * 1024;
// Time passing: more than every bound of the lock.
constexpr int64_t kTimeJump = int64_t{1} << 40;
constexpr int64_t kTimeStart = int64_t{1} << 50;

CriticalSection section;

enum class Status : uint8_t { kAtStep, kAsleep, kFinished };

struct Thread {
  ucontext_t context;  // to start it
  jmp_buf resume;      // to go on with it (no system call, unlike swapcontext)
  const char* sp = nullptr;  // the top of its stack while it waits for its turn
  char* stack = nullptr;
  Status status = Status::kFinished;
  Op op = Op::kLoad;
  const void* word = nullptr;
  uint64_t history = 0;       // everything it saw, which fixes its local state
  uint64_t round = 0;         // what it saw since its last pause
  uint64_t lastRound = 0;     // what it saw between its last two pauses
  uint64_t atLastPause = 0;   // its history at its last pause
  uint64_t lastPause = ~uint64_t{0};  // the version of the words at its last pause
  unsigned wakeChoice = 0;            // which sleeper its wake reaches
  unsigned depth = 0;                 // entries not yet left, as the scenario counts them
  unsigned position = 0;              // in its script
  std::vector<bool> entered;          // per entry of its script not yet left: whether it got in
  const char* script = "";
};

struct Record {
  int thread;  // -1: time passed, -2: a spurious wake-up (word: which thread)
  Op op;
  const void* word;
  uint64_t value;
};

struct Scenario {
  const char* name;
  std::vector<const char*> scripts;  // E enter, T try, L leave (the latest entry), H a step inside
  SectionBounds bounds;
  unsigned advances;  // how often time may pass while a thread could go on
  unsigned spurious;  // how many sleeps may end without cause
  unsigned preemptions = ~0u;  // how often another thread may go on while the last one could (~0u: no bound)
  uint64_t randomRuns = 0;     // 0: every interleaving; else this many runs, each choice drawn at random
};

Thread threads[kMaxThreads];
int threadCount = 0;
int current = -1;
jmp_buf scheduler;
ucontext_t starter;
bool scheduling = false;
uint64_t version = 0;  // changes whenever a word changes or time passes
int64_t now = kTimeStart;
unsigned inside = 0;
std::vector<Record> trace;
const char* failure = nullptr;
std::string failureDetail;
uint64_t random = 0;  // the random search's generator (xorshift), seeded alike for every scenario

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  return h;
}

void Fail(const char* what, std::string detail = {}) {
  if (failure == nullptr) {
    failure = what;
    failureDetail = std::move(detail);
  }
}

__attribute__((noinline)) void BackToScheduler() {
  threads[current].sp = static_cast<const char*>(__builtin_frame_address(0));
  if (_setjmp(threads[current].resume) == 0) _longjmp(scheduler, 1);
}

}  // namespace

namespace lockcheck {

void Step(Op op, const void* word) {
  if (!scheduling) return;
  Thread& self = threads[current];
  // Steps that no other thread can tell from any other order need no choice: a clock read (time
  // passes only by a move of its own, which may come before this thread's step before the read
  // with the same effect), the owner word (another thread only ever compares it with its own tag,
  // which only it stores), and a pause with something new to see since the last.
  if (op == Op::kClock || word == &section.owner) return;
  if ((op == Op::kPause || op == Op::kYield) && self.lastPause != version) {
    self.lastPause = version;
    return;
  }
  self.op = op;
  self.word = word;
  BackToScheduler();
}

void Saw(Op op, const void* word, uint64_t value, bool changed) {
  if (!scheduling) return;
  Thread& self = threads[current];
  const uint64_t seen = Mix(Mix(static_cast<uint64_t>(op), reinterpret_cast<uintptr_t>(word)), value);
  self.history = Mix(self.history, seen);
  self.round = Mix(self.round, seen);
  if (changed) ++version;
  trace.push_back({current, op, word, value});
}

}  // namespace lockcheck

int64_t LockClockNanoseconds() {
  lockcheck::Step(Op::kClock, nullptr);
  lockcheck::Saw(Op::kClock, nullptr, static_cast<uint64_t>(now), false);
  return now;
}

namespace {
// A round of a spin that saw just what the round before it saw leaves the spinning thread as it
// was (the lock's spins keep nothing from round to round but what they see, and a count of
// rounds that only says when to look, which is every round here): its history is taken back to
// what it was at the end of that round, so that a spin's length makes no new state.
void Paused() {
  if (!scheduling) return;
  Thread& self = threads[current];
  if (self.round == self.lastRound) {
    self.history = self.atLastPause;
  } else {
    self.lastRound = self.round;
    self.atLastPause = self.history;
  }
  self.round = 0;
}
}  // namespace

void LockPause() {
  lockcheck::Step(Op::kPause, nullptr);
  Paused();
}
void LockYield() {
  lockcheck::Step(Op::kYield, nullptr);
  Paused();
}

uintptr_t CurrentThreadTag() { return static_cast<uintptr_t>(current + 1); }

void SleepWhileSectionState(LockAtomic<uint32_t>* word, uint32_t value) {
  lockcheck::Step(Op::kSleep, word);
  if (word->Peek() != value) {
    lockcheck::Saw(Op::kSleep, word, 0, false);
    return;
  }
  threads[current].status = Status::kAsleep;
  threads[current].word = word;
  trace.push_back({current, Op::kSleep, word, 1});
  BackToScheduler();  // until a wake-up (or none) makes it a step again
  lockcheck::Saw(Op::kBack, word, 0, false);
}

void WakeSectionSleeper(LockAtomic<uint32_t>* word) {
  lockcheck::Step(Op::kWake, word);
  unsigned seen = 0;
  for (int t = 0; t < threadCount; ++t) {
    Thread& other = threads[t];
    if (other.status != Status::kAsleep || other.word != word) continue;
    if (seen++ == threads[current].wakeChoice) {
      other.status = Status::kAtStep;
      other.op = Op::kBack;
      lockcheck::Saw(Op::kWake, word, static_cast<uint64_t>(t) + 1, false);
      return;
    }
  }
  lockcheck::Saw(Op::kWake, word, 0, false);
}

namespace {

void Entered(Thread& self) {
  if (self.depth++ == 0 && ++inside != 1) Fail("two threads inside the lock at once");
  if (section.owner.Peek() != CurrentThreadTag() || section.depth != self.depth) {
    Fail("the holder's tag or depth is not the holder's");
  }
}

void RunScript() {
  Thread& self = threads[current];
  for (; self.script[self.position] != '\0'; ++self.position) {
    switch (self.script[self.position]) {
      case 'E':
        EnterSection(&section);
        Entered(self);
        self.entered.push_back(true);
        break;
      case 'T': {
        const bool in = TryEnterSection(&section);
        if (in) Entered(self);
        self.entered.push_back(in);
        break;
      }
      case 'H':
        lockcheck::Step(Op::kHolding, nullptr);
        break;
      case 'L': {
        const bool in = self.entered.back();
        self.entered.pop_back();
        if (!in) break;
        if (--self.depth == 0) --inside;
        LeaveSection(&section);
        break;
      }
      default:
        break;
    }
  }
  self.status = Status::kFinished;
  BackToScheduler();
}

// A move: thread t takes its step (sub: the sleeper its wake reaches), a sleeper wakes without
// cause, or time passes.
struct Move {
  enum Kind : uint8_t { kRun, kSpurious, kTime } kind;
  int thread;
  unsigned sub;
};

bool Blocked(const Thread& t) {
  return (t.op == Op::kPause || t.op == Op::kYield) && t.lastPause == version;
}

bool Runnable(int t) {
  return t >= 0 && threads[t].status == Status::kAtStep && !Blocked(threads[t]);
}

std::vector<Move> Moves(const Scenario& scenario, unsigned advances, unsigned spurious, int last,
                        unsigned preemptions) {
  std::vector<Move> moves;
  const bool mayPreempt = preemptions < scenario.preemptions || !Runnable(last);
  for (int t = 0; t < threadCount; ++t) {
    const Thread& th = threads[t];
    if (!Runnable(t) || (t != last && !mayPreempt)) continue;
    unsigned ways = 1;
    if (th.op == Op::kWake) {
      unsigned sleepers = 0;
      for (int o = 0; o < threadCount; ++o) {
        if (threads[o].status == Status::kAsleep && threads[o].word == th.word) ++sleepers;
      }
      if (sleepers > 1) ways = sleepers;
    }
    for (unsigned w = 0; w < ways; ++w) moves.push_back({Move::kRun, t, w});
  }
  if (moves.empty()) return moves;  // nothing to interleave with
  if (spurious < scenario.spurious) {
    for (int t = 0; t < threadCount; ++t) {
      if (threads[t].status == Status::kAsleep) moves.push_back({Move::kSpurious, t, 0});
    }
  }
  if (advances < scenario.advances) moves.push_back({Move::kTime, -1, 0});
  return moves;
}

uint64_t HashBytes(uint64_t h, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + i, size - i < 8 ? size - i : 8);
    h = Mix(h, word);
  }
  return h;
}

uint64_t StateHash(unsigned advances, unsigned spurious, bool bounded, int last, unsigned preemptions) {
  uint64_t h = HashBytes(0, &section, sizeof(section));
  h = Mix(Mix(Mix(Mix(h, static_cast<uint64_t>(now)), advances), spurious), inside);
  if (bounded) h = Mix(Mix(h, static_cast<uint64_t>(last + 1)), preemptions);
  for (int t = 0; t < threadCount; ++t) {
    const Thread& th = threads[t];
    h = Mix(h, (static_cast<uint64_t>(th.status) << 8) | static_cast<uint64_t>(th.op));
    if (th.status == Status::kFinished) continue;
    h = Mix(h, th.history);
    h = Mix(h, reinterpret_cast<uintptr_t>(th.word));
    h = Mix(h, (uint64_t{th.position} << 32) | (uint64_t{th.depth} << 1) | (Blocked(th) ? 1 : 0));
  }
  return h;
}

const char* WordName(const void* word) {
  if (word == &section.state) return "state";
  if (word == &section.owner) return "owner";
  if (word == &section.wakes) return "wakes";
  if (word == &section.handoff) return "handoff";
  if (word == &section.heir) return "heir";
  if (word == &section.standby) return "standby";
  return "-";
}

const char* OpName(Op op) {
  switch (op) {
    case Op::kStart: return "starts";
    case Op::kLoad: return "load";
    case Op::kStore: return "store";
    case Op::kExchange: return "exchange";
    case Op::kFetchAdd: return "fetch_add (old)";
    case Op::kFetchSub: return "fetch_sub (old)";
    case Op::kFetchOr: return "fetch_or (old)";
    case Op::kFetchAnd: return "fetch_and (old)";
    case Op::kCompareExchange: return "compare_exchange (1: done, else found<<1)";
    case Op::kClock: return "clock";
    case Op::kPause: return "pause";
    case Op::kYield: return "yield";
    case Op::kSleep: return "sleep (0: returned at once, 1: asleep)";
    case Op::kWake: return "wake (thread woken + 1, 0: nobody)";
    case Op::kBack: return "back from its sleep";
    case Op::kHolding: return "inside the lock";
  }
  return "?";
}

void PrintRun(const Scenario& scenario) {
  std::printf("  the run (%zu steps):\n", trace.size());
  for (const Record& r : trace) {
    if (r.thread == -1) {
      std::printf("    -- time passes beyond every bound\n");
    } else if (r.thread == -2) {
      std::printf("    -- thread %d's sleep ends without cause\n", static_cast<int>(r.value));
    } else {
      std::printf("    thread %d: %-8s %s %#llx\n", r.thread, WordName(r.word), OpName(r.op),
                  static_cast<unsigned long long>(r.value));
    }
  }
  std::printf("  then: state %#x owner %#llx handoff %#x heir %#llx standby %#llx wakes %u\n", section.state.Peek(),
              static_cast<unsigned long long>(section.owner.Peek()), section.handoff.Peek(),
              static_cast<unsigned long long>(section.heir.Peek()),
              static_cast<unsigned long long>(section.standby.Peek()), section.wakes.Peek());
  for (int t = 0; t < threadCount; ++t) {
    const Thread& th = threads[t];
    const char* status = th.status == Status::kFinished ? "finished"
                         : th.status == Status::kAsleep ? "asleep"
                         : Blocked(th)                  ? "spinning, blocked"
                                                        : "at a step";
    std::printf("  thread %d (%s, at %u): %s %s %s\n", t, scenario.scripts[static_cast<size_t>(t)], th.position, status,
                th.status == Status::kFinished ? "" : OpName(th.op), th.status == Status::kFinished ? "" : WordName(th.word));
  }
}

// Lets the thread take its step, until its next one (or its sleep, or its end).
__attribute__((noinline)) void Resume(Thread& th) {
  if (_setjmp(scheduler) == 0) {
    if (th.op == Op::kStart) {
      swapcontext(&starter, &th.context);
    } else {
      _longjmp(th.resume, 1);
    }
  }
}

struct Choice {
  uint32_t count;
  uint32_t chosen;
};

struct Totals {
  uint64_t runs = 0;
  uint64_t steps = 0;
  uint64_t states = 0;
};

enum class Outcome { kDone, kPruned, kFailed };

constexpr unsigned kAll = ~0u;  // no bound on preemptions

constexpr size_t kMaxSteps = 4000;

// One run, following the choices on the stack and then the first of every new choice (pushed).
Outcome Run(const Scenario& scenario, std::vector<Choice>& stack, std::unordered_map<uint64_t, uint32_t>& seen,
            Totals& totals) {
  scheduling = false;
  InitializeSection(&section);
  SetSectionBoundsForTests(scenario.bounds);
  version = 0;
  now = kTimeStart;
  inside = 0;
  trace.clear();
  failure = nullptr;
  threadCount = static_cast<int>(scenario.scripts.size());
  scheduling = true;
  for (int t = 0; t < threadCount; ++t) {
    Thread& th = threads[t];
    th.status = Status::kAtStep;
    th.op = Op::kStart;
    th.word = nullptr;
    th.history = 0;
    th.round = th.lastRound = th.atLastPause = 0;
    th.lastPause = ~uint64_t{0};
    th.wakeChoice = 0;
    th.depth = 0;
    th.position = 0;
    th.entered.clear();
    th.script = scenario.scripts[static_cast<size_t>(t)];
    std::memset(th.stack + kStackBytes - kStackUsed, 0, kStackUsed);
    getcontext(&th.context);
    th.context.uc_stack.ss_sp = th.stack;
    th.context.uc_stack.ss_size = kStackBytes;
    th.context.uc_link = nullptr;
    makecontext(&th.context, RunScript, 0);
  }
  ++totals.runs;
  unsigned advances = 0, spurious = 0, idleJumps = 0, preemptions = 0;
  int last = -1;
  size_t decision = 0;
  for (size_t steps = 0;; ++steps) {
    bool unfinished = false;
    for (int t = 0; t < threadCount; ++t) unfinished |= threads[t].status != Status::kFinished;
    if (!unfinished) break;
    if (steps > kMaxSteps) {
      Fail("a run longer than the bound: a waiter is kept out while other threads go round");
      break;
    }
    std::vector<Move> moves = Moves(scenario, advances, spurious, last, preemptions);
    if (moves.empty()) {
      bool spinning = false;
      for (int t = 0; t < threadCount; ++t) spinning |= threads[t].status == Status::kAtStep;
      if (!spinning) {
        Fail("every thread that has not finished sleeps: a wake-up was lost, the lock is never entered again");
        break;
      }
      // Only spinners with nothing new to see: time passes for them.
      if (++idleJumps > 4) {
        Fail("spinners wait for ever: time passes and none of them goes on");
        break;
      }
      now += kTimeJump;
      ++version;
      trace.push_back({-1, Op::kClock, nullptr, 0});
      continue;
    }
    size_t pick = 0;
    if (moves.size() > 1 && scenario.randomRuns != 0) {
      random ^= random << 13;
      random ^= random >> 7;
      random ^= random << 17;
      pick = static_cast<size_t>(random % moves.size());
      ++totals.states;
    } else if (moves.size() > 1) {
      if (decision < stack.size()) {
        if (stack[decision].count != moves.size()) {
          Fail("a replay took another way: the lock's code is not deterministic under the checker");
          break;
        }
        pick = stack[decision].chosen;
      } else {
        const uint64_t h = StateHash(advances, spurious, scenario.preemptions != kAll, last, preemptions);
        auto found = seen.find(h);
        if (found != seen.end() && found->second <= decision) return Outcome::kPruned;
        seen[h] = static_cast<uint32_t>(decision);
        ++totals.states;
        stack.push_back({static_cast<uint32_t>(moves.size()), 0});
      }
      ++decision;
    }
    const Move move = moves[pick];
    ++totals.steps;
    if (move.kind == Move::kTime) {
      ++advances;
      now += kTimeJump;
      ++version;
      trace.push_back({-1, Op::kClock, nullptr, 0});
      continue;
    }
    if (move.kind == Move::kSpurious) {
      ++spurious;
      Thread& th = threads[move.thread];
      th.status = Status::kAtStep;
      th.op = Op::kBack;
      trace.push_back({-2, Op::kBack, nullptr, static_cast<uint64_t>(move.thread)});
      continue;
    }
    const uint64_t before = version;
    if (move.thread != last && Runnable(last)) ++preemptions;
    last = move.thread;
    Thread& th = threads[move.thread];
    th.wakeChoice = move.sub;
    if (th.op == Op::kPause || th.op == Op::kYield) th.lastPause = version;
    if (th.op == Op::kStart || th.op == Op::kHolding || th.op == Op::kPause || th.op == Op::kYield) trace.push_back({move.thread, th.op, nullptr, 0});
    current = move.thread;
    Resume(th);
    current = -1;
    if (version != before) idleJumps = 0;
    if (failure != nullptr) break;
  }
  scheduling = false;
  if (failure == nullptr) {
    char detail[200];
    const uint32_t state = section.state.Peek();
    if (state != kSectionFree || section.owner.Peek() != 0 || section.depth != 0 ||
        (section.handoff.Peek() & kHandOffMade) != 0 || section.heir.Peek() != 0 || section.standby.Peek() != 0) {
      std::snprintf(detail, sizeof(detail), "state %#x, owner %#llx, depth %u, handoff %#x, heir %#llx, standby %#llx",
                    state, static_cast<unsigned long long>(section.owner.Peek()), section.depth, section.handoff.Peek(),
                    static_cast<unsigned long long>(section.heir.Peek()),
                    static_cast<unsigned long long>(section.standby.Peek()));
      Fail("a word not back at rest once every thread has finished", detail);
    }
  }
  return failure != nullptr ? Outcome::kFailed : Outcome::kDone;
}

bool Explore(const Scenario& scenario) {
  std::vector<Choice> stack;
  std::unordered_map<uint64_t, uint32_t> seen;
  Totals totals;
  random = 0x2545f4914f6cdd1dULL;
  for (;;) {
    const Outcome outcome = Run(scenario, stack, seen, totals);
    if (outcome == Outcome::kFailed) {
      std::printf("%s: FAULT after %llu runs, %llu states: %s%s%s\n", scenario.name,
                  static_cast<unsigned long long>(totals.runs), static_cast<unsigned long long>(totals.states), failure,
                  failureDetail.empty() ? "" : ": ", failureDetail.c_str());
      PrintRun(scenario);
      return false;
    }
    if (totals.runs % 200000 == 0) {
      std::fprintf(stderr, "  %s: %llu runs, %llu states, %zu choices deep\n", scenario.name,
                   static_cast<unsigned long long>(totals.runs), static_cast<unsigned long long>(totals.states),
                   stack.size());
    }
    if (scenario.randomRuns != 0) {
      if (totals.runs >= scenario.randomRuns) break;
      continue;
    }
    while (!stack.empty() && stack.back().chosen + 1 >= stack.back().count) stack.pop_back();
    if (stack.empty()) break;
    ++stack.back().chosen;
  }
  std::printf("%s: ok, %llu states, %llu runs, %llu steps\n", scenario.name,
              static_cast<unsigned long long>(totals.states), static_cast<unsigned long long>(totals.runs),
              static_cast<unsigned long long>(totals.steps));
  return true;
}

// The lock's own bounds (time passing expires them), every bound 0 (a sleeper asks once it has
// slept and found the lock held, every leave may hand over to an asker asleep), and the heir
// warming before it takes hand-offs.
constexpr SectionBounds kOwnBounds{-1, -1, -1};
constexpr SectionBounds kZeroBounds{0, 0, 0};
constexpr SectionBounds kWarmingBounds{0, 1000, -1};
// The heir warming, and every spin ended at its first look: a leave that finds the heir warming
// frees the lock and calls the next heir while a standby is about to give up.
constexpr SectionBounds kWarmingShortSpins{0, 1000, 0};

const std::vector<Scenario> kScenarios = {
    // Two threads: every interleaving.
    {"two threads, each entering twice, bounds 0", {"EHLEHL", "EHLEHL"}, kZeroBounds, 1, 0, kAll},
    {"two threads, each entering twice, the lock's bounds", {"EHLEHL", "EHLEHL"}, kOwnBounds, 1, 0, kAll},
    {"two threads, each entering twice, the lock's bounds, a spurious wake-up", {"EHLEHL", "EHLEHL"}, kOwnBounds, 0, 1, kAll},
    {"two threads, re-entry and tries, bounds 0", {"EEHLTLL", "THLEHL"}, kZeroBounds, 1, 1, kAll},
    // Three threads: every interleaving with at most three (or two) preemptions.
    {"three threads, each entering once, bounds 0", {"EHL", "EHL", "EHL"}, kZeroBounds, 1, 1, 3},
    {"three threads, each entering once, the lock's bounds", {"EHL", "EHL", "EHL"}, kOwnBounds, 1, 1, 3},
    {"three threads, each entering once, the heir warming", {"EHL", "EHL", "EHL"}, kWarmingBounds, 1, 1, 3},
    {"three threads, one entering twice with re-entry, a try, bounds 0", {"EEHLLEHL", "EHL", "THL"}, kZeroBounds, 1, 1, 2},
    {"three threads, each entering twice, bounds 0", {"EHLEHL", "EHLEHL", "EHLEHL"}, kZeroBounds, 1, 1, 2},
    {"three threads, each entering twice, the lock's bounds", {"EHLEHL", "EHLEHL", "EHLEHL"}, kOwnBounds, 1, 1, 2},
    // Four threads, each choice drawn at random (the same runs every time): a heir and a standby
    // formed while two more threads come and go, which the exhaustive budgets above do not reach.
    {"four threads, each entering twice, bounds 0, random runs", {"EHLEHL", "EHLEHL", "EHLEHL", "EHLEHL"},
     kZeroBounds, 4, 1, kAll, 2000000},
    {"four threads, each entering twice, the heir warming, short spins, random runs",
     {"EHLEHL", "EHLEHL", "EHLEHL", "EHLEHL"}, kWarmingShortSpins, 4, 1, kAll, 1000000},
};

}  // namespace
}  // namespace kc::os

int main(int argc, char** argv) {
  bool expectFault = false;
  const char* only = nullptr;
  int advances = -1, spurious = -1, preemptions = -2;
  uint64_t randomRuns = 0;
  std::vector<const char*> scripts;
  kc::os::SectionBounds bounds{-1, -1, -1};
  bool haveBounds = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--expect-fault") == 0) {
      expectFault = true;
    } else if (std::strncmp(argv[i], "--scenario=", 11) == 0) {
      only = argv[i] + 11;
    } else if (std::strncmp(argv[i], "--advances=", 11) == 0) {
      advances = std::atoi(argv[i] + 11);
    } else if (std::strncmp(argv[i], "--preemptions=", 14) == 0) {
      preemptions = std::atoi(argv[i] + 14);
    } else if (std::strncmp(argv[i], "--bounds=", 9) == 0) {
      long a = -1, h = -1, sp = -1;
      std::sscanf(argv[i] + 9, "%ld,%ld,%ld", &a, &h, &sp);
      bounds = kc::os::SectionBounds{a, h, sp};
      haveBounds = true;
    } else if (std::strncmp(argv[i], "--script=", 9) == 0) {
      scripts.push_back(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--spurious=", 11) == 0) {
      spurious = std::atoi(argv[i] + 11);
    } else if (std::strncmp(argv[i], "--random-runs=", 14) == 0) {
      randomRuns = std::strtoull(argv[i] + 14, nullptr, 10);
    } else if (std::strcmp(argv[i], "--list") == 0) {
      for (const auto& s : kc::os::kScenarios) std::printf("%s\n", s.name);
      return 0;
    } else {
      std::fprintf(stderr, "usage: %s [--expect-fault] [--scenario=NAME] [--script=S]... [--bounds=A,H,S]\n       [--advances=N] [--spurious=N] [--preemptions=N] [--random-runs=N] [--list]\n", argv[0]);
      return 2;
    }
  }
  for (auto& t : kc::os::threads) t.stack = static_cast<char*>(std::malloc(kc::os::kStackBytes));
  bool faultFound = false;
  for (auto scenario : kc::os::kScenarios) {
    if (only != nullptr && std::strcmp(only, scenario.name) != 0) continue;
    if (advances >= 0) scenario.advances = static_cast<unsigned>(advances);
    if (spurious >= 0) scenario.spurious = static_cast<unsigned>(spurious);
    if (preemptions >= -1) scenario.preemptions = static_cast<unsigned>(preemptions);
    if (randomRuns != 0) scenario.randomRuns = randomRuns;
    if (!scripts.empty()) scenario.scripts = scripts;
    if (haveBounds) scenario.bounds = bounds;
    if (!kc::os::Explore(scenario)) {
      faultFound = true;
      if (expectFault) break;  // one is enough to show that the check can fail
    }
    std::fflush(stdout);
  }
  if (expectFault) {
    std::printf(faultFound ? "a fault was found, as expected of this build\n"
                           : "no fault found in a build that has one planted\n");
    return faultFound ? 0 : 1;
  }
  return faultFound ? 1 : 0;
}
