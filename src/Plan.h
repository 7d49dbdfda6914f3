// Who gets a message and by which way, in which order: a pure decision over
// the event's people, the internet's state, a silence and who was reached
// already, so that every rule can be read in one table.
#ifndef LOGGERWATCH_PLAN_H
#define LOGGERWATCH_PLAN_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Episode.h"
#include "Site.h"

// The rule an event's people are reached by.
enum class Style {
    Section,   // a logger's person: e-mail and webhook while the internet answers, else or when both fail SMS
    SmsOnly,   // every number (the offline notice, a broken e-mail or webhook way)
    MailOnly,  // every address and webhook, while the internet answers (a broken SMS way)
    SmsFirst,  // every number, each address the way a refused SMS falls back to (power)
    Site,      // e-mail to every address and a post to every webhook while the internet answers; SMS to every
               // number when none got through
    Quiet,     // the journal only
};

// When a try is left out, given the tries before it in the same delivery.
enum class Skip {
    Never,
    IfPersonReached,  // a fallback: only when the person's earlier try failed
    IfAnyReached,     // only when nobody at all was reached
};

struct Try {
    std::size_t person;  // index into the people
    Way way;
    Skip skip;
    bool operator==(const Try& o) const { return person == o.person && way == o.way && skip == o.skip; }
};

// A person's identity in an episode's record: address and number, and a
// hash of the webhook's URL for one that has a webhook.
std::string personKey(const Person& p);

// The tries that deliver an alarm (recovery false) or a recovery: nothing
// while silenced; an alarm to each person not reached yet, the way style
// says; a recovery to each person the alarm reached, the way it went (an
// e-mailed one by SMS while the internet does not answer, or when its
// e-mail fails). Tries to an empty address or number are left out.
std::vector<Try> plan(Style style, bool recovery, const std::vector<Person>& people, bool online, bool silenced,
                      const std::map<std::string, Ways>& reached);

#endif
