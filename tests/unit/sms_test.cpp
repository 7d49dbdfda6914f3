// The SMS sender against the modem emulator at /dev/ttyO2: what reaches the
// modem, every failure path with its text, reads that end on the modem's
// answer, and one sender at a time; the reply judging and text rules by table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SmsHandler.h"

// Runs the sender against a child process that plays the modem and logs what it receives, then
// compares the return value, the printed text, the log and the state left behind. The tests with a
// dialogue share one device path and the process-wide Sms::modem_mutex, so each ends its own
// emulator before the next one starts. Their order is fixed: make a scratch directory, wait for
// the emulator to be ready, capture stdout around send(), and only then read the log. Without
// LW_SANDBOX they are skipped. The SmsHelpers tests need neither device nor sandbox and check the
// text functions against tables.
extern char** environ;

namespace {

// The emulator puts a symbolic link here, port_fds() resolves it and NoPort removes it, so it has
// to be the path the sender opens.
const char* const kPort = "/dev/ttyO2";

// One message as the modem logged it. The time is in seconds; only differences between two entries
// are used.
struct Logged {
    std::string number;
    std::string text;
    double time;
};

// Decodes the JSON string that starts at `pos` (at its opening quote).
std::string json_string(const std::string& line, size_t pos)
{
    std::string out;
    for (size_t i = pos + 1; i < line.size(); ++i) {
        char c = line[i];
        // Only an unescaped quote gets here, because an escaped one is consumed together with its
        // backslash further down.
        if (c == '"') return out;
        // A backslash that is the last character of the line is kept as it stands, so the read of
        // the following character stays inside the string.
        if (c != '\\' || i + 1 >= line.size()) {
            out += c;
            continue;
        }
        char e = line[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
            // Four hex digits become one byte: 001b gives 0x1b. A code above 00ff would lose its
            // high part, so this suits control characters and not general Unicode.
            out += static_cast<char>(std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
            break;
        default: out += e;
        }
    }
    // Reached when the closing quote is missing; what was gathered so far is returned.
    return out;
}

// Reads one message per line. A log that does not exist gives an empty list, just like a log
// without messages.
std::vector<Logged> read_log(const std::string& path)
{
    std::vector<Logged> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The search includes the key's own quotes. A text that contains the same word in quotes
        // has them escaped in JSON, so it cannot be taken for the key.
        size_t n = line.find("\"number\": ");
        size_t t = line.find("\"text\": ");
        size_t s = line.find("\"time\": ");
        if (n == std::string::npos || t == std::string::npos || s == std::string::npos) {
            ADD_FAILURE() << "bad log line: " << line;
            continue;
        }
        // The offsets are the lengths of the search strings, 10 for the number and 8 for the other
        // two, so each lands on the first character of the value. atof stops at the comma or brace
        // after the time.
        out.push_back({json_string(line, n + 10), json_string(line, t + 8), std::atof(line.c_str() + s + 8)});
    }
    return out;
}

// Descriptors of this process that lead to the modem's pty.
int port_fds()
{
    char target[PATH_MAX];
    // readlink writes no terminating zero, so one byte is held back for the one added below.
    ssize_t len = readlink(kPort, target, sizeof target - 1);
    // Without the link the answer is 0 too, so a count of 0 proves a closed port only while the
    // emulator runs.
    if (len <= 0) return 0;
    target[len] = 0;
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char buf[PATH_MAX];
        // This fails for the entries . and .. and for a descriptor that another thread closed
        // since readdir; such entries are passed over.
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) ++count;
    }
    closedir(dir);
    return count;
}

// Tries the lock without waiting and gives it back at once. Called after send() has returned, a
// false result means that some path through send() kept the lock.
bool lock_is_free()
{
    if (!Sms::modem_mutex.try_lock()) return false;
    Sms::modem_mutex.unlock();
    return true;
}

