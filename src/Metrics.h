// Metrics for a fleet's Prometheus, in node-exporter's textfile format: the
// sources set values through a small thread-safe API (as they set their
// status lines), and the supervisor renders them and replaces the file,
// only when a value changed since the last write.
//
// A clean stop (SIGTERM or SIGINT) with a file set writes it one last time
// with loggerwatch_up 0, the other values as they were, and then ends the
// process by that signal as before.
#ifndef LOGGERWATCH_METRICS_H
#define LOGGERWATCH_METRICS_H

#include <string>
#include <utility>
#include <vector>

namespace Metrics {

// A series' labels, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// One value of a family, as rendered.
struct Series {
    std::string name;
    Labels labels;
    double value = 0;
};

// The label a site-wide value carries as its section.
extern const char* const SITE;

// The file (empty: no metrics, every call below does nothing). Call in the
// main thread before any other thread starts: with a file it blocks SIGTERM
// and SIGINT, so that only the stop thread (startStopWatch) takes them.
void use(const std::string& path);

// Whether a file is in use (a source may skip gathering its values).
bool on();

// Takes SIGTERM and SIGINT in a thread of its own once a file is in use.
void startStopWatch();

// Sets a gauge of one of the families Metrics knows (others are ignored).
void set(const std::string& name, const Labels& labels, double value);

// Adds one to a counter.
void count(const std::string& name, const Labels& labels);

// Removes every series of a section (a section a reload removed).
void dropSection(const std::string& section);

// Replaces the file when a value changed since it was last written; a failed
// write is said once and tried again at the next call.
void flush();

// The messages counter: way "email", "sms" or "webhook"; "delivered"/"failed".
void message(const char* way, bool delivered);

// The text format, pure: each family's # HELP and # TYPE, then its series
// in the order given; families with no series are left out.
std::string render(const std::vector<Series>& series);

// A label value as the text format writes it between its quotes.
std::string escapeLabel(const std::string& value);

}  // namespace Metrics

#endif
