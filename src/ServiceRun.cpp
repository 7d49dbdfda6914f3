/*
 * Repeats a unit's sandbox settings on a transient systemd service, runs a program in it and hands
 * back its output and exit status. effectiveUnit gathers the settings from two sources: parseShown
 * turns the output of systemctl show into assignments, and writtenProperties takes from systemctl
 * cat those that show gives in another form. The caller passes the resulting list to run, which
 * has command build the systemd-run line, polls the unit until it ends, and then collects the
 * output and clears up. Every external call goes through capture, which bounds the time it waits
 * for output. The name tables near the top decide which setting travels by which route, so a new
 * setting belongs in just one of them.
 */
#include "ServiceRun.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "Text.h"

// Handed to posix_spawnp in capture, so that systemctl and systemd-run get this process's
// environment, PATH included.
extern char** environ;

namespace ServiceRun {

namespace {

// An exclusion list: sandboxProperties lets through any [Service] key that is not named here, so a
// setting unknown to this table counts as part of the sandbox. The match is exact and
// case-sensitive. Type, RemainAfterExit, StandardOutput and StandardError have to stay in it,
// because command sets its own values for them and appends the carried properties after those.
const std::set<std::string>& notSandbox()
{
    static const std::set<std::string> keys = {
        "Type", "ExecCondition", "ExecStartPre", "ExecStart", "ExecStartPost", "ExecReload", "ExecStop",
        "ExecStopPost", "Restart", "RestartSec", "RestartPreventExitStatus", "RestartForceExitStatus",
        "SuccessExitStatus", "RemainAfterExit", "WatchdogSec", "WatchdogSignal", "NotifyAccess", "TimeoutSec",
        "TimeoutStartSec", "TimeoutStopSec", "TimeoutAbortSec", "RuntimeMaxSec", "PIDFile", "KillMode",
        "KillSignal", "FinalKillSignal", "SendSIGKILL", "SendSIGHUP", "StandardInput", "StandardOutput",
        "StandardError", "RuntimeDirectory", "RuntimeDirectoryMode", "RuntimeDirectoryPreserve"};
    return keys;
}

// A descriptor closed when its owner goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    // Not copyable: two owners of one number would close it twice, and the second close could hit
    // a descriptor opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0) close(fd_);
        // Marks the descriptor as gone, so the destructor does nothing after an early reset, as
        // with the write end in capture.
        fd_ = -1;
    }

private:
    int fd_;
};

// How long one systemctl or systemd-run call may take: far above what a
// small board needs, so only a wedged systemd reaches it.
constexpr int CALL_LIMIT_S = 60;

// Carried over as systemctl show gives them: the user, the file system's
// view, devices and the protections. The runtime directory stays out, as
// in sandboxProperties.
const std::vector<std::string>& carriedAsShown()
{
    static const std::vector<std::string> names = {
        "User", "Group", "DynamicUser", "SupplementaryGroups", "WorkingDirectory", "UMask", "NoNewPrivileges",
        "CapabilityBoundingSet", "AmbientCapabilities", "ProtectSystem", "ProtectHome", "StateDirectory",
        "StateDirectoryMode", "ReadWritePaths", "ReadOnlyPaths", "InaccessiblePaths", "ExecPaths", "NoExecPaths",
        "PrivateTmp", "PrivateDevices", "PrivateNetwork", "PrivateIPC", "PrivateMounts", "PrivateUsers", "RemoveIPC",
        "DevicePolicy", "DeviceAllow", "ProtectProc", "ProcSubset", "ProtectKernelTunables", "ProtectKernelModules",
        "ProtectKernelLogs", "ProtectControlGroups", "ProtectClock", "ProtectHostname", "RestrictRealtime",
        "RestrictSUIDSGID", "LockPersonality", "MemoryDenyWriteExecute"};
    return names;
}

// Shown as NAME (hard) and NAMESoft; given back as NAME=SOFT:HARD.
const std::vector<std::string>& limits()
{
    static const std::vector<std::string> names = {"LimitCORE",  "LimitNOFILE", "LimitNPROC", "LimitAS",
                                                   "LimitFSIZE", "LimitDATA",   "LimitSTACK", "LimitMEMLOCK"};
    return names;
}

// An empty value that means something other than systemd's default.
bool emptyMeansNone(const std::string& name) { return name == "CapabilityBoundingSet"; }

