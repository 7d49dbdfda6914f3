// Entry point and start-up: loads the configuration, starts one watcher thread
// per section and the power-supply watch, then waits for them.
#ifndef LOGGERWATCH_MAIN_H
#define LOGGERWATCH_MAIN_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <iniparser/iniparser.h>

#include "ConfigText.h"
#include "Text.h"

// The settings of one configuration section, as the watcher receives them.
struct SectionSettings {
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

// Loads the file, starts the threads and joins them. Returns -1 when the file
// cannot be loaded or has no section; in normal operation it never returns.
int parse_ini_file(char* ini_name);

#endif
