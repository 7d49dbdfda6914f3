/*
 * Turns steady-clock deadlines into waits that fit an int: with 0.2 ms left msUntil gives 1, not
 * 0.
 */
#include "Deadline.h"

#include <climits>

int msUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }
