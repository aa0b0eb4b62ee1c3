// What the wrapper adds to a host's calls, each figure beside the direct call of the same token
// module measured in the same run, and beside the limit of the design: one recursive OS lock
// around the direct call and nothing else.
//
//   null module  every function returns at once, so only the cost of the call path is left;
//                direct, bare lock and wrapper run in one process (the module keeps no state),
//                with their repetitions interleaved at random so that the machine's drift cancels.
//   SoftHSM2     the same for real work; a process maps the token module once, and the wrapper
//                and a direct caller would share its state, so each figure comes from its own
//                process, and the processes of the three kinds take turns, round after round.
//   fan-out      from the token module's slot event to the last of 16 and of 64 waiting host
//                threads returning it.
//
// tools/bench.sh builds this, makes the SoftHSM2 token and runs it; the parent process starts
// the measuring processes (this program again, with --kc-child) and prints the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_os.h"
#include "wrapper/pkcs11.h"

namespace {

// Public constants of the standard that the wrapper itself never needs.
constexpr CK_OBJECT_CLASS kPublicKey = 2;
constexpr CK_OBJECT_CLASS kPrivateKey = 3;
constexpr CK_KEY_TYPE kEcKey = 3;
constexpr CK_ATTRIBUTE_TYPE kKeyType = 0x100, kSign = 0x108, kVerify = 0x10A, kEcParams = 0x180;
constexpr CK_MECHANISM_TYPE kSha256 = 0x250, kEcKeyPairGen = 0x1040, kEcdsa = 0x1041;
constexpr unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

const int kThreadCounts[] = {1, 2, 4, 8, 16};
const int kFanOutWaiters[] = {16, 64};

// ---- the options ----
struct Options {
  std::string child;       // "", "null", "softhsm"
  std::string mode;        // for a softhsm child: "direct", "lock", "wrapper"
  bool smoke = false;      // every benchmark once, briefly: shows that they run, measures nothing
  int rounds = 5;          // repetitions (null module) and rounds of processes (SoftHSM2)
  double minTime = 0.2;    // seconds per measurement
  std::string softhsmDir;  // holds libvbpcore1.so, SoftHSM2's module under the wrapper's name
  std::string softhsmModule;
  std::string pin = "1234";
  std::vector<std::string> benchmarkFlags;  // --benchmark_... options, passed on to every child
};
Options options;

std::string Value(const char* arg, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? std::string(arg + n + 1) : std::string();
}

// ---- the token modules and the wrapper ----
CK_FUNCTION_LIST* TableOf(const std::string& path) {
  void* library = kctest::os::OpenLibrary(path, false);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), kctest::os::LastLoadError().c_str());
    std::exit(2);
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(kctest::os::FindSymbol(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* table = nullptr;
  if (getList == nullptr || getList(&table) != CKR_OK || table == nullptr) {
    std::fprintf(stderr, "%s gives no function table\n", path.c_str());
    std::exit(2);
  }
  return table;
}

void Check(CK_RV rv, const char* what) {
  if (rv == CKR_OK) return;
  std::fprintf(stderr, "%s failed: 0x%lx\n", what, static_cast<unsigned long>(rv));
  std::exit(2);
}

void Initialize(CK_FUNCTION_LIST* table) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;  // the direct callers call from many threads too
  Check(table->C_Initialize(&args), "C_Initialize");
}

// The three ways of calling a token module that are compared. Bare lock: the direct call with
// one recursive OS lock around it (std::recursive_mutex is the system's recursive mutex).
enum class Way { Direct, Lock, Wrapper };
const char* const kWayNames[] = {"direct", "lock", "wrapper"};

std::recursive_mutex bareLock;

template <typename Call>
CK_RV Through(Way way, Call&& call) {
  if (way != Way::Lock) return call();
  std::lock_guard<std::recursive_mutex> hold(bareLock);
  return call();
}

// ---- null module ----
CK_FUNCTION_LIST* nullDirect = nullptr;   // the null module's own table
CK_FUNCTION_LIST* nullWrapper = nullptr;  // the wrapper's, over the null module
void (*signalSlotEvent)() = nullptr;
int (*waitingInToken)() = nullptr;

