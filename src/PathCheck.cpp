/*
 * Tests each alarm way on a timer and reports changes by the other way. checkAlarmWays is the
 * endless loop: it sleeps, questions the modem through smsWayProblem, then tries a login for each
 * account through mailWayProblem, and hands each result to afterWayCheck, which compares it with
 * that way's episode and says what is due. An empty problem string stands for a working way. The
 * reported flag follows whether the report was delivered and is kept in State, so that it outlives
 * a restart.
 */
#include "PathCheck.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "EmailHandler.h"
#include "Liveness.h"
#include "Serialib.h"
#include "SmsHandler.h"
#include "SshHandler.h"
#include "State.h"
#include "Status.h"
#include "Text.h"

namespace {

// Long enough for the modem's own answers, short enough that an alarm
// arriving meanwhile hardly notices: the dialogue is four short commands.
constexpr unsigned int PORT_WAIT_MS = 2000;
constexpr long MAIL_CHECK_TIMEOUT_S = 30;

// The number after prefix and the comma: "+CREG: 0,1" gives 1.
bool secondNumber(const std::string& answer, const char* prefix, long& value)
{
    const std::string::size_type at = answer.find(prefix);
    if (at == std::string::npos) return false;
    // The search for the comma starts at the prefix, so that one earlier in the answer is not
    // taken.
    const std::string::size_type comma = answer.find(',', at);
    if (comma == std::string::npos) return false;
    char* end = nullptr;
    value = std::strtol(answer.c_str() + comma + 1, &end, 10);
    // strtol leaves end where it started when it finds no digits, which tells a missing number
    // from a real 0.
    return end != answer.c_str() + comma + 1;
}

// The number right behind prefix: "+CSQ: 17,99" gives 17, as strtol skips the blank and stops at
// the comma.
bool firstNumber(const std::string& answer, const char* prefix, long& value)
{
    const std::string::size_type at = answer.find(prefix);
    if (at == std::string::npos) return false;
    const char* start = answer.c_str() + at + std::string(prefix).size();
    char* end = nullptr;
    value = std::strtol(start, &end, 10);
    return end != start;
}

std::string answered(const char* command, const std::string& answer)
{
    return std::string(command) + " answered '" + cleanText(answer, 60) + "'";
}

// Asks in order of dependence (modem, SIM, network, signal) and returns the first problem, leaving
// the later questions unasked. The caller must hold Sms::modem_mutex. The port, and the lock on
// it, go with serial at every return.
std::string modemDialogueProblem()
{
    Serialib serial;
    switch (open_modem(serial, PORT_WAIT_MS)) {
        case PortOpen::OpenFailed:
            return std::string("cannot open ") + modem_port();
        case PortOpen::Busy:
            return "";  // another program uses the modem: it is there
        case PortOpen::Ok:
            break;
    }
    std::string answer;
    if (modem_command(serial, "AT", answer) != ReplyState::Ok)
        return answer.empty() ? "the modem does not answer" : answered("AT", answer);
    // An answer with a +CPIN line is judged by its text below, even when the reply state is not
    // Ok; without one, simProblem puts the error into words here.
    if (modem_command(serial, "AT+CPIN?", answer) != ReplyState::Ok && answer.find("+CPIN") == std::string::npos)
        return simProblem(answer);
    const std::string sim = simProblem(answer);
    if (!sim.empty()) return sim;
    long stat = -1;
    if (modem_command(serial, "AT+CREG?", answer) != ReplyState::Ok || !secondNumber(answer, "+CREG:", stat))
        return answered("AT+CREG?", answer);
    // 1 is registered at home and 5 roaming, so "+CREG: 0,5" passes, while "+CREG: 0,2" is still
    // searching.
    if (stat != 1 && stat != 5) return stat == 2 ? "not registered, searching for a network" : stat == 3 ? "registration denied" : "not registered";
    long rssi = -1;
    if (modem_command(serial, "AT+CSQ", answer) != ReplyState::Ok || !firstNumber(answer, "+CSQ:", rssi))
        return answered("AT+CSQ", answer);
    // 99 is the modem's code for an unknown strength; 0, the lowest step, counts as no signal too.
    if (rssi == 99 || rssi <= 0) return "no signal";
    return "";
}

}  // namespace

std::string simProblem(const std::string& answer)
{
    if (answer.find("+CPIN: READY") != std::string::npos) return "";
    // This test must come before the next two, because "SIM PIN" is also found inside "SIM PIN2".
    // A request for a second code does not count as a problem.
    if (answer.find("SIM PIN2") != std::string::npos || answer.find("SIM PUK2") != std::string::npos) return "";
    if (answer.find("SIM PIN") != std::string::npos) return "SIM asks for its PIN";
    if (answer.find("SIM PUK") != std::string::npos) return "SIM asks for its PUK (blocked)";
    // Error texts that name the PIN or PUK have been caught above, so only the other errors are
    // put down to a missing SIM.
    if (answer.find("ERROR") != std::string::npos) return "no SIM (" + answered("AT+CPIN?", answer) + ")";
    return "SIM not ready (" + answered("AT+CPIN?", answer) + ")";
}

std::string smsWayProblem(bool& busy)
{
    // Tries the mutex instead of waiting for it, and holds it until the whole dialogue is over.
    // With busy set, the empty result means "not checked" rather than "works", so callers must
    // look at busy first.
    std::unique_lock<std::mutex> lock(Sms::modem_mutex, std::try_to_lock);
    busy = !lock.owns_lock();
    if (busy) return "";
    Liveness::step(MODEM_CHECK_STEP_S);
    return modemDialogueProblem();
}

