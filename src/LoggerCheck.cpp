#include "LoggerCheck.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <iniparser/iniparser.h>

#include "ConfigText.h"
#include "EmailHandler.h"
#include "HostGate.h"
#include "Limits.h"
#include "Notify.h"
#include "PathCheck.h"
#include "Probe.h"
#include "Serialib.h"
#include "ServiceRun.h"
#include "Settings.h"
#include "Silence.h"
#include "Site.h"
#include "SmsHandler.h"
#include "State.h"
#include "Status.h"
#include "Probe.h"
#include "SshHandler.h"
#include "Text.h"
#include "VoltageChecker.h"

namespace {

const char* const DEFAULT_CONFIG = "/etc/loggerwatch/loggerwatch.ini";
// Far above the check's own bounds (its slowest part: the modem's lock wait
// and dialogue).
constexpr int AS_SERVICE_WAIT_S = 600;
// systemctl answers from memory; only a wedged systemd takes this long.
constexpr int AS_SERVICE_ASK_S = 30;
// Long enough for a daemon's SMS dialogue with its confirmation to end.
constexpr unsigned int MODEM_LOCK_WAIT_MS = 30000;
const char* const TEST_SUBJECT = "loggerwatch-check: test message, no alarm";
const char* const TEST_SMS = "loggerwatch-check: test SMS, no alarm";

struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

StepResult step(Verdict v, const std::string& section, const char* name, const std::string& reason)
{
    return {v, section, name, reason};
}

// "ssh-ed25519 SHA256:..." for the server's key; empty when libssh cannot tell.
std::string hostKeyText(ssh_session session)
{
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) return "";
    std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
    const char* typeName = ssh_key_type_to_char(ssh_key_type(key.get()));
    const std::string type = typeName ? typeName : "unknown";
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

// The entry libssh would add to the known hosts for the key the session saw
// ("host" or "[host]:port", key type, base64 key); empty when it cannot tell.
std::string knownHostsEntry(ssh_session session)
{
    char* entry = nullptr;
    if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK || entry == nullptr) return "";
    std::string line = entry;
    ssh_string_free_char(entry);
    line.erase(line.find_last_not_of("\r\n") + 1);
    return cleanText(line, 4096);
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

std::vector<StepResult> checkSection(const std::string& name, const SectionSettings& s, const char* rawDelay,
                                     const std::string& rawMask)
{
    std::vector<StepResult> out;
    out.push_back(step(Verdict::Pass, name, "config", settingsLine(s)));
    auto warn = [&](const std::string& why) { out.push_back(step(Verdict::Warn, name, "config", why)); };
    if (*s.url == '\0')
        out.push_back(step(Verdict::Fail, name, "config",
                           "url is empty: every section is a logger, and this one names none to watch (the daemon "
                           "tries it every 5 s and alarms it as unreachable); settings for the whole site go in [" +
                               std::string(SITE_SECTION) +
                               "], and each logger's section holds its own smtp, username and password"));
    if (*s.mask == '\0') warn("mask is empty: the age command lists the home directory instead of data files");
    const std::string mask = s.mask;
    const std::string::size_type brace = mask.find('{');
    if (brace != std::string::npos && mask.find(',', brace) != std::string::npos)
        warn("mask " + cleanText(mask) + " holds braces: only a logger whose sh is bash expands them; busybox "
             "and dash loggers look for a file of that very name (no file matches)");
    if (rawMask.find_first_of("\"'") != std::string::npos)
        warn("mask is written with quotes (" + cleanText(rawMask) + "): the INI reader takes them away and keeps only "
             "the quoted part, so the logger gets " + cleanText(mask) + "; write it without quotes, a space as \\ ");
    if (!s.smtp.empty() && s.email.empty()) warn("email is empty although smtp is set: no alarm e-mail is sent, alarms go by SMS");
    if (s.phoneNumber.empty()) warn("phoneNumber is empty: an alarm by SMS has no recipient");
    std::string usable;
    if (*s.url != '\0' && s.email.empty() && !parse_phone_number(s.phoneNumber, usable))
        out.push_back(step(Verdict::Fail, name, "config",
                           "neither email nor a phoneNumber: no alarm of this section reaches anybody (the daemon "
                           "only says so in its log); give it an address or a number"));
    if (rawDelay != nullptr) {
        const std::string d = rawDelay;
        const bool digits = !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || s.delay <= 0)
            warn("delay '" + cleanText(d, 40) + "' is not a positive number: the watcher uses " +
                 std::to_string(s.delay) + " as the largest age and pauses " +
                 std::to_string(s.delay < 1 ? 1 : s.delay) + " s");
    }
    if (!s.smtp.empty()) {
        const SmtpUrl url = inspectSmtpUrl(s.smtp);
        if (url.usable == CURLE_UNSUPPORTED_PROTOCOL)
            warn("smtp URL has neither smtp:// nor smtps://: no alarm e-mail is ever tried");
        else if (url.usable != CURLE_OK)
            warn("smtp URL cannot be parsed (" + cleanText(url.problem) + "): no alarm e-mail is ever tried");
        else if (!url.schemeGiven)
            warn("smtp URL has no smtp:// or smtps:// scheme: smtp:// is assumed");
        // What the daemon sends to is the URL without its login.
        const std::string server = url.usable == CURLE_OK ? ", as smtp = " + cleanText(url.url) : "";
        if (url.credentials)
            out.push_back(step(Verdict::Fail, name, "config",
                               "smtp URL holds a login before its @, which the daemon takes out and never uses (it "
                               "logs in with username= and password= alone): put it in username/password and write "
                               "the URL without it" + server));
        else if (url.options)
            warn("smtp URL holds login options before its @, which the daemon takes out (libcurl never sees them "
                 "and picks the login method itself): write the URL without them" + server);
    }
    std::string number;
    if (!s.phoneNumber.empty() && !parse_phone_number(s.phoneNumber, number))
        out.push_back(step(Verdict::Fail, name, "config",
                           "phoneNumber '" + cleanText(s.phoneNumber, 40) +
                               "' is not a phone number (+ and digits): the daemon sends no SMS for this section"));
    return out;
}

