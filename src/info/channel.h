// What the probe, in a child process of its own, tells the program: one message a line, in
// words of printable ASCII, so that nothing a module does to the probe's process can reach the
// program's output but through these messages.
//   enter CALL     a call into a library begins (a load, a call into the wrapper or a module)
//   leave          it has returned
//   known PART ... the report as far as it is known at PART (its fields; the slots not sent yet)
// The probe ends with "known" of the last part, Part::Result.
#pragma once

#include <string>

#include "info/probe.h"
#include "info/report.h"

namespace kc::info {

std::string EnterMessage(const std::string& call);
std::string LeaveMessage();
// Every field of the report that the probe fills, with the slots from firstSlot on that are
// answered (the earlier ones were sent before).
std::string KnownMessage(Part part, const Report& report, size_t firstSlot);

struct Message {
  enum class Kind { Enter, Leave, Known } kind = Kind::Leave;
  std::string call;        // Enter
  Part part = Part::Wrapper;  // Known
};

// Reads one message (a line without its newline); a Known message's fields go into report,
// leaving the fields the program fills itself (its version, --host, --timeout) as they are.
// False for a line that is no message, when report is left as it was.
bool ReadMessage(const std::string& line, Message& message, Report& report);

}  // namespace kc::info
