// The shell command runner and the poll decisions of the power-supply watch.
#include <dirent.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "VoltageChecker.h"

// Allocations above this size fail while it is non-zero, so a test can make
// the runner's result string throw while output is being collected.
static std::size_t failAllocationsAbove = 0;

void* operator new(std::size_t size)
{
    if (failAllocationsAbove != 0 && size > failAllocationsAbove) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Matching deletes, so every allocator (a sanitizer's too) sees malloc and free
// pair up. The compiler cannot tell that the replaced new above uses malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct ExecCase {
    const char* name;
    std::string cmd;
    std::string expected;
};

TEST(Exec, ReturnsStandardOutputWhole)
{
    const std::string longLine(300, 'x');
    const ExecCase cases[] = {
        {"no output", "true", ""},
        {"no final line break", "printf 'abc\\ndef'", "abc\ndef"},
        {"several lines and one over 127 characters",
         "printf 'one\\n" + longLine + "\\n\\nthree\\n'", "one\n" + longLine + "\n\nthree\n"},
        {"failing command: stdout kept, stderr and status not", "echo out; echo err >&2; exit 3", "out\n"},
        {"command not found", "/nonexistent/command 2>/dev/null", ""},
    };
    for (const ExecCase& c : cases) EXPECT_EQ(exec(c.cmd.c_str()), c.expected) << c.name;
}

int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

TEST(Exec, ClosesPipeWhenAppendingThrows)
{
    const int before = openDescriptors();
    failAllocationsAbove = 4096;
    bool threw = false;
    try {
        exec("head -c 100000 /dev/zero | tr '\\0' a");
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    failAllocationsAbove = 0;
    EXPECT_TRUE(threw) << "the allocation failure must reach the caller unchanged";
    EXPECT_EQ(openDescriptors(), before) << "the pipe is left open";
    // pclose waited for the command: no child is left, running or zombie.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

struct PollCase {
    bool reportedBefore;
    std::string output;
    bool sendAlarm;
    bool reportedAfter;
    std::string problem;
};

TEST(PowerPoll, DecidesFromBitThreeOnly)
{
    const PollCase cases[] = {
        // A present supply arms the report, whatever came before.
        {true, "0x08\n", false, false, ""},
        {true, "0x88\n", false, false, ""},
        {false, "0x08\n", false, false, ""},
        {false, "0xff\n", false, false, ""},
        {true, "  0x0c", false, false, ""},
        // Absent: reported once, only after a present reading.
        {false, "0x00\n", true, true, ""},
        {false, "0x04\n", true, true, ""},
        {false, "0xf7\n", true, true, ""},
        {true, "0x00\n", false, true, ""},
        {true, "0x04\n", false, true, ""},
        // No reading: the state stays as it was and nothing is sent.
        {true, "", false, true, "no output from i2cget"},
        {false, "", false, false, "no output from i2cget"},
        {false, " \n", false, false, "no output from i2cget"},
        {false, "garbage\n", false, false, "no hexadecimal number in 'garbage'"},
        {true, "No chip\nat 0x24\n", false, true, "no hexadecimal number in 'No chip\\nat 0x24'"},
        {false, "0x10000000000000000\n", false, false, "number out of range in '0x10000000000000000'"},
        {true, "0x10000000000000000\n", false, true, "number out of range in '0x10000000000000000'"},
    };
    for (const PollCase& c : cases) {
        const PowerPoll p = decidePowerPoll(c.output, c.reportedBefore);
        EXPECT_EQ(p.sendAlarm, c.sendAlarm) << "'" << c.output << "' after " << c.reportedBefore;
        EXPECT_EQ(p.outageReported, c.reportedAfter) << "'" << c.output << "' after " << c.reportedBefore;
        EXPECT_EQ(p.problem, c.problem) << "'" << c.output << "' after " << c.reportedBefore;
    }
}

struct SequenceCase {
    const char* name;
    std::vector<std::string> readings;
    std::vector<int> alarmsAt;  // poll indexes that send the message
};

TEST(PowerPoll, SequencesReportEachOutageOnce)
{
    const std::vector<std::string> tenAbsent(10, "0x00\n");
    std::vector<std::string> presentThenTen{"0x08\n"};
    presentThenTen.insert(presentThenTen.end(), tenAbsent.begin(), tenAbsent.end());
    const SequenceCase cases[] = {
        {"absent at start", {"0x00\n", "0x04\n", "0x00\n", "0x08\n", "0x00\n"}, {4}},
        {"absent ten polls in a row", presentThenTen, {1}},
        {"present, absent, present, absent", {"0x08\n", "0x00\n", "0x88\n", "0x04\n"}, {1, 3}},
        {"no reading inside an outage", {"0x08\n", "0x00\n", "garbage\n", "", "0x00\n"}, {1}},
        {"no reading before the first present", {"", "0x00\n", "0x08\n", "garbage\n", "0x00\n"}, {4}},
        {"present only", {"0x08\n", "0x08\n", "0x88\n"}, {}},
    };
    for (const SequenceCase& c : cases) {
        bool outageReported = true;
        std::vector<int> alarms;
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            const PowerPoll p = decidePowerPoll(c.readings[i], outageReported);
            if (p.sendAlarm) alarms.push_back(static_cast<int>(i));
            outageReported = p.outageReported;
        }
        EXPECT_EQ(alarms, c.alarmsAt) << c.name;
    }
}

}  // namespace
