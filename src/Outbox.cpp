#include "Outbox.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "EmailHandler.h"
#include "Heap.h"
#include "Liveness.h"
#include "Metrics.h"
#include "Notify.h"
#include "Probe.h"
#include "Silence.h"
#include "SmsHandler.h"
#include "State.h"
#include "Text.h"
#include "Webhook.h"

namespace {

// Senders at once: e-mails go side by side, SMS one at a time through the
// one modem, in rank order.
constexpr int SENDERS = 3;
// How often held messages look at their silence again.
constexpr int RECHECK_S = 1;
// How long an idle sender sleeps when nothing waits on a clock: every change
// wakes it, so this only bounds the wait for the watchdog.
constexpr int IDLE_S = 30;

// An episode with what the outbox needs to deliver it; only the Episode
// part is kept.
struct Entry {
    Episode episode;
    Message alarm;
    bool pending = false;  // a delivery is asked for (alarm while open, recovery once over)
    bool busy = false;     // a sender has it
    bool silenceSaid = false;
    bool nobodySaid = false;
    std::chrono::steady_clock::time_point lastTry{};
    unsigned long order = 0;  // when it was last asked for: first come, first served within a rank
};

using Outbox::Audience;
using Outbox::Voice;

// The logger section an episode is about, for the journal's field; empty
// for the site's episodes and a notice shared by a number's loggers.
std::string sectionOf(const EpisodeId& id)
{
    const bool logger = id.kind == Kind::Unreachable || id.kind == Kind::Stale || id.kind == Kind::Offline ||
                        id.kind == Kind::CheckFailed;
    return logger && id.owner.rfind("number ", 0) != 0 ? id.owner : "";
}

std::mutex boxMutex;
std::condition_variable boxChanged;
std::map<EpisodeId, Entry> entries;
std::map<EpisodeId, Audience> audiences;  // enlisted by the sources
bool recoveryMessages = false;
unsigned long asked = 0;

// Caller holds boxMutex. What is kept of it, or nothing once it is gone.
void keep(const EpisodeId& id)
{
    const auto it = entries.find(id);
    State::put(episodeKey(id), it == entries.end() ? "" : episodeRecord(it->second.episode));
}

void erase(const EpisodeId& id)
{
    entries.erase(id);
    keep(id);
}

const Audience& audienceOf(const EpisodeId& id)
{
    static const Audience none;
    const auto it = audiences.find(id);
    return it == audiences.end() ? none : it->second;
}

// known keeps each name's answer for one pass over the episodes: the
// silences file is looked at once per name, not once per episode.
long silencedUntil(const Audience& a, std::map<std::string, long>& known)
{
    long until = 0;
    for (const std::string& name : a.silencedBy) {
        auto it = known.find(name);
        if (it == known.end()) it = known.emplace(name, Silence::until(name)).first;
        const long u = it->second;
        if (u == 0) return 0;
        until = until == 0 || u < until ? u : until;
    }
    return until;
}

// The SMS way in rank order: a sender waits for it behind better-ranked ones.
class SmsLane {
public:
    void take(Rank rank, unsigned long order)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto me = std::make_pair(static_cast<int>(rank), order);
        waiting.insert(me);
        changed.wait(lock, [&] { return !held && *waiting.begin() == me; });
        waiting.erase(me);
        held = true;
    }
    void give()
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::pair<int, unsigned long>> waiting;
    bool held = false;
};
SmsLane smsLane;

struct Job {
    EpisodeId id;
    bool recovery;
    Audience audience;
    Message message;
    std::map<std::string, Ways> reached;  // the alarm's
    Rank rank;
    unsigned long order;
    long since;
};

