// A fault's episode: what it is, whose it is, since when, who was reached by
// which ways and what is still due. The one type that is kept across
// restarts, restored and shown; its fields are written and read here only.
#ifndef LOGGERWATCH_EPISODE_H
#define LOGGERWATCH_EPISODE_H

#include <map>
#include <string>

// The kinds of fault, in no order (the outbox ranks them).
enum class Kind {
    Unreachable,    // a logger failed four times in a row
    Stale,          // a logger's newest file is too old, or none matches
    Offline,        // a logger is fine but the internet does not answer
    PowerOutage,    // the external supply is out
    PowerBlind,     // the power watch gets no reading
    OutageUnheard,  // an outage that reached nobody while it lasted, told afterwards
    SmsWay,         // the modem cannot send
    MailWay,        // an e-mail account cannot send
    WebhookWay,     // a webhook's receiver cannot be reached
    Heartbeat,      // the heartbeat URL does not answer
    CheckFailed,    // a logger's own check command did not pass
};

// The classes of message, in the order the outbox sends them.
enum class Rank { Alarm = 0, Report = 1, Notice = 2, Recovery = 3 };

// How a message reached somebody; the numbers are kept in the state file.
enum class Way { None = 0, Email = 1, Sms = 2, Webhook = 4 };
// A set of ways (Email | Sms | Webhook).
using Ways = unsigned;
inline Ways wayBit(Way w) { return static_cast<Ways>(w); }

Rank rankOf(Kind kind);
// The kind's name in the state file ("stale"); kindNamed gives it back (false: none).
const char* kindName(Kind kind);
bool kindNamed(const std::string& name, Kind& kind);

// Which episode: its kind, its owner (a section, the site, or a number for
// the offline notice per number) and a detail where one owner has several
// (an e-mail account).
struct EpisodeId {
    Kind kind;
    std::string owner;
    std::string detail;
    bool operator<(const EpisodeId& o) const;
    bool operator==(const EpisodeId& o) const;
};

// One message of an episode, as each way and the journal word it.
struct Message {
    std::string subject;  // of the e-mail
    std::string body;     // of the e-mail
    std::string smsText;  // the whole SMS
    std::string what;     // for the journal, cleaned
};

struct Episode {
    EpisodeId id;
    long since = 0;          // when the fault began (Unix time), across restarts
    long until = 0;          // when it ended, for one that is told afterwards
    std::map<std::string, Ways> reached;  // person (personKey) -> the ways that reached them
    bool open = true;        // false: over, a recovery still due
    bool alarmDue = false;   // the alarm has still to reach somebody it must
    bool tried = false;      // a delivery was tried outside a silence
    Message recovery;        // once over: what is still to be said (kept, so a restart still says it)
};

// The record's key in the state file: one word, the same from every build.
std::string episodeKey(const EpisodeId& id);

// The kept fields of an episode as one state record, and back (false for a
// record that is no episode of this form).
std::string episodeRecord(const Episode& e);
// False for a record that is no episode; why (when given) is set, and says
// so, only when a kept time was out of range.
bool parseEpisode(const std::string& record, Episode& e, std::string* why = nullptr);

// 2000-01-01: no kept time is earlier.
constexpr long EARLIEST_KEPT_TIME = 946684800;

// A kept time is from 2000 on and at most a day ahead of now (a clock set a
// little back since it was kept).
bool plausibleTime(long t, long now);

// A time kept by the state file's older form: the number, or now when it is
// no plausible time (the episode taken as begun at the restart).
long keptTime(const std::string& text, long now);

// Text as one word of a record (%XX for every byte but letters, digits,
// '.', '_' and '-'), and back.
std::string recordWord(const std::string& text);
std::string fromRecordWord(const std::string& word);

#endif
