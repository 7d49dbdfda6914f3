#include "SmsHandler.h"

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "Liveness.h"
#include "Serialib.h"
#include "Text.h"

namespace {

const char* const kPort = "/dev/ttyO2";
constexpr unsigned int kBauds = 19200;
constexpr unsigned int kReplyLimit = 1024;
constexpr unsigned int kReplyTimeOut_ms = 5000;
// Modem manuals allow up to 60 s for the network to take a message.
constexpr unsigned int kConfirmTimeOut_ms = 120000;
// After the leading ESC a modem says nothing, or OK when it left a text
// entry; a short silence tells that it is done.
constexpr unsigned int kQuiet_ms = 300;
// Longest wait for another program's dialogue (a check sending its test
// SMS): longer than any dialogue, short enough that alarms keep going.
constexpr unsigned int kLockWait_ms = 120000;
// Pause after a failed read: a line that hung up fails at once, again and again.
constexpr long kRetryPause_ms = 10;
// The most a text-mode SMS holds; many modems refuse a longer one.
constexpr std::string::size_type kMaxText = 160;
// The least of the subject an SMS keeps: about the first 16 of its url and
// the last 28 of its mask after "Error logger ".
constexpr std::size_t kSubjectFloor = 60;
constexpr char kSub = 0x1A;  // Ctrl-Z: ends the text and sends it
constexpr char kEsc = 0x1B;  // abandons a text entry without sending

bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

void retry_pause()
{
    struct timespec ts = {0, kRetryPause_ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Reads into `raw` until `done` says the bytes so far are a whole answer, the
// byte limit is reached, nothing has come for quiet_ms (0: no such end) or
// limit_ms pass. Read errors are retried until the limit.
template <typename Done>
void read_bytes(Serialib& serial, unsigned int limit_ms, unsigned int quiet_ms, Done done, std::string& raw)
{
    raw.clear();
    TimeOut timer;
    timer.InitTimer();
    while (raw.size() < kReplyLimit) {
        uint32_t elapsed = timer.ElapsedTime_ms();
        if (elapsed >= limit_ms) return;
        unsigned int left = limit_ms - elapsed;
        char byte;
        char got = serial.ReadChar(&byte, quiet_ms != 0 && quiet_ms < left ? quiet_ms : left);
        if (got == 1) {
            raw += byte;
            if (done(raw, byte)) return;
        } else if (got == 0) {
            return;
        } else {
            retry_pause();
        }
    }
}

// Reads the answer up to its final result code (or prompt).
void read_answer(Serialib& serial, ReplyWait wait, unsigned int limit_ms, std::string& raw)
{
    // An answer can only become complete with the end of a line or of the prompt.
    read_bytes(serial, limit_ms, 0, [wait](const std::string& so_far, char byte) {
        return (byte == '\n' || byte == ' ') && classify_reply(so_far, wait) != ReplyState::Incomplete;
    }, raw);
}

// Reads until raw holds the answer to AT+CMGF? (a "+CMGF:" line, then OK),
// whatever stale answers come before it.
void read_sync(Serialib& serial, unsigned int limit_ms, std::string& raw)
{
    read_bytes(serial, limit_ms, 0, [](const std::string& so_far, char byte) {
        const std::string::size_type at = so_far.find("+CMGF:");
        return byte == '\n' && at != std::string::npos &&
               classify_reply(so_far.substr(at), ReplyWait::Result) == ReplyState::Ok;
    }, raw);
}

// Reads until nothing has come for kQuiet_ms.
void read_until_quiet(Serialib& serial, unsigned int limit_ms, std::string& raw)
{
    read_bytes(serial, limit_ms, kQuiet_ms, [](const std::string&, char) { return false; }, raw);
}

}  // namespace

std::mutex Sms::modem_mutex;

Sms::Sms(const std::string& number, const std::string& text) : number(number), text(text) {}

bool Sms::send()
{
    // Only a number ever follows AT+CMGS=: anything else could carry commands.
    std::string dialled;
    if (!parse_phone_number(number, dialled)) {
        writeLine(stdout, "Error: '" + cleanText(number, 40) + "' is not a phone number, no SMS sent", Priority::Warning);
        return false;
    }
    // The lock outlives the port: `serial` is destroyed (closed) first.
    Liveness::waiting();  // behind another sender, whose own bound counts
    std::lock_guard<std::mutex> lock(modem_mutex);
    // Another program's hold on the port, a modem still owing answers, then
    // the dialogue's own limits.
    Liveness::step(static_cast<int>((kLockWait_ms + 3 * kReplyTimeOut_ms + 2 * kConfirmTimeOut_ms) / 1000) +
                   STEP_SLACK_S);
    // A command left unanswered (a modem busy sending) gets its answer late:
    // it would be taken for the answer to the next dialogue's commands, and
    // shift them all. (Kept under modem_mutex, the only place it is touched.)
    // The wait is as long as the command it follows could take: a modem that
    // is merely silent (gone) costs the next dialogue only seconds.
    static unsigned int owedWait_ms = 0;
    // A text whose confirmation never came may still have gone out: it is
    // not sent again before the hold is over, so that no copy follows it.
    // (Kept under modem_mutex, the only place it is touched.)
    static std::map<std::string, std::chrono::steady_clock::time_point> unconfirmed;
    const std::string body = modem_text(text);
    const std::string key = dialled + '\n' + body;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = unconfirmed.begin(); it != unconfirmed.end();)
        it = now - it->second >= std::chrono::seconds(UNCONFIRMED_HOLD_S) ? unconfirmed.erase(it) : std::next(it);
    if (auto held = unconfirmed.find(key); held != unconfirmed.end()) {
        const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - held->second).count();
        writeLine(stdout, "SMS to " + dialled + " not repeated yet: the same text was not confirmed " +
                              std::to_string(ago) + " s ago and may have gone out");
        return false;
    }
    Serialib serial;
    std::string raw;
    char control[2] = {0, 0};
    std::string cleaned;

