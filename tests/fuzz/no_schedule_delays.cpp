// The schedule points of the fuzz build's product objects, for the targets that delay no thread.
#include "platform/schedule_points.h"

void kc::os::AtSchedulePoint(SchedulePoint) {}