std::vector<StepResult> checkWritten(const std::string& section, const std::vector<KeyLine>& lines)
{
    std::vector<StepResult> out;
    const bool site = isSiteSection(section.c_str());
    const char* stepName = site ? "site" : "config";
    std::vector<std::string> known, listed;
    for (const SectionKey& k : sectionKeys()) {
        known.push_back(k.name);
        if (!k.lineWhenSet) listed.push_back(k.name);
    }
    auto inSection = [&](const std::string& key) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const KeyLine& l) { return l.section == section && l.key == key; });
    };
    for (const KeyLine& l : lines) {
        if (l.section != section) continue;
        const auto isKnown = [&](const std::string& k) { return lowered(k) == l.key; };
        // The site's keys are checkSite's, from the dictionary.
        if (!site && std::none_of(known.begin(), known.end(), isKnown)) {
            const std::string near = nearestName(l.key, known);
            std::string why = "unknown key '" + cleanText(l.key, 40) + "'";
            if (near.empty()) {
                why += ": it is ignored (the keys of a logger's section:";
                for (std::size_t n = 0; n < listed.size(); ++n) why += (n == 0 ? " " : ", ") + listed[n];
                why += ")";
            } else {
                why += " (did you mean '" + near + "'?): it is ignored";
                const SectionKey* k = sectionKey(near);
                if (!inSection(lowered(near)))
                    why += std::string(", so ") + near +
                           (*k->byDefault == '\0' ? " stays empty" : std::string(" keeps its default ") + k->byDefault);
            }
            out.push_back(step(Verdict::Warn, section, stepName, why));
        }
        // A sign that runs into the value is no comment the writer meant;
        // on a password any cut is worth a word (the login would fail).
        const std::string::size_type cut = commentStart(l.written);
        if (cut == std::string::npos) continue;
        const bool password = l.key == "password";
        if (!password && (cut == 0 || l.written[cut - 1] == ' ' || l.written[cut - 1] == '\t')) continue;
        const std::string sign(1, l.written[cut]);
        std::string why = l.key + " is cut at '" + sign + "' (line " + std::to_string(l.line) +
                          "): the INI reader takes '" + sign + "' for the start of a comment, so the daemon gets ";
        if (password)
            why += "only what stands before it; write the password in quotes: password = \"...\"";
        else
            why += "'" + cleanText(l.written.substr(0, l.written.find_last_not_of(" \t", cut - 1) + 1), 60) +
                   "'; write the value in quotes: " + l.key + " = \"" + cleanText(l.written, 60) + "\"";
        out.push_back(step(Verdict::Warn, section, stepName, why));
    }
    return out;
}

std::string colonSectionWords(const std::vector<std::string>& names)
{
    if (names.empty()) return "";
    std::string list, example;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + ("[" + cleanText(names[i], 40) + "]");
    }
    example = cleanText(names[0], 40);
    std::replace(example.begin(), example.end(), ':', '-');
    const bool one = names.size() == 1;
    return list + (one ? " is no section" : " are no sections") +
           ": the INI reader ignores a section name with ':' (no watcher, its keys never read); rename " +
           (one ? "it" : "them") + ", e.g. [" + example + "]";
}

