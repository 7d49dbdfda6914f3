/*
 * Checks the SMS, e-mail and webhook ways once per interval and keeps an outbox episode for a way
 * that is broken. A probe returns a problem text, empty for a working way; follow compares it with
 * the way's episode and raises, ends or forgets that episode, and then showWay and wayMetrics
 * publish the result. No way's state is held here between passes: it is read back from the outbox
 * by EpisodeId, so enlisting and checking must build the same id. enlistAlarmWays has to run
 * before the loop in checkAlarmWays.
 */
#include "PathCheck.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "EmailHandler.h"
#include "Episode.h"
#include "Limits.h"
#include "Liveness.h"
#include "Metrics.h"
#include "Outbox.h"
#include "Probe.h"
#include "Serialib.h"
#include "SmsHandler.h"
#include "State.h"
#include "Status.h"
#include "Text.h"
#include "Webhook.h"

namespace {

// Long enough for the modem's own answers, short enough that an alarm
// arriving meanwhile hardly notices: the dialogue is four short commands.
constexpr unsigned int PORT_WAIT_MS = 2000;

// The number after prefix and the comma: "+CREG: 0,1" gives 1.
bool secondNumber(const std::string& answer, const char* prefix, long& value)
{
    const std::string::size_type at = answer.find(prefix);
    if (at == std::string::npos) return false;
    const std::string::size_type comma = answer.find(',', at);
    // An answer with a single number, such as "+CREG: 1", has no comma and fails instead of
    // passing its first number off as the second.
    if (comma == std::string::npos) return false;
    char* end = nullptr;
    value = std::strtol(answer.c_str() + comma + 1, &end, 10);
    // strtol leaves end at its start when it finds no digits, so "+CREG: 0," is a failure and not
    // the number 0.
    return end != answer.c_str() + comma + 1;
}

// Reads the number right after prefix: "+CSQ: 17,99" gives 17, as strtol skips the space and stops
// at the comma.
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

// Asks from the ground up (port, modem, SIM, network, signal) and returns at the first step that
// fails, so the text names the cause and not a later symptom: without a SIM, registration would
// fail too.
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
    if (modem_command(serial, "AT+CPIN?", answer) != ReplyState::Ok && answer.find("+CPIN") == std::string::npos)
        return simProblem(answer);
    const std::string sim = simProblem(answer);
    if (!sim.empty()) return sim;
    long stat = -1;
    if (modem_command(serial, "AT+CREG?", answer) != ReplyState::Ok || !secondNumber(answer, "+CREG:", stat))
        return answered("AT+CREG?", answer);
    // In the AT command standard 1 is registered at home and 5 registered while roaming; both can
    // send. "+CREG: 0,2" thus gives "not registered, searching for a network".
    if (stat != 1 && stat != 5) return stat == 2 ? "not registered, searching for a network" : stat == 3 ? "registration denied" : "not registered";
    long rssi = -1;
    if (modem_command(serial, "AT+CSQ", answer) != ReplyState::Ok || !firstNumber(answer, "+CSQ:", rssi))
        return answered("AT+CSQ", answer);
    // The standard's 99 means a signal strength that is not known; 0 is the bottom of the scale
    // and counts as no signal too.
    if (rssi == 99 || rssi <= 0) return "no signal";
    return "";
}

}  // namespace

// Works by searching the text, so the order of the tests matters: the narrower texts come before
// those they contain.
std::string simProblem(const std::string& answer)
{
    if (answer.find("+CPIN: READY") != std::string::npos) return "";
    // Must stand before the next two tests, since "SIM PIN2" contains "SIM PIN". A SIM that asks
    // for its second code counts as ready.
    if (answer.find("SIM PIN2") != std::string::npos || answer.find("SIM PUK2") != std::string::npos) return "";
    if (answer.find("SIM PIN") != std::string::npos) return "SIM asks for its PIN";
    if (answer.find("SIM PUK") != std::string::npos) return "SIM asks for its PUK (blocked)";
    // Tested after the PIN and PUK texts, so that an error which names one of them still gets the
    // more exact wording.
    if (answer.find("ERROR") != std::string::npos) return "no SIM (" + answered("AT+CPIN?", answer) + ")";
    return "SIM not ready (" + answered("AT+CPIN?", answer) + ")";
}

