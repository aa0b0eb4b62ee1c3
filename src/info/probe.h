// The steps of kcwrap-info: load the wrapper as a host does, report both module searches, then
// ask the token module and the wrapper what a help desk needs, without logging in and without
// the wrapper's minute-long wait for a slot.
#pragma once

#include "info/report.h"

namespace kc::info {

// Fills report from the wrapper at wrapperPath and sets report.exitCode and report.verdict.
void Probe(const std::string& wrapperPath, Report& report);

}  // namespace kc::info
