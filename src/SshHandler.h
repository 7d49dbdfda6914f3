// Watches one data logger over a persistent SSH session and raises its alarms.
#ifndef LOGGERWATCH_SSHHANDLER_H
#define LOGGERWATCH_SSHHANDLER_H

#include <libssh/libssh.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Episode.h"
#include "Limits.h"
#include "HostGate.h"
#include "Outbox.h"
#include "Settings.h"
#include "Text.h"

// What one check of the logger gave. rc is the age in seconds (INT_MAX when
// no file matches the mask) or negative when the check failed; failure then
// says why, in clean text.
struct CheckOutcome {
    int rc;
    std::string failure;
    std::string output;         // the command's standard output, at most the reply cap
    bool sessionLost = false;   // the session failed under the check (channel refused, connection gone)
};

// How the age command's reply ended on the channel.
enum class ReplyEnd {
    Ended,          // end of file within the deadline
    NoAnswer,       // nothing at all within the deadline, command still running
    Deadline,       // output began but the command did not end in time
    TooLong,        // more standard output than the cap
    ReadError,
};

// Largest standard output a check keeps; an age is a handful of bytes.
constexpr std::size_t REPLY_CAP = 4096;

// The failure counter and episode flags of one watcher; the rules below
// change them, the watch loop only applies what they decide.
struct WatchState {
    int failures = 0;                 // failed attempts, authentications and checks in a row
    bool unreachableAlarmed = false;  // until a check has a result
    bool staleAlarmed = false;        // until a check finds fresh data
    bool offlineNoticeSent = false;   // until a check finds the internet reachable
    bool checkAlarmed = false;        // until the check command passes
};

enum class WatchDue {
    Nothing,
    UnreachableAlarm,  // send the text of this failure
    StaleAlarm,
    InternetProbe,  // fresh data: ask whether the internet is reachable
    CheckAlarm,     // the check command failed: its alarm
};

// A failed connection attempt, authentication or check.
WatchDue afterFailure(WatchState& state);
// A check with a result (an age of 0 or more).
WatchDue afterResult(WatchState& state, int age, int maxAge);
// After an InternetProbe: true when the offline notice is to be sent now.
bool offlineNoticeDue(WatchState& state, bool online);
// A run of the check command that passed or not (a session lost under it is
// a failure above instead). The age check's count is its own: untouched.
WatchDue afterCommand(WatchState& state, bool passed);

// The line that stands for the command's output in the daemon's log: the
// output cleaned and cut, its own line feed kept; empty for no output.
std::string outputLine(const std::string& output);

// Judges the reply of the age command: an age when the command ended and
// its output begins with a number; INT_MAX for no output; otherwise a
// negative rc and the reason.
CheckOutcome judgeReply(ReplyEnd end, const std::string& output);

