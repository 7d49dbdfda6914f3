/*
 * Turns the command line into a CheckOptions and tells the caller through one int whether to go on
 * or which status to end with. parseOptions reads the arguments once from left to right and writes
 * into the options as it goes, so they may be half filled when it returns something other than -1.
 * A wrong form goes to usage, whose return value is passed on as the exit status.
 */
#include "CheckOptions.h"

#include <cstdio>
#include <string>

#include "Silence.h"
#include "Text.h"

// The header's extern declaration gives this external linkage; a const at namespace scope would
// otherwise be private to this source.
const char* const DEFAULT_CONFIG = "/etc/loggerwatch/loggerwatch.ini";

int usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: loggerwatch-check [--send] [--json] [--verbose] [CONFIG]\n"
                 "       loggerwatch-check --as-service [--send] [--json] [--verbose] [CONFIG]\n"
                 "       loggerwatch-check --silence SECTION DURATION [CONFIG]\n"
                 "       loggerwatch-check --unsilence SECTION [CONFIG]\n"
                 "Checks every alarm path of the configured site once (default CONFIG: %s).\n"
                 "  --send  also send one test e-mail to each recipient and one test SMS to each number\n"
                 "  --json  one JSON object per line\n"
                 "  --verbose  the daemon's own lines (SMTP trace, modem dialogue) on standard error\n"
                 "  --silence SECTION DURATION  no alarm for SECTION for DURATION (45, 90m, 2h, 1d); the\n"
                 "          power watch and the site's messages are SECTION loggerwatch\n"
                 "  --unsilence SECTION  lifts the silence early\n"
                 "  --status  prints the daemon's status file; exit 3 not running or stale, 4 a thread stalled\n"
                 "  --as-service  runs as a transient service with the user and sandbox of\n"
                 "          loggerwatch.service (systemd-run; as root)\n"
                 "  --configured  exit status 1, with what to do, while CONFIG names no logger\n"
                 "Exit status: 0 every step passed (warnings allowed), 1 a step failed, 2 no usable configuration.\n",
                 DEFAULT_CONFIG);
    return 2;
}

int parseOptions(int argc, char** argv, CheckOptions& o)
{
    // Needed because the path already holds the default, so its value cannot tell whether one was
    // given.
    bool pathGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Both values must be there; with fewer, the argument falls through to the test for a
        // leading dash and ends in the usage text.
        if (a == "--silence" && i + 2 < argc) {
            o.silenceSection = argv[++i];
            const std::string duration = argv[++i];
            o.silenceFor = Silence::parseDuration(duration);
            if (o.silenceFor == Silence::TOO_LONG) {
                // Refused before anything is read or written: the silences in force stay as they were.
                std::fprintf(stderr, "loggerwatch-check: %s is too long: a silence lasts at most a week (7d, %ld s)\n",
                             cleanText(duration, 40).c_str(), Silence::MAX_SECONDS);
                return 2;
            }
            // Zero is refused too, because a silenceFor of 0 means lifting the silence, which is
            // what --unsilence sets below.
            if (o.silenceFor <= 0) return usage(stderr);
        } else if (a == "--unsilence" && i + 1 < argc) {
            o.silenceSection = argv[++i];
            o.silenceFor = 0;
        } else if (a == "--status") {
            o.status = true;
        } else if (a == "--as-service") {
            o.asService = true;
        } else if (a == "--configured") {
            o.configured = true;
        } else if (a == "--send")
            o.send = true;
        else if (a == "--json")
            o.json = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--help" || a == "-h")
        {
            // Help that was asked for is no error, so the 2 that usage returns is dropped and 0
            // given instead.
            usage(stdout);
            return 0;
        }
        else if (!a.empty() && a[0] == '-')
            return usage(stderr);
        else if (!pathGiven) {
            o.path = argv[i];
            pathGiven = true;
        }
        else
            return usage(stderr);
    }
    return -1;
}
