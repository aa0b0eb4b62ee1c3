// kcwrap-info: what the wrapper finds, for the person who must make a token show up.
//
//   kcwrap-info [--json] [--host PATH] [--wrapper PATH] [--timeout SECONDS] | --version
//
// It loads the wrapper as a host does, shows both module searches place by place, the token
// module's own information and, through the wrapper, its slots and tokens. It never logs in and
// never waits for a slot. The exit code says what kept the token from showing up. Each part is
// printed as soon as it is known. Everything that loads a library or calls into one runs in a
// child process of the program itself (the probe), which tells the program each call it makes
// and what it has learnt over a pipe: a module that crashes, ends the process or does not answer
// within the bound ends only the child, and the program names the call.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "info/channel.h"
#include "info/output.h"
#include "info/probe.h"
#include "info/system.h"
#include "platform/process.h"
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
    "            8 a call into the token module did not answer in time, 9 a library crashed or ended\n"
    "            the process in a call\n";

// The option that starts the probe's process: "--probe-child CHANNEL --wrapper PATH [--given]".
constexpr char kProbeOption[] = "--probe-child";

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

// False with the reason, naming the argument, when an argument is refused.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& refused) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if ((arg == "--host" || arg == "--wrapper" || arg == "--timeout") && !hasValue) {
      refused = arg + " needs a value";
      return false;
    } else if (arg == "--host") {
      options.host = args[++i];
    } else if (arg == "--wrapper") {
      options.wrapper = args[++i];
    } else if (arg == "--timeout") {
      if (!ParseSeconds(args[++i], options.timeoutSeconds)) {
        refused = "--timeout " + args[i] + ": not a whole number of seconds from 1 to 999999";
        return false;
      }
    } else {
      refused = arg + ": not an option of kcwrap-info";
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

// The probe's side: each call and each part known goes to the program over the pipe.
class CChildWatch : public CallWatch {
 public:
  CChildWatch(std::string channel, const Report& report) : channel_(std::move(channel)), report_(report) {}

  void Enter(const char* call) override { Send(EnterMessage(call)); }
  void Leave() override { Send(LeaveMessage()); }
  void Known(Part part) override {
    Send(KnownMessage(part, report_, slotsSent_));
    slotsSent_ = report_.slotsDone;
  }

 private:
  void Send(const std::string& message) {
    // The program has gone (killed it, or ended): nothing is left to tell.
    if (!kc::os::WriteToParent(channel_, message.data(), message.size())) std::_Exit(kExitCrashed);
  }

  const std::string channel_;
  const Report& report_;
  size_t slotsSent_ = 0;
};

// The probe's process: the arguments after the option are its channel and the wrapper's path.
int RunProbeChild(const std::vector<std::string>& args) {
  if (args.size() < 5 || args[3] != "--wrapper") return kExitUsage;
  const bool given = args.size() > 5 && args[5] == "--given";
  kc::os::EndAtOnceOnCrash();
  Report report;
  CChildWatch watch(args[2], report);
  Probe(args[4], given, report, watch);
  watch.Known(Part::Result);
  // Ends without the modules' clean-up at exit: a module's thread may still run its code.
  std::fflush(stdout);
  std::_Exit(kExitOk);
}

// The program's side: starts the probe, reads what it tells, prints each part as soon as it is
// known, and bounds each call: one that does not answer within the bound ends the probe's process
// and is named, as is the call in which the process crashed or was ended.
class CProbeWatch {
 public:
  CProbeWatch(Report& report, bool json, unsigned timeoutSeconds)
      : report_(report), json_(json), timeout_(std::chrono::seconds(timeoutSeconds)) {}

  int Run(const std::string& wrapperPath, bool given) {
    std::vector<std::string> arguments{"--wrapper", wrapperPath};
    if (given) arguments.push_back("--given");
    kc::os::ChildProcess child;
    std::string error;
    if (!kc::os::StartSelf(kProbeOption, arguments, &child, &error)) {
      std::fprintf(stderr, "kcwrap-info: cannot start its probe: %s\n", error.c_str());
      return kExitWrapperMissing;
    }
    std::thread reader([&] { Read(child); });
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (lines_.empty() && !ended_) {
        if (call_.empty()) {
          changed_.wait(lock);
        } else if (changed_.wait_until(lock, started_ + timeout_) == std::cv_status::timeout && lines_.empty() &&
                   !ended_) {
          TimedOut(child);
        }
        continue;
      }
      if (lines_.empty()) break;
      const std::string line = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      Handle(line);
      lock.lock();
    }
    lock.unlock();
    reader.join();
    const kc::os::ChildEnd end = kc::os::WaitForChild(child);
    if (!done_) Ended(end);
    return report_.exitCode;
  }

 private:
  void Read(const kc::os::ChildProcess& child) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const size_t read = kc::os::ReadFromChild(child, buffer, sizeof buffer);
      std::lock_guard<std::mutex> lock(mutex_);
      if (read == 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      pending.append(buffer, read);
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
  }

  void Handle(const std::string& line) {
    Message message;
    if (!ReadMessage(line, message, report_)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    switch (message.kind) {
      case Message::Kind::Enter:
        call_ = message.call;
        started_ = std::chrono::steady_clock::now();
        break;
      case Message::Kind::Leave: call_.clear(); break;
      case Message::Kind::Known:
        if (message.part == Part::Result) done_ = true;
        PrintUpTo(message.part);
        break;
    }
  }

  // Called with the lock held: the probe's process is ended, what is known printed, the call named.
  [[noreturn]] void TimedOut(const kc::os::ChildProcess& child) {
    kc::os::KillChild(child);
    report_.unansweredCall = call_;
    report_.exitCode = kExitTimeout;
    report_.verdict = "the token module did not answer " + call_;
    report_.advice.clear();
    PrintUpTo(Part::Result);
    std::fflush(stdout);
    // The reader may wait on a pipe that a process the module started still holds.
    std::_Exit(kExitTimeout);
  }

  // The probe's process ended before it told its result: in a call, by a crash or an exit.
  void Ended(const kc::os::ChildEnd& end) {
    report_.endedCall = call_.empty() ? std::string("no call (between calls)") : call_;
    report_.endedHow = end.how;
    report_.exitCode = kExitCrashed;
    report_.advice.clear();
    const std::string where = call_.empty() ? std::string("between calls") : "in " + call_;
    report_.verdict = (end.exited ? "the process was ended " : "the process crashed ") + where + " (" + end.how + ")";
    if (!report_.wrapperSanitizer.empty() && (call_.empty() || call_ == "loading the wrapper")) {
      report_.verdict += ": the wrapper is a build with the " + report_.wrapperSanitizer + " sanitizer";
    }
    PrintUpTo(Part::Result);
  }

  // Prints, in text, every part up to this one not printed yet (the slots as they come).
  void PrintUpTo(Part part) {    if (json_) {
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
  std::deque<std::string> lines_;  // read, not yet handled
  bool ended_ = false;             // the pipe is closed: the probe's process has ended
  bool done_ = false;              // it told its result
  std::string call_;               // the call that is out, if one is
  std::chrono::steady_clock::time_point started_;
  int printed_ = 0;  // the parts before this one are printed
  bool slotCountPrinted_ = false;
  size_t slotsPrinted_ = 0;
};

int Run(const std::vector<std::string>& args) {
  if (args.size() > 1 && args[1] == kProbeOption) return RunProbeChild(args);
  Options options;
  std::string refused;
  if (!ParseOptions(args, options, refused)) {
    std::fprintf(stderr, "kcwrap-info: %s\n", refused.c_str());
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
  CProbeWatch probe(report, options.json, options.timeoutSeconds);
  return probe.Run(wrapperPath, options.wrapper.has_value());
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
