#include "Silence.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>

#include "Episode.h"
#include "State.h"
#include "Text.h"

namespace {

std::mutex cacheMutex;
std::string daemonDirectory;
std::map<std::string, Silence::Entry> cached;
// What the cached silences were read from: a file replaced within the
// clock's tick keeps its mtime, but the new one is another inode.
struct FileMark {
    struct timespec changed = {0, 0};
    ino_t inode = 0;
    off_t size = -1;
    bool operator==(const FileMark& o) const
    {
        return changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec && inode == o.inode &&
               size == o.size;
    }
};
FileMark cachedMark;
// Tells a first lookup from a missing file, whose time is also kept as {0, 0}.
bool cachedOnce = false;

bool isControl(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool hasControl(const std::string& text)
{
    for (char c : text)
        if (isControl(c)) return true;
    return false;
}

// A Unix time or a length: digits only, no sign, within a long.
bool wholeNumber(const std::string& word, long& out)
{
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtol(word.c_str(), nullptr, 10);
    return errno == 0;
}

// The name between double quotes at the start of line, \" and \\ undone; pos
// is then just past the closing quote. False for a cut or bad escape.
bool quotedName(const std::string& line, std::string& name, std::size_t& pos)
{
    name.clear();
    for (pos = 1; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c == '\\') {
            if (++pos == line.size()) return false;
            c = line[pos];
            if (c != '"' && c != '\\') return false;
        }
        name += c;
    }
    return false;
}

// The silences kept in the file; why says what was wrong with it (empty: nothing).
std::map<std::string, Silence::Entry> load(const std::string& stateDirectory, long now, std::string& why)
{
    why.clear();
    if (stateDirectory.empty()) return {};
    const std::string path = Silence::filePath(stateDirectory);
    std::string text;
    const State::ReadResult got = State::readFile(path, text);
    if (got.kind == State::ReadResult::Unreadable)
        why = "Silences file " + path + " cannot be read (" + got.why + "): no silence is held";
    else if (got.kind == State::ReadResult::Refused)
        why = "Silences file " + path + " " + got.why + ": ignored, no silence is held";
    std::map<std::string, Silence::Entry> silences = Silence::parse(text);
    int implausible = 0;
    for (auto it = silences.begin(); it != silences.end();)
        if (Silence::plausibleEnd(it->second.until, now)) {
            ++it;
        } else {
            it = silences.erase(it);
            ++implausible;
        }
    if (implausible > 0)
        why = "Silences file " + path + ": " + std::to_string(implausible) +
              " silence(s) ending before 2000 or more than a week and a day ahead ignored";
    return silences;
}

}  // namespace

namespace Silence {

// In force from its start (until - length) to its end as the clock reads them:
// a clock stepped back before the start lifts it rather than lengthen it.
bool inForce(const Entry& silence, long now)
{
    return silence.length > 0 && now < silence.until && now >= silence.until - silence.length;
}

// One line per silence: the name in double quotes (\" and \\ escaped, so
// blanks survive), its end in Unix time and its length in seconds, e.g.
//   "site north" 1700007200 7200
// A line of the older form, bare name and end ("volt 1700007200"), has no
// length: it is taken as the longest a silence may have, so it is held only
// through its last week.
std::map<std::string, Entry> parse(const std::string& text)
{
    std::map<std::string, Entry> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string name, untilWord, lengthWord, more;
        Entry e;
        if (!line.empty() && line[0] == '"') {
            std::size_t pos = 0;
            if (!quotedName(line, name, pos)) continue;
            std::istringstream words(line.substr(pos));
            if (!(words >> untilWord >> lengthWord) || (words >> more)) continue;
            if (!wholeNumber(untilWord, e.until) || !wholeNumber(lengthWord, e.length)) continue;
            if (e.length <= 0 || e.length > MAX_SECONDS) continue;
        } else {
            std::istringstream words(line);
            if (!(words >> name >> untilWord) || !wholeNumber(untilWord, e.until)) continue;
            e.length = MAX_SECONDS;
        }
        if (name.empty() || hasControl(name)) continue;
        out[name] = e;
    }
    return out;
}

