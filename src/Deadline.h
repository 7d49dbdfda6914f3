// Deadlines on the monotonic clock, never reached early: the time left is
// rounded up, and a wait that ended on its timeout asks the clock again.
#ifndef LOGGERWATCH_DEADLINE_H
#define LOGGERWATCH_DEADLINE_H

#include <chrono>

using Clock = std::chrono::steady_clock;

// Whole milliseconds until the deadline, rounded up (a wait of that many
// never ends before it); 0 once it has passed; at most INT_MAX.
int msUntil(Clock::time_point deadline);

// True once the clock has reached the deadline.
bool passed(Clock::time_point deadline);

#endif