std::string smsWayProblem(bool& busy)
{
    // Held until the return, so the whole dialogue has the modem to itself within this program.
    // With the mutex taken, the empty result says nothing about the way: a caller must look at
    // busy first.
    std::unique_lock<std::mutex> lock(Sms::modem_mutex, std::try_to_lock);
    busy = !lock.owns_lock();
    if (busy) return "";
    Liveness::step(MODEM_CHECK_STEP_S);
    return modemDialogueProblem();
}

// Each problem text ends with the account's user name, so callers put it into their message
// without adding the name again.
std::string mailWayProblem(const MailAccount& account)
{
    std::string detail;
    const int rc = Email::verifyLogin(account.smtp, account.username, account.password, MAIL_SERVER_S, detail);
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
            // The server's or library's own detail is preferred; curl's general text for the code
            // stands in when there is none.
            return cleanText(detail.empty() ? curl_easy_strerror(static_cast<CURLcode>(rc)) : detail, 80) + ", for " +
                   who;
    }
}

// Decides from the episode alone and never sets reported: the caller must do that once somebody
// was reached. Until then each failing check gives Report again. With reported set, a further
// problem gives Nothing, even if its text has changed.
WayDue afterWayCheck(WayEpisode& episode, const std::string& problem)
{
    if (problem.empty()) {
        // Read before the reset on the next line wipes it; otherwise no repair would ever be told.
        const bool wasReported = episode.reported;
        episode = WayEpisode{};
        return wasReported ? WayDue::Repaired : WayDue::Nothing;
    }
    if (episode.reported) return WayDue::Nothing;
    episode.problem = problem;
    return WayDue::Report;
}

