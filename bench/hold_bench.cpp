// How long the unluckiest call waits for the lock: 16 and 48 host threads call a token module
// whose calls hold the lock for no time (70 %), a 20 us busy spin (25 %) or a 1 ms sleep (5 %),
// through the wrapper loaded as a host loads it, and through the same forward under the
// platform's own lock (a CRITICAL_SECTION on Windows, a recursive pthread mutex elsewhere), in one
// process, the two taking turns in a shuffled order round after round. For each it prints the
// calls per second, the 50th, 99th and 99.9th percentile and the worst time of one call, and the
// fewest calls of one thread over the most; each figure is the median over the rounds.
//
// Usage: hold_bench [--rounds=N] [--seconds=S] [--brief]
//   --brief: one short round of each, to show that it runs (the test run does this); its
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
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "support/test_os.h"
#include "wrapper/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kThreadCounts[] = {16, 48};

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

// ---- one run ----
enum class Way { Wrapper, PlatformLock };

// The kind of hold for one call, from the thread's own generator: 70 % none, 25 % spin, 5 % sleep.
CK_SESSION_HANDLE DrawKind(std::minstd_rand& random) {
  const unsigned percent = random() % 100;
  return percent < 70 ? 0 : percent < 95 ? 1 : 2;
}

struct Result {
  double callsPerSecond = 0;
  double p50 = 0, p99 = 0, p999 = 0, worst = 0;  // microseconds
  double fairness = 0;                           // fewest / most calls of one thread
};

Result Run(Way way, int threadCount, double seconds, unsigned seed) {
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
        const CK_SESSION_HANDLE kind = DrawKind(random);
        const Clock::time_point start = Clock::now();
        if (way == Way::Wrapper) {
          wrapper->C_GenerateRandom(kind, &none, 0);
        } else {
          EnterPlatformLock();
          token->C_GenerateRandom(kind, &none, 0);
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
  auto at = [&all](double fraction) {
    const size_t index = std::min(all.size() - 1, static_cast<size_t>(fraction * static_cast<double>(all.size())));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index), all.end());
    return all[index] / 1000.0;
  };
  result.callsPerSecond = static_cast<double>(all.size()) / elapsed;
  result.p50 = at(0.5);
  result.p99 = at(0.99);
  result.p999 = at(0.999);
  result.worst = *std::max_element(all.begin(), all.end()) / 1000.0;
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 2.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      rounds = 1;
      seconds = 0.05;
    } else if (!Value(argv[i], "--rounds").empty()) {
      rounds = std::max(1, std::atoi(Value(argv[i], "--rounds").c_str()));
    } else if (!Value(argv[i], "--seconds").empty()) {
      seconds = std::atof(Value(argv[i], "--seconds").c_str());
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--seconds=S] [--brief]\n", argv[0]);
      return 2;
    }
  }

  // The wrapper finds its token module on the library path (Linux) or beside itself (Windows).
  const std::filesystem::path folder = kctest::os::ExecutablePath().parent_path();
#ifndef _WIN32
  if (kctest::os::GetEnv("KCBENCH_HOLD_RESTARTED").empty()) {
    std::string error;
    setenv("KCBENCH_HOLD_RESTARTED", "1", 1);
    kctest::os::SearchModulesIn(folder, argv, &error);  // starts this program again; returns on failure
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
#endif
  MakePlatformLock();
  token = TableOf(folder / kctest::os::kTokenModuleFile);
  wrapper = TableOf(folder / kctest::os::kWrapperFile);
  Initialize(token);
  Initialize(wrapper);

  std::printf(
      "hold mix: 70 %% no time, 25 %% a 20 us busy spin, 5 %% a 1 ms sleep; medians of %d interleaved "
      "run(s) of %.2f s\n",
      rounds, seconds);
  std::printf("%8s  %-17s %10s %10s %10s %10s %10s %12s\n", "threads", "lock", "calls/s", "p50 us", "p99 us",
              "p99.9 us", "worst us", "fewest/most");
  std::minstd_rand shuffle(20261225);
  for (int threadCount : kThreadCounts) {
    std::vector<Result> results[2];
    for (int round = 0; round < rounds; ++round) {
      Way order[] = {Way::Wrapper, Way::PlatformLock};
      if (shuffle() % 2 == 1) std::swap(order[0], order[1]);
      for (Way way : order) {
        results[static_cast<int>(way)].push_back(Run(way, threadCount, seconds, static_cast<unsigned>(round)));
      }
    }
    for (Way way : {Way::Wrapper, Way::PlatformLock}) {
      const std::vector<Result>& r = results[static_cast<int>(way)];
      auto median = [&r](double Result::*field) {
        std::vector<double> values;
        for (const Result& one : r) values.push_back(one.*field);
        return Median(values);
      };
      std::printf("%8d  %-17s %10.0f %10.1f %10.1f %10.1f %10.1f %12.2f\n", threadCount,
                  way == Way::Wrapper ? "kcwrap" : kPlatformLockName, median(&Result::callsPerSecond),
                  median(&Result::p50), median(&Result::p99), median(&Result::p999), median(&Result::worst),
                  median(&Result::fairness));
    }
    std::fflush(stdout);
  }
  wrapper->C_Finalize(nullptr);
  token->C_Finalize(nullptr);
  return 0;
}