// The best-ranked episode whose delivery is asked for and not held by a
// silence. Caller holds boxMutex.
bool nextJob(Job& job, std::chrono::steady_clock::time_point& soonest)
{
    // One sender is kept for alarms: reports waiting for a slow modem never
    // leave an alarm without a sender.
    int others = 0;
    for (const auto& it : entries)
        if (it.second.busy && !(it.second.episode.open && rankOf(it.first.kind) == Rank::Alarm)) ++others;
    Entry* best = nullptr;
    Rank bestRank = Rank::Recovery;
    std::map<std::string, long> silences;
    for (auto& it : entries) {
        Entry& e = it.second;
        if (!e.pending || e.busy) continue;
        if (others >= SENDERS - 1 && !(e.episode.open && rankOf(it.first.kind) == Rank::Alarm)) continue;
        // Tried again at the source's next occasion, not sooner than one of
        // its periods after the last try, as when the source sent it itself.
        const auto eligible = e.lastTry + std::chrono::seconds(audienceOf(it.first).retryGap);
        if (e.episode.open && e.episode.tried && std::chrono::steady_clock::now() < eligible) {
            if (eligible < soonest) soonest = eligible;
            continue;
        }
        const Rank rank = e.episode.open ? rankOf(e.episode.id.kind) : Rank::Recovery;
        if (best != nullptr && (rank > bestRank || (rank == bestRank && e.order > best->order))) continue;
        if (const long until = silencedUntil(audienceOf(it.first), silences)) {
            // A site visit: the fault is in the journal, the message waits for the silence's end.
            if (!e.silenceSaid)
                writeEvent(stderr,
                           std::string(e.episode.open ? "Alarm" : "Recovery") + " silenced until " + clockText(until) +
                               ": " + (e.episode.open ? e.alarm.what : e.episode.recovery.what),
                           Priority::Notice, Journal::Event::Silenced, sectionOf(e.episode.id));
            e.silenceSaid = true;
            const auto recheck = std::chrono::steady_clock::now() + std::chrono::seconds(RECHECK_S);
            if (recheck < soonest) soonest = recheck;
            continue;
        }
        best = &e;
        bestRank = rank;
    }
    if (best == nullptr) return false;
    best->busy = true;
    best->pending = false;
    job = {best->episode.id, !best->episode.open, audienceOf(best->episode.id),
           best->episode.open ? best->alarm : best->episode.recovery, best->episode.reached, bestRank, best->order, best->episode.since};
    return true;
}

bool online(int& known)
{
    if (known < 0) {
        Liveness::step(PROBE_STEP_S);
        known = internetReachable() ? 1 : 0;
    }
    return known == 1;
}

bool sendSms(const Job& job, const std::string& number)
{
    smsLane.take(job.rank, job.order);
    Liveness::step(PROBE_STEP_S);
    const bool sent = Sms(number, job.message.smsText).send();
    smsLane.give();
    return sent;
}

bool sendEmail(const Job& job, const Person& p, const std::string& body)
{
    Liveness::step(MAIL_STEP_S);
    // A logger's alarm is handed to the mail library even so, which says why it cannot go.
    if (p.account.smtp.empty() && (job.recovery || job.audience.voice != Voice::Alarm)) return false;
    Email mail(p.email, p.account.username, "Zirezedo", job.message.subject, body, "");
    return mail.send(p.account.smtp, p.account.username, p.account.password) == 0;
}

bool sendWebhook(const Job& job, const Person& p)
{
    Liveness::step(WEBHOOK_S + STEP_SLACK_S);
    WebhookEvent event;
    event.title = job.message.subject.empty() ? job.message.smsText : job.message.subject;
    event.body = job.message.body;
    event.rank = job.rank;
    event.recovery = job.recovery;
    event.section = job.id.owner;
    event.kind = job.id.kind;
    event.since = job.since;
    event.url = job.audience.url;
    event.mask = job.audience.mask;
    const std::string problem = postWebhook(p.webhook, p.webhookText, event);
    if (!problem.empty())
        writeLine(stdout, "Webhook " + shownWebhookUrl(p.webhook) + " not delivered: " + problem, Priority::Warning);
    return problem.empty();
}

