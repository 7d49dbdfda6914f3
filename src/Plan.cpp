/*
 * Turns people, a style and the record of who was reached into an ordered list of tries, without
 * sending anything or keeping state. plan settles silence and recovery first, then the site-wide
 * style, then goes person by person. The order of the list matters, because a try's Skip is judged
 * against the tries before it.
 */
#include "Plan.h"

#include "Webhook.h"

// People with the same address, number and webhook share one key, so reaching one of them counts
// for the others at the next plan.
std::string personKey(const Person& p)
{
    // Without a webhook the key is what it always was: kept records keep their meaning.
    const std::string key = p.email + "|" + p.phoneNumber;
    return p.webhook.empty() ? key : key + "|hook-" + webhookKey(p.webhook);
}

namespace {

// Somebody not in the record gives 0, no way at all, which callers read as not reached yet.
Ways reachedBy(const std::map<std::string, Ways>& reached, const Person& p)
{
    const auto it = reached.find(personKey(p));
    return it == reached.end() ? 0 : it->second;
}

void add(std::vector<Try>& tries, const std::vector<Person>& people, std::size_t i, Way way, Skip skip)
{
    const Person& p = people[i];
    const std::string& to = way == Way::Email ? p.email : way == Way::Webhook ? p.webhook : p.phoneNumber;
    // Drops a way the person does not have, so callers may ask for every way without looking
    // first.
    if (to.empty()) return;
    tries.push_back({i, way, skip});
}

// Somebody the alarm never reached gets nothing. One reached by e-mail gets, online, an e-mail and
// an SMS to fall back on; offline, the SMS alone and without condition. One reached by SMS alone
// gets an SMS.
void recoveryTries(std::vector<Try>& tries, const std::vector<Person>& people, bool online,
                   const std::map<std::string, Ways>& reached)
{
    for (std::size_t i = 0; i < people.size(); ++i) {
        const Ways ways = reachedBy(reached, people[i]);
        if (ways & (wayBit(Way::Email) | wayBit(Way::Webhook))) {
            if (online && (ways & wayBit(Way::Email))) add(tries, people, i, Way::Email, Skip::Never);
            if (online && (ways & wayBit(Way::Webhook))) add(tries, people, i, Way::Webhook, Skip::Never);
            // No internet, or the mail and the webhook fail: the modem still can.
            add(tries, people, i, Way::Sms, online ? Skip::IfPersonReached : Skip::Never);
        } else if (ways & wayBit(Way::Sms)) {
            add(tries, people, i, Way::Sms, Skip::Never);
        }
    }
}

}  // namespace

std::vector<Try> plan(Style style, bool recovery, const std::vector<Person>& people, bool online, bool silenced,
                      const std::map<std::string, Ways>& reached)
{
    std::vector<Try> tries;
    // Comes before the recovery branch, so silence and the quiet style hold back recoveries as
    // well as alarms.
    if (silenced || style == Style::Quiet) return tries;
    if (recovery) {
        recoveryTries(tries, people, online, reached);
        return tries;
    }
    if (style == Style::Site) {
        // One message reaching somebody is the notice delivered.
        for (const Person& p : people)
            if (reachedBy(reached, p) != 0) return tries;
        // Separate loops, not one per person: all e-mails and posts must stand before the first
        // SMS, or an SMS could be tried before a later person's e-mail had its chance.
        for (std::size_t i = 0; online && i < people.size(); ++i) add(tries, people, i, Way::Email, Skip::Never);
        for (std::size_t i = 0; online && i < people.size(); ++i) add(tries, people, i, Way::Webhook, Skip::Never);
        for (std::size_t i = 0; i < people.size(); ++i) add(tries, people, i, Way::Sms, Skip::IfAnyReached);
        return tries;
    }
    for (std::size_t i = 0; i < people.size(); ++i) {
        // One way that got through is enough: a repeated alarm goes to those still without any.
        if (reachedBy(reached, people[i]) != 0) continue;
        switch (style) {
            case Style::Section:
                // E-mail and webhook both while the internet answers; SMS when both fail.
                if (online) add(tries, people, i, Way::Email, Skip::Never);
                if (online) add(tries, people, i, Way::Webhook, Skip::Never);
                // Online, somebody with an address and a number gets the SMS as a fallback; with a
                // number alone, or offline, it is the first try and has no condition.
                add(tries, people, i, Way::Sms,
                    online && (!people[i].email.empty() || !people[i].webhook.empty()) ? Skip::IfPersonReached
                                                                                         : Skip::Never);
                break;
            case Style::SmsOnly:
                add(tries, people, i, Way::Sms, Skip::Never);
                break;
            case Style::MailOnly:
                if (online) add(tries, people, i, Way::Email, Skip::Never);
                if (online) add(tries, people, i, Way::Webhook, Skip::Never);
                break;
            case Style::SmsFirst:
                // A number that is none is never tried, nor its fallback.
                if (people[i].phoneNumber.empty()) break;
                add(tries, people, i, Way::Sms, Skip::Never);
                if (online) add(tries, people, i, Way::Email, Skip::IfPersonReached);
                break;
            // Both have returned above; they are named here so that the switch covers all styles.
            case Style::Site:
            case Style::Quiet:
                break;
        }
    }
    return tries;
}
