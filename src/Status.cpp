/*
 * Keeps one line of text per name in memory, writes them to a file under a header with write time,
 * tick and pid, and reads such a text back to judge whether its writer still runs. Setting or
 * dropping a line changes memory and marks it changed; the file is written by flush, so nothing
 * reaches disk until that is called. The lines, the path and the write flags are shared under one
 * mutex, while judging works on the text it is given. Times travel as marks such as "{t=0}" and
 * become clock times in the reader's own zone.
 */
#include "Status.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "State.h"
#include "Text.h"

namespace {

struct Line {
    std::string who;
    std::string text;
    // The thread that last set the line; flush's boundOf turns it into the time by which that
    // thread is due.
    std::thread::id setter;
};

std::mutex statusMutex;
std::string file;
std::vector<Line> lines;
// Whether the last write failed, so that a lasting failure is reported once until a write works.
bool failed = false;
bool changed = false;
std::chrono::steady_clock::time_point lastWrite{};

const char* const HEADER = "loggerwatch-status 1";

// On tmpfs, read by people: atomic is enough, durable is not needed.
std::string rewrite(const std::function<long(std::thread::id)>& boundOf)
{
    const long now = static_cast<long>(std::time(nullptr));
    std::string text = std::string(HEADER) + " written=" + std::to_string(now) + " tick=" +
                       std::to_string(Status::TICK_S) + " pid=" + std::to_string(static_cast<long>(getpid())) + "\n";
    for (const Line& l : lines) {
        text += l.who + ": " + l.text;
        // Without boundOf, or with a bound of 0 or less, the line goes out unmarked and judge
        // cannot call it stalled.
        const long bound = boundOf ? boundOf(l.setter) : 0;
        if (bound > 0) text += "\tbound=" + std::to_string(bound);
        text += "\n";
    }
    // The caller holds statusMutex, which guards file and lines here.
    return State::replaceFile(file, text, false);
}

// The header's value of name (false when absent or no number).
bool headerNumber(const std::string& header, const std::string& name, long& value)
{
    // The blank in front keeps a name from matching the tail of a longer one: "tick" is not found
    // in " xtick=5".
    const std::string key = " " + name + "=";
    const std::string::size_type at = header.find(key);
    if (at == std::string::npos) return false;
    const char* start = header.c_str() + at + key.size();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // look like a bad number.
    errno = 0;
    const long long v = std::strtoll(start, &end, 10);
    if (end == start || errno != 0 || (*end != ' ' && *end != '\0')) return false;
    value = static_cast<long>(v);
    return true;
}

// Every "{t=N}" of a line in the reader's words; anything else as it is.
std::string wordTimes(const std::string& text, long now)
{
    std::string out;
    std::string::size_type from = 0;
    for (;;) {
        const std::string::size_type at = text.find("{t=", from);
        if (at == std::string::npos) break;
        const std::string::size_type close = text.find('}', at);
        const std::string digits = close == std::string::npos ? "" : text.substr(at + 3, close - at - 3);
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
            // Copies just the opening and searches on behind it, so a good mark inside a broken
            // one is still found: "{t=x{t=5}" gives "{t=x" and then the time for 5.
            out += text.substr(from, at + 3 - from);
            from = at + 3;
            continue;
        }
        out += text.substr(from, at - from) + Status::shownTime(std::atol(digits.c_str()), now);
        from = close + 1;
    }
    return out + text.substr(from);
}

}  // namespace

namespace Status {

// An empty path turns set and flush into no-ops.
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
    // One line each: no text may break the file's form.
    const std::string name = cleanText(who, 120), text = cleanText(line, 400);
    for (Line& l : lines) {
        if (l.who != name) continue;
        // The same text from another thread still counts as a change, because the bound written
        // beside it depends on the setter.
        if (l.text == text && l.setter == std::this_thread::get_id()) return;
        l.text = text;
        l.setter = std::this_thread::get_id();
        changed = true;
        return;
    }
    lines.push_back({name, text, std::this_thread::get_id()});
    changed = true;
}

void drop(const std::string& who)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    for (auto it = lines.begin(); it != lines.end(); ++it)
        if (it->who == who) {
            // The erase invalidates the iterator, so the loop must end here; set keeps names
            // unique, so there is no second match.
            lines.erase(it);
            changed = true;
            return;
        }
}

void flush(const std::function<long(std::thread::id)>& boundOf)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    const auto now = std::chrono::steady_clock::now();
    // Unchanged lines are written again once TICK_S has passed: this renews the header's time,
    // without which judge would take a quiet daemon for a hung one.
    if (file.empty() || (!changed && now - lastWrite < std::chrono::seconds(TICK_S))) return;
    const std::string problem = rewrite(boundOf);
    if (!problem.empty() && !failed) writeLine(stderr, "Status file " + file + " cannot be written: " + problem);
    failed = !problem.empty();
    // Cleared after a failed write too, so the next try comes with the next change or tick, not at
    // the next call.
    changed = false;
    lastWrite = now;
}

