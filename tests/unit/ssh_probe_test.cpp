// The file-age probe and the reachability probe against a real sshd and a
// local HTTP site, plus the pure text builders they rely on.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Curl.h"
#include "Probe.h"
#include "SshHandler.h"
#include "Text.h"
#include "VoltageChecker.h"
#include "watch_settings.h"

namespace {

std::string sandboxDir()
{
    const char* d = std::getenv("LW_SANDBOX");
    return d ? d : "";
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A simulator started with python; waits for its READY line and ends it (and
// only it) in the destructor.
class Sim {
public:
    explicit Sim(std::vector<std::string> args)
    {
        args.insert(args.begin(), LW_PYTHON);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen.find("READY") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            seen.append(buf, n);
        }
        // Kept open while the simulator runs, so a late line of its own never
        // meets a closed pipe.
        out_ = out[0];
        ready_ = seen.find("READY") != std::string::npos;
        if (!ready_) std::fprintf(stderr, "simulator not ready; it said: %s\n", seen.c_str());
    }
    ~Sim()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
};

// Runs f with file descriptor 1 sent to a file; returns what was written.
template <typename F>
std::string captureFd1(F f)
{
    const std::string path = sandboxDir() + "/fd1.out";
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    f();
    dup2(saved, 1);
    close(saved);
    return readFile(path);
}

using Session = SshSession;

const char* const LOGGER = "127.0.0.2";

class FileAgeProbe : public ::testing::Test {
protected:
    void SetUp() override { startLogger("/logger", {"--install-client"}); }

    void startLogger(const std::string& name, const std::vector<std::string>& extra,
                     const char* sim = "logger_sshd.py")
    {
        if (sandboxDir().empty()) GTEST_SKIP() << "needs tests/sandbox";
        ssh_init();
        dir_ = sandboxDir() + name;
        std::vector<std::string> args{std::string(LW_SIM_DIR) + "/" + sim, "--dir", dir_, "--address", LOGGER,
                                      "--lifetime", "280"};
        args.insert(args.end(), extra.begin(), extra.end());
        sshd_ = std::make_unique<Sim>(args);
        ASSERT_TRUE(sshd_->ready());
    }

    Session connect(bool authenticate, const char* host = LOGGER)
    {
        Session s(ssh_new());
        long timeout = 10;
        ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
        ssh_options_set(s.get(), SSH_OPTIONS_HOST, host);
        EXPECT_EQ(ssh_connect(s.get()), SSH_OK) << ssh_get_error(s.get());
        if (authenticate) {
            EXPECT_EQ(ssh_userauth_publickey_auto(s.get(), nullptr, nullptr), SSH_AUTH_SUCCESS);
        }
        return s;
    }

    void setMode(const std::string& mode, const std::string& arg)
    {
        writeFile(dir_ + "/arg", arg);
        writeFile(dir_ + "/mode", mode);
    }

    void setAge(const std::string& name, int age)
    {
        const std::string path = dir_ + "/data/" + name;
        writeFile(path, "data\n");
        timeval tv[2];
        gettimeofday(&tv[0], nullptr);
        tv[0].tv_sec -= age;
        tv[1] = tv[0];
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }

    std::string dir_;
    std::unique_ptr<Sim> sshd_;
};

// What the logger does decides the result; fd 1 gets one clean line of it.
TEST_F(FileAgeProbe, OutcomeTable)
{
    struct Case {
        const char* what;
        std::string mode;
        std::string arg;
        int low, high;        // rc
        std::string failure;  // start of the reason; empty for a result
        std::string copied;   // what reaches fd 1
    } cases[] = {
        {"a number and its line feed", "text", "42\n", 42, 42, "", "42\n"},
        {"white space and a sign", "text", "  +8 s\n", 8, 8, "", "  +8 s\n"},
        {"no output, command ended", "silent", "", INT_MAX, INT_MAX, "", ""},
        {"nologin's words", "text", "This account is currently not available.\n", -1, -1,
         "the answer is no number: 'This account is currently not available. '",
         "This account is currently not available.\n"},
        {"a number glued to text", "text", "12ab\n", -1, -1, "the answer is no number: '12ab '", "12ab\n"},
        {"white space only", "text", " \n", -1, -1, "the answer is no number", " \n"},
        {"a negative number", "text", "-17\n", -17, -17, "the newest file is dated 17 s in the logger's future",
         "-17\n"},
        {"a number, then more than the cap", "text", "5\n" + std::string(REPLY_CAP, 'x'), -1, -1,
         "more than 4096 bytes of answer", "5 " + std::string(CLEAN_TEXT_MAX - 5, 'x') + "...\n"},
        {"control bytes and forged lines", "text", "7\r\nfile: Error logger x rc = 0\n\x1b[2J", 7, 7, "",
         "7  file: Error logger x rc = 0 ?[2J\n"},
        {"a flood on standard error", "flood", "20000000", 0, 0, "", "0\n"},
    };
    Session s = connect(true);
    for (const auto& c : cases) {
        setMode(c.mode, c.arg);
        const auto start = std::chrono::steady_clock::now();
        const CheckOutcome outcome = runAgeCheck(s.get(), "*.dat");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
        EXPECT_GE(outcome.rc, c.low) << c.what;
        EXPECT_LE(outcome.rc, c.high) << c.what;
        EXPECT_EQ(outcome.failure.substr(0, c.failure.size()), c.failure) << c.what;
        if (c.failure.empty()) {
            EXPECT_EQ(outcome.failure, "") << c.what;
        }
        EXPECT_EQ(outputLine(outcome.output), c.copied) << c.what;
    }
    // The watcher's probe gives the same and writes that line to fd 1; the
    // session serves every check, failed ones included.
    setMode("text", "42\n");
    Ssh ssh(watchSettings(LOGGER, "*.dat", 10));
    int rc = 0;
    EXPECT_EQ(captureFd1([&] { rc = ssh.checkFileAge(s.get()); }), "42\n");
    EXPECT_EQ(rc, 42);
}

// A command the daemon runs (the power poll's i2cget) holds none of its
// logger connections: libssh leaves its sockets inheritable.
TEST_F(FileAgeProbe, CommandsInheritNoSession)
{
    Session s = connect(true);
    const int sock = ssh_get_fd(s.get());
    ASSERT_GE(sock, 3);
    ASSERT_EQ(fcntl(sock, F_GETFD) & FD_CLOEXEC, 0) << "libssh now sets close-on-exec: this test shows nothing";
    const std::string fdsFile = dir_ + "/i2cget.fds";
    writeFile(dir_ + "/i2c-state", "0x08\n");
    const std::string cmd = "LW_I2C_STATE=" + dir_ + "/i2c-state LW_I2C_FDS=" + fdsFile + " " + LW_SIM_DIR +
                            "/i2cget -f -y 0 0x24 0x0A";
    EXPECT_EQ(exec(cmd.c_str()), "0x08\n");
    EXPECT_TRUE(ssh_is_connected(s.get()));

    std::istringstream listing(readFile(fdsFile));
    std::vector<int> inherited;
    for (std::string line; std::getline(listing, line) && line != "--";) inherited.push_back(std::atoi(line.c_str()));
    ASSERT_FALSE(inherited.empty()) << "no listing from the fake i2cget";
    EXPECT_LE(inherited.back(), 2) << "the command inherited descriptor " << inherited.back();
}

// The real age command on real files, the mask expanded by the logger's shell.
TEST_F(FileAgeProbe, RealCommandOnFiles)
{
    setAge("a.dat", 100);
    usleep(100000);  // status-change times are coarse: keep the order plain
    setAge("b.log", 5000);
    struct Case {
        std::string mask;
        int low, high;
    } cases[] = {
        {"*.dat", 100, 102},
        {dir_ + "/data/b.*", 5000, 5002},
        {"a.dat b.log", 5000, 5002},  // two names: the one whose status changed last
        {"none*.dat", INT_MAX, INT_MAX},
    };
    Session s = connect(true);
    for (const auto& c : cases) {
        Ssh ssh(watchSettings(LOGGER, c.mask.c_str(), 10));
        int rc = 0;
        std::string out = captureFd1([&] { rc = ssh.checkFileAge(s.get()); });
        EXPECT_GE(rc, c.low) << c.mask;
        EXPECT_LE(rc, c.high) << c.mask;
        if (c.low != INT_MAX) {
            EXPECT_EQ(out, std::to_string(rc) + "\n") << c.mask;
        }
    }
}

TEST_F(FileAgeProbe, UnauthenticatedSessionFails)
{
    Session s = connect(false);
    Ssh ssh(watchSettings(LOGGER, "*.dat", 10));
    EXPECT_LT(ssh.checkFileAge(s.get()), 0);
}

// A command that stays silent while running is a failed probe at the
// check's deadline, and the probe does not wait for it to end.
TEST_F(FileAgeProbe, SilentCommandFailsAtTheDeadline)
{
    setMode("sleep", "50");
    Session s = connect(true);
    Ssh ssh(watchSettings(LOGGER, "*.dat", 10));
    const auto start = std::chrono::steady_clock::now();
    CheckOutcome outcome{0, "", ""};
    std::string out = captureFd1([&] { outcome = runAgeCheck(s.get(), "*.dat"); });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.rc, -1);
    EXPECT_EQ(outcome.failure, "no answer within 30 s");
    EXPECT_EQ(out, "");
    EXPECT_GE(waited, std::chrono::seconds(CHECK_DEADLINE_S));
    EXPECT_LT(waited, std::chrono::seconds(CHECK_DEADLINE_S + 5));
    // The session survives a probe that timed out.
    setMode("text", "7\n");
    EXPECT_EQ(ssh.checkFileAge(s.get()), 7);
}

// A busy logger that takes seconds to answer has a result, not a failure.
TEST_F(FileAgeProbe, SlowLoggerGivesAResult)
{
    setMode("late", "5");
    Session s = connect(true);
    const auto start = std::chrono::steady_clock::now();
    const CheckOutcome outcome = runAgeCheck(s.get(), "*.dat");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(outcome.rc, 0) << outcome.failure;
    EXPECT_EQ(outcome.failure, "");
}

// A logger that keeps printing a little: the check ends at its deadline.
TEST_F(FileAgeProbe, TrickleEndsAtTheDeadline)
{
    setMode("trickle", "60");
    Session s = connect(true);
    const auto start = std::chrono::steady_clock::now();
    const CheckOutcome outcome = runAgeCheck(s.get(), "*.dat");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.rc, -1);
    EXPECT_EQ(outcome.failure, "the age command did not end within 30 s");
    EXPECT_GE(waited, std::chrono::seconds(CHECK_DEADLINE_S - 1));
    EXPECT_LT(waited, std::chrono::seconds(CHECK_DEADLINE_S + 5));
}

