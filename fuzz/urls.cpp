// URLs that may hold a login: whatever the setting, the password in it is
// shown masked, and the smtp URL handed to libcurl holds none of it.
#include <string>

#include "EmailHandler.h"
#include "FuzzCheck.h"
#include "Site.h"
#include "Text.h"


namespace {

// Whether some piece of the password, four bytes or longer, is in shown
// but not in what the same URL with another password shows: a piece of the
// host or path may well look like one.
bool revealed(const std::string& password, const std::string& shown, const std::string& shownWithout)
{
    // A setting without a scheme is shown with the one it means.
    std::string s = lowered(shown);
    const std::string w = lowered(shownWithout) + " smtp:// smtps://";
    const std::string p = lowered(password);
    const std::string mask = lowered(PASSWORD_MASK);
    // The mark of a cut is no piece of anybody's password.
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "...") == 0) s.resize(s.size() - 3);
    for (std::size_t at = 0; at < p.size(); ++at)
        for (std::size_t n = 4; at + n <= p.size(); ++n) {
            const std::string piece = p.substr(at, n);
            if (s.find(piece) != std::string::npos && w.find(piece) == std::string::npos &&
                mask.find(piece) == std::string::npos)
                return true;
        }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto f = fuzz::fields(data, size, 5);
    // Any setting at all: taken apart without a fault.
    (void)shownSmtpUrl(f[0]);
    (void)inspectSmtpUrl(f[0]);
    FUZZ_CHECK(fuzz::printable(shownHeartbeatUrl(f[0])), "the heartbeat URL is shown printable");

    // A URL with a login in it: scheme, user, password, host, the rest.
    const std::string& user = f[1];
    const std::string& password = f[2];
    const std::string& host = f[3];
    const std::string& rest = f[4];
    if (password.size() < 4 || password.size() > 64 || user.find_first_of(":@/?#") != std::string::npos ||
        host.find_first_of("@/?#") != std::string::npos || password.find('@') != std::string::npos)
        return 0;
    const unsigned choice = f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]);
    const std::string scheme = choice % 3 == 0 ? "smtp://" : choice % 3 == 1 ? "smtps://" : "";
    // Without a scheme, "user://..." is one: such a setting names another URL.
    if (scheme.empty() && (user + ":" + password).find("://") != std::string::npos) return 0;

    // The whole login is masked, whatever the password holds (';', '/', '?', '#').
    {
        const std::string setting = scheme + user + ":" + password + "@" + host + rest;
        // Compared with the same URL whose password is the mask: libcurl puts
        // both together again the same way (an IPv6 host written shorter).
        const std::string without = scheme + user + ":" + PASSWORD_MASK + "@" + host + rest;
        FUZZ_CHECK(!revealed(password, shownSmtpUrl(setting), shownSmtpUrl(without)),
                   "the smtp URL is shown without its password");
        const SmtpUrl inspected = inspectSmtpUrl(setting);
        FUZZ_CHECK(!revealed(password, inspected.url, inspectSmtpUrl(without).url),
                   "libcurl gets the smtp URL without its password");
    }

    // A password with '/', '?' or '#' is no URL's login (it would be written %2F).
    if (password.find_first_of("/?#") == std::string::npos) {
        const std::string url = "https://" + user + ":" + password + "@" + host + rest;
        FUZZ_CHECK(!revealed(password, shownHeartbeatUrl(url), shownHeartbeatUrl("https://" + host + rest)),
                   "the heartbeat URL is shown without its password");
    }
    return 0;
}