// The modem emulator as a child process, linked at /dev/ttyO2.
class Modem {
public:
    // Starts the emulator and returns once it has announced itself or the wait is over. Nothing is
    // thrown on failure: ready stays false, and the tests must assert it before they send.
    Modem(const std::string& dir, const std::string& mode, const std::vector<std::string>& options = {})
        : log(dir + "/modem.log"), control(dir + "/mode")
    {
        // Written before the child starts, so the control file exists whenever the emulator first
        // looks at it.
        set_mode(mode);
        std::string script = std::string(LW_SIM_DIR) + "/modem.py";
        std::vector<std::string> args = {LW_PYTHON, script, "--link", kPort, "--log", log, "--mode", mode,
                                         "--control", control, "--lifetime", "600"};
        args.insert(args.end(), options.begin(), options.end());
        // The pointers refer to the strings in args, so args may not change from here until the
        // spawn. The list must end with a null pointer.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end must become the child's stdout before both pipe descriptors are closed in
        // the child; the other way round there would be nothing left to duplicate.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        // posix_spawn does not search PATH, so the interpreter must be given with its path. It
        // returns an error number, and pid is then set back to -1 so that the destructor leaves it
        // alone.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy closed, read returns 0 as soon as a child that failed at its
        // start is gone. If it stayed open, the loop would run through all its rounds.
        close(out[1]);

        std::string seen;
        // At most 100 rounds of up to 100 ms, about 10 s for the start. A failed spawn skips the
        // loop.
        for (int i = 0; pid > 0 && i < 100 && seen.find("READY\n") == std::string::npos; ++i) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        // The whole output has to be this one line. A warning printed before it ends the loop as
        // well but leaves ready false.
        ready = seen == "READY\n";
    }
    ~Modem()
    {
        // This guard matters: kill with a pid of -1 would signal every process this user may
        // signal.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        // Gives the emulator 5 s, 50 times 100 ms, to end by itself before it is killed. waitpid
        // also reaps it, so no zombie is left on either path.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // The temporary stream is closed at the end of the statement, so the mode is in the file when
    // this returns. It also works on a running emulator.
    void set_mode(const std::string& mode) { std::ofstream(control) << mode << '\n'; }

    std::string log;
    std::string control;
    // Stays -1 unless a child was started; the destructor relies on it.
    pid_t pid = -1;
    bool ready = false;
};

// Makes a fresh directory at each call, so no test reads the log of another. An empty result means
// no sandbox or no directory, and the callers skip.
std::string scratch_dir()
{
    const char* base = std::getenv("LW_SANDBOX");
    if (base == nullptr) return "";
    std::string dir = std::string(base) + "/sms-XXXXXX";
    // mkdtemp replaces the six X in place, which is why it gets the string's own buffer.
    if (mkdtemp(&dir[0]) == nullptr) return "";
    return dir;
}

// One row of the dialogue table. The fields are filled by position, so a new one belongs at the
// end with a default, as loggedNumber has.
struct SendCase {
    const char* name;
    const char* mode;
    std::vector<std::string> options;  // of the emulator
    std::string number;
    std::string text;
    bool expected;
    // All that send() prints, compared byte for byte.
    std::string output;
    std::string loggedText;  // for a message that gets through
    double most_s;           // > 0: the dialogue must be over within this
    std::string loggedNumber = "";  // as the modem got it, when not the number itself
};

// The emulator's --cmgf-reply takes the bytes in hexadecimal.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a byte from 0x80 up would be negative as a signed char and the shift would
    // index before the table. 0x1b gives 1b.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Compared exactly with the sender's output, so the spelling here and in the sender can only
// change together.
const std::string kDelivered = "SMS sent succesfuly!\n";
// An alarm text of 300 characters: subject, then a long connection error.
const std::string kSubject = "Error logger 192.168.100.27/srv/loggers/station-north/data/*.dat";
// 19 is the length of the words before the filler. The subject has 64 characters, so 217 x fill up
// the 300, and a cut at 160 keeps 77 of them. kSubject must stay defined above, as it is used
// during initialisation.
const std::string kLongText = kSubject + "Failed to connect: " + std::string(300 - kSubject.size() - 19, 'x');

// On a refusal the modem's reply follows in quotes on a line of its own, its line ends turned into
// blanks and other control bytes into question marks. It is bounded: in LongReplyCut the 10
// characters of the echo and its blank, 107 A and three dots make 120. A row that expects failure
// also expects an empty log.
const SendCase kSendCases[] = {
    {"Delivered", "ok", {}, "+41791234567", "Power supply went out!", true, kDelivered, "Power supply went out!", 5},
    // The figure: a 2 s confirmation makes a dialogue of about 2 s, not 20.
    {"TwoSecondConfirmation", "ok", {"--confirm-delay", "2"}, "+41791234567", "x", true, kDelivered, "x", 5},
    {"ThirtySecondConfirmation", "ok", {"--confirm-delay", "30"}, "+41791234567", "x", true, kDelivered, "x", 40},
    // Modem manuals give AT+CMGS up to 120 s: a late confirmation is a confirmation.
    {"SeventySecondConfirmation", "ok", {"--confirm-delay", "70"}, "+41791234567", "x", true, kDelivered, "x", 80},
    // Brackets take two septets each: 80 of them fill one SMS.
    {"ExtensionCharactersCountTwo", "ok", {}, "+41791234567", std::string(100, '['), true, kDelivered,
     std::string(80, '['), 5},
    {"UnsolicitedLines", "ok", {"--unsolicited", "--confirm-delay", "2"}, "+41791234567", "File is 99s old", true,
     kDelivered, "File is 99s old", 5},
    // The emulator refuses more than 160 characters, so only a cut text gets through.
    {"LongTextCut", "ok", {}, "+41791234567", kLongText, true, kDelivered, kLongText.substr(0, 160), 5},
    {"OtherBytesBecomeQuestionMarks", "ok", {}, "0791234567", "File is 99s old\x1a, but\x1b max\r\tis 10 \xc2\xb0",
     true, kDelivered, "File is 99s old?, but? max??is 10 ??", 5},
    {"EmptyText", "ok", {}, "112", "", true, kDelivered, "", 5},
    {"LongNumber", "ok", {}, std::string(60, '7'), "line one\nline two", true, kDelivered, "line one\nline two", 5},
    {"Silent", "silent", {}, "+41791234567", "x", false, "Error setting text message\n", "", 0},
    {"TextModeRefused", "cmgf-error", {}, "+41791234567", "x", false,
     "Error setting text message\n'AT+CMGF=1 ERROR'\n", "", 0},
    // A reply is the modem's own text: it may not forge lines or reach a terminal raw.
    {"ForgedLinesAndEscapes", "ok",
     {"--cmgf-reply", hex("\r\nSMS sent succesfuly!\r\n\x1b[2J\x1b]0;x\x07\r\nERROR\r\n")}, "+41791234567", "x", false,
     "Error setting text message\n'AT+CMGF=1 SMS sent succesfuly! ?[2J?]0;x? ERROR'\n", "", 0},
    {"LongReplyCut", "ok", {"--cmgf-reply", hex("\r\n" + std::string(200, 'A') + "\r\nERROR\r\n")}, "+41791234567",
     "x", false, "Error setting text message\n'AT+CMGF=1 " + std::string(107, 'A') + "...'\n", "", 0},
    // Nothing but a number follows AT+CMGS=: the modem is not even opened.
    {"CommandsInTheNumber", "ok", {}, "+4179\"\rAT+CFUN=0\r", "x", false,
     "Error: '+4179\" AT+CFUN=0 ' is not a phone number, no SMS sent\n", "", 0.2},
    {"BlanksInTheNumber", "ok", {}, "+41 79 123\t45 67", "x", true, kDelivered, "x", 5, "+41791234567"},
    {"LateAnswer", "late", {}, "+41791234567", "x", false, "Error setting text message\n'AT+CMGF=1'\n", "", 0},
    {"NumberNotAnswered", "no-prompt", {}, "+41791234567", "x", false,
     "Error setting phone number\n'AT+CMGS=\"+41791234567\"'\n", "", 0},
    {"SendRefused", "cms-error", {}, "+41791234567", "hello", false,
     "Error setting tex of message\n'hello +CMS ERROR: 500'\n", "", 0},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SendCase. A failure then names the row instead of dumping its bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendTest, Dialogue)
{
    const SendCase& c = GetParam();
    std::string dir = scratch_dir();
    if (dir.empty()) GTEST_SKIP() << "needs the test sandbox (LW_SANDBOX) for /dev/ttyO2";
    // Lives until the end of the test, so the port and log checks below run while the link still
    // exists.
    Modem modem(dir, c.mode, c.options);
    ASSERT_TRUE(modem.ready) << "modem emulator did not start";

    Sms sms(c.number, c.text);
    // Only one capture may be active at a time, so no assertion that leaves the test may stand
    // between here and the matching GetCapturedStdout.
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    bool result = sms.send();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.expected);
    if (c.most_s > 0) {
        EXPECT_LT(took.count(), c.most_s) << "the dialogue waited beyond the modem's answer";
    }
    EXPECT_EQ(output, c.output);
    // Checked for refused and delivered messages alike, so an early return in send() may not skip
    // the cleanup.
    EXPECT_EQ(port_fds(), 0) << "the port must be closed";
    EXPECT_TRUE(lock_is_free());

