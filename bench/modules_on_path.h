// For the benchmarks that load the built wrapper: the wrapper finds its token module on the
// library path (Linux) or beside itself (Windows).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_os.h"

// The folder of this program, where the wrapper and the token module lie. On Linux the program
// starts again once with that folder on LD_LIBRARY_PATH (the loader reads it only at start);
// false, with the reason printed, when that cannot be done.
inline bool ModulesOnPath(char** argv, std::filesystem::path* folder) {
  *folder = kctest::os::ExecutablePath().parent_path();
#ifndef _WIN32
  constexpr char kRestarted[] = "KCBENCH_MODULES_ON_PATH";
  if (kctest::os::GetEnv(kRestarted).empty()) {
    std::string error = "cannot set " + std::string(kRestarted);
    if (kctest::os::SetEnv(kRestarted, "1")) {
      kctest::os::SearchModulesIn(*folder, argv, &error);  // starts this program again; returns on failure
    }
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
#else
  (void)argv;
#endif
  return true;
}