void LoadNullModule() {
  // The wrapper finds the module by bare name on LD_LIBRARY_PATH; loaded here by its full path
  // it is the same mapping.
  const std::string module = std::string(KCBENCH_NULL_DIR) + "/libvbpcore1.so";
  nullDirect = TableOf(module);
  nullWrapper = TableOf(KCBENCH_WRAPPER);
  Initialize(nullWrapper);
  void* library = kctest::os::OpenLibrary(module, false);
  signalSlotEvent = reinterpret_cast<void (*)()>(kctest::os::FindSymbol(library, "kcnull_signal_slot_event"));
  waitingInToken = reinterpret_cast<int (*)()>(kctest::os::FindSymbol(library, "kcnull_waiting"));
  if (signalSlotEvent == nullptr || waitingInToken == nullptr) {
    std::fprintf(stderr, "the null module lacks its event control\n");
    std::exit(2);
  }
}

void NullCall(benchmark::State& state, Way way) {
  CK_FUNCTION_LIST* table = way == Way::Wrapper ? nullWrapper : nullDirect;
  CK_SLOT_INFO info;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Through(way, [&] { return table->C_GetSlotInfo(0, &info); }));
  }
}

// Host threads that wait for slot events, kept for every round, so that each has been told of
// every earlier event and waits for the next one.
class WaiterPool {
 public:
  using Clock = std::chrono::steady_clock;

  WaiterPool(int count, CK_FUNCTION_LIST* table) {
    for (int i = 0; i < count; ++i) threads.emplace_back([this, table] { Serve(table); });
  }
  ~WaiterPool() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      quit = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
  }

  // Sends every thread into C_WaitForSlotEvent and returns once each is about to call.
  void Start() {
    std::unique_lock<std::mutex> hold(mutex);
    ++round;
    calling = returned = 0;
    latest = Clock::time_point::min();
    changed.notify_all();
    changed.wait(hold, [this] { return calling == threads.size(); });
  }

  // Waits until every thread's call has returned; the time of the last return.
  Clock::time_point Finish() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return returned == threads.size(); });
    if (failed) {
      std::fprintf(stderr, "C_WaitForSlotEvent did not return slot 0\n");
      std::exit(2);
    }
    return latest;
  }

 private:
  void Serve(CK_FUNCTION_LIST* table) {
    unsigned long seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return quit || round != seen; });
        if (quit) return;
        seen = round;
      }
      // Events of rounds that this pool sat out are still news to its threads: take them first.
      CK_SLOT_ID slot = 99;
      while (table->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
      }
      {
        std::lock_guard<std::mutex> hold(mutex);
        ++calling;
      }
      changed.notify_all();
      slot = 99;
      const CK_RV rv = table->C_WaitForSlotEvent(0, &slot, nullptr);
      const Clock::time_point now = Clock::now();
      {
        std::lock_guard<std::mutex> hold(mutex);
        latest = std::max(latest, now);
        failed = failed || rv != CKR_OK || slot != 0;
        ++returned;
      }
      changed.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> threads;
  unsigned long round = 0;
  size_t calling = 0, returned = 0;
  bool failed = false, quit = false;
  Clock::time_point latest;
};