// Owns one SSH session: disconnects and frees it.
struct SshSessionDeleter {
    void operator()(ssh_session s) const
    {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
using SshSession = std::unique_ptr<ssh_session_struct, SshSessionDeleter>;

// True when libssh's words say the server reset or closed the connection
// after it was made (sshd past MaxStartups, dropbear past its limit of
// unauthenticated connections or its idle limit): the server is there and
// busy, so a new connection soon will do. A refused or timed-out TCP
// connect, a disconnect message or a key exchange that failed are not.
bool droppedByServer(const std::string& error);

// Retries of dropped connections start within this many seconds of the
// first attempt (a busy server lets one in within a second or two); the last
// attempt's exchanges have the rest of CONNECT_STEP_S. A server that drops
// every connection is then one failed attempt, within the usual alarm delay.
constexpr int DROP_RETRY_WINDOW_S = 30;
// Pause before the first new connection after a drop, in ms: at least the
// first, plus up to the second at random; each further drop in a row
// doubles both, up to DROP_PAUSE_CAP_MS, so that a server dropping everything
// sees a few connections, not a storm.
constexpr unsigned DROP_PAUSE_MS = 100;
constexpr unsigned DROP_JITTER_MS = 500;
constexpr unsigned DROP_PAUSE_CAP_MS = 5000;

// The pause before the new connection after `drops` drops in a row (1, 2, ...), in ms.
unsigned dropPauseMs(int drops);

// A session logged in to the logger (the watchers' and the check's one way
// there): the SSH handshake, the host key against the known hosts, the
// public-key login, holding one of the host's handshake slots. A connection
// the server drops before the login ended counts as no failure: a new one is
// made after a short random pause, in the back of the host's queue, as long
// as DROP_RETRY_WINDOW_S allows; a drop in the key exchange lowers the host's
// handshake limit. The flags say how far the last attempt came.
struct Handshake {
    SshSession session;              // null only when libssh cannot create one
    std::unique_ptr<HostGate> gate;  // the slot, held until the caller resets it
    bool connected = false;          // handshake done
    bool keyKnown = false;           // the server's key matched the known hosts
    bool loggedIn = false;           // the public-key login accepted
    std::string error;               // why not, clean text
};
Handshake handshakeSoon(const char* url);

// Runs attempt, and again after a short random pause while it returns true
// (the server cut the session under it) and DROP_RETRY_WINDOW_S allows.
void againWhileDropped(const std::function<bool()>& attempt);

// A command run on the session within the check's deadline: its standard
// output and how it ended; started false (rc, failure) when no channel or
// exec could be had. After a reply that did not end, the command is told to end.
// With waitExit, a command that ended is also asked how: its exit status,
// or the signal that ended it (neither when the server said nothing).
struct RemoteReply {
    bool started;
    int rc;
    std::string failure;
    ReplyEnd end;
    std::string output;
    int exitStatus = -1;
    std::string exitSignal;
};
RemoteReply runRemote(ssh_session session, const std::string& command, const char* name = "the age command",
                      bool waitExit = false);

// What one run of a section's check command gave.
struct CommandOutcome {
    bool passed = false;
    bool sessionLost = false;  // the session failed under it: a connection failure, not the command's
    std::string failure;       // why it did not pass: "exit 3", "signal KILL", "no end within 30 s", ...
    std::string firstLine;     // its first line of standard output, cleaned
};

// Judges a run of the check command: it passes on exit status 0 alone.
CommandOutcome judgeCommand(const RemoteReply& reply, bool connected);

// Runs the check command on the session within the check's deadline.
CommandOutcome runCommandCheck(ssh_session session, const std::string& command);

// The body of the alarm of a check command that did not pass.
std::string commandFailureText(const CommandOutcome& outcome);

// Runs the age command for mask on the session within the check's deadline.
// After a failed check the command is told to end (a signal on the channel).
CheckOutcome runAgeCheck(ssh_session session, const char* mask);
// The same with the age command's text made beforehand (Ssh::ageCommand).
CheckOutcome runAgeCommand(ssh_session session, const std::string& ageCommand);

class Ssh {
public:
    // The settings' url and mask must stay valid for the life of the watcher
    // (they point into the loaded configuration); the rest is copied.
    explicit Ssh(const SectionSettings& settings);

    Ssh(const Ssh&) = delete;
    Ssh& operator=(const Ssh&) = delete;

    // Thread entry: runs the watch of `ssh` until it is told to stop.
    static void runWrapper(Ssh* ssh);

    // Tells the watch to end: it ends at its next wait (a step under way
    // ends within its bound first), says nothing of that step's outcome and
    // closes its session. Any thread may call it.
    void requestStop();

    // One offline notice per number per outage, naming the number's loggers,
    // instead of one per logger (set before the first watcher is made).
    static void setOfflineNoticePerNumber(bool on);
    // Counts this watcher among its number's loggers (before it starts),
    // and no longer (a watcher a reload stops).
    void joinOfflineNotice();
    void leaveOfflineNotice();
    // Names the section's people for its episodes to the outbox and takes
    // over a record of the state file's older form (after every
    // joinOfflineNotice, before the senders start).
    void enlist();
    // Names the people of its offline notice again, once a reload changed
    // the loggers of its number.
    void enlistNotice();

    // Its episodes (the offline notice's may be its number's, shared).
    std::vector<EpisodeId> episodes() const;
    // Its name in the status file.
    std::string statusName() const;

    // The watch loop; returns once told to stop. Ends the process (status
    // 255) when no SSH session can be created.
    void run();

    // Age in seconds of the newest file matching the mask on the logger
    // (INT_MAX when the command ended without printing: no file matches); a
    // negative number when the check failed. The output, cleaned and cut,
    // goes to standard output.
    int checkFileAge(ssh_session session);

    // True when an HTTP request to the probe site completed within its time
    // limit, whatever the status code (the daemon's shared answer).
    bool isInternetConnected();

    const std::string& getErrorSubject() const { return errorSubject; }

    // The remote command that prints the age of the newest file matching mask;
    // the mask goes in unquoted so that the logger's shell expands it.
    static std::string ageCommand(const char* mask);

    // The command that prints how many files the mask matches, then the
    // newest of them as the age command finds it (for the site check); with
    // no redirection, so that a restricted shell runs it too.
    static std::string listingCommand(const char* mask);

    // The number at the start of the text [data, data + len), read as atoi
    // does (white space, sign, digits); 0 without digits, clamped to int.
    static int parseAge(const char* data, std::size_t len);

    // The body of a stale-data alarm (its own words when no file matches).
    static std::string staleText(int age, int maxAge);

    // The line printed, and the body sent, for a failed connection attempt.
    static std::string connectionErrorText(const std::string& description);
    // The body sent for a failed authentication.
    static std::string authenticationErrorText(const std::string& description);
    // Public-key authentication on a connected session, as
    // ssh_userauth_publickey_auto tries it; on failure `why` gets the reason,
    // clean: libssh's words from this attempt when it has any, otherwise
    // the methods the server offers.
    static bool authenticate(ssh_session session, std::string& why);
    // The body sent for a failed check.
    static std::string checkErrorText(const std::string& failure);

private:
    // checkFileAge with the reason of a failure.
    CheckOutcome check(ssh_session session);
    // The section's episode of kind.
    EpisodeId episode(Kind kind) const;
    std::string recoverySubject() const;
    // "Loggers a, b:", the start of a notice per number.
    std::string noticeHead() const;
    Outbox::Message message(const std::string& subject, const std::string& text) const;
    void adoptOlderRecord(const Person& person, const Person& noticed);
    // A failed connection attempt, authentication or check; a check's result.
    void fail(WatchState& state, const std::string& alarmText);
    void result(WatchState& state, int rc, int maxAge);
    // The check command's run that had an end of its own.
    void commandResult(WatchState& state, const CommandOutcome& outcome);
    // Fresh data: the internet's episode.
    void internet(WatchState& state, long now);
    // Its line in the status file: the episode, the last result (rc >= 0 is a new one).
    void showStatus(const WatchState& state, int rc, long now);
    // Its values in the metrics file, from the same state.
    void showMetrics(const WatchState& state, bool unreachable, bool stale, bool offline, bool commandFailing,
                     long silencedUntil) const;
    // Waits seconds unless told to stop; true when told.
    bool rest(unsigned seconds);
    bool stopRequested();
    // A stop wakes a resting watch through a semaphore, not a condition
    // variable: glibc leaves a condition variable's mutex marked contended
    // after a timed wait, so every rest would end in one more futex call.
    struct StopWake {
        StopWake() { sem_init(&sem, 0, 0); }
        ~StopWake() { sem_destroy(&sem); }
        StopWake(const StopWake&) = delete;
        StopWake& operator=(const StopWake&) = delete;
        sem_t sem;
    } stopWake;
    std::atomic<bool> stopping{false};

    int lastAge = 0;
    long lastChecked = 0;
    long failingSince = 0;
    bool firstResult = true;
    long offlineSeen = 0;  // since when this watcher found the internet down (for its journal line)

    static bool offlineNoticePerNumber;
    std::string section;
    std::string email;
    std::string smtp;
    std::string username;
    std::string password;
    std::string phoneNumber;
    std::string webhook;       // usable, or empty
    bool webhookText = false;  // webhookFormat = text
    std::string errorSubject;
    const char* url;
    const char* mask;
    int delay;
    std::string checkCommand;
    std::string ageText;  // ageCommand(mask), made once: it is the same at every check
};


#endif
