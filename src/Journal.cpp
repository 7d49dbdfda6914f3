/*
 * Turns an event into journal fields and hands them to systemd's native socket. One constant table
 * ties each event to its word and its id; the lookups, the list of events and the sender all go
 * through it, so a new kind needs a row there besides its enumerator. An event without a row, None
 * among them, yields empty strings and is sent as a plain line.
 */
#include "Journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstddef>

namespace Journal {

namespace {

// One row of the table. Both pointers are to string literals, so the lookups can hand them out
// with nothing to free.
struct Kind {
    Event event;
    const char* word;
    const char* id;
};

// Never change an id: the catalog, and the operators' queries, name them.
const Kind KINDS[] = {
    {Event::AlarmEmailed, "alarm-email", "1289a6ab1930462690674fe882665ab6"},
    {Event::AlarmSms, "alarm-sms", "fec170597cd34618be96b8977ae110bd"},
    {Event::AlarmPosted, "alarm-webhook", "61e05544a39d498fb45f06b73e4b3068"},
    {Event::Recovery, "recovery", "0710ec57e64e40b099f84a8c4d2b960f"},
    {Event::NotDelivered, "not-delivered", "5366bbdd4595439992a1d1227cab55ae"},
    {Event::NobodyToReach, "nobody-to-reach", "99191b6715724736b74e228869c89af1"},
    {Event::Silenced, "silenced", "e9babff06dfb4ce7acd2983864034b06"},
    {Event::Notice, "notice", "8460b21ba056490399721ed88cca2eff"},
    {Event::Offline, "offline", "eaff90c9e1e4425fbee8c78079b4130c"},
    {Event::Online, "online", "1a6e010dd9fd49dcb4e428254b63871d"},
    {Event::PowerOut, "power-out", "0263ba2f6d5f40da8e26ce1a9f39ef5a"},
    {Event::PowerBack, "power-back", "b94e1ad05e864a9ea5867d203a0c9dca"},
    {Event::PowerNoReading, "power-no-reading", "a6d5828345bb4ca483aa8701f9fa2d38"},
    {Event::WayBroken, "way-broken", "a23d2b9edb8c40ae83136d4568feb712"},
    {Event::WayWorks, "way-works", "e26e592ef25b4742a2545c9603c39e32"},
    {Event::HeartbeatFailed, "heartbeat-failed", "7ec1b1123f654c2b9781850654ebae3f"},
    {Event::HeartbeatBack, "heartbeat-back", "85928afa240f42ed8256a40344d52ad0"},
    {Event::CheckFailed, "check-failed", "c2d71d3539ac43d5a5b8211e5d34c189"},
    {Event::ConnectionError, "connection-error", "81bce063dca24861a5170f5dafb5143a"},
    {Event::AuthFailed, "auth-failed", "3c62d057316d470d89d39bd269191e92"},
    {Event::Stalled, "stalled", "54f6d0b2e09545b9a6981694bce200c5"},
    {Event::Progress, "progress", "232e117450db4433acca4e26b0e0ae16"},
};

// A linear search; null for an event without a row, which each caller tests before use.
const Kind* kindOf(Event event)
{
    for (const Kind& k : KINDS)
        if (k.event == event) return &k;
    return nullptr;
}

}  // namespace

const std::vector<Event>& events()
{
    // Built once, at the first call, even when several threads arrive together. It copies the
    // table's order, so the rows must stay in the enumerators' order.
    static const std::vector<Event> all = [] {
        std::vector<Event> out;
        for (const Kind& k : KINDS) out.push_back(k.event);
        return out;
    }();
    return all;
}

const char* eventWord(Event event)
{
    const Kind* k = kindOf(event);
    return k != nullptr ? k->word : "";
}

const char* messageId(Event event)
{
    const Kind* k = kindOf(event);
    return k != nullptr ? k->id : "";
}

bool send(const std::string& text, int priority, Event event, const std::string& section)
{
    // libsystemd takes a missing socket for a journal not running and says
    // the entry went: without it, the stream is the only one that hears.
    struct stat st;
    if (stat("/run/systemd/journal/socket", &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    // The fields the stream gives its lines, so that both kinds of entry
    // answer the same queries (journalctl -t, the facility).
    std::string fields[7] = {"MESSAGE=" + text, "PRIORITY=" + std::to_string(priority),
                             std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name, "SYSLOG_FACILITY=3"};
    // Counts the fields filled: 4 for a plain line, 6 for an event, 7 with its section, which is
    // the size of both arrays. One more field means enlarging both.
    std::size_t n = 4;
    // A section given with an event that has no row is left out.
    if (const Kind* k = kindOf(event)) {
        fields[n++] = std::string("MESSAGE_ID=") + k->id;
        fields[n++] = std::string("LOGGERWATCH_EVENT=") + k->word;
        if (!section.empty()) fields[n++] = "LOGGERWATCH_SECTION=" + section;
    }
    iovec parts[7];
    // The parts point into the strings without copying, so fields must stay unchanged until the
    // call below returns. Lengths are explicit: a line feed in the text stays within its field.
    for (std::size_t i = 0; i < n; ++i) parts[i] = {&fields[i][0], fields[i].size()};
    // A failure comes back as a negative errno value, reduced here to false.
    return sd_journal_sendv(parts, static_cast<int>(n)) >= 0;
}

}  // namespace Journal
