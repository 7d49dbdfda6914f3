// The metrics file: the text format's names, types and escaping, and a file
// that is replaced only when a value changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Metrics.h"
#include "file_text.h"

namespace {

// render() puts families in an order of its own and keeps the given order within a family. Here
// loggerwatch_up is passed last and comes out first, while alpha stays ahead of beta.
TEST(MetricsText, FamiliesInTheirOrderEachHeadedOnceUnknownOnesLeftOut)
{
    // The unknown family sits between two series of one family, so the expected text also shows
    // that skipping it neither splits that family nor repeats its HELP and TYPE lines.
    const std::vector<Metrics::Series> series = {
        {"loggerwatch_messages_total", {{"way", "sms"}, {"result", "delivered"}}, 3},
        {"loggerwatch_section_data_age_seconds", {{"section", "alpha"}}, 12},
        {"loggerwatch_no_such_family", {}, 1},
        {"loggerwatch_section_data_age_seconds", {{"section", "beta"}}, std::numeric_limits<double>::infinity()},
        {"loggerwatch_section_last_result_timestamp_seconds", {{"section", "alpha"}}, 1798797600},
        {"loggerwatch_up", {}, 1},
    };
    // The whole text is compared, so a change to a help wording, to the label order (way before
    // result) or to the number form fails here. 1798797600 has to appear with all its digits, not
    // in exponent form.
    EXPECT_EQ("# HELP loggerwatch_up 1 while the daemon runs, 0 once it stopped cleanly\n"
              "# TYPE loggerwatch_up gauge\n"
              "loggerwatch_up 1\n"
              "# HELP loggerwatch_section_data_age_seconds Age of the newest matching file at the last result "
              "(+Inf when no file matches)\n"
              "# TYPE loggerwatch_section_data_age_seconds gauge\n"
              "loggerwatch_section_data_age_seconds{section=\"alpha\"} 12\n"
              "loggerwatch_section_data_age_seconds{section=\"beta\"} +Inf\n"
              "# HELP loggerwatch_section_last_result_timestamp_seconds When the logger's last check had a result\n"
              "# TYPE loggerwatch_section_last_result_timestamp_seconds gauge\n"
              "loggerwatch_section_last_result_timestamp_seconds{section=\"alpha\"} 1798797600\n"
              "# HELP loggerwatch_messages_total Messages tried since the start, by way and result\n"
              "# TYPE loggerwatch_messages_total counter\n"
              "loggerwatch_messages_total{way=\"sms\",result=\"delivered\"} 3\n",
              Metrics::render(series));
    // With no series there are no headers either: a family is headed only when it has something to
    // show.
    EXPECT_EQ("", Metrics::render({}));
}

TEST(MetricsText, LabelValuesEscapedAsTheFormatSays)
{
    // The last but one case mixes all three escapes: backslash, quote and line feed, three
    // characters, become six. Escaping the backslash after the others would double the ones they
    // had just added.
    const struct {
        std::string value, written;
    } cases[] = {
        {"plain-name_1", "plain-name_1"},
        {"back\\slash", "back\\\\slash"},
        {"a \"quoted\" name", "a \\\"quoted\\\" name"},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, Metrics::escapeLabel(c.value)) << c.value;
        // The value goes through render() as well, since escapeLabel() being right does not prove
        // that render() applies it. The three line feeds counted below are those of HELP, TYPE and
        // the sample; a raw one in the value would make four.
        const std::string text = Metrics::render({{"loggerwatch_section_reachable", {{"section", c.value}}, 0}});
        EXPECT_NE(std::string::npos, text.find("loggerwatch_section_reachable{section=\"" + c.written + "\"} 0\n")) << text;
        // One series, one line: no value can break the file's form.
        EXPECT_EQ(3, std::count(text.begin(), text.end(), '\n')) << text;
    }
}

TEST(MetricsText, FractionsKeepTheirDigits)
{
    // The line feed in front keeps the match off the HELP and TYPE lines, which also hold the
    // name; the one behind rules out extra digits such as 0.500000.
    EXPECT_NE(std::string::npos, Metrics::render({{"loggerwatch_up", {}, 0.5}}).find("\nloggerwatch_up 0.5\n"));
    EXPECT_NE(std::string::npos, Metrics::render({{"loggerwatch_up", {}, -2}}).find("\nloggerwatch_up -2\n"));
}

