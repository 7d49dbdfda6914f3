/*
 * Keeps one table of current series in memory and turns it into Prometheus text. Sources change
 * the table through set, count, message and dropSection, which mark it as changed; flush then
 * renders the whole table and replaces the file. A single mutex guards the table, the path and the
 * write flags, so a write sees a consistent set of values. use must come first, then
 * startStopWatch, whose thread waits for a stop signal, does the last write and ends the process.
 */
#include "Metrics.h"

#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "State.h"
#include "Text.h"

#ifndef LOGGERWATCH_VERSION
#define LOGGERWATCH_VERSION "unknown"
#endif

namespace {

// The table below decides which names exist at all: putLocked and count refuse a name without an
// entry, and render skips it.
struct Family {
    const char* name;
    const char* type;
    const char* help;
};

// Every family the file may hold, in the order it is written.
const Family FAMILIES[] = {
    {"loggerwatch_up", "gauge", "1 while the daemon runs, 0 once it stopped cleanly"},
    {"loggerwatch_build_info", "gauge", "The daemon's version, always 1"},
    {"loggerwatch_section_reachable", "gauge",
     "1 while the logger's checks have results, 0 while attempts on it fail"},
    {"loggerwatch_section_data_age_seconds", "gauge",
     "Age of the newest matching file at the last result (+Inf when no file matches)"},
    {"loggerwatch_section_last_result_timestamp_seconds", "gauge", "When the logger's last check had a result"},
    {"loggerwatch_section_consecutive_failures", "gauge", "Failed attempts and checks of the logger in a row"},
    {"loggerwatch_episodes_open", "gauge", "Open fault episodes by owner and kind"},
    {"loggerwatch_silenced_until_timestamp_seconds", "gauge",
     "End of the silence in force for the section (the site's for the power watch and the ways), 0 when none"},
    {"loggerwatch_power_supply_present", "gauge", "1 while the external supply is present, 0 while it is out"},
    {"loggerwatch_power_reading", "gauge", "1 when the power watch's last poll got a reading from the chip"},
    {"loggerwatch_power_polls_without_reading", "gauge", "Polls of the power chip in a row without a reading"},
    {"loggerwatch_way_up", "gauge", "1 when the alarm way's last check found it working, 0 when broken"},
    {"loggerwatch_way_last_check_timestamp_seconds", "gauge", "When the alarm way was last checked"},
    {"loggerwatch_messages_total", "counter", "Messages tried since the start, by way and result"},
};

const Family* familyOf(const std::string& name)
{
    for (const Family& f : FAMILIES)
        if (name == f.name) return &f;
    return nullptr;
}

std::string valueText(double v)
{
    // NaN and the infinities go first because printf would spell them "nan" and "inf", while the
    // text format wants these spellings.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char text[40];
    // Whole numbers below 1e15 print without exponent or fraction, so a timestamp stays readable.
    // Anything else gets 17 significant digits, enough to read back the same double: 0.5 gives
    // 0.5, 0.1 gives 0.10000000000000001.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// HELP text escapes only the backslash and the line feed.
std::string helpText(const char* help)
{
    std::string out;
    for (const char* c = help; *c; ++c) out += *c == '\\' ? "\\\\" : *c == '\n' ? "\\n" : std::string(1, *c);
    return out;
}

using Key = std::pair<std::string, Metrics::Labels>;

// Guards the four variables below. It is not recursive, so code that already holds it calls
// putLocked or writeLocked, never set, count or flush.
std::mutex metricsMutex;
std::string file;
std::map<Key, double> values;
bool changed = false;
bool failed = false;

// Caller holds metricsMutex. Stores a value and marks the table changed only if it really differs,
// which spares flush a write.
void putLocked(const std::string& name, const Metrics::Labels& labels, double value)
{
    if (familyOf(name) == nullptr) return;
    // Labels compare in their given order, so the same labels in another order would make a second
    // series.
    const Key key{name, labels};
    const auto it = values.find(key);
    // NaN never equals itself; without the extra test a gauge that stays NaN would count as
    // changed at each set.
    if (it != values.end() && (it->second == value || (std::isnan(it->second) && std::isnan(value)))) return;
    values[key] = value;
    changed = true;
}

// Caller holds metricsMutex.
void writeLocked()
{
    std::vector<Metrics::Series> all;
    for (const auto& v : values) all.push_back({v.first.first, v.first.second, v.second});
    const std::string problem = State::replaceFile(file, Metrics::render(all), false, 0644);
    // Said only on the first failure of a run; a write that works clears the flag, so a later
    // failure is said again.
    if (!problem.empty() && !failed) writeLine(stderr, "Metrics file " + file + " cannot be written: " + problem);
    failed = !problem.empty();
    changed = !problem.empty();  // tried again at the next flush
}

// Shared by use, which blocks these signals, and stopWatch, which waits for them, so both work on
// the same set.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void stopWatch()
{
    pthread_setname_np(pthread_self(), "metrics");
    const sigset_t set = stopSignals();
    int taken = 0;
    // sigwait returns nonzero on an error, and then no signal was taken, so it waits again.
    while (sigwait(&set, &taken) != 0) {
    }
    {
        // The lock ends with this block, before the signal is raised. A flush that slips in
        // between still writes 0, as the table already holds it.
        std::lock_guard<std::mutex> lock(metricsMutex);
        putLocked("loggerwatch_up", {}, 0);
        writeLocked();
    }
    // Ends the process by the signal it got, as without metrics.
    signal(taken, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, taken);
    // This thread inherited the blocked mask, and a raised signal would stay pending. Once
    // unblocked, with the default action restored, raise ends the whole process.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(taken);
}

}  // namespace

namespace Metrics {

const char* const SITE = "loggerwatch";

std::string escapeLabel(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string render(const std::vector<Series>& series)
{
    std::string text;
    // The outer loop runs over families because the format wants all lines of one family together
    // under one heading, however the caller mixed them.
    for (const Family& f : FAMILIES) {
        bool headed = false;
        for (const Series& s : series) {
            if (s.name != f.name) continue;
            if (!headed) {
                text += std::string("# HELP ") + f.name + " " + helpText(f.help) + "\n# TYPE " + f.name + " " + f.type + "\n";
                headed = true;
            }
            text += s.name;
            if (!s.labels.empty()) {
                text += "{";
                // Labels way=email and result=failed with value 3 give
                // loggerwatch_messages_total{way="email",result="failed"} 3.
                for (std::size_t i = 0; i < s.labels.size(); ++i)
                    text += (i ? "," : "") + s.labels[i].first + "=\"" + escapeLabel(s.labels[i].second) + "\"";
                text += "}";
            }
            text += " " + valueText(s.value) + "\n";
        }
    }
    return text;
}

void use(const std::string& path)
{
    std::lock_guard<std::mutex> lock(metricsMutex);
    file = path;
    values.clear();
    // Without a file the signals stay unblocked, so a stop signal keeps its usual effect.
    if (file.empty()) return;
    const sigset_t set = stopSignals();
    // New threads inherit the mask of the thread that creates them, which is why this has to
    // happen before the others start.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    putLocked("loggerwatch_up", {}, 1);
    putLocked("loggerwatch_build_info", {{"version", LOGGERWATCH_VERSION}}, 1);
    // Counters exist from the start, so that a rate sees their first message.
    for (const char* way : {"email", "sms"})
        for (const char* result : {"delivered", "failed"})
            putLocked("loggerwatch_messages_total", {{"way", way}, {"result", result}}, 0);
}

bool on()
{
    std::lock_guard<std::mutex> lock(metricsMutex);
    return !file.empty();
}

void startStopWatch()
{
    {
        std::lock_guard<std::mutex> lock(metricsMutex);
        if (file.empty()) return;
    }
    std::thread(stopWatch).detach();
}

void set(const std::string& name, const Labels& labels, double value)
{
    std::lock_guard<std::mutex> lock(metricsMutex);
    if (!file.empty()) putLocked(name, labels, value);
}

void count(const std::string& name, const Labels& labels)
{
    std::lock_guard<std::mutex> lock(metricsMutex);
    if (file.empty() || familyOf(name) == nullptr) return;
    // A missing series is created at 0 by the map, so its first count gives 1.
    values[{name, labels}] += 1;
    changed = true;
}

void message(const char* way, bool delivered)
{
    count("loggerwatch_messages_total", {{"way", way}, {"result", delivered ? "delivered" : "failed"}});
}

void dropSection(const std::string& section)
{
    std::lock_guard<std::mutex> lock(metricsMutex);
    for (auto it = values.begin(); it != values.end();) {
        bool his = false;
        // Only a label named section counts, so series without one, such as the message counters,
        // stay.
        for (const auto& l : it->first.second) his = his || (l.first == "section" && l.second == section);
        if (his) {
            // erase returns the next entry; the erased iterator must not be advanced.
            it = values.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
}

void flush()
{
    std::lock_guard<std::mutex> lock(metricsMutex);
    // After a failed write the table still counts as changed, so the next call gets past this test
    // even when no value moved.
    if (file.empty() || !changed) return;
    writeLocked();
}

}  // namespace Metrics
