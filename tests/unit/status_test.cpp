// The status file as a reader judges it: running or not by its write time and
// pid, times worded against now with their date and zone, stalled threads marked.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Status.h"

namespace {

// 2027-01-01 10:00:00 UTC.
constexpr long NOW = 1798797600;

// Sets TZ for the whole process while it lives and puts the former state back when it ends, so a
// test that fails or returns early does not leak its zone into the next one. Keep it as a named
// local: an unnamed temporary would restore the zone at the end of its own statement.
class Zone {
public:
    explicit Zone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (had) before = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own parsed zone, so changing the variable is followed by tzset
        // here and again in the destructor.
        tzset();
    }
    ~Zone()
    {
        if (had)
            setenv("TZ", before.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells a TZ that was unset from one set to an empty text; the two are restored differently.
    bool had = false;
    std::string before;
};

// The tick is fixed at 2 s, which the cases below pair with an allowance of 16 s. The default pid
// 42 is the one their alive stub accepts.
std::string header(long written, long pid = 42) { return "loggerwatch-status 1 written=" + std::to_string(written) + " tick=2 pid=" + std::to_string(pid) + "\n"; }

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(StatusJudge, RunningStaleGoneStalledAndDates)
{
    const Zone utc("UTC0");
    const auto alive = [](long pid) { return pid == 42; };
    const std::string line = "[volt] volt.test*.dat: fresh; last result age 3 s at {t=" + std::to_string(NOW - 3) + "}";
    // The exit status is 0 for running, 3 for not running, stale or without a header, and 4 for a
    // stalled thread. Age 16 s still passes and 17 s does not. A bound equal to NOW is not yet
    // past, while NOW - 5 is 5 s past. NOW - 36001 is ten hours and a second before 10:00:00, so
    // it falls on the previous day and gets its date.
    struct Case {
        const char* what;
        std::string text;
        int exitStatus;
        std::string shown;
    } cases[] = {
        {"fresh", header(NOW - 1) + line + "\n", 0,
         "loggerwatch running (pid 42); status written at 09:59:59 UTC, 1 s ago\n"
         "[volt] volt.test*.dat: fresh; last result age 3 s at 09:59:57 UTC\n"},
        {"at the allowance's edge", header(NOW - 16), 0,
         "loggerwatch running (pid 42); status written at 09:59:44 UTC, 16 s ago\n"},
        {"older than the tick allows", header(NOW - 17) + line + "\n", 3,
         "loggerwatch not running or hung (pid 42): status written at 09:59:43 UTC, 17 s ago, older than the 16 s its "
         "2 s tick allows (stale): the lines below are as it left them\n"
         "[volt] volt.test*.dat: fresh; last result age 3 s at 09:59:57 UTC\n"},
        {"pid gone, stalled bound ignored", header(NOW - 1, 7) + line + "\tbound=" + std::to_string(NOW - 50) + "\n", 3,
         "loggerwatch not running (pid 7 is gone); status written at 09:59:59 UTC, 1 s ago: the lines below are as it "
         "left them\n"
         "[volt] volt.test*.dat: fresh; last result age 3 s at 09:59:57 UTC\n"},
        {"stalled thread", header(NOW) + line + "\tbound=" + std::to_string(NOW - 5) + "\npower watch: supply present\tbound=" +
             std::to_string(NOW) + "\n", 4,
         "loggerwatch running (pid 42); status written at 10:00:00 UTC, 0 s ago\n"
         "STALLED (its thread 5 s past its bound) [volt] volt.test*.dat: fresh; last result age 3 s at 09:59:57 UTC\n"
         "power watch: supply present\n"},
        {"not today, and no time", header(NOW) + "SMS way: broken since {t=" + std::to_string(NOW - 36001) +
             "}: {t=x} {t=12\n", 0,
         "loggerwatch running (pid 42); status written at 10:00:00 UTC, 0 s ago\n"
         "SMS way: broken since 2026-12-31 23:59:59 UTC: {t=x} {t=12\n"},
        {"no header", "[volt] volt.test*.dat: fresh\n", 3,
         "not running? the status file has no write time: shown as it is\n[volt] volt.test*.dat: fresh\n"},
        {"clock set far back", header(NOW + 100), 3, ""},
    };
    for (const Case& c : cases) {
        const Status::Judged j = Status::judge(c.text, NOW, alive);
        EXPECT_EQ(c.exitStatus, j.exitStatus) << c.what;
        // An empty expected text leaves the wording unchecked; the exit status is still compared.
        if (!c.shown.empty()) {
            EXPECT_EQ(c.shown, joined(j.lines)) << c.what;
        }
    }
}

// POSIX TZ offsets count westward: CET-1 is an hour ahead of UTC, <-0930>9:30 is nine and a half
// behind. The date appears only when the day differs in that zone: NOW - 3600 is 09:00 UTC, so
// 23:30 on the day before at -0930.
TEST(StatusJudge, TimesSayTheirZone)
{
    struct Case {
        const char* tz;
        long t;
        const char* shown;
    } cases[] = {
        {"UTC0", NOW, "10:00:00 UTC"},
        {"CET-1", NOW, "11:00:00 CET"},
        {"CET-1", NOW - 11 * 3600, "00:00:00 CET"},  // yesterday in UTC, today here
        {"<+03>-3", NOW, "13:00:00 +0300"},
        {"<-0930>9:30", NOW, "00:30:00 -0930"},
        {"<-0930>9:30", NOW - 3600, "2026-12-31 23:30:00 -0930"},
    };
    for (const Case& c : cases) {
        const Zone zone(c.tz);
        EXPECT_EQ(c.shown, Status::shownTime(c.t, NOW)) << c.tz;
    }
}

// One episode is carried through its states, so the order of the assignments matters: each
// expectation builds on the fields set before it.
TEST(StatusJudge, AlarmWords)
{
    Episode e;
    EXPECT_EQ("", Status::alarmWord(e));
    e.alarmDue = true;
    EXPECT_EQ("", Status::alarmWord(e));  // not tried yet (held by a silence, say)
    e.tried = true;
    EXPECT_EQ("alarm not delivered", Status::alarmWord(e));
    // One recipient reached while the alarm is still due counts as partial delivery; clearing
    // alarmDue below makes it complete.
    e.reached["a"] = wayBit(Way::Sms);
    EXPECT_EQ("alarmed, not delivered to all", Status::alarmWord(e));
    e.alarmDue = false;
    EXPECT_EQ("alarmed", Status::alarmWord(e));
}

// What the daemon writes is what the reader judges: the header, one line per
// who, the bound of the thread that set a line.
TEST(StatusFile, WrittenAsTheReaderReadsIt)
{
    const Zone utc("UTC0");
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/status_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/status";
    Status::use(path);
    const long now = static_cast<long>(std::time(nullptr));
    Status::set("[volt] volt.test*.dat", "fresh; last result at " + Status::timeText(now));
    Status::set("power watch", "first");
    Status::set("power watch", "supply present\tand\nmore");  // its place kept, no text breaks the form
    const std::thread::id me = std::this_thread::get_id();
    // Both lines were set by this thread, so both get a bound 30 s in the past and must come out
    // as stalled.
    Status::flush([&](std::thread::id t) { return t == me ? now - 30 : 0; });
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Status::use("");
    unlink(path.c_str());
    rmdir(dir);

    // Accepts only this process's pid, so the judgement also proves that flush wrote the right
    // one.
    const Status::Judged j = Status::judge(text.str(), now, [](long pid) { return pid == static_cast<long>(getpid()); });
    EXPECT_EQ(4, j.exitStatus) << text.str();
    // Header plus two lines, though set was called three times. It is an ASSERT because the
    // indexing below needs the lines to exist.
    ASSERT_EQ(3u, j.lines.size()) << text.str();
    // Only the start is compared: flush may run a second after now was taken, so the written time
    // and age can vary.
    EXPECT_EQ(0u, j.lines[0].find("loggerwatch running (pid " + std::to_string(getpid()) + "); status written at "))
        << j.lines[0];
    EXPECT_EQ("STALLED (its thread 30 s past its bound) [volt] volt.test*.dat: fresh; last result at " +
                  Status::shownTime(now, now),
              j.lines[1]);
    EXPECT_EQ("STALLED (its thread 30 s past its bound) power watch: supply present and more", j.lines[2]);
}

TEST(StatusFile, ProcessRunsUntilReaped)
{
    EXPECT_TRUE(Status::processRuns(getpid()));
    EXPECT_TRUE(Status::processRuns(1));  // another user's (EPERM) is alive too
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stdio buffers inherited from the test runner.
    if (child == 0) _exit(0);
    // A zombie is gone: wait (bounded) until the child has exited, before reaping it.
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the child a zombie, the state the next check needs. A
    // zombie still has its pid, so kill with signal 0 alone would succeed on it.
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    EXPECT_FALSE(Status::processRuns(child));
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    EXPECT_FALSE(Status::processRuns(child));
    // To kill, pid 0 means the caller's own process group, so it needs its own refusal.
    EXPECT_FALSE(Status::processRuns(0));
}
