/*
 * Checks the SSH way to a logger: private keys, connection, host key, login, file mask, age of the
 * newest file and the section's own command. checkLoggerOnce takes the logger's steps in this
 * order over one session and returns early where the next step could not work. runCommand collects
 * a command's output, its errors and the way it ended; maskStep, judgeReply and commandStep make
 * verdicts of that. checkLogger repeats the whole pass when the session was cut under the age
 * command and keeps the last pass's results. checkKeys needs no connection and tells whether one
 * key at least is usable.
 */
#include "CheckSsh.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Deadline.h"
#include "HostGate.h"
#include "SshHandler.h"
#include "Text.h"

namespace {

// Lets a unique_ptr free the key on every way out of a function.
struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

// "ssh-ed25519 SHA256:..." for the server's key; empty when libssh cannot tell.
std::string hostKeyText(ssh_session session)
{
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) return "";
    // Takes ownership at once, so the early return below, when no hash can be made, does not leak
    // the key; the key's type alone is returned then.
    std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
    const char* typeName = ssh_key_type_to_char(ssh_key_type(key.get()));
    const std::string type = typeName ? typeName : "unknown";
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return type;
    char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    // The hash and the printed fingerprint are separate allocations of libssh, each with its own
    // function to free it.
    ssh_clean_pubkey_hash(&hash);
    std::string text = type;
    if (fingerprint) {
        text += " ";
        text += fingerprint;
        ssh_string_free_char(fingerprint);
    }
    return text;
}

// The known-hosts file the session checked, as the connection expanded it.
std::string knownHostsPath(ssh_session session)
{
    // libssh allocates the string and the caller must free it. When it gives none, the usual place
    // is named instead, which serves for the message alone.
    char* path = nullptr;
    if (ssh_options_get(session, SSH_OPTIONS_KNOWNHOSTS, &path) != SSH_OK || path == nullptr)
        return "~/.ssh/known_hosts";
    std::string text = cleanText(path, 200);
    ssh_string_free_char(path);
    return text;
}

// The entry libssh would add to the known hosts for the key the session saw
// ("host" or "[host]:port", key type, base64 key); empty when it cannot tell.
std::string knownHostsEntry(ssh_session session)
{
    char* entry = nullptr;
    if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK || entry == nullptr) return "";
    std::string line = entry;
    ssh_string_free_char(entry);
    // The exported entry may end in a newline; cut off, it fits into the one-line reason of the
    // step.
    line.erase(line.find_last_not_of("\r\n") + 1);
    return cleanText(line, 4096);
}


// A server that allows one session at a time (sshd's MaxSessions 1) still
// holds the channel just closed when the next open comes right after it:
// it lets go of it within a moment, so the open is asked once more.
constexpr auto REOPEN_PAUSE = std::chrono::milliseconds(1000);
// What the check keeps of a command's standard error: a line to show.
constexpr std::size_t ERROR_KEPT = 512;
const std::size_t CHUNK = 256;
// The longest a single read waits for output. The loop comes round at least this often while the
// logger is silent, to drain standard error and to notice a lost connection or the deadline.
const int READ_SLICE_MS = 100;

struct ChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

// A command run as the watcher runs its own, within the same deadline, with
// its standard error kept (its start) instead of dropped.
struct CommandRun {
    // While this is false, end and output say nothing about the command, and failure holds the
    // reason where one is known.
    bool started = false;
    std::string failure;  // why it did not start
    ReplyEnd end = ReplyEnd::ReadError;
    std::string output, error;
};

std::string sshError(const char* what, ssh_session session)
{
    return std::string(what) + ": " + cleanText(ssh_get_error(session));
}