void FanOut(benchmark::State& state, Way way, int waiters) {
  static std::map<std::pair<int, int>, std::unique_ptr<WaiterPool>> pools;
  std::unique_ptr<WaiterPool>& pool = pools[{static_cast<int>(way), waiters}];
  if (!pool) pool = std::make_unique<WaiterPool>(waiters, way == Way::Wrapper ? nullWrapper : nullDirect);
  for (auto _ : state) {
    pool->Start();
    // Direct, every thread waits in the token module. Through the wrapper one of them does and
    // the others wait on the wrapper's signal, which they reach after a pause of 50 ms: give them
    // twice that.
    const int inToken = way == Way::Wrapper ? 1 : waiters;
    while (waitingInToken() < inToken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (way == Way::Wrapper) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const WaiterPool::Clock::time_point start = WaiterPool::Clock::now();
    signalSlotEvent();
    const WaiterPool::Clock::time_point last = pool->Finish();
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
}

// ---- SoftHSM2 ----
// One process, one way of calling. Each thread works on a session of its own.
struct SoftHsm {
  Way way = Way::Direct;
  CK_FUNCTION_LIST* table = nullptr;
  CK_SLOT_ID slot = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};
SoftHsm softhsm;

void PrepareSoftHsm(Way way) {
  softhsm.way = way;
  softhsm.table = TableOf(way == Way::Wrapper ? std::string(KCBENCH_WRAPPER) : options.softhsmModule);
  CK_FUNCTION_LIST* t = softhsm.table;
  Initialize(t);
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  Check(t->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
  if (count == 0) Check(CKR_GENERAL_ERROR, "finding the token");
  softhsm.slot = slots[0];
  CK_SESSION_HANDLE session;
  Check(t->C_OpenSession(softhsm.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        "C_OpenSession");
  Check(t->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(options.pin.data()),
                   static_cast<CK_ULONG>(options.pin.size())),
        "C_Login");
  // A session key pair: it lives as long as the process's login, and leaves the token as it was.
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_OBJECT_CLASS publicClass = kPublicKey, privateClass = kPrivateKey;
  CK_KEY_TYPE keyType = kEcKey;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_CLASS, &publicClass, sizeof(publicClass)},
                                   {kKeyType, &keyType, sizeof(keyType)},
                                   {CKA_TOKEN, &no, sizeof(no)},
                                   {kVerify, &yes, sizeof(yes)},
                                   {kEcParams, const_cast<unsigned char*>(kP256), sizeof(kP256)}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_CLASS, &privateClass, sizeof(privateClass)},
                                    {kKeyType, &keyType, sizeof(keyType)},
                                    {CKA_TOKEN, &no, sizeof(no)},
                                    {CKA_PRIVATE, &yes, sizeof(yes)},
                                    {kSign, &yes, sizeof(yes)}};
  CK_MECHANISM generate = {kEcKeyPairGen, nullptr, 0};
  CK_OBJECT_HANDLE publicKey;
  Check(
      t->C_GenerateKeyPair(session, &generate, publicTemplate, 5, privateTemplate, 5, &publicKey, &softhsm.privateKey),
      "C_GenerateKeyPair");
}

enum class Operation { Random, Digest, Sign };

void SoftHsmCall(benchmark::State& state, Operation operation) {
  CK_FUNCTION_LIST* t = softhsm.table;
  const Way way = softhsm.way;
  CK_SESSION_HANDLE session;
  Check(t->C_OpenSession(softhsm.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), "C_OpenSession");
  unsigned char data[64] = {1, 2, 3};
  unsigned char out[128];
  CK_MECHANISM sha256 = {kSha256, nullptr, 0}, ecdsa = {kEcdsa, nullptr, 0};
  bool ok = true;
  for (auto _ : state) {
    CK_ULONG length = sizeof(out);
    switch (operation) {
      case Operation::Random:
        ok &= Through(way, [&] { return t->C_GenerateRandom(session, out, 32); }) == CKR_OK;
        break;
      case Operation::Digest:
        ok &= Through(way, [&] { return t->C_DigestInit(session, &sha256); }) == CKR_OK;
        ok &= Through(way, [&] { return t->C_Digest(session, data, 64, out, &length); }) == CKR_OK;
        break;
      case Operation::Sign:
        ok &= Through(way, [&] { return t->C_SignInit(session, &ecdsa, softhsm.privateKey); }) == CKR_OK;
        ok &= Through(way, [&] { return t->C_Sign(session, data, 32, out, &length); }) == CKR_OK;
        break;
    }
  }
  t->C_CloseSession(session);
  if (!ok) state.SkipWithError("a call failed");
}

// ---- running a measuring process ----
// Prints one line per measurement: "RESULT <name> <ns per call>".
class LineReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        failed = true;
        continue;
      }
      if (run.run_type != Run::RT_Iteration) continue;
      std::printf("RESULT %s %.3f\n", run.run_name.function_name.c_str(), run.GetAdjustedRealTime());
    }
    std::fflush(stdout);
  }
  bool failed = false;
};

std::string Name(const char* group, const char* what, Way way, int threads) {
  return std::string(group) + "|" + what + "|" + kWayNames[static_cast<int>(way)] + "|" + std::to_string(threads);
}

void Register(const std::string& name, void (*body)(benchmark::State&, int), int argument, int threads) {
  benchmark::RegisterBenchmark(name.c_str(), [body, argument](benchmark::State& s) { body(s, argument); })
      ->Threads(threads)
      ->UseRealTime()
      ->Unit(benchmark::kNanosecond)
      ->MinTime(options.minTime);
}