// Taken from the unit texts: show gives these resolved (every system call
// the filter lets through, errno numbers, namespaces as flags, the
// environment unquoted, bind mounts in its own form).
const std::set<std::string>& carriedAsWritten()
{
    static const std::set<std::string> names = {
        "Environment", "EnvironmentFile", "UnsetEnvironment", "PassEnvironment", "SystemCallFilter",
        "SystemCallErrorNumber", "SystemCallArchitectures", "SystemCallLog", "RestrictAddressFamilies",
        "RestrictNamespaces", "RestrictFileSystems", "BindPaths", "BindReadOnlyPaths", "TemporaryFileSystem",
        "IPAddressAllow", "IPAddressDeny"};
    return names;
}

// Runs argv (found on PATH, no shell), its standard output returned;
// status is its exit status (-1: it could not be run, did not exit, or was
// still running after limitSeconds, when it is killed).
std::string capture(const std::vector<std::string>& argv, int& status, int limitSeconds = CALL_LIMIT_S)
{
    // Stays -1 on every early return below; only a normal exit within the limit replaces it.
    // Callers can thus tell "no answer" (-1) from a command that ran and failed (above 0).
    status = -1;
    int raw[2];
    // Both ends are close-on-exec, so that the child keeps only the copy made on descriptor 1.
    // Another open write end in the child would be one more thing to hold back the end of input.
    if (pipe2(raw, O_CLOEXEC) != 0) return "";
    Fd readEnd(raw[0]), writeEnd(raw[1]);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return "";
    // dup2 leaves the copy open across exec; both pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    std::vector<char*> cargs;
    // The pointers refer to the strings in argv, which outlive the call; the cast only meets the
    // signature of posix_spawnp, which does not change them.
    for (const std::string& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno, hence strerror(err) below.
    const int err = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end before reading: while it is open, read never
    // reports end of input and each call would last until the deadline.
    writeEnd.reset();
    if (err != 0) {
        std::fprintf(stderr, "loggerwatch-check: cannot run %s: %s\n", cargs[0], std::strerror(err));
        return "";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    std::string out;
    bool late = false;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        struct pollfd p = {readEnd.get(), POLLIN, 0};
        // Waits at most a second per round, which also keeps the value within int; the deadline is
        // worked out anew each round. A time-out or an interrupted poll just goes round again.
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(readEnd.get(), buf, sizeof buf);
        // End of input: the child, and whatever inherited its output, has closed the pipe. This,
        // not the child's exit, is what ends the loop normally.
        if (n == 0) break;
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    if (late) {
        std::fprintf(stderr, "loggerwatch-check: %s did not end within %d s\n", cargs[0], limitSeconds);
        kill(pid, SIGKILL);
    }
    int rawStatus = 0;
    // Reaps the child in every case, also after the kill, so that no zombie stays behind; a signal
    // that interrupts the wait only repeats it.
    while (waitpid(pid, &rawStatus, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves status at -1, as does one that was late. The output read so
    // far is returned all the same.
    if (!late && WIFEXITED(rawStatus)) status = WEXITSTATUS(rawStatus);
    return out;
}

// Gives SubState, ExecMainCode and ExecMainStatus by name. The exit status of systemctl is not
// looked at: if it gives no answer the map is empty, SubState reads as an empty string, and the
// loop in run simply asks again until its deadline.
std::map<std::string, std::string> unitState(const std::string& unit)
{
    int status = 0;
    std::istringstream lines(capture({"systemctl", "show", "-p", "SubState", "-p", "ExecMainCode", "-p",
                                      "ExecMainStatus", unit},
                                     status));
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Copies the whole file in one piece; a file that cannot be opened adds nothing. The flush puts
// the text out before anything is written to the other stream.
void copyFile(const std::string& path, std::FILE* to)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

}  // namespace

const std::vector<std::string>& shownNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all = {"LoadState"};
        all.insert(all.end(), carriedAsShown().begin(), carriedAsShown().end());
        for (const std::string& l : limits()) {
            all.push_back(l);
            // The soft part has to be asked for by its own name. Without it parseShown would find
            // only the hard value and raise the soft limit to it.
            all.push_back(l + "Soft");
        }
        return all;
    }();
    return names;
}

Unit parseShown(const std::string& showText)
{
    // Keeps every value of a name in the order shown, since DeviceAllow may come on several lines;
    // for the other names only the last one counts.
    std::map<std::string, std::vector<std::string>> values;
    std::istringstream lines(showText);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Splits at the first '=', so a value may contain more of them.
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    auto last = [&](const std::string& name) {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second.back();
    };
    Unit unit;
    unit.loadState = last("LoadState");
    for (const std::string& name : carriedAsShown()) {
        const auto it = values.find(name);
        if (it == values.end()) continue;
        // Only the device list is shown a line per entry; else one value.
        const std::vector<std::string> shown =
            name == "DeviceAllow" ? it->second : std::vector<std::string>{it->second.back()};
        for (std::string value : shown) {
            // Leaving out an unset value lets the transient service take systemd's default. An
            // empty CapabilityBoundingSet is kept, because dropping it would give the check
            // capabilities that the daemon lacks.
            if (value.empty() && !emptyMeansNone(name)) continue;
            // Shown "!" for a directory that may be missing; written "-".
            if (name == "WorkingDirectory" && value[0] == '!') value[0] = '-';
            unit.properties.push_back(name + "=" + value);
        }
    }
    for (const std::string& name : limits()) {
        const std::string hard = last(name), soft = last(name + "Soft");
        // A hard value of 4096 with a soft one of 1024 becomes LimitNOFILE=1024:4096; if both are
        // 4096, or no soft one is shown, it is LimitNOFILE=4096. A limit that was not shown is
        // skipped.
        if (hard.empty()) continue;
        unit.properties.push_back(name + "=" + (soft.empty() || soft == hard ? hard : soft + ":" + hard));
    }
    return unit;
}

std::vector<std::string> writtenProperties(const std::string& catText)
{
    // The whole output goes in as one text: the "# path" lines that systemctl cat puts before each
    // source are skipped as comments, and a section header in a drop-in sets the section anew.
    std::vector<std::string> out;
    for (const std::string& p : sandboxProperties({catText}))
        if (carriedAsWritten().count(p.substr(0, p.find('='))) != 0) out.push_back(p);
    return out;
}

bool effectiveUnit(const std::string& unit, int limitSeconds, Unit& out, std::string& why)
{
    std::vector<std::string> argv = {"systemctl", "show"};
    for (const std::string& name : shownNames()) {
        argv.push_back("-p");
        argv.push_back(name);
    }
    argv.push_back(unit);
    int status = 0;
    const std::string shown = capture(argv, status, limitSeconds);
    if (status != 0) {
        why = "systemctl show " + unit + " gave no answer" +
              (status < 0 ? std::string() : " (exit status " + std::to_string(status) + ")") +
              ": is systemd running?";
        return false;
    }
    // Replaces all that out held. If the cat call below fails, out already has the shown half, so
    // the caller must not use it when the result is false.
    out = parseShown(shown);
    // Still true, since systemd did answer: the caller has to look at loadState itself. The unit's
    // text is not asked for, as a masked or missing unit has no settings to carry over.
    if (out.loadState != "loaded") return true;
    const std::string written = capture({"systemctl", "cat", unit}, status, limitSeconds);
    if (status != 0) {
        why = "systemctl cat " + unit + " gave no answer" +
              (status < 0 ? std::string() : " (exit status " + std::to_string(status) + ")");
        return false;
    }
    const std::vector<std::string> more = writtenProperties(written);
    // The two tables share no name, so no setting is given twice; for a list, a second copy would
    // add to the first.
    out.properties.insert(out.properties.end(), more.begin(), more.end());
    return true;
}

std::vector<std::string> sandboxProperties(const std::vector<std::string>& unitTexts)
{
    std::vector<std::string> out;
    for (const std::string& text : unitTexts) {
        std::istringstream in(text);
        // Section and pending line start afresh for each text, so a drop-in cannot continue the
        // section of the text before it.
        bool service = false;
        std::string line;
        for (std::string part; std::getline(in, part);) {
            // systemd joins a line ending in a backslash with the next.
            part = trimmed(part);
            if (!part.empty() && part.back() == '\\') {
                // Holds the piece back until a line without a backslash ends it:
                // "ReadWritePaths=/a \" followed by "/b" is read as one assignment with both
                // paths.
                line += part.substr(0, part.size() - 1) + " ";
                continue;
            }
            line = trimmed(line + part);
            const std::string whole = line;
            line.clear();
            if (whole.empty() || whole[0] == '#' || whole[0] == ';') continue;
            if (whole[0] == '[') {
                service = whole == "[Service]";
                continue;
            }
            const auto eq = whole.find('=');
            if (!service || eq == std::string::npos) continue;
            const std::string key = trimmed(whole.substr(0, eq));
            // "User = logger" becomes "User=logger", and "Environment=A=b" keeps its second '='.
            // Order and repeats are kept, because a list builds up over several assignments and an
            // empty one clears those before it.
            if (notSandbox().count(key) == 0) out.push_back(key + "=" + trimmed(whole.substr(eq + 1)));
        }
    }
    return out;
}

std::vector<std::string> command(const std::vector<std::string>& properties, const std::string& unit,
                                 const std::string& outPath, const std::string& errPath,
                                 const std::string& program, const std::vector<std::string>& args)
{
    // No --wait or --pipe: those need D-Bus, which a small board may lack;
    // without them systemd-run talks to systemd directly.
    std::vector<std::string> argv = {"systemd-run", "--quiet", "--unit=" + unit, "--service-type=exec",
                                     "--description=loggerwatch-check in the sandbox of loggerwatch.service",
                                     "--property=RemainAfterExit=yes", "--property=StandardOutput=truncate:" + outPath,
                                     "--property=StandardError=truncate:" + errPath};
    // One argument per assignment, in the order given, so that a reset still comes before the
    // entries that follow it. As capture uses no shell, spaces and quotes in a value need no shell
    // quoting.
    for (const std::string& p : properties) argv.push_back("--property=" + p);
    // Ends systemd-run's own options, so that an argument starting with '-' reaches the program.
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int run(const std::vector<std::string>& properties, const std::string& program, const std::vector<std::string>& args,
        int waitSeconds)
{
    // The process number keeps checks that run at the same time apart: process 4321 uses
    // loggerwatch-check-4321.service and, for output, /run/loggerwatch-check-4321.service.out.
    const std::string unit = "loggerwatch-check-" + std::to_string(getpid()) + ".service";
    const std::string out = "/run/" + unit + ".out", err = "/run/" + unit + ".err";
    int status = 0;
    // With service type exec the start succeeds only once the program has been executed, so one
    // that cannot be executed shows up here as a failed start, not as an exit status.
    capture(command(properties, unit, out, err, program, args), status);
    if (status != 0) {
        std::fprintf(stderr, "loggerwatch-check: --as-service: systemd-run could not start %s\n", unit.c_str());
        return 2;
    }
    // Type=exec with RemainAfterExit: "exited" once it ended well, "failed" otherwise.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    std::map<std::string, std::string> state = unitState(unit);
    // "dead" ends the wait too, since nothing more will come of the unit, but it does not count as
    // ended below: there is no result to trust, and run returns 2.
    while (state["SubState"] != "exited" && state["SubState"] != "failed" && state["SubState"] != "dead" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state = unitState(unit);
    }
    copyFile(out, stdout);
    copyFile(err, stderr);
    const bool ended = state["SubState"] == "exited" || state["SubState"] == "failed";
    // Must come after the last state query, because stopping discards the exit status kept by
    // RemainAfterExit. It is also what ends a program still running at the deadline; that may
    // leave the unit failed, hence the fresh query below.
    capture({"systemctl", "stop", unit}, status);
    // A unit that ended well is gone once stopped: systemctl would only say
    // that it has no failed state to reset. A failed one stays until reset.
    if (state["SubState"] == "failed" || (!ended && unitState(unit)["SubState"] == "failed"))
        capture({"systemctl", "reset-failed", unit}, status);
    unlink(out.c_str());
    unlink(err.c_str());
    if (!ended) {
        std::fprintf(stderr, "loggerwatch-check: --as-service: %s did not end within %d s (state %s)\n", unit.c_str(),
                     waitSeconds, state["SubState"].c_str());
        return 2;
    }
    // ExecMainCode 1: it exited (CLD_EXITED), ExecMainStatus its status.
    return state["ExecMainCode"] == "1" ? std::atoi(state["ExecMainStatus"].c_str()) : 1;
}

}  // namespace ServiceRun
