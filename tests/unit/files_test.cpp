// Kept files: written through a temporary that no planted link can turn into
// a write elsewhere, read never from a FIFO, device or link and never past
// the cap, and kept times out of range left out.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Episode.h"
#include "Silence.h"
#include "State.h"
#include "file_text.h"

namespace {

// A directory of the test's own, removed with what it holds.
class KeptFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/lw-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        State::open("");
        for (const std::string& n : names()) {
            const std::string p = dir + "/" + n;
            if (::unlink(p.c_str()) != 0) ::rmdir(p.c_str());
        }
        ::rmdir(dir.c_str());
    }
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return out;
        while (const struct dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        ::closedir(d);
        return out;
    }
    std::string dir;
};

}  // namespace

TEST_F(KeptFiles, PlantedLinksAreNeverWrittenThrough)
{
    // The victim stands in for a file of root's (/etc/ld.so.preload).
    const std::string victim = dir + "/victim";
    spit(victim, "root's own\n");
    const mode_t oldMask = ::umask(077);
    const struct {
        const char* target;
        const char* link;  // planted next to it, pointing at the victim
    } cases[] = {
        {"state", "state.tmp"},        // the temporary's old fixed name
        {"silences", "silences.tmp"},
        {"status", "status.tmp"},
        {"status", "status"},          // the target itself: replaced, not followed
    };
    for (const auto& c : cases) {
        const std::string target = dir + "/" + c.target, link = dir + "/" + c.link;
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0) << c.link;
        ASSERT_EQ(State::replaceFile(target, "words of the account\n", true, 0644), "") << c.link;
        EXPECT_EQ(slurp(victim), "root's own\n") << c.link;
        struct stat st;
        ASSERT_EQ(::lstat(target.c_str(), &st), 0) << c.link;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.link;
        // The mode asked, not narrowed by the umask.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.link;
        EXPECT_EQ(slurp(target), "words of the account\n") << c.link;
        // No temporary left beside it.
        std::set<std::string> expected = {"victim", c.target, c.link};
        EXPECT_EQ(names(), expected) << c.link;
        ::unlink(link.c_str());
        ::unlink(target.c_str());
    }
    ::umask(oldMask);
}

TEST_F(KeptFiles, FailedReplaceLeavesNoTemporary)
{
    // A directory in the target's place: rename fails after the data is written.
    ASSERT_EQ(::mkdir((dir + "/state").c_str(), 0700), 0);
    EXPECT_NE(State::replaceFile(dir + "/state", "text\n", true, 0600), "");
    EXPECT_EQ(names(), (std::set<std::string>{"state"}));
    // No directory at all: nothing to create the temporary in.
    EXPECT_NE(State::replaceFile(dir + "/none/state", "text\n", false), "");
}

TEST_F(KeptFiles, ReaderRefusesWhatIsNoSmallRegularFile)
{
    const std::string fifo = dir + "/fifo", sparse = dir + "/sparse", zero = dir + "/zero", cap = dir + "/cap",
                      over = dir + "/over", plain = dir + "/plain";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const auto sized = [](const std::string& path, off_t size) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool done = fd >= 0 && ::ftruncate(fd, size) == 0;
        if (fd >= 0) ::close(fd);
        return done;
    };
    ASSERT_TRUE(sized(sparse, 200LL * 1024 * 1024));
    ASSERT_TRUE(sized(cap, static_cast<off_t>(State::MAX_FILE_BYTES)));
    ASSERT_TRUE(sized(over, static_cast<off_t>(State::MAX_FILE_BYTES) + 1));
    spit(plain, "loggerwatch-state 2\n");
    const struct {
        std::string path;
        State::ReadResult::Kind kind;
        const char* why;
        std::size_t size;
    } cases[] = {
        {fifo, State::ReadResult::Refused, "is no regular file", 0},  // no writer: must not block
        {zero, State::ReadResult::Refused, "is a symbolic link", 0},
        {"/dev/zero", State::ReadResult::Refused, "is no regular file", 0},
        {dir, State::ReadResult::Refused, "is no regular file", 0},
        {sparse, State::ReadResult::Refused, "is larger than 1 MiB", 0},
        {over, State::ReadResult::Refused, "is larger than 1 MiB", 0},
        {cap, State::ReadResult::Done, "", State::MAX_FILE_BYTES},
        {plain, State::ReadResult::Done, "", 20},
        {dir + "/missing", State::ReadResult::Missing, "", 0},
    };
    for (const auto& c : cases) {
        std::string text = "left over";
        const State::ReadResult got = State::readFile(c.path, text);
        EXPECT_EQ(got.kind, c.kind) << c.path;
        EXPECT_EQ(got.why, c.why) << c.path;
        EXPECT_EQ(text.size(), c.size) << c.path;
    }
}