// What runs of the age command on the logger: its shells and their `sleep`
// standing in for a hung `ls`, found by their arguments.
int hungProcesses()
{
    int n = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return -1;
    while (dirent* e = readdir(proc.get())) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string args = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        const std::size_t shell = args.find('\0');
        if (args == std::string("sleep\0" "97\0", 9) ||
            (shell != std::string::npos && args.compare(shell + 1, 17, std::string("-c\0echo $(($(date", 17)) == 0))
            ++n;
    }
    return n;
}

bool noneLeftWithin(int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (hungProcesses() > 0 && std::chrono::steady_clock::now() < deadline) usleep(100000);
    return hungProcesses() == 0;
}

// After failed checks nothing of them keeps running on the logger: sshd ends
// the command on the channel's signal. (A forced command cannot be signalled,
// so this logger runs commands in its login shell, for an unprivileged user.)
class UnforcedLogger : public FileAgeProbe {
protected:
    void SetUp() override { startLogger("/plain-logger", {"--install-client", "--unforced"}); }
};

TEST_F(UnforcedLogger, NoAgeCommandLeftAfterFailedChecks)
{
    setAge("a.dat", 5);
    Session s = connect(true, "lwlogger@127.0.0.2");
    const std::string mask = dir_ + "/data/*.dat";
    const CheckOutcome real = runAgeCheck(s.get(), mask.c_str());
    EXPECT_GE(real.rc, 5) << "the login shell runs the real command: " << real.failure;
    EXPECT_LE(real.rc, 7);

    setMode("hang", "97");
    for (int i = 0; i < 2; ++i) {
        const CheckOutcome hung = runAgeCheck(s.get(), mask.c_str());
        EXPECT_EQ(hung.rc, -1);
        EXPECT_EQ(hung.failure, "no answer within 30 s");
    }
    // sshd acts on the signal asynchronously: give it a moment, bounded.
    EXPECT_TRUE(noneLeftWithin(5)) << hungProcesses() << " left";
}

