/*
 * Formats step results as text or JSON lines and keeps the report apart from whatever else the
 * process prints. ReportStream::open copies descriptor 1 for the report and then points 1
 * elsewhere, so it has to run before the code whose output is to be kept out. Its destructor
 * closes the report and puts standard error back.
 */
#include "CheckReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        // Where char is signed, a UTF-8 byte above 0x7f would be negative and pass the test for
        // control characters below.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* verdictWord(Verdict v)
{
    switch (v) {
        case Verdict::Pass:
            return "PASS";
        case Verdict::Warn:
            return "WARN";
        case Verdict::Fail:
            break;
    }
    return "FAIL";
}

// The number after "<prefix>" and the one after the comma that follows, from
// the first line of answer that has both.
}  // namespace

std::string textLine(const StepResult& r, bool colour)
{
    // Indexed by the verdict's number, as Output::counts is, so the order of the enum's values
    // must stay: green, yellow, red.
    static const char* const colours[] = {"\033[32m", "\033[33m", "\033[31m"};
    std::string line;
    if (colour) line += colours[static_cast<int>(r.verdict)];
    line += verdictWord(r.verdict);
    if (colour) line += "\033[0m";
    line += " ";
    if (!r.section.empty()) line += "[" + r.section + "] ";
    line += r.step + ": " + r.reason + "\n";
    return line;
}

std::string jsonLine(const StepResult& r)
{
    return std::string("{\"verdict\":\"") + verdictWord(r.verdict) + "\",\"section\":" +
           (r.section.empty() ? std::string("null") : jsonString(r.section)) + ",\"step\":" + jsonString(r.step) +
           ",\"reason\":" + jsonString(r.reason) + "}\n";
}

void Output::print(const StepResult& r)
{
    ++counts[static_cast<int>(r.verdict)];
    const std::string line = json ? jsonLine(r) : textLine(r, colour);
    std::fputs(line.c_str(), out);
    // Shows each step as it is done, also when the report goes into a pipe.
    std::fflush(out);
}

bool ReportStream::open(bool verbose)
{
    // The copy must be taken before the redirection below, or the way to the real standard output
    // is lost.
    const int reportFd = dup(1);
    savedError = dup(2);
    const int quiet = verbose ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool redirected = verbose ? dup2(2, 1) >= 0 : quiet >= 0 && dup2(quiet, 1) >= 0 && dup2(quiet, 2) >= 0;
    if (quiet >= 0) close(quiet);
    if (reportFd < 0 || savedError < 0 || !redirected) {
        std::perror("loggerwatch-check: standard output");
        if (reportFd >= 0) close(reportFd);
        return false;
    }
    // From here the stream owns the descriptor; if fdopen fails it must be closed by hand.
    report.reset(fdopen(reportFd, "w"));
    if (!report) {
        close(reportFd);
        return false;
    }
    return true;
}

bool ReportStream::colourable() const
{
    return report && isatty(fileno(report.get())) && std::getenv("NO_COLOR") == nullptr;
}

ReportStream::~ReportStream()
{
    report.reset();
    if (savedError < 0) return;
    // Anything still buffered goes where it was meant to go before descriptor 2 changes its
    // target.
    std::fflush(stderr);
    dup2(savedError, 2);
    close(savedError);
}
