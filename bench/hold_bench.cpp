// How long host threads wait for the lock, and how many calls the lock lets through: 1 to 48
// host threads call a token module that holds each call for a set time, through the wrapper
// loaded as a host loads it, and through the same forward under the platform's own lock (a
// CRITICAL_SECTION on Windows, a recursive pthread mutex elsewhere), in one process, the two taking
// turns in a shuffled order round after round. The holds: none, a busy spin of 20 us or 60 us, a
// sleep of 1 ms, and a mix of them (70 % none, 25 % a 20 us spin, 5 % a 1 ms sleep, each thread
// drawing the hold of each call from its own generator, so that both locks see the same mix).
// For each thread count and hold it prints, for both locks, the calls per second, the 99.9th
// percentile and the worst time of one call, and the fewest calls of one thread over the most,
// with the wrapper's figures over the platform lock's; each figure is the median over the rounds.
//
// Usage: hold_bench [--rounds=N] [--seconds=S] [--threads=1,4,...] [--holds=0,20,60,1ms,mix] [--brief]
//   --brief: one very short round of each, to show that it runs (the test run does this); its
//            figures mean nothing.
// The wrapper and the token module (under the name the wrapper loads) lie beside this program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "modules_on_path.h"
#include "support/test_os.h"
#include "wrapper/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the platform's own lock ----
#ifdef _WIN32
constexpr const char* kPlatformLockName = "CRITICAL_SECTION";
CRITICAL_SECTION platformLock;
void MakePlatformLock() { InitializeCriticalSection(&platformLock); }
void EnterPlatformLock() { EnterCriticalSection(&platformLock); }
void LeavePlatformLock() { LeaveCriticalSection(&platformLock); }
#else
constexpr const char* kPlatformLockName = "pthread mutex";
pthread_mutex_t platformLock;
void MakePlatformLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&platformLock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}
void EnterPlatformLock() { pthread_mutex_lock(&platformLock); }
void LeavePlatformLock() { pthread_mutex_unlock(&platformLock); }
#endif

// ---- the modules ----
CK_FUNCTION_LIST* TableOf(const std::filesystem::path& path) {
  void* library = kctest::os::OpenLibrary(path.string(), false);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.string().c_str(), kctest::os::LastLoadError().c_str());
    std::exit(2);
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(kctest::os::FindSymbol(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* table = nullptr;
  if (getList == nullptr || getList(&table) != CKR_OK || table == nullptr) {
    std::fprintf(stderr, "%s gives no function table\n", path.string().c_str());
    std::exit(2);
  }
  return table;
}

void Initialize(CK_FUNCTION_LIST* table) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = table->C_Initialize(&args);
  if (rv != CKR_OK) {
    std::fprintf(stderr, "C_Initialize failed: 0x%lx\n", static_cast<unsigned long>(rv));
    std::exit(2);
  }
}

CK_FUNCTION_LIST* token = nullptr;    // the token module's own table
CK_FUNCTION_LIST* wrapper = nullptr;  // the wrapper's, over the same module

// ---- the holds ----
// The session handle tells the token module how long to hold (hold_token.cpp): the microseconds
// above the lowest bit, which chooses a sleep.
constexpr CK_SESSION_HANDLE SpinFor(unsigned microseconds) { return CK_SESSION_HANDLE{microseconds} << 1; }
constexpr CK_SESSION_HANDLE SleepFor(unsigned microseconds) { return (CK_SESSION_HANDLE{microseconds} << 1) | 1; }

struct Hold {
  const char* name;         // as --holds names it
  const char* description;  // as the table shows it
  CK_SESSION_HANDLE fixed;  // the hold of every call, unless mixed
  bool mixed;
};

const Hold kHolds[] = {
    {"0", "none", 0, false},
    {"20", "spin 20 us", SpinFor(20), false},
    {"60", "spin 60 us", SpinFor(60), false},
    {"1ms", "sleep 1 ms", SleepFor(1000), false},
    {"mix", "mix", 0, true},
};

// One call's hold in the mix, from the thread's own generator: 70 % none, 25 % a 20 us spin,
// 5 % a 1 ms sleep.
CK_SESSION_HANDLE DrawFromMix(std::minstd_rand& random) {
  const unsigned percent = random() % 100;
  return percent < 70 ? 0 : percent < 95 ? SpinFor(20) : SleepFor(1000);
}

// ---- one run ----
enum class Way { Wrapper, PlatformLock };

struct Result {
  double callsPerSecond = 0;
  double p999 = 0, worst = 0;  // microseconds
  double fairness = 0;         // fewest / most calls of one thread
};