std::string timeText(long unixSeconds) { return "{t=" + std::to_string(unixSeconds) + "}"; }

std::string shownTime(long unixSeconds, long now)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds), n = static_cast<std::time_t>(now);
    std::tm when{}, today{};
    localtime_r(&t, &when);
    localtime_r(&n, &today);
    const bool sameDay =
        when.tm_year == today.tm_year && when.tm_mon == today.tm_mon && when.tm_mday == today.tm_mday;
    char zone[16] = "";
    // Only a name of letters says the zone; "+03" or none is said by its offset.
    std::strftime(zone, sizeof zone, "%Z", &when);
    // "CET" stays as it is; "+03" fails the letter test and is replaced by the numeric offset,
    // "+0300".
    bool named = zone[0] != '\0';
    for (const char* c = zone; *c; ++c) named = named && ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'));
    if (!named) std::strftime(zone, sizeof zone, "%z", &when);
    char text[64];
    if (!std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &when)) return "?";
    return std::string(text) + " " + zone;
}

// With nobody reached, a tried alarm still due gives "alarm not delivered", and otherwise the word
// is empty.
std::string alarmWord(const Episode& e)
{
    const bool undelivered = e.alarmDue && e.tried;
    if (e.reached.empty()) return undelivered ? "alarm not delivered" : "";
    return undelivered ? "alarmed, not delivered to all" : "alarmed";
}

Judged judge(const std::string& text, long now, const std::function<bool(long)>& running)
{
    Judged j;
    std::istringstream in(text);
    std::string header;
    std::getline(in, header);
    long written = 0, tick = 0, pid = 0;
    const bool known = header.compare(0, std::strlen(HEADER), HEADER) == 0 && headerNumber(header, "written", written) &&
                       headerNumber(header, "tick", tick) && headerNumber(header, "pid", pid) && tick > 0 && pid > 0;
    if (!known) {
        // A file of no form this reader knows: shown as it is, judged as not running.
        j.exitStatus = 3;
        j.lines.push_back("not running? the status file has no write time: shown as it is");
        if (!header.empty()) j.lines.push_back(header);
        for (std::string l; std::getline(in, l);) j.lines.push_back(l);
        return j;
    }
    const long age = now - written;
    const std::string when = "written at " + shownTime(written, now) + ", " + std::to_string(age) + " s ago";
    const bool alive = running(pid);
    if (!alive) {
        j.exitStatus = 3;
        j.lines.push_back("loggerwatch not running (pid " + std::to_string(pid) + " is gone); status " + when +
                          ": the lines below are as it left them");
    } else if (age > allowance(tick) || age < -allowance(tick)) {
        // The age counts both ways: a write time too far ahead, as after the clock was set back,
        // is as stale as an old one.
        j.exitStatus = 3;
        j.lines.push_back("loggerwatch not running or hung (pid " + std::to_string(pid) + "): status " + when +
                          ", older than the " + std::to_string(allowance(tick)) + " s its " + std::to_string(tick) +
                          " s tick allows (stale): the lines below are as it left them");
    } else {
        j.lines.push_back("loggerwatch running (pid " + std::to_string(pid) + "); status " + when);
    }
    // Taken before the loop, which may set the status to 4: a first stalled line must not stop
    // later ones from being marked.
    const bool gone = j.exitStatus != 0;
    for (std::string l; std::getline(in, l);) {
        std::string shown = l;
        // Searched from the end, where rewrite appends the mark; the 7 below is the length of
        // "\tbound=".
        const std::string::size_type tab = l.rfind("\tbound=");
        if (tab != std::string::npos) {
            shown = l.substr(0, tab);
            const long bound = std::atol(l.c_str() + tab + 7);
            // A daemon that is gone stalls nothing: its header says it all.
            if (!gone && bound > 0 && now > bound) {
                // With a bound of 1000 and now at 1030, the line says 30 s past its bound.
                shown = "STALLED (its thread " + std::to_string(now - bound) + " s past its bound) " + shown;
                j.exitStatus = 4;
            }
        }
        j.lines.push_back(wordTimes(shown, now));
    }
    return j;
}

bool processRuns(long pid)
{
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and just tests for the process; EPERM means it exists under
    // another account.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A killed daemon not yet reaped by its parent still answers kill(); its state says it is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return true;  // no /proc to ask: alive by kill()
    // The command name stands in parentheses and may itself hold blanks or ")", so the last one
    // counts: in "812 (a) b) S 1" the state is the S two places on.
    const std::string::size_type paren = content.rfind(')');
    if (paren == std::string::npos || paren + 2 >= content.size()) return true;
    const char state = content[paren + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace Status
