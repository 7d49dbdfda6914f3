// loggerwatch-check: walks every alarm path of a site once, with the
// daemon's own pieces, and reports one verdict per step.
#ifndef LOGGERWATCH_LOGGERCHECK_H
#define LOGGERWATCH_LOGGERCHECK_H

#include <string>
#include <vector>

#include <iniparser/iniparser.h>

#include "ConfigText.h"
#include "Settings.h"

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
// rawMask is the mask as written in the file (quotes included).
std::vector<StepResult> checkSection(const std::string& name, const SectionSettings& s, const char* rawDelay,
                                     const std::string& rawMask = "");

// What the text of one section shows that the dictionary hides (lines:
// every key line of the file): in a logger's section each unknown key, with
// the nearest known one and the default it leaves; in any section each value
// the reader cut at ';' or '#' (a password at any such sign, other values
// where the sign runs into the text), with the quoting that keeps it whole.
std::vector<StepResult> checkWritten(const std::string& section, const std::vector<KeyLine>& lines);

// The words for headers that are no section for a ':' in their name, with
// the fix; empty for none.
std::string colonSectionWords(const std::vector<std::string>& names);

// Connection, host key, authentication, age command and the verdict the
// watcher would reach, each bounded by the watcher's own time-outs. A host
// key that is not known gets the known-hosts line of the key that was seen.
// keyUsable tells whether this user has a private key the login can use.
std::vector<StepResult> checkLogger(const std::string& name, const SectionSettings& s, bool keyUsable = true);

// The private keys libssh tries for this user (id_ed25519, id_ecdsa, id_rsa
// in sshDir): one step per key found, FAIL for one that cannot be read or
// parsed; FAIL when there is none. usable tells whether one can be used.
std::vector<StepResult> checkKeys(const std::string& sshDir, bool& usable);

// Who the service runs as, from the texts of its unit and drop-ins in
// systemd's order: the last User= (an empty one means root), root for a unit
// that names none, the package's user "loggerwatch" when no unit is found.
std::string serviceUser(const std::vector<std::string>& unitTexts);

// The user step: PASS when the check runs as the service's user, otherwise
// a WARN naming the user, keys and known-hosts file that the SSH steps used.
StepResult checkUser(const std::string& serviceUser, const std::string& foundIn, const std::string& user,
                     const std::string& sshDir);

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

// The site settings of [loggerwatch], when the file has that section: FAIL
// for each value that cannot be used (problems), WARN for unknown keys,
// else one PASS line with the settings in force.
struct SiteSettings;
std::vector<StepResult> checkSite(const dictionary* ini, const SiteSettings& site,
                                  const std::vector<std::string>& problems);
// The whole program: options, configuration, every step; the exit status.
int checkMain(int argc, char** argv);

#endif
