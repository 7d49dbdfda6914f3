#include "SshHandler.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Deadline.h"
#include "EmailHandler.h"
#include "HostGate.h"
#include "Liveness.h"
#include "Notify.h"
#include "Silence.h"
#include "SmsHandler.h"
#include "State.h"
#include "Status.h"

namespace {

const long CONNECT_TIMEOUT_S = 10;
const unsigned RETRY_PAUSE_S = 5;
// Up to this much is added to each retry pause, at random.
const unsigned RETRY_JITTER_S = 2;
const std::size_t CHUNK_SIZE = 256;
// Reads of standard output are cut into slices so that standard error is
// drained between them: a logger flooding it must not grow the daemon.
const int READ_SLICE_MS = 100;
// Standard error is drained in pieces of this size, at most this many per
// slice: a bound on the loop, not on the data (the channel window bounds that).
const std::size_t STDERR_PIECE = 16 * 1024;
const int STDERR_DRAIN_PIECES = 1024;

// Frees only: the paths that must close the channel first do so themselves.
struct ChannelDeleter {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

void drainStderr(ssh_channel channel)
{
    char sink[STDERR_PIECE];
    for (int i = 0; i < STDERR_DRAIN_PIECES; ++i)
        if (ssh_channel_read_nonblocking(channel, sink, sizeof sink, 1) <= 0) return;
}

// Standard output up to the end of the command, the deadline or the cap.
ReplyEnd readReply(ssh_channel channel, Clock::time_point deadline, std::string& out)
{
    // One deadline for the first word and the last: a busy logger may take
    // seconds to start its shell, and a failed check now counts.
    char chunk[CHUNK_SIZE];
    for (;;) {
        const int left = msUntil(deadline);
        const int n = ssh_channel_read_timeout(channel, chunk, sizeof chunk, 0, left < READ_SLICE_MS ? left : READ_SLICE_MS);
        if (n < 0) return ReplyEnd::ReadError;
        drainStderr(channel);
        if (n > 0) {
            if (out.size() + static_cast<std::size_t>(n) > REPLY_CAP) return ReplyEnd::TooLong;
            out.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // A read gives 0 both at the end of the command and when its wait
        // passed; only the end of file on standard output tells them apart
        // (ssh_channel_is_eof would also count standard error still unread).
        if (ssh_channel_poll(channel, 0) == SSH_EOF) return ReplyEnd::Ended;
        if (!ssh_is_connected(ssh_channel_get_session(channel))) return ReplyEnd::ReadError;
        if (passed(deadline)) return out.empty() ? ReplyEnd::NoAnswer : ReplyEnd::Deadline;
    }
}

// Leaves as little of a failed check running on the logger as its server
// allows: sshd ends the command's process group on the signal, where a bare
// close would leave it; dropbear ends only the shell it started.
void abandon(ssh_channel channel)
{
    ssh_channel_request_send_signal(channel, "KILL");
    ssh_channel_close(channel);
}

std::string describe(const char* what, ssh_session session)
{
    return std::string(what) + ": " + cleanText(ssh_get_error(session));
}

}  // namespace

WatchDue afterFailure(WatchState& state)
{
    ++state.failures;
    return state.failures > 3 && !state.unreachableAlarmed ? WatchDue::UnreachableAlarm : WatchDue::Nothing;
}

WatchDue afterResult(WatchState& state, int age, int maxAge)
{
    state.failures = 0;
    state.unreachableAlarmed = false;
    if (age > maxAge) return state.staleAlarmed ? WatchDue::Nothing : WatchDue::StaleAlarm;
    state.staleAlarmed = false;
    return WatchDue::InternetProbe;
}

bool offlineNoticeDue(WatchState& state, bool online)
{
    if (online) state.offlineNoticeSent = false;
    return !online && !state.offlineNoticeSent;
}

std::string outputLine(const std::string& output)
{
    if (output.empty()) return "";
    const bool ownLineFeed = output.back() == '\n';
    return cleanText(ownLineFeed ? output.substr(0, output.size() - 1) : output) + "\n";
}

CheckOutcome judgeReply(ReplyEnd end, const std::string& output)
{
    switch (end) {
        case ReplyEnd::NoAnswer:
            return {-1, "no answer within " + std::to_string(CHECK_DEADLINE_S) + " s", output};
        case ReplyEnd::Deadline:
            return {-1, "the age command did not end within " + std::to_string(CHECK_DEADLINE_S) + " s", output};
        case ReplyEnd::TooLong:
            return {-1, "more than " + std::to_string(REPLY_CAP) + " bytes of answer", output};
        case ReplyEnd::ReadError:
            return {-1, "the answer broke off", output};
        case ReplyEnd::Ended:
            break;
    }
    // The command ended without a word: no file matches the mask, so the
    // logger writes no data at all, which is its worst fault.
    if (output.empty()) return {INT_MAX, "", output};

    std::size_t i = 0;
    while (i < output.size() && (output[i] == ' ' || output[i] == '\t')) ++i;
    std::size_t digits = i;
    if (digits < output.size() && (output[digits] == '+' || output[digits] == '-')) ++digits;
    std::size_t end_ = digits;
    while (end_ < output.size() && std::isdigit(static_cast<unsigned char>(output[end_]))) ++end_;
    const bool number = end_ > digits && (end_ == output.size() || std::isspace(static_cast<unsigned char>(output[end_])));
    if (!number) return {-1, "the answer is no number: '" + cleanText(output, 60) + "'", output};
    const int age = Ssh::parseAge(output.data() + i, end_ - i);
    // A file in the logger's future: its clock or the file's time is wrong.
    if (age < 0) return {age, "the newest file is dated " + std::to_string(-static_cast<long long>(age)) +
                                  " s in the logger's future", output};
    return {age, "", output};
}

SshSession newWatchSession(const char* url)
{
    SshSession s(ssh_new());
    if (!s) return s;
    long timeout = CONNECT_TIMEOUT_S;
    int verbosity = SSH_LOG_NOLOG;
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, url);
    ssh_options_set(s.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    return s;
}

bool connectVerified(ssh_session s, std::string& error)
{
    return connectHandshake(s, error) && hostKeyKnown(s, error);
}

bool connectHandshake(ssh_session s, std::string& error)
{
    if (ssh_connect(s) == SSH_OK) return true;
    error = cleanText(ssh_get_error(s));
    return false;
}

bool hostKeyKnown(ssh_session s, std::string& error)
{
    switch (ssh_session_is_known_server(s)) {
        case SSH_KNOWN_HOSTS_OK:
            return true;
        case SSH_KNOWN_HOSTS_CHANGED:
            error = "host key differs from the one in the known hosts file";
            break;
        case SSH_KNOWN_HOSTS_OTHER:
            error = "host key is of another type than the one in the known hosts file";
            break;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            error = "host key is not in the known hosts file";
            break;
        default:
            error = describe("host key cannot be checked", s);
            break;
    }
    return false;
}

RemoteReply runRemote(ssh_session session, const std::string& command)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(CHECK_DEADLINE_S);
    Channel channel(ssh_channel_new(session));
    if (!channel) return {false, -1, describe("no channel", session), ReplyEnd::ReadError, ""};
    int rc = ssh_channel_open_session(channel.get());
    if (rc != SSH_OK)
        return {false, rc < 0 ? rc : -1, describe("opening a channel failed", session), ReplyEnd::ReadError, ""};

