#include "LoggerCheck.h"

#include <curl/curl.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "EmailHandler.h"
#include "Serialib.h"
#include "SmsHandler.h"
#include "SshHandler.h"
#include "VoltageChecker.h"

namespace {

const char* const DEFAULT_CONFIG = "/etc/loggerwatch/loggerwatch.ini";
// Long enough for a daemon's SMS dialogue with its confirmation to end.
constexpr unsigned int MODEM_LOCK_WAIT_MS = 30000;
// A login is a few round trips; a server silent for this long would fail an alarm too.
constexpr long MAIL_CHECK_TIMEOUT_S = 20;
const char* const TEST_SUBJECT = "loggerwatch-check: test message, no alarm";
const char* const TEST_SMS = "loggerwatch-check: test SMS, no alarm";

struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

StepResult step(Verdict v, const std::string& section, const char* name, const std::string& reason)
{
    return {v, section, name, reason};
}

bool startsWithNoCase(const std::string& s, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// "ssh-ed25519 SHA256:..." for the server's key; empty when libssh cannot tell.
std::string hostKeyText(ssh_session session, std::string& type)
{
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) return "";
    std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
    const char* typeName = ssh_key_type_to_char(ssh_key_type(key.get()));
    type = typeName ? typeName : "unknown";
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return type;
    char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    std::string text = type;
    if (fingerprint) {
        text += " ";
        text += fingerprint;
        ssh_string_free_char(fingerprint);
    }
    return text;
}

// The known-hosts file the session checked, as the connection expanded it.
std::string knownHostsPath(ssh_session session)
{
    char* path = nullptr;
    if (ssh_options_get(session, SSH_OPTIONS_KNOWNHOSTS, &path) != SSH_OK || path == nullptr)
        return "~/.ssh/known_hosts";
    std::string text = cleanText(path, 200);
    ssh_string_free_char(path);
    return text;
}

// The URL with the password of any user:password@ part masked.
std::string maskUrl(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = url.find('/', start);
    const std::size_t at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < start) return url;
    const std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + PASSWORD_MASK + url.substr(at);
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* verdictWord(Verdict v)
{
    switch (v) {
        case Verdict::Pass:
            return "PASS";
        case Verdict::Warn:
            return "WARN";
        case Verdict::Fail:
            break;
    }
    return "FAIL";
}

// The number after "<prefix>" and the one after the comma that follows, from
// the first line of answer that has both.
bool twoNumbers(const std::string& answer, const char* prefix, long& first, long& second)
{
    std::size_t start = 0;
    while (start <= answer.size()) {
        std::size_t end = answer.find('\n', start);
        if (end == std::string::npos) end = answer.size();
        const std::string line = answer.substr(start, end - start);
        if (line.compare(0, std::strlen(prefix), prefix) == 0) {
            const char* p = line.c_str() + std::strlen(prefix);
            char* after = nullptr;
            errno = 0;
            first = std::strtol(p, &after, 10);
            if (after != p && *after == ',') {
                const char* q = after + 1;
                second = std::strtol(q, &after, 10);
                if (after != q && errno == 0) return true;
            }
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::vector<StepResult> checkSection(const std::string& name, const SectionSettings& s, const char* rawDelay)
{
    std::vector<StepResult> out;
    std::string line = "url=" + cleanText(s.url) + " mask=" + cleanText(s.mask) +
                       " delay=" + std::to_string(s.delay) + " phoneNumber=" + cleanText(s.phoneNumber) +
                       " email=" + cleanText(s.email) + " smtp=" + cleanText(maskUrl(s.smtp)) +
                       " username=" + cleanText(s.username) +
                       " password=" + (s.password.empty() ? "" : PASSWORD_MASK);
    out.push_back(step(Verdict::Pass, name, "config", line));
    auto warn = [&](const std::string& why) { out.push_back(step(Verdict::Warn, name, "config", why)); };
    if (*s.url == '\0') warn("url is empty: the watcher has no logger to reach");
    if (*s.mask == '\0') warn("mask is empty: the age command lists the home directory instead of data files");
    if (!s.smtp.empty() && s.email.empty()) warn("email is empty although smtp is set: an alarm e-mail has no recipient");
    if (s.phoneNumber.empty()) warn("phoneNumber is empty: an alarm by SMS has no recipient");
    if (rawDelay != nullptr) {
        const std::string d = rawDelay;
        const bool digits = !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || s.delay <= 0)
            warn("delay '" + cleanText(d, 40) + "' is not a positive number: the watcher uses " +
                 std::to_string(s.delay) + " as the largest age and pauses " +
                 std::to_string(s.delay < 1 ? 1 : s.delay) + " s");
    }
    if (!s.smtp.empty() && !startsWithNoCase(s.smtp, "smtp://") && !startsWithNoCase(s.smtp, "smtps://"))
        warn(s.smtp.find("://") == std::string::npos
                 ? "smtp URL has no smtp:// or smtps:// scheme: smtp:// is assumed"
                 : "smtp URL has neither smtp:// nor smtps://: no alarm e-mail is ever tried");
    return out;
}

std::vector<StepResult> checkLogger(const std::string& name, const SectionSettings& s)
{
    std::vector<StepResult> out;
    const std::string host = cleanText(s.url);
    SshSession session = newWatchSession(s.url);
    if (!session) {
        out.push_back(step(Verdict::Fail, name, "ssh.connect", "no SSH session could be created"));
        return out;
    }
    std::string error;
    const bool verified = connectVerified(session.get(), error);
    if (!verified && !ssh_is_connected(session.get())) {
        out.push_back(step(Verdict::Fail, name, "ssh.connect", "cannot connect to " + host + ": " + error));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.connect", "connected to " + host));

    std::string type;
    const std::string key = cleanText(hostKeyText(session.get(), type));
    if (!verified) {
        std::string reason = error;
        if (!key.empty()) {
            reason += " (" + key + "); when that fingerprint is the logger's, add the key with: ";
            if (ssh_session_is_known_server(session.get()) == SSH_KNOWN_HOSTS_CHANGED)
                reason += "ssh-keygen -R " + host + " && ";
            reason += "ssh-keyscan -t " + cleanText(type) + " " + host + " >> " + knownHostsPath(session.get());
        }
        out.push_back(step(Verdict::Fail, name, "ssh.hostkey", reason));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.hostkey", "known host key (" + key + ")"));

    if (ssh_userauth_publickey_auto(session.get(), nullptr, nullptr) != SSH_AUTH_SUCCESS) {
        std::string why = cleanText(ssh_get_error(session.get()));
        out.push_back(step(Verdict::Fail, name, "ssh.auth",
                           "public-key authentication refused" + (why.empty() ? "" : ": " + why) +
                               " (is this user's public key in the logger's authorized_keys?)"));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.auth", "public-key authentication accepted"));

    const CheckOutcome outcome = runAgeCheck(session.get(), s.mask);
    const std::string command = cleanText(Ssh::ageCommand(s.mask), 200);
    const int maxAge = s.delay < 0 ? 0 : s.delay;
    if (outcome.rc < 0) {
        out.push_back(step(Verdict::Fail, name, "ssh.age", command + " failed: " + outcome.failure));
        out.push_back(step(Verdict::Fail, name, "ssh.verdict", "check failed: " + outcome.failure));
        return out;
    }
    if (outcome.rc == INT_MAX) {
        out.push_back(step(Verdict::Pass, name, "ssh.age", command + " printed nothing"));
        out.push_back(step(Verdict::Fail, name, "ssh.verdict",
                           "no file matches the mask " + cleanText(s.mask) + ": the watcher would alarm"));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.age", command + " gave " + std::to_string(outcome.rc) + " s"));
    if (outcome.rc > maxAge)
        out.push_back(step(Verdict::Fail, name, "ssh.verdict",
                           "stale: " + Ssh::staleText(outcome.rc, maxAge) + ": the watcher would alarm"));
    else
        out.push_back(step(Verdict::Pass, name, "ssh.verdict",
                           "fresh: newest file " + std::to_string(outcome.rc) + " s old, max " +
                               std::to_string(maxAge) + " s"));
    return out;
}

StepResult checkReachability()
{
    if (internetReachable()) return step(Verdict::Pass, "", "internet", "probe site reachable: alarms go by e-mail");
    return step(Verdict::Warn, "", "internet", "probe site unreachable: alarms go by SMS");
}

std::vector<StepResult> checkMailAccount(const std::string& smtp, const std::string& username,
                                         const std::string& password, const std::vector<std::string>& recipients,
                                         bool send)
{
    std::vector<StepResult> out;
    const std::string who = cleanText(username) + " at " + cleanText(maskUrl(smtp)) + ": ";
    std::string detail;
    const int rc = Email::verifyLogin(smtp, username, password, MAIL_CHECK_TIMEOUT_S, detail);
    std::string why = cleanText(detail.empty() ? curl_easy_strerror(static_cast<CURLcode>(rc)) : detail);
    // How far the dialogue got follows from where libcurl stopped.
    int reached = 0;  // 0 connection, 1 TLS, 2 login, 3 all
    switch (rc) {
        case CURLE_OK:
            reached = 3;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            why = "the URL's scheme is neither smtp:// nor smtps://; nothing was tried";
            break;
        case CURLE_USE_SSL_FAILED:
            reached = 1;
            why = "the server offers no TLS (" + why + "); the login is never sent in clear";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            reached = 1;
            break;
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
            reached = 2;
            why = "login refused (" + why + ")";
            break;
        default:
            break;
    }
    if (reached > 0) out.push_back(step(Verdict::Pass, "", "mail.connect", who + "server answers"));
    if (reached > 1) out.push_back(step(Verdict::Pass, "", "mail.tls", who + "TLS with a verified certificate"));
    if (reached == 3) {
        out.push_back(step(Verdict::Pass, "", "mail.login", who + "logged in, nothing sent"));
    } else {
        static const char* const names[] = {"mail.connect", "mail.tls", "mail.login"};
        out.push_back(step(Verdict::Fail, "", names[reached], who + why));
        return out;
    }
    if (!send) return out;
    for (const std::string& to : recipients) {
        Email mail(to, username, "Zirezedo", TEST_SUBJECT,
                   "This is a test of the alarm path by e-mail, sent by loggerwatch-check. No logger is in fault.",
                   "");
        const int sent = mail.send(smtp, username, password);
        if (sent == 0)
            out.push_back(step(Verdict::Pass, "", "mail.send", who + "test message delivered to " + cleanText(to)));
        else
            out.push_back(step(Verdict::Fail, "", "mail.send",
                               who + "test message to " + cleanText(to) + " not delivered: " +
                                   curl_easy_strerror(static_cast<CURLcode>(sent))));
    }
    return out;
}

bool signalWords(const std::string& answer, Verdict& verdict, std::string& words)
{
    long rssi = 0, ber = 0;
    if (!twoNumbers(answer, "+CSQ:", rssi, ber)) return false;
    if (rssi < 0 || (rssi > 31 && rssi != 99)) return false;
    if (rssi == 99) {
        verdict = Verdict::Fail;
        words = "no signal (or not known)";
        return true;
    }
    const char* quality = rssi < 10 ? "marginal" : rssi < 15 ? "fair" : rssi < 20 ? "good" : "excellent";
    verdict = rssi < 10 ? Verdict::Warn : Verdict::Pass;
    words = std::string(quality) + " (" + std::to_string(rssi) + ", about " + std::to_string(-113 + 2 * rssi) + " dBm)";
    return true;
}

bool registrationWords(const std::string& answer, Verdict& verdict, std::string& words)
{
    long mode = 0, stat = 0;
    if (!twoNumbers(answer, "+CREG:", mode, stat)) return false;
    verdict = Verdict::Fail;
    switch (stat) {
        case 0:
            words = "not registered, not searching (no SIM, or no network)";
            break;
        case 1:
            verdict = Verdict::Pass;
            words = "registered, home network";
            break;
        case 2:
            words = "not registered, searching";
            break;
        case 3:
            words = "registration denied";
            break;
        case 5:
            verdict = Verdict::Pass;
            words = "registered, roaming";
            break;
        default:
            words = "registration unknown (" + std::to_string(stat) + ")";
            break;
    }
    return true;
}

std::vector<StepResult> checkModem(const std::vector<std::string>& numbers, bool send, unsigned int lockWaitMs)
{
    std::vector<StepResult> out;
    const std::string port = modem_port();
    bool ok = true;
    {
        Serialib serial;
        switch (open_modem(serial, lockWaitMs)) {
            case PortOpen::OpenFailed:
                out.push_back(step(Verdict::Fail, "", "modem.port",
                                   "cannot open " + port + " (missing, or this user may not use it)"));
                return out;
            case PortOpen::Busy:
                out.push_back(step(Verdict::Fail, "", "modem.port",
                                   "modem busy: another program kept " + port + " for " +
                                       std::to_string(lockWaitMs / 1000) + " s"));
                return out;
            case PortOpen::Ok:
                break;
        }
        std::string answer;
        ReplyState r = modem_command(serial, "AT", answer);
        if (r != ReplyState::Ok) {
            out.push_back(step(Verdict::Fail, "", "modem.at",
                               answer.empty() ? "no answer to AT on " + port + " (modem silent or not connected)"
                                              : "AT answered '" + cleanText(answer, 60) + "'"));
            return out;
        }
        out.push_back(step(Verdict::Pass, "", "modem.at", "the modem on " + port + " answers AT"));
        r = modem_command(serial, "AT+CMGF=1", answer);
        if (r != ReplyState::Ok) {
            out.push_back(step(Verdict::Fail, "", "modem.textmode",
                               "AT+CMGF=1 refused: '" + cleanText(answer, 60) + "'"));
            return out;
        }
        out.push_back(step(Verdict::Pass, "", "modem.textmode", "text mode (AT+CMGF=1) accepted"));

        Verdict v = Verdict::Fail;
        std::string words;
        r = modem_command(serial, "AT+CSQ", answer);
        if (r == ReplyState::Ok && signalWords(answer, v, words))
            out.push_back(step(v, "", "modem.signal", "signal quality " + words));
        else
            out.push_back(step(Verdict::Fail, "", "modem.signal", "AT+CSQ answered '" + cleanText(answer, 60) + "'"));
        ok = ok && v != Verdict::Fail;

        v = Verdict::Fail;
        r = modem_command(serial, "AT+CREG?", answer);
        if (r == ReplyState::Ok && registrationWords(answer, v, words))
            out.push_back(step(v, "", "modem.network", words));
        else
            out.push_back(
                step(Verdict::Fail, "", "modem.network", "AT+CREG? answered '" + cleanText(answer, 60) + "'"));
        ok = ok && v != Verdict::Fail;
    }  // the port and its lock are released here: Sms::send takes them itself

    if (!send) return out;
    if (!ok) {
        out.push_back(step(Verdict::Fail, "", "modem.send", "no test SMS sent: the modem is not ready"));
        return out;
    }
    for (const std::string& number : numbers) {
        Sms sms(number, TEST_SMS);
        if (sms.send())
            out.push_back(step(Verdict::Pass, "", "modem.send", "test SMS accepted for " + cleanText(number)));
        else
            out.push_back(step(Verdict::Fail, "", "modem.send", "test SMS for " + cleanText(number) + " refused"));
    }
    return out;
}

StepResult checkPower()
{
    const std::string command = powerStatusCommand();
    std::string output;
    try {
        output = exec(command.c_str());
    } catch (const std::exception& e) {
        return step(Verdict::Fail, "", "power", command + ": " + cleanText(e.what()));
    }
    const PowerPoll poll = decidePowerPoll(output, false);
    const std::string reading = cleanText(outputLine(output), 40);
    if (!poll.problem.empty()) return step(Verdict::Fail, "", "power", command + ": no reading: " + cleanText(poll.problem));
    if (poll.outageReported)
        return step(Verdict::Warn, "", "power",
                    "reading " + cleanText(output.substr(0, output.find_last_not_of(" \n\r\t") + 1), 20) +
                        ": external supply absent (the daemon would send the outage SMS)");
    return step(Verdict::Pass, "", "power",
                "reading " + cleanText(output.substr(0, output.find_last_not_of(" \n\r\t") + 1), 20) +
                    ": external supply present");
}

std::string textLine(const StepResult& r, bool colour)
{
    static const char* const colours[] = {"\033[32m", "\033[33m", "\033[31m"};
    std::string line;
    if (colour) line += colours[static_cast<int>(r.verdict)];
    line += verdictWord(r.verdict);
    if (colour) line += "\033[0m";
    line += " ";
    if (!r.section.empty()) line += "[" + r.section + "] ";
    line += r.step + ": " + r.reason + "\n";
    return line;
}

std::string jsonLine(const StepResult& r)
{
    return std::string("{\"verdict\":\"") + verdictWord(r.verdict) + "\",\"section\":" +
           (r.section.empty() ? std::string("null") : jsonString(r.section)) + ",\"step\":" + jsonString(r.step) +
           ",\"reason\":" + jsonString(r.reason) + "}\n";
}

namespace {

struct Output {
    std::FILE* out;
    bool json;
    bool colour;
    std::vector<std::string> secrets;
    int counts[3] = {0, 0, 0};

    void print(StepResult r)
    {
        // No password reaches the report, whatever a server or library said.
        for (const std::string& secret : secrets) {
            for (std::size_t at; (at = r.reason.find(secret)) != std::string::npos;)
                r.reason.replace(at, secret.size(), PASSWORD_MASK);
        }
        ++counts[static_cast<int>(r.verdict)];
        const std::string line = json ? jsonLine(r) : textLine(r, colour);
        std::fputs(line.c_str(), out);
        std::fflush(out);
    }
};

int usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: loggerwatch-check [--send] [--json] [CONFIG]\n"
                 "Checks every alarm path of the configured site once (default CONFIG: %s).\n"
                 "  --send  also send one test e-mail to each recipient and one test SMS to each number\n"
                 "  --json  one JSON object per line\n"
                 "Exit status: 0 every step passed (warnings allowed), 1 a step failed, 2 no usable configuration.\n",
                 DEFAULT_CONFIG);
    return 2;
}

struct Account {
    std::string smtp, username, password;
    std::vector<std::string> recipients;
};

}  // namespace

int checkMain(int argc, char** argv)
{
    bool send = false, json = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--send")
            send = true;
        else if (a == "--json")
            json = true;
        else if (a == "--help" || a == "-h")
        {
            usage(stdout);
            return 0;
        }
        else if (!a.empty() && a[0] == '-')
            return usage(stderr);
        else if (path == nullptr)
            path = argv[i];
        else
            return usage(stderr);
    }
    if (path == nullptr) path = DEFAULT_CONFIG;

    // The daemon's pieces print their progress on standard output: it goes to
    // standard error here, so that standard output holds the report alone.
    const int reportFd = dup(1);
    if (reportFd < 0 || dup2(2, 1) < 0) {
        std::perror("loggerwatch-check: standard output");
        return 2;
    }
    std::FILE* report = fdopen(reportFd, "w");
    if (report == nullptr) return 2;
    Output out{report, json, !json && isatty(reportFd) && std::getenv("NO_COLOR") == nullptr, {}};
    const auto started = std::chrono::steady_clock::now();

    if (access(path, R_OK) != 0) {
        out.print(step(Verdict::Fail, "", "config", std::string("cannot read ") + path + ": " + std::strerror(errno)));
        return 2;
    }
    dictionary* ini = iniparser_load(path);
    if (ini == nullptr) {
        out.print(step(Verdict::Fail, "", "config", std::string("cannot parse ") + path));
        return 2;
    }
    std::unique_ptr<dictionary, void (*)(dictionary*)> owner(ini, iniparser_freedict);
    const int sections = iniparser_getnsec(ini);
    if (sections <= 0) {
        out.print(step(Verdict::Fail, "", "config", std::string("no section in ") + path));
        return 2;
    }

    std::vector<std::string> names;
    std::vector<SectionSettings> settings;
    for (int i = 0; i < sections; ++i) {
        names.push_back(cleanText(iniparser_getsecname(ini, i)));
        settings.push_back(readSection(ini, i));
        if (!settings.back().password.empty()) out.secrets.push_back(settings.back().password);
    }
    out.print(step(Verdict::Pass, "", "config", std::string(path) + ": " + std::to_string(sections) + " section(s)"));
    for (int i = 0; i < sections; ++i) {
        const std::string key = std::string(iniparser_getsecname(ini, i)) + ":delay";
        for (const StepResult& r : checkSection(names[i], settings[i], iniparser_getstring(ini, key.c_str(), nullptr)))
            out.print(r);
    }

    if (ssh_init() != SSH_OK || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        out.print(step(Verdict::Fail, "", "init", "libssh or libcurl could not be initialised"));
        return 1;
    }

    // Shared parts once: an account per (server, login, password), each
    // recipient and number once.
    std::vector<Account> accounts;
    std::set<std::string> seenRecipients, seenNumbers;
    std::vector<std::string> numbers;
    for (const SectionSettings& s : settings) {
        if (!s.phoneNumber.empty() && seenNumbers.insert(s.phoneNumber).second) numbers.push_back(s.phoneNumber);
        if (s.smtp.empty()) continue;
        Account* account = nullptr;
        for (Account& a : accounts)
            if (a.smtp == s.smtp && a.username == s.username && a.password == s.password) account = &a;
        if (account == nullptr) {
            accounts.push_back({s.smtp, s.username, s.password, {}});
            account = &accounts.back();
        }
        if (!s.email.empty() && seenRecipients.insert(s.email).second) account->recipients.push_back(s.email);
    }

    // Every part in a thread of its own, each filling its own slot: the site
    // takes as long as its slowest part.
    std::vector<std::vector<StepResult>> loggerResults(sections), mailResults(accounts.size());
    std::vector<StepResult> modemResults;
    StepResult reach{Verdict::Fail, "", "internet", ""}, power{Verdict::Fail, "", "power", ""};
    std::vector<std::thread> threads;
    for (int i = 0; i < sections; ++i)
        threads.emplace_back([&, i] { loggerResults[i] = checkLogger(names[i], settings[i]); });
    threads.emplace_back([&] { reach = checkReachability(); });
    for (std::size_t i = 0; i < accounts.size(); ++i)
        threads.emplace_back([&, i] {
            const Account& a = accounts[i];
            mailResults[i] = checkMailAccount(a.smtp, a.username, a.password, a.recipients, send);
        });
    threads.emplace_back([&] { modemResults = checkModem(numbers, send, MODEM_LOCK_WAIT_MS); });
    threads.emplace_back([&] { power = checkPower(); });
    for (std::thread& t : threads) t.join();

    for (const auto& results : loggerResults)
        for (const StepResult& r : results) out.print(r);
    out.print(reach);
    if (accounts.empty()) out.print(step(Verdict::Warn, "", "mail", "no section names an SMTP server"));
    for (const auto& results : mailResults)
        for (const StepResult& r : results) out.print(r);
    if (numbers.empty()) out.print(step(Verdict::Warn, "", "modem", "no section names a phone number"));
    for (const StepResult& r : modemResults) out.print(r);
    out.print(power);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int failed = out.counts[static_cast<int>(Verdict::Fail)];
    char summary[160];
    std::snprintf(summary, sizeof summary, "%d passed, %d warning(s), %d failed in %.1f s",
                  out.counts[0], out.counts[1], failed, seconds);
    out.print(step(failed ? Verdict::Fail : Verdict::Pass, "", "summary", summary));
    std::fclose(report);
    return failed ? 1 : 0;
}
