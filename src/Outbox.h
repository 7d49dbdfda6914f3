// The one place that sends: every episode lives here, sources open and end
// them, and sender threads deliver what is due, alarms first, applying
// silences and the delivery plan. A source never waits on a modem, a mail
// server or a sender's lock: raise and end return at once.
#ifndef LOGGERWATCH_OUTBOX_H
#define LOGGERWATCH_OUTBOX_H

#include <string>
#include <vector>

#include "Episode.h"
#include "Plan.h"
#include "Site.h"

namespace Outbox {

// What the journal says of a delivery.
enum class Voice {
    Alarm,   // a logger's alarm: where it went, or that it did not
    Notice,  // each e-mail and SMS of a site-wide message
    Power,   // e-mails only (an SMS refused for an outage falls back to them)
    Silent,  // nothing but the sender's own lines
};

using Message = ::Message;

// Who an episode's messages reach and how; silencedBy names the sections
// whose silence holds them (all of them must be silenced).
struct Audience {
    Style style = Style::Quiet;
    std::vector<Person> people;
    std::vector<std::string> silencedBy;
    Voice voice = Voice::Silent;
    bool repairAlways = false;  // its end is said whether or not recovery messages are on
    int retryGap = 0;           // seconds after a failed try before the next (the source's period)
    std::string url;            // a logger's url and mask, the webhook's event fields; empty for the site's
    std::string mask;
};

// A site-wide message: its SMS is the text alone, as is its journal word.
Message siteMessage(const std::string& subject, const std::string& text);

// Whether an episode that reached somebody says when it is over.
void setRecoveryMessages(bool on);

// Takes the episodes kept in the state file (State::open first). Call
// before the sources enlist.
void load();

// A source names the people of one of its episodes, before the senders
// start (or, for a source a reload starts, before it runs); an episode that was kept and is claimed by no source is dropped
// (dropUnclaimed) when every source has enlisted.
void enlist(const EpisodeId& id, const Audience& audience);
// Records other than episodes and keepKeys are dropped too.
void dropUnclaimed(const std::vector<std::string>& keepKeys);

// A source that is gone for good (a section a reload removed): its episode
// ends without a word, its people are forgotten and its record leaves the
// state file, as at a start without that source. A delivery under way ends
// as it goes, and nothing is said after it.
void retire(const EpisodeId& id);

// An episode taken over from a record of the state file's older form (a
// source reads it); nothing when one of that id is already kept.
void adopt(const Episode& episode);

// Starts the sender threads.
void start();

// The fault goes on: opens the episode (since: when it began) unless it is
// open, and asks for its alarm while it has not reached everybody it must.
void raise(const EpisodeId& id, long since, const Message& alarm);

// The fault is over: a recovery (when those are on and the alarm reached
// somebody) is sent the way the alarm went; an alarm not yet sent is
// dropped. Nothing when the episode is not open.
void end(const EpisodeId& id, const Message& recovery);
// Ends it without a word (a fault that is found to have been another).
void forget(const EpisodeId& id);

// A copy of the open episode; false when there is none.
bool find(const EpisodeId& id, Episode& episode);

}  // namespace Outbox

#endif
