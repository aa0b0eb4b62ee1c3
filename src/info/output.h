// The report as text for a person, or as one JSON object for a script.
#pragma once

#include <string>

#include "info/probe.h"
#include "info/report.h"

namespace kc::info {

std::string TextReport(const Report& report);
// One part of the text report, as it is printed once known; for the slots, those from firstSlot
// up to endSlot (the slot count first, with the first of them).
std::string TextPart(const Report& report, Part part, size_t firstSlot, size_t endSlot);
std::string JsonReport(const Report& report);

}  // namespace kc::info
