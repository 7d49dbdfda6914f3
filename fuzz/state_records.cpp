// The kept state's records: any record read back is written again the same
// way, an episode written is read back whole, and a text made one word
// comes back as it was.
#include <cstring>
#include <ctime>
#include <string>

#include "Episode.h"
#include "FuzzCheck.h"
#include "State.h"

namespace {

bool sameEpisode(const Episode& a, const Episode& b)
{
    return a.id == b.id && a.since == b.since && a.until == b.until && a.reached == b.reached && a.open == b.open &&
           a.alarmDue == b.alarmDue && a.tried == b.tried &&
           (a.open || (a.recovery.subject == b.recovery.subject && a.recovery.body == b.recovery.body &&
                       a.recovery.smsText == b.recovery.smsText && a.recovery.what == b.recovery.what));
}

// A kept time as the record may hold it: from 0 to 2^40 seconds.
// A time the state file keeps: from 2000 to a day ahead of now.
long plausibleFrom(const std::string& bytes, long now)
{
    unsigned long long v = 0;
    std::memcpy(&v, bytes.data(), bytes.size() < sizeof v ? bytes.size() : sizeof v);
    const long first = 946684800;  // 2000-01-01
    return first + static_cast<long>(v % static_cast<unsigned long long>(now + 86400 - first + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto f = fuzz::fields(data, size, 10);

    // Any record: what it reads as is written so that it reads the same again.
    Episode read;
    if (parseEpisode(f[0], read)) {
        const std::string record = episodeRecord(read);
        FUZZ_CHECK(record.find('\n') == std::string::npos, "a record is one line");
        Episode again;
        FUZZ_CHECK(parseEpisode(record, again), "a written record reads back");
        FUZZ_CHECK(sameEpisode(read, again), "a written record reads back the same episode");
        FUZZ_CHECK(episodeRecord(again) == record, "a record read and written again is the same text");
    }

    // An episode built from the input: written and read back whole.
    Episode e;
    const unsigned flags = f[1].empty() ? 0 : static_cast<unsigned char>(f[1][0]);
    e.id.kind = static_cast<Kind>(flags % 9);
    e.id.owner = f[2].empty() ? "site" : f[2];
    e.id.detail = f[3];
    const long now = static_cast<long>(std::time(nullptr));
    e.since = plausibleFrom(f[4], now);
    e.until = f[5].empty() ? 0 : plausibleFrom(f[5], now);
    e.open = (flags & 0x10) == 0;
    e.alarmDue = (flags & 0x20) != 0;
    e.tried = (flags & 0x40) != 0;
    if (!f[6].empty()) e.reached[f[6]] = 1 + (flags >> 7) + (f[6].size() % 2);
    if (!f[7].empty()) e.reached[f[7]] = wayBit(Way::Email) | wayBit(Way::Sms);
    e.recovery = {f[7], f[8], f[9], f[3]};
    const std::string record = episodeRecord(e);
    Episode back;
    FUZZ_CHECK(parseEpisode(record, back), "an episode's record reads back");
    FUZZ_CHECK(sameEpisode(e, back), "an episode's record reads back the same episode");
    FUZZ_CHECK(State::field(record, "section") == recordWord(e.id.owner), "the owner is one field");
    Episode early = e;
    early.since = 1;
    FUZZ_CHECK(!parseEpisode(episodeRecord(early), back), "a kept time before 2000 is no episode");

    // Any text as one word of a record, and back.
    const std::string word = recordWord(f[0]);
    FUZZ_CHECK(word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-%") ==
                   std::string::npos,
               "a record word has letters, digits, '.', '_', '-' and escapes only");
    FUZZ_CHECK(fromRecordWord(word) == f[0], "a record word reads back as its text");
    (void)fromRecordWord(f[0]);

    const std::string key = State::watchKey(f[0], f[1]);
    FUZZ_CHECK(key.size() == 22 && key.compare(0, 6, "watch-") == 0, "a watch key is one fixed-size word");
    return 0;
}
