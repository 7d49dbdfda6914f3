// One alarm e-mail: rendering and SMTP delivery over TLS.
#ifndef LOGGERWATCH_EMAILHANDLER_H
#define LOGGERWATCH_EMAILHANDLER_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include "Limits.h"

// The smtp setting, taken apart with libcurl's URL parser.
struct SmtpUrl {
    CURLcode usable;      // CURLE_OK, CURLE_UNSUPPORTED_PROTOCOL or CURLE_URL_MALFORMAT
    std::string problem;  // the parser's words when malformed
    bool schemeGiven;     // false for a setting without one, which means smtp://
    bool credentials;     // a login name or password inside the URL, which is ignored
    bool options;         // only login options (";AUTH=..."), which are ignored
    std::string url;      // what libcurl is given: smtp:// or smtps://, no login in it
};
// A setting without a scheme means smtp://. The login is everything before
// the setting's last '@' (after the scheme): a password may hold ';', ':',
// '/' or '@' unencoded, and libcurl would read part of it as options, port
// or path. It is taken out before libcurl parses the rest.
SmtpUrl inspectSmtpUrl(const std::string& setting);

// The setting as a log may show it: as written, with its whole login (user,
// password and options) masked.
std::string shownSmtpUrl(const std::string& setting);

class Email {
public:
    // An empty cc puts the recipient in the Cc field as well.
    Email(const std::string& to, const std::string& from, const std::string& fromName, const std::string& subject,
          const std::string& body, const std::string& cc);

    // Delivers the message; 0 when libcurl completed the transfer, otherwise a
    // non-zero libcurl result (CURLE_FAILED_INIT when no handle could be made,
    // CURLE_OPERATION_TIMEDOUT when the whole delivery outlasts the bound,
    // and, with nothing sent, CURLE_UNSUPPORTED_PROTOCOL for a URL whose
    // scheme is neither smtp:// nor smtps:// or CURLE_URL_MALFORMAT for one
    // libcurl cannot parse, CURLE_BAD_FUNCTION_ARGUMENT for an empty
    // recipient). A URL without a scheme means smtp://. A login
    // inside the URL is ignored: userName and password are the login.
    int send(const std::string& url, const std::string& userName, const std::string& password);

    // Why the last send failed, in one line: when the server refused the
    // sender, a recipient or the message (a 4xx or 5xx reply), the step, the
    // code and the server's words ("recipient refused: 550 5.1.1 ...");
    // otherwise libcurl's words for the result. Empty after a delivery.
    const std::string& failure() const { return _failure; }

    // Connects, starts TLS with the server's certificate verified, logs in
    // and says NOOP, with the settings send uses, and sends no message.
    // 0 when all of it worked, otherwise the libcurl result; `detail` gets
    // libcurl's words for a failure (empty when it has none). Nothing is traced.
    static int verifyLogin(const std::string& url, const std::string& userName, const std::string& password,
                           long timeoutSeconds, std::string& detail);

    // Carries the rendered message through one transfer; remaining counts
    // the bytes not yet handed to libcurl.
    struct StringData {
        std::string payload;
        std::string::size_type remaining;
        explicit StringData(std::string&& text) : payload(std::move(text)), remaining(payload.size()) {}
    };

private:
    friend struct EmailTestAccess;  // lets the unit tests render without sending

    // A server that accepts and then stays silent must not hold a watcher
    // for ever: connection and dialogue together get this many seconds.
    static constexpr long _deliveryTimeoutSeconds = MAIL_SERVER_S;

    // A server that talks without end must not fill the journal: this many
    // lines of trace per transfer, then one saying the rest is left out.
    static constexpr int _traceLineCap = 200;

    // State of the SMTP trace of one transfer: where it goes, whether the
    // client is inside the authentication exchange (its lines are withheld),
    // the password, withheld from every line wherever it turns up, and the
    // lines written so far. Beside the trace (and past its cap) the
    // server's refusal is kept: the step the last command began ("recipient
    // refused" after RCPT TO, none after a command a refusal of which is no
    // refusal of the message), the reply read so far, and the first 4xx or
    // 5xx reply to such a step.
    struct TraceState {
        std::FILE* out;
        bool inAuth;
        const std::string* password;
        int lines;
        const char* step = nullptr;
        std::string reply;
        std::string refusal;
    };

    // Follows the dialogue for the refusal kept in state.
    static void _noteDialogue(TraceState& state, curl_infotype type, const char* data, size_t size);

    // The options every SMTP transfer shares on a handle from Curl::newTransfer
    // (which bounds its time): server, login, required TLS, SMTP only; the
    // trace only when `trace` is given.
    static void _prepareTransfer(CURL* h, const std::string& smtpUrl, const std::string& userName,
                                 const std::string& password, TraceState* trace);

    std::string _setPayloadText();
    static std::string _dateTimeNow();
    std::string _generateMessageId() const;
    static size_t _payloadSource(void* ptr, size_t size, size_t nmemb, void* userp);
    static int _traceSink(CURL* handle, curl_infotype type, char* data, size_t size, void* userp);

    std::string _to;
    std::string _from;
    std::string _cc;
    std::string _fromName;
    std::string _subject;
    std::string _body;
    std::string _failure;
};

#endif
