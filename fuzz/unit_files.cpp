// The service's unit and drop-ins as the check reads them: who the service
// runs as and which of its settings the sandboxed check takes over.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "CheckService.h"
#include "ServiceRun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // Trailing empty fields are dropped so that input made only of empty fields becomes the
    // no-unit case, the one where the user has to be loggerwatch. An empty field before a filled
    // one stays.
    std::vector<std::string> texts = fuzz::fields(data, size, 4);
    while (!texts.empty() && texts.back().empty()) texts.pop_back();

    const std::string user = serviceUser(texts);
    FUZZ_CHECK(!user.empty(), "the service runs as somebody");
    FUZZ_CHECK(user.find('\n') == std::string::npos, "a user name is on one line");
    if (texts.empty()) FUZZ_CHECK(user == "loggerwatch", "no unit: the package's user");

    const std::vector<std::string> properties = ServiceRun::sandboxProperties(texts);
    for (const std::string& p : properties) {
        FUZZ_CHECK(p.find('\n') == std::string::npos, "a property is one line");
        FUZZ_CHECK(p.find('=') != std::string::npos, "a property is an assignment");
    }
    const std::vector<std::string> argv =
        ServiceRun::command(properties, "lw-fuzz.service", "/run/out", "/run/err", "/usr/bin/true", texts);
    // The test for an empty list stands first, since argv[0] may not be read without an element.
    FUZZ_CHECK(!argv.empty() && argv[0] == "systemd-run", "the command is systemd-run's");
    std::size_t given = 0;
    for (const std::string& a : argv) given += a.compare(0, 11, "--property=") == 0 ? 1 : 0;
    // More is allowed, fewer is not: the command may carry --property= arguments beyond those it
    // was given.
    FUZZ_CHECK(given >= properties.size(), "every property is handed on");
    return 0;
}
