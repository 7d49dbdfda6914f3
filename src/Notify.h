// Site-wide messages (power, blind watches, broken alarm ways, recoveries):
// by e-mail when the internet answers, otherwise by SMS, to the site's people.
#ifndef LOGGERWATCH_NOTIFY_H
#define LOGGERWATCH_NOTIFY_H

#include <string>
#include <vector>

#include "Site.h"

// How a message reached somebody.
enum class Way { None = 0, Email = 1, Sms = 2 };  // the numbers are kept in the state file

// The way a kept number stands for (None for anything else).
Way keptWay(const std::string& number);

// Sends text (with subject, for the e-mail) to the site's people: e-mail to
// every address when the internet answers, and SMS to every number when no
// e-mail got through. The way that reached somebody, None when nobody was.
// Each send is said on standard output.
Way notifyPeople(const std::vector<Person>& people, const std::string& subject, const std::string& text);

// The same by one way only (a recovery goes the way its alarm went); true
// when it reached somebody. Way::None sends nothing.
bool notifyBy(Way way, const std::vector<Person>& people, const std::string& subject, const std::string& text);

// One e-mail through account, said on standard output; true when delivered.
bool sendMail(const std::string& to, const MailAccount& account, const std::string& subject, const std::string& text);

// "45 s", "12 min", "3 h 5 min", "2 d 4 h": how long a fault lasted.
std::string lastedText(long seconds);

// Local time as "2026-12-20 14:03".
std::string clockText(long unixSeconds);

#endif