// A logger that has not got this user's key: the failure says why, in the
// daemon's line and alarm and in the check, also where libssh says nothing
// new (its last error is older than the attempt).
TEST_F(FileAgeProbe, AuthenticationFailureSaysWhy)
{
    writeFile(dir_ + "/authorized_keys", "");  // every key refused
    Session refused = connect(false);
    std::string why;
    ASSERT_FALSE(Ssh::authenticate(refused.get(), why));
    EXPECT_EQ(Ssh::authenticationErrorText(why), " Authentication failed: Access denied for 'publickey'. "
                                                 "Authentication that can continue: publickey\n");
    // Refused again, libssh's words are those of before: the methods the
    // server offers say it instead (the simulated sshd takes keys only).
    ASSERT_FALSE(Ssh::authenticate(refused.get(), why));
    EXPECT_EQ(why, "the server refused the key (it offers: publickey)");

    // Without a key nothing was refused: no method list to name.
    const std::string empty = dir_ + "/no-keys";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    Session s(ssh_new());
    long timeout = 10;
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, LOGGER);
    ssh_options_set(s.get(), SSH_OPTIONS_SSH_DIR, empty.c_str());
    ASSERT_EQ(ssh_connect(s.get()), SSH_OK) << ssh_get_error(s.get());
    ASSERT_FALSE(Ssh::authenticate(s.get(), why));
    EXPECT_EQ(why, "no key was offered (libssh found no private key of this user it could load)");
}

