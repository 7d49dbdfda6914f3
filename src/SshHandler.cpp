#include "SshHandler.h"

#include <libssh/callbacks.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Deadline.h"
#include "Heap.h"
#include "HostGate.h"
#include "Liveness.h"
#include "Metrics.h"
#include "Notify.h"
#include "Plan.h"
#include "Probe.h"
#include "Silence.h"
#include "SmsHandler.h"
#include "State.h"
#include "Status.h"

namespace {

const unsigned RETRY_PAUSE_S = 5;
// Up to this much is added to each retry pause, at random.
const unsigned RETRY_JITTER_S = 2;

// Frees only: the paths that must close the channel first do so themselves.
struct ChannelDeleter {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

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

// Reads a command's reply through the channel's callbacks, so that one wait
// for the next packets does all of a read: standard output is kept up to the
// cap, standard error is dropped as it comes (a logger flooding it cannot
// grow the daemon, and no buffer is needed for it), and the exit status and
// signal are caught (libssh tells a signal only to a callback). Removed
// before the channel is freed, since an abandoned channel's last packets may
// still come after this is gone.
class ReplyReader {
public:
    ReplyReader(ssh_channel channel, std::string& out) : channel(channel), out(out)
    {
        ssh_callbacks_init(&callbacks);
        callbacks.userdata = this;
        callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                                             void* self) -> int {
            return static_cast<ReplyReader*>(self)->take(static_cast<const char*>(data), len, isStderr != 0);
        };
        callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
            static_cast<ReplyReader*>(self)->status = status;
        };
        callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int, const char*,
                                                    const char*, void* self) {
            static_cast<ReplyReader*>(self)->signal = cleanText(signal != nullptr ? signal : "", 20);
        };
        ssh_set_channel_callbacks(channel, &callbacks);
    }
    ~ReplyReader() { ssh_remove_channel_callbacks(channel, &callbacks); }
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    // Standard output up to the end of the command, the deadline or the cap.
    ReplyEnd read(Clock::time_point deadline)
    {
        // One deadline for the first word and the last: a busy logger may
        // take seconds to start its shell, and a failed check now counts.
        for (;;) {
            // Returns at the end of file, at the deadline, on a broken
            // session, or when bytes stay in libssh's buffer: only those
            // past the cap, which the callback leaves there.
            const int rc = ssh_channel_poll_timeout(channel, msUntil(deadline), 0);
            if (tooLong) return ReplyEnd::TooLong;
            if (rc == SSH_EOF) return ReplyEnd::Ended;
            if (rc < 0) return ReplyEnd::ReadError;
            if (!ssh_is_connected(ssh_channel_get_session(channel))) return ReplyEnd::ReadError;
            if (passed(deadline)) return out.empty() ? ReplyEnd::NoAnswer : ReplyEnd::Deadline;
        }
    }

    // After the end of the output: the exit status or signal, which the
    // server sends after it, awaited until the deadline at most.
    void await(Clock::time_point deadline)
    {
        if (status >= 0 || !signal.empty()) return;
        ssh_session session = ssh_channel_get_session(channel);
        // libssh waits for the status as long as the session's time-out.
        long wait = (msUntil(deadline) + 999) / 1000;
        if (wait < 1) wait = 1;
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &wait);
        const int got = ssh_channel_get_exit_status(channel);
        long usual = CONNECT_TIMEOUT_S;
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &usual);
        if (got >= 0 && status < 0) status = got;
    }

    int status = -1;
    std::string signal;

private:
    // The bytes taken: standard output up to the cap. Past it the check has
    // failed, and what stays in libssh's buffer ends the wait.
    int take(const char* data, uint32_t len, bool isStderr)
    {
        if (isStderr) return static_cast<int>(len);
        const std::size_t room = REPLY_CAP - out.size();
        if (len > room) tooLong = true;
        const std::size_t taken = len > room ? room : len;
        out.append(data, taken);
        return static_cast<int>(taken);
    }

    ssh_channel channel;
    std::string& out;
    bool tooLong = false;
    ssh_channel_callbacks_struct callbacks{};
};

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

