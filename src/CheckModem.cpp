/*
 * Asks the modem a fixed series of AT questions and reads the power chip once, turning the answers
 * into step results. checkModem holds the port inside one inner block: a failed open, AT or
 * text-mode step ends the check there, while SIM, signal and registration faults are gathered in a
 * flag and the questions go on. Test messages are sent after that block, and only while the flag
 * is still true. signalWords and registrationWords share one parser for answers of two numbers and
 * keep no state between calls.
 */
#include "CheckModem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "PathCheck.h"
#include "Serialib.h"
#include "Site.h"
#include "SmsHandler.h"
#include "SshHandler.h"
#include "Text.h"
#include "VoltageChecker.h"

namespace {

const char* const TEST_SMS = "loggerwatch-check: test SMS, no alarm";

// The number after "<prefix>" and the one after the comma that follows, from
// the first line of answer that has both.
bool twoNumbers(const std::string& answer, const char* prefix, long& first, long& second)
{
    // Goes through the answer line by line, so an echoed command or blank lines before the wanted
    // line do no harm. A line with the prefix but without two readable numbers is passed over, and
    // the search goes on below it.
    std::size_t start = 0;
    while (start <= answer.size()) {
        std::size_t end = answer.find('\n', start);
        if (end == std::string::npos) end = answer.size();
        const std::string line = answer.substr(start, end - start);
        if (line.compare(0, std::strlen(prefix), prefix) == 0) {
            const char* p = line.c_str() + std::strlen(prefix);
            char* after = nullptr;
            // strtol reports overflow through errno alone and does not clear it, so one reset here
            // and one test after the second number cover both. "+CSQ: 20,99" gives 20, since
            // strtol skips the blank and stops at the comma, and then 99.
            errno = 0;
            first = std::strtol(p, &after, 10);
            if (after != p && *after == ',') {
                const char* q = after + 1;
                second = std::strtol(q, &after, 10);
                if (after != q && errno == 0) return true;
            }
        }
        // On the last line end is the size of the answer, so start lands one past it and the loop
        // ends.
        start = end + 1;
    }
    return false;
}

}  // namespace

// On false, verdict and words are left as they were, so the caller must have set its own failing
// verdict beforehand.
bool signalWords(const std::string& answer, Verdict& verdict, std::string& words)
{
    long rssi = 0, ber = 0;
    if (!twoNumbers(answer, "+CSQ:", rssi, ber)) return false;
    // Accepts 0 to 31 and the special value 99. A value such as 45 counts as unreadable, and
    // checkModem then shows the raw answer.
    if (rssi < 0 || (rssi > 31 && rssi != 99)) return false;
    if (rssi == 99) {
        verdict = Verdict::Fail;
        words = "no signal (or not known)";
        return true;
    }
    const char* quality = rssi < 10 ? "marginal" : rssi < 15 ? "fair" : rssi < 20 ? "good" : "excellent";
    verdict = rssi < 10 ? Verdict::Warn : Verdict::Pass;
    // The scale is linear, 2 dBm a step: 20 gives -113 + 40 = -73 dBm, "excellent"; 9 gives -95
    // dBm, "marginal", and a warning instead of a pass.
    words = std::string(quality) + " (" + std::to_string(rssi) + ", about " + std::to_string(-113 + 2 * rssi) + " dBm)";
    return true;
}

bool registrationWords(const std::string& answer, Verdict& verdict, std::string& words)
{
    long mode = 0, stat = 0;
    if (!twoNumbers(answer, "+CREG:", mode, stat)) return false;
    // Fail is the starting point, and just the two registered states, 1 and 5, raise it. In
    // "+CREG: 0,1" the second number decides, here a pass; a state without a case, such as 4,
    // stays failed and is shown by its number.
    verdict = Verdict::Fail;
    switch (stat) {
        case 0:
            words = "not registered, not searching (no SIM, or no network)";
            break;
        case 1:
            verdict = Verdict::Pass;
            words = "registered, home network";
            break;
        case 2:
            words = "not registered, searching";
            break;
        case 3:
            words = "registration denied";
            break;
        case 5:
            verdict = Verdict::Pass;
            words = "registered, roaming";
            break;
        default:
            words = "registration unknown (" + std::to_string(stat) + ")";
            break;
    }
    return true;
}