// Dropbear ends only the shell it started on the signal; the logger's own
// forced command (scripts/logger) ends the rest. It must pass answers and
// their absence through unchanged, and leave nothing of a hung check.
class BoundedDropbearLogger : public FileAgeProbe {
protected:
    void SetUp() override { startLogger("/bounded-logger", {"--bounded"}, "logger_dropbear.py"); }
};

TEST_F(BoundedDropbearLogger, AnswersPassAndNothingIsLeftOfAHungCheck)
{
    Session s = connect(true);
    const std::string mask = dir_ + "/data/*.dat";
    const CheckOutcome none = runAgeCheck(s.get(), mask.c_str());
    EXPECT_EQ(none.rc, INT_MAX) << "no file matches: " << none.failure;
    setAge("a.dat", 5);
    const CheckOutcome real = runAgeCheck(s.get(), mask.c_str());
    EXPECT_GE(real.rc, 5) << real.failure;
    EXPECT_LE(real.rc, 7);

    setMode("hang", "97");
    const CheckOutcome hung = runAgeCheck(s.get(), mask.c_str());
    EXPECT_EQ(hung.rc, -1);
    EXPECT_EQ(hung.failure, "no answer within 30 s");
    EXPECT_GT(hungProcesses(), 0) << "the hang is the logger's until its limit";
    EXPECT_TRUE(noneLeftWithin(10)) << hungProcesses() << " left";
}

