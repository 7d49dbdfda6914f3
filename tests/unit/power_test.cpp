// The shell command runner (its time limit and the descriptors a command
// inherits) and the poll decisions of the power-supply watch.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Serialib.h"
#include "VoltageChecker.h"

// Allocations above this size fail while it is non-zero, so a test can make
// the runner's result string throw while output is being collected.
static std::size_t failAllocationsAbove = 0;

// Replaces the allocator of the whole test program, the standard library's strings included. A
// limit of 0 switches the failure off; with 4096, a request for 4096 bytes still succeeds and one
// for 4097 throws.
void* operator new(std::size_t size)
{
    if (failAllocationsAbove != 0 && size > failAllocationsAbove) throw std::bad_alloc();
    // malloc(0) may return null, which would be taken for a lack of memory, so at least one byte
    // is requested.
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
    // The doubled backslash leaves \n for the shell's printf to turn into a line break, while the
    // expected text holds the line break itself.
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

// The count includes ".", ".." and the descriptor opendir() itself holds, so only the difference
// between two calls means anything.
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
    // The command prints 100000 bytes, so the result string has to ask for more than 4096 at some
    // point while output is still coming in.
    failAllocationsAbove = 4096;
    bool threw = false;
    try {
        exec("head -c 100000 /dev/zero | tr '\\0' a");
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    // Reset before any expectation, because a failing one builds its message with the same
    // allocator and could throw itself.
    failAllocationsAbove = 0;
    EXPECT_TRUE(threw) << "the allocation failure must reach the caller unchanged";
    EXPECT_EQ(openDescriptors(), before) << "the pipe is left open";
    // pclose waited for the command: no child is left, running or zombie.
    errno = 0;
    // waitpid() returning -1 with ECHILD means the process has no children at all; a zombie would
    // give its pid and a running child 0.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// "R" running, "Z" a zombie, "" gone.
std::string processState(const std::string& pid)
{
    // The file is there only while the process exists, so a failed read means it is gone.
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return "";
    // The command name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the last one is looked for. In "42 (sh) S 1" it is at index 6, and the state letter is two
    // further on, at 8.
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

TEST(Exec, KillsCommandThatDoesNotEnd)
{
    // An array and not a pointer to a literal, since mkdtemp() writes the name it chose into it.
    char dir[] = "/tmp/exec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pids = std::string(dir) + "/pids";
    // The shell and a command it started in the background, both hanging.
    const std::string cmd = "echo $$ > " + pids + "; sleep 60 & echo $! >> " + pids + "; echo partial; wait";
    auto start = std::chrono::steady_clock::now();
    std::string message;
    // If exec() returned normally, the message would stay empty and the comparison below would
    // fail.
    try {
        exec(cmd.c_str(), 500);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(message, "'" + cmd + "' did not end within 500 ms and was killed");
    EXPECT_GE(took.count(), 0.5);
    // Far below the 60 seconds of the sleep. The background process holds the write end of the
    // output too, so killing only the shell and then reading to the end would take the full
    // minute.
    EXPECT_LT(took.count(), 5.0);

    std::ifstream in(pids);
    std::string pid;
    int seen = 0;
    while (in >> pid) {
        ++seen;
        // The shell is reaped by exec; the orphaned sleep at most waits to be
        // reaped by init, once the SIGKILL it was sent has taken effect.
        std::string state = processState(pid);
        // SIGKILL takes effect a little later, so each process gets up to 200 waits of 10 ms,
        // about two seconds.
        for (int i = 0; i < 200 && !state.empty() && state != "Z"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            state = processState(pid);
        }
        EXPECT_TRUE(state.empty() || state == "Z") << "process " << pid << " still " << state;
    }
    // Without this count an empty pid file would skip the loop and the test would pass without
    // having looked at any process.
    EXPECT_EQ(seen, 2);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
    // The file goes first, as rmdir() removes only an empty directory.
    unlink(pids.c_str());
    rmdir(dir);
}

// The descriptors the fake i2cget found open, as target per number.
std::map<int, std::string> inheritedBy(const std::string& fdsFile)
{
    // Stays empty when the file is missing, so callers first check that descriptor 1 is listed.
    std::map<int, std::string> fds;
    std::ifstream in(fdsFile);
    std::string line;
    // Only the part before the first "--" is read. A line that does not start with a number and a
    // target is passed over.
    while (std::getline(in, line) && line != "--") {
        std::istringstream words(line);
        int fd;
        std::string target;
        if (words >> fd >> target) fds[fd] = target;
    }
    return fds;
}

TEST(Exec, CommandInheritsNeitherModemNorPipe)
{
    const char* sandbox = std::getenv("LW_SANDBOX");
    if (sandbox == nullptr) GTEST_SKIP() << "needs the test sandbox (LW_SANDBOX) for a scratch directory";
    const std::string dir = sandbox;
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The test's own ends of the pty are not the point: only the port's descriptor is.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // With this flag the test's own two ends close when the command is executed, so a pty found in
    // the listing can only come from the port.
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    {
        // The stream is a temporary, closed at the end of the statement, so the reading is on disk
        // before the command runs.
        std::ofstream(dir + "/i2c-state") << "0x08\n";
    }
    Serialib port;  // as a sender on another thread holds it while the power watch polls
    // Opens the pty's slave by name, which gives the port a descriptor of its own, separate from
    // the one openpty() returned.
    ASSERT_EQ(port.Open(name, 19200), 1);

    const std::string fdsFile = dir + "/i2cget.fds";
    // Assignments in front of a command apply to that command alone, so the test's own environment
    // does not change.
    const std::string cmd = "LW_I2C_STATE=" + dir + "/i2c-state LW_I2C_FDS=" + fdsFile + " " + LW_SIM_DIR +
                            "/i2cget -f -y 0 0x24 0x0A";
    EXPECT_EQ(exec(cmd.c_str()), "0x08\n");
    port.Close();
    close(slave);
    close(master);

    std::map<int, std::string> fds = inheritedBy(fdsFile);
    // Standard output is open in any command exec() reads from, so its absence means nothing was
    // listed. Stopping here also keeps fds[1] below from adding an empty entry.
    ASSERT_EQ(fds.count(1), 1u) << "no listing from the fake i2cget";
    int pipes = 0;
    for (const auto& fd : fds) {
        EXPECT_NE(fd.second, name) << "descriptor " << fd.first << " is the modem port";
        // Both ends of a pipe show the same target under /proc. Standard output counts as one; a
        // second match would be another descriptor on the same pipe.
        if (fd.second == fds[1]) ++pipes;
    }
    EXPECT_EQ(pipes, 1) << "the read end of the output pipe was inherited";
}

// The status command as the watch runs it: found on PATH, given its words,
// holding no descriptor of ours; and not found, the empty output it always gave.
TEST(Exec, StatusCommandRunsAsTheShellWouldRunIt)
{
    const char* sandbox = std::getenv("LW_SANDBOX");
    if (sandbox == nullptr) GTEST_SKIP() << "needs the test sandbox (LW_SANDBOX) for a scratch directory";
    const std::string dir = sandbox;
    {
        std::ofstream(dir + "/i2c-state") << "0x0c\n";
    }
    const std::string fdsFile = dir + "/status-command.fds";
    // Copied into a string, because the pointer from getenv() may not stay valid once setenv()
    // changes the variable.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Set in the environment this time, since the command text comes fixed from
    // powerStatusCommand().
    setenv("LW_I2C_STATE", (dir + "/i2c-state").c_str(), 1);
    setenv("LW_I2C_FDS", fdsFile.c_str(), 1);

    // The directory with the fake goes first, so it is found ahead of an installed i2cget.
    setenv("PATH", (std::string(LW_SIM_DIR) + ":" + path).c_str(), 1);
    const std::string found = exec(powerStatusCommand());
    const std::map<int, std::string> fds = inheritedBy(fdsFile);
    setenv("PATH", (dir + "/nothing-here:/nonexistent").c_str(), 1);
    const std::string missing = exec(powerStatusCommand());
    // Restored before the checks, because a failing ASSERT leaves the test at once and later tests
    // would run with the broken PATH.
    setenv("PATH", path.c_str(), 1);
    unsetenv("LW_I2C_FDS");
    unsetenv("LW_I2C_STATE");

    EXPECT_EQ(found, "0x0c\n");
    ASSERT_EQ(fds.count(1), 1u) << "no listing from the fake i2cget";
    for (const auto& fd : fds)
        if (fd.first > 2) ADD_FAILURE() << "descriptor " << fd.first << " (" << fd.second << ") was inherited";
    // An unknown command gives empty output and no exception. decidePowerPoll() then reports it as
    // "no output from i2cget" and keeps its state.
    EXPECT_EQ(missing, "");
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
    // Bit three has the value 8: 0x0c contains it, while 0x04 does not, and 0xf7 is every bit of
    // the byte except that one. The number has to come first in the output, so the 0x24 in "No
    // chip at 0x24" is not taken for a reading. 0x10000000000000000 is 2 to the power of 64, one
    // more than 64 bits hold.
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
        // Starts as already reported, so a supply absent from the beginning sends nothing until it
        // has been seen present. In "absent at start", polls 0 to 2 stay silent, poll 3 clears the
        // state and poll 4 sends.
        bool outageReported = true;
        std::vector<int> alarms;
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            const PowerPoll p = decidePowerPoll(c.readings[i], outageReported);
            if (p.sendAlarm) alarms.push_back(static_cast<int>(i));
            // Each decision is the input of the next poll; without this every absent reading would
            // be judged alike.
            outageReported = p.outageReported;
        }
        EXPECT_EQ(alarms, c.alarmsAt) << c.name;
    }
}

struct RecipientCase {
    const char* name;
    bool sendAlarm, outageReported;  // of the poll's decision
    const char* problem;
    std::vector<bool> before;
    std::vector<std::size_t> to;
    std::vector<bool> after;
};

TEST(PowerPoll, OutageRecipients)
{
    const RecipientCase cases[] = {
        {"new outage: every entry", true, true, "", {false, false, true}, {0, 1, 2}, {true, true, true}},
        {"outage goes on: the unreached", false, true, "", {true, false, true}, {0, 2}, {true, false, true}},
        {"outage goes on, all reached", false, true, "", {false, false}, {}, {false, false}},
        {"supply back: nothing more", false, false, "", {true, false}, {}, {false, false}},
        {"no reading in an outage", false, true, "no output from i2cget", {true, false}, {}, {true, false}},
        {"no reading while present", false, false, "no output from i2cget", {false}, {}, {false}},
        {"new outage, empty list", true, true, "", {}, {}, {}},
    };
    for (const RecipientCase& c : cases) {
        // A copy, because outageRecipients() changes the marks: a new outage sets them all, a
        // present supply clears them all, and a poll without a reading leaves them alone.
        std::vector<bool> unreached = c.before;
        const PowerPoll poll{c.sendAlarm, c.outageReported, c.problem};
        // Has to run before the next check, which looks at what this call did to the marks.
        EXPECT_EQ(outageRecipients(poll, unreached), c.to) << c.name;
        EXPECT_EQ(unreached, c.after) << c.name;
    }
}

struct RetryCase {
    const char* name;
    std::vector<std::string> readings;
    std::size_t numbers;
    std::set<std::pair<int, std::size_t>> failing;  // (poll, entry) whose SMS fails
    std::vector<std::pair<int, std::size_t>> attempts;
};

// Plays the caller's part: it asks for the recipients, records each attempt and clears the mark of
// every entry that got through. In "first two refused", poll 1 tries entries 0, 1 and 2, poll 2
// only 0 and 1, and poll 3 nobody.
TEST(PowerPoll, FailedNumbersTriedAgainUntilReached)
{
    const RetryCase cases[] = {
        {"first two refused", {"0x08\n", "0x00\n", "0x00\n", "0x00\n"}, 3, {{1, 0}, {1, 1}},
         {{1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}}},
        {"one keeps failing", {"0x08\n", "0x00\n", "0x00\n", "0x00\n"}, 2, {{1, 0}, {2, 0}},
         {{1, 0}, {1, 1}, {2, 0}, {3, 0}}},
        {"supply back before the retry", {"0x08\n", "0x00\n", "0x08\n", "0x08\n"}, 2, {{1, 0}}, {{1, 0}, {1, 1}}},
        {"next outage goes to every entry again", {"0x08\n", "0x00\n", "0x08\n", "0x00\n"}, 2, {{1, 0}},
         {{1, 0}, {1, 1}, {3, 0}, {3, 1}}},
        {"no reading is no retry", {"0x08\n", "0x00\n", "garbage\n", "0x00\n"}, 2, {{1, 1}},
         {{1, 0}, {1, 1}, {3, 1}}},
    };
    for (const RetryCase& c : cases) {
        bool outageReported = true;
        std::vector<bool> unreached(c.numbers, false);
        std::vector<std::pair<int, std::size_t>> attempts;
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            const int poll = static_cast<int>(i);
            const PowerPoll p = decidePowerPoll(c.readings[i], outageReported);
            for (std::size_t entry : outageRecipients(p, unreached)) {
                attempts.emplace_back(poll, entry);
                // A failed entry keeps its mark, and that alone brings it back at the next absent
                // reading. If the supply returns first, the mark is dropped and the entry is not
                // tried again for that outage.
                if (c.failing.count({poll, entry}) == 0) unreached[entry] = false;
            }
            outageReported = p.outageReported;
        }
        EXPECT_EQ(attempts, c.attempts) << c.name;
    }
}

}  // namespace