WatchDue afterCommand(WatchState& state, bool passed)
{
    if (passed) {
        state.checkAlarmed = false;
        return WatchDue::Nothing;
    }
    return state.checkAlarmed ? WatchDue::Nothing : WatchDue::CheckAlarm;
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

// Only handshakeSoon uses these three.
// A session with the watcher's options (10 s time-out, the host, no log);
// null only when libssh cannot create one.
static SshSession newWatchSession(const char* url);
// The connection up to the end of the SSH handshake, then the server's key
// against the user's known hosts: a key that is not known to match counts as
// a failed connection, so that nothing is ever authenticated to an impostor.
// On failure `error` tells why (clean text).
static bool connectHandshake(ssh_session session, std::string& error);
static bool hostKeyKnown(ssh_session session, std::string& error);

static SshSession newWatchSession(const char* url)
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

static bool connectHandshake(ssh_session s, std::string& error)
{
    if (ssh_connect(s) == SSH_OK) return true;
    error = cleanText(ssh_get_error(s));
    return false;
}

unsigned dropPauseMs(int drops)
{
    unsigned base = DROP_PAUSE_MS, spread = DROP_JITTER_MS;
    for (int i = 1; i < drops && base + spread < DROP_PAUSE_CAP_MS; ++i) {
        base *= 2;
        spread *= 2;
    }
    const unsigned pause = jittered(base, spread);
    return pause < DROP_PAUSE_CAP_MS ? pause : DROP_PAUSE_CAP_MS;
}

namespace {

// Between a dropped connection and the next: short, and not all at once.
void dropPause(int drops) { std::this_thread::sleep_for(std::chrono::milliseconds(dropPauseMs(drops))); }

}  // namespace

bool droppedByServer(const std::string& error)
{
    // libssh says "Socket error: ..." only of a socket once connected (a
    // refused connect is its errno's words alone); a close without a word
    // reads "disconnected", and a write into the closed socket fails too.
    static const char* const dropped[] = {"Socket error: disconnected", "Socket error: Connection reset by peer",
                                          "Socket error: Broken pipe", "Writing packet: error on socket"};
    for (const char* d : dropped)
        if (error.compare(0, std::string(d).size(), d) == 0) return true;
    return false;
}

Handshake handshakeSoon(const char* url)
{
    const Clock::time_point retryUntil = Clock::now() + std::chrono::seconds(DROP_RETRY_WINDOW_S);
    Handshake h;
    for (int drops = 1;; ++drops) {
        h.session = newWatchSession(url);
        if (!h.session) {
            h.error = "no SSH session could be created";
            return h;
        }
        Liveness::waiting();  // for the host's other handshakes, each bounded
        h.gate = std::make_unique<HostGate>(url);
        Liveness::step(CONNECT_STEP_S);
        bool drop = false;
        if (!connectHandshake(h.session.get(), h.error)) {
            drop = droppedByServer(h.error);
            if (drop) h.gate->dropped();
        } else {
            h.gate->clean();
            h.connected = true;
            // Never a login to a server whose key is not known to match.
            h.keyKnown = hostKeyKnown(h.session.get(), h.error);
            if (!h.keyKnown) return h;
            h.loggedIn = Ssh::authenticate(h.session.get(), h.error);
            if (h.loggedIn) return h;
            // A drop in the middle of the login (dropbear's idle limit) is no
            // refusal; the handshake limit is for drops at the start.
            drop = droppedByServer(h.error);
        }
        if (!drop || passed(retryUntil)) return h;
        // libssh leaves a session whose connect failed unable to connect
        // again: a new one, and the slot free for others meanwhile.
        h.gate.reset();
        h.session.reset();
        h.connected = h.keyKnown = false;
        dropPause(drops);
    }
}

void againWhileDropped(const std::function<bool()>& attempt)
{
    const Clock::time_point retryUntil = Clock::now() + std::chrono::seconds(DROP_RETRY_WINDOW_S);
    for (int drops = 1; attempt() && !passed(retryUntil); ++drops) dropPause(drops);
}

static bool hostKeyKnown(ssh_session s, std::string& error)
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

RemoteReply runRemote(ssh_session session, const std::string& command, const char* name, bool waitExit)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(CHECK_DEADLINE_S);
    Channel channel(ssh_channel_new(session));
    if (!channel) return {false, -1, describe("no channel", session), ReplyEnd::ReadError, "", -1, ""};
    int rc = ssh_channel_open_session(channel.get());
    if (rc != SSH_OK)
        return {false, rc < 0 ? rc : -1, describe("opening a channel failed", session), ReplyEnd::ReadError, "", -1, ""};

    RemoteReply reply{true, 0, "", ReplyEnd::Ended, "", -1, ""};
    // Declared after the channel: gone before it is freed.
    ReplyReader reader(channel.get(), reply.output);
    rc = ssh_channel_request_exec(channel.get(), command.c_str());
    if (rc != SSH_OK) {
        RemoteReply failed{false, rc < 0 ? rc : -1, describe((std::string("starting ") + name + " failed").c_str(), session),
                           ReplyEnd::ReadError, "", -1, ""};
        ssh_channel_close(channel.get());
        return failed;
    }

    reply.end = reader.read(deadline);
    if (reply.end == ReplyEnd::Ended && waitExit) reader.await(deadline);
    reply.exitStatus = reader.status;
    reply.exitSignal = reader.signal;
    if (reply.end == ReplyEnd::Ended) {
        // The command has ended: a close ends the channel (libssh sends an EOF before it).
        ssh_channel_close(channel.get());
    } else {
        abandon(channel.get());
    }
    return reply;
}

