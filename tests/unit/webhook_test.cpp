// The webhook's bodies as a receiver gets them.
#include <gtest/gtest.h>

#include <string>

#include "Site.h"
#include "Webhook.h"
#include "ini_fixture.h"

namespace {

// Every test that needs an event starts from this one and changes its own copy, so a new value
// here also changes the JSON and text expected below.
WebhookEvent staleEvent()
{
    WebhookEvent e;
    e.title = "Error logger north.test/data/*.dat";
    // The leading space and final newline are deliberate: the JSON test expects both gone from the
    // message, and the quotes around limit must come out escaped.
    e.body = " File is 700 s old, \"limit\" 600 s\n";
    e.rank = Rank::Alarm;
    e.section = "north";
    e.kind = Kind::Stale;
    e.since = 1767225600;  // 2026-01-01 00:00:00 UTC
    e.url = "north.test";
    e.mask = "/data/*.dat";
    return e;
}

}  // namespace

TEST(WebhookBody, JsonIsOneObjectEveryReaderTakes)
{
    // The whole string is compared, so key order and spacing count too. The text member is the
    // title, an escaped newline and the trimmed body; Rank::Alarm comes out as priority 8.
    EXPECT_EQ("{\"text\":\"Error logger north.test/data/*.dat\\nFile is 700 s old, \\\"limit\\\" 600 s\","
              "\"title\":\"Error logger north.test/data/*.dat\",\"message\":\"File is 700 s old, \\\"limit\\\" 600 s\","
              "\"priority\":8,\"section\":\"north\",\"kind\":\"stale\",\"recovery\":false,"
              "\"since\":\"2026-01-01T00:00:00Z\",\"url\":\"north.test\",\"mask\":\"/data/*.dat\"}",
              webhookJson(staleEvent()));
    WebhookEvent r = staleEvent();
    r.recovery = true;
    r.rank = Rank::Recovery;
    const std::string body = webhookJson(r);
    EXPECT_NE(std::string::npos, body.find("\"priority\":3,")) << body;
    EXPECT_NE(std::string::npos, body.find("\"recovery\":true,")) << body;
}

TEST(WebhookBody, JsonStringsAreEscaped)
{
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\r\n", "\"tab\\there\\r\\n\""},
        {std::string("nul\0bell\a\x7f", 10), "\"nul\\u0000bell\\u0007\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},        // UTF-8 kept
        {"bad \xff\xc3 end \xed\xa0\x80", "\"bad \\ufffd\\ufffd end \\ufffd\\ufffd\\ufffd\""},  // no UTF-8: replaced
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, jsonString(c.in)) << c.in;
}

TEST(WebhookBody, TextHasItsTitleOnOneLine)
{
    WebhookEvent e = staleEvent();
    // The leading space is dropped, but the text still ends in a newline.
    EXPECT_EQ("File is 700 s old, \"limit\" 600 s\n", webhookText(e));
    e.title = "Error\r\nInjected: header";
    EXPECT_EQ(std::string::npos, webhookTitle(e).find_first_of("\r\n")) << webhookTitle(e);
}

TEST(WebhookUrl, OnlyHttpAndHttpsAndThePathIsMasked)
{
    for (const char* ok : {"http://h.test/x", "HTTPS://h.test/services/T/B/secret"}) EXPECT_TRUE(webhookSchemeOk(ok)) << ok;
    for (const char* no : {"ftp://h.test/x", "file:///etc/passwd", "h.test/x", "https://", ""})
        EXPECT_FALSE(webhookSchemeOk(no)) << no;
    // Host and port stay readable, while the user part and all that follows the host, query
    // included, each become eight stars whatever their length.
    const std::string shown = shownWebhookUrl("https://user:pw@hooks.test:8443/services/T0/B0/s3cret?token=t0k");
    EXPECT_EQ("https://********@hooks.test:8443/********", shown);
    std::string problem;
    EXPECT_EQ("", usableWebhook("[north]", "gopher://hooks.test/s3cret", problem));
    EXPECT_EQ("[north] webhook 'gopher://hooks.test/********' is no http:// or https:// URL: no webhook", problem);
    EXPECT_FALSE(webhookTextFormat("[north]", "xml", problem));
    EXPECT_EQ("[north] webhookFormat 'xml' is neither json nor text: json is used", problem);
    // Case and surrounding spaces are ignored. The problem still holds the xml message here, so
    // the empty string expected next shows that success clears it.
    EXPECT_TRUE(webhookTextFormat("[north]", " Text ", problem));
    EXPECT_EQ("", problem);
}

TEST(WebhookSite, TheSitesHookOrEverySectionsAsPeopleOfTheirOwn)
{
    std::vector<std::string> problems;
    Dict d = load("[loggerwatch]\nwebhook = https://push.test/site-s3cret\nwebhookFormat = text\n");
    ASSERT_TRUE(d);
    const SiteSettings site = readSiteSettings(d.get(), problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ("https://push.test/site-s3cret", site.webhook);
    EXPECT_TRUE(site.webhookText);
    // The first two sections share a hook, so only two distinct hooks exist among the three.
    const std::vector<SectionContact> sections = {
        {"a@x", "+491", {}, "https://push.test/a", false}, {"b@x", "", {}, "https://push.test/a", false},
        {"", "+492", {}, "https://push.test/b", true}};
    std::vector<Person> people = sitePeople(sections, site);
    ASSERT_EQ(5u, people.size());  // two addresses, two numbers, the site's hook
    EXPECT_EQ("https://push.test/site-s3cret", people.back().webhook);
    EXPECT_TRUE(people.back().webhookText);
    EXPECT_EQ("", people.back().email + people.back().phoneNumber);
    // Without the site's own: each section's distinct hook, with its format.
    people = sitePeople(sections, SiteSettings{});
    // Two addresses, two numbers and two hooks make six; the hooks come last, in section order,
    // hence indexes 4 and 5.
    ASSERT_EQ(6u, people.size());
    EXPECT_EQ("https://push.test/a", people[4].webhook);
    EXPECT_EQ("https://push.test/b", people[5].webhook);
    EXPECT_TRUE(people[5].webhookText);

    problems.clear();
    d = load("[loggerwatch]\nwebhook = ftp://push.test/s3cret\n");
    ASSERT_TRUE(d);
    EXPECT_EQ("", readSiteSettings(d.get(), problems).webhook);
    // This must stop the test on a wrong count, since problems[0] is read next.
    ASSERT_EQ(1u, problems.size());
    EXPECT_EQ("[loggerwatch] webhook 'ftp://push.test/********' is no http:// or https:// URL: no webhook", problems[0]);
}
