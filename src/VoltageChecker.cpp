#include "VoltageChecker.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <stdexcept>

#include "Deadline.h"
#include "Liveness.h"
#include "Metrics.h"
#include "Notify.h"
#include "Outbox.h"
#include "Plan.h"
#include "Silence.h"
#include "SmsHandler.h"
#include "State.h"
#include "Status.h"
#include "Text.h"

namespace {

const char* const STATUS_COMMAND = "i2cget -f -y 0 0x24 0x0A";
// Bit 3 of the chip's status register: external supply present.
const unsigned long SUPPLY_PRESENT = 0x08;

// A command that has not ended by then is taken for hung (an I2C bus lock-up).
constexpr unsigned int EXEC_LIMIT_MS = 10000;

// One end of a pipe, closed by its owner.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    void reset()
    {
        if (fd != -1) close(fd);
        fd = -1;
    }

private:
    int fd;
};

// The shell started for a command, leader of a process group of its own, so
// that a hung command is killed together with whatever it started. A child
// not yet reaped is killed and reaped by the destructor: no path leaves one.
class Child {
public:
    Child() = default;
    ~Child() { kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid = -1;

    // True once the child has ended (and is reaped) before the deadline.
    bool waitUntil(Clock::time_point deadline)
    {
        for (;;) {
            pid_t r = waitpid(pid, nullptr, WNOHANG);
            if (r == pid || (r == -1 && errno != EINTR)) {
                pid = -1;
                return true;
            }
            if (Clock::now() >= deadline) return false;
            struct timespec ts = {0, 5 * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    void kill()
    {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        pid = -1;
    }
};

// Starts argv[0] (looked up in PATH when search is set) with its standard
// output on writeEnd, in a new process group, with no other descriptor of ours
// than standard input and error: libssh's sockets and files are not
// close-on-exec, and a command must never hold a logger's authenticated
// connection.
bool spawnWith(const char* path, char* const argv[], bool search, int writeEnd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    bool ready = posix_spawn_file_actions_adddup2(&actions, writeEnd, 1) == 0 &&
                 posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                 posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP) == 0 &&
                 posix_spawnattr_setpgroup(&attr, 0) == 0;
    bool started = ready && (search ? posix_spawnp(&pid, path, &actions, &attr, argv, environ)
                                    : posix_spawn(&pid, path, &actions, &attr, argv, environ)) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// Starts "/bin/sh -c cmd" that way.
bool spawnShell(const char* cmd, int writeEnd, pid_t& pid)
{
    char sh[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(cmd), nullptr};
    return spawnWith("/bin/sh", argv, false, writeEnd, pid);
}

// The status command is a plain word list: run without a shell it is one
// process fewer per poll. Only while PATH is set, so the lookup is the one
// the shell would make; a program that cannot be started so (not found, not
// executable, a script without "#!") goes through the shell as before, which
// gives the same output and says why on standard error.
bool spawnStatusCommand(const char* cmd, int writeEnd, pid_t& pid)
{
    if (std::strcmp(cmd, STATUS_COMMAND) != 0 || std::getenv("PATH") == nullptr) return false;
    // Its words, split at single spaces (it holds no quotes).
    std::string words = STATUS_COMMAND;
    std::vector<char*> argv{&words[0]};
    for (char& c : words)
        if (c == ' ') {
            c = '\0';
            argv.push_back(&c + 1);
        }
    argv.push_back(nullptr);
    return spawnWith(argv[0], argv.data(), true, writeEnd, pid);
}

// The output quoted on one line, so a problem report stays one line.
std::string quoted(const std::string& output)
{
    std::string s = output;
    s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
    std::string q = "'";
    for (char c : s) {
        if (c == '\n')
            q += "\\n";
        else if (c == '\r')
            q += "\\r";
        else
            q += c;
    }
    return q + "'";
}

void reportNoReading(const std::string& problem)
{
    writeEvent(stderr, "Power check: no reading, " + problem, Priority::Warning, Journal::Event::PowerNoReading);
}

}  // namespace

const char* powerStatusCommand() { return STATUS_COMMAND; }

VoltageChecker::VoltageChecker(int interval, const std::vector<std::string>& phoneNumbers)
    : phoneNumbers(phoneNumbers), interval(interval), entries(phoneNumbers.size())
{
}

VoltageChecker::VoltageChecker(int interval, const std::vector<SectionContact>& entries,
                               const std::vector<Person>& people)
    : interval(interval), entries(entries), people(people)
{
    for (const SectionContact& e : entries) phoneNumbers.push_back(e.phoneNumber);
}

BlindDue afterPowerPoll(PowerSight& sight, bool reading, long now)
{
    if (reading) {
        const bool wasAlarmed = sight.blindAlarmed;
        sight.blindPolls = 0;
        sight.blindAlarmed = false;
        return wasAlarmed ? BlindDue::Recovered : BlindDue::Nothing;
    }
    if (sight.blindPolls++ == 0) sight.blindSince = now;
    return sight.blindPolls >= BLIND_POLLS && !sight.blindAlarmed ? BlindDue::Alarm : BlindDue::Nothing;
}

std::string lateOutageText(long since, long until)
{
    return "Power supply was out from " + clockText(since) + " to " + clockText(until) + " (" +
           lastedText(until - since) + "); no SMS or e-mail got through while it lasted";
}

void VoltageChecker::runWrapper(VoltageChecker* checker)
{
    pthread_setname_np(pthread_self(), "power");
    Liveness::enroll("power watch", EXEC_LIMIT_MS / 1000 + STEP_SLACK_S);
    checker->run();
}

PowerPoll decidePowerPoll(const std::string& output, bool outageReported)
{
    unsigned long value = 0;
    try {
        value = std::stoul(output, nullptr, 16);
    } catch (const std::invalid_argument&) {
        if (output.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
            return {false, outageReported, "no output from i2cget"};
        return {false, outageReported, "no hexadecimal number in " + quoted(output)};
    } catch (const std::out_of_range&) {
        return {false, outageReported, "number out of range in " + quoted(output)};
    }
    if (value & SUPPLY_PRESENT) return {false, false, ""};
    return {!outageReported, true, ""};
}

std::vector<std::size_t> outageRecipients(const PowerPoll& poll, std::vector<bool>& unreached)
{
    std::vector<std::size_t> to;
    if (!poll.problem.empty()) return to;
    if (!poll.outageReported) {
        std::fill(unreached.begin(), unreached.end(), false);
        return to;
    }
    if (poll.sendAlarm) std::fill(unreached.begin(), unreached.end(), true);
    for (std::size_t i = 0; i < unreached.size(); ++i)
        if (unreached[i]) to.push_back(i);
    return to;
}

namespace {

// Whether the supply was last seen present, kept so that a restart during an
// outage does not take it for one that began before the first start.
const char* const SUPPLY_KEY = "power-supply";
// The state file's older form kept the power watch in one record.
const char* const OLDER_POWER_KEY = "power";

const EpisodeId OUTAGE{Kind::PowerOutage, SITE_SECTION, ""};
const EpisodeId BLIND{Kind::PowerBlind, SITE_SECTION, ""};
const EpisodeId UNHEARD{Kind::OutageUnheard, SITE_SECTION, ""};

bool listed(const std::string& list, const std::string& item)
{
    return !item.empty() && ("," + list + ",").find("," + item + ",") != std::string::npos;
}

}  // namespace

std::vector<Person> VoltageChecker::numbers() const
{
    std::vector<Person> out;
    for (std::size_t i = 0; i < phoneNumbers.size(); ++i) {
        // Start-up said so for a number that is none; it is never tried.
        std::string number;
        parse_phone_number(phoneNumbers[i], number);
        out.push_back({entries[i].email, entries[i].account, number});
    }
    return out;
}

const std::vector<std::string>& VoltageChecker::keptKeys()
{
    static const std::vector<std::string> keys = {SUPPLY_KEY};
    return keys;
}

void VoltageChecker::enlist()
{
    Outbox::Audience outage;
    outage.style = Style::SmsFirst;
    outage.people = numbers();
    outage.silencedBy = {SITE_SECTION};
    outage.voice = Outbox::Voice::Power;
    outage.retryGap = interval;
    Outbox::enlist(OUTAGE, outage);
    Outbox::Audience site;
    site.style = Style::Site;
    site.people = people;
    site.silencedBy = {SITE_SECTION};
    site.voice = Outbox::Voice::Notice;
    site.retryGap = interval;
    Outbox::enlist(BLIND, site);
    Outbox::enlist(UNHEARD, site);

    // The older form: the outage and who heard of it by which way, the blind
    // watch and the way it was told, an outage still to be told.
    const std::string kept = State::get(OLDER_POWER_KEY);
    if (kept.empty()) return;
    const long now = static_cast<long>(std::time(nullptr));
    State::put(SUPPLY_KEY, State::field(kept, "outage") == "1" ? "seen=out" : "seen=present");
    if (State::field(kept, "outage") == "1" && State::field(kept, "since") != "") {
        Episode e;
        e.id = OUTAGE;
        e.since = keptTime(State::field(kept, "since"), now);
        e.tried = true;
        for (const Person& p : outage.people) {
            if (listed(State::field(kept, "bySms"), p.phoneNumber)) e.reached[personKey(p)] = wayBit(Way::Sms);
            if (listed(State::field(kept, "byEmail"), p.phoneNumber)) e.reached[personKey(p)] = wayBit(Way::Email);
            if (listed(State::field(kept, "unreached"), p.phoneNumber)) e.alarmDue = true;
        }
        Outbox::adopt(e);
    }
    if (State::field(kept, "blind") == "1") {
        Episode e;
        e.id = BLIND;
        e.since = keptTime(State::field(kept, "blindSince"), now);
        const Way way = keptWay(State::field(kept, "blindWay"));
        for (const Person& p : people)
            if ((way == Way::Email && !p.email.empty()) || (way == Way::Sms && !p.phoneNumber.empty()))
                e.reached[personKey(p)] = wayBit(way);
        Outbox::adopt(e);
    }
    if (State::field(kept, "lateSince") != "") {
        Episode e;
        e.id = UNHEARD;
        e.since = keptTime(State::field(kept, "lateSince"), now);
        e.until = keptTime(State::field(kept, "lateUntil"), now);
        e.alarmDue = e.tried = true;
        Outbox::adopt(e);
    }
}

namespace {

// The power watch's values after a poll, and the site's silence, which holds its messages.
void showMetrics(bool reading, bool outageReported, int blindPolls)
{
    const Metrics::Labels site{{"section", Metrics::SITE}};
    if (reading) Metrics::set("loggerwatch_power_supply_present", {}, outageReported ? 0 : 1);
    Metrics::set("loggerwatch_power_reading", {}, reading ? 1 : 0);
    Metrics::set("loggerwatch_power_polls_without_reading", {}, blindPolls);
    for (const EpisodeId& id : {OUTAGE, BLIND}) {
        Episode e;
        const bool open = Outbox::find(id, e) && e.open;
        Metrics::set("loggerwatch_episodes_open", {{"section", Metrics::SITE}, {"kind", kindName(id.kind)}}, open ? 1 : 0);
    }
    Metrics::set("loggerwatch_silenced_until_timestamp_seconds", site, static_cast<double>(Silence::until(SITE_SECTION)));
}

}  // namespace

void VoltageChecker::run()
{
    // An outage at the first start is one from before it; a restart knows better.
    bool outageReported = State::get(SUPPLY_KEY) != "seen=present";
    PowerSight sight;
    const std::string message = "Power supply went out!";
    Episode blind;
    if (Outbox::find(BLIND, blind)) {
        sight.blindAlarmed = !blind.reached.empty();
        sight.blindSince = blind.since;
        sight.blindPolls = BLIND_POLLS;
    }
    for (;;) {
        const long now = static_cast<long>(std::time(nullptr));
        PowerPoll poll{false, outageReported, ""};
        Liveness::step(EXEC_LIMIT_MS / 1000 + STEP_SLACK_S);
        try {
            poll = decidePowerPoll(exec(STATUS_COMMAND), outageReported);
        } catch (const std::exception& e) {
            // A poll that cannot run is no reading; the watch goes on.
            poll.problem = e.what();
        }
        if (!poll.problem.empty()) reportNoReading(poll.problem);

        // A watch that cannot read is blind to every later outage: that is an alarm of its own.
        const bool blindOpen = Outbox::find(BLIND, blind);
        sight.blindAlarmed = blindOpen && !blind.reached.empty();
        if (afterPowerPoll(sight, poll.problem.empty(), now) == BlindDue::Alarm)
            Outbox::raise(BLIND, blindOpen ? blind.since : sight.blindSince,
                          Outbox::siteMessage("Power watch cannot read the supply",
                                      "Power watch cannot read the supply: " + cleanText(poll.problem)));
        else if (blindOpen && poll.problem.empty())
            Outbox::end(BLIND, Outbox::siteMessage("Power watch reads the supply again",
                                           "Power watch reads the supply again after " + lastedText(now - blind.since)));

        Episode outage;
        const bool outageOpen = Outbox::find(OUTAGE, outage);
        if (poll.sendAlarm) {
            writeEvent(stderr, "Power supply went out", Priority::Warning, Journal::Event::PowerOut);
            Outbox::raise(OUTAGE, now, Outbox::siteMessage(message, message));
        } else if (poll.problem.empty() && poll.outageReported && outageOpen) {
            // Numbers not reached yet are tried again.
            Outbox::raise(OUTAGE, outage.since, Outbox::siteMessage(message, message));
        }
        // The supply is back after an outage this watch saw begin.
        if (poll.problem.empty() && !poll.outageReported && outageOpen) {
            const std::string back = "Power supply is back after " + lastedText(now - outage.since);
            writeEvent(stderr, back, Priority::Notice, Journal::Event::PowerBack);
            // Nobody heard of it while it lasted, though it was tried: told now.
            if (outage.reached.empty() && outage.tried) {
                Episode unheard;
                unheard.id = UNHEARD;
                unheard.since = outage.since;
                unheard.until = now;
                unheard.alarmDue = unheard.tried = true;
                Outbox::adopt(unheard);
            }
            Outbox::end(OUTAGE, Outbox::siteMessage("Power supply is back", back));
        }
        Episode unheard;
        if (Outbox::find(UNHEARD, unheard)) {
            if (unheard.reached.empty())
                Outbox::raise(UNHEARD, unheard.since,
                              Outbox::siteMessage("Power outage", lateOutageText(unheard.since, unheard.until)));
            else
                Outbox::forget(UNHEARD);  // told: nothing follows it
        }

        if (poll.problem.empty()) {
            outageReported = poll.outageReported;
            State::put(SUPPLY_KEY, outageReported ? "seen=out" : "seen=present");
        }
        std::string line;
        if (!poll.problem.empty()) {
            line = "no reading (" + std::to_string(sight.blindPolls) + " poll(s) in a row): " + cleanText(poll.problem, 80);
        } else if (outageReported && Outbox::find(OUTAGE, outage)) {
            std::size_t left = 0;
            for (const Person& p : numbers())
                if (!p.phoneNumber.empty() && outage.reached.count(personKey(p)) == 0) ++left;
            line = "supply out since " + Status::timeText(outage.since) + ", " + std::to_string(left) +
                   " number(s) not reached yet";
        } else {
            line = outageReported ? "supply out (since before the start)" : "supply present";
        }
        Status::set("power watch", line + "; polled at " + Status::timeText(now));
        if (Metrics::on()) showMetrics(poll.problem.empty(), outageReported, sight.blindPolls);
        Liveness::step(interval + STEP_SLACK_S);
        sleep(interval);
    }
}

std::string exec(const char* cmd) { return exec(cmd, EXEC_LIMIT_MS); }

std::string exec(const char* cmd, unsigned int limit_ms)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    // Close-on-exec, so no other command the daemon runs inherits them.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("popen() failed!");
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    Child child;
    if (!spawnStatusCommand(cmd, writeEnd.get(), child.pid) && !spawnShell(cmd, writeEnd.get(), child.pid)) {
        child.pid = -1;
        throw std::runtime_error("popen() failed!");
    }
    writeEnd.reset();

    std::string result;
    char buffer[128];
    bool hung = false;
    for (;;) {
        struct pollfd p = {readEnd.get(), POLLIN, 0};
        int ready = poll(&p, 1, msUntil(deadline));
        if (ready == -1 && errno == EINTR) continue;
        if (ready == 0) {
            // A wait that timed out is not yet the limit: the clock says.
            if (!passed(deadline)) continue;
            hung = true;
        }
        if (ready <= 0) break;
        ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0)
            result.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;  // the end of the output, or a read error: no more will come
    }
    readEnd.reset();
    if (hung || !child.waitUntil(deadline)) {
        child.kill();
        std::string limit = limit_ms % 1000 == 0 ? std::to_string(limit_ms / 1000) + " s"
                                                  : std::to_string(limit_ms) + " ms";
        throw std::runtime_error("'" + std::string(cmd) + "' did not end within " + limit + " and was killed");
    }
    return result;
}
