// loggerwatch-check: walks every alarm path of a site once, with the
// daemon's own pieces, and reports one verdict per step.
#ifndef LOGGERWATCH_LOGGERCHECK_H
#define LOGGERWATCH_LOGGERCHECK_H

#include <string>
#include <vector>

#include "main.h"

enum class Verdict { Pass, Warn, Fail };

// One step of the check: section is empty for the parts the site shares
// (reachability, mail accounts, modem, power).
struct StepResult {
    Verdict verdict;
    std::string section;
    std::string step;
    std::string reason;  // clean text, never a password
};

// The configuration line of a section (values as the watcher gets them,
// password masked) and one warning per likely mistake.
std::vector<StepResult> checkSection(const std::string& name, const SectionSettings& s, const char* rawDelay);

// Connection, host key, authentication, age command and the verdict the
// watcher would reach, each bounded by the watcher's own time-outs.
std::vector<StepResult> checkLogger(const std::string& name, const SectionSettings& s);

// Which way an alarm would take right now.
StepResult checkReachability();

// One SMTP account: connection, TLS, login without sending; with send, one
// test message to each of the recipients.
std::vector<StepResult> checkMailAccount(const std::string& smtp, const std::string& username,
                                         const std::string& password, const std::vector<std::string>& recipients,
                                         bool send);

// The modem: AT, AT+CMGF=1, signal quality and registration under the
// port's advisory lock (waiting at most lockWaitMs for another user); with
// send, one test SMS to each number.
std::vector<StepResult> checkModem(const std::vector<std::string>& numbers, bool send, unsigned int lockWaitMs);

// One reading of the power chip and what it means.
StepResult checkPower();

// Words for the modem's answers ("+CSQ: 20,99", "+CREG: 0,1"); false when
// the answer holds no such line.
bool signalWords(const std::string& answer, Verdict& verdict, std::string& words);
bool registrationWords(const std::string& answer, Verdict& verdict, std::string& words);

// The text line of a step, coloured for a terminal, and its JSON object.
std::string textLine(const StepResult& r, bool colour);
std::string jsonLine(const StepResult& r);

// The whole program: options, configuration, every step; the exit status.
int checkMain(int argc, char** argv);

#endif