TEST_F(KeptFiles, StateFileOfTheWrongKindIsSaidOnceAndIgnored)
{
    const std::string state = dir + "/state";
    const struct {
        const char* what;
        const char* said;
    } cases[] = {
        {"fifo", "is no regular file"},
        {"link", "is a symbolic link"},
        {"huge", "is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        ::unlink(state.c_str());
        const std::string kind = c.what;
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
        }
        if (kind == "link") {
            ASSERT_EQ(::symlink("/dev/zero", state.c_str()), 0);
        }
        if (kind == "huge") {
            spit(state, "loggerwatch-state 2\n");
            ASSERT_EQ(::truncate(state.c_str(), 200LL * 1024 * 1024), 0);
        }
        testing::internal::CaptureStderr();
        State::open(dir);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "State file " + state + " " + c.said + ": ignored, alarms already sent may be sent again\n")
            << c.what;
        EXPECT_TRUE(State::all().empty()) << c.what;
        EXPECT_EQ(State::version(), 0) << c.what;
        // Still kept from here on: the next write replaces what is there.
        State::put("watch-1", "stale=1");
        EXPECT_EQ(slurp(state), "loggerwatch-state 2\nwatch-1 stale=1\n") << c.what;
    }
}

TEST(KeptTimes, OutOfRangeTimesAreNoEpisode)
{
    const long now = static_cast<long>(std::time(nullptr));
    const std::string base = "kind=stale section=volt since=";
    const struct {
        std::string record;
        bool read;
    } cases[] = {
        {base + "946684800", true},  // 2000-01-01
        {base + std::to_string(now), true},
        {base + std::to_string(now + 86400 - 60), true},
        {base + "946684799", false},
        {base + "0", false},
        {base + "1099511627776", false},  // 2^40: once taken
        {base + "-5", false},
        {base + "99999999999999999999", false},  // past what a long holds
        {base + std::to_string(now + 86400 + 60), false},
        {base + "1700000000 until=1", false},
        {base + "1700000000 until=9223372036854775807", false},
        {base + "1700000000 until=1700000100 over=1", true},
    };
    for (const auto& c : cases) {
        Episode e;
        std::string why = "untouched";
        EXPECT_EQ(parseEpisode(c.record, e, &why), c.read) << c.record;
        EXPECT_EQ(why, c.read ? "" : "a kept time before 2000 or more than a day ahead") << c.record;
    }
    // Any other fault is no word about times.
    Episode e;
    std::string why;
    for (const char* other : {"kind=nosuch section=volt since=1700000000", "kind=stale section=volt since=17x"}) {
        EXPECT_FALSE(parseEpisode(other, e, &why)) << other;
        EXPECT_EQ(why, "") << other;
    }
    // The older form's times: out of range is taken as now.
    EXPECT_EQ(keptTime("1700000000", now), 1700000000);
    for (const char* bad : {"", "1", "-5", "99999999999999999999", "9223372036854775807"})
        EXPECT_EQ(keptTime(bad, now), now) << bad;
}

TEST_F(KeptFiles, SilencesOutOfRangeOrFromAFifoAreDroppedWithAWord)
{
    const long T = 1700000000;
    const std::string file = Silence::filePath(dir);
    spit(file, "\"volt\" 1700003600 7200\n"
               "\"early\" 7200 7200\n"
               "old 5\n"
               "\"far\" 9223372036854775807 7200\n");
    std::string problem;
    EXPECT_EQ(Silence::read(dir, T, &problem), (std::map<std::string, long>{{"volt", 1700003600}}));
    EXPECT_EQ(problem, "Silences file " + file + ": 3 silence(s) ending before 2000 or more than a week and a day ahead ignored");
    // A week's silence set with a clock a day ahead is still one set() wrote.
    EXPECT_TRUE(Silence::plausibleEnd(T + Silence::MAX_SECONDS + 86400, T));
    EXPECT_FALSE(Silence::plausibleEnd(T + Silence::MAX_SECONDS + 86401, T));

    ::unlink(file.c_str());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(Silence::read(dir, T, &problem).empty());
    EXPECT_EQ(problem, "Silences file " + file + " is no regular file: ignored, no silence is held");
    // A new silence replaces the FIFO by rename, never writes into it.
    ASSERT_EQ(Silence::set(dir, "volt", T + 60, T), "");
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Silence::read(dir, T, &problem), (std::map<std::string, long>{{"volt", T + 60}}));
    EXPECT_EQ(problem, "");
}
