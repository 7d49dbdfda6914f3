// Reading the configuration: what each watcher and the phone-number list get,
// and the settings dump, from small INI fixtures; the table of a section's
// keys against what reads, shows and documents them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CheckConfig.h"
#include "Site.h"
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

// A header with a ':' beside the section it names leaves entries without a
// value under a key's name: they read as missing keys, not as a crash.
TEST(Config, ColonHeadersOfKeysReadAsMissingKeys)
{
    Dict ini = load("[north]\nurl = logger@host\n[north:delay]\n[north:mask]\n[north:password]\n");
    ASSERT_TRUE(ini);
    int north = -1;
    for (int i = 0; i < iniparser_getnsec(ini.get()); ++i)
        if (std::string(iniparser_getsecname(ini.get(), i)) == "north") north = i;
    ASSERT_GE(north, 0);
    const SectionSettings s = readSection(ini.get(), north);
    EXPECT_STREQ(s.url, "logger@host");
    EXPECT_EQ(s.delay, 10);
    EXPECT_STREQ(s.mask, "");
    EXPECT_EQ(s.password, "");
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
                                 // The whole login inside the smtp URL too, a '/' in it or not.
                                 "[c]=UNDEF\n"
                                 "[c:smtp]=[smtps://" + PASSWORD_MASK + "@mail:465]\n" +
                                 "[d]=UNDEF\n"
                                 "[d:smtp]=[smtps://" + PASSWORD_MASK + "@mail:465]\n" +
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

// A value for a row that its reading keeps as written.
std::string sample(const SectionKey& k)
{
    return std::holds_alternative<int SectionSettings::*>(k.field) ? "42" : "v-" + std::string(k.name);
}

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Settings, EveryRowIsReadWithItsValueOrItsDefault)
{
    // Each key alone, written in capitals: it reaches its own field, every other keeps its default.
    for (const SectionKey& written : sectionKeys()) {
        Dict d = load("[l]\n" + upper(written.name) + " = " + sample(written) + "\n");
        ASSERT_TRUE(d) << written.name;
        const SectionSettings s = readSection(d.get(), 0);
        EXPECT_EQ("l", s.name);
        for (const SectionKey& k : sectionKeys())
            EXPECT_EQ(&k == &written ? sample(k) : std::string(k.byDefault), settingText(k, s))
                << k.name << " with only " << written.name << " written";
    }
    // No key at all, and a section that is not there.
    Dict d = load("[l]\nother = x\n");
    ASSERT_TRUE(d);
    for (int index : {0, 1}) {
        const SectionSettings s = readSection(d.get(), index);
        EXPECT_EQ(index == 0 ? "l" : "", s.name);
        for (const SectionKey& k : sectionKeys()) EXPECT_EQ(k.byDefault, settingText(k, s)) << k.name << " " << index;
    }
}

TEST(Settings, SecretsAreMaskedInTheDumpAndTheConfigLine)
{
    const std::string secret = "s3cret";
    // A login in a URL is secret in both of the partly shown keys.
    const std::string url = "smtps://me:" + secret + "@mail.test:465";
    struct Table {
        const char* section;
        std::vector<const SettingKey*> rows;
    };
    std::vector<Table> tables = {{"l", {}}, {SITE_SECTION, {}}};
    for (const SectionKey& k : sectionKeys()) tables[0].rows.push_back(&k);
    for (const SiteKey& k : siteKeys()) tables[1].rows.push_back(&k);
    int secrets = 0, shown = 0;
    for (const Table& t : tables) {
        for (const SettingKey* k : t.rows) {
            if (!k->secret && k->shown == nullptr) continue;
            const std::string value = k->secret ? secret : url;
            Dict d = load("[" + std::string(t.section) + "]\n" + k->name + " = " + value + "\n");
            ASSERT_TRUE(d) << k->name;
            const std::string expected = "[" + std::string(t.section) + "]=UNDEF\n[" + t.section + ":" +
                                         lowered(k->name) + "]=[" + (k->secret ? PASSWORD_MASK : k->shown(url)) + "]\n";
            const std::string out = dump(d.get());
            EXPECT_EQ(expected, out) << k->name;
            EXPECT_EQ(std::string::npos, out.find(secret)) << out;
            (k->secret ? secrets : shown) += 1;
        }
    }
    EXPECT_GE(secrets, 2);  // a password in either kind of section
    EXPECT_GE(shown, 2);    // smtp, heartbeatUrl

    for (const SectionKey& k : sectionKeys()) {
        if (!k.secret) continue;
        for (const std::string& value : {secret, std::string()}) {
            Dict d = load(std::string("[l]\nurl = h\n") + k.name + " = " + value + "\n");
            ASSERT_TRUE(d);
            const std::string line = " " + settingsLine(readSection(d.get(), 0)) + " ";
            // An empty secret shows as empty, so the check can say it is missing.
            const std::string shownAs = " " + std::string(k.name) + "=" + (value.empty() ? "" : PASSWORD_MASK) + " ";
            EXPECT_NE(std::string::npos, line.find(shownAs)) << line;
            EXPECT_EQ(std::string::npos, line.find(secret)) << line;
        }
    }
}

