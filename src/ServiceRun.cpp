#include "ServiceRun.h"

#include <set>
#include <sstream>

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

std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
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

std::vector<std::string> command(const std::vector<std::string>& properties, const std::string& program,
                                 const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"systemd-run", "--quiet", "--wait", "--pipe", "--collect",
                                     "--service-type=exec",
                                     "--description=loggerwatch-check in the sandbox of loggerwatch.service"};
    for (const std::string& p : properties) {
        argv.push_back("--property");
        argv.push_back(p);
    }
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace ServiceRun
