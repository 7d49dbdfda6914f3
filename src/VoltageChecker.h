// Polls the power-management chip and reports a lost external supply by SMS.
#ifndef LOGGERWATCH_VOLTAGECHECKER_H
#define LOGGERWATCH_VOLTAGECHECKER_H

#include <string>
#include <vector>

class VoltageChecker {
public:
    VoltageChecker(int interval, const std::vector<std::string>& phoneNumbers);

    // Thread entry: runs the power-supply watch for ever.
    static void runWrapper(VoltageChecker* checker);

    // The polling loop; never returns.
    void run();

private:
    std::vector<std::string> phoneNumbers;
    int interval;
};

// Runs cmd through the shell and returns its standard output. Throws
// std::runtime_error("popen() failed!") when the command cannot be started.
std::string exec(const char* cmd);

#endif