CheckOutcome runAgeCheck(ssh_session session, const char* mask) { return runAgeCommand(session, Ssh::ageCommand(mask)); }

CheckOutcome runAgeCommand(ssh_session session, const std::string& ageCommand)
{
    const RemoteReply reply = runRemote(session, ageCommand);
    if (!reply.started) return {reply.rc, reply.failure, "", true};
    CheckOutcome outcome = judgeReply(reply.end, reply.output);
    outcome.sessionLost = reply.end == ReplyEnd::ReadError;
    return outcome;
}

CommandOutcome judgeCommand(const RemoteReply& reply, bool connected)
{
    CommandOutcome out;
    const std::string first = reply.output.substr(0, reply.output.find('\n'));
    out.firstLine = cleanText(first.substr(0, first.find_last_not_of('\r') + 1));
    if (!reply.started) {
        out.sessionLost = true;
        out.failure = reply.failure;
        return out;
    }
    switch (reply.end) {
        case ReplyEnd::NoAnswer:
        case ReplyEnd::Deadline:
            out.failure = "no end within " + std::to_string(CHECK_DEADLINE_S) + " s";
            return out;
        case ReplyEnd::TooLong:
            out.failure = "more than " + std::to_string(REPLY_CAP) + " bytes of output";
            return out;
        case ReplyEnd::ReadError:
            out.sessionLost = true;
            out.failure = "the answer broke off";
            return out;
        case ReplyEnd::Ended:
            break;
    }
    if (!reply.exitSignal.empty()) {
        out.failure = "signal " + reply.exitSignal;
    } else if (reply.exitStatus == 0) {
        out.passed = true;
    } else if (reply.exitStatus > 0) {
        out.failure = "exit " + std::to_string(reply.exitStatus);
    } else if (!connected) {
        out.sessionLost = true;
        out.failure = "the answer broke off";
    } else {
        out.failure = "no exit status";
    }
    return out;
}

CommandOutcome runCommandCheck(ssh_session session, const std::string& command)
{
    const RemoteReply reply = runRemote(session, command, "the check command", true);
    return judgeCommand(reply, ssh_is_connected(session) != 0);
}

std::string commandFailureText(const CommandOutcome& outcome)
{
    return " Check command failed (" + outcome.failure + ")" + (outcome.firstLine.empty() ? "" : ": " + outcome.firstLine) +
           "\n";
}

