// Site-wide settings, the site's people, the rules of the alarm-way check
// and of the blind power watch, and what the service manager is told.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Liveness.h"
#include "ini_fixture.h"
#include "Notify.h"
#include "PathCheck.h"
#include "Site.h"
#include "VoltageChecker.h"

// Feeds small ini texts, contact lists, modem answers and poll results to the site-level code and
// compares what comes back, messages word for word. The settings tests parse a text with load,
// then hand the result to readSiteSettings together with a list that collects the problems. The
// two episode tests play the caller: they pass a state object from call to call and set its
// delivered mark themselves, which decides whether an alarm is repeated. The last test acts as the
// service manager, receives on a socket of its own and clears the environment variables it set.
TEST(SiteSettings, DefaultsWithoutTheSection)
{
    Dict ini = load("[logger]\nurl = a\n");
    std::vector<std::string> problems;
    const SiteSettings s = readSiteSettings(ini.get(), problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_FALSE(s.recoveryMessages);
    EXPECT_EQ(s.powerInterval, 60);
    EXPECT_EQ(s.pathCheckInterval, 21600);
    EXPECT_EQ(s.heartbeatUrl, "");
    EXPECT_EQ(s.heartbeatInterval, 300);
    EXPECT_TRUE(s.emails.empty());
    EXPECT_TRUE(s.phoneNumbers.empty());
}

TEST(SiteSettings, ValuesAndWhatCannotBeUsed)
{
    // The text packs many rules into one: section names match in any case, a repeated address
    // counts once, blanks inside a phone number go, and quotes keep the semicolon in the password.
    // The unusable number becomes a problem, while the key that does not belong here comes back
    // from unknownSiteKeys instead.
    Dict ini = load("[LoggerWatch]\nrecoveryMessages = Yes\npowerInterval = 15\npathCheckInterval = 0\n"
                    "heartbeatUrl = https://hc-ping.example/0b1c-secret\nheartbeatInterval = 60\n"
                    "email = a@x.test, b@x.test ,a@x.test\nphoneNumber = +41 79 1, 123abc\n"
                    "smtp = smtps://mail.test\nusername = site@x.test\npassword = \"pw;1\"\nurl = forgotten\n"
                    "[bad]\nurl = b\n[LOGGERWATCH]\n");
    std::vector<std::string> problems;
    SiteSettings s = readSiteSettings(ini.get(), problems);
    EXPECT_TRUE(s.recoveryMessages);
    EXPECT_EQ(s.powerInterval, 15);
    EXPECT_EQ(s.pathCheckInterval, 0);
    EXPECT_EQ(s.heartbeatUrl, "https://hc-ping.example/0b1c-secret");
    EXPECT_EQ(s.heartbeatInterval, 60);
    EXPECT_EQ(s.emails, (std::vector<std::string>{"a@x.test", "b@x.test"}));
    EXPECT_EQ(s.phoneNumbers, (std::vector<std::string>{"+41791"}));
    EXPECT_EQ(s.account.password, "pw;1");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "[loggerwatch] phoneNumber '123abc' is not a phone number (+ and digits): left out");
    EXPECT_EQ(unknownSiteKeys(ini.get()), (std::vector<std::string>{"url"}));

    struct Case {
        const char* line;
        const char* problem;
    } cases[] = {
        {"powerInterval = 0", "[loggerwatch] powerInterval '0' is no number of seconds of at least 1: 60 is used"},
        {"powerInterval = 1m", "[loggerwatch] powerInterval '1m' is no number of seconds of at least 1: 60 is used"},
        {"pathCheckInterval = -5",
         "[loggerwatch] pathCheckInterval '-5' is no number of seconds of at least 0: 21600 is used"},
        {"heartbeatInterval =", "[loggerwatch] heartbeatInterval '' is no number of seconds of at least 1: 300 is used"},
        {"recoveryMessages = maybe", "[loggerwatch] recoveryMessages 'maybe' is neither yes nor no: no is used"},
        {"heartbeatUrl = ftp://u:pw@host/x", "[loggerwatch] heartbeatUrl 'ftp://********@host/********' is no http:// or "
                                             "https:// URL: no heartbeat"},
    };
    // Each bad line stands alone in its section, so one problem and the default value are all that
    // may result. The list is emptied first, as a message from the round before would upset the
    // count.
    for (const Case& c : cases) {
        Dict one = load(std::string("[loggerwatch]\n") + c.line + "\n[l]\n");
        problems.clear();
        s = readSiteSettings(one.get(), problems);
        ASSERT_EQ(problems.size(), 1u) << c.line;
        EXPECT_EQ(problems[0], c.problem);
        EXPECT_EQ(s.powerInterval, 60);
        EXPECT_EQ(s.heartbeatUrl, "");
    }
    EXPECT_TRUE(isSiteSection("loggerwatch"));
    EXPECT_FALSE(isSiteSection("loggerwatch2"));
}