void say(const Job& job, Way way, const std::string& to, bool sent)
{
    Metrics::message(way == Way::Sms ? "sms" : way == Way::Webhook ? "webhook" : "email", sent);
    const Voice voice = job.recovery ? Voice::Silent : job.audience.voice;
    if (way == Way::Webhook) {
        if (voice == Voice::Notice || voice == Voice::Power)
            writeLine(stdout, std::string(sent ? "Notice posted to webhook " : "Notice not posted to webhook ") +
                                  shownWebhookUrl(to) + ": " + cleanText(job.message.subject, 80),
                      sent ? Priority::Notice : Priority::Warning);
        return;
    }
    if (voice == Voice::Notice || (voice == Voice::Power && way == Way::Email)) {
        const Journal::Event event = sent ? Journal::Event::Notice : Journal::Event::NotDelivered;
        if (way == Way::Email)
            writeEvent(stdout, std::string(sent ? "Notice e-mailed to " : "Notice e-mail not delivered to ") + cleanText(to, 60) +
                                   ": " + cleanText(job.message.subject, 80),
                       sent ? Priority::Notice : Priority::Warning, event, sectionOf(job.id));
        else
            writeEvent(stdout, std::string(sent ? "Notice sent by SMS to " : "Notice SMS not delivered to ") +
                                   cleanText(to, 40) + ": " + cleanText(job.message.smsText, 80),
                       sent ? Priority::Notice : Priority::Warning, event, sectionOf(job.id));
    }
}

// Runs the plan of one job; what reached whom.
std::map<std::string, Ways> deliver(const Job& job)
{
    const std::vector<Person>& people = job.audience.people;
    // Planned as if the internet answered; each e-mail asks the probe first,
    // so a delivery that goes by SMS never waits for it.
    const std::vector<Try> tries = plan(job.audience.style, job.recovery, people, true, false, job.reached);
    std::map<std::string, Ways> reached;
    std::map<std::pair<int, std::string>, bool> sentTo;  // a number or address shared by several is sent to once
    std::vector<bool> personReached(people.size(), false);
    bool anyReached = false;
    int internet = -1;
    for (std::size_t n = 0; n < tries.size(); ++n) {
        const Try& t = tries[n];
        if (t.skip == Skip::IfPersonReached && personReached[t.person]) continue;
        if (t.skip == Skip::IfAnyReached && anyReached) continue;
        const Person& p = people[t.person];
        const std::string& to = t.way == Way::Email ? p.email : t.way == Way::Webhook ? p.webhook : p.phoneNumber;
        const auto key = std::make_pair(static_cast<int>(t.way), to);
        auto done = sentTo.find(key);
        if (done == sentTo.end()) {
            bool sent = false;
            if (t.way == Way::Sms) {
                sent = sendSms(job, p.phoneNumber);
            } else if (t.way == Way::Webhook) {
                if (!online(internet)) continue;
                sent = sendWebhook(job, p);
            } else if (online(internet)) {
                std::string body = job.message.body;
                if (job.audience.voice == Voice::Power && !job.recovery)
                    body += " (the SMS to " + p.phoneNumber + " could not be sent)";
                sent = sendEmail(job, p, body);
            } else {
                continue;  // no internet: the fallback after it goes
            }
            say(job, t.way, to, sent);
            done = sentTo.emplace(key, sent).first;
            // The web answers but the mail does not go: the modem still can.
            if (!sent && t.way == Way::Email && job.audience.voice == Voice::Alarm && !job.recovery &&
                n + 1 < tries.size() && tries[n + 1].person == t.person && tries[n + 1].way == Way::Sms)
                writeLine(stdout, "Alarm e-mail not delivered, sending it by SMS", Priority::Warning);
        }
        if (!done->second) continue;
        personReached[t.person] = true;
        anyReached = true;
        reached[personKey(p)] |= wayBit(t.way);
    }
    return reached;
}

