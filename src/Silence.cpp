/*
 * Keeps a text file of section names with the Unix time until which each is silenced, and answers
 * lookups from a copy in memory. The writing side goes through set(), which merges one change into
 * what read() finds and replaces the file. The asking side calls use() first, then until(), which
 * loads the file again when its modification time differs.
 */
#include "Silence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "State.h"

namespace {

// Guards the four variables below, which use() and until() share.
std::mutex cacheMutex;
std::string daemonDirectory;
std::map<std::string, long> cached;
struct timespec cachedTime = {0, 0};
// Tells a first lookup from a missing file, whose time is also kept as {0, 0}.
bool cachedOnce = false;

}  // namespace

namespace Silence {

std::string filePath(const std::string& stateDirectory) { return stateDirectory + "/silences"; }

std::map<std::string, long> read(const std::string& stateDirectory, long now)
{
    std::map<std::string, long> out;
    // Without this an empty directory would lead to /silences in the root.
    if (stateDirectory.empty()) return out;
    std::ifstream in(filePath(stateDirectory));
    std::string section;
    long until = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        // A line without a name and a number is skipped; of two lines for one section, the later
        // unexpired one counts.
        if (words >> section >> until && until > now) out[section] = until;
    }
    return out;
}

std::string set(const std::string& stateDirectory, const std::string& section, long until, long now)
{
    if (stateDirectory.empty()) return "no state directory";
    // The file separates its fields by blanks and its entries by line ends, so neither may occur
    // in a name.
    if (section.empty() || section.find_first_of(" \t\n") != std::string::npos) return "no such section name";
    // Expired entries are dropped by read(), so each write also tidies the file.
    std::map<std::string, long> silences = read(stateDirectory, now);
    if (until > now)
        silences[section] = until;
    else
        silences.erase(section);
    std::string text;
    for (const auto& s : silences) text += s.first + " " + std::to_string(s.second) + "\n";
    // Written whole and renamed into place: the daemon never reads half of it.
    return State::replaceFile(filePath(stateDirectory), text, true);
}

long parseDuration(const std::string& text)
{
    if (text.empty()) return -1;
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used, 10);
    } catch (const std::exception&) {
        return -1;
    }
    // stol accepts leading blanks and a sign; the digit test refuses " 5" and "+5".
    if (value < 0 || !std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
    // "90m" gives value 90 and used 2, leaving "m": 5400 seconds.
    const std::string unit = text.substr(used);
    if (unit.empty() || unit == "s") return value;
    if (unit == "m") return value * 60;
    if (unit == "h") return value * 3600;
    if (unit == "d") return value * 86400;
    return -1;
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
    // The time is taken before the contents: a file replaced in between shows a different time at
    // the next call and is loaded again.
    const bool exists = ::stat(filePath(daemonDirectory).c_str(), &st) == 0;
    const struct timespec changed = exists ? st.st_mtim : timespec{0, 0};
    if (!cachedOnce || changed.tv_sec != cachedTime.tv_sec || changed.tv_nsec != cachedTime.tv_nsec) {
        cached = exists ? read(daemonDirectory, now) : std::map<std::string, long>{};
        cachedTime = changed;
        cachedOnce = true;
    }
    const auto it = cached.find(section);
    // The copy may be older than an entry's end, so expiry is tested again at each lookup.
    return it != cached.end() && it->second > now ? it->second : 0;
}

}  // namespace Silence
