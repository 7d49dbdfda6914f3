// Silences for a site visit: the durations accepted, the rule that keeps a
// stepped-back clock from lengthening one, and the file read back whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Silence.h"
#include "file_text.h"

namespace {

const long WEEK = 604800;

// A state directory of the test's own, removed with what it holds.
class SilenceFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/lw-silence-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        Silence::use("");
        std::remove(Silence::filePath(dir).c_str());
        rmdir(dir.c_str());
    }
    std::string file() const { return Silence::filePath(dir); }
    std::string dir;
};

}  // namespace

TEST(SilenceDuration, UnitsCapAndWhatIsRefused)
{
    const struct {
        const char* text;
        long seconds;
    } cases[] = {
        {"45", 45},
        {"45s", 45},
        {"90m", 5400},
        {"2h", 7200},
        {"1d", 86400},
        {"0", 0},  // a number, refused by the caller as no silence at all
        {"007m", 420},
        // The cap, exactly a week, in every unit; a second (or one unit) more is too long.
        {"604800", WEEK},
        {"604800s", WEEK},
        {"10080m", WEEK},
        {"168h", WEEK},
        {"7d", WEEK},
        {"604801", Silence::TOO_LONG},
        {"10081m", Silence::TOO_LONG},
        {"169h", Silence::TOO_LONG},
        {"8d", Silence::TOO_LONG},
        // Numbers a long cannot hold, or whose seconds it cannot hold.
        {"99999999999999999999d", Silence::TOO_LONG},
        {"9223372036854775807m", Silence::TOO_LONG},
        {"9223372036854775808", Silence::TOO_LONG},
        {"153722867280912931d", Silence::TOO_LONG},
        {"", Silence::MALFORMED},
        {"m", Silence::MALFORMED},
        {"-5", Silence::MALFORMED},
        {"+5", Silence::MALFORMED},
        {" 5", Silence::MALFORMED},
        {"5 ", Silence::MALFORMED},
        {"5 m", Silence::MALFORMED},
        {"1.5h", Silence::MALFORMED},
        {"2H", Silence::MALFORMED},
        {"5mm", Silence::MALFORMED},
        {"1w", Silence::MALFORMED},
        {"0x10", Silence::MALFORMED},
        {"99999999999999999999x", Silence::MALFORMED},
    };
    for (const auto& c : cases) EXPECT_EQ(Silence::parseDuration(c.text), c.seconds) << "\"" << c.text << "\"";
    EXPECT_NE(Silence::MALFORMED, Silence::TOO_LONG);
}

TEST(SilenceRule, NeverInForceLongerThanItsLengthAsTheClockReads)
{
    const long T = 1700000000, L = 7200;
    const Silence::Entry asked{T + L, L};
    const struct {
        Silence::Entry silence;
        long now;
        bool inForce;
    } cases[] = {
        {asked, T, true},
        {asked, T + L - 1, true},
        {asked, T + L, false},
        {asked, T + 2 * L, false},
        // The clock stepped back before the silence began: it would otherwise
        // hold L + 1 s, L + 1 h from here.
        {asked, T - 1, false},
        {asked, T - 3600, false},
        {{T + L, 0}, T, false},
        // An older line, length unknown: held only through its last week.
        {{T + 30 * 86400, WEEK}, T, false},
        {{T + 30 * 86400, WEEK}, T + 23 * 86400, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Silence::inForce(c.silence, c.now), c.inForce)
            << "until " << c.silence.until << " length " << c.silence.length << " now " << c.now;
}

TEST(SilenceText, NamesOfAnyPrintableCharacterSurviveAndOldLinesAreRead)
{
    const std::map<std::string, Silence::Entry> silences = {
        {"site north", {1700007200, 7200}},
        {"say \"hi\" \\ there", {1700000045, 45}},
        {"s\xc3\xbc" "d", {1700086400, 86400}},
        {"volt", {1700604800, WEEK}},
    };
    const std::string text = Silence::format(silences);
    EXPECT_NE(text.find("\"site north\" 1700007200 7200\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"say \\\"hi\\\" \\\\ there\" 1700000045 45\n"), std::string::npos) << text;
    const auto back = Silence::parse(text);
    ASSERT_EQ(back.size(), silences.size()) << text;
    for (const auto& s : silences) {
        ASSERT_EQ(back.count(s.first), 1u) << s.first;
        EXPECT_EQ(back.at(s.first).until, s.second.until) << s.first;
        EXPECT_EQ(back.at(s.first).length, s.second.length) << s.first;
    }

    const auto read = Silence::parse(
        "volt 1700003600\n"                 // the older form: length unknown, the longest
        "\"site north\" 1700007200 7200\n"
        "\"ctl\x01name\" 1700007200 7200\n"  // a control character: no section's name
        "old\x7fname 1700007200\n"
        "\"cut 1700007200 7200\n"
        "\"bad \\escape\" 1700007200 7200\n"
        "\"no length\" 1700007200\n"
        "\"zero\" 1700007200 0\n"
        "\"too long\" 1700007200 604801\n"
        "\"trailing\" 1700007200 7200 more\n"
        "\"minus\" -1700007200 7200\n"
        "\"\" 1700007200 7200\n"
        "garbage\n"
        "\n");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at("volt").until, 1700003600);
    EXPECT_EQ(read.at("volt").length, WEEK);
    EXPECT_EQ(read.at("site north").until, 1700007200);
    EXPECT_EQ(read.at("site north").length, 7200);
}

