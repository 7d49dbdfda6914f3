// Runs the power-supply watch alone, with a short interval, for the tests:
//   power_watch [--fd-limit] INTERVAL [PHONE_NUMBER...]
// --fd-limit leaves no descriptor free for a pipe, so every poll's command
// fails to start. Output is unbuffered so a test sees each line at once.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Outbox.h"
#include "VoltageChecker.h"

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int first = 1;
    bool fdLimit = argc > 1 && std::strcmp(argv[1], "--fd-limit") == 0;
    if (fdLimit) ++first;
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--fd-limit] INTERVAL [PHONE_NUMBER...]\n", argv[0]);
        return 2;
    }
    int interval = std::atoi(argv[first]);
    std::vector<std::string> numbers(argv + first + 1, argv + argc);
    if (fdLimit) {
        rlimit none{3, 3};  // 0, 1 and 2 stay open; a pipe needs two more
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    VoltageChecker* checker = new VoltageChecker(interval, numbers);
    checker->enlist();
    Outbox::dropUnclaimed(VoltageChecker::keptKeys());
    Outbox::start();
    std::thread watch(VoltageChecker::runWrapper, checker);
    watch.join();
    return 0;
}
