#include "EmailHandler.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>

#include "Curl.h"
#include "Text.h"

namespace {

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

const char kIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string::size_type kIdLength = 37;

// True when an outgoing command starts the SASL exchange ("AUTH <mech> ...").
bool startsAuth(const char* data, size_t size)
{
    static const char verb[] = "AUTH";
    const size_t n = sizeof(verb) - 1;
    if (size < n + 1) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::toupper(static_cast<unsigned char>(data[i])) != verb[i]) return false;
    }
    return data[n] == ' ' || data[n] == '\r' || data[n] == '\n';
}

// The server's 334 asks for another client line; any other reply ends the exchange.
bool isContinuation(const char* data, size_t size) { return size >= 3 && std::strncmp(data, "334", 3) == 0; }

bool startsWithNoCase(const char* data, size_t size, const char* prefix)
{
    size_t n = std::strlen(prefix);
    if (size < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(data[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

Email::Email(const std::string& to, const std::string& from, const std::string& fromName, const std::string& subject,
             const std::string& body, const std::string& cc)
    : _to(to), _from(from), _cc(cc.empty() ? to : cc), _fromName(fromName), _subject(subject), _body(body)
{
}

std::string Email::_dateTimeNow()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &local);
    return std::string(buf, n);
}

std::string Email::_generateMessageId() const
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[16];
    size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S.", &utc);
    std::string id(buf, n);
    id.reserve(kIdLength);
    while (id.size() < kIdLength) id += kIdAlphabet[std::rand() % 62];
    return id;
}

namespace {

// Line ends as RFC 5322 wants them: every bare LF or CR becomes CR LF (a
// server hardened against SMTP smuggling rejects or rewrites bare ones).
std::string crlfLines(const std::string& text)
{
    std::string out;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string Email::_setPayloadText()
{
    std::string::size_type at = _from.find('@');
    std::string domain = at == std::string::npos ? _from : _from.substr(at + 1);

    std::string text;
    text += "Date: " + _dateTimeNow() + "\r\n";
    text += "To: <" + _to + ">\r\n";
    text += "From: <" + _from + "> (" + _fromName + ")\r\n";
    text += "Cc: <" + _cc + "> (" + _fromName + ")\r\n";
    text += "Message-ID: <" + _generateMessageId() + "@" + domain + ">\r\n";
    text += "Subject: " + _subject + "\r\n";
    text += "\r\n";
    text += crlfLines(_body) + "\r\n";
    text += "\r\n\r\n\r\n";
    return text;
}

// Hands the message out in pieces as large as libcurl's buffer allows, so a
// message larger than that buffer still arrives whole.
size_t Email::_payloadSource(void* ptr, size_t size, size_t nmemb, void* userp)
{
    auto* data = static_cast<StringData*>(userp);
    if (size == 0 || nmemb == 0 || size * nmemb == 0 || data->remaining == 0) return 0;
    size_t room = size * nmemb;
    size_t piece = data->remaining < room ? data->remaining : room;
    std::memcpy(ptr, data->payload.data() + (data->payload.size() - data->remaining), piece);
    data->remaining -= piece;
    return piece;
}

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A part of the URL, empty when it has none.
std::string urlPart(CURLU* u, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
    std::string out = text;
    curl_free(text);
    return out;
}

// The setting parsed; null with the parser's result when it cannot be.
CurlUrl parseSmtpSetting(const std::string& setting, CURLUcode& rc, bool* schemeGiven = nullptr)
{
    CurlUrl u(curl_url());
    if (!u) {
        rc = CURLUE_OUT_OF_MEMORY;
        return u;
    }
    rc = curl_url_set(u.get(), CURLUPART_URL, setting.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (schemeGiven) *schemeGiven = rc == CURLUE_OK;
    if (rc == CURLUE_OK) return u;
    // No scheme of its own: libcurl would guess one from the host name
    // (HTTP for most, which sends the login as a Basic header in clear).
    if (curl_url_set(u.get(), CURLUPART_URL, setting.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME) !=
            CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_SCHEME, "smtp", CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        u.reset();
    else
        rc = CURLUE_OK;
    return u;
}

}  // namespace

namespace {

// Where the login of a setting lies: [begin, at) with its '@' at `at`;
// begin is npos when there is none. It starts after "scheme://" (or at the
// start without one) and ends at the last '@', so that a password holding
// '/', ':', ';' or '@' is all of it inside.
struct Login {
    std::string::size_type begin;
    std::string::size_type at;
};

Login findLogin(const std::string& setting)
{
    static const char schemeChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
    std::string::size_type begin = 0;
    const std::string::size_type sep = setting.find("://");
    if (sep != std::string::npos && sep > 0 && std::isalpha(static_cast<unsigned char>(setting[0])) &&
        setting.find_first_not_of(schemeChars) == sep)
        begin = sep + 3;
    const std::string::size_type at = setting.rfind('@');
    if (at == std::string::npos || at < begin) return {std::string::npos, std::string::npos};
    return {begin, at};
}

}  // namespace

SmtpUrl inspectSmtpUrl(const std::string& setting)
{
    SmtpUrl out{CURLE_URL_MALFORMAT, "", false, false, false, ""};
    // CURLOPT_USERNAME and CURLOPT_PASSWORD would override a login anyway,
    // and options would stay in the URL: taken out, no part of the URL's
    // login enters a transfer or its trace.
    std::string server = setting;
    const Login login = findLogin(setting);
    if (login.begin != std::string::npos) {
        const std::string text = setting.substr(login.begin, login.at - login.begin);
        out.options = !text.empty() && text[0] == ';' && text.find(':') == std::string::npos;
        out.credentials = !text.empty() && !out.options;
        server = setting.substr(0, login.begin) + setting.substr(login.at + 1);
    }
    CURLUcode rc = CURLUE_OK;
    CurlUrl u = parseSmtpSetting(server, rc, &out.schemeGiven);
    if (!u) {
        out.problem = curl_url_strerror(rc);
        return out;
    }
    const std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
    if (scheme != "smtp" && scheme != "smtps") {
        out.usable = CURLE_UNSUPPORTED_PROTOCOL;
        return out;
    }
    // With no '@' left none can be there; cleared all the same, so no later
    // change of the cut above lets one through.
    if (curl_url_set(u.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK) {
        out.problem = "the login cannot be taken out of the URL";
        return out;
    }
    out.url = urlPart(u.get(), CURLUPART_URL);
    if (out.url.empty()) {
        out.problem = "the URL cannot be put together again";
        return out;
    }
    out.usable = CURLE_OK;
    return out;
}

std::string shownSmtpUrl(const std::string& setting)
{
    // The text itself, not libcurl's reading of it: no cut of libcurl's can
    // leave a piece of the password beside the mask.
    const Login login = findLogin(setting);
    if (login.begin == std::string::npos || login.begin == login.at) return setting;
    return setting.substr(0, login.begin) + PASSWORD_MASK + setting.substr(login.at);
}

// Writes libcurl's trace as its default verbose output would, but withholds
// every line the client sends from AUTH until the server's final reply, so
// neither the password nor its encoded form reaches standard error. Only
// SMTP is ever spoken, but an authorization header or the password itself is
// withheld wherever it would appear.
int Email::_traceSink(CURL*, curl_infotype type, char* data, size_t size, void* userp)
{
    auto* state = static_cast<TraceState*>(userp);
    if (state->password && !state->password->empty() &&
        std::string(data, size).find(*state->password) != std::string::npos)
        return 0;
    _noteDialogue(*state, type, data, size);
    const char* prefix = nullptr;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "* ";
        break;
    case CURLINFO_HEADER_IN:
        if (state->inAuth && !isContinuation(data, size)) state->inAuth = false;
        prefix = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        if (startsAuth(data, size)) state->inAuth = true;
        if (state->inAuth) return 0;
        if (startsWithNoCase(data, size, "Authorization:") || startsWithNoCase(data, size, "Proxy-Authorization:"))
            return 0;
        prefix = "> ";
        break;
    default:
        return 0;  // message data and TLS records stay out of the trace
    }
    // The server's words (before TLS anyone's on the path) are cleaned: one
    // printable line per event, so no reply forges a line of the log.
    if (state->lines > _traceLineCap) return 0;
    if (++state->lines > _traceLineCap) {
        writeLine(state->out,
                  "* SMTP trace stops at " + std::to_string(_traceLineCap) +
                      " lines: the rest of this transfer is left out",
                  Priority::Debug);
        return 0;
    }
    std::string text(data, size);
    text.erase(text.find_last_not_of("\r\n") + 1);
    writeLine(state->out, prefix + cleanText(text), Priority::Debug);
    return 0;
}

void Email::_noteDialogue(TraceState& state, curl_infotype type, const char* data, size_t size)
{
    if (type == CURLINFO_HEADER_OUT) {
        // Only these three refuse the message itself; a refused AUTH or
        // STARTTLS has libcurl's own clear result.
        state.step = startsWithNoCase(data, size, "MAIL FROM:")  ? "sender refused"
                     : startsWithNoCase(data, size, "RCPT TO:")  ? "recipient refused"
                     : startsWithNoCase(data, size, "DATA\r\n") ? "message refused"
                                                                 : nullptr;
        state.reply.clear();
        return;
    }
    // After DATA the message goes as data, and its final reply refuses the
    // message as well: the step stays until the next command.
    if (type != CURLINFO_HEADER_IN || state.step == nullptr || !state.refusal.empty()) return;
    std::string text(data, size);
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        line.erase(line.find_last_not_of("\r") + 1);
        // A reply line is "NNN text" (the last) or "NNN-text" (more follow).
        if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
            continue;
        const bool more = line.size() > 3 && line[3] == '-';
        const std::string words = line.size() > 4 ? line.substr(4) : "";
        if (state.reply.empty())
            state.reply = line.substr(0, 3) + (words.empty() ? "" : " " + words);
        else if (!words.empty())
            state.reply += " " + words;
        if (more) continue;
        if (line[0] == '4' || line[0] == '5') state.refusal = std::string(state.step) + ": " + cleanText(state.reply);
        state.reply.clear();
    }
}

void Email::_prepareTransfer(CURL* h, const std::string& smtpUrl, const std::string& userName,
                             const std::string& password, TraceState* trace)
{
    curl_easy_setopt(h, CURLOPT_USERNAME, userName.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(h, CURLOPT_URL, smtpUrl.c_str());
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // libcurl itself refuses anything but SMTP, and follows nothing elsewhere.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_SMTP | CURLPROTO_SMTPS));
#endif
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (trace) {
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Email::_traceSink);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, trace);
    }
}

int Email::verifyLogin(const std::string& url, const std::string& userName, const std::string& password,
                       long timeoutSeconds, std::string& detail)
{
    detail.clear();
    const SmtpUrl smtpUrl = inspectSmtpUrl(url);
    if (smtpUrl.usable != CURLE_OK) {
        detail = smtpUrl.problem;
        return smtpUrl.usable;
    }
    char errors[CURL_ERROR_SIZE] = "";  // outlives the handle that writes it
    const Curl::Easy curl = Curl::newTransfer(timeoutSeconds);
    if (!curl) return CURLE_FAILED_INIT;
    CURL* h = curl.get();
    _prepareTransfer(h, smtpUrl.url, userName, password, nullptr);
    // Without recipients or upload, libcurl sends this command after the
    // login instead of a message.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "NOOP");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_data);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    CURLcode res = curl_easy_perform(h);
    if (res != CURLE_OK) detail = errors;
    return res;
}

int Email::send(const std::string& url, const std::string& userName, const std::string& password)
{
    // A server may accept the empty path "<>": the message would reach
    // nobody and still count as delivered.
    _failure.clear();
    if (_to.empty()) {
        writeLine(stderr, "E-mail not sent: no recipient address");
        _failure = "no recipient address";
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    char errors[CURL_ERROR_SIZE] = "";  // outlives the handle that writes it
    Curl::Easy curl = Curl::newTransfer(_deliveryTimeoutSeconds);
    StringData upload(_setPayloadText());
    if (!curl) {
        _failure = curl_easy_strerror(CURLE_FAILED_INIT);
        return CURLE_FAILED_INIT;
    }

    const SmtpUrl smtpUrl = inspectSmtpUrl(url);
    if (smtpUrl.usable != CURLE_OK) {
        writeLine(stderr, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(smtpUrl.usable));
        _failure = curl_easy_strerror(smtpUrl.usable);
        return smtpUrl.usable;
    }

    TraceState trace{stderr, false, &password, 0, nullptr, "", ""};
    CurlSlist recipients;
    CURL* h = curl.get();
    _prepareTransfer(h, smtpUrl.url, userName, password, &trace);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + _from + ">").c_str());
    // On failure curl_slist_append leaves the list as it was, so the owner
    // only takes the returned head when there is one.
    for (const std::string* rcpt : {&_to, &_cc}) {
        if (curl_slist* head = curl_slist_append(recipients.get(), ("<" + *rcpt + ">").c_str())) {
            recipients.release();
            recipients.reset(head);
        }
    }
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Email::_payloadSource);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    CURLcode res = curl_easy_perform(h);
    if (res != CURLE_OK) {
        writeLine(stderr, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(res));
        // libcurl's own words say more (the certificate's problem, the server's reply).
        if (errors[0] != '\0') writeLine(stderr, "curl error detail: " + cleanText(errors));
        // libcurl's words for a refusal read like a network fault; the server's own say what it refused.
        _failure = trace.refusal.empty() ? curl_easy_strerror(res) : trace.refusal;
        if (!trace.refusal.empty()) writeLine(stderr, trace.refusal);
    }

    recipients.reset();
    curl.reset();
    return res;
}
