// The settings of a logger section: one table of its keys drives reading
// them, the masked dump, the check's config line and the unknown-key
// warnings, so that a new key is one row.
#ifndef LOGGERWATCH_SETTINGS_H
#define LOGGERWATCH_SETTINGS_H

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <iniparser/iniparser.h>

// The settings of one configuration section, as the watcher receives them.
struct SectionSettings {
    std::string name;       // the section's name, as the INI reader folds it
    const char* url = "";   // points into the loaded dictionary
    const char* mask = "";  // points into the loaded dictionary
    int delay = 10;
    std::string phoneNumber;
    std::string email;
    std::string smtp;
    std::string username;
    std::string password;
    std::string checkCommand;  // run on the logger after the age check; empty: none
    std::string webhook;
    std::string webhookFormat;
};

// One key of a section, as the documentation gives it. The site's keys
// (Site.h) have this shape too, so that one dump masks both.
struct SettingKey {
    const char* name;       // as documented: the file may write it in any case
    const char* byDefault;  // as documented, "" as empty; a logger's missing key reads as it
    bool secret;            // never shown, whatever its value
    const char* meaning;
    // How a value that holds a secret part is shown; null: as it is.
    std::string (*shown)(const std::string& value) = nullptr;
    // An opt-in key: the check's config line and its list of a section's
    // keys show it only when it is set.
    bool lineWhenSet = false;
};

// A logger section's key with the field it fills. url and mask stay
// pointers into the dictionary, the other texts are copies.
struct SectionKey : SettingKey {
    std::variant<const char* SectionSettings::*, std::string SectionSettings::*, int SectionSettings::*> field;
};

// Every key of a logger's section, in the order the check's config line shows them.
const std::vector<SectionKey>& sectionKeys();

// The row of key name `name` (in any case) among sectionKeys(); null when none.
const SectionKey* sectionKey(const std::string& name);

// Reads section number `index` (from 0); a missing key reads as its row's
// default. A section that does not exist gives all defaults and no name.
SectionSettings readSection(const dictionary* ini, int index);

// The value of a row's field as text ("10" for a delay of 10).
std::string settingText(const SectionKey& key, const SectionSettings& s);

// The settings as the check shows them: "url=... mask=... delay=..." with
// every row in table order, secrets masked, text from outside cleaned.
std::string settingsLine(const SectionSettings& s);

// Writes every dictionary entry in iniparser_dump's line forms, secret
// values masked and partly secret ones shown with the secret part masked,
// under any section: a password stays a secret where it is misplaced.
void dumpSettings(const dictionary* ini, FILE* out);

#endif
