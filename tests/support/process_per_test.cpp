/*
 * Runs the tests of this executable one per process: it starts the executable once to list the
 * test names, then once for each name, one after another, and prints what each run wrote. A result
 * of -1 means that no test was run here and the caller still has to run them; 0 and 1 are exit
 * codes. The runs it starts do not split again, because a listing option or the full name of one
 * test makes the function return -1.
 */
#include "support/process_per_test.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_os.h"

namespace fs = std::filesystem;

namespace kctest {

namespace {

// A test that hangs must not stall the run; CTest's own bound is no longer.
constexpr unsigned kTestLimitSeconds = 300;
constexpr unsigned kListingLimitSeconds = 120;

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// A filter that can match one test at most: a full name, no pattern, no list, no exclusion.
bool NamesOneTest(const std::string& filter) {
  return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

// The names that --gtest_list_tests printed: "Suite." lines, each followed by its "  Case"
// lines; either may end in a "  # ..." comment (type and value parameters).
std::vector<std::string> ListedNames(const fs::path& listing, bool withDisabled) {
  std::vector<std::string> names;
  std::ifstream in(listing);
  std::string line, suite;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const bool isCase = line[0] == ' ';
    const size_t start = line.find_first_not_of(' ');
    // Without a blank after the word, find gives npos and substr takes the rest of the line. In "
    // Adds/0  # ..." the word starts at 2, the next blank is at 8, and "Adds/0" is left.
    const std::string word = line.substr(start, line.find(' ', start) - start);
    if (!isCase) {
      // Any line that is not indented lands here, so a banner before the first suite only sets a
      // name that the suite line replaces.
      suite = word;  // with its final '.'
      continue;
    }
    if (suite.empty()) continue;
    // GoogleTest lists disabled tests too, but without the flag a process started for one would
    // run nothing and count as passed.
    const bool disabled = StartsWith(suite.c_str(), "DISABLED_") || StartsWith(word.c_str(), "DISABLED_");
    if (disabled && !withDisabled) continue;
    names.push_back(suite + word);
  }
  return names;
}

void PrintFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int RunEachTestInAProcessOfItsOwn(int argc, char** argv) {
  std::string filter = os::GetEnv("GTEST_FILTER");
  bool withDisabled = false;
  bool output = false;
  std::vector<std::string> forwarded;  // every argument but the filter and the report file
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (StartsWith(arg, "--gtest_list_tests") || StartsWith(arg, "--gtest_help") || std::strcmp(arg, "--help") == 0 ||
        std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "-?") == 0 || std::strcmp(arg, "/?") == 0)
      return -1;
    if (StartsWith(arg, "--gtest_filter=")) {
      // The command line overrides GTEST_FILTER, and the last of several filters wins.
      filter = arg + std::strlen("--gtest_filter=");
      continue;
    }
    // Not forwarded, since processes given the same report file would overwrite each other's
    // results.
    if (StartsWith(arg, "--gtest_output")) {
      output = true;
      continue;
    }
    // Noted for ListedNames and still forwarded, because the process of a disabled test needs it
    // as well.
    if (StartsWith(arg, "--gtest_also_run_disabled_tests")) withDisabled = true;
    forwarded.push_back(arg);
  }
  if (NamesOneTest(filter)) return -1;

  const fs::path self = os::ExecutablePath();
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  const std::string path = os::GetEnv("PATH");
  // The process id keeps test executables that run side by side from sharing these files.
  const fs::path scratch = fs::temp_directory_path(ec) / ("kctest-" + std::to_string(os::ProcessId()));
  const fs::path listing = scratch.string() + "-list.txt";
  const fs::path report = scratch.string() + "-test.txt";

  std::vector<std::string> listArguments = forwarded;
  // GoogleTest itself applies the pattern while listing, so the names come back already filtered.
  if (!filter.empty()) listArguments.push_back("--gtest_filter=" + filter);
  listArguments.push_back("--gtest_list_tests");
  const int listed = os::RunProgram(self, listArguments, here, path, kListingLimitSeconds, listing);
  const std::vector<std::string> names = ListedNames(listing, withDisabled);
  // Removed before the exit code is checked, so that a failed listing leaves no file behind
  // either.
  fs::remove(listing, ec);
  if (listed != 0) {
    std::fprintf(stderr, "%s could not list its tests (exit code %d); run one test with --gtest_filter=SUITE.NAME\n",
                 self.string().c_str(), listed);
    return 1;
  }
  // With one test or none there is nothing to keep apart.
  if (names.size() <= 1) return -1;

  std::printf("[==========] %zu tests, each in a process of its own (the wrapper's state is process-wide)\n",
              names.size());
  if (output) std::printf("[==========] --gtest_output is not written when the tests run one per process\n");
  std::fflush(stdout);
  std::vector<std::string> failed;
  for (const std::string& name : names) {
    std::vector<std::string> arguments = forwarded;
    arguments.push_back("--gtest_filter=" + name);
    const int code = os::RunProgram(self, arguments, here, path, kTestLimitSeconds, report);
    // The next run uses the same file, so its text must be printed before the loop goes on.
    PrintFile(report);
    if (code == -1) {
      std::printf("[  FAILED  ] %s did not end within %u s, or could not start\n", name.c_str(), kTestLimitSeconds);
    } else if (code != 0) {
      std::printf("[  FAILED  ] %s ended with exit code %d\n", name.c_str(), code);
    }
    // A timeout or failed start, reported as -1, counts as a failure too, and the remaining tests
    // still run.
    if (code != 0) failed.push_back(name);
  }
  fs::remove(report, ec);
  std::printf("[==========] %zu tests in processes of their own: %zu passed, %zu failed\n", names.size(),
              names.size() - failed.size(), failed.size());
  for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
  std::fflush(stdout);
  return failed.empty() ? 0 : 1;
}

}  // namespace kctest