    auto clean = [&]() { cleaned = trim_copy(print_bytes(&raw[0], static_cast<unsigned int>(raw.size()))); };
    auto read_reply = [&](ReplyWait wait, unsigned int limit_ms) {
        read_answer(serial, wait, limit_ms, raw);
        clean();
        const ReplyState state = classify_reply(raw, wait);
        if (state == ReplyState::Incomplete && limit_ms > owedWait_ms) owedWait_ms = limit_ms;
        return state;
    };
    auto wrong_reply = [&](const char* message) {
        writeLine(stdout, message, Priority::Warning);
        // The modem's words, cleaned: a reply may not forge lines of the log.
        // A silent modem said nothing, and gets no empty quote.
        if (!cleaned.empty()) writeLine(stdout, "'" + cleanText(cleaned) + "'", Priority::Warning);
        return false;
    };
    auto failed_write = [](const char* message) {
        writeLine(stdout, message, Priority::Warning);
        return false;
    };

    switch (open_modem(serial, kLockWait_ms)) {
        case PortOpen::Ok:
            break;
        case PortOpen::Busy:
            // Another program holds the modem longer than any dialogue takes:
            // give up this attempt rather than the whole SMS way.
            writeLine(stdout, std::string("Modem busy: another program holds ") + kPort, Priority::Warning);
            return false;
        case PortOpen::OpenFailed:
            writeLine(stdout, "Error while opening port. Permission problem ?", Priority::Warning);
            return false;
    }

    // Leaves any text entry the modem may still be in, without sending it.
    control[0] = kEsc;
    if (serial.WriteString(control) != 1) return failed_write("Error while writing data");
    read_until_quiet(serial, kReplyTimeOut_ms, raw);
    clean();
    if (owedWait_ms > 0) {
        // Every late answer first, then one that can only be this question's.
        if (serial.WriteString("AT+CMGF?\r") != 1) return failed_write("Error while writing data");
        read_sync(serial, owedWait_ms, raw);
        clean();
        if (raw.find("+CMGF:") == std::string::npos) return wrong_reply("Error: the modem still owes answers");
        owedWait_ms = 0;
    }

    if (serial.WriteString("AT+CMGF=1\r") != 1) return failed_write("Error while writing data");
    if (read_reply(ReplyWait::Result, kReplyTimeOut_ms) != ReplyState::Ok)
        return wrong_reply("Error setting text message");

    // Composed in a growing string, so a number of any length fits.
    std::string command = "AT+CMGS=\"" + dialled + "\"\r";
    if (serial.WriteString(command.c_str()) != 1) return failed_write("Error while writing data");
    if (read_reply(ReplyWait::Prompt, kReplyTimeOut_ms) != ReplyState::Prompt)
        return wrong_reply("Error setting phone number");

    if (serial.Write(body.data(), static_cast<unsigned int>(body.size())) != 1)
        return failed_write("Error while writing data 4");

    control[0] = kSub;
    if (serial.WriteString(control) != 1) return failed_write("Error while writing data 5");
    const ReplyState confirmation = read_reply(ReplyWait::Confirmation, kConfirmTimeOut_ms);
    if (confirmation != ReplyState::Ok) {
        if (confirmation == ReplyState::Incomplete) unconfirmed[key] = std::chrono::steady_clock::now();
        return wrong_reply("Error setting tex of message");
    }

    serial.Close();
    writeLine(stdout, "SMS sent succesfuly!");
    return true;
}

