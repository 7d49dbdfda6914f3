// Status at a glance: one line per logger section, the power watch and the
// alarm ways, in a file under the runtime directory, rewritten whole (and
// atomically) whenever a line changes.
#ifndef LOGGERWATCH_STATUS_H
#define LOGGERWATCH_STATUS_H

#include <string>

namespace Status {

// The file (empty: none). Call before the threads start.
void use(const std::string& path);

// Sets the line of `who` (its place is the order of first use) and rewrites
// the file when it changed. A failed write is said once.
void set(const std::string& who, const std::string& line);

// "20:40:12", the local time of the clock's now.
std::string timeText(long unixSeconds);

}  // namespace Status

#endif
