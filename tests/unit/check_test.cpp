// The check's words for modem answers, its configuration warnings and its
// two output forms.
#include <gtest/gtest.h>

#include "LoggerCheck.h"

namespace {

TEST(CheckModemWords, SignalQuality)
{
    struct Case {
        const char* answer;
        bool parsed;
        Verdict verdict;
        const char* words;
    } cases[] = {
        {"AT+CSQ\n+CSQ: 21,99\n\nOK", true, Verdict::Pass, "excellent (21, about -71 dBm)"},
        {"+CSQ: 15,0\nOK", true, Verdict::Pass, "good (15, about -83 dBm)"},
        {"+CSQ: 10,0\nOK", true, Verdict::Pass, "fair (10, about -93 dBm)"},
        {"+CSQ: 9,99\nOK", true, Verdict::Warn, "marginal (9, about -95 dBm)"},
        {"+CSQ: 99,99\nOK", true, Verdict::Fail, "no signal (or not known)"},
        {"+CSQ: 45,99\nOK", false, Verdict::Pass, ""},
        {"ERROR", false, Verdict::Pass, ""},
        {"+CSQ: 20\nOK", false, Verdict::Pass, ""},
    };
    for (const Case& c : cases) {
        Verdict v = Verdict::Pass;
        std::string words;
        EXPECT_EQ(c.parsed, signalWords(c.answer, v, words)) << c.answer;
        if (!c.parsed) continue;
        EXPECT_EQ(c.verdict, v) << c.answer;
        EXPECT_EQ(c.words, words) << c.answer;
    }
}

TEST(CheckModemWords, Registration)
{
    struct Case {
        const char* answer;
        Verdict verdict;
        const char* words;
    } cases[] = {
        {"AT+CREG?\n+CREG: 0,1\n\nOK", Verdict::Pass, "registered, home network"},
        {"+CREG: 2,5,\"00C3\",\"A1B2\"\nOK", Verdict::Pass, "registered, roaming"},
        {"+CREG: 0,0\nOK", Verdict::Fail, "not registered, not searching (no SIM, or no network)"},
        {"+CREG: 0,2\nOK", Verdict::Fail, "not registered, searching"},
        {"+CREG: 0,3\nOK", Verdict::Fail, "registration denied"},
        // An unsolicited "+CREG: 1" before the answer is not the answer.
        {"+CREG: 1\n+CREG: 0,3\nOK", Verdict::Fail, "registration denied"},
    };
    for (const Case& c : cases) {
        Verdict v = Verdict::Pass;
        std::string words;
        ASSERT_TRUE(registrationWords(c.answer, v, words)) << c.answer;
        EXPECT_EQ(c.verdict, v) << c.answer;
        EXPECT_EQ(c.words, words) << c.answer;
    }
    Verdict v = Verdict::Pass;
    std::string words;
    EXPECT_FALSE(registrationWords("+CREG: 1\nOK", v, words));
}

TEST(CheckSection, WarnsAboutLikelyMistakes)
{
    SectionSettings s;
    s.url = "";
    s.mask = "*.dat";
    s.delay = 0;
    s.smtp = "mail.example.org";
    s.password = "secret-1";
    const std::vector<StepResult> r = checkSection("x", s, "0");
    ASSERT_EQ(6u, r.size());
    EXPECT_EQ(Verdict::Pass, r[0].verdict);
    EXPECT_EQ("url= mask=*.dat delay=0 phoneNumber= email= smtp=mail.example.org username= password=********",
              r[0].reason);
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_EQ(Verdict::Warn, r[i].verdict) << r[i].reason;
    EXPECT_EQ("url is empty: the watcher has no logger to reach", r[1].reason);
    EXPECT_EQ("email is empty although smtp is set: an alarm e-mail has no recipient", r[2].reason);
    EXPECT_EQ("phoneNumber is empty: an alarm by SMS has no recipient", r[3].reason);
    EXPECT_EQ("delay '0' is not a positive number: the watcher uses 0 as the largest age and pauses 1 s", r[4].reason);
    EXPECT_EQ("smtp URL has no smtp:// or smtps:// scheme: smtp:// is assumed", r[5].reason);

    SectionSettings good;
    good.url = "logger";
    good.mask = "*.dat";
    good.phoneNumber = "+1";
    good.email = "a@b";
    good.smtp = "SMTPS://mail:465";
    EXPECT_EQ(1u, checkSection("y", good, nullptr).size());  // a missing delay is the default 10
    good.smtp = "http://mail";
    ASSERT_EQ(2u, checkSection("y", good, "10").size());
    EXPECT_EQ("smtp URL has neither smtp:// nor smtps://: no alarm e-mail is ever tried",
              checkSection("y", good, "10")[1].reason);
}

TEST(CheckSection, PasswordInTheUrlIsMasked)
{
    SectionSettings s;
    s.url = "logger";
    s.mask = "*.dat";
    s.phoneNumber = "+1";
    s.email = "a@b";
    for (const char* url : {"smtps://me:pw-1@mail:465", "me:pw-1@mail:465/x@y"}) {
        s.smtp = url;
        const std::string line = checkSection("x", s, nullptr)[0].reason;
        EXPECT_EQ(std::string::npos, line.find("pw-1")) << line;
        EXPECT_NE(std::string::npos, line.find("me:********@mail:465")) << line;
    }
    s.smtp = "smtp://mail:587";
    EXPECT_NE(std::string::npos, checkSection("x", s, nullptr)[0].reason.find(" smtp=smtp://mail:587 "));
}

TEST(CheckOutput, TextAndJson)
{
    StepResult r{Verdict::Fail, "a\"b", "ssh.age", "say \"hi\" \\ \x01"};
    EXPECT_EQ("FAIL [a\"b] ssh.age: say \"hi\" \\ \x01\n", textLine(r, false));
    EXPECT_EQ("\033[31mFAIL\033[0m [a\"b] ssh.age: say \"hi\" \\ \x01\n", textLine(r, true));
    EXPECT_EQ("{\"verdict\":\"FAIL\",\"section\":\"a\\\"b\",\"step\":\"ssh.age\",\"reason\":\"say \\\"hi\\\" \\\\ \\u0001\"}\n",
              jsonLine(r));
    StepResult shared{Verdict::Warn, "", "internet", "x"};
    EXPECT_EQ("WARN internet: x\n", textLine(shared, false));
    EXPECT_EQ("{\"verdict\":\"WARN\",\"section\":null,\"step\":\"internet\",\"reason\":\"x\"}\n", jsonLine(shared));
}

}  // namespace