namespace {

// People who can be reached by the wanted kind of way: with byEmail an address or a webhook is
// enough, without it a number is needed. Somebody with both an address and a number is in both
// lists.
std::vector<Person> only(const std::vector<Person>& people, bool byEmail)
{
    std::vector<Person> out;
    for (const Person& p : people)
        if (byEmail ? !p.email.empty() || !p.webhook.empty() : !p.phoneNumber.empty()) out.push_back(p);
    return out;
}

// The way's episode after one check: reported by the other way (again at
// later checks until it reached somebody), its repair said once.
void follow(const EpisodeId& id, const std::string& problem, const std::string& brokenLine,
            const std::string& subject, const std::string& repairedLine)
{
    Episode e;
    const bool open = Outbox::find(id, e);
    // Rebuilt from the outbox at each check. The "?" just marks an open episode, as its problem
    // text is not used; reported is true once the alarm has reached at least one person.
    WayEpisode way{open ? "?" : "", open && !e.reached.empty()};
    const long now = static_cast<long>(std::time(nullptr));
    switch (afterWayCheck(way, problem)) {
        case WayDue::Report:
            writeEvent(stdout, brokenLine, Priority::Warning, Journal::Event::WayBroken);
            // A repeated report keeps the episode's first start: a fault found at 1000 and seen
            // again at 1600 is still raised with since 1000.
            Outbox::raise(id, open ? e.since : now, Outbox::siteMessage(subject, brokenLine));
            break;
        case WayDue::Repaired:
            writeEvent(stdout, repairedLine, Priority::Notice, Journal::Event::WayWorks);
            Outbox::end(id, Outbox::siteMessage(repairedLine, repairedLine));
            break;
        case WayDue::Nothing:
            // A report that never got out is over with the way's repair.
            if (open && problem.empty()) Outbox::forget(id);
            break;
    }
}

// The id is the same for the same server and user name, which ties the kept episode to its account
// across restarts. The key must have at least six characters, or substr throws.
EpisodeId mailWay(const MailAccount& a)
{
    // The account's hash, not its URL: a URL may hold a password.
    return {Kind::MailWay, SITE_SECTION, State::watchKey(a.smtp, a.username).substr(6)};
}

const EpisodeId SMS_WAY{Kind::SmsWay, SITE_SECTION, ""};

// The URL's hash: its path is a secret.
EpisodeId webhookWay(const std::string& url) { return {Kind::WebhookWay, SITE_SECTION, webhookKey(url)}; }

// A way's status line after a check: broken since its episode's start, and
// whether its report got out.
void showWay(const std::string& who, const EpisodeId& id, const std::string& problem)
{
    // Call it after follow, so that an episode raised by this very check is found. A broken way
    // then reads like "broken since ..., report not delivered: no signal; checked at ...".
    const long now = static_cast<long>(std::time(nullptr));
    std::string line = "works";
    Episode e;
    if (!problem.empty()) {
        line = "broken";
        if (Outbox::find(id, e) && e.open) {
            line += " since " + Status::timeText(e.since);
            // Said only after a try was made and while nobody has been reached; a report still
            // waiting for its first try is not called undelivered.
            if (e.alarmDue && e.tried && e.reached.empty()) line += ", report not delivered";
        }
        line += ": " + problem;
    }
    Status::set(who, line + "; checked at " + Status::timeText(now));
}

// A way's values after its check; the open way episodes, counted per kind.
void wayMetrics(const Metrics::Labels& way, const std::string& problem)
{
    Metrics::set("loggerwatch_way_up", way, problem.empty() ? 1 : 0);
    Metrics::set("loggerwatch_way_last_check_timestamp_seconds", way, static_cast<double>(std::time(nullptr)));
}

void wayEpisodeMetrics(const std::vector<MailAccount>& accounts)
{
    Episode e;
    const bool sms = Outbox::find(SMS_WAY, e) && e.open;
    int mail = 0;
    // e is reused for all accounts, so its open flag counts only when find succeeded in the same
    // expression; otherwise the previous account's episode could be counted again.
    for (const MailAccount& a : accounts) mail += Outbox::find(mailWay(a), e) && e.open ? 1 : 0;
    Metrics::set("loggerwatch_episodes_open", {{"section", Metrics::SITE}, {"kind", kindName(Kind::SmsWay)}}, sms ? 1 : 0);
    Metrics::set("loggerwatch_episodes_open", {{"section", Metrics::SITE}, {"kind", kindName(Kind::MailWay)}}, mail);
}

// A way's line at start, before its first check: what the kept episode says.
void showKeptWay(const std::string& who, const EpisodeId& id, int interval)
{
    const long next = static_cast<long>(std::time(nullptr)) + interval;
    Episode e;
    if (Outbox::find(id, e) && e.open)
        Status::set(who, "broken since " + Status::timeText(e.since) + " (kept from before the start); next check by " +
                             Status::timeText(next));
    else
        Status::set(who, "no fault kept from before the start; next check by " + Status::timeText(next));
}

}  // namespace

