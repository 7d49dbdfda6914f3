// The delivery plan's rules, and an episode's record, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Episode.h"
#include "Plan.h"

namespace {

// Checks two things by value: the list of tries that plan() builds for an event, and the text that
// episodeRecord() writes and parseEpisode() reads back. Each plan case is a row with an expected
// string, which shown() makes from the returned tries, so order, person, way and fallback are
// compared at once. Both tests use the same map from a person's key to the ways that reached them:
// plan() takes it as input, and an episode's record stores it. That is why the spelling of the key
// is pinned here as well.
const MailAccount ACCOUNT{"smtps://mail.example", "watch@example", "secret"};

// Each try as its person's index, E, W (webhook) or S, and / for a fallback of the person,
// * for one only when nobody was reached.
std::string shown(const std::vector<Try>& tries)
{
    std::string out;
    for (const Try& t : tries) {
        // The space goes before every try but the first, so an empty plan gives "", which the rows
        // that expect nothing compare with. An e-mail to person 0 with an SMS fallback reads "0E
        // 0S/".
        if (!out.empty()) out += ' ';
        // Whatever is neither Email nor Webhook prints as S, so a further way needs its own letter
        // here or its rows would look like SMS.
        out += std::to_string(t.person) + (t.way == Way::Email ? "E" : t.way == Way::Webhook ? "W" : "S") +
               (t.skip == Skip::IfPersonReached ? "/" : t.skip == Skip::IfAnyReached ? "*" : "");
    }
    return out;
}

}  // namespace