std::vector<StepResult> checkLogger(const std::string& name, const SectionSettings& s, bool keyUsable)
{
    std::vector<StepResult> out;
    const std::string host = cleanText(s.url);
    SshSession session = newWatchSession(s.url);
    if (!session) {
        out.push_back(step(Verdict::Fail, name, "ssh.connect", "no SSH session could be created"));
        return out;
    }
    std::string error;
    // As the watchers: a few handshakes at a time to one host, up to the login.
    auto gate = std::make_unique<HostGate>(s.url);
    if (!connectHandshake(session.get(), error)) {
        out.push_back(step(Verdict::Fail, name, "ssh.connect", "cannot connect to " + host + ": " + error));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.connect", "connected to " + host + ", SSH handshake done"));

    const std::string key = cleanText(hostKeyText(session.get()));
    if (!hostKeyKnown(session.get(), error)) {
        // The very key compared above, never one fetched again: a relay
        // could show another to a second connection.
        std::string reason = error;
        if (!key.empty()) reason += " (" + key + ")";
        const std::string entry = knownHostsEntry(session.get());
        if (!entry.empty()) {
            const std::string file = knownHostsPath(session.get());
            reason += "; when that fingerprint is the logger's, ";
            if (ssh_session_is_known_server(session.get()) == SSH_KNOWN_HOSTS_CHANGED)
                reason += "remove the old key with: ssh-keygen -f " + shellQuote(file) + " -R " +
                          shellQuote(entry.substr(0, entry.find(' '))) + ", then ";
            reason += "append this line to " + file + ": " + entry;
        }
        out.push_back(step(Verdict::Fail, name, "ssh.hostkey", reason));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.hostkey", "known host key (" + key + ")"));

    std::string why;
    if (!Ssh::authenticate(session.get(), why)) {
        out.push_back(step(Verdict::Fail, name, "ssh.auth",
                           "public-key authentication refused: " + why +
                               (keyUsable ? " (is this user's public key in the logger's authorized_keys?)"
                                          : " (this user has no usable private key: see ssh.key)")));
        return out;
    }
    out.push_back(step(Verdict::Pass, name, "ssh.auth", "public-key authentication accepted"));
    gate.reset();

    // What the mask matches there, as the logger's own sh expands it.
    const RemoteReply listing = runRemote(session.get(), Ssh::listingCommand(s.mask));
    const std::string mask = cleanText(s.mask);
    if (listing.started && listing.end == ReplyEnd::Ended) {
        const std::string::size_type eol = listing.output.find('\n');
        const int count = Ssh::parseAge(listing.output.data(), listing.output.size());
        std::string newest = eol == std::string::npos ? "" : listing.output.substr(eol + 1);
        newest.erase(newest.find_last_not_of("\r\n") + 1);
        if (count > 0)
            out.push_back(step(Verdict::Pass, name, "ssh.mask",
                               "the mask " + mask + " matches " + std::to_string(count) + " file(s) on the logger, the newest " +
                                   cleanText(newest)));
        else
            out.push_back(step(Verdict::Warn, name, "ssh.mask", "the mask " + mask + " matches no file on the logger"));
    } else {
        out.push_back(step(Verdict::Warn, name, "ssh.mask",
                           "the files the mask " + mask + " matches could not be listed: " +
                               (listing.started ? judgeReply(listing.end, listing.output).failure : listing.failure)));
    }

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

std::vector<StepResult> checkKeys(const std::string& sshDir, bool& usable)
{
    std::vector<StepResult> out;
    usable = false;
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        const std::string path = sshDir + "/" + name;
        const std::string shown = cleanText(path, 200);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            out.push_back(step(Verdict::Fail, "", "ssh.key",
                               "private key " + shown + " cannot be read: " + std::strerror(errno)));
            continue;
        }
        close(fd);
        ssh_key raw = nullptr;
        if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK || raw == nullptr) {
            out.push_back(step(Verdict::Fail, "", "ssh.key",
                               "private key " + shown +
                                   " cannot be parsed: it is no private key libssh reads, or it needs a "
                                   "passphrase, which the daemon cannot give"));
            continue;
        }
        std::unique_ptr<ssh_key_struct, KeyDeleter> key(raw);
        const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
        usable = true;
        out.push_back(step(Verdict::Pass, "", "ssh.key",
                           "private key " + shown + " (" + cleanText(type ? type : "unknown") + ")"));
    }
    if (out.empty())
        out.push_back(step(Verdict::Fail, "", "ssh.key",
                           "no private key in " + cleanText(sshDir, 200) +
                               " (id_ed25519, id_ecdsa or id_rsa): no logger can be logged into"));
    return out;
}

std::string serviceUser(const std::vector<std::string>& unitTexts)
{
    if (unitTexts.empty()) return "loggerwatch";
    std::string user = "root";
    for (const std::string& text : unitTexts) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            line.erase(0, line.find_first_not_of(" \t"));
            if (line.compare(0, 5, "User=") != 0) continue;
            std::string value = line.substr(5);
            value.erase(value.find_last_not_of(" \t\r") + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            user = value.empty() ? "root" : value;
        }
    }
    return user;
}

