/*
 * Tests whether alarm mail can be sent, from the list of accounts to the delivered message.
 * mailAccounts merges the sections' logins into distinct accounts and adds the site's.
 * checkAccount passes one of them to checkMailAccount, which logs in, turns libcurl's result into
 * steps and, if asked, sends a test message to each recipient. checkReachability stands apart and
 * only tells which way alarms would go now.
 */
#include "CheckMail.h"

#include <curl/curl.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "EmailHandler.h"
#include "Limits.h"
#include "Probe.h"
#include "Site.h"
#include "Text.h"

namespace {

const char* const TEST_SUBJECT = "loggerwatch-check: test message, no alarm";

}  // namespace

StepResult checkReachability()
{
    if (internetReachable()) return step(Verdict::Pass, "", "internet", "probe site reachable: alarms go by e-mail");
    return step(Verdict::Warn, "", "internet", "probe site unreachable: alarms go by SMS");
}

// Messages are sent only after a successful login, and a failed delivery does not stop the ones to
// the remaining recipients.
std::vector<StepResult> checkMailAccount(const std::string& smtp, const std::string& username,
                                         const std::string& password, const std::vector<std::string>& recipients,
                                         bool send)
{
    std::vector<StepResult> out;
    const std::string who = cleanText(username) + " at " + cleanText(shownSmtpUrl(smtp)) + ": ";
    std::string detail;
    const int rc = Email::verifyLogin(smtp, username, password, MAIL_SERVER_S, detail);
    std::string why = cleanText(detail.empty() ? curl_easy_strerror(static_cast<CURLcode>(rc)) : detail);
    // How far the dialogue got follows from where libcurl stopped.
    int reached = 0;  // 0 connection, 1 TLS, 2 login, 3 all
    // reached counts the steps that passed and is also the index of the one that failed.
    // CURLE_LOGIN_DENIED sets it to 2, which gives a Pass for mail.connect and mail.tls and a Fail
    // for mail.login.
    switch (rc) {
        case CURLE_OK:
            reached = 3;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            why = "the URL's scheme is neither smtp:// nor smtps://; nothing was tried";
            break;
        case CURLE_USE_SSL_FAILED:
            reached = 1;
            why = "the server offers no TLS (" + why + "); the login is never sent in clear";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            reached = 1;
            break;
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
            reached = 2;
            why = "login refused (" + why + ")";
            break;
        // Any other code, such as a host name that does not resolve or a timeout, leaves reached
        // at 0 and is reported as a failed mail.connect with libcurl's own words.
        default:
            break;
    }
    if (reached > 0) out.push_back(step(Verdict::Pass, "", "mail.connect", who + "server answers"));
    if (reached > 1) out.push_back(step(Verdict::Pass, "", "mail.tls", who + "TLS with a verified certificate"));
    if (reached == 3) {
        out.push_back(step(Verdict::Pass, "", "mail.login", who + "logged in, nothing sent"));
    } else {
        static const char* const names[] = {"mail.connect", "mail.tls", "mail.login"};
        // The value 3 went the other way, so reached is 0 to 2 here and fits the three names.
        out.push_back(step(Verdict::Fail, "", names[reached], who + why));
        return out;
    }
    if (!send) return out;
    for (const std::string& to : recipients) {
        Email mail(to, username, "Zirezedo", TEST_SUBJECT,
                   "This is a test of the alarm path by e-mail, sent by loggerwatch-check. No logger is in fault.",
                   "");
        const int sent = mail.send(smtp, username, password);
        if (sent == 0)
            out.push_back(step(Verdict::Pass, "", "mail.send", who + "test message delivered to " + cleanText(to)));
        else
            out.push_back(step(Verdict::Fail, "", "mail.send",
                               who + "test message to " + cleanText(to) + " not delivered: " + mail.failure()));
    }
    return out;
}

// settings and sectionNames run in parallel: the name at n belongs to the settings at n, so
// sectionNames must be at least as long.
std::vector<Account> mailAccounts(const std::vector<SectionSettings>& settings,
                                  const std::vector<std::string>& sectionNames, const SiteSettings& site,
                                  const std::vector<KeyLine>& written)
{
    std::vector<Account> accounts;
    // Shared by all accounts, so an address gets one test message, from the first account that
    // names it. An account can thus end up without recipients; its login is still checked.
    std::set<std::string> seenRecipients;
    auto passwordCut = [&](const std::string& section) {
        return std::any_of(written.begin(), written.end(), [&](const KeyLine& l) {
            return l.section == section && l.key == "password" && commentStart(l.written) != std::string::npos;
        });
    };
    for (std::size_t n = 0; n < settings.size(); ++n) {
        const SectionSettings& s = settings[n];
        if (s.smtp.empty()) continue;
        // The pointer is found anew for each section, because a push_back may move the elements
        // and leave an older one dangling.
        Account* account = nullptr;
        for (Account& a : accounts)
            if (a.smtp == s.smtp && a.username == s.username && a.password == s.password) account = &a;
        if (account == nullptr) {
            accounts.push_back({s.smtp, s.username, s.password, {}});
            account = &accounts.back();
        }
        // Once a section sharing this login has a cut password the mark stays, whatever later
        // sections hold.
        account->passwordCut = account->passwordCut || passwordCut(sectionNames[n]);
        if (!s.email.empty() && seenRecipients.insert(s.email).second) account->recipients.push_back(s.email);
    }
    // The site's account needs addresses as well as smtp to be listed. It gets an entry of its own
    // even where a section has the same login, and comes last, so addresses already taken by a
    // section are not repeated.
    if (!site.account.smtp.empty() && !site.emails.empty()) {
        Account a{site.account.smtp, site.account.username, site.account.password, {}, passwordCut(SITE_SECTION)};
        for (const std::string& e : site.emails)
            if (seenRecipients.insert(e).second) a.recipients.push_back(e);
        accounts.push_back(a);
    }
    return accounts;
}

std::vector<StepResult> checkAccount(const Account& account, bool send)
{
    std::vector<StepResult> results =
        checkMailAccount(account.smtp, account.username, account.password, account.recipients, send);
    // The hint is added only where a cut password can be the cause: a failed connection or TLS
    // step keeps its reason unchanged.
    for (StepResult& r : results)
        if (account.passwordCut && r.step == "mail.login" && r.verdict == Verdict::Fail)
            r.reason += "; the password was cut at a ';' or '#' in the file (see the config warning): quote it";
    return results;
}
