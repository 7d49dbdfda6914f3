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
#include "Settings.h"
#include "Text.h"

// Whether a reload finds a section unchanged: the same name and every key
// of the section's table with the same value as read (a key left out reads
// as its default, so writing the default changes nothing).
bool sameSettings(const SectionSettings& a, const SectionSettings& b);

// Loads the file, starts the threads and joins them; SIGHUP re-reads it. Returns -1 when the file
// cannot be loaded or has no section; in normal operation it never returns.
int parse_ini_file(char* ini_name);

#endif