TEST(Settings, AnUnknownKeyGetsTheNearestRowsName)
{
    // Each row's name with two neighbouring letters swapped, and with one left out where that stays near.
    for (const SectionKey& k : sectionKeys()) {
        const std::string name = lowered(k.name);
        std::vector<std::string> typos = {name.substr(0, 1) + name[2] + name[1] + name.substr(3)};
        if (name.size() > 4) typos.push_back(name.substr(0, name.size() - 1));
        for (const std::string& typo : typos) {
            const std::vector<KeyLine> lines = {{"a", "url", "h", 1}, {"a", typo, "1", 2}};
            const std::vector<StepResult> r = checkWritten("a", lines);
            ASSERT_EQ(1u, r.size()) << typo;
            const std::string then = name == "url" ? ""
                                     : *k.byDefault == '\0' ? std::string(", so ") + k.name + " stays empty"
                                                             : std::string(", so ") + k.name + " keeps its default " + k.byDefault;
            EXPECT_EQ("unknown key '" + typo + "' (did you mean '" + k.name + "'?): it is ignored" + then, r[0].reason);
            EXPECT_EQ(Verdict::Warn, r[0].verdict);
        }
    }
}

// The words of a roff request line: a quoted argument is one word.
std::vector<std::string> roffWords(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t p = line.find(' ');
    while (p != std::string::npos && p < line.size()) {
        p = line.find_first_not_of(' ', p);
        if (p == std::string::npos) break;
        const bool quoted = line[p] == '"';
        const std::size_t end = quoted ? line.find('"', p + 1) : line.find(' ', p);
        words.push_back(line.substr(p + (quoted ? 1 : 0), end == std::string::npos ? std::string::npos
                                                                                   : end - p - (quoted ? 1 : 0)));
        p = end == std::string::npos ? end : end + 1;
    }
    return words;
}

using Documented = std::vector<std::pair<std::string, std::string>>;  // name, default

template <typename Row>
Documented fromTable(const std::vector<Row>& rows)
{
    Documented out;
    for (const Row& k : rows) out.emplace_back(k.name, *k.byDefault == '\0' ? "empty" : k.byDefault);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Settings, ManPageAndExampleNameEveryKeyWithItsDefault)
{
    // The page's entries: ".TP", then ".BR name " (default)"", or several names before one default.
    std::ifstream page(std::string(LW_SOURCE_DIR) + "/packaging/loggerwatch.ini.5");
    ASSERT_TRUE(page);
    std::map<std::string, Documented> entries;
    std::string heading, line, previous;
    for (int n = 0; n < 10000 && std::getline(page, line); ++n, previous = line) {
        if (line.rfind(".SH ", 0) == 0) heading = line.substr(4);
        if (previous != ".TP" || line.rfind(".BR ", 0) != 0) continue;
        const std::vector<std::string> w = roffWords(line);
        ASSERT_GE(w.size(), 2u) << line;
        const std::string& last = w.back();
        ASSERT_TRUE(last.size() > 3 && last.rfind(" (", 0) == 0 && last.back() == ')') << line;
        for (std::size_t i = 0; i + 1 < w.size(); i += 2)
            entries[heading].emplace_back(w[i], last.substr(2, last.size() - 3));
    }
    for (auto& e : entries) std::sort(e.second.begin(), e.second.end());
    EXPECT_EQ(fromTable(sectionKeys()), entries["LOGGER SECTIONS"]);
    EXPECT_EQ(fromTable(siteKeys()), entries["THE SITE SECTION"]);

    // The example configuration shows every key of both kinds of section, commented out.
    std::ifstream example(std::string(LW_SOURCE_DIR) + "/etc/loggerwatch.ini");
    ASSERT_TRUE(example);
    std::map<bool, std::vector<std::string>> keys;  // by whether the section is the site's
    const std::regex header(R"(^;?\[([^\]]+)\])"), key(R"(^;?([A-Za-z]+) = )");
    bool site = false;
    for (int n = 0; n < 10000 && std::getline(example, line); ++n) {
        std::smatch m;
        if (std::regex_search(line, m, header))
            site = isSiteSection(lowered(m[1]).c_str());
        else if (std::regex_search(line, m, key))
            keys[site].push_back(m[1]);
    }
    for (auto& k : keys) std::sort(k.second.begin(), k.second.end());
    auto names = [](const Documented& d) {
        std::vector<std::string> out;
        for (const auto& e : d) out.push_back(e.first);
        return out;
    };
    EXPECT_EQ(names(fromTable(sectionKeys())), keys[false]);
    EXPECT_EQ(names(fromTable(siteKeys())), keys[true]);
}

TEST(Settings, AReloadCountsEveryKeyOfTheSectionAsItsSettings)
{
    // Every row of the table written with its default, in another order and case: the same section.
    std::string defaults = "[l]\nother = x\n";
    for (auto it = sectionKeys().rbegin(); it != sectionKeys().rend(); ++it)
        defaults += upper(it->name) + " = " + it->byDefault + "\n";
    Dict bare = load("[l]\n");
    Dict written = load(defaults);
    ASSERT_TRUE(bare && written);
    const SectionSettings base = readSection(bare.get(), 0);
    EXPECT_TRUE(sameSettings(base, readSection(written.get(), 0)));
    // Each key with another value, and another name with the same keys: changed.
    for (const SectionKey& k : sectionKeys()) {
        Dict d = load("[l]\n" + std::string(k.name) + " = " + sample(k) + "\n");
        ASSERT_TRUE(d) << k.name;
        EXPECT_FALSE(sameSettings(base, readSection(d.get(), 0))) << k.name;
    }
    Dict other = load("[m]\n");
    ASSERT_TRUE(other);
    EXPECT_FALSE(sameSettings(base, readSection(other.get(), 0)));
}

}  // namespace