CommandRun runCommand(ssh_session session, const std::string& command, const char* name)
{
    // The clock starts before the channel is opened, so the pause before a second try is taken
    // from the command's own time.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(CHECK_DEADLINE_S);
    CommandRun run;
    Channel channel;
    for (int attempt = 0; attempt < 2 && !channel; ++attempt) {
        if (attempt > 0) {
            // With the connection gone a second open is pointless; the failure text of the first
            // try is what the caller gets.
            if (!ssh_is_connected(session)) return run;
            std::this_thread::sleep_for(REOPEN_PAUSE);
        }
        // Owned by this round of the loop: a channel that did not open is freed at its end, and
        // one that opened is moved out to outlive it.
        Channel fresh(ssh_channel_new(session));
        if (!fresh) {
            run.failure = sshError("no channel", session);
            return run;
        }
        if (ssh_channel_open_session(fresh.get()) == SSH_OK)
            channel = std::move(fresh);
        else
            run.failure = sshError("opening a channel failed", session);
    }
    if (!channel) return run;
    if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
        run.failure = sshError((std::string("starting ") + name + " failed").c_str(), session);
        ssh_channel_close(channel.get());
        return run;
    }
    run.started = true;
    char chunk[CHUNK], errorChunk[CHUNK];
    for (;;) {
        const int left = msUntil(deadline);
        // The 0 selects standard output, the 1 further down standard error. The wait is the
        // smaller of the slice and the time left: with 5000 ms left it is 100 ms, with 40 ms left
        // it is 40 ms.
        const int n = ssh_channel_read_timeout(channel.get(), chunk, sizeof chunk, 0,
                                               left < READ_SLICE_MS ? left : READ_SLICE_MS);
        if (n < 0) {
            run.end = ReplyEnd::ReadError;
            break;
        }
        // Standard error drained each time round: a logger flooding it
        // costs no memory past what is kept.
        for (int piece = 0; piece < 64; ++piece) {
            const int e = ssh_channel_read_nonblocking(channel.get(), errorChunk, sizeof errorChunk, 1);
            if (e <= 0) break;
            // Past the limit the bytes are still read but dropped, so that the command is not held
            // up by a full window. With 500 bytes kept and 256 read, 12 are added and the rest is
            // let go.
            if (run.error.size() < ERROR_KEPT)
                run.error.append(errorChunk, std::min(static_cast<std::size_t>(e), ERROR_KEPT - run.error.size()));
        }
        if (n > 0) {
            // Tested before appending, so output stays within REPLY_CAP; what was collected up to
            // then is kept.
            if (run.output.size() + static_cast<std::size_t>(n) > REPLY_CAP) {
                run.end = ReplyEnd::TooLong;
                break;
            }
            run.output.append(chunk, static_cast<std::size_t>(n));
            // Reads again before asking for the end, because output may still be queued after the
            // logger has closed its side.
            continue;
        }
        if (ssh_channel_is_eof(channel.get())) {
            run.end = ReplyEnd::Ended;
            break;
        }
        if (!ssh_is_connected(session)) {
            run.end = ReplyEnd::ReadError;
            break;
        }
        if (passed(deadline)) {
            // Silence up to the deadline and an answer that began but did not finish are different
            // ends, and judgeReply is handed the difference.
            run.end = run.output.empty() ? ReplyEnd::NoAnswer : ReplyEnd::Deadline;
            break;
        }
    }
    // As the watcher: a command that did not end is told to.
    if (run.end != ReplyEnd::Ended) ssh_channel_request_send_signal(channel.get(), "KILL");
    ssh_channel_close(channel.get());
    return run;
}

// Whether a line of standard error is ls's own word for a name that matches nothing.
bool noSuchFile(const std::string& error)
{
    // Each line that is not blank must carry the words. One other message among them, such as a
    // refused permission, makes the answer false, and so does a text with no lines to judge.
    std::size_t start = 0;
    bool any = false;
    while (start < error.size()) {
        std::size_t end = error.find('\n', start);
        if (end == std::string::npos) end = error.size();
        const std::string line = error.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            if (line.find("No such file or directory") == std::string::npos) return false;
            any = true;
        }
        start = end + 1;
    }
    return any;
}

}  // namespace

