/*
 * Reads the section that holds for the whole site and works out who gets the site's messages.
 * readSiteSettings starts from the defaults in SiteSettings, overwrites what the dictionary gives,
 * and adds a sentence to problems for a value it rejects instead of failing. sitePeople then
 * combines that result with the logger sections' contacts, separately for mail, SMS and webhook.
 * The siteKeys table serves to recognise and describe keys; its default texts are not read here.
 */
#include "Site.h"

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "EmailHandler.h"
#include "SmsHandler.h"
#include "Text.h"
#include "Webhook.h"

const char* const SITE_SECTION = "loggerwatch";

namespace {

// Null when the key is missing, which callers keep apart from an empty value. They pass the key in
// lower case, as the dictionary holds it.
const char* siteValue(const dictionary* ini, const char* key)
{
    const std::string lookup = std::string(SITE_SECTION) + ":" + key;
    return iniparser_getstring(ini, lookup.c_str(), nullptr);
}

// Whole seconds, digits only: a typo must not silently mean 0.
void readSeconds(const dictionary* ini, const char* key, int least, int& value, std::vector<std::string>& problems)
{
    // key comes in its documented spelling so that the message below can name it that way; only
    // the lookup is lowered.
    const char* text = siteValue(ini, lowered(key).c_str());
    if (text == nullptr) return;
    const std::string t = trimmed(text);
    char* end = nullptr;
    errno = 0;
    const long v = t.empty() ? -1 : std::strtol(t.c_str(), &end, 10);
    // The empty test must come first, because end is still null then. "60s" stops at the s, a
    // number too large for a long sets errno, and INT_MAX guards the cast below. The digit test
    // refuses "+60", which strtol would accept.
    if (t.empty() || *end != '\0' || errno != 0 || v < least || v > INT_MAX || !std::isdigit(static_cast<unsigned char>(t[0]))) {
        // value has not been touched yet, so the message names the default that stays in use.
        problems.push_back("[" + std::string(SITE_SECTION) + "] " + key + " '" + cleanText(t, 40) +
                           "' is no number of seconds of at least " + std::to_string(least) + ": " +
                           std::to_string(value) + " is used");
        return;
    }
    value = static_cast<int>(v);
}

// Splits at commas, trims, and drops empty items and repeats, keeping the first order: "x, y,,x"
// gives x and y. Null gives an empty list, so a missing key and an empty one read alike.
std::vector<std::string> listOf(const char* text)
{
    std::vector<std::string> out;
    if (text == nullptr) return out;
    std::string item;
    for (const char* p = text;; ++p) {
        // The terminating null ends an item just as a comma does, so the last item needs no code
        // of its own after the loop.
        if (*p == ',' || *p == '\0') {
            item = trimmed(item);
            if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return out;
}

}  // namespace

const std::vector<SiteKey>& siteKeys()
{
    // A default here is wording for the reader, such as "every section's". Changing one does not
    // change what readSiteSettings returns.
    static const std::vector<SiteKey> keys = {
        {"recoveryMessages", "no", false, "yes: say when a fault that was alarmed is over"},
        {"offlineNotice", "perLogger", false, "perLogger: one notice per logger; perNumber: one per number per outage, naming its loggers"},
        {"powerInterval", "60", false, "seconds between two polls of the power chip"},
        {"pathCheckInterval", "21600", false, "seconds between two checks of the SMS and e-mail ways; 0: none"},
        // Monitoring services keep the check's secret in the URL's path.
        {"heartbeatUrl", "none", false, "http:// or https:// URL requested while every thread makes progress",
         shownHeartbeatUrl},
        {"heartbeatInterval", "300", false, "seconds between two heartbeat requests"},
        {"stateDirectory", "/var/lib/loggerwatch", false, "where alarms sent are kept across restarts; empty: nowhere"},
        {"statusFile", "/run/loggerwatch/status", false, "the status at a glance, one line per section; empty: none"},
        {"metricsFile", "none", false, "metrics for node-exporter's textfile collector, a .prom file; empty: none"},
        {"email", "every section's", false, "the site's people by e-mail, separated by commas"},
        {"phoneNumber", "every section's", false, "the site's people by SMS, separated by commas"},
        {"smtp", "the first section's account", false, "SMTP server for the addresses named here", shownSmtpUrl},
        {"username", "the first section's account", false, "its login, also the sender"},
        {"password", "the first section's account", true, "its password"},
        // The path of a hook's URL is its secret.
        {"webhook", "every section's", false, "http:// or https:// URL the site's messages are posted to",
         shownWebhookUrl},
        {"webhookFormat", "json", false, "json: one JSON object; text: the plain text with a Title header"},
    };
    return keys;
}

// An exact comparison is enough, as the INI reader has folded section names to lower case.
bool isSiteSection(const char* name) { return name != nullptr && std::strcmp(name, SITE_SECTION) == 0; }

SiteSettings readSiteSettings(const dictionary* ini, std::vector<std::string>& problems)
{
    SiteSettings s;
    if (ini == nullptr) return s;
    if (const char* text = siteValue(ini, "recoverymessages")) {
        const std::string v = lowered(trimmed(text));
        if (v == "yes" || v == "true" || v == "on" || v == "1")
            s.recoveryMessages = true;
        else if (v == "no" || v == "false" || v == "off" || v == "0")
            s.recoveryMessages = false;
        else
            problems.push_back("[" + std::string(SITE_SECTION) + "] recoveryMessages '" + cleanText(v, 40) +
                               "' is neither yes nor no: no is used");
    }
    // perLogger needs no assignment, being what the field starts with; it is only kept from being
    // reported.
    if (const char* text = siteValue(ini, "offlinenotice")) {
        const std::string v = lowered(trimmed(text));
        if (v == "pernumber")
            s.offlineNoticePerNumber = true;
        else if (v != "perlogger")
            problems.push_back("[" + std::string(SITE_SECTION) + "] offlineNotice '" + cleanText(v, 40) +
                               "' is neither perLogger nor perNumber: perLogger is used");
    }
    readSeconds(ini, "powerInterval", 1, s.powerInterval, problems);
    // Least is 0 here because 0 turns this check off; the other two intervals must be at least 1.
    readSeconds(ini, "pathCheckInterval", 0, s.pathCheckInterval, problems);
    readSeconds(ini, "heartbeatInterval", 1, s.heartbeatInterval, problems);
    if (const char* text = siteValue(ini, "heartbeaturl")) {
        const std::string url = trimmed(text);
        // Empty when there is no "://", so such a text falls through to the problem below. The
        // scheme is lowered for the comparison only; heartbeatUrl keeps the spelling given. An
        // empty value means no heartbeat and is not reported.
        const std::string scheme = lowered(url.substr(0, url.find("://") == std::string::npos ? 0 : url.find("://")));
        if (url.empty())
            ;
        else if (scheme == "http" || scheme == "https")
            s.heartbeatUrl = url;
        else
            problems.push_back("[" + std::string(SITE_SECTION) + "] heartbeatUrl '" + shownHeartbeatUrl(url) +
                               "' is no http:// or https:// URL: no heartbeat");
    }
    // An empty value counts as given: "statusFile =" clears the path, while a missing key leaves
    // the default standing.
    if (const char* text = siteValue(ini, "statedirectory")) s.stateDirectory = trimmed(text);
    if (const char* text = siteValue(ini, "statusfile")) s.statusFile = trimmed(text);
    if (const char* text = siteValue(ini, "metricsfile")) s.metricsFile = trimmed(text);
    s.emails = listOf(siteValue(ini, "email"));
    // A bad number is reported and costs only itself. If none is left, sitePeople falls back to
    // the sections' numbers.
    for (const std::string& given : listOf(siteValue(ini, "phonenumber"))) {
        std::string number;
        if (parse_phone_number(given, number))
            s.phoneNumbers.push_back(number);
        else
            problems.push_back("[" + std::string(SITE_SECTION) + "] phoneNumber '" + cleanText(given, 40) +
                               "' is not a phone number (+ and digits): left out");
    }
    const std::string where = "[" + std::string(SITE_SECTION) + "]";
    if (const char* text = siteValue(ini, "webhook")) {
        std::string problem;
        s.webhook = usableWebhook(where, trimmed(text), problem);
        if (!problem.empty()) problems.push_back(problem);
    }
    if (const char* text = siteValue(ini, "webhookformat")) {
        std::string problem;
        s.webhookText = webhookTextFormat(where, text, problem);
        if (!problem.empty()) problems.push_back(problem);
    }
    if (const char* v = siteValue(ini, "smtp")) s.account.smtp = v;
    if (const char* v = siteValue(ini, "username")) s.account.username = v;
    if (const char* v = siteValue(ini, "password")) s.account.password = v;
    return s;
}

std::vector<std::string> unknownSiteKeys(const dictionary* ini)
{
    std::vector<std::string> out;
    if (ini == nullptr) return out;
    const std::string prefix = std::string(SITE_SECTION) + ":";
    for (ssize_t i = 0; i < ini->size; ++i) {
        const char* key = ini->key[i];
        // The colon in the prefix keeps out a section whose name merely begins alike, and also the
        // entry the section's header leaves.
        if (key == nullptr || std::strncmp(key, prefix.c_str(), prefix.size()) != 0) continue;
        const std::string name = key + prefix.size();
        const auto& known = siteKeys();
        // Table names are lowered to meet the folded name, which is also how an unknown key is
        // returned.
        if (std::none_of(known.begin(), known.end(), [&](const SiteKey& k) { return lowered(k.name) == name; }))
            out.push_back(name);
    }
    return out;
}

std::string shownHeartbeatUrl(const std::string& url)
{
    const std::string::size_type scheme = url.find("://");
    // Without "://" the host cannot be told from the secret, so nothing of the text is shown.
    if (scheme == std::string::npos) return PASSWORD_MASK;
    const std::string::size_type hostEnd = url.find_first_of("/?#", scheme + 3);
    // The host starts 3 past the scheme's end. With "://" at 5 and the host's end at 12 it is 12 -
    // 5 - 3 = 4 characters from position 8.
    std::string host = url.substr(scheme + 3, hostEnd == std::string::npos ? std::string::npos : hostEnd - scheme - 3);
    // A login in front of the host is a secret too.
    const std::string::size_type at = host.rfind('@');
    // The last @ counts, so an @ inside the password stays in the masked part.
    if (at != std::string::npos) host = std::string(PASSWORD_MASK) + "@" + host.substr(at + 1);
    std::string shown = url.substr(0, scheme + 3) + host;
    // A slash is written even where the host ended at ? or #. A URL that ends with its host gets
    // no mask here.
    if (hostEnd != std::string::npos) shown += std::string("/") + PASSWORD_MASK;
    return cleanText(shown);
}

// For each of the three ways, a list named by the site replaces the sections' contacts rather than
// adding to them. Each Person returned has one way filled in; mail comes first, then SMS, then
// webhooks.
std::vector<Person> sitePeople(const std::vector<SectionContact>& sections, const SiteSettings& site)
{
    std::vector<Person> people;
    if (!site.emails.empty()) {
        MailAccount account = site.account;
        if (account.smtp.empty()) {
            for (const SectionContact& c : sections)
                if (!c.account.smtp.empty()) {
                    // The whole account is taken, so server, login and password are not mixed from
                    // two sources. If no section has a server either, the site's account stays as
                    // it is.
                    account = c.account;
                    break;
                }
        }
        for (const std::string& e : site.emails) people.push_back({e, account, ""});
    } else {
        for (const SectionContact& c : sections) {
            if (c.email.empty()) continue;
            // An address shared by two sections is listed once, with the account of the section
            // that comes first.
            const bool known = std::any_of(people.begin(), people.end(), [&](const Person& p) { return p.email == c.email; });
            if (!known) people.push_back({c.email, c.account, ""});
        }
    }
    std::vector<std::string> numbers = site.phoneNumbers;
    if (numbers.empty()) {
        for (const SectionContact& c : sections)
            if (!c.phoneNumber.empty() && std::find(numbers.begin(), numbers.end(), c.phoneNumber) == numbers.end())
                numbers.push_back(c.phoneNumber);
    }
    for (const std::string& n : numbers) people.push_back({"", {}, n});
    if (!site.webhook.empty()) {
        people.push_back({"", {}, "", site.webhook, site.webhookText});
    } else {
        std::vector<std::string> hooks;
        for (const SectionContact& c : sections)
            if (!c.webhook.empty() && std::find(hooks.begin(), hooks.end(), c.webhook) == hooks.end()) {
                // hooks serves only to spot repeats. When sections share a URL but differ in
                // format, the first one's format is used.
                hooks.push_back(c.webhook);
                people.push_back({"", {}, "", c.webhook, c.webhookText});
            }
    }
    return people;
}
