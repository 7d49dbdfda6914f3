// Entry point of loggerwatch-check.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "LoggerCheck.h"

int main(int argc, char** argv)
{
    // A closed output pipe must fail the write, not kill the check.
    std::signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // As the daemon: no core file may hold the SMTP passwords.
    prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
#endif
    try {
        return checkMain(argc, argv);
    } catch (const std::exception& e) {
        // Status 1 (a step failed), never an abort.
        std::fprintf(stderr, "loggerwatch-check: %s\n", e.what());
        return 1;
    }
}