std::vector<StepResult> checkModem(const std::vector<std::string>& numbers, bool send, unsigned int lockWaitMs)
{
    std::vector<StepResult> out;
    const std::string port = modem_port();
    // Gathers the faults that do not stop the questions but do forbid a test SMS.
    bool ok = true;
    {
        Serialib serial;
        switch (open_modem(serial, lockWaitMs)) {
            case PortOpen::OpenFailed:
                out.push_back(step(Verdict::Fail, "", "modem.port",
                                   "cannot open " + port + " (missing, or this user may not use it)"));
                return out;
            case PortOpen::Busy:
                out.push_back(step(Verdict::Fail, "", "modem.port",
                                   "modem busy: another program kept " + port + " for " +
                                       std::to_string(lockWaitMs / 1000) + " s"));
                return out;
            case PortOpen::Ok:
                break;
        }
        std::string answer;
        ReplyState r = modem_command(serial, "AT", answer);
        // An empty answer is told apart from a wrong one: the first points to a silent or
        // unplugged modem, the second is shown as it came.
        if (r != ReplyState::Ok) {
            out.push_back(step(Verdict::Fail, "", "modem.at",
                               answer.empty() ? "no answer to AT on " + port + " (modem silent or not connected)"
                                              : "AT answered '" + cleanText(answer, 60) + "'"));
            return out;
        }
        out.push_back(step(Verdict::Pass, "", "modem.at", "the modem on " + port + " answers AT"));
        r = modem_command(serial, "AT+CMGF=1", answer);
        if (r != ReplyState::Ok) {
            out.push_back(step(Verdict::Fail, "", "modem.textmode",
                               "AT+CMGF=1 refused: '" + cleanText(answer, 60) + "'"));
            return out;
        }
        out.push_back(step(Verdict::Pass, "", "modem.textmode", "text mode (AT+CMGF=1) accepted"));

        // simProblem judges the text of the answer; an empty result from it means the SIM is
        // ready.
        modem_command(serial, "AT+CPIN?", answer);
        const std::string sim = simProblem(answer);
        out.push_back(step(sim.empty() ? Verdict::Pass : Verdict::Fail, "", "modem.sim", sim.empty() ? "SIM ready" : sim));
        ok = ok && sim.empty();

        // Starts as Fail, so a refused command or an unreadable answer clears ok as well. A weak
        // signal gives Warn, which still lets the test SMS go out.
        Verdict v = Verdict::Fail;
        std::string words;
        r = modem_command(serial, "AT+CSQ", answer);
        if (r == ReplyState::Ok && signalWords(answer, v, words))
            out.push_back(step(v, "", "modem.signal", "signal quality " + words));
        else
            out.push_back(step(Verdict::Fail, "", "modem.signal", "AT+CSQ answered '" + cleanText(answer, 60) + "'"));
        ok = ok && v != Verdict::Fail;

        // Must be set back: v still holds the signal's verdict, and an unreadable registration
        // answer would otherwise keep that pass and let the test SMS go out.
        v = Verdict::Fail;
        r = modem_command(serial, "AT+CREG?", answer);
        if (r == ReplyState::Ok && registrationWords(answer, v, words))
            out.push_back(step(v, "", "modem.network", words));
        else
            out.push_back(
                step(Verdict::Fail, "", "modem.network", "AT+CREG? answered '" + cleanText(answer, 60) + "'"));
        ok = ok && v != Verdict::Fail;
    }  // the port and its lock are released here: Sms::send takes them itself

    if (!send) return out;
    if (!ok) {
        out.push_back(step(Verdict::Fail, "", "modem.send", "no test SMS sent: the modem is not ready"));
        return out;
    }
    // A refused number does not end the loop, so there is one result for each number.
    for (const std::string& number : numbers) {
        Sms sms(number, TEST_SMS);
        if (sms.send())
            out.push_back(step(Verdict::Pass, "", "modem.send", "test SMS accepted for " + cleanText(number)));
        else
            out.push_back(step(Verdict::Fail, "", "modem.send", "test SMS for " + cleanText(number) + " refused"));
    }
    return out;
}

StepResult checkPower()
{
    const std::string command = powerStatusCommand();
    std::string output;
    // A command that cannot be run arrives as an exception; caught here, it becomes a failed step
    // and the rest of the check can go on.
    try {
        output = exec(command.c_str());
    } catch (const std::exception& e) {
        return step(Verdict::Fail, "", "power", command + ": " + cleanText(e.what()));
    }
    const PowerPoll poll = decidePowerPoll(output, false);
    const std::string reading = cleanText(outputLine(output), 40);
    // Comes before the outage test, so that output without a usable reading is reported neither as
    // an outage nor as a present supply.
    if (!poll.problem.empty()) return step(Verdict::Fail, "", "power", command + ": no reading: " + cleanText(poll.problem));
    if (poll.outageReported)
        return step(Verdict::Warn, "", "power",
                    "reading " + cleanText(output.substr(0, output.find_last_not_of(" \n\r\t") + 1), 20) +
                        ": external supply absent (the daemon would send the outage SMS)");
    return step(Verdict::Pass, "", "power",
                "reading " + cleanText(output.substr(0, output.find_last_not_of(" \n\r\t") + 1), 20) +
                    ": external supply present");
}

std::vector<std::string> smsNumbers(const std::vector<SectionSettings>& settings, const SiteSettings& site)
{
    // The set answers whether a number was seen; the vector keeps the order in which the numbers
    // came.
    std::set<std::string> seen;
    std::vector<std::string> numbers;
    for (const SectionSettings& s : settings) {
        std::string number;
        // The order of the two conditions matters: a number enters the set only once it has
        // parsed. insert gives false for one already there, so two sections with the same number
        // yield one entry.
        if (parse_phone_number(s.phoneNumber, number) && seen.insert(number).second) numbers.push_back(number);
    }
    for (const std::string& n : site.phoneNumbers)
        if (seen.insert(n).second) numbers.push_back(n);
    return numbers;
}
