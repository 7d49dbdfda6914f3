// Text for people: outside text made safe to print, secrets kept out of it,
// and arguments quoted for a shell command the operator is told to run.
#ifndef LOGGERWATCH_TEXT_H
#define LOGGERWATCH_TEXT_H

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "Journal.h"

// Longest piece of outside text that enters an alarm or a log line.
constexpr std::size_t CLEAN_TEXT_MAX = 120;

// Shown instead of any password: reveals neither the password nor its length.
extern const char* const PASSWORD_MASK;

// Printable ASCII only (tab, line breaks to blanks, other bytes to '?'),
// cut to max characters ("..." marks a cut): text from a logger, a modem or
// the network may not shape an alarm or a log line.
std::string cleanText(const std::string& text, std::size_t max = CLEAN_TEXT_MAX);

// Syslog priorities, as the journal reads them from a line's "<N>" prefix.
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Writes text and a line feed to stream as one write, after whatever the
// stream held: a line of one thread never mixes with another thread's, on
// this stream or on another that shares its file (the journal). When the
// stream is the journal (JOURNAL_STREAM names its descriptor), the line
// starts with its priority ("<4>"); elsewhere it is the text alone. Without
// a priority: info on standard output, warning on standard error.
void writeLine(std::FILE* stream, const std::string& text);
void writeLine(std::FILE* stream, const std::string& text, Priority priority);

// An event's line: the same text as writeLine's, and in the journal an entry
// with the event's fields (its id, its word, the section when not empty)
// instead of a line of the stream; the stream's line when the journal does
// not take the entry.
void writeEvent(std::FILE* stream, const std::string& text, Priority priority, Journal::Event event,
                const std::string& section = "");

// One line of writeLines, with its own priority (and event, if it is one).
struct LogLine {
    LogLine(std::string t, Priority p) : text(std::move(t)), priority(p) {}
    LogLine(std::string t, Priority p, Journal::Event e, std::string s)
        : text(std::move(t)), priority(p), event(e), section(std::move(s))
    {
    }
    std::string text;
    Priority priority;
    Journal::Event event = Journal::Event::None;
    std::string section;
};

// The lines as one write, as writeLine writes one: a line that explains the
// one before it stays next to it, whatever other threads write. With an
// event among them, in the journal every line is an entry of its own, sent
// in order, so that none comes between them either.
void writeLines(std::FILE* stream, std::initializer_list<LogLine> lines);

// Subject and reason as one line of an event in the journal: "subject: reason",
// without the blanks and line ends at the reason's ends (a subject that ends
// in ':' gets no second one; an empty reason leaves the subject alone).
std::string eventText(const std::string& subject, const std::string& reason);

// Whether stream's descriptor is the one JOURNAL_STREAM names.
bool isJournal(std::FILE* stream);

// The local time of unixSeconds in strftime's format.
std::string localTimeText(long unixSeconds, const char* format);

// The argument as one word for a POSIX shell, in single quotes where needed.
std::string shellQuote(const std::string& word);

// text without the blanks (spaces, tabs, line ends) at either end.
std::string trimmed(const std::string& text);

// text with its ASCII letters in lower case, as the INI reader folds names.
std::string lowered(std::string text);

#endif