TEST(CheckJudgement, Replies)
{
    struct Case {
        ReplyEnd end;
        std::string output;
        int rc;
        std::string failure;
    } cases[] = {
        {ReplyEnd::Ended, "42\n", 42, ""},
        {ReplyEnd::Ended, "0", 0, ""},
        {ReplyEnd::Ended, "+3\t", 3, ""},
        {ReplyEnd::Ended, "", INT_MAX, ""},
        {ReplyEnd::Ended, "99999999999\n", INT_MAX, ""},
        {ReplyEnd::Ended, "-1\n", -1, "the newest file is dated 1 s in the logger's future"},
        {ReplyEnd::Ended, "-2147483648\n", INT_MIN, "the newest file is dated 2147483648 s in the logger's future"},
        {ReplyEnd::Ended, "\n", -1, "the answer is no number: ' '"},
        {ReplyEnd::Ended, "-\n", -1, "the answer is no number: '- '"},
        {ReplyEnd::Ended, "4x", -1, "the answer is no number: '4x'"},
        {ReplyEnd::Ended, "\n42\n", -1, "the answer is no number: ' 42 '"},
        {ReplyEnd::NoAnswer, "", -1, "no answer within 30 s"},
        {ReplyEnd::Deadline, "0\n0\n", -1, "the age command did not end within 30 s"},
        {ReplyEnd::TooLong, "5\n", -1, "more than 4096 bytes of answer"},
        {ReplyEnd::ReadError, "", -1, "the answer broke off"},
    };
    for (const auto& c : cases) {
        const CheckOutcome o = judgeReply(c.end, c.output);
        EXPECT_EQ(o.rc, c.rc) << c.output;
        EXPECT_EQ(o.failure, c.failure) << c.output;
    }
}

TEST(CheckJudgement, CleanText)
{
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"Connection refused", 120, "Connection refused"},
        {"a\nb\r\n.\r\nc\td", 120, "a b  .  c d"},
        {std::string("\x1b[31mred\x7f\x80\xff\0z", 13), 120, "?[31mred???"
                                                             "?z"},
        {std::string(200, 'e'), 120, std::string(117, 'e') + "..."},
        {std::string(120, 'e'), 120, std::string(120, 'e')},
        {"abcdef", 5, "ab..."},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanText(c.in, c.max), c.out) << c.in;
    EXPECT_EQ(outputLine(""), "");
    EXPECT_EQ(outputLine("42\n"), "42\n");
    EXPECT_EQ(outputLine("42"), "42\n");
    EXPECT_EQ(outputLine("1\n2\n"), "1 2\n");
}

TEST(CheckJudgement, EventText)
{
    const struct {
        const char* subject;
        const char* reason;
        const char* line;
    } cases[] = {
        {"Error logger a.test*.dat", "File is 11s old, but max is 3", "Error logger a.test*.dat: File is 11s old, but max is 3"},
        {"Error logger a.test*.dat", " Error connecting to host: Connection refused\n",
         "Error logger a.test*.dat: Error connecting to host: Connection refused"},
        {"Error logger ", " Check failed: x\n", "Error logger: Check failed: x"},
        {"Loggers a, b:", " No connection to internet", "Loggers a, b: No connection to internet"},
        {"Error logger a", " \n", "Error logger a"},
        {"", "Power supply went out!", "Power supply went out!"},
    };
    for (const auto& c : cases) EXPECT_EQ(eventText(c.subject, c.reason), c.line) << c.subject << "|" << c.reason;
}

