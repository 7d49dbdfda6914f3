// The words of messages: how long a fault lasted, when, and the way numbers
// of the state file's older form.
#ifndef LOGGERWATCH_NOTIFY_H
#define LOGGERWATCH_NOTIFY_H

#include <string>

#include "Episode.h"

// The way a kept number stands for (None for anything else).
Way keptWay(const std::string& number);

// "45 s", "12 min", "3 h 5 min", "2 d 4 h": how long a fault lasted.
std::string lastedText(long seconds);

// Local time as "2026-12-20 14:03".
std::string clockText(long unixSeconds);

#endif
