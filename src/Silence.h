// Silences for a site visit: no alarm for a section until a time, recorded
// by loggerwatch-check in the state directory and honoured by the daemon,
// across restarts. The power watch is silenced under the site section's name.
#ifndef LOGGERWATCH_SILENCE_H
#define LOGGERWATCH_SILENCE_H

#include <map>
#include <string>

namespace Silence {

// The longest silence, a week: a forgotten one ends and the site is watched again.
constexpr long MAX_SECONDS = 604800;

// parseDuration's answers that are not a length.
constexpr long MALFORMED = -1;
constexpr long TOO_LONG = -2;

// A silence as recorded: its end (Unix time) and the length asked, in seconds.
struct Entry {
    long until = 0;
    long length = 0;
};

// Whether the silence is in force at now (see Silence.cpp for the rule).
bool inForce(const Entry& silence, long now);

// The silences of the file's text, in force or not; lines that are no
// silence (or name a section with a control character) are skipped.
std::map<std::string, Entry> parse(const std::string& text);

// The file's text for silences, one line each, read back whole by parse().
std::string format(const std::map<std::string, Entry>& silences);

// The file of the silences in the state directory.
std::string filePath(const std::string& stateDirectory);

// Whether a kept end can be one set() wrote (see Silence.cpp).
bool plausibleEnd(long until, long now);

// The silences in force at `now` (section -> until, Unix time), read from
// the file; an unreadable, missing or refused file has none. problem (when
// given) says what was wrong with the file, empty when nothing was.
std::map<std::string, long> read(const std::string& stateDirectory, long now, std::string* problem = nullptr);

// Records (until > now, for until - now seconds, at most MAX_SECONDS) or
// lifts (until <= now) the silence of section, keeping the others in force;
// empty when done, otherwise why not (the file is then left as it was).
std::string set(const std::string& stateDirectory, const std::string& section, long until, long now);

// "90m", "2h", "1d", "45" or "45s" as seconds; TOO_LONG over MAX_SECONDS
// (however many digits), MALFORMED for anything else.
long parseDuration(const std::string& text);

// For the daemon: the time until which section is silenced (0: it is not).
// Reads the file again when it changed.
long until(const std::string& section);

// The daemon's state directory (set once at start-up).
void use(const std::string& stateDirectory);

}  // namespace Silence

#endif
