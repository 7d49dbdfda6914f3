// The check's modem and power steps.
#ifndef LOGGERWATCH_CHECKMODEM_H
#define LOGGERWATCH_CHECKMODEM_H

#include <string>
#include <vector>

#include "CheckReport.h"
#include "Settings.h"

struct SiteSettings;

// Long enough for a daemon's SMS dialogue with its confirmation to end.
constexpr unsigned int MODEM_LOCK_WAIT_MS = 30000;

// The numbers the site's alarms go to, each once in the form the modem
// dials: the sections' in their order, then the site section's.
std::vector<std::string> smsNumbers(const std::vector<SectionSettings>& settings, const SiteSettings& site);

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

#endif
