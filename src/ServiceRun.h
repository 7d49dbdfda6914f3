// The check inside the service's sandbox: loggerwatch-check again, as a
// transient service (systemd-run) with the unit's effective settings as
// systemd itself has them (every unit file and drop-in it loaded), so that a
// PASS holds for the path the daemon will take.
#ifndef LOGGERWATCH_SERVICERUN_H
#define LOGGERWATCH_SERVICERUN_H

#include <string>
#include <vector>

namespace ServiceRun {

// What systemd says of the unit: whether it is loaded, and the assignments
// for the transient service (systemd-run --property) its settings make.
struct Unit {
    std::string loadState;  // "loaded", "masked", "not-found", ...
    std::vector<std::string> properties;
};

// The properties asked of `systemctl show`: LoadState and those carried
// over as they are shown.
const std::vector<std::string>& shownNames();

// Unit from `systemctl show -p ...` output (one NAME=VALUE a line, a list
// of devices one line each). A value systemd shows as unset is left out; a
// limit is given with its soft part.
Unit parseShown(const std::string& showText);

// The assignments whose shown form cannot be given back as written (the
// system-call filter shown as every call it allows, the environment without
// its quoting, ...), from `systemctl cat` output: every source in systemd's
// order, as sandboxProperties reads them.
std::vector<std::string> writtenProperties(const std::string& catText);

// Asks systemd (systemctl show, then cat for what show lacks), each bounded
// by limitSeconds; false with why when systemctl could not answer.
bool effectiveUnit(const std::string& unit, int limitSeconds, Unit& out, std::string& why);

// The [Service] assignments of the unit and its drop-ins (their texts in
// systemd's order, an empty assignment kept since it resets a list): the
// user, sandbox, limits and environment. Left out are how the service is
// started, stopped, restarted and watched, its output, and its runtime
// directory, which systemd would remove, with the running daemon's status
// file, when the transient service ends.
std::vector<std::string> sandboxProperties(const std::vector<std::string>& unitTexts);

// systemd-run's command line for program as the transient service unit,
// its standard output and error into outPath and errPath; the unit stays
// after program ends, so that its exit status can be read.
std::vector<std::string> command(const std::vector<std::string>& properties, const std::string& unit,
                                 const std::string& outPath, const std::string& errPath,
                                 const std::string& program, const std::vector<std::string>& args);

// Runs program so (as root), waits at most waitSeconds for it, copies its
// output to ours and removes the unit; program's exit status, or 2 with
// the reason on standard error when it could not be run or did not end.
int run(const std::vector<std::string>& properties, const std::string& program,
        const std::vector<std::string>& args, int waitSeconds);

}  // namespace ServiceRun

#endif