StepResult checkUser(const std::string& serviceUser, const std::string& foundIn, const std::string& user,
                     const std::string& sshDir)
{
    const std::string dir = cleanText(sshDir, 200);
    if (user == serviceUser)
        return step(Verdict::Pass, "", "user",
                    "runs as " + cleanText(user) + ", the service's user (" + foundIn + "): its keys and known hosts in " +
                        dir);
    return step(Verdict::Warn, "", "user",
                "runs as " + cleanText(user) + ", not as " + cleanText(serviceUser) + ", the service's user (" +
                    foundIn + "): the SSH steps use " + cleanText(user) + "'s keys (" + dir +
                    "/id_ed25519, id_ecdsa, id_rsa) and known hosts (" + dir +
                    "/known_hosts), not the service's; run it as: sudo -u " + shellQuote(serviceUser) +
                    " loggerwatch-check");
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
    const std::string who = cleanText(username) + " at " + cleanText(shownSmtpUrl(smtp)) + ": ";
    std::string detail;
    const int rc = Email::verifyLogin(smtp, username, password, MAIL_SERVER_S, detail);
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
                               who + "test message to " + cleanText(to) + " not delivered: " + mail.failure()));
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

        modem_command(serial, "AT+CPIN?", answer);
        const std::string sim = simProblem(answer);
        out.push_back(step(sim.empty() ? Verdict::Pass : Verdict::Fail, "", "modem.sim", sim.empty() ? "SIM ready" : sim));
        ok = ok && sim.empty();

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
    int counts[3] = {0, 0, 0};

    // Passwords never enter a reason: configuration values are shown masked
    // where they are printed.
    void print(const StepResult& r)
    {
        ++counts[static_cast<int>(r.verdict)];
        const std::string line = json ? jsonLine(r) : textLine(r, colour);
        std::fputs(line.c_str(), out);
        std::fflush(out);
    }
};

int usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: loggerwatch-check [--send] [--json] [--verbose] [CONFIG]\n"
                 "       loggerwatch-check --as-service [--send] [--json] [--verbose] [CONFIG]\n"
                 "       loggerwatch-check --silence SECTION DURATION [CONFIG]\n"
                 "       loggerwatch-check --unsilence SECTION [CONFIG]\n"
                 "Checks every alarm path of the configured site once (default CONFIG: %s).\n"
                 "  --send  also send one test e-mail to each recipient and one test SMS to each number\n"
                 "  --json  one JSON object per line\n"
                 "  --verbose  the daemon's own lines (SMTP trace, modem dialogue) on standard error\n"
                 "  --silence SECTION DURATION  no alarm for SECTION for DURATION (45, 90m, 2h, 1d); the\n"
                 "          power watch and the site's messages are SECTION loggerwatch\n"
                 "  --unsilence SECTION  lifts the silence early\n"
                 "  --status  prints the daemon's status file; exit 3 not running or stale, 4 a thread stalled\n"
                 "  --as-service  runs as a transient service with the user and sandbox of\n"
                 "          loggerwatch.service (systemd-run; as root)\n"
                 "  --configured  exit status 1, with what to do, while CONFIG names no logger\n"
                 "Exit status: 0 every step passed (warnings allowed), 1 a step failed, 2 no usable configuration.\n",
                 DEFAULT_CONFIG);
    return 2;
}

// Gives standard error its saved descriptor back when the check ends, also
// through an exception, so the entry point's last word is seen.
class ErrorRestore {
public:
    explicit ErrorRestore(int saved) : fd(saved) {}
    ~ErrorRestore()
    {
        if (fd < 0) return;
        std::fflush(stderr);
        dup2(fd, 2);
        close(fd);
    }
    ErrorRestore(const ErrorRestore&) = delete;
    ErrorRestore& operator=(const ErrorRestore&) = delete;
    bool saved() const { return fd >= 0; }

private:
    int fd;
};

struct Account {
    std::string smtp, username, password;
    std::vector<std::string> recipients;
    bool passwordCut = false;  // in the file, at a ';' or '#': a refused login is likely that
};

const char* const UNIT = "loggerwatch.service";
// systemd's unit directories, the one that wins first.
const char* const UNIT_DIRS[] = {"/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system",
                                 "/usr/lib/systemd/system"};

bool readWhole(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// The texts of the service's unit and its drop-ins as systemd reads them
// (a drop-in's name in an earlier directory hides it in a later one, and
// they apply in the order of their names); foundIn says where from.
std::vector<std::string> serviceUnitTexts(std::string& foundIn)
{
    std::vector<std::string> texts;
    std::string text;
    for (const char* dir : UNIT_DIRS) {
        const std::string path = std::string(dir) + "/" + UNIT;
        if (!readWhole(path, text)) continue;
        texts.push_back(text);
        foundIn = "from " + path;
        break;
    }
    if (texts.empty()) {
        foundIn = std::string("no ") + UNIT + " found: the package's user";
        return texts;
    }
    std::map<std::string, std::string> dropIns;
    for (const char* dir : UNIT_DIRS) {
        const std::string d = std::string(dir) + "/" + UNIT + ".d";
        std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(d.c_str()), closedir);
        if (!listing) continue;
        for (struct dirent* e = readdir(listing.get()); e != nullptr; e = readdir(listing.get())) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) dropIns.emplace(name, d + "/" + name);
        }
    }
    for (const auto& dropIn : dropIns)
        if (readWhole(dropIn.second, text)) texts.push_back(text);
    if (!dropIns.empty()) foundIn += " and its drop-ins";
    return texts;
}

// Runs every job: in threads while the system lets them start, in this
// thread for the rest, so a site larger than that is still checked whole.
// Returns why a thread could not be started (empty when all could).
std::string runJobs(const std::vector<std::function<void()>>& jobs)
{
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < jobs.size();) jobs[i]();
    };
    std::string refused;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t + 1 < jobs.size(); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::exception& e) {
            refused = std::to_string(threads.size() + 1) + " of " + std::to_string(jobs.size()) +
                      " threads ran (" + cleanText(e.what()) + ")";
            break;
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    return refused;
}

