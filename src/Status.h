// Status at a glance: one line per logger section, the power watch and the
// alarm ways, in a file under the runtime directory, rewritten whole (and
// atomically) by the supervisor at every tick, so that no watcher writes a
// file at every check and a reader can tell a live daemon from a dead one.
//
// The file: a header "loggerwatch-status 1 written=<unix> tick=<s> pid=<n>",
// then "who: text" lines. A time in a text is "{t=<unix>}", worded by the
// reader against its own now and zone; a line whose thread is watched ends
// in a tab and "bound=<unix>", when that thread's step must be over.
#ifndef LOGGERWATCH_STATUS_H
#define LOGGERWATCH_STATUS_H

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Episode.h"

namespace Status {

// Seconds between two rewrites of the file by a running daemon.
constexpr int TICK_S = 2;

// How old the file may be before it is taken as left by a daemon that is
// gone or hung: a few missed ticks and a busy machine.
inline long allowance(long tick) { return 3 * tick + 10; }

// The file (empty: none). Call before the threads start.
void use(const std::string& path);

// Sets the line of `who` (its place is the order of first use), set by the
// calling thread, whose bound marks it when that thread stalls.
void set(const std::string& who, const std::string& line);

// Removes the line of `who` (a section a reload removed).
void drop(const std::string& who);

// Rewrites the file when a line changed or a tick has passed since the last
// write; boundOf gives the wall-clock end of a thread's current step (0: none,
// not watched or waiting). A failed write is said once.
void flush(const std::function<long(std::thread::id)>& boundOf);

// A time in a line: "{t=1767225612}", worded by the reader.
std::string timeText(long unixSeconds);

// The reader's words for a time: "20:40:12 UTC" on now's day, else with its
// date, "2026-12-31 20:40:12 UTC" (the local zone; its offset "+0100" when
// it has no name).
std::string shownTime(long unixSeconds, long now);

// How an episode's alarm stands: "alarmed", "alarm not delivered" (tried,
// nobody reached), "alarmed, not delivered to all" or "" (not tried yet).
std::string alarmWord(const Episode& e);

// The file's text as a reader shows it against now.
struct Judged {
    std::vector<std::string> lines;  // the verdict, then each line with its times worded
    int exitStatus = 0;              // 0 running, 3 not running or file too old, 4 a thread stalled
};
// running(pid): whether that process still runs.
Judged judge(const std::string& text, long now, const std::function<bool(long)>& running);

// kill(pid, 0): alive also when it belongs to another user; a zombie is gone.
bool processRuns(long pid);

}  // namespace Status

#endif
