// The daemon's events as journal entries with fields of their own: a fixed
// MESSAGE_ID per kind (explained by the catalog), the kind as a short word
// and the section concerned, so that a central journal can select them.
#ifndef LOGGERWATCH_JOURNAL_H
#define LOGGERWATCH_JOURNAL_H

#include <string>
#include <vector>

namespace Journal {

// The kinds of event the daemon says; None: a line that is no event.
enum class Event {
    None,
    AlarmEmailed,     // an alarm reached somebody by e-mail
    AlarmSms,         // an alarm reached somebody by SMS
    AlarmPosted,      // an alarm was taken by a webhook
    Recovery,         // a recovery reached somebody
    NotDelivered,     // a message reached nobody this time
    NobodyToReach,    // an alarm with neither address nor number
    Silenced,         // a message held by a silence
    Notice,           // a notice (offline, power) reached somebody
    Offline,          // a logger is fine but the internet does not answer
    Online,           // the internet answers again
    PowerOut,         // the external supply is out
    PowerBack,        // the external supply is back
    PowerNoReading,   // a poll of the power chip gave no reading
    WayBroken,        // an alarm way was found broken
    WayWorks,         // an alarm way works again
    HeartbeatFailed,  // the heartbeat URL did not answer
    HeartbeatBack,    // the heartbeat URL answers again
    CheckFailed,      // a logger's check had no result, with why
    ConnectionError,  // a logger could not be connected to
    AuthFailed,       // a logger refused the login
    Stalled,          // a thread is past its bound; the watchdog is no longer pinged
    Progress,         // every thread makes progress again
};

// Every event but None, in the order above.
const std::vector<Event>& events();

// The event's LOGGERWATCH_EVENT word ("alarm-email"); empty for None.
const char* eventWord(Event event);

// The event's MESSAGE_ID: 32 lower-case hex digits, fixed for ever; empty for None.
const char* messageId(Event event);

// Sends one entry to the journal's native socket: MESSAGE (text), PRIORITY,
// and for an event MESSAGE_ID, LOGGERWATCH_EVENT and, when not empty,
// LOGGERWATCH_SECTION. False when the journal did not take it.
bool send(const std::string& text, int priority, Event event, const std::string& section);

}  // namespace Journal

#endif
