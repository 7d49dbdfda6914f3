// Episode state kept across restarts: which alarms went out (and how, since
// when), so that a restart neither repeats an alarm nor forgets one. One
// text file in the state directory, written whole and atomically at every
// change.
#ifndef LOGGERWATCH_STATE_H
#define LOGGERWATCH_STATE_H

#include <cstddef>
#include <map>
#include <string>

namespace State {

// Reads dir/state (this version's or the one before). Without a directory
// nothing is kept. A file that is missing is a fresh start; one that cannot
// be read or is corrupt is said once on standard error and ignored; a
// directory that cannot be written is said once and its file still read.
// Call before the threads start.
void open(const std::string& dir);

// The kept record of key (empty when none): fields "name=value" separated by
// blanks, as put() stored them.
std::string get(const std::string& key);

// Every record read or stored since (key -> record).
std::map<std::string, std::string> all();

// The version of the file read at open (0: none was read).
int version();

// Stores the record of key and rewrites the file when it changed; an empty
// record removes the key. A failed write is said once (until one works).
void put(const std::string& key, const std::string& record);

// The value of name in a record ("" when absent).
std::string field(const std::string& record, const std::string& name);

// The record's key for a logger section: url and mask, so that a section
// whose url or mask changed starts fresh.
std::string watchKey(const std::string& url, const std::string& mask);

// Where the file is ("" when nothing is kept).
std::string path();

// Replaces the file at path by text: a temporary file renamed into place, so
// a reader sees the old text or the new one, never half of either; durable
// also syncs file and directory (a power cut keeps one of the two). Empty
// when done, otherwise why not.
// The temporary has a new random name next to path, is created exclusively
// and never through a link, and is removed again on every failure.
std::string replaceFile(const std::string& path, const std::string& text, bool durable, unsigned mode = 0644);

// The most a kept file (state, silences, status) may hold.
constexpr std::size_t MAX_FILE_BYTES = 1 << 20;

struct ReadResult {
    enum Kind { Done, Missing, Unreadable, Refused } kind;
    // Unreadable: strerror's text; Refused: what the file is, worded to
    // follow its name ("is no regular file", "is larger than 1 MiB", "is a
    // symbolic link").
    std::string why;
};

// Reads a kept file whole into text, never through a link, never from a
// FIFO or device, at most MAX_FILE_BYTES (text is empty unless Done).
ReadResult readFile(const std::string& path, std::string& text);

}  // namespace State

#endif
