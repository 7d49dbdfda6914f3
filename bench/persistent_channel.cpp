// The tool that measured a persistent channel per session against the
// daemon's channel per check (docs/performance.md, "A persistent channel,
// measured"; the decision is in docs/architecture.md, "Why a channel per
// check"). It is a prototype outside the daemon, and stays one: the daemon
// opens a channel per check.
//
//   persistent_channel exec|shell HOST MASK N [HANG_AT HANG_S [DEADLINE_S]]
//
// It logs in once, as a watcher does (handshakeSoon), then runs N checks:
//   exec   the daemon's own check (runAgeCommand): a new channel, exec of the
//          age command, read to the end, close
//   shell  one channel whose command is `sh` (a shell reading its standard
//          input), opened once; per check the age command's line and
//          `echo __END__` are written and standard output is read up to the
//          marker. A check that passes its deadline leaves the shell busy
//          with an answer that would be read as the next check's, so the
//          whole channel is abandoned (signal KILL, close) and a new one
//          with a new shell is opened at the next check.
// With HANG_AT, check number HANG_AT (from 1) runs `sleep HANG_S;` before the
// age command (storage that hangs); DEADLINE_S is the check's deadline
// (default the daemon's 30 s). Environment LW_SHELL_REQUEST=1 makes the shell
// mode ask for a shell (the "shell" request) instead of exec'ing `sh`.
//
// Prints one line of key=value: CPU (user + sys, getrusage) and wall per
// check, failures, channels opened, and the last age read.
//
// Built by bench/persistent_channel.sh against a build's lw_core.
#include <libssh/libssh.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Deadline.h"
#include "Limits.h"
#include "SshHandler.h"

namespace {

const char MARKER[] = "__END__\n";
const int READ_SLICE_MS = 100;  // as the daemon's reads, so standard error is drained between slices

double cpuMs()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct ChannelDeleter {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

void drainStderr(ssh_channel channel)
{
    char sink[16 * 1024];
    for (int i = 0; i < 1024; ++i)
        if (ssh_channel_read_nonblocking(channel, sink, sizeof sink, 1) <= 0) return;
}

// One shell on one channel, kept across checks until a check fails under it.
class ShellChannel {
public:
    explicit ShellChannel(ssh_session session) : session(session) {}
    ~ShellChannel() { drop(); }

    // The age (or a negative value) of one check; a failed check drops the shell.
    int check(const std::string& ageCommand, int deadlineS)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(deadlineS);
        if (!channel && !open()) return -1;
        const std::string line = ageCommand + "\necho __END__\n";
        if (ssh_channel_write(channel.get(), line.data(), static_cast<uint32_t>(line.size())) !=
            static_cast<int>(line.size())) {
            drop();
            return -2;
        }
        std::string out;
        char chunk[256];
        for (;;) {
            const int left = msUntil(deadline);
            const int n = ssh_channel_read_timeout(channel.get(), chunk, sizeof chunk, 0,
                                                   left < READ_SLICE_MS ? left : READ_SLICE_MS);
            if (n < 0) {
                drop();
                return -3;
            }
            drainStderr(channel.get());
            if (n > 0) {
                out.append(chunk, static_cast<std::size_t>(n));
                if (out.size() > REPLY_CAP) {
                    drop();
                    return -4;
                }
                const std::size_t end = out.find(MARKER);
                if (end != std::string::npos) {
                    // Anything after the marker belongs to no check: the shell is out of step.
                    if (end + sizeof MARKER - 1 != out.size()) drop();
                    return judgeReply(ReplyEnd::Ended, out.substr(0, end)).rc;
                }
                continue;
            }
            // The shell ended (a forced command that does not run it, a time
            // limit on the logger): nothing more will come on this channel.
            if (ssh_channel_poll(channel.get(), 0) == SSH_EOF || ssh_channel_is_closed(channel.get())) {
                ++shellsEnded;
                drop();
                return -6;
            }
            if (passed(deadline)) {
                drop();
                return -7;
            }
        }
    }

    int opened = 0;
    int shellsEnded = 0;

private:
    bool open()
    {
        Channel c(ssh_channel_new(session));
        if (!c || ssh_channel_open_session(c.get()) != SSH_OK) return false;
        const char* request = std::getenv("LW_SHELL_REQUEST");
        const int rc = request != nullptr && std::strcmp(request, "1") == 0 ? ssh_channel_request_shell(c.get())
                                                                             : ssh_channel_request_exec(c.get(), "sh");
        if (rc != SSH_OK) {
            ssh_channel_close(c.get());
            return false;
        }
        ++opened;
        channel = std::move(c);
        return true;
    }

    // As the daemon abandons a failed check: the signal, then the close.
    void drop()
    {
        if (!channel) return;
        if (ssh_channel_is_open(channel.get())) {
            ssh_channel_request_send_signal(channel.get(), "KILL");
            ssh_channel_close(channel.get());
        }
        channel.reset();
    }

    ssh_session session;
    Channel channel;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s exec|shell HOST MASK N [HANG_AT HANG_S [DEADLINE_S]]\n", argv[0]);
        return 2;
    }
    const bool shell = std::strcmp(argv[1], "shell") == 0;
    if (!shell && std::strcmp(argv[1], "exec") != 0) return 2;
    const int n = std::atoi(argv[4]);
    const int hangAt = argc >= 7 ? std::atoi(argv[5]) : 0;
    const int hangS = argc >= 7 ? std::atoi(argv[6]) : 0;
    const int deadlineS = argc == 8 ? std::atoi(argv[7]) : CHECK_DEADLINE_S;

    ssh_init();
    // Logged in as a watcher logs in, so both modes start from the daemon's session.
    Handshake h = handshakeSoon(argv[2]);
    if (!h.loggedIn) {
        std::fprintf(stderr, "cannot open the session: %s\n", h.error.c_str());
        return 1;
    }
    h.gate.reset();
    const SshSession s = std::move(h.session);
    const std::string ageCommand = Ssh::ageCommand(argv[3]);
    ShellChannel channel(s.get());

    int failures = 0, lastAge = -1;
    std::string lastFailure;
    const double cpu0 = cpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= n; ++i) {
        const std::string command = i == hangAt ? "sleep " + std::to_string(hangS) + "; " + ageCommand : ageCommand;
        const auto t0 = std::chrono::steady_clock::now();
        int age;
        if (shell) {
            age = channel.check(command, deadlineS);
        } else {
            // The daemon's deadline is fixed; a shorter one is the shell mode's only.
            const CheckOutcome outcome = runAgeCommand(s.get(), command);
            age = outcome.rc;
            if (age < 0) lastFailure = outcome.failure;
        }
        if (age < 0) {
            ++failures;
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::fprintf(stderr, "check %d failed (%d%s%s) after %.0f ms\n", i, age, lastFailure.empty() ? "" : ": ",
                         lastFailure.c_str(), ms);
            lastFailure.clear();
        } else {
            lastAge = age;
        }
    }
    const double cpu = cpuMs() - cpu0;
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("mode=%s checks=%d failures=%d cpu_ms_per_check=%.4f wall_ms_per_check=%.3f channels=%d "
                "shells_ended=%d last_age=%d\n",
                argv[1], n, failures, cpu / n, wall / n, shell ? channel.opened : n, channel.shellsEnded, lastAge);
    return 0;
}
