// Silences for a site visit: no alarm for a section until a time, recorded
// by loggerwatch-check in the state directory and honoured by the daemon,
// across restarts. The power watch is silenced under the site section's name.
#ifndef LOGGERWATCH_SILENCE_H
#define LOGGERWATCH_SILENCE_H

#include <map>
#include <string>

namespace Silence {

// The file of the silences in the state directory.
std::string filePath(const std::string& stateDirectory);

// The silences in force at `now` (section -> until, Unix time), read from
// the file; an unreadable or missing file has none.
std::map<std::string, long> read(const std::string& stateDirectory, long now);

// Records (until > now) or lifts (until <= now) the silence of section,
// keeping the others in force; empty when done, otherwise why not.
std::string set(const std::string& stateDirectory, const std::string& section, long until, long now);

// "90m", "2h", "1d", "45" (seconds) as seconds; -1 for anything else.
long parseDuration(const std::string& text);

// For the daemon: the time until which section is silenced (0: it is not).
// Reads the file again when it changed.
long until(const std::string& section);

// The daemon's state directory (set once at start-up).
void use(const std::string& stateDirectory);

}  // namespace Silence

#endif
