// One alarm e-mail: rendering and SMTP delivery over TLS.
#ifndef LOGGERWATCH_EMAILHANDLER_H
#define LOGGERWATCH_EMAILHANDLER_H

#include <cstddef>
#include <string>

class Email {
public:
    // An empty cc puts the recipient in the Cc field as well.
    Email(const std::string& to, const std::string& from, const std::string& fromName, const std::string& subject,
          const std::string& body, const std::string& cc);

    // Delivers the message; 0 when libcurl completed the transfer, otherwise a
    // non-zero libcurl result.
    int send(const std::string& url, const std::string& userName, const std::string& password);

    // Carries the rendered message through one transfer.
    struct StringData {
        std::string payload;
        std::string::size_type remaining;
        explicit StringData(std::string&& text) : payload(std::move(text)), remaining(payload.size()) {}
    };

private:
    friend struct EmailTestAccess;  // lets the unit tests render without sending

    std::string _setPayloadText();
    static std::string _dateTimeNow();
    std::string _generateMessageId() const;
    static size_t _payloadSource(void* ptr, size_t size, size_t nmemb, void* userp);

    std::string _to;
    std::string _from;
    std::string _cc;
    std::string _fromName;
    std::string _subject;
    std::string _body;
};

#endif
