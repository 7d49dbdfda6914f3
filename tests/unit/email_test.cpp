// Rendering of an alarm e-mail, the upload callback and the trace filter.
#include "EmailHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <utility>
#include <vector>

struct EmailTestAccess {
    static std::string render(Email& e) { return e._setPayloadText(); }
    static std::string messageId(const Email& e) { return e._generateMessageId(); }
    static size_t read(char* buf, size_t size, size_t nmemb, Email::StringData& d)
    {
        return Email::_payloadSource(buf, size, nmemb, &d);
    }
    // Feeds trace events through the filter and returns what it wrote.
    // The server's refusal the trace kept is left in refusal.
    static std::string trace(const std::vector<std::pair<curl_infotype, std::string>>& events,
                             const std::string& password = "secret", std::string* refusal = nullptr)
    {
        char* buf = nullptr;
        size_t len = 0;
        std::FILE* out = open_memstream(&buf, &len);
        Email::TraceState state{out, false, &password, 0, nullptr, "", ""};
        for (const auto& ev : events) {
            std::string data = ev.second;
            Email::_traceSink(nullptr, ev.first, &data[0], data.size(), &state);
        }
        std::fclose(out);
        std::string text(buf, len);
        std::free(buf);
        if (refusal) *refusal = state.refusal;
        return text;
    }
};

namespace {

std::string format(std::time_t t, bool local, const char* fmt)
{
    std::tm tm{};
    if (local)
        localtime_r(&t, &tm);
    else
        gmtime_r(&t, &tm);
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

// Text between the first occurrence of open and the next close after it.
std::string between(const std::string& text, const std::string& open, const std::string& close)
{
    auto a = text.find(open);
    if (a == std::string::npos) return "<missing " + open + ">";
    a += open.size();
    auto b = text.find(close, a);
    return b == std::string::npos ? "<unterminated " + open + ">" : text.substr(a, b - a);
}

// Sets TZ for one test and puts the old value back.
class TimeZone {
public:
    explicit TimeZone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool had_;
    std::string old_;
};

const char kDateFormat[] = "%a, %d %b %Y %H:%M:%S %z";

}  // namespace

// A zone three hours east of UTC tells the local Date from the UTC Message-ID.
TEST(EmailRender, WholeMessageFieldByField)
{
    TimeZone zone("XYZ-3");

    Email mail("ops@example.org", "alarm@board.example.net", "Zirezedo", "Error logger 10.0.0.7/data/*.csv",
               "File is 700s old, but max is 600", "");
    std::time_t before = std::time(nullptr);
    std::string text = EmailTestAccess::render(mail);
    std::time_t after = std::time(nullptr);

    std::string date = between(text, "Date: ", "\r\n");
    EXPECT_EQ(date.size(), 31u) << date;
    EXPECT_TRUE(std::regex_match(date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                  "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0300")))
        << date;
    EXPECT_TRUE(date == format(before, true, kDateFormat) || date == format(after, true, kDateFormat)) << date;

    std::string id = between(text, "Message-ID: <", "@");
    ASSERT_EQ(id.size(), 37u) << id;
    EXPECT_TRUE(id.substr(0, 15) == format(before, false, "%Y%m%d%H%M%S.") ||
                id.substr(0, 15) == format(after, false, "%Y%m%d%H%M%S."))
        << id;
    EXPECT_TRUE(std::regex_match(id.substr(15), std::regex("[0-9A-Za-z]{22}"))) << id;

    const std::string expected = "Date: " + date +
                                 "\r\n"
                                 "To: <ops@example.org>\r\n"
                                 "From: <alarm@board.example.net> (Zirezedo)\r\n"
                                 "Cc: <ops@example.org> (Zirezedo)\r\n"
                                 "Message-ID: <" +
                                 id +
                                 "@board.example.net>\r\n"
                                 "Subject: Error logger 10.0.0.7/data/*.csv\r\n"
                                 "\r\n"
                                 "File is 700s old, but max is 600\r\n"
                                 "\r\n\r\n\r\n";
    EXPECT_EQ(text, expected);
}