    std::vector<Logged> logged = read_log(modem.log);
    if (c.expected) {
        // ASSERT and not EXPECT, since the next lines index the first entry.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].number, c.loggedNumber.empty() ? c.number : c.loggedNumber);
        EXPECT_EQ(logged[0].text, c.loggedText);
    } else {
        EXPECT_TRUE(logged.empty());
    }
}

// The row names become part of the test names, so they must be unique and hold only letters and
// digits, without blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Sms, SendTest, ::testing::ValuesIn(kSendCases),
                         [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// A confirmation that never came may hide a message that went out: the same
// text to the same number is not sent again within the hold.
TEST(SmsTest, UnconfirmedTextNotRepeatedWithinTheHold)
{
    std::string dir = scratch_dir();
    if (dir.empty()) GTEST_SKIP() << "needs the test sandbox (LW_SANDBOX) for /dev/ttyO2";
    Modem modem(dir, "ok", {"--confirm-delay", "130"});
    ASSERT_TRUE(modem.ready) << "modem emulator did not start";
    testing::internal::CaptureStdout();
    // The emulator confirms only after 130 s, longer than the sender waits, so this returns false
    // although the message reached the modem.
    EXPECT_FALSE(Sms("+41791234567", "File is 99s old").send());
    const auto again = std::chrono::steady_clock::now();
    // The same number written with blanks: the hold has to compare the number as dialled, not as
    // it was typed.
    EXPECT_FALSE(Sms("+41 79 123 45 67", "File is 99s old").send());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - again;
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_LT(took.count(), 1.0) << "no dialogue for the held text";
    EXPECT_NE(output.find("SMS to +41791234567 not repeated yet: the same text was not confirmed "), std::string::npos)
        << output;
    // The one entry is the first message; the held one left no trace at the modem.
    EXPECT_EQ(read_log(modem.log).size(), 1u);

    // The first confirmation comes 130 s after its Ctrl-Z, inside the next
    // dialogue; that one and the one after it still go out and are confirmed.
    modem.set_mode("ok confirm=1");
    testing::internal::CaptureStdout();
    // Results are kept in variables and judged after the capture has ended, so that the captured
    // output can be shown with a failure.
    const bool second = Sms("+41791234567", "second").send();
    const bool third = Sms("+41791234567", "third").send();
    const std::string later = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(second) << later;
    EXPECT_TRUE(third) << later;
    const std::vector<Logged> logged = read_log(modem.log);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[1].text, "second");
    EXPECT_EQ(logged[2].text, "third");
    EXPECT_TRUE(lock_is_free());
}

