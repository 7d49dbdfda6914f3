// The settings of a logger section: read from the loaded configuration and
// shown (secrets masked) at start-up.
#ifndef LOGGERWATCH_SETTINGS_H
#define LOGGERWATCH_SETTINGS_H

#include <cstdio>
#include <string>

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
};

// Reads section number `index` (from 0) in the order the watcher needs it.
SectionSettings readSection(const dictionary* ini, int index);

// Writes every dictionary entry in iniparser_dump's line forms, passwords
// masked, also one inside an smtp URL.
void dumpSettings(const dictionary* ini, FILE* out);

#endif
