// Site-wide settings: the optional section [loggerwatch] of the configuration
// file, which is no logger, and the site's people that site-wide messages
// reach.
#ifndef LOGGERWATCH_SITE_H
#define LOGGERWATCH_SITE_H

#include <string>
#include <vector>

#include <iniparser/iniparser.h>

#include "Settings.h"

// The name of the section that holds them (as the INI reader folds it).
extern const char* const SITE_SECTION;

// An SMTP account alarm e-mails go out through: a section's, or the site's.
struct MailAccount {
    std::string smtp;
    std::string username;
    std::string password;
};

struct SiteSettings {
    bool recoveryMessages = false;   // say when a fault that was alarmed is over
    bool offlineNoticePerNumber = false;  // one offline notice per number, naming its loggers
    int powerInterval = 60;          // seconds between two polls of the power chip
    int pathCheckInterval = 21600;   // seconds between two checks of the alarm ways; 0: none
    std::string heartbeatUrl;        // requested while the daemon is alive; empty: no heartbeat
    int heartbeatInterval = 300;     // seconds between two heartbeat requests
    std::string stateDirectory = "/var/lib/loggerwatch";  // where the kept state lives; empty: none
    std::string statusFile = "/run/loggerwatch/status";   // status at a glance; empty: none
    std::string metricsFile;         // node-exporter textfile metrics; empty: none
    std::vector<std::string> emails;        // the site's people by e-mail, when named here
    std::vector<std::string> phoneNumbers;  // and by SMS
    MailAccount account;                    // for the addresses named here
    std::string webhook;                    // the site's webhook, when named here
    bool webhookText = false;               // webhookFormat = text
};

// The keys of the section, each with its default as documented (the reading
// itself, with its checks, is readSiteSettings').
using SiteKey = SettingKey;
const std::vector<SiteKey>& siteKeys();

// Reads [loggerwatch]; every missing key keeps its default. Each value that
// cannot be used is said in `problems` (one line each, no secret in it) and
// keeps its default.
SiteSettings readSiteSettings(const dictionary* ini, std::vector<std::string>& problems);

// The keys of [loggerwatch] that are none of siteKeys(), as loaded.
std::vector<std::string> unknownSiteKeys(const dictionary* ini);

// Whether a dictionary section is the site's, not a logger's.
bool isSiteSection(const char* name);

// The heartbeat URL as a log may show it: scheme and host, the rest (where
// monitoring services keep the check's secret) masked.
std::string shownHeartbeatUrl(const std::string& url);

// Someone a site-wide message goes to: an address with the account it goes
// out through, or a number.
struct Person {
    std::string email;
    MailAccount account;
    std::string phoneNumber;
    std::string webhook = "";   // a webhook's URL; empty: none
    bool webhookText = false;   // posted in the text form, not json
};

// A logger section as the site's people are drawn from it.
struct SectionContact {
    std::string email;
    std::string phoneNumber;  // usable, blanks removed; empty when none
    MailAccount account;
    std::string webhook = "";  // usable (http or https); empty when none
    bool webhookText = false;
};

// The distinct addresses and numbers of all sections, each address with the
// account of the first section that names it; the site's own lists instead,
// where it names any (its addresses through its account, or the first
// section's that has one). Webhooks likewise: the site's, or every section's
// distinct one, each a person of its own.
std::vector<Person> sitePeople(const std::vector<SectionContact>& sections, const SiteSettings& site);

#endif
