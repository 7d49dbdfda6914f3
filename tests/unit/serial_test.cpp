// The serial port on a real pseudo-terminal: opening and its line set-up,
// closing once, the read operations' time-out, limit and NUL rules, and
// time-outs that a step of the time of day does not move.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "Serialib.h"

// The time of day as this test program sees it, shifted by this many seconds:
// the clock of a board that sets its time at boot, without stepping the
// machine's clock. The two calls below take the place of the C library's for
// the whole program, the code under test included.
static std::atomic<long> realtimeShift_s{0};

// The program's own definition is found by the dynamic linker before the C library's, so calls
// from the code under test land here too. The signature and noexcept have to agree with the C
// library's header, which declares the same function.
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept
{
    using Real = int (*)(clockid_t, struct timespec*);
    // RTLD_NEXT asks for the next definition after this one, the C library's; calling
    // clock_gettime by name here would recurse without end. The look-up is done once, on the first
    // call.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    int result = real(clock, ts);
    // Shifted only on success, because ts holds no time after a failure. Other clocks pass through
    // untouched: steady_clock reads CLOCK_MONOTONIC, so the durations the tests measure stay true
    // while CLOCK_REALTIME jumps.
    if (result == 0 && clock == CLOCK_REALTIME) ts->tv_sec += realtimeShift_s;
    return result;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept
{
    using Real = int (*)(struct timeval*, void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    int result = real(tv, tz);
    if (result == 0) tv->tv_sec += realtimeShift_s;
    return result;
}

namespace {

// Steps the time of day for the test's duration, and back at its end.
class ClockStep {
public:
    // Sets zero instead of subtracting, which undoes several steps at once. As a destructor it
    // also runs when a failed ASSERT leaves the test early, so the next test does not start with a
    // shifted time.
    ~ClockStep() { realtimeShift_s = 0; }
    void by(long seconds) { realtimeShift_s += seconds; }
};

// Takes a snapshot of this process's open descriptors from the names in /proc/self/fd; new_fd
// compares two of them. If the directory cannot be opened, the set is empty.
std::set<int> open_fds()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    // Reading the directory takes a descriptor of its own, which is listed as well. It is left
    // out, since closedir gives it up before the caller sees the set.
    int own = dirfd(dir);
    for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        // Skips "." and "..", which atoi would turn into 0 and so report descriptor 0 as open.
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// The one descriptor that appeared since `before`, or -1.
int new_fd(const std::set<int>& before)
{
    int found = -1;
    int count = 0;
    for (int fd : open_fds())
        if (before.count(fd) == 0) {
            found = fd;
            ++count;
        }
    return count == 1 ? found : -1;
}

// duration_cast drops the fraction, so 299.9 ms comes out as 299. That is why the lower bounds in
// the tests are one less than the time-out they check.
long ms_since(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A pty pair: the test plays the far end on the master, Serialib opens the slave.
class Pty : public ::testing::Test {
protected:
    // A fatal failure here keeps GoogleTest from running the test body, yet TearDown still runs;
    // the -1 start values of the descriptors let it close just what was opened.
    void SetUp() override
    {
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        // Raw mode switches off echo, line editing and the translation of line ends, so bytes pass
        // between the two ends unchanged. OpenCases starts from this copy for its own set-up.
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    }
    void TearDown() override
    {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    void send(const std::string& bytes)
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Returns what has already arrived and does not wait for more. The master is made non-blocking
    // for that, so an empty line ends the loop with a failing read instead of hanging the test;
    // the old flags come back afterwards.
    std::string received()
    {
        std::string out;
        char buf[256];
        int flags = fcntl(master, F_GETFL);
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
        for (int i = 0; i < 100; ++i) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        fcntl(master, F_SETFL, flags);
        return out;
    }
    int master = -1;
    // Stays open through the test: tcgetattr on it shows the line as the port under test left it.
    // On Linux it also keeps reads of the master from failing with EIO when the port has closed
    // its own descriptor.
    int slave = -1;
    struct termios raw;
    std::string path;
};

// One call of Open and the result it must give: 1 for a line that was set up, -2 for a device that
// could not be opened, -4 for a rate that is refused.
struct OpenCase {
    const char* label;
    bool realDevice;
    unsigned int bauds;
    int expected;
    speed_t constant;  // for a result of 1
};

const OpenCase kOpenCases[] = {
    {"110", true, 110, 1, B110},           {"300", true, 300, 1, B300},
    {"600", true, 600, 1, B600},           {"1200", true, 1200, 1, B1200},
    {"2400", true, 2400, 1, B2400},        {"4800", true, 4800, 1, B4800},
    {"9600", true, 9600, 1, B9600},        {"19200", true, 19200, 1, B19200},
    {"38400", true, 38400, 1, B38400},     {"57600", true, 57600, 1, B57600},
    {"115200", true, 115200, 1, B115200},  {"150 unsupported", true, 150, -4, 0},
    {"0 unsupported", true, 0, -4, 0},     {"230400 unsupported", true, 230400, -4, 0},
    {"missing device", false, 19200, -2, 0},
};

TEST_F(Pty, OpenCases)
{
    // All cases share one pty, so the line is spoiled anew in each round; otherwise the set-up of
    // the round before could pass for the work of this one.
    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE(c.label);
        // A line set up unlike raw 8N1, so left-overs show.
        struct termios before = raw;
        before.c_iflag = ICRNL | IXON | BRKINT;
        before.c_oflag = OPOST | ONLCR;
        before.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
        // A pty keeps no parity or character size, and glibc refuses a set-up that does not stick.
        before.c_cflag = CS8 | CSTOPB | CREAD | HUPCL | CRTSCTS;
        before.c_cc[VMIN] = 5;
        before.c_cc[VTIME] = 3;
        before.c_cc[VINTR] = 3;
        cfsetispeed(&before, B2400);
        cfsetospeed(&before, B2400);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
        // Read back because tcsetattr may succeed when just part of the request was taken. The -4
        // cases compare with what the line really held, not with what was asked for.
        ASSERT_EQ(tcgetattr(slave, &before), 0);

        std::set<int> fds = open_fds();
        Serialib port;
        int result = port.Open(c.realDevice ? path.c_str() : "/nonexistent/ttyO2", c.bauds);
        EXPECT_EQ(result, c.expected);
        int fd = new_fd(fds);

        struct termios after;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        if (c.expected == -2) {
            EXPECT_EQ(fd, -1) << "no descriptor may be left open";
            // With fd -1 every read fails at once.
            char byte = 'z';
            EXPECT_EQ(port.ReadChar(&byte, 100), -2);
            EXPECT_EQ(byte, 'z');
        } else if (c.expected == -4) {
            EXPECT_GE(fd, 0) << "the port stays open until Close";
            EXPECT_EQ(after.c_iflag, before.c_iflag) << "attributes must be unchanged";
            EXPECT_EQ(after.c_oflag, before.c_oflag);
            EXPECT_EQ(after.c_cflag, before.c_cflag);
            EXPECT_EQ(after.c_lflag, before.c_lflag);
            EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
            port.Close();
            EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "Close must close it";
        } else {
            EXPECT_GE(fd, 0);
            EXPECT_EQ(cfgetispeed(&after), c.constant);
            EXPECT_EQ(cfgetospeed(&after), c.constant);
            EXPECT_EQ(after.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
            EXPECT_EQ(after.c_oflag, 0u);
            EXPECT_EQ(after.c_lflag, 0u);
            // On Linux the speed bits sit inside c_cflag, so they are masked out; the two speed
            // checks above cover them. What remains has to mean 8 data bits, no parity, one stop
            // bit and modem control lines ignored.
            EXPECT_EQ(after.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX),
                      static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
            EXPECT_EQ(after.c_line, 0);
            for (unsigned int i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], 0) << "c_cc[" << i << "]";
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a command run later would inherit the port";
        }
    }
}

// Another program's open may not set the line under the one that holds the lock.
TEST_F(Pty, LockedOpenLeavesTheHoldersLineAlone)
{
    Serialib holder;
    // Holder and rival live in one process, so the lock has to tell two ports of the same process
    // apart. Record locks from fcntl belong to the process and would let the second one in.
    ASSERT_EQ(holder.OpenLocked(path.c_str(), 9600, 0), 1);
    std::set<int> fds = open_fds();
    struct termios line;
    {
        Serialib other;
        EXPECT_EQ(other.OpenLocked(path.c_str(), 19200, 200), 0);
        EXPECT_EQ(new_fd(fds), -1) << "a port it could not lock stays closed";
        ASSERT_EQ(tcgetattr(slave, &line), 0);
        EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600)) << "the holder's line was set again";
    }
    holder.Close();
    Serialib next;
    EXPECT_EQ(next.OpenLocked(path.c_str(), 19200, 200), 1);
    ASSERT_EQ(tcgetattr(slave, &line), 0);
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
}

TEST_F(Pty, CloseClosesOnce)
{
    std::set<int> fds = open_fds();
    int other = -1;
    {
        Serialib port;
        ASSERT_EQ(port.Open(path.c_str(), 19200), 1);
        int fd = new_fd(fds);
        ASSERT_GE(fd, 0);
        port.Close();
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        // Whatever reuses the number now must survive the second Close and the destructor.
        other = open("/dev/null", O_RDONLY);
        // POSIX hands out the lowest free number, so /dev/null normally gets the one just closed.
        // If it did not, the checks below would watch the wrong descriptor.
        ASSERT_EQ(other, fd);
        port.Close();
        EXPECT_NE(fcntl(other, F_GETFD), -1) << "the second Close closed it";
    }
    EXPECT_NE(fcntl(other, F_GETFD), -1) << "the destructor closed it";
    close(other);
}

TEST_F(Pty, Writes)
{
    Serialib port;
    ASSERT_EQ(port.Open(path.c_str(), 19200), 1);
    EXPECT_EQ(port.WriteString(""), 1);
    EXPECT_EQ(port.Write("x", 0), 1);
    EXPECT_EQ(received(), "");
    EXPECT_EQ(port.WriteString("AT+CMGF=1\r"), 1);
    EXPECT_EQ(port.WriteChar('\x1a'), 1);
    EXPECT_EQ(port.Write("a\0b", 3), 1);
    // The literal is split because the a after \x1a would be read as another hex digit. Its
    // length, 10 + 1 + 3 = 14, is given because the NUL inside would otherwise end the text early.
    EXPECT_EQ(received(), std::string("AT+CMGF=1\r\x1a" "a\0b", 14));
    port.Close();
    EXPECT_EQ(port.WriteString("late"), -1);
    EXPECT_EQ(port.WriteChar('x'), -1);
}

struct ReadStringCase {
    const char* label;
    std::string input;    // sent before the read starts
    std::string later;    // sent 200 ms into the read
    char finalChar;
    unsigned int limit;
    unsigned int timeOut;
    int expected;
    std::string stored;   // expected buffer contents before the NUL
    bool nul;             // a NUL behind the stored bytes
    std::string left;     // what a following read still finds
};

// With limit 4, abcdef stores abcd, gives -3, writes no NUL and leaves ef for the next read, while
// abc with its line feed gives 4 and puts the NUL into buf[4]. A buffer therefore needs limit + 1
// bytes. A time-out of 0 waits without end: the last row gets its bytes 200 ms late and still
// returns 3.
const ReadStringCase kReadStringCases[] = {
    {"final never comes", "abc", "", '\n', 10, 300, 3, "abc", true, ""},
    {"nothing comes", "", "", '\n', 10, 300, 0, "", true, ""},
    {"limit reached", "abcdef", "", '\n', 4, 2000, -3, "abcd", false, "ef"},
    {"final is the limit-th byte", "abc\n", "", '\n', 4, 2000, 4, "abc\n", true, ""},
    {"final early, rest stays", "ab\ncd", "", '\n', 10, 2000, 3, "ab\n", true, "cd"},
    {"NUL as final", std::string("ab\0cd", 5), "", '\0', 10, 2000, 3, std::string("ab\0", 3), true, "cd"},
    {"final comes while waiting", "a", "b\n", '\n', 10, 3000, 3, "ab\n", true, ""},
    {"no time-out, final", "OK\r", "", '\r', 10, 0, 3, "OK\r", true, ""},
    {"no time-out, limit", "abcdef", "", '\r', 4, 0, -3, "abcd", false, "ef"},
    {"no time-out, final comes later", "", "xy\r", '\r', 10, 0, 3, "xy\r", true, ""},
};

TEST_F(Pty, ReadStringCases)
{
    for (const ReadStringCase& c : kReadStringCases) {
        SCOPED_TRACE(c.label);
        Serialib port;
        ASSERT_EQ(port.Open(path.c_str(), 19200), 1);
        send(c.input);
        // Started in every case, the thread ends at once when there is nothing to send. No ASSERT
        // may stand between here and join: leaving the function with a joinable thread ends the
        // whole program.
        std::thread writer([&] {
            if (c.later.empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send(c.later);
        });
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        auto start = std::chrono::steady_clock::now();
        int result = port.ReadString(buf, c.finalChar, c.limit, c.timeOut);
        long waited = ms_since(start);
        writer.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(std::string(buf, c.stored.size()), c.stored);
        if (c.nul)
            EXPECT_EQ(buf[c.stored.size()], '\0');
        else
            EXPECT_EQ(buf[c.stored.size()], '#') << "no NUL may be written at the limit";
        // Without the final character only the time-out may end the read.
        bool endedByTime = c.expected >= 0 && (c.stored.empty() || c.stored.back() != c.finalChar);
        if (endedByTime) {
            EXPECT_GE(waited, static_cast<long>(c.timeOut) - 1) << "returned before the time-out";
        }

        char rest[32];
        // No case sends \x7f, so this read runs into its 100 ms time-out and returns all that was
        // left over. The limit is one below the buffer size to keep room for the NUL.
        int n = port.ReadString(rest, '\x7f', sizeof rest - 1, 100);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(rest, static_cast<size_t>(n)), c.left);
    }
}

TEST_F(Pty, ReadCharAndRead)
{
    Serialib port;
    ASSERT_EQ(port.Open(path.c_str(), 19200), 1);

    char byte = 'z';
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ReadChar(&byte, 200), 0);
    EXPECT_GE(ms_since(start), 199);
    EXPECT_EQ(byte, 'z') << "a time-out leaves the byte unchanged";

    send("q");
    EXPECT_EQ(port.ReadChar(&byte, 0), 1);
    EXPECT_EQ(byte, 'q');

    char buf[8] = {};
    send("abc");
    EXPECT_EQ(port.Read(buf, 3, 1000), 1);
    EXPECT_EQ(std::string(buf, 3), "abc");

    std::memset(buf, 0, sizeof buf);
    send("de");
    EXPECT_EQ(port.Read(buf, 5, 200), 0) << "too few bytes: time-out";
    EXPECT_EQ(std::string(buf, 2), "de") << "what came stays in the buffer";

    // Waiting input does not complete a read of nothing.
    send("fg");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(buf, 0, 200), 0);
    EXPECT_GE(ms_since(start), 199);

    EXPECT_EQ(port.Peek(), 2);
    port.FlushReceiver();
    EXPECT_EQ(port.Peek(), 0);

    port.Close();
    EXPECT_EQ(port.ReadChar(&byte, 0), -2) << "a failing read is reported, even without time-out";
    EXPECT_EQ(port.Read(buf, 1, 0), -2);
    EXPECT_EQ(port.Peek(), 0);
}