std::string format(const std::map<std::string, Entry>& silences)
{
    std::string text;
    for (const auto& s : silences) {
        text += '"';
        for (char c : s.first) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += "\" " + std::to_string(s.second.until) + " " + std::to_string(s.second.length) + "\n";
    }
    return text;
}

std::string filePath(const std::string& stateDirectory) { return stateDirectory + "/silences"; }

// From 2000 on, and no later than the longest silence set a day from now
// (a clock a little ahead where it was set): anything else was never written
// by set(), and an extreme end would overflow the sums made with it.
bool plausibleEnd(long until, long now)
{
    return until >= EARLIEST_KEPT_TIME && until <= now + MAX_SECONDS + 86400;
}

std::map<std::string, long> read(const std::string& stateDirectory, long now, std::string* problem)
{
    std::map<std::string, long> out;
    std::string why;
    const std::map<std::string, Entry> kept = load(stateDirectory, now, why);
    if (problem != nullptr) *problem = why;
    for (const auto& s : kept)
        if (inForce(s.second, now)) out[s.first] = s.second.until;
    return out;
}

std::string set(const std::string& stateDirectory, const std::string& section, long until, long now)
{
    if (stateDirectory.empty()) return "no state directory";
    if (section.empty()) return "no such section name";
    if (hasControl(section)) return "a section name with a control character cannot be silenced";
    if (until > now && until - now > MAX_SECONDS)
        return "a silence lasts at most a week (" + std::to_string(MAX_SECONDS) + " s)";
    std::map<std::string, Entry> silences;
    // A file that is no silences file is replaced (by rename: a link or FIFO
    // there is never written through).
    std::string why;
    for (const auto& s : load(stateDirectory, now, why))
        if (inForce(s.second, now)) silences.insert(s);
    if (until > now)
        silences[section] = Entry{until, until - now};
    else
        silences.erase(section);
    // Written whole and renamed into place: the daemon never reads half of it.
    return State::replaceFile(filePath(stateDirectory), format(silences), true);
}

long parseDuration(const std::string& text)
{
    std::size_t used = 0;
    long value = 0;
    bool over = false;
    // Digits past the cap are counted, not added: no number of them overflows.
    for (; used < text.size() && std::isdigit(static_cast<unsigned char>(text[used])); ++used) {
        if (over) continue;
        value = value * 10 + (text[used] - '0');
        over = value > MAX_SECONDS;
    }
    if (used == 0) return MALFORMED;
    const std::string unit = text.substr(used);
    long scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1;
    else if (unit == "m")
        scale = 60;
    else if (unit == "h")
        scale = 3600;
    else if (unit == "d")
        scale = 86400;
    else
        return MALFORMED;
    if (over || value > MAX_SECONDS / scale) return TOO_LONG;
    return value * scale;
}

void use(const std::string& stateDirectory)
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    daemonDirectory = stateDirectory;
    // Forces a load even if the new directory's file has the same time as the old one's.
    cachedOnce = false;
}

long until(const std::string& section)
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (daemonDirectory.empty()) return 0;
    const long now = static_cast<long>(std::time(nullptr));
    struct stat st;
    // The name itself, not what a link there leads to: the reader refuses links.
    const bool exists = ::lstat(filePath(daemonDirectory).c_str(), &st) == 0;
    FileMark mark;
    if (exists) mark = FileMark{st.st_mtim, st.st_ino, st.st_size};
    if (!cachedOnce || !(mark == cachedMark)) {
        std::string why;
        cached = exists ? load(daemonDirectory, now, why) : std::map<std::string, Entry>{};
        // Said once per file: it is read again only when it changes.
        if (!why.empty()) writeLine(stderr, why);
        cachedMark = mark;
        cachedOnce = true;
    }
    // Judged at every call, not when read: the clock may step while the file stays.
    const auto it = cached.find(section);
    return it != cached.end() && inForce(it->second, now) ? it->second.until : 0;
}

}  // namespace Silence