int RunChild(char* program) {
  if (options.child == "null") {
    LoadNullModule();
    for (Way way : {Way::Direct, Way::Lock, Way::Wrapper}) {
      for (int threads : kThreadCounts) {
        Register(
            Name("null", "C_GetSlotInfo", way, threads),
            [](benchmark::State& s, int w) { NullCall(s, static_cast<Way>(w)); }, static_cast<int>(way), threads);
      }
    }
    for (Way way : {Way::Direct, Way::Wrapper}) {
      for (int waiters : kFanOutWaiters) {
        const int code = static_cast<int>(way) * 1000 + waiters;
        benchmark::RegisterBenchmark(
            Name("fanout", "slot event", way, waiters).c_str(),
            [code](benchmark::State& s) { FanOut(s, static_cast<Way>(code / 1000), code % 1000); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(options.smoke ? 1 : 10);
      }
    }
  } else if (options.child == "softhsm") {
    const Way way = options.mode == "wrapper" ? Way::Wrapper : options.mode == "lock" ? Way::Lock : Way::Direct;
    PrepareSoftHsm(way);
    const char* const names[] = {"C_GenerateRandom (32 bytes)", "C_DigestInit+C_Digest (SHA-256, 64 bytes)",
                                 "C_SignInit+C_Sign (ECDSA P-256)"};
    for (int op = 0; op < 3; ++op) {
      for (int threads : kThreadCounts) {
        Register(
            Name("softhsm", names[op], way, threads),
            [](benchmark::State& s, int o) { SoftHsmCall(s, static_cast<Operation>(o)); }, op, threads);
      }
    }
  } else {
    std::fprintf(stderr, "unknown child %s\n", options.child.c_str());
    return 2;
  }
  // The null module's figures are compared within this process; SoftHSM2's across processes.
  int repeat = options.child == "null" ? options.rounds : 3;
  if (options.smoke) repeat = 1;
  std::string repetitions = "--benchmark_repetitions=" + std::to_string(repeat);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args = {program, repetitions.data(), interleave.data()};
  for (std::string& flag : options.benchmarkFlags) args.push_back(flag.data());
  int argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&argc, args.data());
  LineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.failed ? 1 : 0;
}

// ---- the parent: starts the measuring processes and prints the table ----
using Samples = std::map<std::string, std::vector<double>>;

std::string Quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool RunProcess(const std::string& program, const std::string& libraryDir, const std::string& arguments,
                Samples& samples) {
  const std::string command = "LD_LIBRARY_PATH=" + Quote(libraryDir) + " " + Quote(program) + " " + arguments;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return false;
  char line[512];
  while (std::fgets(line, sizeof(line), out) != nullptr) {
    if (std::strncmp(line, "RESULT ", 7) != 0) continue;
    const char* nameStart = line + 7;
    const char* space = std::strrchr(nameStart, ' ');
    if (space == nullptr) continue;
    samples[std::string(nameStart, space)].push_back(std::atof(space + 1));
  }
  return pclose(out) == 0;
}

// The fastest of the measurements: other work on the machine only ever adds time.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void PrintTable(const Samples& samples, const char* group, const char* unit, const char* count = "threads") {
  std::map<std::string, std::map<int, std::map<std::string, double>>> rows;  // what -> threads -> way
  std::vector<std::string> order;
  for (const auto& [name, values] : samples) {
    const size_t a = name.find('|'), b = name.find('|', a + 1), c = name.find('|', b + 1);
    if (name.compare(0, a, group) != 0) continue;
    const std::string what = name.substr(a + 1, b - a - 1);
    if (rows.count(what) == 0) order.push_back(what);
    rows[what][std::atoi(name.c_str() + c + 1)][name.substr(b + 1, c - b - 1)] = Fastest(values);
  }
  for (const std::string& what : order) {
    std::printf("\n%s: %s\n", group, what.c_str());
    std::printf("%8s %12s %12s %7s %12s %7s %9s %11s\n", count, ("direct " + std::string(unit)).c_str(),
                ("lock " + std::string(unit)).c_str(), "x", ("wrapper " + std::string(unit)).c_str(), "x", "wrap/lock",
                "added w/l");
    for (const auto& row : rows[what]) {
      const int threads = row.first;
      const auto& ways = row.second;
      auto get = [&](const char* way) {
        auto it = ways.find(way);
        return it == ways.end() ? -1.0 : it->second;
      };
      const double direct = get("direct"), lock = get("lock"), wrapper = get("wrapper");
      std::printf("%8d %12.2f", threads, direct);
      if (lock >= 0) {
        std::printf(" %12.2f %6.3fx", lock, lock / direct);
      } else {
        std::printf(" %12s %7s", "-", "");
      }
      std::printf(" %12.2f %6.3fx", wrapper, wrapper / direct);
      if (lock >= 0) {
        std::printf(" %9.3f", wrapper / lock);
        if (threads == 1) std::printf(" %11.2f", (wrapper - direct) / (lock - direct));
      }
      std::printf("\n");
    }
  }
}