TEST_F(SilenceFile, SetReadLiftAndAClockSteppedBack)
{
    const long T = 1700000000, L = 7200;
    // Left by an older loggerwatch-check.
    spit(file(), "volt 1700003600\n");
    ASSERT_EQ(Silence::set(dir, "site north", T + L, T), "");
    EXPECT_EQ(Silence::read(dir, T), (std::map<std::string, long>{{"site north", T + L}, {"volt", 1700003600}}));
    EXPECT_EQ(slurp(file()), "\"site north\" 1700007200 7200\n\"volt\" 1700003600 604800\n");

    // An hour back, a naive end would hold L + 1 h; a silence never holds more than L as the clock reads it.
    for (const auto& s : Silence::read(dir, T - 3600)) EXPECT_LE(s.second - (T - 3600), L) << s.first;
    EXPECT_EQ(Silence::read(dir, T - 3600).count("site north"), 0u);

    EXPECT_EQ(Silence::read(dir, T + L), (std::map<std::string, long>{}));
    ASSERT_EQ(Silence::set(dir, "volt", T, T), "");  // lifted; the other kept
    EXPECT_EQ(Silence::read(dir, T), (std::map<std::string, long>{{"site north", T + L}}));
}

TEST_F(SilenceFile, RefusedSilenceLeavesTheFileAsItWas)
{
    const long T = 1700000000;
    ASSERT_EQ(Silence::set(dir, "volt", T + 3600, T), "");
    const std::string before = slurp(file());
    EXPECT_NE(Silence::set(dir, "site north", T + WEEK + 1, T), "");
    EXPECT_NE(Silence::set(dir, "ctl\tname", T + 60, T), "");
    EXPECT_NE(Silence::set(dir, "", T + 60, T), "");
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(Silence::set(dir, "site north", T + WEEK, T), "");  // exactly a week is allowed
    EXPECT_EQ(Silence::read(dir, T).size(), 2u);
}

TEST_F(SilenceFile, DaemonJudgesAtEveryCallAndReadsAChangedFile)
{
    Silence::use(dir);
    EXPECT_EQ(Silence::until("site north"), 0);  // no file: no silence
    const long now = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(Silence::set(dir, "site north", now + 3600, now), "");
    EXPECT_EQ(Silence::until("site north"), now + 3600);
    EXPECT_EQ(Silence::until("volt"), 0);
    ASSERT_EQ(Silence::set(dir, "volt", now + 600, now), "");  // most likely within the same mtime tick
    EXPECT_EQ(Silence::until("volt"), now + 600);
    // Recorded as if set an hour from now: to this clock it was stepped back, so it holds nothing.
    spit(file() + ".new", Silence::format({{"site north", {now + 3600, 3600}}, {"volt", {now + 4200, 600}}}));
    ASSERT_EQ(std::rename((file() + ".new").c_str(), file().c_str()), 0);
    EXPECT_EQ(Silence::until("volt"), 0);
    EXPECT_EQ(Silence::until("site north"), now + 3600);
    // A file that cannot be read (a directory in its place, as root reads any file): no silences.
    ASSERT_EQ(std::remove(file().c_str()), 0);
    ASSERT_EQ(mkdir(file().c_str(), 0700), 0);
    EXPECT_EQ(Silence::until("site north"), 0);
}
