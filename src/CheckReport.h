// The check's report: one verdict per step, as a text line or a JSON
// object, on a standard output that holds the report alone.
#ifndef LOGGERWATCH_CHECKREPORT_H
#define LOGGERWATCH_CHECKREPORT_H

#include <cstdio>
#include <memory>
#include <string>

enum class Verdict { Pass, Warn, Fail };

// One step of the check: section is empty for the parts the site shares
// (reachability, mail accounts, modem, power).
struct StepResult {
    Verdict verdict;
    std::string section;
    std::string step;
    std::string reason;  // clean text, never a password
};

inline StepResult step(Verdict v, const std::string& section, const char* name, const std::string& reason)
{
    return {v, section, name, reason};
}

// The text line of a step, coloured for a terminal, and its JSON object.
std::string textLine(const StepResult& r, bool colour);
std::string jsonLine(const StepResult& r);

// Prints the steps in one of the two forms and counts their verdicts.
struct Output {
    std::FILE* out;
    bool json;
    bool colour;
    int counts[3] = {0, 0, 0};

    // Passwords never enter a reason: configuration values are shown masked
    // where they are printed.
    void print(const StepResult& r);
};

// The daemon's pieces print their progress on standard output and error
// (libcurl's SMTP trace, the modem dialogue's lines): standard output
// holds the report alone, and those lines reach standard error only with
// verbose. Standard error is itself again when the stream is destroyed,
// also through an exception, so the entry point's last word is seen.
class ReportStream {
public:
    ReportStream() = default;
    ~ReportStream();
    ReportStream(const ReportStream&) = delete;
    ReportStream& operator=(const ReportStream&) = delete;

    // False (said on standard error) when the descriptors cannot be set up.
    bool open(bool verbose);
    std::FILE* file() const { return report.get(); }
    // Whether the report goes to a terminal that may be coloured.
    bool colourable() const;

private:
    int savedError = -1;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> report{nullptr, std::fclose};
};

#endif
