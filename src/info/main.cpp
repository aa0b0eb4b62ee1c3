// kcwrap-info: what the wrapper finds, for the person who must make a token show up.
//
//   kcwrap-info [--json] [--host PATH] [--wrapper PATH] [--timeout SECONDS] | --version
//
// It loads the wrapper as a host does, shows both module searches place by place, the token
// module's own information and, through the wrapper, its slots and tokens. It never logs in and
// never waits for a slot. The exit code says what kept the token from showing up. Each part is
// printed as soon as it is known, and a call into a module that does not answer within the bound
// is named: the probe runs on a thread of its own, watched by the main thread.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "info/output.h"
#include "info/probe.h"
#include "info/system.h"
#include "wrapper/host_detection.h"

namespace {

namespace fs = std::filesystem;
using namespace kc::info;

constexpr char kUsage[] =
    "usage: kcwrap-info [--json] [--host PATH] [--wrapper PATH] [--timeout SECONDS]\n"
    "       kcwrap-info --version\n"
    "  --json             one JSON object instead of text\n"
    "  --host PATH        say whether the program at PATH is a known host\n"
    "  --wrapper PATH     the wrapper to load (default: the one installed with this program)\n"
    "  --timeout SECONDS  how long each call into the token module may take (default 10)\n"
    "  --version          the program's version\n"
    "exit codes: 0 a token is present and initialised, 1 the wrapper cannot be loaded or is not\n"
    "            this project's, 2 bad usage, 3 no copy of the token module found, 4 copies found\n"
    "            but none loads, 5 no slot, 6 no token present, 7 a token not initialised,\n"
    "            8 a call into the token module did not answer in time\n";

constexpr unsigned kDefaultTimeoutSeconds = 10;

struct Options {
  bool json = false;
  bool help = false;
  bool version = false;
  unsigned timeoutSeconds = kDefaultTimeoutSeconds;
  std::optional<std::string> host;
  std::optional<std::string> wrapper;
};

// A whole number of seconds, 1 or more.
bool ParseSeconds(const std::string& text, unsigned& seconds) {
  if (text.empty() || text.size() > 6) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0) return false;
  seconds = value;
  return true;
}

