// One SMS through the GSM modem on the board's serial port, one sender at a time.
#ifndef LOGGERWATCH_SMSHANDLER_H
#define LOGGERWATCH_SMSHANDLER_H

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

class Serialib;

class Sms {
public:
    Sms(const std::string& number, const std::string& text);

    // Refuses at once, without the modem, a number that parse_phone_number
    // does not take. Runs the AT dialogue with the port open and its advisory lock held
    // (waiting at most 2 minutes for another process that holds it); true
    // only when the modem confirmed the message
    // (+CMGS: <ref>, then OK). Each read ends as soon as the modem has answered;
    // a dialogue with a silent modem fails after about 5 s, a confirmation may
    // take up to 60 s. Returns with the port closed and modem_mutex released
    // on every path.
    bool send();

    // The bytes with every carriage return left out.
    std::string print_bytes(char* bytes, unsigned int count);

    std::string& rtrim(std::string& s, const char* t)
    {
        s.erase(s.find_last_not_of(t) + 1);
        return s;
    }
    std::string& ltrim(std::string& s, const char* t)
    {
        s.erase(0, s.find_first_not_of(t));
        return s;
    }
    std::string& trim(std::string& s, const char* t) { return ltrim(rtrim(s, t), t); }
    std::string trim_copy(std::string s) { return trim(s, " \t\n\r\f\v"); }
    bool ends_with(const std::string& value, const std::string& ending)
    {
        if (ending.size() > value.size()) return false;
        return std::equal(ending.rbegin(), ending.rend(), value.rbegin());
    }

    static std::mutex modem_mutex;

private:
    std::string number;
    std::string text;
};

// What a reply read of the dialogue waits for: a final result code (after
// AT+CMGF), the text prompt (after AT+CMGS), or the confirmation after Ctrl-Z.
enum class ReplyWait { Result, Prompt, Confirmation };

// How far the bytes received so far answer. Result codes count only as whole
// lines ending in CR LF, so the echo of a text line (the text holds no CR) is
// never taken for one; other lines (echo, RING, +CMTI, +CREG) are skipped.
enum class ReplyState {
    Incomplete,  // nothing final yet
    Ok,          // OK; for a confirmation only after a "+CMGS: <ref>" line
    Error,       // ERROR, +CMS ERROR: n or +CME ERROR: n
    Prompt,      // "> " (only when waiting for the prompt)
};
ReplyState classify_reply(const std::string& received, ReplyWait wait);

// The text as handed to the modem: at most 160 septets of the GSM 7-bit
// alphabet (the extension characters [ ] { } \ ^ ~ | take two), cut at the
// end, without blanks or line feeds at its end; every byte other than
// printable ASCII and line feed (SUB and ESC, which would end or abandon the
// entry, included) becomes '?'.
std::string modem_text(const std::string& text);

// Septets the text takes in one SMS (extension characters count two).
std::size_t septet_count(const std::string& text);

// An SMS of subject and reason, without blanks or line feeds at its end,
// that keeps the reason whole where it can: the subject is shortened in its
// middle ("..." marks it) so that both fit one SMS. The subject keeps at
// least 60 septets (its start and its end: the url's start, the mask's end),
// so a reason too long for the rest is cut at its end ("..." marks it).
std::string sms_text(const std::string& subject, const std::string& reason);

// How long a send whose confirmation never came keeps the same text to the
// same number from being sent again: the modem may still have sent it.
constexpr long UNCONFIRMED_HOLD_S = 300;

// What opening the modem's port gave.
enum class PortOpen { Ok, OpenFailed, Busy };

// The modem's device, as every user of it opens it.
const char* modem_port();

// Opens the modem's port at its speed and takes its advisory lock, so that
// no other process talks to the modem in the middle of a dialogue; waits at
// most lock_wait_ms for another holder (0: as long as it takes). A port that
// cannot be locked for any other reason is used unlocked: the lock only
// guards against another user, an alarm must still go.
PortOpen open_modem(Serialib& serial, unsigned int lock_wait_ms);

// The number as the modem gets it: blanks removed, then an optional '+' and
// one or more digits, nothing else. False, with number empty, for any other
// setting (an empty one included): such a number never reaches the modem.
bool parse_phone_number(const std::string& setting, std::string& number);

// Sends command followed by CR and reads the answer up to its final result
// code (at most 5 s); `answer` gets it without CRs and trimmed, echo included.
ReplyState modem_command(Serialib& serial, const std::string& command, std::string& answer);

#endif