std::string Sms::print_bytes(char* bytes, unsigned int count)
{
    std::string out;
    for (unsigned int i = 0; i < count; ++i)
        if (bytes[i] != '\r') out += bytes[i];
    return out;
}

const char* modem_port() { return kPort; }

PortOpen open_modem(Serialib& serial, unsigned int lock_wait_ms)
{
    switch (serial.OpenLocked(kPort, kBauds, lock_wait_ms)) {
        case 1:
            return PortOpen::Ok;
        case 0:
            return PortOpen::Busy;
        default:
            return PortOpen::OpenFailed;
    }
}

bool parse_phone_number(const std::string& setting, std::string& number)
{
    number.clear();
    for (char c : setting)
        if (c != ' ' && c != '\t') number += c;
    const std::string::size_type digits = !number.empty() && number[0] == '+' ? 1 : 0;
    if (number.size() > digits && number.find_first_not_of("0123456789", digits) == std::string::npos) return true;
    number.clear();
    return false;
}

ReplyState modem_command(Serialib& serial, const std::string& command, std::string& answer)
{
    std::string raw;
    answer.clear();
    const std::string line = command + "\r";
    if (serial.WriteString(line.c_str()) != 1) return ReplyState::Error;
    read_answer(serial, ReplyWait::Result, kReplyTimeOut_ms, raw);
    for (char c : raw)
        if (c != '\r') answer += c;
    answer.erase(answer.find_last_not_of(" \t\n\f\v") + 1);
    answer.erase(0, answer.find_first_not_of(" \t\n\f\v"));
    return classify_reply(raw, ReplyWait::Result);
}

ReplyState classify_reply(const std::string& received, ReplyWait wait)
{
    bool confirmed = false;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = received.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = received.substr(start, end - start);
        line.erase(line.find_last_not_of(" \r") + 1);
        line.erase(0, line.find_first_not_of(" \r"));
        if (line == "ERROR" || starts_with(line, "+CMS ERROR:") || starts_with(line, "+CME ERROR:"))
            return ReplyState::Error;
        if (starts_with(line, "+CMGS:")) confirmed = true;
        // An OK before the +CMGS line of a confirmation is no confirmation.
        if (line == "OK" && (wait != ReplyWait::Confirmation || confirmed)) return ReplyState::Ok;
    }
    if (wait == ReplyWait::Prompt && received.compare(start, std::string::npos, "> ") == 0) return ReplyState::Prompt;
    return ReplyState::Incomplete;
}

namespace {

std::size_t septets(char c) { return c != '\0' && std::strchr("[]{}\\^~|", c) ? 2 : 1; }

// An SMS never ends in a blank or a line feed: a phone shows them as empty lines.
std::string without_blank_end(std::string text)
{
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

// The longest start of text that takes at most budget septets.
std::string septet_prefix(const std::string& text, std::size_t budget)
{
    std::string out;
    std::size_t used = 0;
    for (char c : text) {
        if (used + septets(c) > budget) break;
        used += septets(c);
        out += c;
    }
    return out;
}

}  // namespace

std::size_t septet_count(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text) n += septets(c);
    return n;
}

std::string modem_text(const std::string& text)
{
    std::string out;
    for (char raw : text) {
        unsigned char c = static_cast<unsigned char>(raw);
        out += (c == '\n' || (c >= 0x20 && c <= 0x7e)) ? static_cast<char>(c) : '?';
    }
    return without_blank_end(septet_prefix(out, kMaxText));
}

std::string sms_text(const std::string& subject, const std::string& reason)
{
    const std::string mark = "...";
    const std::string why = without_blank_end(reason);
    const std::size_t need = septet_count(why);
    if (septet_count(subject) + need <= kMaxText) return without_blank_end(subject + why);
    // The subject keeps at least kSubjectFloor septets, whatever the reason's
    // length: an SMS that says what but not where is no use.
    const std::size_t room = need + kSubjectFloor <= kMaxText ? kMaxText - need : kSubjectFloor;
    std::string named = subject;
    if (septet_count(subject) > room) {
        // Cut in its middle: the url's start and the mask's end name the logger.
        const std::size_t budget = room - mark.size();
        const std::string head = septet_prefix(subject, budget - budget / 2);
        std::string tail;
        std::size_t used = septet_count(head);
        for (auto it = subject.rbegin(); it != subject.rend() && used + septets(*it) <= budget; ++it) {
            used += septets(*it);
            tail.insert(tail.begin(), *it);
        }
        named = head + mark + tail;
    }
    const std::size_t left = kMaxText - septet_count(named);
    return without_blank_end(named + (need <= left ? why : septet_prefix(why, left - mark.size()) + mark));
}