TEST(DeliveryPlan, EveryRuleOfAlarmsNoticesAndRecoveries)
{
    // These differ in which ways they can be reached: an address with its account, a number, both
    // or neither. The webhook left out at the end is empty.
    const Person both{"tech@example", ACCOUNT, "+491"};
    const Person mailOnly{"tech@example", ACCOUNT, ""};
    const Person smsOnly{"", {}, "+491"};
    const Person nobody{"", {}, ""};
    // The positions matter, since the expected strings name people by index: 0 and 1 have only an
    // address, 2 and 3 only a number.
    const std::vector<Person> site = {{"a@example", ACCOUNT, ""}, {"b@example", ACCOUNT, ""}, smsOnly, {"", {}, "+492"}};
    // Power: one person per number entry, with its section's address.
    const std::vector<Person> power = {both, {"b@example", ACCOUNT, ""}, {"", {}, "+492"}};
    const std::string hook = "https://hooks.example/services/T0/B0/secret";
    const Person hooked{"tech@example", ACCOUNT, "+491", hook};
    const Person hookOnly{"", {}, "", hook};
    const Person hookAndNumber{"", {}, "+491", hook};
    // Taken from personKey() instead of being spelled out, because the part that stands for the
    // webhook is derived from its URL.
    const std::string H = personKey(hooked);
    std::vector<Person> siteHooked = site;
    // Appended last, so the webhook is person 4 and the indexes 0 to 3 mean the same in the rows
    // for both lists.
    siteHooked.push_back(hookOnly);
    using R = std::map<std::string, Ways>;
    // Ways are bits, so one person's entry can hold several, as E | W does in the recovery of an
    // alarm both e-mailed and posted.
    const Ways E = wayBit(Way::Email), S = wayBit(Way::Sms), W = wayBit(Way::Webhook);
    // The reached map works in opposite directions. In an alarm it takes people out: the person
    // already reached is left out, and for Style::Site one person reached ends it for all. In a
    // recovery it picks people: with nobody in it the plan is empty, and an alarm that went by SMS
    // alone is followed by "0S" even though the person has an address.
    struct Case {
        const char* what;
        Style style;
        bool recovery;
        std::vector<Person> people;
        bool online;
        bool silenced;
        R reached;
        const char* tries;
    } cases[] = {
        {"a logger's alarm: e-mail, SMS if it fails", Style::Section, false, {both}, true, false, {}, "0E 0S/"},
        {"no internet: SMS", Style::Section, false, {both}, false, false, {}, "0S"},
        {"no address: SMS", Style::Section, false, {smsOnly}, true, false, {}, "0S"},
        {"no number, no internet: nothing", Style::Section, false, {mailOnly}, false, false, {}, ""},
        {"neither: nothing", Style::Section, false, {nobody}, true, false, {}, ""},
        {"reached already: once per person", Style::Section, false, {both}, true, false, {{"tech@example|+491", S}}, ""},
        {"silenced: nothing", Style::Section, false, {both}, true, true, {}, ""},
        {"offline notice: every number", Style::SmsOnly, false, site, true, false, {}, "2S 3S"},
        {"offline notice: the number reached is not again", Style::SmsOnly, false, site, false, false, {{"|+491", S}}, "3S"},
        {"SMS way broken: every address", Style::MailOnly, false, site, true, false, {}, "0E 1E"},
        {"SMS way broken, no internet: nothing", Style::MailOnly, false, site, false, false, {}, ""},
        {"power: SMS first, the section's address when refused", Style::SmsFirst, false, power, true, false, {}, "0S 0E/ 2S"},
        {"power, no internet: SMS only", Style::SmsFirst, false, power, false, false, {}, "0S 2S"},
        {"power: only those not reached yet", Style::SmsFirst, false, power, true, false, {{"tech@example|+491", E}}, "2S"},
        {"site notice: every address, SMS when none got through", Style::Site, false, site, true, false, {}, "0E 1E 2S* 3S*"},
        {"site notice, no internet: every number", Style::Site, false, site, false, false, {}, "2S* 3S*"},
        {"site notice reached somebody: delivered", Style::Site, false, site, true, false, {{"|+492", S}}, ""},
        {"journal only", Style::Quiet, false, site, true, false, {}, ""},
        {"recovery: the way the alarm went", Style::Section, true, {both}, true, false, {{"tech@example|+491", E}}, "0E 0S/"},
        {"recovery of an e-mailed alarm without internet: SMS", Style::Section, true, {both}, false, false,
         {{"tech@example|+491", E}}, "0S"},
        {"recovery of an SMS alarm: SMS", Style::Section, true, {both}, true, false, {{"tech@example|+491", S}}, "0S"},
        {"recovery of an alarm nobody got: nothing", Style::Section, true, {both}, true, false, {}, ""},
        {"recovery held by a silence", Style::Section, true, {both}, true, true, {{"tech@example|+491", E}}, ""},
        {"site recovery: each person reached, once", Style::Site, true, site, true, false,
         {{"a@example|", E}, {"|+491", S}}, "0E 2S"},
        {"power back: one per number reached", Style::SmsFirst, true, power, true, false,
         {{"tech@example|+491", S}, {"|+492", S}}, "0S 2S"},
        {"webhook: beside the e-mail, SMS when both fail", Style::Section, false, {hooked}, true, false, {}, "0E 0W 0S/"},
        {"webhook, no internet: SMS", Style::Section, false, {hooked}, false, false, {}, "0S"},
        {"webhook alone", Style::Section, false, {hookOnly}, true, false, {}, "0W"},
        {"webhook alone, no internet: nothing", Style::Section, false, {hookOnly}, false, false, {}, ""},
        {"webhook and number: SMS when the post fails", Style::Section, false, {hookAndNumber}, true, false, {}, "0W 0S/"},
        {"reached by the webhook: once per person", Style::Section, false, {hooked}, true, false, {{H, W}}, ""},
        {"webhook silenced: nothing", Style::Section, false, {hooked}, true, true, {}, ""},
        {"site notice: every address and webhook, SMS when none got through", Style::Site, false, siteHooked, true,
         false, {}, "0E 1E 4W 2S* 3S*"},
        {"site notice reached the webhook: delivered", Style::Site, false, siteHooked, true, false,
         {{personKey(hookOnly), W}}, ""},
        {"SMS way broken: every address and webhook", Style::MailOnly, false, siteHooked, true, false, {}, "0E 1E 4W"},
        {"offline notice: no webhook", Style::SmsOnly, false, siteHooked, true, false, {}, "2S 3S"},
        {"recovery of a posted alarm: posted, SMS if it fails", Style::Section, true, {hooked}, true, false, {{H, W}},
         "0W 0S/"},
        {"recovery of an alarm e-mailed and posted: both", Style::Section, true, {hooked}, true, false, {{H, E | W}},
         "0E 0W 0S/"},
        {"recovery of a posted alarm without internet: SMS", Style::Section, true, {hooked}, false, false, {{H, W}},
         "0S"},
        {"site recovery to the webhook reached", Style::Site, true, siteHooked, true, false,
         {{personKey(hookOnly), W}}, "4W"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(plan(c.style, c.recovery, c.people, c.online, c.silenced, c.reached)), c.tries) << c.what;

    // A person without a webhook keeps the key kept records have; with one
    // the key differs by the URL and never holds it.
    EXPECT_EQ("tech@example|+491", personKey(both));
    EXPECT_NE(personKey(both), H);
    // Two people with nothing but a webhook differ only in the URL. With equal keys, reaching one
    // would count as reaching the other.
    EXPECT_NE(personKey(hookOnly), personKey(Person{"", {}, "", hook + "2"}));
    // The word is in the webhook's URL and also in ACCOUNT, which this person carries, so the
    // check covers both.
    EXPECT_EQ(std::string::npos, H.find("secret")) << H;
}

TEST(EpisodeRecord, KeptAndReadBackWhole)
{
    Episode e;
    // The values hold the characters the record itself uses: a space between fields, = after a
    // field's name and a comma between reached entries. Without escaping they would split the
    // record in the wrong places.
    e.id = {Kind::Stale, "site north", "a=b,c"};
    e.since = 1767225600;
    e.reached = {{"tech@example|+491", wayBit(Way::Email) | wayBit(Way::Sms)}, {"|+49 2", wayBit(Way::Sms)}};
    e.alarmDue = true;
    e.tried = true;
    const std::string record = episodeRecord(e);
    EXPECT_NE(record.find("section=site%20north"), std::string::npos) << record;
    Episode back;
    // A record that does not parse ends the test here, as the comparisons below would only look at
    // an unfilled episode.
    ASSERT_TRUE(parseEpisode(record, back)) << record;
    EXPECT_TRUE(back.id == e.id);
    EXPECT_EQ(back.since, e.since);
    EXPECT_EQ(back.reached, e.reached);
    EXPECT_TRUE(back.open);
    EXPECT_TRUE(back.alarmDue);
    EXPECT_TRUE(back.tried);

    // Over, with what is still to be said.
    e.open = false;
    // A leading space, a line break and a colon must all come back unchanged, though the record
    // separates its fields by spaces.
    e.recovery = {"Recovered logger host/*.dat", " Data is fresh again after 5 min\n", "sms: text", "[north] x"};
    // The same object is filled again. It was open after the first parse, so parseEpisode() has to
    // overwrite that.
    ASSERT_TRUE(parseEpisode(episodeRecord(e), back));
    EXPECT_FALSE(back.open);
    EXPECT_EQ(back.recovery.body, e.recovery.body);
    EXPECT_EQ(back.recovery.smsText, e.recovery.smsText);
    EXPECT_EQ(back.recovery.subject, e.recovery.subject);

    // Keys differ by owner and kind, and are one word.
    EXPECT_NE(episodeKey({Kind::Stale, "a", ""}), episodeKey({Kind::Stale, "b", ""}));
    EXPECT_NE(episodeKey({Kind::Stale, "a", ""}), episodeKey({Kind::Unreachable, "a", ""}));
    EXPECT_EQ(episodeKey({Kind::Stale, "site north", ""}).find(' '), std::string::npos);

    // Refused are an empty record, an unknown kind, a missing section or time, a negative time, a
    // time with a letter behind it, a reached value of 9, an empty key, and a time too large for
    // 64 bits.
    const char* bad[] = {
        "", "kind=nosuch section=a since=1", "kind=stale since=1", "kind=stale section=a since=-5",
        "kind=stale section=a since=12x", "kind=stale section=a since=1 reached=x:9", "kind=stale section=a reached=:1",
        "kind=stale section=a since=99999999999999999999",
    };
    for (const char* r : bad) EXPECT_FALSE(parseEpisode(r, back)) << r;

    // The webhook's way is kept; a record of the form before it reads as it did.
    e.reached = {{"tech@example|+491|hook-0123456789abcdef", wayBit(Way::Email) | wayBit(Way::Webhook)}};
    ASSERT_TRUE(parseEpisode(episodeRecord(e), back));
    EXPECT_EQ(back.reached, e.reached);
    // Here %40 is @, %7C is | and %2B is +. The number after the colon is the stored way bits, 1
    // for e-mail and 2 for SMS, so changing those values would make kept records read wrongly.
    ASSERT_TRUE(parseEpisode("kind=stale section=a since=1767225600 due=1 reached=tech%40example%7C%2B491:1,%7C%2B492:2",
                             back));
    const std::map<std::string, Ways> old = {{"tech@example|+491", wayBit(Way::Email)}, {"|+492", wayBit(Way::Sms)}};
    EXPECT_EQ(old, back.reached);
    EXPECT_TRUE(back.alarmDue);
}