void enlistAlarmWays(int interval, const std::vector<MailAccount>& accounts, const std::vector<std::string>& webhooks,
                     const std::vector<Person>& people)
{
    Outbox::Audience bySms;
    // The crossing of the ways: a broken SMS way is reported by e-mail and webhook, while broken
    // mail accounts and webhooks are reported by SMS, through the copy made below.
    bySms.style = Style::MailOnly;
    bySms.people = only(people, true);
    bySms.silencedBy = {SITE_SECTION};
    bySms.voice = Outbox::Voice::Notice;
    bySms.repairAlways = true;
    bySms.retryGap = interval;
    Outbox::enlist(SMS_WAY, bySms);
    Outbox::Audience byMail = bySms;
    byMail.style = Style::SmsOnly;
    byMail.people = only(people, false);
    for (const MailAccount& a : accounts) Outbox::enlist(mailWay(a), byMail);
    for (const std::string& url : webhooks) Outbox::enlist(webhookWay(url), byMail);

    // A report made before a restart in the state file's older form.
    auto adopt = [](const EpisodeId& id, const std::string& key, const std::vector<Person>& reached, Way way) {
        // Anything but a record marked "1" is left alone, so a report that had not got out is not
        // taken over as delivered.
        if (State::field(State::get(key), "reported") != "1") return;
        Episode e;
        e.id = id;
        // The start is set to now, so a fault taken over shows the time of this start as its
        // beginning.
        e.since = static_cast<long>(std::time(nullptr));
        // Marks everybody on the list as reached by that way: the plan then sends no second
        // report, and a later repair has people to go to.
        for (const Person& p : reached) e.reached[personKey(p)] = wayBit(way);
        Outbox::adopt(e);
    };
    adopt(SMS_WAY, "way-sms", bySms.people, Way::Email);
    for (const MailAccount& a : accounts)
        adopt(mailWay(a), "way-mail-" + State::watchKey(a.smtp, a.username).substr(6), byMail.people, Way::Sms);

    // After the adoptions, so that a fault taken over from the older form is shown as kept too.
    showKeptWay("SMS way", SMS_WAY, interval);
    for (const MailAccount& a : accounts) showKeptWay("e-mail way " + cleanText(a.username, 60), mailWay(a), interval);
    for (const std::string& url : webhooks) showKeptWay("webhook way " + shownWebhookUrl(url), webhookWay(url), interval);
}

// Takes the lists by value, so the endless loop works on its own copies whatever becomes of the
// caller's.
void checkAlarmWays(int interval, std::vector<MailAccount> accounts, std::vector<std::string> webhooks)
{
    pthread_setname_np(pthread_self(), "ways");
    Liveness::enroll("alarm-way check", interval + STEP_SLACK_S);
    for (;;) {
        // The first check after one interval: start-up is what loggerwatch-check is for.
        Liveness::step(interval + STEP_SLACK_S);
        sleep(static_cast<unsigned>(interval));

        bool busy = false;
        const std::string smsProblem = smsWayProblem(busy);
        // When the modem was in use, episode, status line and metrics all stay as the last real
        // check left them; the empty problem would otherwise end an open episode as repaired.
        if (!busy) {
            follow(SMS_WAY, smsProblem, "SMS way broken: " + smsProblem, "SMS way broken", "SMS way works again");
            showWay("SMS way", SMS_WAY, smsProblem);
            wayMetrics({{"way", "sms"}}, smsProblem);
        }
        // Without the internet no account can be reached, and that is said otherwise.
        Liveness::step(PROBE_STEP_S);
        // With no accounts and no webhooks the internet is not probed at all. While offline both
        // loops are skipped, so open mail and webhook episodes are neither raised again nor ended.
        const bool online = (!accounts.empty() || !webhooks.empty()) && internetReachable();
        for (std::size_t i = 0; online && i < accounts.size(); ++i) {
            Liveness::step(MAIL_STEP_S);
            const std::string problem = mailWayProblem(accounts[i]);
            const std::string who = cleanText(accounts[i].username, 60);
            // The subject is empty because this report goes by SMS, which carries the text alone.
            follow(mailWay(accounts[i]), problem, "E-mail way broken: " + problem, "", "E-mail way works again for " + who);
            showWay("e-mail way " + who, mailWay(accounts[i]), problem);
            wayMetrics({{"way", "email"}, {"account", accounts[i].username}}, problem);
        }
        for (std::size_t i = 0; online && i < webhooks.size(); ++i) {
            Liveness::step(WEBHOOK_S + STEP_SLACK_S);
            const std::string problem = webhookWayProblem(webhooks[i]);
            const std::string who = shownWebhookUrl(webhooks[i]);
            follow(webhookWay(webhooks[i]), problem, "Webhook way broken: " + problem + ", for " + who, "",
                   "Webhook way works again for " + who);
            showWay("webhook way " + who, webhookWay(webhooks[i]), problem);
            wayMetrics({{"way", "webhook"}, {"account", who}}, problem);
        }
        if (Metrics::on()) wayEpisodeMetrics(accounts);
    }
}