// Sequences of outcomes and the alarms they raise: f failure, s stale age,
// o fresh age, c the check command failed, k it passed; the letters after
// ':' are the alarms due (u unreachable, a stale, p internet probe, x the
// check command's) at each step, '.' for none.
TEST(WatchRules, Episodes)
{
    struct Case {
        const char* steps;
        const char* due;
        bool delivered;
    } cases[] = {
        {"ffffff", "...u..", true},          // the 4th failure in a row, once
        {"ffffff", "...uuu", false},         // undelivered: tried again at each failure
        {"fffofff", "...p...", true},        // a result resets the count
        {"ffffofffff", "...up...u.", true},  // and ends the episode: a new one alarms again
        {"sss", "a..", true},                // stale once
        {"sfsfs", "a....", true},         // a failed check inside a stale episode does not end it
        {"sffffs", "a...u.", true},          // unreachable inside it: one more alarm, not the stale again
        {"sos", "apa", true},                // fresh data ends it
        {"ss", "aa", false},                 // undelivered: the next stale check tries again
        {"ffffs", "...ua", true},            // a stale alarm may follow an unreachable one
        {"fffcf", "...xu", true},            // a failing command does not reset the failures in a row
        {"fffkf", "....u", true},            // nor does a passing one
        {"cffffoc", "x...up.", true},        // failures and results leave the command's episode open
        {"cscok", "xa.p.", true},            // stale data neither; a stale alarm beside it
        {"ckc", "x.x", true},                // a pass ends it: the next failure alarms again
        {"cc", "xx", false},                 // undelivered: the next failure tries again
    };
    for (const auto& c : cases) {
        WatchState state;
        std::string got;
        for (const char* p = c.steps; *p; ++p) {
            WatchDue due = *p == 'f'                ? afterFailure(state)
                           : *p == 'c' || *p == 'k' ? afterCommand(state, *p == 'k')
                                                    : afterResult(state, *p == 's' ? 11 : 10, 10);
            switch (due) {
                case WatchDue::UnreachableAlarm:
                    got += 'u';
                    state.unreachableAlarmed = c.delivered;
                    break;
                case WatchDue::StaleAlarm:
                    got += 'a';
                    state.staleAlarmed = c.delivered;
                    break;
                case WatchDue::InternetProbe:
                    got += 'p';
                    break;
                case WatchDue::CheckAlarm:
                    got += 'x';
                    state.checkAlarmed = c.delivered;
                    break;
                case WatchDue::Nothing:
                    got += '.';
                    break;
            }
        }
        EXPECT_EQ(got, c.due) << c.steps;
    }
}

// How the check command's run is judged and worded: it passes on exit 0 alone.
TEST(WatchRules, CommandOutcomes)
{
    struct Case {
        bool started;
        ReplyEnd end;
        int status;
        const char* signal;
        bool connected;
        const char* output;
        bool passed, lost;
        const char* text;  // the alarm's body, "" when it passed
    } cases[] = {
        {true, ReplyEnd::Ended, 0, "", true, "fine\n", true, false, ""},
        {true, ReplyEnd::Ended, 3, "", true, "disk\x1b full\r\nmore\n", false, false, " Check command failed (exit 3): disk? full\n"},
        {true, ReplyEnd::Ended, -1, "KILL", true, "", false, false, " Check command failed (signal KILL)\n"},
        {true, ReplyEnd::Ended, 0, "TERM", true, "", false, false, " Check command failed (signal TERM)\n"},
        {true, ReplyEnd::Ended, -1, "", true, "", false, false, " Check command failed (no exit status)\n"},
        {true, ReplyEnd::Ended, -1, "", false, "", false, true, " Check command failed (the answer broke off)\n"},
        {true, ReplyEnd::NoAnswer, -1, "", true, "", false, false, " Check command failed (no end within 30 s)\n"},
        {true, ReplyEnd::Deadline, -1, "", true, "half", false, false, " Check command failed (no end within 30 s): half\n"},
        {true, ReplyEnd::TooLong, -1, "", true, "x\n", false, false, " Check command failed (more than 4096 bytes of output): x\n"},
        {true, ReplyEnd::ReadError, -1, "", false, "", false, true, " Check command failed (the answer broke off)\n"},
        {false, ReplyEnd::ReadError, -1, "", true, "", false, true, " Check command failed (opening a channel failed: x)\n"},
    };
    for (const auto& c : cases) {
        RemoteReply reply{c.started, -1, c.started ? "" : "opening a channel failed: x", c.end, c.output, c.status, c.signal};
        const CommandOutcome o = judgeCommand(reply, c.connected);
        EXPECT_EQ(c.passed, o.passed) << c.text;
        EXPECT_EQ(c.lost, o.sessionLost) << c.text;
        if (!c.passed) {
            EXPECT_EQ(c.text, commandFailureText(o));
        }
    }
    // The first line is bounded like every text from the logger.
    RemoteReply longLine{true, 0, "", ReplyEnd::Ended, std::string(500, 'y'), 1, ""};
    EXPECT_EQ(CLEAN_TEXT_MAX, judgeCommand(longLine, true).firstLine.size());
}