TEST(SmsTest, NoPort)
{
    // The directory itself is not used; the call only makes sure that the unlink below happens
    // inside the sandbox.
    if (scratch_dir().empty()) GTEST_SKIP() << "needs the test sandbox (LW_SANDBOX) for /dev/ttyO2";
    // An earlier emulator may have left its link behind; with it gone, opening the port has to
    // fail.
    unlink(kPort);
    Sms sms("+41791234567", "x");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sms.send());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error while opening port. Permission problem ?\n");
    EXPECT_TRUE(lock_is_free());
}

TEST(SmsTest, TwoSendersOneAfterTheOther)
{
    std::string dir = scratch_dir();
    if (dir.empty()) GTEST_SKIP() << "needs the test sandbox (LW_SANDBOX) for /dev/ttyO2";
    Modem modem(dir, "ok");
    ASSERT_TRUE(modem.ready) << "modem emulator did not start";

    // Atomic because both senders raise it while the main thread polls it. The results need no
    // such care: each thread writes its own element, and they are read after join.
    std::atomic<int> done{0};
    bool results[2] = {false, false};
    std::vector<std::thread> senders;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        // i is captured by value because the loop changes it while the threads start. The rest is
        // captured by reference and outlives them thanks to the join below.
        senders.emplace_back([&, i] {
            Sms sms("+4179000000" + std::to_string(i), "alarm " + std::to_string(i));
            results[i] = sms.send();
            ++done;
        });
    }
    // Both dialogues take about 3 s; the port may never be open twice at once.
    int most = 0;
    // Samples every 20 ms for at least 60 s at most counts, 3000 rounds, and stops early when both
    // are done. port_fds() looks at the whole process, so it sees the descriptors of both threads.
    for (int i = 0; i < 3000 && done < 2; ++i) {
        most = std::max(most, port_fds());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : senders) t.join();
    std::string output = testing::internal::GetCapturedStdout();

    // Exactly 1: a 2 means overlapping dialogues, and a 0 would mean that the sampling never saw
    // the port open and proved nothing.
    EXPECT_EQ(most, 1) << "the port was seen open " << most << " times at once";
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(output, kDelivered + kDelivered);
    std::vector<Logged> logged = read_log(modem.log);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].number, logged[1].number);
    // Either sender may come first, so each text is matched to the last digit of its own number: a
    // number ending in 1 belongs to alarm 1.
    for (const Logged& m : logged) EXPECT_EQ("alarm " + m.number.substr(m.number.size() - 1), m.text);
    // The second dialogue starts only once the first is over, so its Ctrl-Z
    // comes after the first one's confirmation, 1 s after the first Ctrl-Z.
    EXPECT_GE(logged[1].time - logged[0].time, 1.0);
}

