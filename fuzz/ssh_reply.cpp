// The logger's answer to the age command: judged, its age read and its log
// line made, whatever bytes a logger (or a shell's noise) sends back.
#include <climits>
#include <string>

#include "FuzzCheck.h"
#include "SshHandler.h"

namespace {

// parseAge as its header states it: white space, sign, digits, clamped.
long long modelAge(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // Steps past one sign at most: "--5" stops at the second '-', which is no digit, and gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    // Digits past INT_MAX are still consumed but no longer added, so value cannot overflow:
    // "99999999999" stops growing at 9999999999 and is clamped to INT_MAX below.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
    // Negated before the clamp, so that "-2147483648" comes out as INT_MIN itself.
    if (negative) value = -value;
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // The first byte chooses how the reply ended and the rest is the output; without it, size - 1
    // would wrap around.
    if (size == 0) return 0;
    const ReplyEnd end = static_cast<ReplyEnd>(data[0] % 5);
    const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);

    const CheckOutcome outcome = judgeReply(end, output);
    FUZZ_CHECK(outcome.output == output, "the outcome keeps the output as received");
    FUZZ_CHECK(fuzz::printable(outcome.failure), "a failure's reason is printable");
    if (end != ReplyEnd::Ended) FUZZ_CHECK(outcome.rc < 0 && !outcome.failure.empty(), "a broken reply is a failure");
    if (outcome.rc >= 0) FUZZ_CHECK(outcome.failure.empty(), "an age has no failure");
    // INT_MAX is not negative, so the check above also demands an empty failure here: no output
    // counts as the greatest age, not as a failed check.
    if (end == ReplyEnd::Ended && output.empty()) FUZZ_CHECK(outcome.rc == INT_MAX, "no output means no file");

    FUZZ_CHECK(Ssh::parseAge(output.data(), output.size()) == modelAge(output), "parseAge reads as atoi, clamped");

    const std::string line = outputLine(output);
    if (output.empty()) {
        FUZZ_CHECK(line.empty(), "no output, no line");
    } else {
        FUZZ_CHECK(line.back() == '\n', "the log line ends in its own line feed");
        // The closing line feed comes off first because printable() refuses it; one left inside
        // the body therefore fails. The length bound likewise applies without it.
        const std::string body = line.substr(0, line.size() - 1);
        FUZZ_CHECK(fuzz::printable(body), "the log line is printable");
        FUZZ_CHECK(body.size() <= CLEAN_TEXT_MAX, "the log line is cut");
    }
    return 0;
}
