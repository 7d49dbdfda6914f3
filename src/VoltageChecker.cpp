#include "VoltageChecker.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "SmsHandler.h"

namespace {

const char* const STATUS_COMMAND = "i2cget -f -y 0 0x24 0x0A";
// Bit 3 of the chip's status register: external supply present.
const unsigned long SUPPLY_PRESENT = 0x08;

struct PipeCloser {
    void operator()(std::FILE* f) const { pclose(f); }
};

// The output quoted on one line, so a problem report stays one line.
std::string quoted(const std::string& output)
{
    std::string s = output;
    s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
    std::string q = "'";
    for (char c : s) {
        if (c == '\n')
            q += "\\n";
        else if (c == '\r')
            q += "\\r";
        else
            q += c;
    }
    return q + "'";
}

void reportNoReading(const std::string& problem)
{
    std::cerr << "Power check: no reading, " << problem << std::endl;
}

}  // namespace

VoltageChecker::VoltageChecker(int interval, const std::vector<std::string>& phoneNumbers)
    : phoneNumbers(phoneNumbers), interval(interval)
{
}

void VoltageChecker::runWrapper(VoltageChecker* checker) { checker->run(); }

PowerPoll decidePowerPoll(const std::string& output, bool outageReported)
{
    unsigned long value = 0;
    try {
        value = std::stoul(output, nullptr, 16);
    } catch (const std::invalid_argument&) {
        if (output.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
            return {false, outageReported, "no output from i2cget"};
        return {false, outageReported, "no hexadecimal number in " + quoted(output)};
    } catch (const std::out_of_range&) {
        return {false, outageReported, "number out of range in " + quoted(output)};
    }
    if (value & SUPPLY_PRESENT) return {false, false, ""};
    return {!outageReported, true, ""};
}

void VoltageChecker::run()
{
    bool outageReported = true;
    const std::string message = "Power supply went out!";
    for (;;) {
        PowerPoll poll{false, outageReported, ""};
        try {
            poll = decidePowerPoll(exec(STATUS_COMMAND), outageReported);
        } catch (const std::exception& e) {
            // A poll that cannot run is no reading; the watch goes on.
            poll.problem = e.what();
        }
        if (!poll.problem.empty()) reportNoReading(poll.problem);
        if (poll.sendAlarm) {
            for (const std::string& number : phoneNumbers) {
                Sms sms(number, message);
                sms.send();
            }
        }
        outageReported = poll.outageReported;
        sleep(interval);
    }
}

std::string exec(const char* cmd)
{
    char buffer[128];
    std::string result;
    // pclose runs on every way out, also when appending throws.
    std::unique_ptr<std::FILE, PipeCloser> pipe(popen(cmd, "r"));
    if (!pipe) throw std::runtime_error("popen() failed!");
    while (!std::feof(pipe.get())) {
        if (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) result += buffer;
    }
    return result;
}
