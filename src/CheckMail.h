// The check's mail steps: which way an alarm takes, and each SMTP account
// the site's sections name, logged into once.
#ifndef LOGGERWATCH_CHECKMAIL_H
#define LOGGERWATCH_CHECKMAIL_H

#include <string>
#include <vector>

#include "CheckReport.h"
#include "ConfigText.h"
#include "Settings.h"

struct SiteSettings;

// Which way an alarm would take right now.
StepResult checkReachability();

// One SMTP account: connection, TLS, login without sending; with send, one
// test message to each of the recipients.
std::vector<StepResult> checkMailAccount(const std::string& smtp, const std::string& username,
                                         const std::string& password, const std::vector<std::string>& recipients,
                                         bool send);

struct Account {
    std::string smtp, username, password;
    std::vector<std::string> recipients;
    bool passwordCut = false;  // in the file, at a ';' or '#': a refused login is likely that
};

// The site's accounts, each once: one per (server, login, password) of the
// sections (named in the file as sectionNames), each recipient once, the
// site section's own account last; written: the file's key lines.
std::vector<Account> mailAccounts(const std::vector<SectionSettings>& settings,
                                  const std::vector<std::string>& sectionNames, const SiteSettings& site,
                                  const std::vector<KeyLine>& written);

// checkMailAccount for one account, a refused login naming a password the
// file cut.
std::vector<StepResult> checkAccount(const Account& account, bool send);

#endif
