// The delivery plan's rules, and an episode's record, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Episode.h"
#include "Plan.h"

namespace {

const MailAccount ACCOUNT{"smtps://mail.example", "watch@example", "secret"};

// Each try as its person's index, E or S, and / for a fallback of the person,
// * for one only when nobody was reached.
std::string shown(const std::vector<Try>& tries)
{
    std::string out;
    for (const Try& t : tries) {
        if (!out.empty()) out += ' ';
        out += std::to_string(t.person) + (t.way == Way::Email ? "E" : "S") +
               (t.skip == Skip::IfPersonReached ? "/" : t.skip == Skip::IfAnyReached ? "*" : "");
    }
    return out;
}

}  // namespace

TEST(DeliveryPlan, EveryRuleOfAlarmsNoticesAndRecoveries)
{
    const Person both{"tech@example", ACCOUNT, "+491"};
    const Person mailOnly{"tech@example", ACCOUNT, ""};
    const Person smsOnly{"", {}, "+491"};
    const Person nobody{"", {}, ""};
    const std::vector<Person> site = {{"a@example", ACCOUNT, ""}, {"b@example", ACCOUNT, ""}, smsOnly, {"", {}, "+492"}};
    // Power: one person per number entry, with its section's address.
    const std::vector<Person> power = {both, {"b@example", ACCOUNT, ""}, {"", {}, "+492"}};
    using R = std::map<std::string, Ways>;
    const Ways E = wayBit(Way::Email), S = wayBit(Way::Sms);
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
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(plan(c.style, c.recovery, c.people, c.online, c.silenced, c.reached)), c.tries) << c.what;
}

TEST(EpisodeRecord, KeptAndReadBackWhole)
{
    Episode e;
    e.id = {Kind::Stale, "site north", "a=b,c"};
    e.since = 1767225600;
    e.reached = {{"tech@example|+491", wayBit(Way::Email) | wayBit(Way::Sms)}, {"|+49 2", wayBit(Way::Sms)}};
    e.alarmDue = true;
    e.tried = true;
    const std::string record = episodeRecord(e);
    EXPECT_NE(record.find("section=site%20north"), std::string::npos) << record;
    Episode back;
    ASSERT_TRUE(parseEpisode(record, back)) << record;
    EXPECT_TRUE(back.id == e.id);
    EXPECT_EQ(back.since, e.since);
    EXPECT_EQ(back.reached, e.reached);
    EXPECT_TRUE(back.open);
    EXPECT_TRUE(back.alarmDue);
    EXPECT_TRUE(back.tried);

    // Over, with what is still to be said.
    e.open = false;
    e.recovery = {"Recovered logger host/*.dat", " Data is fresh again after 5 min\n", "sms: text", "[north] x"};
    ASSERT_TRUE(parseEpisode(episodeRecord(e), back));
    EXPECT_FALSE(back.open);
    EXPECT_EQ(back.recovery.body, e.recovery.body);
    EXPECT_EQ(back.recovery.smsText, e.recovery.smsText);
    EXPECT_EQ(back.recovery.subject, e.recovery.subject);

    // Keys differ by owner and kind, and are one word.
    EXPECT_NE(episodeKey({Kind::Stale, "a", ""}), episodeKey({Kind::Stale, "b", ""}));
    EXPECT_NE(episodeKey({Kind::Stale, "a", ""}), episodeKey({Kind::Unreachable, "a", ""}));
    EXPECT_EQ(episodeKey({Kind::Stale, "site north", ""}).find(' '), std::string::npos);

    const char* bad[] = {
        "", "kind=nosuch section=a since=1", "kind=stale since=1", "kind=stale section=a since=-5",
        "kind=stale section=a since=12x", "kind=stale section=a since=1 reached=x:9", "kind=stale section=a reached=:1",
        "kind=stale section=a since=99999999999999999999",
    };
    for (const char* r : bad) EXPECT_FALSE(parseEpisode(r, back)) << r;
}
