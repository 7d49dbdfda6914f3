/*
 * Turns an event into an HTTP request and reports the result as a string that is empty on success
 * and otherwise says what went wrong. Posting checks the URL's scheme, gets a prepared libcurl
 * handle, builds a JSON or plain-text body with matching headers, performs the transfer and judges
 * the answer. The way check takes the same path with a bodiless request and a more lenient
 * judgement. The remaining functions validate settings and derive a key from a URL, and they keep
 * no state between calls.
 */
#include "Webhook.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "Curl.h"
#include "Limits.h"
#include "Site.h"
#include "Text.h"

namespace {

// The length of the UTF-8 sequence starting at text[i]; 0 when it is none.
std::size_t utf8Length(const std::string& text, std::size_t i)
{
    // Builds the code point while checking each byte, since a well-formed bit pattern can still
    // encode a forbidden value. For E2 82 AC, the lead byte gives 2, the next makes 0x82 and the
    // last 0x20AC, which is at least 0x800, so the length is 3.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only begin overlong two-byte forms, so starting at C2 spares the two-byte
    // case a check of its value below.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are no UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Gotify's scale (0-10): an alarm is a high priority, a recovery a low one.
int priorityOf(const WebhookEvent& e)
{
    // The flag outranks the rank: a recovery whose rank is still the default Alarm gets 3, not 8.
    if (e.recovery) return 3;
    switch (e.rank) {
        case Rank::Alarm:
            return 8;
        case Rank::Report:
            return 6;
        case Rank::Notice:
            return 5;
        case Rank::Recovery:
            return 3;
    }
    return 5;
}

// Gives, for example, "1970-01-01T00:00:00Z" for 0, and an empty string when the time cannot be
// converted.
std::string utcText(long t)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char text[32] = "";
    if (gmtime_r(&tt, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line)
{
    // On failure libcurl returns null and leaves the old list intact, so the owner keeps it and
    // still frees it.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    // The grown list contains the old nodes, usually under the same head. Ownership is given up
    // first because reset() would otherwise free the nodes it is about to hold.
    list.release();
    list.reset(grown);
    return true;
}

// A handle for url: http and https only, also for what the URL may lead to,
// and no redirect followed.
Curl::Easy request(const std::string& url)
{
    Curl::Easy handle = Curl::newTransfer(WEBHOOK_S);
    if (!handle) return handle;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_data);
    return handle;
}

// The transfer's outcome as a problem: empty for an answer that passes.
std::string outcome(CURL* h, CURLcode rc, bool anyAnswerBelow500)
{
    // Without a completed transfer there may be no status code, so libcurl's own error comes
    // first.
    if (rc != CURLE_OK) return cleanText(curl_easy_strerror(rc), 80);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code < 400) return "HTTP " + std::to_string(code) + ", a redirect is not followed";
    if (code >= 200 && code < 300) return "";
    // A 405 passes here for the way check, but a post that gets the same answer returns "HTTP
    // 405".
    if (anyAnswerBelow500 && code >= 400 && code < 500) return "";
    return "HTTP " + std::to_string(code);
}

}  // namespace

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        // The longest escape is six characters plus the terminator, which fits the eight bytes of
        // the buffer.
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = utf8Length(text, i)) {
            out += text.substr(i, n);
            // The loop's own increment takes the last step, so a three-byte sequence adds 2 here.
            i += n - 1;
        } else {
            // Just one byte is consumed, and decoding resumes at the next. A text ending in the
            // cut-off pair E2 82 therefore yields two replacement characters.
            out += "\\ufffd";
        }
    }
    return out + "\"";
}

std::string webhookJson(const WebhookEvent& e)
{
    const std::string title = trimmed(e.title);
    const std::string message = trimmed(e.body);
    // The line break appears only when both parts have words, so neither an empty title nor an
    // empty body leaves a stray one.
    const std::string text = title.empty() ? message : message.empty() ? title : title + "\n" + message;
    return "{\"text\":" + jsonString(text) + ",\"title\":" + jsonString(title) + ",\"message\":" + jsonString(message) +
           ",\"priority\":" + std::to_string(priorityOf(e)) + ",\"section\":" + jsonString(e.section) +
           ",\"kind\":" + jsonString(kindName(e.kind)) + ",\"recovery\":" + (e.recovery ? "true" : "false") +
           ",\"since\":" + jsonString(e.since > 0 ? utcText(e.since) : "") + ",\"url\":" + jsonString(e.url) +
           ",\"mask\":" + jsonString(e.mask) + "}";
}

std::string webhookTitle(const WebhookEvent& e) { return cleanText(trimmed(e.title), 200); }

std::string webhookText(const WebhookEvent& e) { return trimmed(e.body) + "\n"; }

bool webhookSchemeOk(const std::string& url)
{
    const std::string::size_type end = url.find("://");
    if (end == std::string::npos) return false;
    const std::string scheme = lowered(url.substr(0, end));
    return (scheme == "http" || scheme == "https") && url.size() > end + 3;
}

std::string usableWebhook(const std::string& where, const std::string& url, std::string& problem)
{
    problem.clear();
    // An empty URL means no webhook is configured, and it passes without a problem being reported.
    if (url.empty() || webhookSchemeOk(url)) return url;
    problem = where + " webhook '" + shownWebhookUrl(url) + "' is no http:// or https:// URL: no webhook";
    return "";
}

bool webhookTextFormat(const std::string& where, const std::string& value, std::string& problem)
{
    problem.clear();
    const std::string v = lowered(trimmed(value));
    if (v == "text") return true;
    // An unset format selects json silently; only a non-empty unknown value is reported.
    if (v != "json" && !v.empty())
        problem = where + " webhookFormat '" + cleanText(v, 40) + "' is neither json nor text: json is used";
    return false;
}

std::string shownWebhookUrl(const std::string& url) { return shownHeartbeatUrl(url); }

std::string webhookKey(const std::string& url)
{
    // FNV-1a, as the episodes' keys: the same from every build.
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : url) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
        // would give another key on such platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string postWebhook(const std::string& url, bool text, const WebhookEvent& event)
{
    if (!webhookSchemeOk(url)) return "no http:// or https:// URL";
    Curl::Easy handle = request(url);
    if (!handle) return "libcurl cannot make a handle";
    CURL* h = handle.get();
    // libcurl does not copy the body set through CURLOPT_POSTFIELDS, nor the header list, so both
    // must stay alive and unchanged until the transfer has ended.
    const std::string body = text ? webhookText(event) : webhookJson(event);
    Slist headers;
    // A small body goes at once; no receiver has to know 100-continue.
    bool made = append(headers, "Expect:");
    if (text) {
        made = made && append(headers, "Content-Type: text/plain; charset=utf-8") &&
               append(headers, "Title: " + webhookTitle(event));
    } else {
        made = made && append(headers, "Content-Type: application/json");
    }
    // Sending with a partial list could lose the content type or the title, so the post is given
    // up before anything goes out.
    if (!made) return "out of memory";
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode rc = curl_easy_perform(h);
    return outcome(h, rc, false);
}

std::string webhookWayProblem(const std::string& url)
{
    if (!webhookSchemeOk(url)) return "no http:// or https:// URL";
    Curl::Easy handle = request(url);
    if (!handle) return "libcurl cannot make a handle";
    CURL* h = handle.get();
    // Turns the request into a HEAD. The lenient flag passed below then accepts a 4xx from a
    // receiver that takes only POST.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    const CURLcode rc = curl_easy_perform(h);
    return outcome(h, rc, true);
}
