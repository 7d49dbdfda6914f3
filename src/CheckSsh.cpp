#include "CheckSsh.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HostGate.h"
#include "SshHandler.h"
#include "Text.h"

namespace {

struct KeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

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

}  // namespace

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

