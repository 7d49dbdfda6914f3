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

// What one poll of the status register decides.
struct PowerPoll {
    bool sendAlarm;       // report the outage to every phone number now
    bool outageReported;  // the state the next poll starts from
    std::string problem;  // why the output was no reading; empty for a reading
};

// Judges the status tool's output against the state left by the previous poll.
// Output without a hexadecimal number, or with one out of range, is no reading:
// the state stays, nothing is sent, and problem says why.
PowerPoll decidePowerPoll(const std::string& output, bool outageReported);

// Runs cmd through the shell and returns its standard output. Throws
// std::runtime_error("popen() failed!") when the command cannot be started.
std::string exec(const char* cmd);

#endif