struct TrimCase {
    std::string input;
    std::string trimmed;
};

// Only the ends are trimmed; line feeds inside a reply stay.
const TrimCase kTrimCases[] = {
    {"", ""},
    {" \t\n\r\f\v", ""},
    {"\r\nOK\r\n", "OK"},
    {"AT+CMGF=1\n\nOK\n", "AT+CMGF=1\n\nOK"},
    {"  a b  ", "a b"},
    {"x", "x"},
};

TEST(SmsHelpers, TrimCopy)
{
    // An object without number or text, used only to reach the member helpers; nothing is sent.
    Sms sms("", "");
    for (const TrimCase& c : kTrimCases) EXPECT_EQ(sms.trim_copy(c.input), c.trimmed) << "'" << c.input << "'";
    std::string s = "xxabcxx";
    EXPECT_EQ(sms.rtrim(s, "x"), "xxabc");
    // Gives abc only because rtrim has already shortened s itself; on an untouched s the result
    // would be abcxx.
    EXPECT_EQ(sms.ltrim(s, "x"), "abc");
    std::string all = "xyxy";
    EXPECT_EQ(sms.trim(all, "xy"), "");
}

TEST(SmsHelpers, EndsWithAndPrintBytes)
{
    Sms sms("", "");
    // The value K is shorter than its ending and must give false; an empty ending matches
    // everything.
    struct {
        std::string value, ending;
        bool expected;
    } cases[] = {
        {"AT\nOK", "OK", true}, {"OK", "OK", true}, {"K", "OK", false}, {"OK\n", "OK", false},
        {"", "", true},         {"abc", "", true},  {"> ", ">", false}, {"ERROR", "OK", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sms.ends_with(c.value, c.ending), c.expected) << c.value << "|" << c.ending;

    char bytes[] = {'\r', 'a', '\0', '\r', '\n', 'b', '\r'};
    // Carriage returns go, while the zero byte and the line feed stay: 7 bytes less 3 make 4. The
    // explicit length is needed because a plain literal would end at the zero.
    EXPECT_EQ(sms.print_bytes(bytes, sizeof bytes), std::string("a\0\nb", 4));
    EXPECT_EQ(sms.print_bytes(bytes, 0), "");
}

struct ReplyCase {
    const char* label;
    std::string received;
    ReplyWait wait;
    ReplyState expected;
};

// What is awaited decides along with the bytes: the same prompt counts under ReplyWait::Prompt and
// leaves the reply incomplete under ReplyWait::Result. A confirmation needs both the +CMGS line
// and the OK.
const ReplyCase kReplyCases[] = {
    {"nothing yet", "", ReplyWait::Result, ReplyState::Incomplete},
    {"echo only", "AT+CMGF=1\r", ReplyWait::Result, ReplyState::Incomplete},
    {"echo and OK", "AT+CMGF=1\r\r\nOK\r\n", ReplyWait::Result, ReplyState::Ok},
    {"OK without echo", "\r\nOK\r\n", ReplyWait::Result, ReplyState::Ok},
    {"OK not yet ended", "AT+CMGF=1\r\r\nOK", ReplyWait::Result, ReplyState::Incomplete},
    {"unsolicited lines only", "\r\nRING\r\n\r\n+CMTI: \"SM\",3\r\n\r\n+CREG: 1\r\n", ReplyWait::Result,
     ReplyState::Incomplete},
    {"unsolicited, then OK", "AT+CMGF=1\r\r\nRING\r\n\r\nOK\r\n", ReplyWait::Result, ReplyState::Ok},
    {"ERROR", "AT+CMGF=1\r\r\nERROR\r\n", ReplyWait::Result, ReplyState::Error},
    {"CME error", "\r\n+CME ERROR: 10\r\n", ReplyWait::Result, ReplyState::Error},
    {"error not yet ended", "\r\n+CMS ERROR: 30", ReplyWait::Result, ReplyState::Incomplete},
    {"a line merely holding OK", "\r\nOKAY\r\n\r\nNOT OK\r\n", ReplyWait::Result, ReplyState::Incomplete},
    {"prompt", "AT+CMGS=\"+41791234567\"\r\r\n> ", ReplyWait::Prompt, ReplyState::Prompt},
    {"prompt after an unsolicited line", "AT+CMGS=\"1\"\r\r\n+CREG: 1\r\n\r\n> ", ReplyWait::Prompt,
     ReplyState::Prompt},
    {"prompt without its space", "AT+CMGS=\"1\"\r\r\n>", ReplyWait::Prompt, ReplyState::Incomplete},
    {"prompt when a result is wanted", "\r\n> ", ReplyWait::Result, ReplyState::Incomplete},
    {"number refused", "AT+CMGS=\"1\"\r\r\n+CMS ERROR: 304\r\n", ReplyWait::Prompt, ReplyState::Error},
    {"confirmation", "hello\r\n+CMGS: 17\r\n\r\nOK\r\n", ReplyWait::Confirmation, ReplyState::Ok},
    {"confirmation between unsolicited lines", "hi\r\nRING\r\n\r\n+CMGS: 3\r\n\r\nOK\r\n",
     ReplyWait::Confirmation, ReplyState::Ok},
    {"reference, OK still to come", "hello\r\n+CMGS: 17\r\n", ReplyWait::Confirmation, ReplyState::Incomplete},
    {"OK without a reference", "hello\r\nOK\r\n", ReplyWait::Confirmation, ReplyState::Incomplete},
    // The text's own lines end in a bare line feed: never a result code.
    {"echoed text lines", "a\nOK\nERROR\n", ReplyWait::Confirmation, ReplyState::Incomplete},
    {"send refused", "hello\r\n+CMS ERROR: 500\r\n", ReplyWait::Confirmation, ReplyState::Error},
};

TEST(SmsHelpers, ClassifyReply)
{
    // Cast to int so that a failure prints two plain numbers next to the label.
    for (const ReplyCase& c : kReplyCases)
        EXPECT_EQ(static_cast<int>(classify_reply(c.received, c.wait)), static_cast<int>(c.expected)) << c.label;
}

TEST(SmsHelpers, PhoneNumbers)
{
    // Accepted is one optional plus in front and at least one ASCII digit. Blanks and tabs are
    // dropped, but a line feed or any other character refuses the whole setting.
    const struct {
        const char* setting;
        bool number;
        const char* dialled;
    } cases[] = {
        {"+41791234567", true, "+41791234567"},
        {"0791234567", true, "0791234567"},
        {" +41 79 123\t45 67 ", true, "+41791234567"},
        {"112", true, "112"},
        {"", false, ""},
        {"   ", false, ""},
        {"+", false, ""},
        {"++41791234567", false, ""},
        {"41+791234567", false, ""},
        {"-41791234567", false, ""},
        {"+41-79-123", false, ""},
        {"(079) 1234567", false, ""},
        {"x\"\rAT+CFUN=0\r", false, ""},
        {"+4179\"", false, ""},
        {"+41\n79", false, ""},
        {"+41;AT", false, ""},
        {"\xd9\xa3\xd9\xa4", false, ""},  // Arabic-Indic digits
    };
    for (const auto& c : cases) {
        // Filled beforehand to show that a refused setting empties the output and does not leave
        // an old number in it.
        std::string dialled = "left over";
        EXPECT_EQ(parse_phone_number(c.setting, dialled), c.number) << "'" << c.setting << "'";
        EXPECT_EQ(dialled, c.dialled) << "'" << c.setting << "'";
    }
}

TEST(SmsHelpers, ModemText)
{
    // Blank and tilde are the first and last printable ASCII characters, so both edges of the kept
    // range are covered.
    const std::string printable = " !~09AZaz";
    // In the last row the a takes 1 septet and 79 tildes take 158, together 159; one more tilde
    // would make 161, so a septet stays unused. The literals with hex escapes are split because a
    // following letter such as b would be read as another hex digit.
    struct {
        const char* label;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"printable and line feed kept", printable + "\n" + printable, printable + "\n" + printable},
        {"control bytes", std::string("a\x1a" "b\x1b" "c\r\t\0d\x7f", 10), "a?b?c???d?"},
        {"each byte of UTF-8", "\xc2\xb0" "C", "??C"},
        {"160 kept whole", std::string(160, 'x'), std::string(160, 'x')},
        {"161 cut to 160", "S" + std::string(160, 'x'), "S" + std::string(159, 'x')},
        {"cut after replacing", std::string(200, '\x01'), std::string(160, '?')},
        {"extension characters take two septets", "a" + std::string(90, '~'), "a" + std::string(79, '~')},
    };
    for (const auto& c : cases) EXPECT_EQ(modem_text(c.text), c.expected) << c.label;
}