// The story in the journal: which alarm went, which way, to whom.
void tell(const Job& job, const std::map<std::string, Ways>& reached)
{
    if (job.audience.voice != Voice::Alarm && !job.recovery) return;
    const char* what = job.recovery ? "Recovery" : "Alarm";
    bool any = false;
    for (const Person& p : job.audience.people) {
        const auto it = reached.find(personKey(p));
        if (it == reached.end()) continue;
        any = true;
        if (it->second & wayBit(Way::Email))
            writeEvent(stderr, std::string(what) + " e-mailed to " + cleanText(p.email, 60) + ": " + job.message.what,
                       job.recovery ? Priority::Notice : Priority::Warning,
                       job.recovery ? Journal::Event::Recovery : Journal::Event::AlarmEmailed, sectionOf(job.id));
        if (it->second & wayBit(Way::Webhook))
            writeEvent(stderr, std::string(what) + " posted to webhook " + shownWebhookUrl(p.webhook) + ": " +
                                   job.message.what,
                       job.recovery ? Priority::Notice : Priority::Warning,
                       job.recovery ? Journal::Event::Recovery : Journal::Event::AlarmPosted, sectionOf(job.id));
        if (it->second & wayBit(Way::Sms))
            writeEvent(stderr, std::string(what) + " sent by SMS to " + p.phoneNumber + ": " + job.message.what,
                       job.recovery ? Priority::Notice : Priority::Warning,
                       job.recovery ? Journal::Event::Recovery : Journal::Event::AlarmSms, sectionOf(job.id));
    }
    if (!any)
        writeEvent(stderr, std::string(what) + " not delivered: " + job.message.what, Priority::Error,
                   Journal::Event::NotDelivered, sectionOf(job.id));
}

bool recoveryDue(const Entry& e, const Audience& a)
{
    return (recoveryMessages || a.repairAlways) && !e.episode.reached.empty() && !e.episode.recovery.smsText.empty();
}

bool nobodyToReach(const std::vector<Person>& people)
{
    for (const Person& p : people)
        if (!p.email.empty() || !p.phoneNumber.empty() || !p.webhook.empty()) return false;
    return true;
}

// Caller holds boxMutex: the episode after a delivery of its alarm or recovery.
void settle(const Job& job, const std::map<std::string, Ways>& reached)
{
    const auto it = entries.find(job.id);
    if (it == entries.end()) return;
    Entry& e = it->second;
    e.busy = false;
    e.lastTry = std::chrono::steady_clock::now();
    const Audience& audience = audienceOf(job.id);
    if (job.recovery) {
        erase(job.id);  // said once, whether or not it got through
        return;
    }
    for (const auto& r : reached) e.episode.reached[r.first] |= r.second;
    e.episode.tried = true;
    const std::vector<Try> left = plan(audience.style, false, audience.people, true, false, e.episode.reached);
    e.episode.alarmDue = e.episode.reached.empty() || !left.empty();
    if (!e.episode.open) {
        // It ended while it was sent: its recovery is due now, if anybody heard of it.
        if (recoveryDue(e, audience)) {
            e.pending = true;
            e.order = ++asked;
        } else {
            erase(job.id);
            return;
        }
    }
    keep(job.id);
}

// Deliveries under way, and whether any ended since the heap was last given
// back; under boxMutex.
int delivering = 0;
bool deliveredSinceGiveBack = false;

void sender()
{
    pthread_setname_np(pthread_self(), "outbox");
    Liveness::enroll("outbox", IDLE_S + STEP_SLACK_S);
    for (;;) {
        Job job;
        bool got = false;
        {
            std::unique_lock<std::mutex> lock(boxMutex);
            Liveness::step(IDLE_S + STEP_SLACK_S);
            // Woken by every change; by the clock only for a held message or a retry.
            auto soonest = std::chrono::steady_clock::now() + std::chrono::seconds(IDLE_S);
            got = nextJob(job, soonest);
            if (!got) {
                // A round of e-mails leaves its TLS and transfer memory free in
                // the arenas; the last sender to go idle hands it back once.
                if (delivering > 0 || !deliveredSinceGiveBack) {
                    boxChanged.wait_until(lock, soonest);
                    continue;
                }
                deliveredSinceGiveBack = false;
            } else {
                ++delivering;
            }
        }
        if (got) {
            const std::map<std::string, Ways> reached = deliver(job);
            tell(job, reached);
            std::lock_guard<std::mutex> lock(boxMutex);
            settle(job, reached);
            --delivering;
            deliveredSinceGiveBack = true;
            boxChanged.notify_all();
        } else {
            Heap::giveBack();
        }
    }
}

}  // namespace

namespace Outbox {

Message siteMessage(const std::string& subject, const std::string& text)
{
    return {subject, text, text, cleanText(text, 160)};
}

void setRecoveryMessages(bool on)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    recoveryMessages = on;
}

