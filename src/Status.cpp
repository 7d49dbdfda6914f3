#include "Status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "State.h"
#include "Text.h"

namespace {

std::mutex statusMutex;
std::string file;
std::vector<std::pair<std::string, std::string>> lines;
bool failed = false;
bool changed = false;

// On tmpfs, read by people: atomic is enough, durable is not needed.
std::string rewrite()
{
    std::string text;
    for (const auto& l : lines) text += l.first + ": " + l.second + "\n";
    return State::replaceFile(file, text, false);
}

}  // namespace

namespace Status {

void use(const std::string& path)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    file = path;
    lines.clear();
}

void set(const std::string& who, const std::string& line)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    if (file.empty()) return;
    bool found = false;
    for (auto& l : lines) {
        if (l.first != who) continue;
        if (l.second == line) return;
        l.second = line;
        found = true;
        break;
    }
    if (!found) lines.emplace_back(who, line);
    changed = true;
}

void drop(const std::string& who)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    for (auto it = lines.begin(); it != lines.end(); ++it)
        if (it->first == who) {
            lines.erase(it);
            changed = true;
            return;
        }
}

void flush()
{
    std::lock_guard<std::mutex> lock(statusMutex);
    if (file.empty() || !changed) return;
    const std::string problem = rewrite();
    if (!problem.empty() && !failed) writeLine(stderr, "Status file " + file + " cannot be written: " + problem);
    failed = !problem.empty();
    changed = false;
}

std::string timeText(long unixSeconds) { return localTimeText(unixSeconds, "%H:%M:%S"); }

}  // namespace Status