TEST(SmsHelpers, ReasonKeptWholeSubjectCutInItsMiddle)
{
    // The subject takes 141 septets and the reason 34, together 175. The reason is kept whole, so
    // the subject has to shrink to 126, its dots included.
    const std::string subject = "Error logger " + std::string(60, 'h') + ".example.net/srv/data/" +
                                std::string(40, 'm') + "/*.csv";
    const std::string reason = " File is 7200s old, but max is 600";
    const std::string shortSubject = "Error logger h/*.dat";
    EXPECT_EQ(sms_text(shortSubject, reason + "\n"), shortSubject + reason) << "what fits stays, without its line end";

    const std::string sms = sms_text(subject, reason + "\n");
    EXPECT_EQ(septet_count(sms), 160u);
    EXPECT_EQ(sms.substr(sms.size() - reason.size()), reason) << sms;
    // rfind with position 0 tests the start of the string only.
    EXPECT_EQ(sms.rfind("Error logger hhh", 0), 0u) << sms;
    const std::string beforeReason = sms.substr(0, sms.size() - reason.size());
    EXPECT_NE(beforeReason.find("..."), std::string::npos) << sms;
    EXPECT_EQ(beforeReason.substr(beforeReason.size() - 6), "/*.csv") << "the mask's end stays";
    EXPECT_EQ(modem_text(sms), sms) << "nothing left for the modem to cut";

    // Extension characters in the subject count two: the text still fits.
    const std::string bracketed = sms_text("Error logger [" + std::string(150, '{') + "]", reason);
    // An upper bound and not equality, because a character of two septets may not fit into a last
    // single one.
    EXPECT_LE(septet_count(bracketed), 160u);
    EXPECT_EQ(bracketed.substr(bracketed.size() - reason.size()), reason);
    // Three letters at one septet and two brackets at two make 7.
    EXPECT_EQ(septet_count("a[b]c"), 7u);
}

