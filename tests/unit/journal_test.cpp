// The daemon's events as journal entries with fields, the stream when the
// journal does not take them, and the catalog that explains every event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Journal.h"
#include "Text.h"
#include "file_text.h"

namespace {

using Fields = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: KEY=value lines, or KEY, a
// line feed, the value's length (64 bits, little-endian) and its bytes.
Fields parseEntry(const std::string& d)
{
    Fields out;
    std::size_t at = 0;
    while (at < d.size()) {
        const std::size_t eol = d.find('\n', at);
        const std::string line = d.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            out[line.substr(0, eq)] = line.substr(eq + 1);
            at = eol == std::string::npos ? d.size() : eol + 1;
            continue;
        }
        at = eol + 1;
        if (eol == std::string::npos || at + 8 > d.size()) return {{"?", "cut entry"}};
        std::uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(d[at + i]);
        at += 8;
        if (at + n + 1 > d.size()) return {{"?", "cut value"}};
        out[line] = d.substr(at, n);
        at += n + 1;
    }
    return out;
}

}  // namespace

// In the sandbox's private /run the test is the journal: its native socket,
// and standard error as the service's stream.
TEST(Journal, EventsAreEntriesInOrderAndTheStreamTakesWhatTheJournalRefuses)
{
    if (std::getenv("LW_SANDBOX") == nullptr) GTEST_SKIP() << "needs the sandbox's private /run";
    char dir[] = "/tmp/lw-journal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string stream = std::string(dir) + "/stream";
    const int file = open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const int savedErr = dup(2);
    ASSERT_GE(savedErr, 0);
    ASSERT_EQ(dup2(file, 2), 2);
    struct stat st;
    ASSERT_EQ(fstat(2, &st), 0);
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);

    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    const char* const path = "/run/systemd/journal/socket";
    unlink(path);
    const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(journal, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    ASSERT_EQ(bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{5, 0};
    setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto entry = [&] {
        std::string buffer(65536, '\0');
        const ssize_t n = recv(journal, &buffer[0], buffer.size(), 0);
        return n > 0 ? parseEntry(buffer.substr(0, static_cast<std::size_t>(n))) : Fields{{"?", "no entry"}};
    };

    // A failed check: its line and the reason after it, both entries, in order.
    writeLines(stderr, {{"file: Error logger alpha.test*.dat rc = -1", Priority::Warning},
                        {"[alpha] Check failed: the answer is no number", Priority::Info, Journal::Event::CheckFailed,
                         "alpha"}});
    Fields first = entry(), second = entry();
    EXPECT_EQ(first["MESSAGE"], "file: Error logger alpha.test*.dat rc = -1");
    EXPECT_EQ(first["PRIORITY"], "4");
    EXPECT_EQ(first.count("MESSAGE_ID"), 0u) << "no event";
    EXPECT_EQ(second["MESSAGE"], "[alpha] Check failed: the answer is no number");
    EXPECT_EQ(second["PRIORITY"], "6");
    EXPECT_EQ(second["MESSAGE_ID"], Journal::messageId(Journal::Event::CheckFailed));
    EXPECT_EQ(second["LOGGERWATCH_EVENT"], "check-failed");
    EXPECT_EQ(second["LOGGERWATCH_SECTION"], "alpha");
    EXPECT_EQ(second["SYSLOG_IDENTIFIER"], first["SYSLOG_IDENTIFIER"]);

    // The site's event has no section; a line that is no event stays on the stream.
    writeEvent(stderr, "Power supply went out", Priority::Warning, Journal::Event::PowerOut);
    writeLine(stderr, "State file written again");
    Fields power = entry();
    EXPECT_EQ(power["MESSAGE"], "Power supply went out");
    EXPECT_EQ(power["LOGGERWATCH_EVENT"], "power-out");
    EXPECT_EQ(power.count("LOGGERWATCH_SECTION"), 0u);
    EXPECT_EQ(slurp(stream), "<4>State file written again\n");

    // Nobody reads the socket any more: the event goes by the stream, whole.
    close(journal);
    writeEvent(stderr, "Power supply is back after 2 min", Priority::Notice, Journal::Event::PowerBack);
    unlink(path);
    writeLines(stderr, {{"file: x rc = -1", Priority::Warning},
                        {"[beta] Check failed: timeout", Priority::Info, Journal::Event::CheckFailed, "beta"}});
    EXPECT_EQ(slurp(stream), "<4>State file written again\n<5>Power supply is back after 2 min\n"
                             "<4>file: x rc = -1\n<6>[beta] Check failed: timeout\n");

    dup2(savedErr, 2);
    close(savedErr);
    close(file);
    unlink(stream.c_str());
    rmdir(dir);
}

// Every event has its own fixed id and word, and the catalog explains each
// one as systemd reads catalogs.
TEST(Journal, CatalogHasAnEntryWithSubjectAndTextForEveryEvent)
{
    std::set<std::string> ids, words;
    for (Journal::Event e : Journal::events()) {
        const std::string id = Journal::messageId(e), word = Journal::eventWord(e);
        EXPECT_EQ(id.size(), 32u) << word;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << word;
        EXPECT_TRUE(ids.insert(id).second) << "id used twice: " << id;
        EXPECT_FALSE(word.empty());
        EXPECT_TRUE(words.insert(word).second) << "word used twice: " << word;
    }
    EXPECT_EQ(std::string(Journal::messageId(Journal::Event::None)), "");

    // "-- id" starts an entry; its header lines end at the first empty line, the text follows.
    struct Entry {
        std::string subject, text;
        bool definedBy = false;
    };
    std::map<std::string, Entry> catalog;
    std::istringstream in(slurp(LW_CATALOG));
    std::string line, current;
    bool header = false;
    while (std::getline(in, line)) {
        if (line.rfind("-- ", 0) == 0) {
            current = line.substr(3);
            EXPECT_EQ(catalog.count(current), 0u) << "entry twice: " << current;
            catalog[current];
            header = true;
        } else if (current.empty() || (!line.empty() && line[0] == '#')) {
            continue;
        } else if (header && line.empty()) {
            header = false;
        } else if (header) {
            const std::size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << current << ": " << line;
            const std::string key = line.substr(0, colon);
            if (key == "Subject") catalog[current].subject = line.substr(colon + 2);
            if (key == "Defined-By") catalog[current].definedBy = true;
        } else {
            catalog[current].text += line;
        }
    }
    for (const std::string& id : ids) {
        ASSERT_EQ(catalog.count(id), 1u) << "no catalog entry for " << id;
        EXPECT_FALSE(catalog[id].subject.empty()) << id;
        EXPECT_TRUE(catalog[id].definedBy) << id;
        EXPECT_GT(catalog[id].text.size(), 20u) << id;
    }
    for (const auto& c : catalog) EXPECT_EQ(ids.count(c.first), 1u) << "catalog entry of no event: " << c.first;

    // systemd's own reader: the catalog compiled under a private root lists every id.
    if (system("command -v journalctl >/dev/null") != 0) GTEST_SKIP() << "no journalctl here";
    char root[] = "/tmp/lw-catalog-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string r = root;
    ASSERT_EQ(system(("mkdir -p " + r + "/usr/lib/systemd/catalog " + r + "/var/lib/systemd/catalog && cp " +
                      LW_CATALOG + " " + r + "/usr/lib/systemd/catalog/ && journalctl --root=" + r +
                      " --update-catalog && journalctl --root=" + r + " --list-catalog > " + r + "/list")
                         .c_str()),
              0);
    const std::string listed = slurp(r + "/list");
    for (Journal::Event e : Journal::events())
        EXPECT_NE(listed.find(std::string(Journal::messageId(e)) + " loggerwatch: " +
                              catalog[Journal::messageId(e)].subject),
                  std::string::npos)
            << Journal::eventWord(e);
    EXPECT_EQ(system(("rm -rf " + r).c_str()), 0);
}