// Reads the listing's answer as a count on the first line and the newest name after it: "3",
// newline, "new.log" gives 3 files, the newest new.log. It gives a pass or a warning and no
// failure, because whether the watcher would alarm is settled by the age command.
StepResult maskStep(const std::string& section, const std::string& mask, const std::string& output,
                    const std::string& error)
{
    const std::string shown = cleanText(mask);
    const std::string::size_type eol = output.find('\n');
    const std::string first = output.substr(0, eol);
    const std::string::size_type digits = first.find_first_not_of(" \t");
    // With a blank first line digits is npos and is handed on as it is, so that no search starts
    // from an invalid place.
    const std::string::size_type after = digits == std::string::npos ? digits : first.find_first_not_of("0123456789", digits);
    // Needs one digit at least and then nothing but blanks to the end of the line: " 3" with a
    // carriage return is a count, "3 files" is not.
    const bool number = digits != std::string::npos && after != digits &&
                        (after == std::string::npos || first.find_first_not_of(" \t\r", after) == std::string::npos);
    const std::string said = cleanText(error.substr(0, error.find_last_not_of("\r\n") + 1), 200);
    if (number) {
        const long count = std::strtol(first.c_str() + digits, nullptr, 10);
        std::string newest = eol == std::string::npos ? "" : output.substr(eol + 1);
        newest.erase(newest.find_last_not_of("\r\n") + 1);
        if (count > 0)
            return step(Verdict::Pass, section, "ssh.mask",
                        "the mask " + shown + " matches " + std::to_string(count) + " file(s) on the logger, the newest " +
                            cleanText(newest));
        // Only ls's own words (or none) say that the mask is at fault.
        if (error.find_first_not_of(" \t\r\n") == std::string::npos || noSuchFile(error))
            return step(Verdict::Warn, section, "ssh.mask", "the mask " + shown + " matches no file on the logger");
        return step(Verdict::Warn, section, "ssh.mask",
                    "the files the mask " + shown + " matches could not be listed, for a reason the check cannot "
                    "tell: the logger said '" + said + "'");
    }
    return step(Verdict::Warn, section, "ssh.mask",
                "the files the mask " + shown + " matches could not be listed, for a reason the check cannot tell: "
                "the listing answered '" + cleanText(output.substr(0, output.find_last_not_of("\r\n") + 1), 60) + "'" +
                    (said.empty() ? std::string() : " and said '" + said + "'"));
}

