// Reading the configuration: what each watcher and the phone-number list get,
// and the settings dump, from small INI fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ini_fixture.h"
#include "main.h"

namespace {


std::vector<SectionSettings> sections(const dictionary* ini)
{
    std::vector<SectionSettings> out;
    for (int i = 0; i < iniparser_getnsec(ini); ++i) out.push_back(readSection(ini, i));
    return out;
}

std::string dump(const dictionary* ini)
{
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    dumpSettings(ini, f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(Config, DelayConversions)
{
    struct Case {
        const char* line;
        int delay;
    } cases[] = {
        {"delay = 0x1E\n", 30}, {"delay = 010\n", 8}, {"delay = 15x\n", 15},
        {"delay =\n", 0},       {"delay = abc\n", 0}, {"delay = -3\n", -3},
        {"", 10},
    };
    for (const Case& c : cases) {
        Dict d = load(std::string("[l]\nurl = h\n") + c.line);
        ASSERT_TRUE(d) << c.line;
        auto s = sections(d.get());
        ASSERT_EQ(1u, s.size());
        EXPECT_EQ(c.delay, s[0].delay) << "line: " << c.line;
    }
}

TEST(Config, ValuesReachTheWatcherUnchanged)
{
    Dict d = load(
        "top = before any section\n"
        "[First]\n"
        "url = root@10.0.0.1\n"
        "mask = /data/*.csv\n"
        "PHONENUMBER = +111\n"
        "email = ops@example.net\n"
        "smtp = smtps://mail.example.net:465\n"
        "username = me@example.net\n"
        "password = abc#def\n"
        "[only:phone]\n"
        "phoneNumber = +999\n"
        "[Second Logger  X]\n"
        "Phonenumber = +222\n"
        "password = \"abc#d;ef \"\n"
        "[FIRST]\n"
        "mask = /data/*.dat\n"
        "[third]\n"
        "phoneNumber = +111\n");
    ASSERT_TRUE(d);
    auto s = sections(d.get());
    ASSERT_EQ(3u, s.size());  // the colon section and the keys before [First] give no watcher

    // A repeated header is one section at its first place; its repeated key keeps the last value.
    EXPECT_STREQ("root@10.0.0.1", s[0].url);
    EXPECT_STREQ("/data/*.dat", s[0].mask);
    EXPECT_EQ(10, s[0].delay);
    EXPECT_EQ("+111", s[0].phoneNumber);
    EXPECT_EQ("ops@example.net", s[0].email);
    EXPECT_EQ("smtps://mail.example.net:465", s[0].smtp);
    EXPECT_EQ("me@example.net", s[0].username);
    EXPECT_EQ("abc", s[0].password);  // an unquoted '#' starts a comment

    EXPECT_EQ("+222", s[1].phoneNumber);
    EXPECT_EQ("abc#d;ef ", s[1].password);  // quoted: taken whole
    EXPECT_STREQ("", s[1].url);
    EXPECT_STREQ("", s[1].mask);

    // Only a phone number: every other setting takes its default.
    EXPECT_EQ("+111", s[2].phoneNumber);
    EXPECT_STREQ("", s[2].url);
    EXPECT_EQ(10, s[2].delay);
    EXPECT_EQ("", s[2].email);
    EXPECT_EQ("", s[2].smtp);
    EXPECT_EQ("", s[2].username);
    EXPECT_EQ("", s[2].password);
}

TEST(Config, LongSectionNamesBehaveLikeShortOnes)
{
    for (size_t len : {39u, 45u, 300u}) {
        std::string name(len, 'n');
        Dict d = load("[" + name + "]\nurl = host\nphoneNumber = +1\ndelay = 7\npassword = p\n");
        ASSERT_TRUE(d);
        auto s = sections(d.get());
        ASSERT_EQ(1u, s.size()) << len;
        EXPECT_STREQ("host", s[0].url) << len;
        EXPECT_EQ("+1", s[0].phoneNumber) << len;
        EXPECT_EQ(7, s[0].delay) << len;
        EXPECT_EQ("p", s[0].password) << len;
    }
}

TEST(Config, OnlyColonSectionsCountAsNone)
{
    Dict d = load("[a:b]\nurl = x\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(0, iniparser_getnsec(d.get()));
}

TEST(Config, DumpShowsEveryEntryInFileOrderWithPasswordsMasked)
{
    Dict d = load(
        "password = top-secret\n"
        "[Log A]\n"
        "URL = h1\n"
        "password = s3cr3t\n"
        "extra =\n"
        "[b]\n"
        "Password = \"x#y\"\n"
        "[log a]\n"
        "url = h2\n"
        "[c]\n"
        "smtp = smtps://me:Secret1@mail:465\n"
        "[d]\n"
        "smtp = smtps://me:pa/ss@mail:465\n"
        "[e]\n"
        "smtp = smtp://mail:587\n"
        "[loggerwatch]\n"
        "heartbeatUrl = https://hc.test/ping/uuid-5ecret\n");
    ASSERT_TRUE(d);
    const std::string expected = std::string("[:password]=[") + PASSWORD_MASK + "]\n" +
                                 "[log a]=UNDEF\n"
                                 "[log a:url]=[h2]\n"
                                 "[log a:password]=[" + PASSWORD_MASK + "]\n" +
                                 "[log a:extra]=[]\n"
                                 "[b]=UNDEF\n"
                                 "[b:password]=[" + PASSWORD_MASK + "]\n" +
                                 // A password inside the smtp URL too; one with '/' cannot be
                                 // told from the host, so none of that setting is shown.
                                 "[c]=UNDEF\n"
                                 "[c:smtp]=[smtps://me:" + PASSWORD_MASK + "@mail:465/]\n" +
                                 "[d]=UNDEF\n"
                                 "[d:smtp]=[" + PASSWORD_MASK + "]\n" +
                                 "[e]=UNDEF\n"
                                 "[e:smtp]=[smtp://mail:587]\n"
                                 "[loggerwatch]=UNDEF\n"
                                 "[loggerwatch:heartbeaturl]=[https://hc.test/" + PASSWORD_MASK + "]\n";
    const std::string out = dump(d.get());
    EXPECT_EQ(expected, out);
    for (const char* secret : {"top-secret", "s3cr3t", "x#y", "Secret1", "pa/ss", "uuid-5ecret"})
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret;
}

TEST(Config, RepeatedHeadersAreNamed)
{
    char path[] = "/tmp/repeated-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "; [a] in a comment\n[Log A]\nurl = x\n[b]\n  [log a]  \n[ LOG A ]\n[c:d]\n[c:d]\n[b]\n[e]\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const std::vector<std::pair<std::string, int>> expected = {{"log a", 3}, {"b", 2}};
    EXPECT_EQ(expected, repeatedSections(path));
    unlink(path);
    EXPECT_TRUE(repeatedSections("/nonexistent/loggerwatch.ini").empty());
}

TEST(Config, RawSettingKeepsTheQuotes)
{
    char path[] = "/tmp/raw-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "mask = top\n[A]\nMask = \"a b\"*.dat\n[b]\nmask=*.csv\n[a]\nmask = 'x'\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ("'x'", rawSetting(path, "a", "mask"));  // the last line of the merged section
    EXPECT_EQ("*.csv", rawSetting(path, "B", "MASK"));
    EXPECT_EQ("", rawSetting(path, "c", "mask"));
    unlink(path);
}

TEST(ConfigText, NearestKnownName)
{
    const std::vector<std::string> known = {"url", "mask", "delay", "phoneNumber", "email", "smtp", "username",
                                            "password"};
    const struct {
        const char* typed;
        const char* nearest;
    } cases[] = {
        {"dealy", "delay"},          // two letters swapped: one edit
        {"phonenumbr", "phoneNumber"},  // one left out
        {"emial", "email"},
        {"PassWrod", "password"},    // case ignored
        {"uri", "url"},              // short names: one edit
        {"usr", ""},                 // two edits from url: too far for three letters
        {"timeout", ""},
        {"e-mail", "email"},
        {"smtps", "smtp"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.nearest, nearestName(c.typed, known)) << c.typed;
}

TEST(ConfigText, WhereTheReaderCutsAValue)
{
    const struct {
        const char* written;
        std::string::size_type cut;
    } cases[] = {
        {"site#secret", 4}, {"10 ; seconds", 3}, {"\"site#secret\"", std::string::npos},
        {"'a;b'", std::string::npos}, {"/data/*.csv", std::string::npos}, {"#all", 0}, {"", std::string::npos},
    };
    for (const auto& c : cases) EXPECT_EQ(c.cut, commentStart(c.written)) << c.written;
}

TEST(ConfigText, KeyLinesAndHeadersWithAColon)
{
    char path[] = "/tmp/text-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "top = 1\n[Site:Alpha]\nurl = a\n; c = 2\n[B]\n  Dealy = 60 \nmask = /d/\\\n*.csv\n"
                             "[site:alpha]\n[x:y]\nwhat\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const std::vector<KeyLine> lines = keyLines(path);
    ASSERT_EQ(4u, lines.size());
    const std::vector<std::vector<std::string>> expected = {
        {"", "top", "1"}, {"site:alpha", "url", "a"}, {"b", "dealy", "60"}, {"b", "mask", "/d/*.csv"}};
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(expected[i], (std::vector<std::string>{lines[i].section, lines[i].key, lines[i].written}));
    EXPECT_EQ(7, lines[3].line);  // a continued line counts from its first
    EXPECT_EQ((std::vector<std::string>{"Site:Alpha", "x:y"}), colonSections(path));
    unlink(path);
    EXPECT_TRUE(keyLines("/nonexistent/loggerwatch.ini").empty());
}

TEST(Config, PasswordMaskRevealsNoLength)
{
    Dict d = load("[a]\npassword = x\n[b]\npassword = a-much-longer-password\n[c]\npassword =\n");
    ASSERT_TRUE(d);
    const std::string out = dump(d.get());
    const std::string m = std::string("]=[") + PASSWORD_MASK + "]\n";
    size_t count = 0;
    for (size_t p = out.find(m); p != std::string::npos; p = out.find(m, p + 1)) ++count;
    EXPECT_EQ(3u, count);
}

}  // namespace
