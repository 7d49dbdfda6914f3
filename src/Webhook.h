// The webhook way: one HTTP POST of a message to a chat or push service
// (Slack-style incoming hooks, Mattermost, Gotify, ntfy), and the way check
// that proves the URL between alarms.
#ifndef LOGGERWATCH_WEBHOOK_H
#define LOGGERWATCH_WEBHOOK_H

#include <string>

#include "Episode.h"

// What a webhook message says: the message's words and the event's fields.
struct WebhookEvent {
    std::string title;    // the e-mail's subject
    std::string body;     // the e-mail's body
    Rank rank = Rank::Alarm;
    bool recovery = false;
    std::string section;  // the owner: a logger's section, or the site's
    Kind kind = Kind::Stale;
    long since = 0;       // when the fault began (Unix time)
    std::string url;      // a logger's url and mask; empty for a site-wide event
    std::string mask;
};

// Text as one JSON string, quotes included: control characters escaped,
// bytes that are no UTF-8 replaced by U+FFFD.
std::string jsonString(const std::string& text);

// The json form: one object that Slack-style hooks and Mattermost ("text"),
// Gotify ("title", "message", "priority") read, with the event's fields.
std::string webhookJson(const WebhookEvent& event);

// The text form's Title header value (one clean line) and its body (ntfy).
std::string webhookTitle(const WebhookEvent& event);
std::string webhookText(const WebhookEvent& event);

// Whether a URL is one the way takes (http:// or https://).
bool webhookSchemeOk(const std::string& url);

// The URL as any output may show it: scheme and host; the path and query,
// where the services keep the hook's secret, masked, as is a login.
std::string shownWebhookUrl(const std::string& url);

// The URL as a section (where: "[name]") may use: empty, and why said in
// problem, when it is none of http:// or https://.
std::string usableWebhook(const std::string& where, const std::string& url, std::string& problem);
// webhookFormat: true for text, false for json (also, with problem said,
// for a value that is neither).
bool webhookTextFormat(const std::string& where, const std::string& value, std::string& problem);

// The URL's part of a person's kept key: a hash, never the secret itself.
std::string webhookKey(const std::string& url);

// Posts the event in the given form (text: the text form). Empty when the
// receiver answered 2xx; otherwise why not ("HTTP 500", "HTTP 302, a
// redirect is not followed", libcurl's words), one clean line.
std::string postWebhook(const std::string& url, bool text, const WebhookEvent& event);

// The way check: a HEAD request to the URL (nothing is posted). Empty when
// the receiver answers over a verified connection with anything but a
// redirect or a server error: a hook that takes only POST answers a HEAD
// with 4xx, and that proves the way as well as a 2xx does.
std::string webhookWayProblem(const std::string& url);

#endif