TEST(SiteSettings, HeartbeatUrlShownWithoutItsSecret)
{
    EXPECT_EQ(shownHeartbeatUrl("https://hc-ping.com/5a1e-uuid"), "https://hc-ping.com/********");
    EXPECT_EQ(shownHeartbeatUrl("https://host.test"), "https://host.test");
    EXPECT_EQ(shownHeartbeatUrl("http://u:p@host.test?key=1"), "http://********@host.test/********");
    // Text that is no URL is masked whole, since it has no host part to show.
    EXPECT_EQ(shownHeartbeatUrl("no url"), "********");
}

TEST(SitePeople, DistinctOfAllSectionsOrTheSitesOwn)
{
    const MailAccount a{"smtp://a", "a@x", "pa"}, b{"smtp://b", "b@x", "pb"};
    // Five sections give four people: two distinct addresses first, then two distinct numbers,
    // each in order of first mention. The section with neither adds nobody.
    const std::vector<SectionContact> sections = {
        {"ops@x", "+1", a}, {"ops@x", "+2", b}, {"", "+1", b}, {"boss@x", "", b}, {"", "", {}}};
    SiteSettings site;
    std::vector<Person> people = sitePeople(sections, site);
    ASSERT_EQ(people.size(), 4u);
    EXPECT_EQ(people[0].email, "ops@x");
    EXPECT_EQ(people[0].account.smtp, "smtp://a") << "the account of the first section naming it";
    EXPECT_EQ(people[1].email, "boss@x");
    EXPECT_EQ(people[1].account.smtp, "smtp://b");
    EXPECT_EQ(people[2].phoneNumber, "+1");
    EXPECT_EQ(people[3].phoneNumber, "+2");

    site.emails = {"site@x"};
    people = sitePeople(sections, site);
    // One own address replaces the two of the sections and their two numbers stay: 1 + 2 = 3. With
    // an own number as well it is 1 + 1 = 2 further down.
    ASSERT_EQ(people.size(), 3u) << "named addresses replace the sections', numbers stay";
    EXPECT_EQ(people[0].email, "site@x");
    EXPECT_EQ(people[0].account.smtp, "smtp://a") << "without an account of its own: the first section's";
    site.account = {"smtps://site", "s@x", "ps"};
    site.phoneNumbers = {"+9"};
    people = sitePeople(sections, site);
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0].account.smtp, "smtps://site");
    EXPECT_EQ(people[1].phoneNumber, "+9");
}

TEST(AlarmWays, SimAnswers)
{
    // SIM PIN2 is no problem although it starts with SIM PIN, so the state has to be compared
    // whole. The last two rows name no SIM state, and their messages quote the answer.
    struct Case {
        const char* answer;
        const char* problem;
    } cases[] = {
        {"AT+CPIN?\n+CPIN: READY\nOK", ""},
        {"+CPIN: SIM PIN\nOK", "SIM asks for its PIN"},
        {"+CPIN: SIM PUK\nOK", "SIM asks for its PUK (blocked)"},
        {"+CPIN: SIM PIN2\nOK", ""},
        {"+CME ERROR: 10", "no SIM (AT+CPIN? answered '+CME ERROR: 10')"},
        {"", "SIM not ready (AT+CPIN? answered '')"},
    };
    for (const Case& c : cases) EXPECT_EQ(simProblem(c.answer), c.problem) << c.answer;
}

TEST(AlarmWays, OneReportPerEpisodeAndOneRepair)
{
    WayEpisode e;
    EXPECT_EQ(afterWayCheck(e, ""), WayDue::Nothing);
    EXPECT_EQ(afterWayCheck(e, "no signal"), WayDue::Report);
    EXPECT_EQ(afterWayCheck(e, "no signal"), WayDue::Report) << "not yet reached anybody: again";
    // afterWayCheck is not told whether a report arrived, so the caller marks it here. Until then
    // each failing check asks for the report again; after it the episode stays quiet until the
    // repair.
    e.reported = true;
    EXPECT_EQ(afterWayCheck(e, "SIM asks for its PIN"), WayDue::Nothing) << "one episode, whatever its words";
    EXPECT_EQ(afterWayCheck(e, ""), WayDue::Repaired);
    EXPECT_EQ(afterWayCheck(e, ""), WayDue::Nothing);
    EXPECT_EQ(afterWayCheck(e, "no signal"), WayDue::Report);
    EXPECT_EQ(afterWayCheck(e, ""), WayDue::Nothing) << "a report that reached nobody has no repair";
}