void load()
{
    std::lock_guard<std::mutex> lock(boxMutex);
    entries.clear();
    for (const auto& r : State::all()) {
        Episode e;
        std::string why;
        if (!parseEpisode(r.second, e, &why)) {
            if (!why.empty())
                writeLine(stderr, "State file: episode " + r.first + " has " + why + ": ignored, its alarm may be sent again");
            continue;
        }
        if (episodeKey(e.id) != r.first) continue;
        entries[e.id].episode = e;
    }
}

void enlist(const EpisodeId& id, const Audience& audience)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    audiences[id] = audience;
}

void adopt(const Episode& episode)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    if (entries.count(episode.id) != 0) return;
    entries[episode.id].episode = episode;
    keep(episode.id);
}

void dropUnclaimed(const std::vector<std::string>& keepKeys)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    // Records of an older form, or of no episode, are gone once taken over.
    std::set<std::string> live(keepKeys.begin(), keepKeys.end());
    for (const auto& e : entries) live.insert(episodeKey(e.first));
    for (const auto& r : State::all())
        if (live.count(r.first) == 0) State::put(r.first, "");
    for (auto it = entries.begin(); it != entries.end();) {
        const EpisodeId id = it->first;
        Entry& e = it->second;
        ++it;
        if (audiences.count(id) == 0) {
            erase(id);
        } else if (!e.episode.open) {
            // A recovery kept due (its alarm went out before a silence or a restart) is sent.
            if (recoveryMessages || audiences[id].repairAlways) {
                e.pending = true;
                e.order = ++asked;
            } else {
                erase(id);
            }
        }
    }
    boxChanged.notify_all();
}

void start()
{
    for (int i = 0; i < SENDERS; ++i) std::thread(sender).detach();
}

void raise(const EpisodeId& id, long since, const Message& alarm)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    auto it = entries.find(id);
    if (it == entries.end()) {
        it = entries.emplace(id, Entry{}).first;
        it->second.episode.id = id;
        it->second.episode.since = since;
        it->second.episode.alarmDue = true;
    }
    Entry& e = it->second;
    if (!e.episode.open) {
        // Over, its recovery not yet sent, and the fault is back: the same episode again.
        e.episode.open = true;
        e.pending = false;
    }
    e.alarm = alarm;
    const Audience& audience = audienceOf(id);
    if (audience.style == Style::Quiet) e.episode.alarmDue = false;
    if (e.episode.alarmDue && !e.busy && nobodyToReach(audience.people)) {
        // Nothing is tried, and the journal says so once until the fault is over.
        if (!e.nobodySaid && audience.voice == Voice::Alarm)
            writeEvent(stderr, "Alarm had nobody to reach (no email, no usable phoneNumber): " + alarm.what,
                       Priority::Error, Journal::Event::NobodyToReach, sectionOf(id));
        e.nobodySaid = true;
    } else if (e.episode.alarmDue && !e.busy) {
        if (!e.pending) e.order = ++asked;
        e.pending = true;
        boxChanged.notify_all();
    }
    keep(id);
}

void end(const EpisodeId& id, const Message& recovery)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    const auto it = entries.find(id);
    if (it == entries.end() || !it->second.episode.open) return;
    Entry& e = it->second;
    e.episode.open = false;
    e.episode.recovery = recovery;
    e.silenceSaid = false;
    e.pending = false;
    if (e.busy) return;  // the sender settles it
    if (recoveryDue(e, audienceOf(id))) {
        e.pending = true;
        e.order = ++asked;
        keep(id);
        boxChanged.notify_all();
        return;
    }
    erase(id);
}

void retire(const EpisodeId& id)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    // A busy entry goes too: its sender's settle finds nothing to keep.
    audiences.erase(id);
    erase(id);
}

void forget(const EpisodeId& id)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    const auto it = entries.find(id);
    if (it != entries.end() && !it->second.busy) erase(id);
}

bool find(const EpisodeId& id, Episode& episode)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    const auto it = entries.find(id);
    if (it == entries.end() || !it->second.episode.open) return false;
    episode = it->second.episode;
    return true;
}

}  // namespace Outbox
