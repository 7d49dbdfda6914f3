#include "VoltageChecker.h"

#include <unistd.h>

#include <stdexcept>

VoltageChecker::VoltageChecker(int interval, const std::vector<std::string>& phoneNumbers)
    : phoneNumbers(phoneNumbers), interval(interval)
{
}

void VoltageChecker::runWrapper(VoltageChecker* checker) { checker->run(); }

// PLACEHOLDER until the power watch lands.
void VoltageChecker::run()
{
    for (;;) sleep(3600);
}

std::string exec(const char*) { throw std::runtime_error("popen() failed!"); }
