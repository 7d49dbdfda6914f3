// One SMS through the GSM modem on the board's serial port, one sender at a time.
#ifndef LOGGERWATCH_SMSHANDLER_H
#define LOGGERWATCH_SMSHANDLER_H

#include <algorithm>
#include <mutex>
#include <string>

class Sms {
public:
    Sms(const std::string& number, const std::string& text);

    // Runs the AT dialogue; true only when the modem answered the message with OK.
    // Returns with the port closed and modem_mutex released on every path.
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

#endif
