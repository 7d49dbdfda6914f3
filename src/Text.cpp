/*
 * Makes text fit for a log line, an alarm or a shell command, and writes log lines to a stdio
 * stream or to the journal. Every line written ends in writeLines, which picks the way: when the
 * stream is the journal and an event is among the lines, they go one by one to Journal::send,
 * otherwise writeStream puts them out together. Both ways hold the stream's lock for the whole
 * group, so groups from different threads do not mix on it. The only state kept is isJournal's
 * answer for descriptors 1 and 2, fixed at its first call.
 */
#include "Text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

const char* const PASSWORD_MASK = "********";

std::string cleanText(const std::string& text, std::size_t max)
{
    std::string out;
    out.reserve(text.size() < max ? text.size() : max);
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == '\t' || u == '\n' || u == '\r')
            out += ' ';
        else if (u < 0x20 || u > 0x7e)
            out += '?';
        else
            out += c;
    }
    // One byte went in for each byte out, so a two-byte UTF-8 letter counts as two. With max 10, a
    // 12-byte text keeps 7 bytes and gets "...", 10 in all.
    if (out.size() > max) out = out.substr(0, max < 3 ? 0 : max - 3) + "...";
    return out;
}

std::string shellQuote(const std::string& word)
{
    // An empty word needs quotes too, or the shell would see no argument at all.
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                "0123456789@%+=:,./-_") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

namespace {

// The device and inode JOURNAL_STREAM gives ("dev:inode"); false when unset.
bool journalStream(dev_t& device, ino_t& inode)
{
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    char* end = nullptr;
    const unsigned long long d = std::strtoull(value, &end, 10);
    if (end == value || *end != ':') return false;
    const char* rest = end + 1;
    const unsigned long long i = std::strtoull(rest, &end, 10);
    if (end == rest || *end != '\0') return false;
    device = static_cast<dev_t>(d);
    inode = static_cast<ino_t>(i);
    return true;
}

bool descriptorIsJournal(int fd)
{
    dev_t device;
    ino_t inode;
    struct stat st;
    // The order matters: device, inode and st hold values only after the calls before their
    // comparison have succeeded.
    return fd >= 0 && journalStream(device, inode) && fstat(fd, &st) == 0 && st.st_dev == device &&
           st.st_ino == inode;
}

}  // namespace

bool isJournal(std::FILE* stream)
{
    // Looked at once per descriptor: the environment and the streams stay as they started.
    static const bool out = descriptorIsJournal(1), err = descriptorIsJournal(2);
    const int fd = fileno(stream);
    return fd == 1 ? out : fd == 2 ? err : false;
}

void writeLine(std::FILE* stream, const std::string& text)
{
    writeLine(stream, text, stream == stderr ? Priority::Warning : Priority::Info);
}

void writeLine(std::FILE* stream, const std::string& text, Priority priority) { writeLines(stream, {{text, priority}}); }

namespace {

// The lines, from the first, as one write to stream (with their "<N>" in the journal's stream).
void writeStream(std::FILE* stream, bool journal, const LogLine* first, const LogLine* end)
{
    std::string all;
    for (const LogLine* l = first; l != end; ++l)
        all += (journal ? "<" + std::to_string(static_cast<int>(l->priority)) + ">" : std::string()) + l->text + "\n";
    // writeLines may already hold this lock; stdio counts the holds of one thread, so taking it
    // again does not block.
    flockfile(stream);
    // The write below bypasses stdio's buffer, so text still in it must go out first to keep its
    // place.
    std::fflush(stream);
    const int fd = fileno(stream);
    if (fd < 0) {
        // A stream without a descriptor (in memory): stdio keeps it whole.
        std::fwrite(all.data(), 1, all.size(), stream);
    } else {
        // A write may take only part: if 60 of 100 bytes went, the next starts at byte 60.
        for (std::size_t done = 0; done < all.size();) {
            const ssize_t n = write(fd, all.data() + done, all.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the stream is gone: nothing to tell it
            done += static_cast<std::size_t>(n);
        }
    }
    funlockfile(stream);
}

}  // namespace

void writeLines(std::FILE* stream, std::initializer_list<LogLine> lines)
{
    const bool journal = isJournal(stream);
    bool events = false;
    for (const LogLine& l : lines) events = events || l.event != Journal::Event::None;
    if (journal && events) {
        // Held like the stream, so that another thread's lines wait their turn.
        flockfile(stream);
        // Stops at the first line refused, so if the second of three is, the second and third go
        // by the stream, in order and without repeating the first.
        const LogLine* l = lines.begin();
        while (l != lines.end() && Journal::send(l->text, static_cast<int>(l->priority), l->event, l->section)) ++l;
        // What the journal did not take goes by the stream: nothing is lost.
        if (l != lines.end()) writeStream(stream, journal, l, lines.end());
        funlockfile(stream);
        return;
    }
    writeStream(stream, journal, lines.begin(), lines.end());
}

void writeEvent(std::FILE* stream, const std::string& text, Priority priority, Journal::Event event,
                const std::string& section)
{
    writeLines(stream, {{text, priority, event, section}});
}

std::string eventText(const std::string& subject, const std::string& reason)
{
    const std::string head = trimmed(subject), why = trimmed(reason);
    if (why.empty()) return head;
    // "Modem" and "Modem:" with "no answer" both give "Modem: no answer"; an empty subject gives
    // the reason alone.
    return head + (!head.empty() && head.back() == ':' ? " " : head.empty() ? "" : ": ") + why;
}

std::string localTimeText(long unixSeconds, const char* format)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    // strftime returns 0 when the result does not fit the buffer, whose content is then
    // unspecified, so the answer is empty.
    return std::strftime(text, sizeof text, format, &local) ? text : "";
}

std::string trimmed(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lowered(std::string text)
{
    // tolower is undefined for negative values, which a plain char above 0x7f can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
