// Status at a glance: one line per logger section, the power watch and the
// alarm ways, in a file under the runtime directory, rewritten whole (and
// atomically) by the supervisor when a line changed, so that no watcher
// writes a file at every check.
#ifndef LOGGERWATCH_STATUS_H
#define LOGGERWATCH_STATUS_H

#include <string>

namespace Status {

// The file (empty: none). Call before the threads start.
void use(const std::string& path);

// Sets the line of `who` (its place is the order of first use).
void set(const std::string& who, const std::string& line);

// Removes the line of `who` (a section a reload removed).
void drop(const std::string& who);

// Rewrites the file when a line changed since the last time. A failed write
// is said once.
void flush();

// "20:40:12", the local time of the clock's now.
std::string timeText(long unixSeconds);

}  // namespace Status

#endif
