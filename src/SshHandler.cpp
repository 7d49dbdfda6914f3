#include "SshHandler.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "EmailHandler.h"
#include "SmsHandler.h"

namespace {

// A probe site must answer within this time: a cellular uplink that accepts the
// connection and then stalls would otherwise hold the watcher for ever.
const long PROBE_TIMEOUT_S = 10;
const char* const PROBE_URL = "http://example.com/";

const long CONNECT_TIMEOUT_S = 10;
const unsigned RETRY_PAUSE_S = 5;
const int FIRST_READ_TIMEOUT_MS = 3000;
const std::size_t REPLY_SIZE = 256;

struct SessionDeleter {
    void operator()(ssh_session s) const
    {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
using Session = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// Frees only: the paths that must close the channel first do so themselves.
struct ChannelDeleter {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// A session with the watcher's options; the process cannot watch without one.
Session newSession(const char* url)
{
    Session s(ssh_new());
    if (!s) exit(-1);
    long timeout = CONNECT_TIMEOUT_S;
    int verbosity = SSH_LOG_NOLOG;
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, url);
    ssh_options_set(s.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    return s;
}

// Connects and checks the server's key against the user's known hosts; a key
// that is not known to match counts as a failed connection, so that nothing is
// ever authenticated to an impostor. On failure `error` tells why.
bool connectVerified(ssh_session s, std::string& error)
{
    if (ssh_connect(s) != SSH_OK) {
        error = ssh_get_error(s);
        return false;
    }
    switch (ssh_session_is_known_server(s)) {
        case SSH_KNOWN_HOSTS_OK:
            return true;
        case SSH_KNOWN_HOSTS_CHANGED:
            error = "host key differs from the one in the known hosts file";
            break;
        case SSH_KNOWN_HOSTS_OTHER:
            error = "host key is of another type than the one in the known hosts file";
            break;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            error = "host key is not in the known hosts file";
            break;
        default:
            error = std::string("host key cannot be checked: ") + ssh_get_error(s);
            break;
    }
    return false;
}

}  // namespace

Ssh::Ssh(const char* url, const char* mask, int delay, const std::string& phoneNumber, const std::string& email,
         const std::string& smtp, const std::string& username, const std::string& password)
    : email(email),
      smtp(smtp),
      username(username),
      password(password),
      phoneNumber(phoneNumber),
      errorSubject(std::string("Error logger ") + url + mask),
      url(url),
      mask(mask),
      delay(delay)
{
}

void Ssh::runWrapper(Ssh* ssh) { ssh->run(); }

std::string Ssh::ageCommand(const char* mask)
{
    std::string cmd = "echo $(($(date +%s) - $(date +%s -r \"`ls ";
    cmd += mask;
    cmd += " -tc | head -1`\")))";
    return cmd;
}

int Ssh::parseAge(const char* data, std::size_t len)
{
    std::size_t i = 0;
    while (i < len && std::isspace(static_cast<unsigned char>(data[i]))) ++i;
    bool negative = false;
    if (i < len && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
    long long value = 0;
    for (; i < len && std::isdigit(static_cast<unsigned char>(data[i])); ++i) {
        value = value * 10 + (data[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;  // clamped below; digits beyond do not matter
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string Ssh::staleText(int age, int maxAge)
{
    return "File is " + std::to_string(age) + "s old, but max is " + std::to_string(maxAge);
}

std::string Ssh::connectionErrorText(const std::string& description)
{
    return " Error connecting to host: " + description + "\n";
}

int Ssh::checkFileAge(ssh_session session)
{
    Channel channel(ssh_channel_new(session));
    if (!channel) return -1;
    int rc = ssh_channel_open_session(channel.get());
    if (rc != SSH_OK) return rc;

    const std::string command = ageCommand(mask);
    rc = ssh_channel_request_exec(channel.get(), command.c_str());
    if (rc != SSH_OK) {
        ssh_channel_close(channel.get());
        return rc;
    }

    char reply[REPLY_SIZE];
    std::size_t last = 0;  // bytes of the last chunk, still in reply
    int n = ssh_channel_read_timeout(channel.get(), reply, sizeof reply, 0, FIRST_READ_TIMEOUT_MS);
    // Nothing within the first wait while the command still runs: the logger
    // does not answer, which is a failed probe, not an empty listing.
    // (ssh_channel_is_eof would also count the unread standard error as output
    // still to come; polling the standard output stream alone tells.)
    if (n == 0 && ssh_channel_poll(channel.get(), 0) != SSH_EOF) {
        ssh_channel_close(channel.get());
        return -1;
    }
    while (n > 0) {
        if (write(1, reply, n) != n) {
            ssh_channel_close(channel.get());
            return -1;
        }
        last = static_cast<std::size_t>(n);
        n = ssh_channel_read(channel.get(), reply, sizeof reply, 0);
    }
    // A later read also gives 0 when the session's time-out passes with the
    // command still running: a logger frozen in mid-answer, not its answer.
    if (n < 0 || (n == 0 && ssh_channel_poll(channel.get(), 0) != SSH_EOF)) {
        ssh_channel_close(channel.get());
        return -1;
    }
    ssh_channel_send_eof(channel.get());
    ssh_channel_close(channel.get());
    channel.reset();

    // The command ended without a word: no file matches the mask, so the logger
    // writes no data at all, which is its worst fault.
    if (last == 0) return INT_MAX;
    return parseAge(reply, last);
}

size_t write_data(void*, size_t size, size_t nmemb, void*) { return size * nmemb; }

bool Ssh::isInternetConnected()
{
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return false;
    curl_easy_setopt(curl.get(), CURLOPT_URL, PROBE_URL);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, PROBE_TIMEOUT_S);
    // Time limits must not raise signals in a threaded daemon.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    return curl_easy_perform(curl.get()) == CURLE_OK;
}

bool Ssh::dispatchAlarm(const std::string& alarmText)
{
    if (isInternetConnected()) {
        Email mail(email, username, "Zirezedo", errorSubject, alarmText, "");
        return mail.send(smtp, username, password) == 0;
    }
    Sms sms(phoneNumber, errorSubject + alarmText);
    return sms.send();
}

void Ssh::run()
{
    // Ages above maxAge are stale and it is the pause between checks; a
    // negative delay has no meaning for either and counts as 0.
    const int maxAge = delay < 0 ? 0 : delay;
    int failedAttempts = 0;
    bool alarmSent = false;
    bool offlineNoticeSent = false;
    std::string alarmText;

    for (;;) {
        Session session = newSession(url);
        std::string error;
        while (!connectVerified(session.get(), error)) {
            ++failedAttempts;
            alarmText = connectionErrorText(error);
            std::fputs(alarmText.c_str(), stdout);
            std::fflush(stdout);
            if (failedAttempts > 3 && !alarmSent) alarmSent = dispatchAlarm(alarmText);
            sleep(RETRY_PAUSE_S);
            // libssh leaves a session whose connect failed unable to connect
            // again, so the next attempt gets a fresh one.
            session = newSession(url);
        }
        failedAttempts = 0;
        alarmSent = false;

        int rc = ssh_userauth_publickey_auto(session.get(), nullptr, nullptr);
        if (rc != SSH_AUTH_SUCCESS) std::fprintf(stderr, "Authentication failed: %s\n", ssh_get_error(session.get()));
        // A server that drops us during authentication would otherwise be hit
        // with key exchanges in a tight loop.
        if (rc < 0) sleep(RETRY_PAUSE_S);

        while (rc >= 0) {
            rc = checkFileAge(session.get());
            std::cout << "file: " << errorSubject << " rc = " << rc << std::endl;
            if (rc <= maxAge) {
                alarmSent = false;
                const bool online = isInternetConnected();
                if (!online && rc >= 0) {
                    if (!offlineNoticeSent) {
                        Sms sms(phoneNumber, errorSubject + " No connection to internet, but data acquisition is OK");
                        offlineNoticeSent = sms.send();
                    }
                } else {
                    offlineNoticeSent = false;
                }
            } else if (!alarmSent) {
                alarmText = staleText(rc, maxAge);
                alarmSent = dispatchAlarm(alarmText);
            }
            sleep(static_cast<unsigned>(maxAge));
        }
        alarmSent = false;
    }
}
