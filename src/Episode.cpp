/*
 * Turns an episode into one line of key=value words and back, and derives the key that names it.
 * Writer and parser mirror each other: a field left out in writing is one whose default the parser
 * restores, and free text is escaped on the way out and decoded on the way in. One table of kinds
 * supplies both the kept names and the ranks.
 */
#include "Episode.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <tuple>

#include "State.h"

namespace {

// The name goes into kept records and keys: a record whose name is no longer in the table is
// rejected by parseEpisode.
struct KindText {
    Kind kind;
    const char* name;
    Rank rank;
};
const KindText KINDS[] = {
    {Kind::Unreachable, "unreachable", Rank::Alarm}, {Kind::Stale, "stale", Rank::Alarm},
    {Kind::Offline, "offline", Rank::Notice},        {Kind::PowerOutage, "outage", Rank::Alarm},
    {Kind::PowerBlind, "blind", Rank::Alarm},        {Kind::OutageUnheard, "unheard", Rank::Report},
    {Kind::SmsWay, "smsway", Rank::Report},          {Kind::MailWay, "mailway", Rank::Report},
    {Kind::WebhookWay, "hookway", Rank::Report},
    {Kind::Heartbeat, "heartbeat", Rank::Report},
    {Kind::CheckFailed, "checkfailed", Rank::Alarm},
};

const KindText& entry(Kind kind)
{
    for (const KindText& k : KINDS)
        if (k.kind == kind) return k;
    // A kind without a row would be named and ranked as unreachable, so each new Kind needs a row.
    return KINDS[0];
}

// A whole number; one past what a long holds is kept as the largest, which
// no range admits.
bool number(const std::string& text, long& value)
{
    // Empty text succeeds and leaves value alone, so the caller's default stands.
    if (text.empty()) return true;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0') return false;
    // Where long has 32 bits, 3000000000 fits strtoll without ERANGE; the comparisons catch it.
    value = errno == ERANGE || v > LONG_MAX || v < LONG_MIN ? LONG_MAX : static_cast<long>(v);
    return true;
}

}  // namespace

bool plausibleTime(long t, long now) { return t >= EARLIEST_KEPT_TIME && t <= now + 86400; }

long keptTime(const std::string& text, long now)
{
    // Empty text leaves 0, which is before EARLIEST_KEPT_TIME, so it too yields now.
    long t = 0;
    return number(text, t) && plausibleTime(t, now) ? t : now;
}

Rank rankOf(Kind kind) { return entry(kind).rank; }

const char* kindName(Kind kind) { return entry(kind).name; }

bool kindNamed(const std::string& name, Kind& kind)
{
    for (const KindText& k : KINDS)
        if (name == k.name) {
            kind = k.kind;
            return true;
        }
    return false;
}

bool EpisodeId::operator<(const EpisodeId& o) const
{
    // Must compare the same fields as operator==, or ordered containers and equality would
    // disagree.
    return std::tie(kind, owner, detail) < std::tie(o.kind, o.owner, o.detail);
}

bool EpisodeId::operator==(const EpisodeId& o) const
{
    return kind == o.kind && owner == o.owner && detail == o.detail;
}

std::string recordWord(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        // '%' is escaped as well, so "50% up" becomes "50%25%20up" and decodes unambiguously. The
        // unsigned char matters: isalnum is undefined for negative values other than EOF.
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string fromRecordWord(const std::string& word)
{
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        // A '%' without two characters after it, or not followed by a hex number, is copied as it
        // stands.
        if (word[i] == '%' && i + 2 < word.size()) {
            const std::string hex = word.substr(i + 1, 2);
            char* end = nullptr;
            const long v = std::strtol(hex.c_str(), &end, 16);
            if (*end == '\0') {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += word[i];
    }
    return out;
}

std::string episodeKey(const EpisodeId& id)
{
    // FNV-1a: the same key from every build, on every board.
    std::uint64_t h = 1469598103934665603ULL;
    // The newline keeps owner "ab" with detail "c" apart from owner "a" with detail "bc". The cast
    // stops bytes from 0x80 up being sign-extended where char is signed, which would change the
    // key.
    for (char c : id.owner + '\n' + id.detail) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%s-%016llx", kindName(id.kind), static_cast<unsigned long long>(h));
    return text;
}

std::string episodeRecord(const Episode& e)
{
    std::string r = std::string("kind=") + kindName(e.id.kind) + " section=" + recordWord(e.id.owner);
    if (!e.id.detail.empty()) r += " detail=" + recordWord(e.id.detail);
    r += " since=" + std::to_string(e.since);
    if (e.until != 0) r += " until=" + std::to_string(e.until);
    if (!e.open) r += " over=1";
    if (e.alarmDue) r += " due=1";
    if (e.tried) r += " tried=1";
    // The recovery texts are written only once the episode is over; while it is open they are
    // dropped.
    if (!e.open) {
        r += " rsubject=" + recordWord(e.recovery.subject) + " rbody=" + recordWord(e.recovery.body) +
             " rsms=" + recordWord(e.recovery.smsText) + " rwhat=" + recordWord(e.recovery.what);
    }
    std::string reached;
    // People with no way set are skipped, since the parser rejects a 0. Email and SMS together are
    // 1 | 2, written as "name:3".
    for (const auto& p : e.reached)
        if (p.second != 0) reached += (reached.empty() ? "" : ",") + recordWord(p.first) + ":" + std::to_string(p.second);
    if (!reached.empty()) r += " reached=" + reached;
    return r;
}

bool parseEpisode(const std::string& record, Episode& e, std::string* why)
{
    if (why != nullptr) why->clear();
    // Starts from defaults, so nothing of the caller's old episode survives; after a false return
    // e may be partly filled.
    e = Episode{};
    if (!kindNamed(State::field(record, "kind"), e.id.kind)) return false;
    e.id.owner = fromRecordWord(State::field(record, "section"));
    e.id.detail = fromRecordWord(State::field(record, "detail"));
    if (e.id.owner.empty()) return false;
    if (!number(State::field(record, "since"), e.since) || !number(State::field(record, "until"), e.until)) return false;
    // Every later sum (now - since, a lasting's length) stays within a long.
    const long now = static_cast<long>(std::time(nullptr));
    // An until of 0 means no end was kept and is exempt. A missing since stays 0 and fails here.
    if (!plausibleTime(e.since, now) || (e.until != 0 && !plausibleTime(e.until, now))) {
        if (why != nullptr) *why = "a kept time before 2000 or more than a day ahead";
        return false;
    }
    e.open = State::field(record, "over") != "1";
    e.alarmDue = State::field(record, "due") == "1";
    e.tried = State::field(record, "tried") == "1";
    e.recovery = {fromRecordWord(State::field(record, "rsubject")), fromRecordWord(State::field(record, "rbody")),
                  fromRecordWord(State::field(record, "rsms")), fromRecordWord(State::field(record, "rwhat"))};
    std::istringstream list(State::field(record, "reached"));
    for (std::string item; std::getline(list, item, ',');) {
        // A ':' or ',' within a person's key was escaped by recordWord, so neither can be mistaken
        // for a separator.
        const std::string::size_type colon = item.rfind(':');
        if (colon == std::string::npos || colon == 0) return false;
        const unsigned long ways = std::strtoul(item.c_str() + colon + 1, nullptr, 10);
        // The three way bits add up to at most 7; text that is no number reads as 0, and one bad
        // item rejects the whole record.
        if (ways == 0 || ways > 7) return false;
        e.reached[fromRecordWord(item.substr(0, colon))] = static_cast<Ways>(ways);
    }
    return true;
}
