// The report as text for a person, or as one JSON object for a script.
#pragma once

#include <string>

#include "info/probe.h"
#include "info/report.h"

namespace kc::info {

std::string TextReport(const Report& report);
// One part of the text report, as it is printed once known (the slots: their count and those
// answered so far).
std::string TextPart(const Report& report, Part part);
// The slots from firstSlot up to endSlot, as they are answered after their count.
std::string TextSlots(const Report& report, size_t firstSlot, size_t endSlot);
std::string JsonReport(const Report& report);
// Whether the known host given with --host has nobody to ask for a PIN: no dialog module that can
// ask, and no token with a PIN pad.
bool KnownHostLoginsFail(const Report& report);

}  // namespace kc::info
