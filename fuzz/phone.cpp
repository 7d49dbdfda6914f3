// A phone number setting: the modem gets '+' and digits, or nothing.
#include <cctype>
#include <string>

#include "FuzzCheck.h"
#include "SmsHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string setting(reinterpret_cast<const char*>(data), size);
    std::string number = "left over";
    if (!parse_phone_number(setting, number)) {
        FUZZ_CHECK(number.empty(), "a refused number is empty");
        return 0;
    }
    const std::size_t first = number[0] == '+' ? 1 : 0;
    FUZZ_CHECK(number.size() > first, "at least one digit");
    FUZZ_CHECK(number.find_first_not_of("0123456789", first) == std::string::npos, "only '+' and digits");
    // Only blanks were dropped: the number is the setting's own characters, in order.
    std::size_t n = 0;
    for (char c : setting) {
        if (n < number.size() && c == number[n])
            ++n;
        else
            FUZZ_CHECK(std::isspace(static_cast<unsigned char>(c)), "nothing but blanks dropped");
    }
    FUZZ_CHECK(n == number.size(), "the number comes from the setting");
    return 0;
}
