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
#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <stdexcept>

#include "Deadline.h"
#include "Liveness.h"
#include "SmsHandler.h"
#include "Silence.h"
#include "SshHandler.h"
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

// Starts "/bin/sh -c cmd" with its standard output on writeEnd, in a new
// process group, with no other descriptor of ours than standard input and
// error: libssh's sockets and files are not close-on-exec, and a command must
// never hold a logger's authenticated connection.
bool spawnShell(const char* cmd, int writeEnd, pid_t& pid)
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
    char sh[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(cmd), nullptr};
    bool started = ready && posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return started;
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
    writeLine(stderr, "Power check: no reading, " + problem);
}

}  // namespace

const char* powerStatusCommand() { return STATUS_COMMAND; }

VoltageChecker::VoltageChecker(int interval, const std::vector<std::string>& phoneNumbers)
    : phoneNumbers(phoneNumbers), interval(interval), entries(phoneNumbers.size())
{
}

VoltageChecker::VoltageChecker(int interval, const std::vector<SectionContact>& entries,
                               const std::vector<Person>& people, bool recoveryMessages)
    : interval(interval), entries(entries), people(people), recoveryMessages(recoveryMessages)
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

const char* const POWER_KEY = "power";

bool listed(const std::string& list, const std::string& item)
{
    return !item.empty() && ("," + list + ",").find("," + item + ",") != std::string::npos;
}

}  // namespace

