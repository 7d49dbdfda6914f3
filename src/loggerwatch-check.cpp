// Entry point of loggerwatch-check.
#include <csignal>

#include "LoggerCheck.h"

int main(int argc, char** argv)
{
    // A closed output pipe must fail the write, not kill the check.
    std::signal(SIGPIPE, SIG_IGN);
    return checkMain(argc, argv);
}
