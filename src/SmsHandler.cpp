#include "SmsHandler.h"

#include <iostream>

#include "Serialib.h"

namespace {

const char* const kPort = "/dev/ttyO2";
constexpr unsigned int kBauds = 19200;
constexpr unsigned int kReplyLimit = 1024;
// The modem never sends a NUL, so every reply read runs its full time-out and
// takes whatever came within it.
constexpr char kReplyEnd = '\0';
constexpr unsigned int kReplyTimeOut_ms = 5000;
constexpr char kSub = 0x1A;  // Ctrl-Z: ends the text and sends it
constexpr char kEsc = 0x1B;  // abandons a text entry without sending

}  // namespace

std::mutex Sms::modem_mutex;

Sms::Sms(const std::string& number, const std::string& text) : number(number), text(text) {}

bool Sms::send()
{
    // The lock outlives the port: `serial` is destroyed (closed) first.
    std::lock_guard<std::mutex> lock(modem_mutex);
    Serialib serial;
    char reply[kReplyLimit + 1];  // ReadString may put its NUL behind a full buffer
    char control[2] = {0, 0};
    std::string cleaned;

    auto read_reply = [&]() {
        int length = serial.ReadString(reply, kReplyEnd, kReplyLimit, kReplyTimeOut_ms);
        if (length == -3) length = kReplyLimit;
        cleaned = trim_copy(print_bytes(reply, static_cast<unsigned int>(length)));
    };
    auto wrong_reply = [&](const char* message) {
        std::cout << message << std::endl;
        std::cout << '\'' << cleaned << '\'' << std::endl;
        return false;
    };
    auto failed_write = [](const char* message) {
        std::cout << message << std::endl;
        return false;
    };

    if (serial.Open(kPort, kBauds) != 1) {
        std::cout << "Error while opening port. Permission problem ?" << std::endl;
        return false;
    }

    // Leaves any text entry the modem may still be in, without sending it.
    control[0] = kEsc;
    if (serial.WriteString(control) != 1) return failed_write("Error while writing data");
    read_reply();

    if (serial.WriteString("AT+CMGF=1\r") != 1) return failed_write("Error while writing data");
    read_reply();
    if (!ends_with(cleaned, "OK")) return wrong_reply("Error setting text message");

    // Composed in a growing string, so a number of any length fits.
    std::string command = "AT+CMGS=\"" + std::string(number.c_str()) + "\"\r";
    if (serial.WriteString(command.c_str()) != 1) return failed_write("Error while writing data");
    read_reply();
    if (!ends_with(cleaned, ">")) return wrong_reply("Error setting phone number");

    // SUB or ESC inside the text would end or abandon the entry early.
    std::string body;
    for (const char* p = text.c_str(); *p != '\0'; ++p)
        if (*p != kSub && *p != kEsc) body += *p;
    if (serial.WriteString(body.c_str()) != 1) return failed_write("Error while writing data 4");

    control[0] = kSub;
    if (serial.WriteString(control) != 1) return failed_write("Error while writing data 5");
    read_reply();
    if (!ends_with(cleaned, "OK")) return wrong_reply("Error setting tex of message");

    serial.Close();
    std::cout << "SMS sent succesfuly!" << std::endl;
    return true;
}

std::string Sms::print_bytes(char* bytes, unsigned int count)
{
    std::string out;
    for (unsigned int i = 0; i < count; ++i)
        if (bytes[i] != '\r') out += bytes[i];
    return out;
}