Result Run(Way way, const Hold& hold, int threadCount, double seconds, unsigned seed) {
  std::vector<std::vector<uint32_t>> samples(threadCount);  // nanoseconds, capped at ~4 s
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(seed * 1000u + static_cast<unsigned>(t) + 1u);
      std::vector<uint32_t>& mine = samples[t];
      mine.reserve(1 << 16);
      CK_BYTE none = 0;
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        const CK_SESSION_HANDLE length = hold.mixed ? DrawFromMix(random) : hold.fixed;
        const Clock::time_point start = Clock::now();
        if (way == Way::Wrapper) {
          wrapper->C_GenerateRandom(length, &none, 0);
        } else {
          EnterPlatformLock();
          token->C_GenerateRandom(length, &none, 0);
          LeavePlatformLock();
        }
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        mine.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
      }
    });
  }
  while (ready.load() != threadCount) std::this_thread::yield();
  const Clock::time_point started = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<uint32_t> all;
  size_t fewest = SIZE_MAX, most = 0;
  for (const std::vector<uint32_t>& mine : samples) {
    fewest = std::min(fewest, mine.size());
    most = std::max(most, mine.size());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  Result result;
  if (all.empty()) return result;
  const size_t index = std::min(all.size() - 1, static_cast<size_t>(0.999 * static_cast<double>(all.size())));
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index), all.end());
  result.callsPerSecond = static_cast<double>(all.size()) / elapsed;
  result.p999 = all[index] / 1000.0;
  result.worst = *std::max_element(all.begin() + static_cast<std::ptrdiff_t>(index), all.end()) / 1000.0;
  result.fairness = most == 0 ? 0 : static_cast<double>(fewest) / static_cast<double>(most);
  return result;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Value(const char* arg, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? std::string(arg + n + 1) : std::string();
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream stream(list);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

double Ratio(double wrapper, double platform) { return platform > 0 ? wrapper / platform : 0; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  double seconds = 1.0;
  std::vector<int> threadCounts = {1, 2, 4, 8, 16, 48};
  std::vector<const Hold*> holds;
  for (const Hold& hold : kHolds) holds.push_back(&hold);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      rounds = 1;
      seconds = 0.01;
    } else if (!Value(argv[i], "--rounds").empty()) {
      rounds = std::max(1, std::atoi(Value(argv[i], "--rounds").c_str()));
    } else if (!Value(argv[i], "--seconds").empty()) {
      seconds = std::atof(Value(argv[i], "--seconds").c_str());
    } else if (!Value(argv[i], "--threads").empty()) {
      threadCounts.clear();
      for (const std::string& count : Split(Value(argv[i], "--threads"))) {
        threadCounts.push_back(std::max(1, std::atoi(count.c_str())));
      }
    } else if (!Value(argv[i], "--holds").empty()) {
      holds.clear();
      for (const std::string& name : Split(Value(argv[i], "--holds"))) {
        const Hold* found = nullptr;
        for (const Hold& hold : kHolds) {
          if (name == hold.name) found = &hold;
        }
        if (found == nullptr) {
          std::fprintf(stderr, "no hold %s (0, 20, 60, 1ms, mix)\n", name.c_str());
          return 2;
        }
        holds.push_back(found);
      }
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--seconds=S] [--threads=1,4,...] [--holds=0,20,60,1ms,mix] [--brief]\n",
                   argv[0]);
      return 2;
    }
  }

  std::filesystem::path folder;
  if (!ModulesOnPath(argv, &folder)) return 2;
  MakePlatformLock();
  token = TableOf(folder / kctest::os::kTokenModuleFile);
  wrapper = TableOf(folder / kctest::os::kWrapperFile);
  Initialize(token);
  Initialize(wrapper);

  std::printf("kcwrap beside the %s (plat); medians of %d interleaved run(s) of %.2f s; times in us\n",
              kPlatformLockName, rounds, seconds);
  std::printf("%-11s %7s | %9s %9s %5s | %8s %8s %5s | %8s %8s %5s | %5s %5s\n", "hold", "threads", "calls/s",
              "plat", "x", "p99.9", "plat", "x", "worst", "plat", "x", "fair", "plat");
  std::minstd_rand shuffle(20261225);
  for (const Hold* hold : holds) {
    for (int threadCount : threadCounts) {
      std::vector<Result> results[2];
      for (int round = 0; round < rounds; ++round) {
        Way order[] = {Way::Wrapper, Way::PlatformLock};
        if (shuffle() % 2 == 1) std::swap(order[0], order[1]);
        for (Way way : order) {
          results[static_cast<int>(way)].push_back(Run(way, *hold, threadCount, seconds, static_cast<unsigned>(round)));
        }
      }
      double figures[2][4];
      for (Way way : {Way::Wrapper, Way::PlatformLock}) {
        const std::vector<Result>& r = results[static_cast<int>(way)];
        int column = 0;
        for (double Result::*field : {&Result::callsPerSecond, &Result::p999, &Result::worst, &Result::fairness}) {
          std::vector<double> values;
          for (const Result& one : r) values.push_back(one.*field);
          figures[static_cast<int>(way)][column++] = Median(values);
        }
      }
      const double* kc = figures[static_cast<int>(Way::Wrapper)];
      const double* plat = figures[static_cast<int>(Way::PlatformLock)];
      std::printf("%-11s %7d | %9.0f %9.0f %5.2f | %8.0f %8.0f %5.2f | %8.0f %8.0f %5.2f | %5.2f %5.2f\n",
                  hold->description, threadCount, kc[0], plat[0], Ratio(kc[0], plat[0]), kc[1], plat[1],
                  Ratio(kc[1], plat[1]), kc[2], plat[2], Ratio(kc[2], plat[2]), kc[3], plat[3]);
      std::fflush(stdout);
    }
  }
  wrapper->C_Finalize(nullptr);
  token->C_Finalize(nullptr);
  return 0;
}