// A job that cannot throw out of its thread: a failure becomes its step.
std::function<void()> guarded(std::vector<StepResult>& slot, const std::string& section, const char* stepName,
                              std::function<std::vector<StepResult>()> job)
{
    return [&slot, section, stepName, job] {
        try {
            slot = job();
        } catch (const std::exception& e) {
            slot = {step(Verdict::Fail, section, stepName, std::string("the check itself failed: ") + cleanText(e.what()))};
        }
    };
}

// The unit's start condition: 1, with what to do, while the configuration
// names no logger (as shipped, or missing), so that systemd skips the start
// instead of restarting a daemon that has nothing to watch; 0 otherwise (a
// file the daemon cannot load is reported by the daemon itself).
int configuredStatus(const char* path)
{
    bool none = access(path, F_OK) != 0;
    if (!none) {
        std::unique_ptr<dictionary, void (*)(dictionary*)> ini(iniparser_load(path), iniparser_freedict);
        if (!ini) return 0;
        none = true;
        for (int i = 0; i < iniparser_getnsec(ini.get()); ++i)
            none = none && isSiteSection(iniparser_getsecname(ini.get(), i));
    }
    if (!none) return 0;
    std::printf("loggerwatch: %s %s, so the service does not start. Write a section for each logger (the commented "
                "example in the file shows every key), check them with: sudo loggerwatch-check --as-service; then "
                "start it with: sudo systemctl enable --now loggerwatch\n",
                path, access(path, F_OK) != 0 ? "is missing" : "names no logger yet");
    std::fflush(stdout);
    return 1;
}

// Why the unit gives no sandbox to check in, and what to do.
std::string unloadedReason(const std::string& loadState)
{
    const std::string unit = UNIT;
    if (loadState == "masked")
        return unit + " is masked, so it never starts and gives no sandbox to check in: unmask it (sudo systemctl "
                      "unmask " + unit + "), then run the check again";
    if (loadState == "not-found")
        return unit + " is not installed (systemd has no such unit), so there is no sandbox to check in: install "
                      "the loggerwatch package (or put the unit back and run sudo systemctl daemon-reload), then run "
                      "the check again";
    return unit + " is not loaded (LoadState " + cleanText(loadState.empty() ? "unknown" : loadState, 40) +
           "), so there is no sandbox to check in: see sudo systemctl status " + unit +
           ", mend the unit, run sudo systemctl daemon-reload, then the check again";
}

// The check again as a transient service with the unit's effective user and
// sandbox, as systemd has them; its exit status.
int runAsService(int argc, char** argv)
{
    bool json = false;
    for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
    ServiceRun::Unit unit;
    std::string why;
    if (!ServiceRun::effectiveUnit(UNIT, AS_SERVICE_ASK_S, unit, why)) {
        std::fprintf(stderr, "loggerwatch-check: --as-service: %s\n", why.c_str());
        return 2;
    }
    // Never on as root without the sandbox: an unloaded unit shows none.
    if (unit.loadState != "loaded") {
        Output out{stdout, json, !json && isatty(1) && std::getenv("NO_COLOR") == nullptr, {}};
        out.print(step(Verdict::Fail, "", "service", unloadedReason(unit.loadState)));
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "loggerwatch-check: --as-service starts a transient service: run it as root "
                             "(sudo loggerwatch-check --as-service)\n");
        return 2;
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("loggerwatch-check: --as-service: /proc/self/exe");
        return 2;
    }
    self[n] = '\0';
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) != "--as-service") args.push_back(argv[i]);
    std::fflush(nullptr);
    return ServiceRun::run(unit.properties, self, args, AS_SERVICE_WAIT_S);
}

}  // namespace

std::vector<StepResult> checkSite(const dictionary* ini, const SiteSettings& site,
                                  const std::vector<std::string>& problems)
{
    std::vector<StepResult> out;
    bool present = false;
    for (int i = 0; i < iniparser_getnsec(ini); ++i) present = present || isSiteSection(iniparser_getsecname(ini, i));
    if (!present) return out;
    for (const std::string& p : problems) out.push_back(step(Verdict::Fail, SITE_SECTION, "site", p));
    std::vector<std::string> siteNames;
    for (const SiteKey& k : siteKeys()) siteNames.push_back(k.name);
    for (const std::string& key : unknownSiteKeys(ini)) {
        const std::string near = nearestName(key, siteNames);
        out.push_back(step(Verdict::Warn, SITE_SECTION, "site",
                           "no such key: '" + cleanText(key, 40) + "' is ignored " +
                               (near.empty() ? std::string("(a logger needs a section of its own)")
                                             : "(did you mean '" + near + "'?)")));
    }
    if (!site.emails.empty() && site.account.smtp.empty())
        out.push_back(step(Verdict::Warn, SITE_SECTION, "site",
                           "email is set but smtp is not: the first section's account sends to these addresses"));
    std::string line = std::string("recoveryMessages ") + (site.recoveryMessages ? "yes" : "no") +
                       ", powerInterval " + std::to_string(site.powerInterval) + " s, pathCheckInterval " +
                       (site.pathCheckInterval > 0 ? std::to_string(site.pathCheckInterval) + " s" : "off") +
                       ", heartbeat " +
                       (site.heartbeatUrl.empty() ? std::string("off")
                                                  : shownHeartbeatUrl(site.heartbeatUrl) + " every " +
                                                        std::to_string(site.heartbeatInterval) + " s");
    if (problems.empty()) out.push_back(step(Verdict::Pass, SITE_SECTION, "site", line));
    return out;
}

