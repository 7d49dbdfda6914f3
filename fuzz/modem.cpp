// The modem's replies and the SMS texts built from outside text: a reply
// classified whatever the modem sends, a text that always fits one SMS.
#include <string>

#include "FuzzCheck.h"
#include "PathCheck.h"
#include "SmsHandler.h"

namespace {

// Septets as the GSM 7-bit alphabet counts them, written apart from the daemon.
std::size_t modelSeptets(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text) n += std::string("[]{}\\^~|").find(c) == std::string::npos ? 1 : 2;
    return n;
}

// An SMS never ends in blanks or line feeds.
std::string trimmedEnd(std::string text)
{
    while (!text.empty() && std::string(" \t\r\n").find(text.back()) != std::string::npos) text.pop_back();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto f = fuzz::fields(data, size, 2);

    for (ReplyWait wait : {ReplyWait::Result, ReplyWait::Prompt, ReplyWait::Confirmation}) {
        const ReplyState state = classify_reply(f[0], wait);
        if (state == ReplyState::Prompt) FUZZ_CHECK(wait == ReplyWait::Prompt, "a prompt only when one is awaited");
        if (state == ReplyState::Ok || state == ReplyState::Error)
            FUZZ_CHECK(f[0].find("\r\n") != std::string::npos, "a result code is a whole line");
    }

    FUZZ_CHECK(fuzz::printable(simProblem(f[0])), "the SIM's problem is printable");

    const std::string text = modem_text(f[0]);
    FUZZ_CHECK(septet_count(text) <= 160, "the modem's text fits one SMS");
    FUZZ_CHECK(septet_count(text) == modelSeptets(text), "septets counted as the alphabet has them");
    FUZZ_CHECK(fuzz::printable(text, "\n"), "the modem gets printable text and line feeds only");
    FUZZ_CHECK(text.find('\x1a') == std::string::npos && text.find('\x1b') == std::string::npos,
               "no byte ends or abandons the entry");
    if (septet_count(f[0]) <= 160 && fuzz::printable(f[0], "\n"))
        FUZZ_CHECK(text == trimmedEnd(f[0]), "a text that fits is sent as it is, without a blank end");
    FUZZ_CHECK(text == trimmedEnd(text), "the modem's text has no blank end");

    const std::string sms = sms_text(f[0], f[1]);
    FUZZ_CHECK(septet_count(sms) <= 160, "the SMS fits one message");
    // The builder keeps the texts' bytes; the modem gets them through modem_text.
    FUZZ_CHECK(fuzz::printable(modem_text(sms), "\n") && septet_count(modem_text(sms)) <= 160,
               "the SMS as sent is printable and fits");
    FUZZ_CHECK(sms == trimmedEnd(sms), "the SMS has no blank end");
    // Room for the subject's shortest form (60 septets) beside it.
    const std::string reason = trimmedEnd(f[1]);
    if (septet_count(reason) + 60 <= 160) FUZZ_CHECK(sms.find(reason) != std::string::npos, "a reason that fits is kept whole");
    // A longer one is cut at its end: the subject's start always stays, the logger named.
    const std::string subjectStart = f[0].substr(0, 16);
    if (septet_count(f[0]) >= 16 && septet_count(subjectStart) == 16 && trimmedEnd(subjectStart) == subjectStart)
        FUZZ_CHECK(sms.compare(0, subjectStart.size(), subjectStart) == 0, "the SMS starts with its subject's start");
    return 0;
}
