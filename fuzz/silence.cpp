// The silences file: whatever it holds is read without a fault, and what
// it reads as is written so that it reads the same again; lengths as typed.
#include <cctype>
#include <map>
#include <string>

#include "FuzzCheck.h"
#include "Silence.h"

namespace {

// A std::map iterates in key order, so walking both maps in step pairs equal section names. Two
// entries match only if name, end time and length all agree.
bool same(const std::map<std::string, Silence::Entry>& a, const std::map<std::string, Silence::Entry>& b)
{
    // Must come before the loop, which tests only a's end: a longer a would run j past b.end(),
    // and a longer b would pass as equal.
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || i->second.until != j->second.until || i->second.length != j->second.length)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto silences = Silence::parse(text);
    for (const auto& s : silences) {
        FUZZ_CHECK(!s.first.empty(), "a silence names a section");
        FUZZ_CHECK(s.second.length > 0 && s.second.length <= Silence::MAX_SECONDS, "a silence lasts at most a week");
        FUZZ_CHECK(s.second.until >= 0, "a silence ends at a time");
    }
    // Compared with the parsed silences, not with the input text, since the input may hold
    // anything. The first check shows that no entry is lost or changed, the second that the
    // written text is stable.
    const std::string written = Silence::format(silences);
    FUZZ_CHECK(same(Silence::parse(written), silences), "the file written reads back the same silences");
    FUZZ_CHECK(Silence::format(Silence::parse(written)) == written, "and is written the same again");

    // The same raw input is now taken as one typed length. Zero passes here, while a silence read
    // from the file must last longer than zero.
    const long seconds = Silence::parseDuration(text);
    FUZZ_CHECK(seconds == Silence::MALFORMED || seconds == Silence::TOO_LONG ||
                   (seconds >= 0 && seconds <= Silence::MAX_SECONDS),
               "a length is within a week, too long or malformed");
    if (seconds >= 0) {
        FUZZ_CHECK(!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])), "a length starts with digits");
        // Splits "90m" into digits up to index 2 and the unit "m"; "90" finds no other character
        // and has no unit. An accepted "1h30m" would fail, its unit being "h30m".
        const std::size_t digits = text.find_first_not_of("0123456789");
        const std::string unit = digits == std::string::npos ? "" : text.substr(digits);
        FUZZ_CHECK(unit.empty() || unit == "s" || unit == "m" || unit == "h" || unit == "d", "a length has a unit or none");
    }
    return 0;
}