TEST_F(Pty, ClockStepDuringReadDoesNotCutItShort)
{
    Serialib port;
    ASSERT_EQ(port.Open(path.c_str(), 19200), 1);
    ClockStep clock;
    // A byte every 50 ms, so the read looks at its clock again after the step.
    std::thread talker([&] {
        // Twelve bytes at 50 ms take 600 ms, so input keeps coming beyond the 500 ms time-out. The
        // step falls at about 150 ms; a read timed by the time of day would stop there with two or
        // three bytes.
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (i == 2) clock.by(3600);
            send("a");
        }
    });
    char buf[32];
    auto start = std::chrono::steady_clock::now();
    int got = port.ReadString(buf, '\n', sizeof buf - 1, 500);
    long waited = ms_since(start);
    talker.join();
    EXPECT_GE(waited, 499) << "the step of the time of day ended the read";
    EXPECT_GE(got, 8) << "bytes after the step were not read";
}

TEST_F(Pty, ReadStringRetriesFailingReadUntilDeadline)
{
    Serialib port;  // never opened: every read fails
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    auto start = std::chrono::steady_clock::now();
    // Where ReadChar reports -2 at once, ReadString keeps trying until its time-out and then
    // returns 0 with an empty string, the same as for a silent line.
    EXPECT_EQ(port.ReadString(buf, '\n', 4, 300), 0);
    EXPECT_GE(ms_since(start), 299);
    EXPECT_EQ(buf[0], '\0');
}