struct AddressCase {
    const char* name;
    const char* to;
    const char* from;
    const char* cc;
    const char* body;
    const char* fromLine;
    const char* ccLine;
    const char* domain;
    const char* wireBody = nullptr;  // the body on the wire, when not the body itself
};

TEST(EmailRender, CopyRecipientDomainAndBody)
{
    const AddressCase cases[] = {
        {"empty cc repeats To", "a@x.org", "b@y.net", "", "t", "<b@y.net> (Z)", "<a@x.org> (Z)", "y.net"},
        {"given cc", "a@x.org", "b@y.net", "c@z.com", "t", "<b@y.net> (Z)", "<c@z.com> (Z)", "y.net"},
        {"sender without at sign", "a@x.org", "board", "", "t", "<board> (Z)", "<a@x.org> (Z)", "board"},
        {"several at signs", "a@x.org", "b@y@z", "", "t", "<b@y@z> (Z)", "<a@x.org> (Z)", "y@z"},
        {"empty sender", "a@x.org", "", "", "t", "<> (Z)", "<a@x.org> (Z)", ""},
        {"empty body", "a@x.org", "b@y.net", "", "", "<b@y.net> (Z)", "<a@x.org> (Z)", "y.net"},
        {"body line breaks as CR LF", "a@x.org", "b@y.net", "", "l1\nl2\r\n.l3\r", "<b@y.net> (Z)",
         "<a@x.org> (Z)", "y.net", "l1\r\nl2\r\n.l3\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Email mail(c.to, c.from, "Z", "s", c.body, c.cc);
        std::string text = EmailTestAccess::render(mail);
        EXPECT_EQ(between(text, "\r\nTo: ", "\r\n"), std::string("<") + c.to + ">");
        EXPECT_EQ(between(text, "\r\nFrom: ", "\r\n"), c.fromLine);
        EXPECT_EQ(between(text, "\r\nCc: ", "\r\n"), c.ccLine);
        std::string id = between(text, "\r\nMessage-ID: <", "\r\n");
        EXPECT_EQ(id.substr(id.find('@') + 1), std::string(c.domain) + ">");
        // Every bare LF or CR of the body goes on the wire as CR LF.
        std::string tail = std::string("\r\nSubject: s\r\n\r\n") + (c.wireBody ? c.wireBody : c.body) +
                           "\r\n\r\n\r\n\r\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
}

TEST(EmailRender, MessageIdDrawsFromRandModulo62)
{
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    Email mail("a@x", "b@y", "Z", "s", "t", "");
    std::srand(4711);
    std::string first = EmailTestAccess::messageId(mail);
    std::string second = EmailTestAccess::messageId(mail);
    std::srand(4711);
    std::string expected;
    for (int i = 0; i < 44; ++i) expected += alphabet[std::rand() % 62];
    ASSERT_EQ(first.size(), 37u);
    ASSERT_EQ(second.size(), 37u);
    EXPECT_EQ(first.substr(15) + second.substr(15), expected);
}

struct ReadCase {
    const char* name;
    size_t length;
    size_t size;
    size_t nmemb;
    size_t pieces;  // non-empty reads before end of data
};

TEST(EmailUpload, HandsOutTheWholeMessageInPieces)
{
    const ReadCase cases[] = {
        {"fits at once", 300, 1, 1000, 1},
        {"exactly the room", 300, 1, 300, 1},
        {"larger than the room", 1000, 1, 64, 16},
        {"items of four bytes", 1001, 4, 25, 11},
        {"empty message", 0, 1, 100, 0},
        {"zero item size", 300, 0, 100, 0},
        {"zero item count", 300, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        for (size_t i = 0; i < c.length; ++i) message += static_cast<char>('a' + i % 26);
        Email::StringData data{std::string(message)};
        std::vector<char> buf(std::max<size_t>(c.size * c.nmemb, 100), '#');
        std::string got;
        size_t pieces = 0;
        for (int call = 0; call < 10000; ++call) {
            size_t n = EmailTestAccess::read(buf.data(), c.size, c.nmemb, data);
            ASSERT_LE(n, c.size * c.nmemb);
            if (n == 0) break;
            got.append(buf.data(), n);
            ++pieces;
        }
        EXPECT_EQ(pieces, c.pieces);
        if (c.size * c.nmemb > 0) {
            EXPECT_EQ(got, message);
            EXPECT_EQ(data.remaining, 0u);
        } else {
            EXPECT_EQ(data.remaining, c.length);  // nothing taken while libcurl offers no room
        }
        // Once handed out, nothing more; while never offered room, still all there.
        size_t left = c.size * c.nmemb > 0 ? 0 : std::min<size_t>(c.length, 100);
        EXPECT_EQ(EmailTestAccess::read(buf.data(), 1, 100, data), left);
    }
}

struct TraceCase {
    const char* name;
    std::vector<std::pair<curl_infotype, std::string>> events;
    std::string expected;
};

TEST(EmailTrace, WithholdsTheClientSideOfAuthentication)
{
    const TraceCase cases[] = {
        {"dialogue without login",
         {{CURLINFO_TEXT, "Connected\n"},
          {CURLINFO_HEADER_IN, "220 smtp.test\r\n"},
          {CURLINFO_HEADER_OUT, "EHLO board\r\n"},
          {CURLINFO_DATA_OUT, "Subject: x\r\n"},
          {CURLINFO_SSL_DATA_OUT, "\x16\x03"},
          {CURLINFO_HEADER_IN, "250 OK\r\n"}},
         "* Connected\n< 220 smtp.test\n> EHLO board\n< 250 OK\n"},
        {"LOGIN with two continuation lines",
         {{CURLINFO_HEADER_OUT, "AUTH LOGIN\r\n"},
          {CURLINFO_HEADER_IN, "334 VXNlcm5hbWU6\r\n"},
          {CURLINFO_HEADER_OUT, "dXNlcg==\r\n"},
          {CURLINFO_HEADER_IN, "334 UGFzc3dvcmQ6\r\n"},
          {CURLINFO_HEADER_OUT, "c2VjcmV0\r\n"},
          {CURLINFO_HEADER_IN, "235 Authentication successful\r\n"},
          {CURLINFO_HEADER_OUT, "MAIL FROM:<b@y>\r\n"}},
         "< 334 VXNlcm5hbWU6\n< 334 UGFzc3dvcmQ6\n< 235 Authentication successful\n> MAIL FROM:<b@y>\n"},
        {"PLAIN with initial response",
         {{CURLINFO_HEADER_OUT, "AUTH PLAIN AHVzZXIAc2VjcmV0\r\n"},
          {CURLINFO_HEADER_IN, "235 ok\r\n"},
          {CURLINFO_HEADER_OUT, "QUIT\r\n"}},
         "< 235 ok\n> QUIT\n"},
        {"refused login, other mechanism, lower case",
         {{CURLINFO_HEADER_OUT, "auth cram-md5\r\n"},
          {CURLINFO_HEADER_IN, "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2U+\r\n"},
          {CURLINFO_HEADER_OUT, "dXNlciBiOTEzYTYwMmM3ZWRhN2E0OTViNGU2ZTczMzRkMzg5MA==\r\n"},
          {CURLINFO_HEADER_IN, "535 5.7.8 Authentication credentials invalid\r\n"},
          {CURLINFO_HEADER_OUT, "QUIT\r\n"}},
         "< 334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2U+\n< 535 5.7.8 Authentication credentials invalid\n"
         "> QUIT\n"},
        {"cancelled exchange",
         {{CURLINFO_HEADER_OUT, "AUTH LOGIN\r\n"},
          {CURLINFO_HEADER_IN, "334 VXNlcm5hbWU6\r\n"},
          {CURLINFO_HEADER_OUT, "*\r\n"},
          {CURLINFO_HEADER_IN, "501 cancelled\r\n"}},
         "< 334 VXNlcm5hbWU6\n< 501 cancelled\n"},
        {"authorization headers, whatever their case",
         {{CURLINFO_HEADER_OUT, "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"},
          {CURLINFO_HEADER_OUT, "proxy-authorization: Basic dXNlcjpzZWNyZXQ=\r\n"},
          {CURLINFO_HEADER_OUT, "Host: mail.example.net\r\n"}},
         "> Host: mail.example.net\n"},
        // The server's words, before TLS anyone's on the path: one clean line each.
        {"hostile server lines",
         {{CURLINFO_HEADER_IN, "220 mail\x1b[2J\x1b]0;owned\x07 ready\r\n"},
          {CURLINFO_HEADER_IN, "250-mail\r\nSMS sent succesfuly!\r\n"},
          {CURLINFO_HEADER_IN, "250 \xc3\xa9t\xc3\xa9\r\n"},
          {CURLINFO_TEXT, "a\rb\n"},
          {CURLINFO_HEADER_IN, "550 " + std::string(300, 'x') + "\r\n"}},
         "< 220 mail?[2J?]0;owned? ready\n< 250-mail  SMS sent succesfuly!\n< 250 ??t??\n* a b\n< 550 " +
             std::string(113, 'x') + "...\n"},
        {"the password wherever it appears",
         {{CURLINFO_TEXT, "Connecting to smtp://user:secret@mail\n"},
          {CURLINFO_HEADER_IN, "250 secretive\r\n"},
          {CURLINFO_HEADER_OUT, "EHLO board\r\n"}},
         "> EHLO board\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EmailTestAccess::trace(c.events), c.expected);
    }
}

// A server that talks without end fills no journal: 200 lines of one
// transfer's trace, then one line saying the rest is left out.
TEST(EmailTrace, StopsAfterTwoHundredLinesPerTransfer)
{
    std::vector<std::pair<curl_infotype, std::string>> events;
    std::string expected;
    for (int i = 0; i < 260; ++i) {
        // Withheld lines are not counted: they are not written.
        if (i == 10) events.push_back({CURLINFO_HEADER_OUT, "AUTH PLAIN AHVzZXIAc2VjcmV0\r\n"});
        events.push_back({CURLINFO_HEADER_IN, "250-line " + std::to_string(i) + "\r\n"});
        if (i < 200) expected += "< 250-line " + std::to_string(i) + "\n";
    }
    expected += "* SMTP trace stops at 200 lines: the rest of this transfer is left out\n";
    EXPECT_EQ(EmailTestAccess::trace(events), expected);
    // The count is per transfer: a new one starts from nothing.
    EXPECT_EQ(EmailTestAccess::trace({{CURLINFO_HEADER_IN, "220 again\r\n"}}), "< 220 again\n");
}

// A 4xx or 5xx reply to MAIL FROM, RCPT TO or DATA (or to the message after
// DATA) is kept with its step, code and words, continuation lines joined;
// refusals of other commands are libcurl's to say, and the first one counts.
TEST(EmailTrace, KeepsTheServersRefusalOfTheMessage)
{
    using Events = std::vector<std::pair<curl_infotype, std::string>>;
    const Events greeting = {{CURLINFO_HEADER_IN, "220 smtp.test ESMTP\r\n"},
                             {CURLINFO_HEADER_OUT, "EHLO board\r\n"},
                             {CURLINFO_HEADER_IN, "250-smtp.test\r\n"},
                             {CURLINFO_HEADER_IN, "250 AUTH PLAIN\r\n"},
                             {CURLINFO_HEADER_OUT, "MAIL FROM:<a@site.test>\r\n"}};
    std::vector<std::pair<curl_infotype, std::string>> chatty = greeting;
    chatty.push_back({CURLINFO_HEADER_IN, "250 OK\r\n"});
    for (int i = 0; i < 210; ++i) chatty.push_back({CURLINFO_HEADER_OUT, "NOOP\r\n"});
    chatty.push_back({CURLINFO_HEADER_OUT, "RCPT TO:<x@site.test>\r\n"});
    chatty.push_back({CURLINFO_HEADER_IN, "550 5.1.1 unknown\r\n"});
    struct Case {
        const char* name;
        Events events;
        std::string expected;
    } cases[] = {
        {"recipient unknown",
         {{CURLINFO_HEADER_IN, "250 OK\r\n"},
          {CURLINFO_HEADER_OUT, "RCPT TO:<nobody@site.test>\r\n"},
          {CURLINFO_HEADER_IN, "550 5.1.1 <nobody@site.test>: Recipient address rejected: User unknown\r\n"}},
         "recipient refused: 550 5.1.1 <nobody@site.test>: Recipient address rejected: User unknown"},
        {"sender greylisted, two lines",
         {{CURLINFO_HEADER_IN, "451-4.7.1 Greylisted\r\n"}, {CURLINFO_HEADER_IN, "451 4.7.1 come back later\r\n"}},
         "sender refused: 451 4.7.1 Greylisted 4.7.1 come back later"},
        {"message refused after its data",
         {{CURLINFO_HEADER_IN, "250 OK\r\n"},
          {CURLINFO_HEADER_OUT, "RCPT TO:<ops@site.test>\r\n"},
          {CURLINFO_HEADER_IN, "250 OK\r\n"},
          {CURLINFO_HEADER_OUT, "DATA\r\n"},
          {CURLINFO_HEADER_IN, "354 go ahead\r\n"},
          {CURLINFO_DATA_OUT, "Subject: x\r\n\r\nbody\r\n.\r\n"},
          {CURLINFO_HEADER_IN, "554 5.7.1 looks like spam\r\n"}},
         "message refused: 554 5.7.1 looks like spam"},
        {"the first refusal counts",
         {{CURLINFO_HEADER_IN, "250 OK\r\n"},
          {CURLINFO_HEADER_OUT, "RCPT TO:<a@site.test>\r\n"},
          {CURLINFO_HEADER_IN, "452 4.5.3 too many recipients\r\n"},
          {CURLINFO_HEADER_OUT, "RCPT TO:<b@site.test>\r\n"},
          {CURLINFO_HEADER_IN, "550 no\r\n"}},
         "recipient refused: 452 4.5.3 too many recipients"},
        {"all accepted", {{CURLINFO_HEADER_IN, "250 2.1.0 Ok\r\n"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Events events = greeting;
        events.insert(events.end(), c.events.begin(), c.events.end());
        std::string refusal = "<unset>";
        EmailTestAccess::trace(events, "secret", &refusal);
        EXPECT_EQ(refusal, c.expected);
    }
    // A refused login or STARTTLS is no refusal of the message.
    std::string refusal = "<unset>";
    EmailTestAccess::trace({{CURLINFO_HEADER_OUT, "STARTTLS\r\n"},
                            {CURLINFO_HEADER_IN, "454 4.7.0 TLS not available\r\n"},
                            {CURLINFO_HEADER_OUT, "AUTH PLAIN AHVzZXIAc2VjcmV0\r\n"},
                            {CURLINFO_HEADER_IN, "535 5.7.8 Authentication failed\r\n"}},
                           "secret", &refusal);
    EXPECT_EQ(refusal, "");
    // Kept past the trace's cap.
    EmailTestAccess::trace(chatty, "secret", &refusal);
    EXPECT_EQ(refusal, "recipient refused: 550 5.1.1 unknown");
}

// The login is everything between the scheme and the last '@', whatever it
// holds; it is masked whole and never reaches libcurl.
TEST(EmailUrl, LoginTakenOutAndMaskedWholeSmtpSchemesOnly)
{
    struct {
        const char* setting;
        CURLcode usable;
        const char* passed;  // what libcurl is given
        bool credentials;
        bool options;
        const char* shown;   // in the settings dump, the check and its errors
    } cases[] = {
        // No login: shown as written.
        {"mail.example.net:587", CURLE_OK, "smtp://mail.example.net:587/", false, false, "mail.example.net:587"},
        {"smtp://mail.example.net:587", CURLE_OK, "smtp://mail.example.net:587/", false, false,
         "smtp://mail.example.net:587"},
        {"smtps://mail.example.net:465", CURLE_OK, "smtps://mail.example.net:465/", false, false,
         "smtps://mail.example.net:465"},
        {"SMTPS://mail.example.net", CURLE_OK, "smtps://mail.example.net/", false, false, "SMTPS://mail.example.net"},
        {"smtps://[2001:db8::25]:465", CURLE_OK, "smtps://[2001:db8::25]:465/", false, false,
         "smtps://[2001:db8::25]:465"},
        {"smtp://@mail", CURLE_OK, "smtp://mail/", false, false, "smtp://@mail"},
        // User and password, however they are written.
        {"smtps://user:s3cret@mail.example.net:465", CURLE_OK, "smtps://mail.example.net:465/", true, false,
         "smtps://********@mail.example.net:465"},
        {"smtps://alarm:Se;cr:et@host", CURLE_OK, "smtps://host/", true, false, "smtps://********@host"},
        {"smtp://u:p/w@host:587", CURLE_OK, "smtp://host:587/", true, false, "smtp://********@host:587"},
        {"smtps://me:pa%2Fss@mail:465", CURLE_OK, "smtps://mail:465/", true, false, "smtps://********@mail:465"},
        {"smtp://me:p@ss@mail", CURLE_OK, "smtp://mail/", true, false, "smtp://********@mail"},
        {"smtp://a:b://c@mail", CURLE_OK, "smtp://mail/", true, false, "smtp://********@mail"},
        {"smtps://alarm@[2001:db8::25]:465", CURLE_OK, "smtps://[2001:db8::25]:465/", true, false,
         "smtps://********@[2001:db8::25]:465"},
        {"smtp://user@mail", CURLE_OK, "smtp://mail/", true, false, "smtp://********@mail"},
        // Without a scheme; an '@' in the path counts as the password's.
        {"me:pw-1@mail:465", CURLE_OK, "smtp://mail:465/", true, false, "********@mail:465"},
        {"me:pw-1@mail:465/x@y", CURLE_OK, "smtp://y/", true, false, "********@y"},
        // Login options alone.
        {"smtp://;AUTH=PLAIN@host", CURLE_OK, "smtp://host/", false, true, "smtp://********@host"},
        {"smtp://;AUTH=PLAIN:pw@host", CURLE_OK, "smtp://host/", true, false, "smtp://********@host"},
        // Unusable, and still masked.
        {"smtp://me:pw@", CURLE_URL_MALFORMAT, "", true, false, "smtp://********@"},
        {"smtp://me:pw@mail:25x", CURLE_URL_MALFORMAT, "", true, false, "smtp://********@mail:25x"},
        {"http://me:pw@mail", CURLE_UNSUPPORTED_PROTOCOL, "", true, false, "http://********@mail"},
        {"", CURLE_URL_MALFORMAT, "", false, false, ""},
        {"://mail.example.net", CURLE_URL_MALFORMAT, "", false, false, "://mail.example.net"},
        {"http://mail.example.net", CURLE_UNSUPPORTED_PROTOCOL, "", false, false, "http://mail.example.net"},
        {"file:///etc/loggerwatch/loggerwatch.ini", CURLE_UNSUPPORTED_PROTOCOL, "", false, false,
         "file:///etc/loggerwatch/loggerwatch.ini"},
        {"smtp+x://mail.example.net", CURLE_UNSUPPORTED_PROTOCOL, "", false, false, "smtp+x://mail.example.net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const SmtpUrl u = inspectSmtpUrl(c.setting);
        EXPECT_EQ(u.usable, c.usable);
        EXPECT_EQ(u.url, c.passed);
        EXPECT_EQ(u.credentials, c.credentials);
        EXPECT_EQ(u.options, c.options);
        EXPECT_EQ(u.usable == CURLE_URL_MALFORMAT, !u.problem.empty());
        EXPECT_EQ(shownSmtpUrl(c.setting), c.shown);
    }
}
