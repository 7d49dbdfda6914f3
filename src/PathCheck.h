// The alarm ways proved now and then, while nothing needs them: the modem
// (SIM, network, signal) and each e-mail account (connection, TLS, login).
// A way found broken is told by the other way, once, and so is its repair.
#ifndef LOGGERWATCH_PATHCHECK_H
#define LOGGERWATCH_PATHCHECK_H

#include <string>
#include <vector>

#include "Site.h"

// What the modem's answer to AT+CPIN? means: empty for a ready SIM,
// otherwise the problem ("SIM asks for its PIN").
std::string simProblem(const std::string& answer);

// The SMS way's state: empty when the modem answers, its SIM is ready, it is
// registered and has a signal; otherwise what is wrong. busy is set (and
// nothing checked) when a message is being sent: an alarm never waits
// behind this check.
std::string smsWayProblem(bool& busy);

// One account's state: empty when it connects, verifies the server's
// certificate and logs in (nothing sent); otherwise what is wrong.
std::string mailWayProblem(const MailAccount& account);

// One way's episode: reported once by the other way, its repair once.
struct WayEpisode {
    std::string problem;   // the broken state being reported; empty while the way works
    bool reported = false; // the report reached somebody
};

enum class WayDue { Nothing, Report, Repaired };

// The way's problem as this check found it (empty: it works). Report when a
// problem is not yet reported (again at later checks until it reached
// somebody); Repaired once when a reported way works again.
WayDue afterWayCheck(WayEpisode& episode, const std::string& problem);

// Names the people the reports of each way reach to the outbox (the SMS
// way's by e-mail and webhook, each account's and each webhook's by SMS) and
// takes over reports kept in the state file's older form; before the
// senders start.
void enlistAlarmWays(int interval, const std::vector<MailAccount>& accounts, const std::vector<std::string>& webhooks,
                     const std::vector<Person>& people);

// Runs for ever: every interval seconds checks the SMS way, each account
// and each webhook (a HEAD request), and hands reports and repairs to the
// outbox.
void checkAlarmWays(int interval, std::vector<MailAccount> accounts, std::vector<std::string> webhooks);

#endif