namespace {

// --silence and --unsilence as root: the state directory is the daemon's
// account's, which may have planted links in it, so the file is written as
// that account and nothing it could not write itself is touched. Empty when
// the check may go on, otherwise why not and the command to use instead.
std::string becomeStateOwner(const std::string& dir, int argc, char** argv)
{
    if (geteuid() != 0 || dir.empty()) return "";
    std::string command = "loggerwatch-check";
    for (int i = 1; i < argc; ++i) command += " " + shellQuote(argv[i]);
    std::string owner = "loggerwatch";
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool seen = fd >= 0 && fstat(fd, &st) == 0;
    std::string why = seen ? "" : "cannot open the state directory " + dir + " (" + std::strerror(errno) + ")";
    if (fd >= 0) close(fd);
    struct stat link;
    if (!seen && lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        why = "the state directory " + dir + " is a symbolic link";
    if (seen) {
        const struct passwd* pw = getpwuid(st.st_uid);
        if (pw != nullptr) owner = pw->pw_name;
        // Root's own directory that no one else may write: nothing can be planted.
        if (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
        if (st.st_uid == 0)
            why = "the state directory " + dir + " may be written by others than root";
        else if (setgroups(0, nullptr) != 0 || setgid(st.st_gid) != 0 || setuid(st.st_uid) != 0)
            why = "cannot take on the state directory's owner " + owner + " (" + std::strerror(errno) + ")";
        else
            return "";
    }
    return why + ": run it as the daemon's user: sudo -u " + owner + " " + command;
}

}  // namespace

int checkMain(int argc, char** argv)
{
    bool send = false, json = false, verbose = false;
    const char* path = nullptr;
    std::string silenceSection;
    bool status = false, asService = false, configured = false;
    long silenceFor = -1;  // seconds; 0 lifts it
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--silence" && i + 2 < argc) {
            silenceSection = argv[++i];
            const std::string duration = argv[++i];
            silenceFor = Silence::parseDuration(duration);
            if (silenceFor == Silence::TOO_LONG) {
                // Refused before anything is read or written: the silences in force stay as they were.
                std::fprintf(stderr, "loggerwatch-check: %s is too long: a silence lasts at most a week (7d, %ld s)\n",
                             cleanText(duration, 40).c_str(), Silence::MAX_SECONDS);
                return 2;
            }
            if (silenceFor <= 0) return usage(stderr);
        } else if (a == "--unsilence" && i + 1 < argc) {
            silenceSection = argv[++i];
            silenceFor = 0;
        } else if (a == "--status") {
            status = true;
        } else if (a == "--as-service") {
            asService = true;
        } else if (a == "--configured") {
            configured = true;
        } else if (a == "--send")
            send = true;
        else if (a == "--json")
            json = true;
        else if (a == "--verbose")
            verbose = true;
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
    if (configured) return configuredStatus(path);
    if (asService) return runAsService(argc, argv);
    // The daemon under systemd has no agent: a key only the caller's agent
    // holds must not pass the login.
    unsetenv("SSH_AUTH_SOCK");

    // The daemon's pieces print their progress on standard output and error
    // (libcurl's SMTP trace, the modem dialogue's lines): standard output
    // holds the report alone, and those lines reach standard error only with
    // --verbose. Standard error is itself again when the check ends.
    const int reportFd = dup(1);
    ErrorRestore restore(dup(2));
    const int quiet = verbose ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool redirected = verbose ? dup2(2, 1) >= 0 : quiet >= 0 && dup2(quiet, 1) >= 0 && dup2(quiet, 2) >= 0;
    if (quiet >= 0) close(quiet);
    if (reportFd < 0 || !restore.saved() || !redirected) {
        std::perror("loggerwatch-check: standard output");
        if (reportFd >= 0) close(reportFd);
        return 2;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> report(fdopen(reportFd, "w"), std::fclose);
    if (!report) {
        close(reportFd);
        return 2;
    }
    Output out{report.get(), json, !json && isatty(reportFd) && std::getenv("NO_COLOR") == nullptr, {}};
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
    // Headers the reader took for no section, from the file's text.
    const std::string colons = colonSectionWords(colonSections(path));
    if (sections <= 0) {
        out.print(step(Verdict::Fail, "", "config", std::string("no section in ") + path + (colons.empty() ? "" : ": " + colons)));
        return 2;
    }

    // [loggerwatch] holds the site's settings: no logger, checked on its own.
    std::vector<int> loggerIndex;
    for (int i = 0; i < sections; ++i)
        if (!isSiteSection(iniparser_getsecname(ini, i))) loggerIndex.push_back(i);
    const int loggers = static_cast<int>(loggerIndex.size());
    if (loggers == 0) {
        out.print(step(Verdict::Fail, "", "config",
                       std::string("no logger section in ") + path + (colons.empty() ? "" : ": " + colons)));
        return 2;
    }
    std::vector<std::string> names;
    std::vector<SectionSettings> settings;
    for (int i : loggerIndex) {
        names.push_back(cleanText(iniparser_getsecname(ini, i)));
        settings.push_back(readSection(ini, i));
    }
    out.print(step(Verdict::Pass, "", "config", std::string(path) + ": " + std::to_string(loggers) + " section(s)"));
    if (!colons.empty()) out.print(step(Verdict::Warn, "", "config", colons));
    std::vector<std::string> siteProblems;
    const SiteSettings site = readSiteSettings(ini, siteProblems);
    const long now = static_cast<long>(std::time(nullptr));
    if (status) {
        // The daemon's own view, as it last wrote it.
        std::string text;
        const State::ReadResult got =
            site.statusFile.empty() ? State::ReadResult{State::ReadResult::Missing, ""} : State::readFile(site.statusFile, text);
        if (got.kind == State::ReadResult::Refused) {
            out.print(step(Verdict::Fail, "", "status", site.statusFile + " " + got.why + ": not shown"));
            return 1;
        }
        if (site.statusFile.empty() || got.kind != State::ReadResult::Done) {
            out.print(step(Verdict::Fail, "", "status",
                           site.statusFile.empty() ? std::string("statusFile is empty: no status is written")
                                                   : "cannot read " + site.statusFile + " (is the daemon running?)"));
            return 1;
        }
        const Status::Judged judged = Status::judge(text, now, Status::processRuns);
        for (const std::string& line : judged.lines) std::fprintf(report.get(), "%s\n", line.c_str());
        return judged.exitStatus;
    }
    if (!silenceSection.empty()) {
        // A silence for a site visit: recorded for the daemon, nothing else checked.
        std::string wanted = silenceSection;  // section names are lower case in the dictionary
        for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool known = isSiteSection(wanted.c_str());
        for (int i : loggerIndex) known = known || wanted == iniparser_getsecname(ini, i);
        if (!known) {
            out.print(step(Verdict::Fail, "", "silence", "no section [" + cleanText(wanted, 40) + "] in " + path));
            return 1;
        }
        const std::string refused = becomeStateOwner(site.stateDirectory, argc, argv);
        if (!refused.empty()) {
            out.print(step(Verdict::Fail, wanted, "silence", refused));
            return 2;
        }
        const std::string problem = Silence::set(site.stateDirectory, wanted, now + silenceFor, now);
        if (!problem.empty()) {
            out.print(step(Verdict::Fail, wanted, "silence",
                           "cannot write " + Silence::filePath(site.stateDirectory) + ": " + cleanText(problem)));
            return 1;
        }
        out.print(step(Verdict::Pass, wanted, "silence",
                       silenceFor > 0 ? "no alarm until " + clockText(now + silenceFor) : "silence lifted"));
        return 0;
    }
    const std::vector<KeyLine> written = keyLines(path);
    for (const StepResult& r : checkSite(ini, site, siteProblems)) out.print(r);
    for (const StepResult& r : checkWritten(SITE_SECTION, written)) out.print(r);
    std::string silencesProblem;
    const std::map<std::string, long> silences = Silence::read(site.stateDirectory, now, &silencesProblem);
    if (!silencesProblem.empty()) out.print(step(Verdict::Warn, "", "silence", silencesProblem));
    for (const auto& s : silences)
        out.print(step(Verdict::Warn, s.first, "silence",
                       "no alarm until " + clockText(s.second) + " (lift it: loggerwatch-check --unsilence " +
                           shellQuote(s.first) + ")"));
    const std::vector<std::pair<std::string, int>> repeated = repeatedSections(path);
    for (int n = 0; n < loggers; ++n) {
        const int i = loggerIndex[static_cast<std::size_t>(n)];
        const std::string key = std::string(iniparser_getsecname(ini, i)) + ":delay";
        const std::string rawMask = rawSetting(written, iniparser_getsecname(ini, i), "mask");
        // The section's line, then what its text shows (a cause), then what its values lead to.
        const std::vector<StepResult> results =
            checkSection(names[n], settings[n], iniparser_getstring(ini, key.c_str(), nullptr), rawMask);
        out.print(results.front());
        for (const StepResult& r : checkWritten(iniparser_getsecname(ini, i), written)) out.print(r);
        for (std::size_t r = 1; r < results.size(); ++r) out.print(results[r]);
        for (const auto& r : repeated)
            if (r.first == iniparser_getsecname(ini, i))
                out.print(step(Verdict::Warn, names[n], "config",
                               "the header [" + names[n] + "] appears " + std::to_string(r.second) +
                                   " times: one section, watched once, its keys merged (a repeated key keeps its "
                                   "last value)"));
    }

    // libssh finds the keys and known hosts through the passwd entry.
    const struct passwd* me = getpwuid(geteuid());
    const std::string user = me ? me->pw_name : std::to_string(geteuid());
    const std::string sshDir = me ? std::string(me->pw_dir) + "/.ssh" : "~/.ssh";
    std::string foundIn;
    const std::vector<std::string> units = serviceUnitTexts(foundIn);
    out.print(checkUser(serviceUser(units), foundIn, user, sshDir));

    if (ssh_init() != SSH_OK || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        out.print(step(Verdict::Fail, "", "init", "libssh or libcurl could not be initialised"));
        return 1;
    }
    bool keyUsable = false;
    for (const StepResult& r : checkKeys(sshDir, keyUsable)) out.print(r);

    // Shared parts once: an account per (server, login, password), each
    // recipient and number once.
    std::vector<Account> accounts;
    std::set<std::string> seenRecipients, seenNumbers;
    std::vector<std::string> numbers;
    auto passwordCut = [&](const std::string& section) {
        return std::any_of(written.begin(), written.end(), [&](const KeyLine& l) {
            return l.section == section && l.key == "password" && commentStart(l.written) != std::string::npos;
        });
    };
    for (std::size_t n = 0; n < settings.size(); ++n) {
        const SectionSettings& s = settings[n];
        std::string number;
        if (parse_phone_number(s.phoneNumber, number) && seenNumbers.insert(number).second) numbers.push_back(number);
        if (s.smtp.empty()) continue;
        Account* account = nullptr;
        for (Account& a : accounts)
            if (a.smtp == s.smtp && a.username == s.username && a.password == s.password) account = &a;
        if (account == nullptr) {
            accounts.push_back({s.smtp, s.username, s.password, {}});
            account = &accounts.back();
        }
        account->passwordCut = account->passwordCut || passwordCut(iniparser_getsecname(ini, loggerIndex[n]));
        if (!s.email.empty() && seenRecipients.insert(s.email).second) account->recipients.push_back(s.email);
    }
    if (!site.account.smtp.empty() && !site.emails.empty()) {
        Account a{site.account.smtp, site.account.username, site.account.password, {}, passwordCut(SITE_SECTION)};
        for (const std::string& e : site.emails)
            if (seenRecipients.insert(e).second) a.recipients.push_back(e);
        accounts.push_back(a);
    }
    for (const std::string& n : site.phoneNumbers)
        if (seenNumbers.insert(n).second) numbers.push_back(n);

    // Every part a job of its own, each filling its own slot: the site
    // takes as long as its slowest part.
    std::vector<std::vector<StepResult>> loggerResults(static_cast<std::size_t>(loggers)), mailResults(accounts.size());
    std::vector<StepResult> modemResults, reach, power;
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < loggers; ++i)
        if (*settings[i].url != '\0')  // its config step failed: there is nothing to reach
            jobs.push_back(guarded(loggerResults[i], names[i], "ssh.connect",
                               [&, i] { return checkLogger(names[i], settings[i], keyUsable); }));
    jobs.push_back(guarded(reach, "", "internet", [] { return std::vector<StepResult>{checkReachability()}; }));
    for (std::size_t i = 0; i < accounts.size(); ++i)
        jobs.push_back(guarded(mailResults[i], "", "mail.connect", [&, i] {
            const Account& a = accounts[i];
            return checkMailAccount(a.smtp, a.username, a.password, a.recipients, send);
        }));
    jobs.push_back(guarded(modemResults, "", "modem.port", [&] { return checkModem(numbers, send, MODEM_LOCK_WAIT_MS); }));
    jobs.push_back(guarded(power, "", "power", [] { return std::vector<StepResult>{checkPower()}; }));
    const std::string refused = runJobs(jobs);
    if (!refused.empty())
        out.print(step(Verdict::Warn, "", "threads", "not every part could run at once, so the check took longer: " + refused));

    for (const auto& results : loggerResults)
        for (const StepResult& r : results) out.print(r);
    for (const StepResult& r : reach) out.print(r);
    if (accounts.empty()) out.print(step(Verdict::Warn, "", "mail", "no section names an SMTP server"));
    for (std::size_t i = 0; i < accounts.size(); ++i)
        for (StepResult& r : mailResults[i]) {
            if (accounts[i].passwordCut && r.step == "mail.login" && r.verdict == Verdict::Fail)
                r.reason += "; the password was cut at a ';' or '#' in the file (see the config warning): quote it";
            out.print(r);
        }
    if (numbers.empty()) out.print(step(Verdict::Warn, "", "modem", "no section names a phone number"));
    for (const StepResult& r : modemResults) out.print(r);
    for (const StepResult& r : power) out.print(r);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int failed = out.counts[static_cast<int>(Verdict::Fail)];
    char summary[160];
    std::snprintf(summary, sizeof summary, "%d passed, %d warning(s), %d failed in %.1f s",
                  out.counts[0], out.counts[1], failed, seconds);
    out.print(step(failed ? Verdict::Fail : Verdict::Pass, "", "summary", summary));
    return failed ? 1 : 0;
}