std::string Ssh::listingCommand(const char* mask)
{
    // No redirection: a restricted shell (rbash) refuses them all. What ls
    // says about a mask that matches nothing comes on standard error.
    std::string cmd = "ls -d ";
    cmd += mask;
    cmd += " | wc -l; ls ";
    cmd += mask;
    cmd += " -tc | head -1";
    return cmd;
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

namespace {

// The methods the server offers after a failed attempt, as a reason.
std::string offeredMethods(ssh_session session)
{
    // libssh keeps the methods of the server's last refusal: asking costs no
    // attempt of its own (a "none" attempt would count against MaxAuthTries).
    const int methods = ssh_userauth_list(session, nullptr);
    static const struct {
        int bit;
        const char* name;
    } known[] = {{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                 {SSH_AUTH_METHOD_PASSWORD, "password"},
                 {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
                 {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
                 {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
                 {SSH_AUTH_METHOD_NONE, "none"}};
    std::string offered;
    for (const auto& m : known)
        if (methods & m.bit) offered += (offered.empty() ? "" : ", ") + std::string(m.name);
    // Nothing known: no key was offered, so the server never refused one.
    if (offered.empty()) return "no key was offered (libssh found no private key of this user it could load)";
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) return "the server refused the key (it offers: " + offered + ")";
    return "the server takes no key (it offers: " + offered + ")";
}

}  // namespace

bool Ssh::authenticate(ssh_session session, std::string& why)
{
    // libssh never clears its last error: words left from before (an option
    // the configuration set, say) are not this attempt's.
    const std::string before = ssh_get_error(session);
    if (ssh_userauth_publickey_auto(session, nullptr, nullptr) == SSH_AUTH_SUCCESS) return true;
    const std::string said = ssh_get_error(session);
    why = said != before ? cleanText(said) : "";
    if (why.empty()) why = offeredMethods(session);
    return false;
}

std::string Ssh::checkErrorText(const std::string& failure) { return " Check failed: " + failure + "\n"; }

int Ssh::checkFileAge(ssh_session session) { return check(session).rc; }

CheckOutcome Ssh::check(ssh_session session)
{
    CheckOutcome outcome = runAgeCommand(session, ageText);
    // The copy is for the log only: a log that cannot be written does not
    // make the logger look unreachable.
    const std::string line = outputLine(outcome.output);
    if (!line.empty()) writeLine(stdout, line.substr(0, line.size() - 1));
    return outcome;
}


bool Ssh::isInternetConnected() { return internetReachable(); }
Ssh::Ssh(const SectionSettings& s)
    : section(s.name),
      email(s.email),
      smtp(s.smtp),
      username(s.username),
      password(s.password),
      phoneNumber(s.phoneNumber),
      webhook(s.webhook),
      webhookText(lowered(trimmed(s.webhookFormat)) == "text"),
      errorSubject(std::string("Error logger ") + s.url + s.mask),
      url(s.url),
      mask(s.mask),
      delay(s.delay),
      checkCommand(s.checkCommand),
      ageText(ageCommand(s.mask))
{
}

void Ssh::runWrapper(Ssh* ssh)
{
    pthread_setname_np(pthread_self(), "watcher");
    Liveness::enroll("watcher of " + cleanText(std::string(ssh->url) + ssh->mask), CONNECT_STEP_S);
    ssh->run();
    Liveness::leave();
}

void Ssh::requestStop()
{
    stopping = true;
    sem_post(&stopWake.sem);
}

bool Ssh::stopRequested() { return stopping; }

bool Ssh::rest(unsigned seconds)
{
    if (stopping) return true;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(seconds);
    for (;;) {
        if (sem_clockwait(&stopWake.sem, CLOCK_MONOTONIC, &until) == 0) {
            sem_post(&stopWake.sem);  // left for any later wait: a stop is for good
            return true;
        }
        if (errno != EINTR) return stopping;
    }
}

namespace {

// The loggers of each number, for the offline notice per number (filled
// before the watchers start; a reload changes it while they run).
struct NumberLoggers {
    std::vector<std::string> loggers;   // url and mask of each, as the notice names them
    std::vector<std::string> sections;  // whose silences hold the notice
};
std::mutex numbersMutex;
// Caller holds numbersMutex.
std::map<std::string, NumberLoggers>& numberLoggers()
{
    static std::map<std::string, NumberLoggers> all;
    return all;
}
const char* const OFFLINE_REASON = " No connection to internet, but data acquisition is OK";

}  // namespace

bool Ssh::offlineNoticePerNumber = false;

void Ssh::setOfflineNoticePerNumber(bool on) { offlineNoticePerNumber = on; }

void Ssh::joinOfflineNotice()
{
    if (phoneNumber.empty()) return;
    std::lock_guard<std::mutex> lock(numbersMutex);
    NumberLoggers& n = numberLoggers()[phoneNumber];
    n.loggers.push_back(errorSubject.substr(std::string("Error logger ").size()));
    n.sections.push_back(section);
}

void Ssh::leaveOfflineNotice()
{
    if (phoneNumber.empty()) return;
    std::lock_guard<std::mutex> lock(numbersMutex);
    const auto it = numberLoggers().find(phoneNumber);
    if (it == numberLoggers().end()) return;
    NumberLoggers& n = it->second;
    for (std::size_t i = 0; i < n.sections.size(); ++i)
        if (n.sections[i] == section) {
            n.loggers.erase(n.loggers.begin() + static_cast<long>(i));
            n.sections.erase(n.sections.begin() + static_cast<long>(i));
            break;
        }
    if (n.sections.empty()) numberLoggers().erase(it);
}

std::vector<EpisodeId> Ssh::episodes() const
{
    std::vector<EpisodeId> all = {episode(Kind::Unreachable), episode(Kind::Stale), episode(Kind::Offline)};
    if (!checkCommand.empty()) all.push_back(episode(Kind::CheckFailed));
    return all;
}

std::string Ssh::statusName() const { return "[" + section + "] " + cleanText(std::string(url) + mask, 80); }

EpisodeId Ssh::episode(Kind kind) const
{
    // One notice per number names the number as its owner: its loggers share it.
    if (kind == Kind::Offline && offlineNoticePerNumber && !phoneNumber.empty()) return {kind, "number " + phoneNumber, ""};
    return {kind, section, ""};
}

std::string Ssh::recoverySubject() const { return "Recovered logger " + std::string(url) + mask; }

std::string Ssh::noticeHead() const
{
    std::string loggers;
    std::lock_guard<std::mutex> lock(numbersMutex);
    const auto it = numberLoggers().find(phoneNumber);
    if (it != numberLoggers().end())
        for (const std::string& s : it->second.loggers) loggers += (loggers.empty() ? "" : ", ") + s;
    return "Loggers " + loggers + ":";
}

Outbox::Message Ssh::message(const std::string& subject, const std::string& text) const
{
    return {subject, text, sms_text(subject, text), "[" + cleanText(section, 40) + "] " + cleanText(eventText(subject, text), 160)};
}

void Ssh::enlist()
{
    Outbox::Audience alarm;
    alarm.style = Style::Section;
    alarm.people = {{email, {smtp, username, password}, phoneNumber, webhook, webhookText}};
    alarm.silencedBy = {section};
    alarm.voice = Outbox::Voice::Alarm;
    alarm.retryGap = delay < 1 ? 1 : delay;
    alarm.url = url;
    alarm.mask = mask;
    Outbox::enlist(episode(Kind::Unreachable), alarm);
    Outbox::enlist(episode(Kind::Stale), alarm);
    // Without a command its kept episode is claimed by nobody: dropped.
    if (!checkCommand.empty()) Outbox::enlist(episode(Kind::CheckFailed), alarm);
    enlistNotice();
    adoptOlderRecord(alarm.people.front(), phoneNumber.empty() ? Person{} : Person{"", {}, phoneNumber});
}

void Ssh::enlistNotice()
{
    Outbox::Audience notice;
    notice.style = Style::SmsOnly;
    if (!phoneNumber.empty()) notice.people = {{"", {}, phoneNumber}};
    notice.silencedBy = {section};
    notice.retryGap = delay < 1 ? 1 : delay;
    if (episode(Kind::Offline).owner != section) {
        std::lock_guard<std::mutex> lock(numbersMutex);
        notice.silencedBy = numberLoggers()[phoneNumber].sections;
    }
    Outbox::enlist(episode(Kind::Offline), notice);
}

void Ssh::adoptOlderRecord(const Person& person, const Person& noticed)
{
    // The state file's older form kept one record per url and mask, the
    // way each alarm went and since when; every section of them takes it.
    const std::string kept = State::get(State::watchKey(url, mask));
    if (kept.empty()) return;
    auto take = [&](Kind kind, const char* flag, const char* way, const char* since, const Person& p) {
        if (State::field(kept, flag) != "1") return;
        Episode e;
        e.id = episode(kind);
        e.since = keptTime(State::field(kept, since), static_cast<long>(std::time(nullptr)));
        const Way w = way != nullptr ? keptWay(State::field(kept, way)) : Way::Sms;
        if (w != Way::None) e.reached[personKey(p)] = wayBit(w);
        e.alarmDue = w == Way::None;
        Outbox::adopt(e);
    };
    take(Kind::Unreachable, "unreachable", "unreachableWay", "unreachableSince", person);
    take(Kind::Stale, "stale", "staleWay", "staleSince", person);
    take(Kind::Offline, "offline", nullptr, "offlineSince", noticed);
}

void Ssh::fail(WatchState& state, const std::string& alarmText)
{
    const long now = static_cast<long>(std::time(nullptr));
    if (state.failures == 0) failingSince = now;
    Episode kept;
    const bool open = Outbox::find(episode(Kind::Unreachable), kept);
    state.unreachableAlarmed = open && !kept.reached.empty();
    if (afterFailure(state) == WatchDue::UnreachableAlarm)
        Outbox::raise(episode(Kind::Unreachable), open ? kept.since : failingSince,
                      message(errorSubject, alarmText));
    showStatus(state, -1, now);
}

void Ssh::result(WatchState& state, int rc, int maxAge)
{
    const long now = static_cast<long>(std::time(nullptr));
    Episode unreachable, stale;
    const bool wasUnreachable = Outbox::find(episode(Kind::Unreachable), unreachable);
    bool wasStale = Outbox::find(episode(Kind::Stale), stale);
    // Data written while nothing watched: the kept stale episode was another
    // fault, over; the one seen now is new.
    if (wasStale && firstResult && rc != INT_MAX && now - rc > stale.since) {
        Outbox::forget(episode(Kind::Stale));
        wasStale = false;
    }
    firstResult = false;
    state.unreachableAlarmed = wasUnreachable;
    state.staleAlarmed = wasStale && !stale.reached.empty();
    const WatchDue due = afterResult(state, rc, maxAge);
    if (wasUnreachable)
        Outbox::end(episode(Kind::Unreachable),
                    message(recoverySubject(), " Logger reachable again after " + lastedText(now - unreachable.since) + "\n"));
    if (wasStale && rc <= maxAge)
        Outbox::end(episode(Kind::Stale),
                    message(recoverySubject(), " Data is fresh again after " + lastedText(now - stale.since) + "\n"));
    if (due == WatchDue::StaleAlarm) Outbox::raise(episode(Kind::Stale), wasStale ? stale.since : now, message(errorSubject, staleText(rc, maxAge)));
    if (due == WatchDue::InternetProbe) internet(state, now);
    showStatus(state, rc, now);
}

void Ssh::commandResult(WatchState& state, const CommandOutcome& outcome)
{
    const long now = static_cast<long>(std::time(nullptr));
    Episode failed;
    const bool open = Outbox::find(episode(Kind::CheckFailed), failed) && failed.open;
    state.checkAlarmed = open && !failed.reached.empty();
    const WatchDue due = afterCommand(state, outcome.passed);
    if (outcome.passed && open)
        Outbox::end(episode(Kind::CheckFailed),
                    message(recoverySubject(), " Check command passes again after " + lastedText(now - failed.since) + "\n"));
    if (due == WatchDue::CheckAlarm)
        Outbox::raise(episode(Kind::CheckFailed), open ? failed.since : now,
                      message(errorSubject, commandFailureText(outcome)));
    showStatus(state, -1, now);
}

void Ssh::internet(WatchState& state, long now)
{
    Episode offline;
    const bool open = Outbox::find(episode(Kind::Offline), offline);
    state.offlineNoticeSent = open && !offline.reached.empty();
    const bool noticed = state.offlineNoticeSent;
    Liveness::step(PROBE_STEP_S);
    const bool online = isInternetConnected();
    if (!online && !noticed)
        writeEvent(stderr, "[" + cleanText(section, 40) + "] Internet unreachable, data acquisition OK", Priority::Warning,
                   Journal::Event::Offline, section);
    // The journal's own story per logger: the notice may be its number's.
    if (!online && offlineSeen == 0) offlineSeen = open ? offline.since : now;
    const bool perNumber = episode(Kind::Offline).owner != section;
    const std::string head = perNumber ? noticeHead() : errorSubject;
    if (offlineNoticeDue(state, online)) {
        const std::string text = OFFLINE_REASON;
        Outbox::raise(episode(Kind::Offline), open ? offline.since : offlineSeen, message(head, text));
    }
    if (online && offlineSeen != 0) {
        writeEvent(stderr, "[" + cleanText(section, 40) + "] Internet reachable again after " +
                               lastedText(now - (open ? offline.since : offlineSeen)),
                   Priority::Notice, Journal::Event::Online, section);
        offlineSeen = 0;
    }
    if (online && open) {
        const std::string text = " Internet reachable again after " + lastedText(now - offline.since);
        const std::string subject = perNumber ? head : recoverySubject();
        Outbox::end(episode(Kind::Offline), message(subject, text));
    }
}

void Ssh::showMetrics(const WatchState& state, bool unreachable, bool stale, bool offline, bool commandFailing,
                      long silencedUntil) const
{
    const Metrics::Labels me{{"section", section}};
    Metrics::set("loggerwatch_section_reachable", me, state.failures > 0 ? 0 : 1);
    if (lastChecked != 0) {
        Metrics::set("loggerwatch_section_data_age_seconds", me,
                     lastAge == INT_MAX ? std::numeric_limits<double>::infinity() : lastAge);
        Metrics::set("loggerwatch_section_last_result_timestamp_seconds", me, static_cast<double>(lastChecked));
    }
    Metrics::set("loggerwatch_section_consecutive_failures", me, state.failures);
    const std::pair<Kind, bool> kinds[] = {{Kind::Unreachable, unreachable},
                                           {Kind::Stale, stale},
                                           {Kind::Offline, offline},
                                           {Kind::CheckFailed, commandFailing}};
    for (const auto& k : kinds)
        if (k.first != Kind::CheckFailed || !checkCommand.empty())
            Metrics::set("loggerwatch_episodes_open", {{"section", section}, {"kind", kindName(k.first)}}, k.second ? 1 : 0);
    Metrics::set("loggerwatch_silenced_until_timestamp_seconds", me, static_cast<double>(silencedUntil));
}

void Ssh::showStatus(const WatchState& state, int rc, long now)
{
    if (rc >= 0) {
        lastAge = rc;
        lastChecked = now;
    }
    Episode unreachable, stale, offline;
    // An episode over, with only its recovery still to say, is no state of the logger.
    const bool isUnreachable = Outbox::find(episode(Kind::Unreachable), unreachable) && unreachable.open;
    const bool isStale = Outbox::find(episode(Kind::Stale), stale) && stale.open;
    // Times of an episode are the outbox's, kept across restarts: its real start.
    std::string line;
    if (state.failures > 0) {
        const std::string word = isUnreachable ? Status::alarmWord(unreachable) : "";
        line = (word.empty() ? std::string("failing") : "unreachable, " + word) + ", " +
               std::to_string(state.failures) + " failure(s) in a row since " +
               Status::timeText(isUnreachable ? unreachable.since : failingSince);
    } else if (isStale) {
        const std::string word = Status::alarmWord(stale);
        line = "stale since " + Status::timeText(stale.since) + (word.empty() ? "" : ", " + word);
    } else {
        line = lastAge > delay ? "stale" : "fresh";
    }
    if (lastChecked != 0)
        line += "; last result " + (lastAge == INT_MAX ? std::string("no file matches") : "age " + std::to_string(lastAge) + " s") +
                " at " + Status::timeText(lastChecked);
    Episode failed;
    const bool commandFailing =
        !checkCommand.empty() && Outbox::find(episode(Kind::CheckFailed), failed) && failed.open;
    if (commandFailing) {
        const std::string word = Status::alarmWord(failed);
        line += "; check command failing since " + Status::timeText(failed.since) + (word.empty() ? "" : ", " + word);
    }
    const bool isOffline = Outbox::find(episode(Kind::Offline), offline);
    if (isOffline && !offline.reached.empty())
        line += "; internet unreachable since " + Status::timeText(offline.since) + ", noticed";
    const long until = Silence::until(section);
    if (until) line += "; silenced until " + Status::timeText(until);
    Status::set(statusName(), line);
    if (Metrics::on()) showMetrics(state, isUnreachable, isStale, isOffline && offline.open, commandFailing, until);
}

void Ssh::run()
{
    // Ages above maxAge are stale; a negative delay has no meaning for that
    // and counts as 0. The pause is at least a second, so that an empty or
    // mistyped delay does not check the logger in a tight loop.
    const int maxAge = delay < 0 ? 0 : delay;
    const unsigned pause = delay < 1 ? 1u : static_cast<unsigned>(delay);
    WatchState state;
    // An unreachable fault kept from before a restart has lasted all along:
    // its alarm, if it is still due, goes at the first failure.
    Episode kept;
    if (Outbox::find(episode(Kind::Unreachable), kept)) state.failures = 3;

    while (!stopRequested()) {
        SshSession session;
        std::string alarmText;  // of a failed attempt; empty once authenticated
        {
            Handshake h = handshakeSoon(url);
            if (!h.session) {
                // Other watchers run: leave without the libraries' teardown under them.
                std::fflush(nullptr);
                _exit(255);
            }
            if (!h.connected || !h.keyKnown) {
                alarmText = connectionErrorText(h.error);
                // The text starts with a blank and ends in its line feed.
                writeEvent(stdout, "[" + cleanText(section, 40) + "]" + alarmText.substr(0, alarmText.size() - 1),
                           Priority::Warning, Journal::Event::ConnectionError, section);
            } else if (!h.loggedIn) {
                writeEvent(stderr, "Authentication failed: " + h.error, Priority::Warning, Journal::Event::AuthFailed,
                           section);
                alarmText = authenticationErrorText(h.error);
            }
            // Closed at once, not held through the pause; libssh leaves a
            // session whose connect failed unable to connect again anyway.
            if (alarmText.empty()) session = std::move(h.session);
        }
        // The handshake is the deepest the watcher goes; its checks and rests
        // need a fraction of that stack, so the rest goes back.
        Heap::releaseUnusedStack();
        // Told to stop during the step: its outcome is no longer this watcher's to say.
        if (stopRequested()) return;
        if (!alarmText.empty()) {
            fail(state, alarmText);
            const unsigned retry = jittered(RETRY_PAUSE_S, RETRY_JITTER_S);
            Liveness::step(static_cast<int>(retry) + STEP_SLACK_S);
            if (rest(retry)) return;
            continue;
        }

        for (bool fresh = true;; fresh = false) {
            Liveness::step(CHECK_STEP_S);
            const CheckOutcome outcome = check(session.get());
            if (stopRequested()) return;
            const int rc = outcome.rc;
            // A session that lay idle may have been dropped by the logger or a
            // NAT on the way: a new one is asked at once, and only its answer counts.
            if (rc < 0 && outcome.sessionLost && !fresh) break;
            const std::string rcLine = "file: " + errorSubject + " rc = " + std::to_string(rc);
            // A result is routine (debug); a failure says why on the next line,
            // written with it so that no other watcher's line comes between.
            if (rc >= 0) {
                writeLine(stdout, rcLine, Priority::Debug);
            } else {
                const std::string why =
                    "[" + cleanText(section, 40) + "] Check failed: " + cleanText(outcome.failure, 2 * CLEAN_TEXT_MAX);
                writeLines(stdout, {{rcLine, Priority::Warning}, {why, Priority::Info, Journal::Event::CheckFailed, section}});
            }
            // The round's second check, on the same session while it lasts.
            const bool runCommand = !checkCommand.empty() && !outcome.sessionLost;
            CommandOutcome command;
            if (runCommand) {
                Liveness::step(CHECK_STEP_S);
                command = runCommandCheck(session.get(), checkCommand);
                if (stopRequested()) return;
                const std::string head = "[" + cleanText(section, 40) + "] ";
                // A failure in the alarm's words, without its blank and line feed.
                const std::string text = commandFailureText(command);
                if (command.passed)
                    writeLine(stdout, head + "check command passed", Priority::Debug);
                else
                    writeLine(stdout, head + text.substr(1, text.size() - 2), Priority::Warning);
            }
            // Each check's rules on its own outcome: neither resets the other's.
            if (rc < 0)
                fail(state, checkErrorText(outcome.failure));
            else
                result(state, rc, maxAge);
            // A session lost under the command is a failed connection like
            // any other: one per round, so not after a failed age check.
            if (runCommand && command.sessionLost) {
                if (rc >= 0) fail(state, checkErrorText(command.failure));
            } else if (runCommand) {
                commandResult(state, command);
            }
            Liveness::step(static_cast<int>(pause) + STEP_SLACK_S);
            if (rest(pause)) return;
            if (rc < 0 || (runCommand && command.sessionLost)) break;  // rebuild the session
        }
    }
}
