// A logger section with only what the age probe uses, for tests and tools.
#ifndef LOGGERWATCH_TESTS_WATCH_SETTINGS_H
#define LOGGERWATCH_TESTS_WATCH_SETTINGS_H

#include "Settings.h"

// url and mask must outlive the watcher made from it.
inline SectionSettings watchSettings(const char* url, const char* mask, int delay)
{
    SectionSettings s;
    s.name = "test";
    s.url = url;
    s.mask = mask;
    s.delay = delay;
    return s;
}

#endif