// Gives each test a fresh directory and a path in it where no file exists yet. The metrics are
// reached through static calls, so the path set by one test would otherwise still be in use in the
// next.
class MetricsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/lw-metrics-XXXXXX";
        // mkdtemp() fills in the X's in place, hence the writable array above.
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/loggerwatch.prom";
    }
    void TearDown() override
    {
        // Turned off before the file and its directory go, so that no later flush aims at a
        // removed path.
        Metrics::use("");
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    bool exists() const
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }
    std::string dir, path;
};

// The steps build on each other: each flush is judged against the values left by the one before.
TEST_F(MetricsFile, WrittenOnlyWhenAValueChanged)
{
    Metrics::use(path);
    Metrics::flush();
    const std::string first = slurp(path);
    EXPECT_NE(std::string::npos, first.find("\nloggerwatch_up 1\n")) << first;
    EXPECT_NE(std::string::npos, first.find("\nloggerwatch_build_info{version=\"")) << first;
    // All four way and result pairs are there at 0 before any message, so a reader sees a counter
    // rise from 0 rather than appear with its first count.
    for (const char* way : {"email", "sms"})
        for (const char* result : {"delivered", "failed"})
            EXPECT_NE(std::string::npos, first.find(std::string("loggerwatch_messages_total{way=\"") + way +
                                                    "\",result=\"" + result + "\"} 0\n"))
                << first;
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);

    // Removed behind its back: nothing brings it back until a value changes.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    // Neither call is a change: up is 1 already, and an unknown family is not taken in. The
    // missing file is the proof, as a rewrite would have created it again.
    Metrics::set("loggerwatch_up", {}, 1);
    Metrics::set("loggerwatch_no_such_family", {}, 5);
    Metrics::flush();
    EXPECT_FALSE(exists());

    Metrics::set("loggerwatch_section_reachable", {{"section", "alpha"}}, 1);
    Metrics::set("loggerwatch_section_reachable", {{"section", "beta"}}, 0);
    // Two delivered and one failed give 2 and 1 below; the calls add up until the single flush
    // writes them together with the gauges.
    Metrics::message("sms", true);
    Metrics::message("sms", true);
    Metrics::message("email", false);
    Metrics::flush();
    const std::string second = slurp(path);
    EXPECT_NE(std::string::npos, second.find("loggerwatch_section_reachable{section=\"alpha\"} 1\n")) << second;
    EXPECT_NE(std::string::npos, second.find("loggerwatch_section_reachable{section=\"beta\"} 0\n")) << second;
    EXPECT_NE(std::string::npos, second.find("loggerwatch_messages_total{way=\"sms\",result=\"delivered\"} 2\n")) << second;
    EXPECT_NE(std::string::npos, second.find("loggerwatch_messages_total{way=\"email\",result=\"failed\"} 1\n")) << second;
    EXPECT_EQ(std::string::npos, second.find("no_such_family")) << second;

    // A removed section takes all its series with it.
    Metrics::dropSection("alpha");
    // Dropping a section counts as a change by itself, with no set() needed before this flush.
    // Beta must survive it.
    Metrics::flush();
    const std::string third = slurp(path);
    EXPECT_EQ(std::string::npos, third.find("alpha")) << third;
    EXPECT_NE(std::string::npos, third.find("section=\"beta\"")) << third;
}

TEST_F(MetricsFile, NoFileNoWrites)
{
    Metrics::use(path);
    EXPECT_TRUE(Metrics::on());
    Metrics::use("");
    EXPECT_FALSE(Metrics::on());
    // 0 differs from the 1 a running daemon shows, so this would be worth a write if a path were
    // set. The check below looks at the path used before, which must not be written to any more.
    Metrics::set("loggerwatch_up", {}, 0);
    Metrics::message("sms", false);
    Metrics::flush();
    EXPECT_FALSE(exists());
}

}  // namespace
