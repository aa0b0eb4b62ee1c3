// The report as text for a person, or as one JSON object for a script.
#pragma once

#include <string>

#include "info/report.h"

namespace kc::info {

std::string TextReport(const Report& report);
std::string JsonReport(const Report& report);

}  // namespace kc::info