namespace {

// cut is written only where the age command fails, so the caller must set it to false first.
std::vector<StepResult> checkLoggerOnce(const std::string& name, const SectionSettings& s, bool keyUsable, bool& cut)
{
    std::vector<StepResult> out;
    const std::string host = cleanText(s.url);
    // As the watchers: a few handshakes at a time to one host, up to the login; a drop retried.
    Handshake handshake = handshakeSoon(s.url);
    SshSession session = std::move(handshake.session);
    if (!session) {
        out.push_back(step(Verdict::Fail, name, "ssh.connect", "no SSH session could be created"));
        return out;
    }
    std::string error = handshake.error;
    // Held through the login and let go by gate.reset() below; an early return lets go of it as
    // well, when the local is destroyed.
    auto gate = std::move(handshake.gate);
    if (!handshake.connected) {
        out.push_back(step(Verdict::Fail, name, "ssh.connect", "cannot connect to " + host + ": " + error));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.connect", "connected to " + host + ", SSH handshake done"));

    const std::string key = cleanText(hostKeyText(session.get()));
    if (!handshake.keyKnown) {
        // The very key compared above, never one fetched again: a relay
        // could show another to a second connection.
        std::string reason = error;
        if (!key.empty()) reason += " (" + key + ")";
        // Without an entry the reason stops at the fingerprint, since there is no line to offer.
        const std::string entry = knownHostsEntry(session.get());
        if (!entry.empty()) {
            const std::string file = knownHostsPath(session.get());
            reason += "; when that fingerprint is the logger's, ";
            // A changed key needs the old entry removed before the new one is added. The host for
            // ssh-keygen is what stands before the first blank of the entry: "[logger]:2222
            // ssh-ed25519 ..." gives "[logger]:2222", with the port where the entry has one.
            if (ssh_session_is_known_server(session.get()) == SSH_KNOWN_HOSTS_CHANGED)
                reason += "remove the old key with: ssh-keygen -f " + shellQuote(file) + " -R " +
                          shellQuote(entry.substr(0, entry.find(' '))) + ", then ";
            reason += "append this line to " + file + ": " + entry;
        }
        out.push_back(step(Verdict::Fail, name, "ssh.hostkey", reason));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.hostkey", "known host key (" + key + ")"));

    const std::string why = handshake.error;
    // The refusal is the same in both cases; keyUsable just chooses the hint, towards the logger's
    // authorized_keys or towards this user's own keys.
    if (!handshake.loggedIn) {
        out.push_back(step(Verdict::Fail, name, "ssh.auth",
                           "public-key authentication refused: " + why +
                               (keyUsable ? " (is this user's public key in the logger's authorized_keys?)"
                                          : " (this user has no usable private key: see ssh.key)")));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.auth", "public-key authentication accepted"));
    // Let go here and not at the return, so that the commands below, which may take up to their
    // deadline, do not keep other handshakes to this host waiting.
    gate.reset();

    // What the mask matches there, as the logger's own sh expands it.
    const CommandRun listing = runCommand(session.get(), Ssh::listingCommand(s.mask), "the listing");
    // A listing that fails is a warning, and the pass goes on: the age command is judged
    // separately.
    if (listing.started && listing.end == ReplyEnd::Ended)
        out.push_back(maskStep(name, s.mask, listing.output, listing.error));
    else
        out.push_back(step(Verdict::Warn, name, "ssh.mask",
                           "the files the mask " + cleanText(s.mask) + " matches could not be listed: " +
                               (listing.started ? judgeReply(listing.end, listing.output).failure : listing.failure)));

    // The age command and its verdict as the watcher judges them.
    const CommandRun age = runCommand(session.get(), Ssh::ageCommand(s.mask), "the age command");
    // rc carries three cases: below 0 a failure, INT_MAX no matching file, otherwise the age in
    // seconds. A command that did not start gets -1 and so takes the failure branch with its own
    // reason.
    const CheckOutcome outcome =
        age.started ? judgeReply(age.end, age.output) : CheckOutcome{-1, age.failure, "", true};
    const std::string command = cleanText(Ssh::ageCommand(s.mask), 200);
    // A negative delay counts as 0, so a file 1 s old is then already stale.
    const int maxAge = s.delay < 0 ? 0 : s.delay;
    if (outcome.rc < 0) {
        // Asked right after the failure, because a lost connection alone is worth a new pass. A
        // failure on a session that still stands is reported as it is.
        cut = !ssh_is_connected(session.get());  // the logger cut the session under the steps
        out.push_back(step(Verdict::Fail, name, "ssh.age", command + " failed: " + outcome.failure));
        out.push_back(step(Verdict::Fail, name, "ssh.verdict", "check failed: " + outcome.failure));
    } else if (outcome.rc == INT_MAX) {
        // The command itself worked, so its step passes; the missing file is the failure of the
        // verdict step.
        out.push_back(step(Verdict::Pass, name, "ssh.age", command + " printed nothing"));
        out.push_back(step(Verdict::Fail, name, "ssh.verdict",
                           "no file matches the mask " + cleanText(s.mask) + ": the watcher would alarm"));
    } else {
        out.push_back(step(Verdict::Pass, name, "ssh.age", command + " gave " + std::to_string(outcome.rc) + " s"));
        // The limit itself is still fresh: with a delay of 600, an age of 600 s passes and 601 s
        // fails.
        if (outcome.rc > maxAge)
            out.push_back(step(Verdict::Fail, name, "ssh.verdict",
                               "stale: " + Ssh::staleText(outcome.rc, maxAge) + ": the watcher would alarm"));
        else
            out.push_back(step(Verdict::Pass, name, "ssh.verdict",
                               "fresh: newest file " + std::to_string(outcome.rc) + " s old, max " +
                                   std::to_string(maxAge) + " s"));
    }
    // The section's own command, run as its watcher runs it, after the age check.
    if (!s.checkCommand.empty() && !outcome.sessionLost)
        out.push_back(commandStep(name, s.checkCommand, runCommandCheck(session.get(), s.checkCommand),
                                  age.started && age.end == ReplyEnd::Ended ? age.output : std::string()));
    return out;
}

}  // namespace

std::vector<StepResult> checkLogger(const std::string& name, const SectionSettings& s, bool keyUsable)
{
    // A session the logger cut under the steps (dropbear's idle limit) is made anew, as the watchers do.
    std::vector<StepResult> out;
    // The lambda's true asks for another pass, and againWhileDropped decides whether there is one.
    // Since out is assigned and not appended to, the steps of a pass that was cut do not show up
    // beside those of the next.
    againWhileDropped([&] {
        bool cut = false;
        out = checkLoggerOnce(name, s, keyUsable, cut);
        return cut;
    });
    return out;
}

// Judges failure first, then whether the answer is really this command's own. ageAnswer is empty
// when the age command did not run to its end, and then there is nothing to compare with.
StepResult commandStep(const std::string& section, const std::string& command, const CommandOutcome& run,
                       const std::string& ageAnswer)
{
    const std::string shown = cleanText(command, 200);
    const std::string said = run.firstLine.empty() ? " and printed nothing" : ", first line '" + run.firstLine + "'";
    if (!run.passed)
        return step(Verdict::Fail, section, "ssh.command",
                    shown + " failed (" + run.failure + ")" + said + ": the watcher would alarm");
    // A forced command answers every command alike: this one's answer is then the age command's.
    const std::string first = ageAnswer.substr(0, ageAnswer.find('\n'));
    // If the logger prints "42" for the age command and "42" again here, the two lines match and
    // the pass becomes a warning. A command that prints nothing is left out of the comparison, or
    // it would match an empty age answer and draw the warning though it exited 0.
    if (!run.firstLine.empty() && cleanText(first.substr(0, first.find_last_not_of('\r') + 1)) == run.firstLine)
        return step(Verdict::Warn, section, "ssh.command",
                    shown + " exited 0" + said + ", the age command's answer: the logger may run a forced command "
                    "instead of it (checkCommand needs an account without one)");
    return step(Verdict::Pass, section, "ssh.command", shown + " exited 0" + said);
}

std::vector<StepResult> checkKeys(const std::string& sshDir, bool& usable)
{
    std::vector<StepResult> out;
    // Set to true by the first key that can be read and parsed; a bad key beside it adds a failed
    // step but does not take that back.
    usable = false;
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        const std::string path = sshDir + "/" + name;
        const std::string shown = cleanText(path, 200);
        // Opened once just for errno, which tells a missing file from one this user may not read.
        // Missing is normal, since one of the three names is enough, and is passed over in
        // silence.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            out.push_back(step(Verdict::Fail, "", "ssh.key",
                               "private key " + shown + " cannot be read: " + std::strerror(errno)));
            continue;
        }
        close(fd);
        ssh_key raw = nullptr;
        // No passphrase and no callback to ask for one are given, so an encrypted key fails here
        // instead of waiting for input.
        if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK || raw == nullptr) {
            out.push_back(step(Verdict::Fail, "", "ssh.key",
                               "private key " + shown +
                                   " cannot be parsed: it is no private key libssh reads, or it needs a "
                                   "passphrase, which the daemon cannot give"));
            continue;
        }
        // The key was loaded to prove that it parses and to name its type; it is freed at the end
        // of each round.
        std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
        const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
        usable = true;
        out.push_back(step(Verdict::Pass, "", "ssh.key",
                           "private key " + shown + " (" + cleanText(type ? type : "unknown") + ")"));
    }
    // Empty only when none of the three files exists: a key that could not be read or parsed has
    // already left its own failed step.
    if (out.empty())
        out.push_back(step(Verdict::Fail, "", "ssh.key",
                           "no private key in " + cleanText(sshDir, 200) +
                               " (id_ed25519, id_ecdsa or id_rsa): no logger can be logged into"));
    return out;
}