int RunParent(char* program) {
  const std::string self = kctest::os::ExecutablePath().string();
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%g", options.minTime);
  std::string common = std::string("--kc-min-time=") + buffer + " --kc-rounds=" + std::to_string(options.rounds) +
                       (options.smoke ? " --kc-smoke" : "");
  for (const std::string& flag : options.benchmarkFlags) common += " " + Quote(flag);
  Samples samples;
  bool ok = true;
  std::fprintf(stderr, "null module: %d interleaved repetitions\n", options.rounds);
  ok &= RunProcess(self, KCBENCH_NULL_DIR, "--kc-child=null " + common, samples);

  const bool withSoftHsm = !options.softhsmDir.empty() && !options.softhsmModule.empty();
  if (withSoftHsm) {
    std::vector<std::string> modes = {"direct", "lock", "wrapper"};
    std::mt19937 shuffle(12);
    for (int round = 1; round <= options.rounds; ++round) {
      std::shuffle(modes.begin(), modes.end(), shuffle);
      std::fprintf(stderr, "SoftHSM2: round %d of %d\n", round, options.rounds);
      for (const std::string& mode : modes) {
        ok &= RunProcess(self, options.softhsmDir,
                         "--kc-child=softhsm --kc-mode=" + mode + " " + common + " --kc-pin=" + Quote(options.pin) +
                             " --kc-softhsm-module=" + Quote(options.softhsmModule),
                         samples);
      }
    }
  }
  std::printf(
      "ns per call (wall time over all threads' calls), the fastest of %d interleaved measurements\n"
      "(SoftHSM2: %d processes of each kind, taking turns, 3 measurements each); x = ratio to direct;\n"
      "wrap/lock = wrapper / bare lock; added w/l = (wrapper - direct) / (lock - direct)\n",
      options.rounds, options.rounds);
  PrintTable(samples, "null", "ns");
  if (withSoftHsm) PrintTable(samples, "softhsm", "ns");
  std::printf("\nslot-event fan-out, us from the token's event to the last waiting thread's return:");
  PrintTable(samples, "fanout", "us", "waiters");
  if (!withSoftHsm) std::printf("\n(no SoftHSM2 token given: run tools/bench.sh)\n");
  (void)program;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    std::string v;
    if (!(v = Value(a, "--kc-child")).empty())
      options.child = v;
    else if (!(v = Value(a, "--kc-mode")).empty())
      options.mode = v;
    else if (!(v = Value(a, "--kc-rounds")).empty())
      options.rounds = std::max(1, std::atoi(v.c_str()));
    else if (!(v = Value(a, "--kc-min-time")).empty())
      options.minTime = std::atof(v.c_str());
    else if (!(v = Value(a, "--kc-pin")).empty())
      options.pin = v;
    else if (!(v = Value(a, "--softhsm-dir")).empty())
      options.softhsmDir = v;
    else if (!(v = Value(a, "--kc-softhsm-module")).empty() || !(v = Value(a, "--softhsm-module")).empty())
      options.softhsmModule = v;
    else if (!(v = Value(a, "--rounds")).empty())
      options.rounds = std::max(1, std::atoi(v.c_str()));
    else if (!(v = Value(a, "--min-time")).empty())
      options.minTime = std::atof(v.c_str());
    else if (std::strcmp(a, "--kc-smoke") == 0 || std::strcmp(a, "--smoke") == 0)
      options.smoke = true;
    else if (std::strncmp(a, "--benchmark_", 12) == 0)
      options.benchmarkFlags.push_back(a);
    else {
      std::fprintf(stderr,
                   "usage: %s [--smoke] [--rounds=N] [--min-time=SECONDS] [--softhsm-dir=DIR "
                   "--softhsm-module=PATH] [--benchmark_filter=REGEX ...]\n",
                   argv[0]);
      return 2;
    }
  }
  if (options.smoke) {
    options.rounds = 1;
    options.minTime = 0.001;
  }
  return options.child.empty() ? RunParent(argv[0]) : RunChild(argv[0]);
}