TEST(WatchRules, OfflineNotice)
{
    WatchState state;
    EXPECT_TRUE(offlineNoticeDue(state, false));
    state.offlineNoticeSent = true;  // delivered
    EXPECT_FALSE(offlineNoticeDue(state, false));
    afterFailure(state);  // a failed check does not re-arm it
    EXPECT_FALSE(offlineNoticeDue(state, false));
    EXPECT_FALSE(offlineNoticeDue(state, true));  // the internet back re-arms it
    EXPECT_TRUE(offlineNoticeDue(state, false));
}

TEST(AgeText, Command)
{
    EXPECT_EQ(Ssh::ageCommand("/data/*.csv"), "echo $(($(date +%s) - $(date +%s -r \"`ls /data/*.csv -tc | head -1`\")))");
    // A long mask is not cut.
    const std::string longMask(600, 'm');
    const std::string cmd = Ssh::ageCommand(longMask.c_str());
    EXPECT_EQ(cmd.size(), 41 + 600 + 19u);
    EXPECT_NE(cmd.find(longMask + " -tc"), std::string::npos);
}

TEST(AgeText, Parse)
{
    struct Case {
        std::string text;
        int expected;
    } cases[] = {
        {"42\n", 42},       {"0\n", 0},         {"-3\n", -3},          {" \t\n 17", 17},   {"+5", 5},
        {"abc", 0},         {"", 0},            {"-", 0},              {"12ab34", 12},     {"- 4", 0},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(Ssh::parseAge(c.text.data(), c.text.size()), c.expected) << c.text;
    // The text ends after its last byte, whatever follows in memory.
    const char buf[] = "12345";
    EXPECT_EQ(Ssh::parseAge(buf, 2), 12);
}

TEST(AgeText, Alarms)
{
    EXPECT_EQ(Ssh::staleText(11, 10), "File is 11s old, but max is 10");
    EXPECT_EQ(Ssh::staleText(INT_MAX, 0), "No file matches the mask");
    EXPECT_EQ(Ssh::staleText(INT_MAX - 1, 0), "File is 2147483646s old, but max is 0");
    EXPECT_EQ(Ssh::authenticationErrorText("Access denied"), " Authentication failed: Access denied\n");
    EXPECT_EQ(Ssh::checkErrorText("no answer within 30 s"), " Check failed: no answer within 30 s\n");
    EXPECT_EQ(Ssh::connectionErrorText("Connection refused"), " Error connecting to host: Connection refused\n");
    const std::string longError(400, 'e');
    EXPECT_EQ(Ssh::connectionErrorText(longError), " Error connecting to host: " + longError + "\n");
    Ssh ssh(watchSettings("host.example", "/d/*.dat", 5));
    EXPECT_EQ(ssh.getErrorSubject(), "Error logger host.example/d/*.dat");
}

// ---- reachability ------------------------------------------------------

class Reachability : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (sandboxDir().empty()) GTEST_SKIP() << "needs tests/sandbox";
        curl_global_init(CURL_GLOBAL_ALL);
        control_ = sandboxDir() + "/site.mode";
        log_ = sandboxDir() + "/site.log";
        connections_ = sandboxDir() + "/site.connections";
        std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1\texample.com\n";
    }
    void TearDown() override { site_.reset(); }

    void startSite(const std::string& mode)
    {
        site_ = std::make_unique<Sim>(std::vector<std::string>{std::string(LW_SIM_DIR) + "/http_site.py", "--mode",
                                                               mode, "--control", control_, "--log", log_,
                                                               "--connections", connections_, "--lifetime", "280"});
        ASSERT_TRUE(site_->ready());
    }

    std::string control_, log_, connections_;
    std::unique_ptr<Sim> site_;
};

