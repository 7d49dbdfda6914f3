#include "ServiceRun.h"

#include <sys/wait.h>
#include <unistd.h>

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

#include "Text.h"

namespace ServiceRun {

namespace {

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

// Runs argv, its standard output returned; status is its exit status (-1:
// it could not be run or did not exit).
std::string capture(const std::vector<std::string>& argv, int& status)
{
    status = -1;
    int fds[2];
    if (pipe(fds) != 0) return "";
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "";
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> cargs;
        for (const std::string& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        std::fprintf(stderr, "loggerwatch-check: cannot run %s: %s\n", cargs[0], std::strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(fds[0]);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(raw)) status = WEXITSTATUS(raw);
    return out;
}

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

std::vector<std::string> sandboxProperties(const std::vector<std::string>& unitTexts)
{
    std::vector<std::string> out;
    for (const std::string& text : unitTexts) {
        std::istringstream in(text);
        bool service = false;
        std::string line;
        for (std::string part; std::getline(in, part);) {
            // systemd joins a line ending in a backslash with the next.
            part = trimmed(part);
            if (!part.empty() && part.back() == '\\') {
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
    for (const std::string& p : properties) argv.push_back("--property=" + p);
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int run(const std::vector<std::string>& properties, const std::string& program, const std::vector<std::string>& args,
        int waitSeconds)
{
    const std::string unit = "loggerwatch-check-" + std::to_string(getpid()) + ".service";
    const std::string out = "/run/" + unit + ".out", err = "/run/" + unit + ".err";
    int status = 0;
    capture(command(properties, unit, out, err, program, args), status);
    if (status != 0) {
        std::fprintf(stderr, "loggerwatch-check: --as-service: systemd-run could not start %s\n", unit.c_str());
        return 2;
    }
    // Type=exec with RemainAfterExit: "exited" once it ended well, "failed" otherwise.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    std::map<std::string, std::string> state = unitState(unit);
    while (state["SubState"] != "exited" && state["SubState"] != "failed" && state["SubState"] != "dead" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state = unitState(unit);
    }
    copyFile(out, stdout);
    copyFile(err, stderr);
    const bool ended = state["SubState"] == "exited" || state["SubState"] == "failed";
    capture({"systemctl", "stop", unit}, status);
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
