// Threads that come and go, each asking the wrapper for slot events once: what the wrapper keeps
// for them and how long a new thread's calls take, as the count of threads that ever called
// grows. The figures must not grow with it (bench/README.md).
//
// Usage: churn_bench [--threads=N] [--slots=K] [--brief]
//   --threads: how many threads come and go (default 1000000), one after another;
//   --slots: how many slots have an event recorded before they start (default 1); each thread
//     asks with CKF_DONT_BLOCK until it has been told of every one;
//   --brief: 2000 threads, to show that it runs (the test run does this).
// It runs in the hold benchmark's folder, whose token module answers every call at once: a
// blocking wait there reports the slot that the caller's slot variable holds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules_on_path.h"
#include "support/test_os.h"
#include "wrapper/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// The process's resident memory in KiB (Linux), or 0 where it is not read.
uint64_t ResidentKiB() {
#ifdef _WIN32
  return 0;
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
#endif
}

std::string Value(const char* argument, const char* name) {
  const size_t length = std::strlen(name);
  if (std::strncmp(argument, name, length) != 0 || argument[length] != '=') return "";
  return argument + length + 1;
}

}  // namespace

int main(int argc, char** argv) {
  long threads = 1000000;
  int slots = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      threads = 2000;
    } else if (!Value(argv[i], "--threads").empty()) {
      threads = std::max(1L, std::atol(Value(argv[i], "--threads").c_str()));
    } else if (!Value(argv[i], "--slots").empty()) {
      slots = std::clamp(std::atoi(Value(argv[i], "--slots").c_str()), 1, 64);
    } else {
      std::fprintf(stderr, "usage: %s [--threads=N] [--slots=K] [--brief]\n", argv[0]);
      return 2;
    }
  }

  std::filesystem::path folder;
  if (!ModulesOnPath(argv, &folder)) return 2;
  CK_FUNCTION_LIST* wrapper = TableOf(folder / kctest::os::kWrapperFile);
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  if (wrapper->C_Initialize(&args) != CKR_OK) {
    std::fprintf(stderr, "C_Initialize failed\n");
    return 2;
  }
  // The events, reported to one thread that waits in the token module for each.
  std::thread([&] {
    for (int slot = 0; slot < slots; ++slot) {
      CK_SLOT_ID reported = static_cast<CK_SLOT_ID>(slot);
      if (wrapper->C_WaitForSlotEvent(0, &reported, nullptr) != CKR_OK || reported != static_cast<CK_SLOT_ID>(slot)) {
        std::fprintf(stderr, "the event on slot %d was not recorded\n", slot);
        std::exit(2);
      }
    }
  }).join();

  std::printf("%ld threads one after another, each told of %d slot(s); times in us, memory in KiB\n", threads, slots);
  std::printf("%10s | %9s %9s %9s | %10s %10s\n", "threads", "first", "all", "worst", "heap", "resident");
  constexpr int kStretches = 10;
  const uint64_t heapAtStart = kctest::os::HeapBytesInUse();
  const uint64_t residentAtStart = ResidentKiB();
  long done = 0;
  for (int stretch = 1; stretch <= kStretches; ++stretch) {
    const long until = threads * stretch / kStretches;
    double firstSum = 0, allSum = 0, worst = 0;
    const long count = until - done;
    for (; done < until; ++done) {
      double first = 0, all = 0;
      bool ok = true;
      std::thread([&] {
        const Clock::time_point start = Clock::now();
        for (int slot = 0; slot < slots; ++slot) {
          CK_SLOT_ID told = 0;
          ok = ok && wrapper->C_WaitForSlotEvent(CKF_DONT_BLOCK, &told, nullptr) == CKR_OK &&
               told == static_cast<CK_SLOT_ID>(slot);
          if (slot == 0) first = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }
        all = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      }).join();
      if (!ok) {
        std::fprintf(stderr, "thread %ld was not told of every slot in order\n", done);
        return 1;
      }
      firstSum += first;
      allSum += all;
      worst = std::max(worst, all);
    }
    const double heapGrowth = static_cast<double>(kctest::os::HeapBytesInUse()) - static_cast<double>(heapAtStart);
    const double residentGrowth = static_cast<double>(ResidentKiB()) - static_cast<double>(residentAtStart);
    std::printf("%10ld | %9.2f %9.2f %9.0f | %+10.0f %+10.0f\n", done, firstSum / count, allSum / count, worst,
                heapGrowth / 1024, residentGrowth);
    std::fflush(stdout);
  }
  wrapper->C_Finalize(nullptr);
  return 0;
}