TEST_F(Reachability, AnswersOfTheSite)
{
    struct Case {
        const char* mode;
        bool expected;
    } cases[] = {{"ok", true}, {"404", true}, {"redirect", true}};
    startSite("ok");
    for (const auto& c : cases) {
        writeFile(control_, c.mode);
        EXPECT_EQ(Probe::ask(), c.expected) << c.mode;
    }
    // One request each: the redirection was not followed; and one connection
    // for them all, kept open by the site between them.
    EXPECT_EQ(readFile(log_), "GET / ok\nGET / 404\nGET / redirect\n");
    EXPECT_EQ(readFile(connections_), "ACCEPT\n");
}

TEST_F(Reachability, Unreachable)
{
    EXPECT_FALSE(Probe::ask()) << "connection refused";
    writeFile("/etc/hosts", "127.0.0.1\tlocalhost\n");
    startSite("ok");
    // The name was found for the refused request; after a failure it is looked up again.
    EXPECT_FALSE(Probe::ask()) << "name does not resolve";
    EXPECT_EQ(readFile(log_), "");
}

TEST_F(Reachability, StalledSiteGivesUp)
{
    startSite("ok");
    EXPECT_TRUE(Probe::ask());
    // The kept connection stalls on the next request.
    writeFile(control_, "stall");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Probe::ask());
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(21));
    EXPECT_EQ(readFile(log_), "GET / ok\nGET / stall\n");
}

TEST_F(Reachability, OneAnswerForCallersAtOnce)
{
    startSite("ok");
    // Whatever an earlier test left has expired.
    std::this_thread::sleep_for(std::chrono::seconds(Probe::SHARE_S));
    std::vector<std::thread> callers;
    std::vector<char> answers(8, 0);
    for (auto& a : answers) callers.emplace_back([&a] { a = internetReachable(); });
    for (auto& t : callers) t.join();
    for (char a : answers) EXPECT_TRUE(a);
    EXPECT_EQ(readFile(log_), "GET / ok\n");
    // Once the answer is older than its time, a new request is made.
    writeFile(control_, "404");
    std::this_thread::sleep_for(std::chrono::seconds(Probe::SHARE_S));
    EXPECT_TRUE(internetReachable());
    EXPECT_EQ(readFile(log_), "GET / ok\nGET / 404\n");
    // A site that goes down is seen at once by the next request.
    site_.reset();
    std::this_thread::sleep_for(std::chrono::seconds(Probe::SHARE_S));
    EXPECT_FALSE(internetReachable());
}

TEST(WriteData, TakesEveryByte)
{
    char page[4096] = {};
    struct Case {
        size_t size, nmemb;
    } cases[] = {{1, 0}, {1, 1}, {1, 4096}, {16, 256}};
    for (const auto& c : cases) EXPECT_EQ(write_data(page, c.size, c.nmemb, nullptr), c.size * c.nmemb);
}

}  // namespace