std::string mailWayProblem(const MailAccount& account)
{
    std::string detail;
    const int rc = Email::verifyLogin(account.smtp, account.username, account.password, MAIL_CHECK_TIMEOUT_S, detail);
    const std::string who = cleanText(account.username, 60);
    switch (rc) {
        case CURLE_OK:
            return "";
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
            return "login refused for " + who;
        case CURLE_USE_SSL_FAILED:
            return "the server offers no TLS, for " + who;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return "the server's certificate is not trusted, for " + who;
        default:
            return cleanText(detail.empty() ? curl_easy_strerror(static_cast<CURLcode>(rc)) : detail, 80) + ", for " +
                   who;
    }
}

// Leaves reported alone when a report is due: the caller sets it once the message got through. A
// fault seen at three checks whose first report fails gives Report, Report, Nothing, and then
// Repaired when it is gone. A fault that ends before any report was delivered gives Nothing.
WayDue afterWayCheck(WayEpisode& episode, const std::string& problem)
{
    if (problem.empty()) {
        const bool wasReported = episode.reported;
        episode = WayEpisode{};
        return wasReported ? WayDue::Repaired : WayDue::Nothing;
    }
    // A way already reported stays quiet even when its problem changes, say from no signal to a
    // blocked SIM.
    if (episode.reported) return WayDue::Nothing;
    episode.problem = problem;
    return WayDue::Report;
}

namespace {

std::vector<Person> only(const std::vector<Person>& people, bool byEmail)
{
    std::vector<Person> out;
    for (const Person& p : people)
        if (byEmail ? !p.email.empty() : !p.phoneNumber.empty()) out.push_back(p);
    return out;
}

}  // namespace

void checkAlarmWays(int interval, std::vector<MailAccount> accounts, std::vector<Person> people)
{
    pthread_setname_np(pthread_self(), "ways");
    Liveness::enroll("alarm-way check", interval + STEP_SLACK_S);
    const std::vector<Person> byMail = only(people, true);
    const std::vector<Person> bySms = only(people, false);
    // A report already made before a restart is not made again; its repair still is.
    const std::string smsKey = "way-sms";
    std::vector<std::string> mailKeys;
    // The first six characters of the watch key give way to this prefix; substr throws if the key
    // is shorter than that. Index i stands for the same account in accounts, mailKeys and mail.
    for (const MailAccount& a : accounts) mailKeys.push_back("way-mail-" + State::watchKey(a.smtp, a.username).substr(6));
    WayEpisode sms;
    sms.reported = State::field(State::get(smsKey), "reported") == "1";
    std::vector<WayEpisode> mail(accounts.size());
    for (std::size_t i = 0; i < accounts.size(); ++i) mail[i].reported = State::field(State::get(mailKeys[i]), "reported") == "1";
    auto keep = [](const std::string& key, const WayEpisode& e) { State::put(key, e.reported ? "reported=1" : ""); };
    for (;;) {
        // The first check after one interval: start-up is what loggerwatch-check is for.
        Liveness::step(interval + STEP_SLACK_S);
        sleep(static_cast<unsigned>(interval));

        bool busy = false;
        const std::string smsProblem = smsWayProblem(busy);
        // A busy modem says nothing about the way, so the episode, its kept flag and the status
        // line stay as they were until the next round.
        if (!busy) {
            switch (afterWayCheck(sms, smsProblem)) {
                case WayDue::Report:
                    writeLine(stdout, "SMS way broken: " + smsProblem, Priority::Warning);
                    Liveness::step(PROBE_STEP_S);
                    // Without the internet the flag stays false, which makes the report due again
                    // at the next check.
                    sms.reported = internetReachable() && notifyBy(Way::Email, byMail, "SMS way broken", "SMS way broken: " + smsProblem);
                    break;
                case WayDue::Repaired:
                    writeLine(stdout, "SMS way works again", Priority::Notice);
                    Liveness::step(PROBE_STEP_S);
                    // afterWayCheck has already cleared the episode, so this notice has one try
                    // only.
                    if (internetReachable()) notifyBy(Way::Email, byMail, "SMS way works again", "SMS way works again");
                    break;
                case WayDue::Nothing:
                    break;
            }
            // Kept after the switch, because only there is it known whether the report was
            // delivered.
            keep(smsKey, sms);
            Status::set("SMS way", (smsProblem.empty() ? std::string("works") : "broken: " + smsProblem) + "; checked at " +
                                       Status::timeText(static_cast<long>(std::time(nullptr))));
        }
        // Without the internet no account can be reached, and that is said otherwise.
        Liveness::step(PROBE_STEP_S);
        // While the probe fails the accounts are not tried and their episodes do not change, so a
        // lost uplink is not reported as a broken account.
        const bool online = !accounts.empty() && internetReachable();
        for (std::size_t i = 0; online && i < accounts.size(); ++i) {
            Liveness::step(MAIL_STEP_S);
            const std::string problem = mailWayProblem(accounts[i]);
            switch (afterWayCheck(mail[i], problem)) {
                case WayDue::Report:
                    writeLine(stdout, "E-mail way broken: " + problem, Priority::Warning);
                    // The subject is empty because the SMS way does not use one.
                    mail[i].reported = notifyBy(Way::Sms, bySms, "", "E-mail way broken: " + problem);
                    break;
                case WayDue::Repaired:
                    writeLine(stdout, "E-mail way works again for " + cleanText(accounts[i].username, 60), Priority::Notice);
                    notifyBy(Way::Sms, bySms, "", "E-mail way works again for " + cleanText(accounts[i].username, 60));
                    break;
                case WayDue::Nothing:
                    break;
            }
            keep(mailKeys[i], mail[i]);
            Status::set("e-mail way " + cleanText(accounts[i].username, 60),
                        (problem.empty() ? std::string("works") : "broken: " + problem) + "; checked at " +
                            Status::timeText(static_cast<long>(std::time(nullptr))));
        }
    }
}