bool ParseOptions(const std::vector<std::string>& args, Options& options) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--host" && hasValue) {
      options.host = args[++i];
    } else if (arg == "--wrapper" && hasValue) {
      options.wrapper = args[++i];
    } else if (arg == "--timeout" && hasValue) {
      if (!ParseSeconds(args[++i], options.timeoutSeconds)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The wrapper installed with this program: beside it (the Windows packages, the build tree),
// else where the Linux packages put it relative to the program's folder.
std::string DefaultWrapper(const std::string& programPath) {
  const fs::path folder = fs::u8path(programPath).parent_path();
  const fs::path beside = folder / fs::u8path(ModuleFileName("kcwrap.dll"));
  std::error_code error;
#if defined(KC_INFO_WRAPPER_FROM_PROGRAM)
  if (!fs::exists(beside, error)) return (folder / KC_INFO_WRAPPER_FROM_PROGRAM).lexically_normal().u8string();
#endif
  return beside.u8string();
}

// The probe's thread and its watch: the main thread waits while a call is out, and when one does
// not answer within the bound, prints what is known, names the call and ends the process (the
// thread inside the module cannot be taken back, nor the module unloaded under it).
class CWatchedProbe : public CallWatch {
 public:
  CWatchedProbe(Report& report, bool json, unsigned timeoutSeconds)
      : report_(report), json_(json), timeout_(std::chrono::seconds(timeoutSeconds)) {}

  void Enter(const char* call) override {
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = call;
    ++calls_;
    started_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

  void Leave() override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Too late: the main thread is ending the process with what it has.
    while (timedOut_) changed_.wait(lock);
    call_ = nullptr;
  }

  void Known(Part part) override {
    std::lock_guard<std::mutex> lock(mutex_);
    PrintUpTo(part);
  }

  int Run(const std::string& wrapperPath) {
    std::thread probe([&] {
      Probe(wrapperPath, report_, *this);
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      changed_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
      if (call_ == nullptr) {
        changed_.wait(lock);
        continue;
      }
      const unsigned long long calls = calls_;
      const auto deadline = started_ + timeout_;
      changed_.wait_until(lock, deadline, [&] { return finished_ || call_ == nullptr || calls_ != calls; });
      if (finished_ || call_ == nullptr || calls_ != calls || std::chrono::steady_clock::now() < deadline) continue;
      timedOut_ = true;
      report_.unansweredCall = call_;
      report_.exitCode = kExitTimeout;
      report_.verdict = std::string("the token module did not answer ") + call_;
      PrintUpTo(Part::Result);
      std::fflush(stdout);
      std::_Exit(kExitTimeout);
    }
    lock.unlock();
    probe.join();
    PrintUpTo(Part::Result);
    return report_.exitCode;
  }

 private:
  // Prints, in text, every part up to this one not printed yet (the slots as they come).
  void PrintUpTo(Part part) {
    if (json_) {
      if (part == Part::Result) Write(JsonReport(report_));
      return;
    }
    const Part parts[] = {Part::Wrapper, Part::Modules, Part::Initialize, Part::TokenInfo, Part::Slots, Part::Result};
    for (Part next : parts) {
      if (static_cast<int>(next) > static_cast<int>(part)) break;
      if (next == Part::Slots) {
        // The count once the list is known, then each slot as it is answered.
        if (!slotCountPrinted_ && report_.slotListResult) {
          Write(TextPart(report_, Part::Slots));
          slotCountPrinted_ = true;
          slotsPrinted_ = report_.slotsDone;
        } else if (slotCountPrinted_ && report_.slotsDone > slotsPrinted_) {
          Write(TextSlots(report_, slotsPrinted_, report_.slotsDone));
          slotsPrinted_ = report_.slotsDone;
        }
        continue;
      }
      if (static_cast<int>(next) < printed_) continue;
      printed_ = static_cast<int>(next) + 1;
      // Without the wrapper only its own part and the result mean anything.
      if (!report_.wrapperLoaded && next != Part::Wrapper && next != Part::Result) continue;
      Write(TextPart(report_, next));
    }
  }

  static void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  Report& report_;
  const bool json_;
  const std::chrono::steady_clock::duration timeout_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* call_ = nullptr;
  unsigned long long calls_ = 0;
  std::chrono::steady_clock::time_point started_;
  bool finished_ = false;
  bool timedOut_ = false;
  int printed_ = 0;  // the parts before this one are printed
  bool slotCountPrinted_ = false;
  size_t slotsPrinted_ = 0;
};

int Run(const std::vector<std::string>& args) {
  Options options;
  if (!ParseOptions(args, options)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (options.version) {
    std::printf("kcwrap-info %s\n", KC_INFO_VERSION);
    return kExitOk;
  }
  Report report;
  report.programVersion = KC_INFO_VERSION;
  report.timeoutSeconds = options.timeoutSeconds;
  if (options.host) {
    report.hostPath = *options.host;
    // The wrapper's own rule, on the path it would read in that program.
    report.hostKnown = kc::IsKnownHostProgram(options.host->c_str());
    report.hostSeenPath = HostPathAsRead(*options.host);
  }
  // Shown in full, as the loader opens it.
  std::error_code error;
  const std::string given = options.wrapper ? *options.wrapper : DefaultWrapper(ProgramPath());
  const fs::path absolute = fs::absolute(fs::u8path(given), error);
  const std::string wrapperPath = error ? given : absolute.u8string();
  CWatchedProbe probe(report, options.json, options.timeoutSeconds);
  return probe.Run(wrapperPath);
}

}  // namespace

// The arguments as UTF-8. On Windows they are read wide, so that a path in any script arrives
// whole (the narrow arguments carry only the ANSI code page).
#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  try {
    for (int i = 0; i < argc; ++i) args.push_back(fs::path(argv[i]).u8string());
  } catch (...) {
    std::fputs("kcwrap-info: an argument is not valid text\n", stderr);
    return kExitUsage;
  }
#else
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
#endif
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kcwrap-info: %s\n", e.what());
  } catch (...) {
    std::fputs("kcwrap-info: unexpected failure\n", stderr);
  }
  return kExitWrapperMissing;
}
