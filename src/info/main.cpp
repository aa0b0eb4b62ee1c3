// kcwrap-info: what the wrapper finds, for the person who must make a token show up.
//
//   kcwrap-info [--json] [--host PATH] [--wrapper PATH]
//
// It loads the wrapper as a host does, shows both module searches place by place, the token
// module's own information and, through the wrapper, its slots and tokens. It never logs in and
// never waits for a slot. The exit code says what kept the token from showing up.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "info/output.h"
#include "info/probe.h"
#include "info/system.h"
#include "support/secure_buffer.h"
#include "wrapper/host_detection.h"

namespace {

namespace fs = std::filesystem;
using namespace kc::info;

constexpr char kUsage[] =
    "usage: kcwrap-info [--json] [--host PATH] [--wrapper PATH]\n"
    "  --json          one JSON object instead of text\n"
    "  --host PATH     say whether the program at PATH is a known host\n"
    "  --wrapper PATH  the wrapper to load (default: the one installed with this program)\n"
    "exit codes: 0 the token module loads and reports a slot, 1 the wrapper cannot be loaded,\n"
    "            2 bad usage, 3 no copy of the token module found, 4 a copy found does not load,\n"
    "            5 no slot\n";

struct Options {
  bool json = false;
  bool help = false;
  std::optional<std::string> host;
  std::optional<std::string> wrapper;
};

bool ParseOptions(const std::vector<std::string>& args, Options& options) {
  for (size_t i = 1; i < args.size(); ++i) {
    const char* arg = args[i].c_str();
    if (std::strcmp(arg, "--json") == 0) {
      options.json = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options.help = true;
    } else if ((std::strcmp(arg, "--host") == 0 || std::strcmp(arg, "--wrapper") == 0) && i + 1 < args.size()) {
      (arg[2] == 'h' ? options.host : options.wrapper) = args[++i];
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

bool IsKnownHost(const std::string& path) {
  kc::CSecureBuffer buffer(path.c_str());
  return kc::IsKnownHostPath(buffer);
}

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
  Report report;
  report.programVersion = KC_INFO_VERSION;
  if (options.host) {
    report.hostPath = *options.host;
    report.hostKnown = IsKnownHost(*options.host);
  }
  const std::string wrapperPath = options.wrapper ? *options.wrapper : DefaultWrapper(ProgramPath());
  Probe(wrapperPath, report);
  const std::string text = options.json ? JsonReport(report) : TextReport(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return report.exitCode;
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
