// The steps of kcwrap-info: load the wrapper as a host does, report both module searches, then
// ask the token module and the wrapper what a help desk needs, without logging in and without
// the wrapper's minute-long wait for a slot.
#pragma once

#include "info/report.h"

namespace kc::info {

// The parts of the report, in the order they become known and are printed.
enum class Part { Wrapper, Modules, Initialize, TokenInfo, Slots, Result };

// Told of every call into a library that can hang (a load, a call into the wrapper or the token
// module) and of each part as it is complete. The report is not written while a call is out.
class CallWatch {
 public:
  virtual ~CallWatch() = default;
  virtual void Enter(const char* call) = 0;
  virtual void Leave() = 0;
  virtual void Known(Part part) = 0;
};

// Fills report from the wrapper at wrapperPath (given with --wrapper, or the installed one) and
// sets report.exitCode and report.verdict. Loads libraries and calls into them: kcwrap-info
// runs it only in a child process of its own.
void Probe(const std::string& wrapperPath, bool wrapperGiven, Report& report, CallWatch& watch);

}  // namespace kc::info