    rc = ssh_channel_request_exec(channel.get(), command.c_str());
    if (rc != SSH_OK) {
        RemoteReply failed{false, rc < 0 ? rc : -1, describe("starting the age command failed", session),
                           ReplyEnd::ReadError, ""};
        ssh_channel_close(channel.get());
        return failed;
    }

    RemoteReply reply{true, 0, "", ReplyEnd::Ended, ""};
    reply.end = readReply(channel.get(), deadline, reply.output);
    if (reply.end == ReplyEnd::Ended) {
        // The command has ended: a close alone ends the channel (no EOF first, one packet fewer).
        ssh_channel_close(channel.get());
    } else {
        abandon(channel.get());
    }
    return reply;
}

CheckOutcome runAgeCheck(ssh_session session, const char* mask)
{
    const RemoteReply reply = runRemote(session, Ssh::ageCommand(mask));
    if (!reply.started) return {reply.rc, reply.failure, "", true};
    CheckOutcome outcome = judgeReply(reply.end, reply.output);
    outcome.sessionLost = reply.end == ReplyEnd::ReadError;
    return outcome;
}

std::string Ssh::listingCommand(const char* mask)
{
    std::string cmd = "ls -d ";
    cmd += mask;
    cmd += " 2>/dev/null | wc -l; ls ";
    cmd += mask;
    cmd += " -tc 2>/dev/null | head -1";
    return cmd;
}

Ssh::Ssh(const SectionSettings& s)
    : section(s.name),
      email(s.email),
      smtp(s.smtp),
      username(s.username),
      password(s.password),
      phoneNumber(s.phoneNumber),
      errorSubject(std::string("Error logger ") + s.url + s.mask),
      url(s.url),
      mask(s.mask),
      delay(s.delay)
{
}

bool Ssh::recoveryMessages = false;

void Ssh::setRecoveryMessages(bool on) { recoveryMessages = on; }

void Ssh::runWrapper(Ssh* ssh)
{
    pthread_setname_np(pthread_self(), "watcher");
    Liveness::enroll("watcher of " + cleanText(std::string(ssh->url) + ssh->mask), CONNECT_STEP_S);
    ssh->run();
}

std::string Ssh::ageCommand(const char* mask)
{
    std::string cmd = "echo $(($(date +%s) - $(date +%s -r \"`ls ";
    cmd += mask;
    cmd += " -tc | head -1`\")))";
    return cmd;
}

int Ssh::parseAge(const char* data, std::size_t len)
{
    std::size_t i = 0;
    while (i < len && std::isspace(static_cast<unsigned char>(data[i]))) ++i;
    bool negative = false;
    if (i < len && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
    long long value = 0;
    for (; i < len && std::isdigit(static_cast<unsigned char>(data[i])); ++i) {
        value = value * 10 + (data[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;  // clamped below; digits beyond do not matter
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string Ssh::staleText(int age, int maxAge)
{
    if (age == INT_MAX) return "No file matches the mask";
    return "File is " + std::to_string(age) + "s old, but max is " + std::to_string(maxAge);
}

std::string Ssh::connectionErrorText(const std::string& description)
{
    return " Error connecting to host: " + description + "\n";
}

std::string Ssh::authenticationErrorText(const std::string& description)
{
    return " Authentication failed: " + description + "\n";
}

std::string Ssh::checkErrorText(const std::string& failure) { return " Check failed: " + failure + "\n"; }

int Ssh::checkFileAge(ssh_session session) { return check(session).rc; }

CheckOutcome Ssh::check(ssh_session session)
{
    CheckOutcome outcome = runAgeCheck(session, mask);
    // The copy is for the log only: a log that cannot be written does not
    // make the logger look unreachable.
    const std::string line = outputLine(outcome.output);
    if (!line.empty()) writeLine(stdout, line.substr(0, line.size() - 1));
    return outcome;
}


bool Ssh::isInternetConnected() { return internetReachable(); }

Way Ssh::dispatchAlarm(const std::string& alarmText)
{
    const std::string what = "[" + cleanText(section, 40) + "] " + cleanText(errorSubject + alarmText, 160);
    // A site visit: the fault is in the journal, the alarm waits for the silence's end.
    if (const long until = Silence::until(section)) {
        writeLine(stderr, "Alarm silenced until " + clockText(until) + ": " + what, Priority::Notice);
        return Way::None;
    }
    // Neither address nor number: nothing is tried, and the journal says so
    // once until the logger is fine again (the alarm stays due meanwhile).
    if (email.empty() && phoneNumber.empty()) {
        if (!nobodySaid)
            writeLine(stderr, "Alarm had nobody to reach (no email, no usable phoneNumber): " + what, Priority::Error);
        nobodySaid = true;
        return Way::None;
    }
    const Way way = deliverAlarm(alarmText);
    // The story in the journal: which alarm went, which way, to whom.
    if (way == Way::Email)
        writeLine(stderr, "Alarm e-mailed to " + cleanText(email, 60) + ": " + what, Priority::Warning);
    else if (way == Way::Sms)
        writeLine(stderr, "Alarm sent by SMS to " + phoneNumber + ": " + what, Priority::Warning);
    else
        writeLine(stderr, "Alarm not delivered: " + what, Priority::Error);
    return way;
}

Way Ssh::deliverAlarm(const std::string& alarmText)
{
    // Without an address there is no e-mail to send (a server may take "<>"
    // and the alarm would count as delivered): the SMS way.
    Liveness::step(PROBE_STEP_S);
    if (!email.empty() && isInternetConnected()) {
        Liveness::step(MAIL_STEP_S);
        Email mail(email, username, "Zirezedo", errorSubject, alarmText, "");
        if (mail.send(smtp, username, password) == 0) return Way::Email;
        // The web answers but the mail does not go: the modem still can.
        writeLine(stdout, "Alarm e-mail not delivered, sending it by SMS", Priority::Warning);
    }
    // Start-up said so when the section has no usable number.
    if (phoneNumber.empty()) return Way::None;
    Sms sms(phoneNumber, sms_text(errorSubject, alarmText));
    return sms.send() ? Way::Sms : Way::None;
}

namespace {

// One offline notice per number per outage, naming its loggers (when the
// site asks for it): the number's loggers, and whether it was told.
struct NumberNotice {
    std::vector<std::string> subjects;
    bool sent = false;
};
std::mutex noticeMutex;
std::map<std::string, NumberNotice>& notices()
{
    static std::map<std::string, NumberNotice> all;
    return all;
}

}  // namespace

bool Ssh::offlineNoticePerNumber = false;

void Ssh::setOfflineNoticePerNumber(bool on) { offlineNoticePerNumber = on; }

void Ssh::joinOfflineNotice()
{
    if (phoneNumber.empty()) return;
    std::lock_guard<std::mutex> lock(noticeMutex);
    notices()[phoneNumber].subjects.push_back(errorSubject.substr(std::string("Error logger ").size()));
}

void Ssh::offlineNoticeOver(const std::string& number)
{
    std::lock_guard<std::mutex> lock(noticeMutex);
    const auto it = notices().find(number);
    if (it != notices().end()) it->second.sent = false;
}

bool Ssh::sendOfflineNotice()
{
    const std::string reason = " No connection to internet, but data acquisition is OK";
    if (!offlineNoticePerNumber) return Sms(phoneNumber, sms_text(errorSubject, reason)).send();
    // The modem is held while the number's notice goes, so a second logger
    // of that number waits (on a watched sender) and then finds it sent.
    Liveness::waiting();
    std::lock_guard<std::mutex> lock(noticeMutex);
    Liveness::step(PROBE_STEP_S);
    NumberNotice& n = notices()[phoneNumber];
    if (n.sent) return true;
    std::string loggers;
    for (const std::string& s : n.subjects) loggers += (loggers.empty() ? "" : ", ") + s;
    n.sent = Sms(phoneNumber, sms_text("Loggers " + loggers + ":", reason)).send();
    return n.sent;
}

void Ssh::sendRecovery(Way way, const std::string& text)
{
    if (!recoveryMessages || way == Way::None || Silence::until(section)) return;
    if (way == Way::Email) {
        sendMail(email, {smtp, username, password}, errorSubject, text);
    } else if (!phoneNumber.empty()) {
        Sms(phoneNumber, sms_text(errorSubject, text)).send();
    }
}

void Ssh::restoreEpisodes(WatchState& state)
{
    const std::string kept = State::get(State::watchKey(url, mask));
    if (kept.empty()) return;
    state.unreachableAlarmed = State::field(kept, "unreachable") == "1";
    unreachableWay = keptWay(State::field(kept, "unreachableWay"));
    unreachableSince = std::atol(State::field(kept, "unreachableSince").c_str());
    state.staleAlarmed = State::field(kept, "stale") == "1";
    staleWay = keptWay(State::field(kept, "staleWay"));
    staleSince = std::atol(State::field(kept, "staleSince").c_str());
    state.offlineNoticeSent = State::field(kept, "offline") == "1";
    offlineSince = std::atol(State::field(kept, "offlineSince").c_str());
}

void Ssh::keepEpisodes(const WatchState& state)
{
    std::string record;
    auto add = [&](const char* name, long value) { record += std::string(record.empty() ? "" : " ") + name + "=" + std::to_string(value); };
    if (state.unreachableAlarmed) {
        add("unreachable", 1);
        add("unreachableWay", static_cast<long>(unreachableWay));
        add("unreachableSince", unreachableSince);
    }
    if (state.staleAlarmed) {
        add("stale", 1);
        add("staleWay", static_cast<long>(staleWay));
        add("staleSince", staleSince);
    }
    if (state.offlineNoticeSent) {
        add("offline", 1);
        add("offlineSince", offlineSince);
    }
    State::put(State::watchKey(url, mask), record);
}

void Ssh::fail(WatchState& state, const std::string& alarmText)
{
    if (state.failures == 0) unreachableSince = static_cast<long>(std::time(nullptr));
    if (afterFailure(state) == WatchDue::UnreachableAlarm) {
        unreachableWay = dispatchAlarm(alarmText);
        state.unreachableAlarmed = unreachableWay != Way::None;
    }
    keepEpisodes(state);
    showStatus(state, -1, static_cast<long>(std::time(nullptr)));
}

void Ssh::showStatus(const WatchState& state, int rc, long now)
{
    std::string line;
    if (rc >= 0) {
        lastAge = rc;
        lastChecked = now;
    }
    if (state.failures > 0)
        line = std::string(state.unreachableAlarmed ? "unreachable, alarmed" : "failing") + ", " +
               std::to_string(state.failures) + " failure(s) in a row since " + Status::timeText(unreachableSince);
    else
        line = state.staleAlarmed ? "stale, alarmed" : lastAge > delay ? "stale" : "fresh";
    if (lastChecked != 0)
        line += "; last result " + (lastAge == INT_MAX ? std::string("no file matches") : "age " + std::to_string(lastAge) + " s") +
                " at " + Status::timeText(lastChecked);
    if (state.offlineNoticeSent) line += "; internet unreachable, noticed";
    if (const long until = Silence::until(section)) line += "; silenced until " + clockText(until);
    Status::set("[" + section + "] " + cleanText(std::string(url) + mask, 80), line);
}

void Ssh::run()
{
    // Ages above maxAge are stale; a negative delay has no meaning for that
    // and counts as 0. The pause is at least a second, so that an empty or
    // mistyped delay does not check the logger in a tight loop.
    const int maxAge = delay < 0 ? 0 : delay;
    const unsigned pause = delay < 1 ? 1u : static_cast<unsigned>(delay);
    WatchState state;
    // Alarms already sent before a restart are not sent again.
    restoreEpisodes(state);

    for (;;) {
        SshSession session = newWatchSession(url);
        if (!session) {
            // Other watchers run: leave without the libraries' teardown under them.
            std::fflush(nullptr);
            _exit(255);
        }
        std::string error;
        std::string alarmText;  // of a failed attempt; empty once authenticated
        {
            Liveness::waiting();  // for the host's other handshakes, each bounded
            HostGate gate(url);
            Liveness::step(CONNECT_STEP_S);
            if (!connectVerified(session.get(), error)) {
                alarmText = connectionErrorText(error);
                // The text ends in its line feed.
                writeLine(stdout, alarmText.substr(0, alarmText.size() - 1), Priority::Warning);
            } else if (ssh_userauth_publickey_auto(session.get(), nullptr, nullptr) != SSH_AUTH_SUCCESS) {
                error = cleanText(ssh_get_error(session.get()));
                writeLine(stderr, "Authentication failed: " + error);
                alarmText = authenticationErrorText(error);
            }
            // Closed at once, not held through the pause; libssh leaves a
            // session whose connect failed unable to connect again anyway.
            if (!alarmText.empty()) session.reset();
        }
        if (!alarmText.empty()) {
            // After the host's handshake slot is free: an alarm may take a minute.
            fail(state, alarmText);
            const unsigned retry = jittered(RETRY_PAUSE_S, RETRY_JITTER_S);
            Liveness::step(static_cast<int>(retry) + STEP_SLACK_S);
            sleep(retry);
            continue;
        }

        for (bool fresh = true;; fresh = false) {
            Liveness::step(CHECK_STEP_S);
            const CheckOutcome outcome = check(session.get());
            const int rc = outcome.rc;
            // A session that lay idle may have been dropped by the logger or a
            // NAT on the way: a new one is asked at once, and only its answer counts.
            if (rc < 0 && outcome.sessionLost && !fresh) break;
            writeLine(stdout, "file: " + errorSubject + " rc = " + std::to_string(rc),
                      rc < 0 ? Priority::Warning : Priority::Info);
            if (rc < 0) {
                fail(state, checkErrorText(outcome.failure));
                Liveness::step(static_cast<int>(pause) + STEP_SLACK_S);
                sleep(pause);
                break;  // rebuild the session
            }
            const long now = static_cast<long>(std::time(nullptr));
            const bool wasUnreachable = state.unreachableAlarmed;
            const bool wasStale = state.staleAlarmed;
            const WatchDue due = afterResult(state, rc, maxAge);
            if (wasUnreachable)
                sendRecovery(unreachableWay, " Logger reachable again after " + lastedText(now - unreachableSince) + "\n");
            if (wasStale && !state.staleAlarmed)
                sendRecovery(staleWay, " Data is fresh again after " + lastedText(now - staleSince) + "\n");
            switch (due) {
                case WatchDue::StaleAlarm:
                    if (!wasStale && staleSince == 0) staleSince = now;
                    staleWay = dispatchAlarm(staleText(rc, maxAge));
                    state.staleAlarmed = staleWay != Way::None;
                    break;
                case WatchDue::InternetProbe: {
                    staleSince = 0;
                    nobodySaid = false;
                    const bool noticed = state.offlineNoticeSent;
                    Liveness::step(PROBE_STEP_S);
                    const bool online = isInternetConnected();
                    if (!online && !noticed)
                        writeLine(stderr, "[" + cleanText(section, 40) + "] Internet unreachable, data acquisition OK",
                                  Priority::Warning);
                    if (offlineNoticeDue(state, online) && !phoneNumber.empty() && !Silence::until(section)) {
                        state.offlineNoticeSent = sendOfflineNotice();
                        if (state.offlineNoticeSent) offlineSince = now;
                    } else if (noticed && online) {
                        writeLine(stderr, "[" + cleanText(section, 40) + "] Internet reachable again after " +
                                              lastedText(now - offlineSince),
                                  Priority::Notice);
                        offlineNoticeOver(phoneNumber);
                        sendRecovery(Way::Sms, " Internet reachable again after " + lastedText(now - offlineSince));
                    }
                    break;
                }
                default:
                    break;
            }
            keepEpisodes(state);
            showStatus(state, rc, now);
            Liveness::step(static_cast<int>(pause) + STEP_SLACK_S);
            sleep(pause);
        }
    }
}