void VoltageChecker::run()
{
    bool outageReported = true;
    std::vector<bool> unreached(phoneNumbers.size(), false);
    std::vector<Way> reachedBy(phoneNumbers.size(), Way::None);
    PowerSight sight;
    const std::string message = "Power supply went out!";

    // What was sent before a restart is not sent again; what was not, still is.
    const std::string kept = State::get(POWER_KEY);
    if (!kept.empty()) {
        outageReported = State::field(kept, "outage") == "1";
        sight.outageSince = std::atol(State::field(kept, "since").c_str());
        for (std::size_t i = 0; i < phoneNumbers.size(); ++i) {
            unreached[i] = listed(State::field(kept, "unreached"), phoneNumbers[i]);
            if (listed(State::field(kept, "bySms"), phoneNumbers[i])) reachedBy[i] = Way::Sms;
            if (listed(State::field(kept, "byEmail"), phoneNumbers[i])) reachedBy[i] = Way::Email;
        }
        sight.blindAlarmed = State::field(kept, "blind") == "1";
        sight.blindWay = keptWay(State::field(kept, "blindWay"));
        sight.blindSince = std::atol(State::field(kept, "blindSince").c_str());
        sight.lateSince = std::atol(State::field(kept, "lateSince").c_str());
        sight.lateUntil = std::atol(State::field(kept, "lateUntil").c_str());
        if (sight.blindAlarmed) sight.blindPolls = BLIND_POLLS;
    }
    auto keep = [&]() {
        std::string unreachedList, bySms, byEmail;
        for (std::size_t i = 0; i < phoneNumbers.size(); ++i) {
            if (phoneNumbers[i].empty()) continue;
            if (unreached[i]) unreachedList += (unreachedList.empty() ? "" : ",") + phoneNumbers[i];
            if (reachedBy[i] == Way::Sms) bySms += (bySms.empty() ? "" : ",") + phoneNumbers[i];
            if (reachedBy[i] == Way::Email) byEmail += (byEmail.empty() ? "" : ",") + phoneNumbers[i];
        }
        std::string record = std::string("outage=") + (outageReported ? "1" : "0");
        if (sight.outageSince != 0) record += " since=" + std::to_string(sight.outageSince);
        if (!unreachedList.empty()) record += " unreached=" + unreachedList;
        if (!bySms.empty()) record += " bySms=" + bySms;
        if (!byEmail.empty()) record += " byEmail=" + byEmail;
        if (sight.blindAlarmed)
            record += " blind=1 blindWay=" + std::to_string(static_cast<int>(sight.blindWay)) +
                      " blindSince=" + std::to_string(sight.blindSince);
        if (sight.lateSince != 0)
            record += " lateSince=" + std::to_string(sight.lateSince) + " lateUntil=" + std::to_string(sight.lateUntil);
        State::put(POWER_KEY, record);
    };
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
        switch (afterPowerPoll(sight, poll.problem.empty(), now)) {
            case BlindDue::Alarm:
                if (Silence::until(SITE_SECTION)) break;
                sight.blindWay = notifyPeople(people, "Power watch cannot read the supply",
                                              "Power watch cannot read the supply: " + cleanText(poll.problem));
                sight.blindAlarmed = sight.blindWay != Way::None;
                break;
            case BlindDue::Recovered:
                if (recoveryMessages)
                    notifyBy(sight.blindWay, people, "Power watch reads the supply again",
                             "Power watch reads the supply again after " + lastedText(now - sight.blindSince));
                break;
            case BlindDue::Nothing:
                break;
        }

        if (poll.sendAlarm) {
            writeLine(stderr, "Power supply went out", Priority::Warning);
            sight.outageSince = now;
            std::fill(reachedBy.begin(), reachedBy.end(), Way::None);
        }
        // A silence for the power watch holds its messages back until it ends.
        const long silencedUntil = Silence::until(SITE_SECTION);
        if (silencedUntil && (poll.sendAlarm || poll.outageReported))
            writeLine(stderr, "Power alarm silenced until " + clockText(silencedUntil), Priority::Notice);
        int internet = -1;  // asked once per poll, when an SMS failed
        // A number or address listed in several sections is sent to once.
        std::map<std::string, bool> smsSent, mailSent;
        for (std::size_t i : outageRecipients(poll, unreached)) {
            if (silencedUntil) break;
            // Start-up said so for a number that is none; it is never tried.
            std::string number;
            if (!parse_phone_number(phoneNumbers[i], number)) {
                unreached[i] = false;
                continue;
            }
            auto sms = smsSent.find(number);
            if (sms == smsSent.end()) sms = smsSent.emplace(number, Sms(number, message).send()).first;
            if (sms->second) {
                reachedBy[i] = Way::Sms;
            } else {
                // The modem refuses (no credit, no network): the section's e-mail still can.
                const std::string& to = entries[i].email;
                if (to.empty()) continue;
                if (internet < 0) {
                    Liveness::step(PROBE_STEP_S);
                    internet = internetReachable() ? 1 : 0;
                }
                if (internet == 0) continue;
                auto mail = mailSent.find(to);
                if (mail == mailSent.end())
                    mail = mailSent.emplace(to, sendMail(to, entries[i].account, message,
                                                         message + " (the SMS to " + number + " could not be sent)"))
                               .first;
                if (!mail->second) continue;
                reachedBy[i] = Way::Email;
            }
            unreached[i] = false;
        }

        // The supply is back after an outage this watch saw begin.
        if (poll.problem.empty() && !poll.outageReported && sight.outageSince != 0) {
            writeLine(stderr, "Power supply is back after " + lastedText(now - sight.outageSince), Priority::Notice);
            const bool heard = std::any_of(reachedBy.begin(), reachedBy.end(), [](Way w) { return w != Way::None; });
            if (!heard) {
                sight.lateSince = sight.outageSince;
                sight.lateUntil = now;
            } else if (recoveryMessages) {
                announceSupplyBack(reachedBy, "Power supply is back after " + lastedText(now - sight.outageSince));
            }
            sight.outageSince = 0;
        }
        if (sight.lateSince != 0 && !Silence::until(SITE_SECTION) &&
            notifyPeople(people, "Power outage", lateOutageText(sight.lateSince, sight.lateUntil)) != Way::None)
            sight.lateSince = sight.lateUntil = 0;

        outageReported = poll.outageReported;
        keep();
        std::string line;
        if (!poll.problem.empty())
            line = "no reading (" + std::to_string(sight.blindPolls) + " poll(s) in a row): " + cleanText(poll.problem, 80);
        else if (outageReported && sight.outageSince != 0)
            line = "supply out since " + Status::timeText(sight.outageSince) + ", " +
                   std::to_string(std::count(unreached.begin(), unreached.end(), true)) + " number(s) not reached yet";
        else
            line = outageReported ? "supply out (since before the start)" : "supply present";
        Status::set("power watch", line + "; polled at " + Status::timeText(now));
        Liveness::step(interval + STEP_SLACK_S);
        sleep(interval);
    }
}

void VoltageChecker::announceSupplyBack(const std::vector<Way>& reachedBy, const std::string& text)
{
    // Each number and address once, the way its outage alarm went.
    std::vector<std::string> told;
    for (std::size_t i = 0; i < reachedBy.size(); ++i) {
        const std::string key = reachedBy[i] == Way::Sms ? phoneNumbers[i] : entries[i].email;
        if (reachedBy[i] == Way::None || std::find(told.begin(), told.end(), key) != told.end()) continue;
        told.push_back(key);
        if (reachedBy[i] == Way::Email) {
            sendMail(entries[i].email, entries[i].account, "Power supply is back", text);
        } else {
            std::string number;
            if (parse_phone_number(phoneNumbers[i], number)) Sms(number, text).send();
        }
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
    if (!spawnShell(cmd, writeEnd.get(), child.pid)) {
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