TEST(SmsHelpers, EverySmsNamesItsLoggerAndEndsInText)
{
    const std::string url = "logger-" + std::string(40, 'u') + ".example.net";
    const std::string mask = "/srv/" + std::string(40, 'm') + "/*.csv";
    const std::string longSubject = "Error logger " + url + mask;
    const std::string shortSubject = "Error logger n.test*.dat";
    const std::string hostile = " Error connecting to host: Received SSH_MSG_DISCONNECT: 11:" + std::string(200, 'x');
    // The row with tildes ends at 159 because half a tilde cannot be sent. Where only the end is
    // trimmed, the count is the subject plus 16: the leading blank and the 15 characters of the
    // reason.
    const struct {
        const char* label;
        std::string subject;
        std::string reason;
        std::string head;     // the SMS starts with it
        std::string inside;   // holds it
        std::string tail;     // and ends with it
        std::size_t septets;  // it takes this many
    } cases[] = {
        {"long reason, short subject: the subject whole, the reason cut at its end", shortSubject, hostile,
         shortSubject + " Error connecting", "", "xxx...", 160},
        {"long reason, long subject: the url's start and the mask's end", longSubject, hostile,
         "Error logger logger-uuuuuuuuu...", "mmm/*.csv Error connecting to host: Received SSH_MSG_DISCONNECT: 11:xxx",
         "xxx...", 160},
        {"long reason of extension characters: none split", longSubject, std::string(200, '~'), "Error logger logger-",
         "/*.csv~~~", "~~~...", 159},
        {"a line feed and blanks at the end", shortSubject, " Check failed: x \n \n", shortSubject, "",
         "Check failed: x", shortSubject.size() + 16},
        {"only blanks for a reason", shortSubject + " ", "\n", shortSubject, "", shortSubject, shortSubject.size()},
        {"a cut reason ending in a blank", longSubject, std::string(95, 'y') + "  " + std::string(100, 'z'),
         "Error logger logger-", "/*.csvyyy", "yy  ...", 160},
    };
    for (const auto& c : cases) {
        const std::string sms = sms_text(c.subject, c.reason);
        EXPECT_EQ(sms.rfind(c.head, 0), 0u) << c.label << ": " << sms;
        // An empty inside is found in any text, so such rows leave this check out.
        EXPECT_NE(sms.find(c.inside), std::string::npos) << c.label << ": " << sms;
        // Must stop the test here: with a shorter text the subtraction below would wrap round and
        // substr would throw.
        ASSERT_GE(sms.size(), c.tail.size()) << c.label;
        EXPECT_EQ(sms.substr(sms.size() - c.tail.size()), c.tail) << c.label << ": " << sms;
        EXPECT_EQ(septet_count(sms), c.septets) << c.label << ": " << sms;
        // modem_text must leave the finished SMS as it is, otherwise the sender would cut it a
        // second time and lose the end chosen here.
        EXPECT_EQ(modem_text(sms), sms) << c.label;
    }
    // The modem's text, whatever made it, ends in text too.
    EXPECT_EQ(modem_text("Power supply went out!\n"), "Power supply went out!");
    // The cut at 160 leaves the 159 letters and the blank after them, and that blank is dropped
    // too, so trimming has to come after the cut.
    EXPECT_EQ(modem_text(std::string(159, 'p') + " tail"), std::string(159, 'p'));
}

}  // namespace
