#include "SmsHandler.h"

std::mutex Sms::modem_mutex;

Sms::Sms(const std::string& number, const std::string& text) : number(number), text(text) {}

// PLACEHOLDER until the SMS sender lands.
bool Sms::send() { return false; }

std::string Sms::print_bytes(char* bytes, unsigned int count)
{
    std::string out;
    for (unsigned int i = 0; i < count; ++i)
        if (bytes[i] != '\r') out += bytes[i];
    return out;
}
