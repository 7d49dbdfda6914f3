// The check's command line.
#ifndef LOGGERWATCH_CHECKOPTIONS_H
#define LOGGERWATCH_CHECKOPTIONS_H

#include <cstdio>
#include <string>

extern const char* const DEFAULT_CONFIG;

struct CheckOptions {
    bool send = false, json = false, verbose = false;
    std::string path = DEFAULT_CONFIG;
    std::string silenceSection;
    bool status = false, asService = false, configured = false;
    long silenceFor = -1;  // seconds; 0 lifts it
};

// Reads the command line into options: -1 when the check goes on, else the
// exit status the program ends with (the usage or the refusal said).
int parseOptions(int argc, char** argv, CheckOptions& options);

// The usage text on to; the exit status of a wrong command line.
int usage(std::FILE* to);

#endif
