// The check and the service: who the service runs as, the unit's start
// condition, and the check run again with the unit's user and sandbox.
#ifndef LOGGERWATCH_CHECKSERVICE_H
#define LOGGERWATCH_CHECKSERVICE_H

#include <string>
#include <vector>

#include "CheckReport.h"

// Who the service runs as, from the texts of its unit and drop-ins in
// systemd's order: the last User= (an empty one means root), root for a unit
// that names none, the package's user "loggerwatch" when no unit is found.
std::string serviceUser(const std::vector<std::string>& unitTexts);

// The texts of the service's unit and its drop-ins as systemd reads them
// (a drop-in's name in an earlier directory hides it in a later one, and
// they apply in the order of their names); foundIn says where from.
std::vector<std::string> serviceUnitTexts(std::string& foundIn);

// The user step: PASS when the check runs as the service's user, otherwise
// a WARN naming the user, keys and known-hosts file that the SSH steps used.
StepResult checkUser(const std::string& serviceUser, const std::string& foundIn, const std::string& user,
                     const std::string& sshDir);

// The unit's start condition: 1, with what to do, while the configuration
// names no logger (as shipped, or missing), so that systemd skips the start
// instead of restarting a daemon that has nothing to watch; 0 otherwise (a
// file the daemon cannot load is reported by the daemon itself).
int configuredStatus(const char* path);

// The check again as a transient service with the unit's effective user and
// sandbox, as systemd has them; its exit status.
int runAsService(int argc, char** argv);

#endif