struct ElapsedCase {
    struct timeval start;
    struct timeval now;
    uint32_t expected;
};

// Worked through: from 10.9 s to 11.1 s is 1000 - 800 = 200 ms. A start 1 ms after now gives -1,
// which is 0xFFFFFFFF as unsigned. 4294968 s are 4294968000 ms, and taking away 4294967296 (2 to
// the 32nd) leaves 704.
const ElapsedCase kElapsedCases[] = {
    {{10, 900000}, {11, 100000}, 200},   // borrow across a second boundary
    {{10, 0}, {10, 999}, 0},             // below a millisecond
    {{10, 0}, {13, 250999}, 3250},
    {{5, 500000}, {5, 500000}, 0},
    {{11, 0}, {10, 999000}, 0xFFFFFFFFu},  // start after now: huge unsigned
    {{0, 0}, {4294968, 0}, 704u},          // wraps in 32 bits
};

TEST(TimeOutTest, ElapsedCases)
{
    for (const ElapsedCase& c : kElapsedCases) {
        SCOPED_TRACE(std::to_string(c.start.tv_sec) + "." + std::to_string(c.start.tv_usec) + " -> " +
                     std::to_string(c.now.tv_sec) + "." + std::to_string(c.now.tv_usec));
        EXPECT_EQ(elapsed_ms(c.start, c.now), c.expected);
    }
}

TEST(TimeOutTest, MeasuresTimePassed)
{
    TimeOut timer;
    timer.InitTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t elapsed = timer.ElapsedTime_ms();
    EXPECT_GE(elapsed, 50u);
    EXPECT_LT(elapsed, 60000u);
}

TEST(TimeOutTest, IgnoresStepsOfTheTimeOfDay)
{
    ClockStep clock;
    TimeOut timer;
    timer.InitTimer();
    struct timeval before, after;
    // The steps add up, so the time of day is first an hour ahead and then an hour behind the
    // timer's start. A timer using it would give about 3600000 ms, then wrap to about 4291367296;
    // both exceed the bound.
    for (long step : {3600L, -7200L}) {
        SCOPED_TRACE(step);
        gettimeofday(&before, nullptr);
        clock.by(step);
        gettimeofday(&after, nullptr);
        // Shows that the replaced gettimeofday is in use, without which the test would prove
        // nothing. The 1 allows for the second changing between the two calls: -7200 may show as
        // -7199.
        EXPECT_GE(std::labs(after.tv_sec - before.tv_sec), std::labs(step) - 1) << "the step did not happen";
        EXPECT_LT(timer.ElapsedTime_ms(), 60000u);
    }
}

}  // namespace