TEST(BlindPowerWatch, AlarmAtTheFourthPollWithoutReadingOncePerEpisode)
{
    PowerSight s;
    EXPECT_EQ(afterPowerPoll(s, false, 100), BlindDue::Nothing);
    EXPECT_EQ(afterPowerPoll(s, false, 160), BlindDue::Nothing);
    EXPECT_EQ(afterPowerPoll(s, true, 220), BlindDue::Nothing) << "a reading starts the count anew";
    // Runs BLIND_POLLS - 1 times, at 281, 282 and 283 for a limit of four. The misses at 100 and
    // 160 no longer count after the reading at 220, so blindSince becomes 281, the first miss of
    // the new run.
    for (int i = 1; i < BLIND_POLLS; ++i) EXPECT_EQ(afterPowerPoll(s, false, 280 + i), BlindDue::Nothing);
    EXPECT_EQ(afterPowerPoll(s, false, 400), BlindDue::Alarm);
    EXPECT_EQ(s.blindSince, 281);
    EXPECT_EQ(afterPowerPoll(s, false, 460), BlindDue::Alarm) << "undelivered: tried again";
    s.blindAlarmed = true;
    EXPECT_EQ(afterPowerPoll(s, false, 520), BlindDue::Nothing);
    EXPECT_EQ(afterPowerPoll(s, true, 580), BlindDue::Recovered);
    EXPECT_EQ(afterPowerPoll(s, true, 640), BlindDue::Nothing);
}

TEST(Texts, HowLongAndLateOutage)
{
    // Seconds are used below 120 s and minutes below 7200 s, with the rest dropped: 7199 s is 119
    // min, 7500 s is 2 h 5 min. A negative span reads as 0 s.
    EXPECT_EQ(lastedText(-3), "0 s");
    EXPECT_EQ(lastedText(119), "119 s");
    EXPECT_EQ(lastedText(120), "2 min");
    EXPECT_EQ(lastedText(7199), "119 min");
    EXPECT_EQ(lastedText(7200 + 300), "2 h 5 min");
    EXPECT_EQ(lastedText(3 * 86400 + 7200), "3 d 2 h");
    // The expected text holds local times, so the zone is fixed; tzset makes the C library read it
    // again. 1797765300 - 1797764400 = 900 s gives the 15 min.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(lateOutageText(1797764400, 1797765300),
              "Power supply was out from 2026-12-20 11:00 to 2026-12-20 11:15 (15 min); no SMS or e-mail got "
              "through while it lasted");
}

// The service manager's side of the notification protocol: a datagram socket.
TEST(Liveness, NotifiesTheServiceAndNamesAStalledThread)
{
    char dir[] = "/tmp/lw-notify-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/notify";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Without a time-out recv would hang the test run if no message came.
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    Liveness::notifyService("READY=1");
    char got[64] = {};
    // Seven bytes: the message comes without a closing NUL, so got is zero-filled and its last
    // byte left free for the string compare.
    ASSERT_EQ(recv(fd, got, sizeof got - 1, 0), 7);
    EXPECT_STREQ(got, "READY=1");
    unsetenv("NOTIFY_SOCKET");
    Liveness::notifyService("WATCHDOG=1");  // outside a service manager: nothing, no failure

    setenv("WATCHDOG_USEC", "2000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    EXPECT_EQ(Liveness::watchdogMicroseconds(), 2000000);
    setenv("WATCHDOG_PID", "1", 1);
    EXPECT_EQ(Liveness::watchdogMicroseconds(), 0) << "meant for another process";
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    close(fd);
    // Closing the descriptor leaves the socket's file behind, and rmdir refuses a directory that
    // is not empty.
    unlink(path.c_str());
    rmdir(dir);

    EXPECT_EQ(Liveness::stalled(), "");
    std::thread([] {
        Liveness::enroll("quick", 60);
        Liveness::step(0);  // a step of no time: over at once
    }).join();
    // A little over one second, so that the step of 0 s is past even by a clock that counts whole
    // seconds. The thread has ended by now, so its entry must outlast it.
    usleep(1100000);
    EXPECT_EQ(Liveness::stalled().rfind("quick (", 0), 0u) << Liveness::stalled();
}
