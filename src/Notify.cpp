/*
 * Sends a text to a list of people and tells by which way it got through. notifyPeople first asks
 * whether the internet answers, mails everybody with an address, and turns to SMS when the probe
 * failed or no mail went out; notifyBy keeps to the given way and makes no probe. Both use the
 * same two loops, for which one delivered message counts as success.
 */
#include "Notify.h"

#include "EmailHandler.h"
#include "Liveness.h"
#include "SmsHandler.h"
#include "SshHandler.h"
#include "Text.h"

bool sendMail(const std::string& to, const MailAccount& account, const std::string& subject, const std::string& text)
{
    // A missing recipient or server counts as not delivered, and no line is written for it.
    if (to.empty() || account.smtp.empty()) return false;
    Liveness::step(MAIL_STEP_S);
    Email mail(to, account.username, "Zirezedo", subject, text, "");
    const int rc = mail.send(account.smtp, account.username, account.password);
    writeLine(stdout, std::string(rc == 0 ? "Notice e-mailed to " : "Notice e-mail not delivered to ") + cleanText(to, 60) +
                          ": " + cleanText(subject, 80),
              rc == 0 ? Priority::Notice : Priority::Warning);
    return rc == 0;
}

namespace {

bool mailAll(const std::vector<Person>& people, const std::string& subject, const std::string& text)
{
    bool any = false;
    // The call stands left of ||, so it runs for later people too; the other way round, the first
    // success would end the mailing.
    for (const Person& p : people)
        if (!p.email.empty()) any = sendMail(p.email, p.account, subject, text) || any;
    return any;
}

bool smsAll(const std::vector<Person>& people, const std::string& text)
{
    bool any = false;
    for (const Person& p : people) {
        if (p.phoneNumber.empty()) continue;
        Sms sms(p.phoneNumber, text);
        const bool sent = sms.send();
        writeLine(stdout, std::string(sent ? "Notice sent by SMS to " : "Notice SMS not delivered to ") +
                              cleanText(p.phoneNumber, 40) + ": " + cleanText(text, 80),
                  sent ? Priority::Notice : Priority::Warning);
        any = sent || any;
    }
    return any;
}

}  // namespace

Way notifyPeople(const std::vector<Person>& people, const std::string& subject, const std::string& text)
{
    Liveness::step(PROBE_STEP_S);
    // One mail that got through rules out the SMS, also for people with only a phone number.
    if (internetReachable() && mailAll(people, subject, text)) return Way::Email;
    return smsAll(people, text) ? Way::Sms : Way::None;
}

bool notifyBy(Way way, const std::vector<Person>& people, const std::string& subject, const std::string& text)
{
    switch (way) {
        case Way::Email:
            return mailAll(people, subject, text);
        case Way::Sms:
            return smsAll(people, text);
        case Way::None:
            break;
    }
    return false;
}

Way keptWay(const std::string& number) { return number == "1" ? Way::Email : number == "2" ? Way::Sms : Way::None; }

std::string lastedText(long seconds)
{
    if (seconds < 0) seconds = 0;
    // The smaller unit is kept until two of the next are full: 119 gives "119 s", 120 "2 min",
    // 7200 "2 h 0 min" and 172800 "2 d 0 h".
    if (seconds < 120) return std::to_string(seconds) + " s";
    const long minutes = seconds / 60;
    if (minutes < 120) return std::to_string(minutes) + " min";
    const long hours = minutes / 60;
    if (hours < 48) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
    return std::to_string(hours / 24) + " d " + std::to_string(hours % 24) + " h";
}

std::string clockText(long unixSeconds) { return localTimeText(unixSeconds, "%Y-%m-%d %H:%M"); }
