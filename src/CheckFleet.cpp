/*
 * Tries the webhooks and finds out whether the service's user can write in the directory of the
 * metrics file. siteHooks gathers the distinct URLs, and checkWebhook takes them one at a time,
 * posting a message only if asked to. checkMetricsDirectory first makes sure that the directory
 * exists, then leaves the question of permissions to userMayWrite, which may fork a child to
 * answer it.
 */
#include "CheckFleet.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Episode.h"
#include "Site.h"
#include "Text.h"
#include "Webhook.h"

namespace {

const char* const TEST_TITLE = "loggerwatch-check: test message, no alarm";

// Whether user may create and rename files in dir: 1 yes, 0 no, -1 cannot
// tell (why says so). As root the answer is the kernel's own, ACLs
// included, from a child that takes on the user's identity.
int userMayWrite(const std::string& dir, const std::string& user, std::string& why)
{
    const struct passwd* me = getpwuid(geteuid());
    if (me != nullptr && user == me->pw_name) {
        if (access(dir.c_str(), W_OK | X_OK) == 0) return 1;
        // Under --as-service: the unit's sandbox, not the permissions, stands in the way.
        if (errno == EROFS)
            why = cleanText(dir) + " is read-only here (the service's sandbox): no metrics are written (systemctl "
                  "edit loggerwatch: [Service] ReadWritePaths=" + cleanText(dir) + ")";
        // An empty why means a plain refusal, a filled one the read-only case.
        // checkMetricsDirectory relies on this to choose between the setfacl advice and the text
        // in why.
        return 0;
    }
    // Only root can take on another user's identity, so for anyone else the answer stays open.
    if (geteuid() != 0) {
        why = "cannot tell whether " + user + " may write " + dir + ": run the check as root or as " + user;
        return -1;
    }
    const struct passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) {
        why = "no user " + user + " on this system, which the service runs as";
        return -1;
    }
    // Both ids are copied at once, because pw points to storage that a later lookup may overwrite.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // The groups before the fork: the child calls nothing that may lock.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // If 64 places are too few, getgrouplist fails and sets count to the number needed: for a user
    // in 70 groups the second call has room for 70. If that fails too, the child tries with no
    // supplementary groups.
    if (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) count = 0;
    }
    const pid_t child = fork();
    if (child < 0) {
        why = std::string("cannot start a process as ") + user + " (" + std::strerror(errno) + ")";
        return -1;
    }
    if (child == 0) {
        // setuid has to come last: once root is given up, setgroups and setgid would be refused.
        if (setgroups(static_cast<std::size_t>(count), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        // The exit code carries the answer: 0 for yes, 1 for no, 2 for an identity that could not
        // be taken on. _exit keeps the child from running the parent's exit handlers and flushing
        // its buffered output a second time.
        _exit(access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        why = "cannot take on the user " + user + " to try the directory";
        return -1;
    }
    return WEXITSTATUS(status) == 0 ? 1 : 0;
}

}  // namespace

std::vector<Hook> siteHooks(const std::vector<SectionSettings>& settings, const SiteSettings& site)
{
    std::vector<Hook> hooks;
    auto add = [&](const std::string& written, bool text) {
        const std::string url = trimmed(written);
        if (!webhookSchemeOk(url)) return;  // the config step says why
        for (const Hook& h : hooks)
            if (h.url == url) return;
        // The first to name a URL also settles its form: if the site has it as json and a section
        // as text, it is tried once, as json.
        hooks.push_back({url, text});
    };
    add(site.webhook, site.webhookText);
    for (const SectionSettings& s : settings) add(s.webhook, lowered(trimmed(s.webhookFormat)) == "text");
    return hooks;
}

std::vector<StepResult> checkWebhook(const Hook& hook, bool send)
{
    std::vector<StepResult> out;
    const std::string who = cleanText(shownWebhookUrl(hook.url));
    const std::string problem = webhookWayProblem(hook.url);
    // A failed HEAD ends the step, so nothing is posted even with send.
    if (!problem.empty()) {
        out.push_back(step(Verdict::Fail, "", "webhook", who + ": " + cleanText(problem)));
        return out;
    }
    out.push_back(step(Verdict::Pass, "", "webhook", who + ": answers a HEAD request, nothing posted"));
    if (!send) return out;
    WebhookEvent event;
    event.title = TEST_TITLE;
    event.body = "This is a test of the alarm path by webhook, sent by loggerwatch-check. No logger is in fault.";
    event.rank = Rank::Notice;
    event.section = SITE_SECTION;
    event.kind = Kind::WebhookWay;
    event.since = static_cast<long>(std::time(nullptr));
    const std::string posted = postWebhook(hook.url, hook.text, event);
    if (posted.empty())
        out.push_back(step(Verdict::Pass, "", "webhook.send",
                           who + ": test message taken (" + (hook.text ? "text" : "json") + ")"));
    else
        out.push_back(step(Verdict::Fail, "", "webhook.send", who + ": test message not taken: " + cleanText(posted)));
    return out;
}

StepResult checkMetricsDirectory(const std::string& metricsFile, const std::string& user)
{
    const std::string::size_type slash = metricsFile.rfind('/');
    // "m.prom" gives ".", "/m.prom" gives "/", and "/var/lib/m.prom" gives "/var/lib".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : metricsFile.substr(0, slash);
    const std::string shownDir = cleanText(dir);
    // The command is built from dir itself, quoted for the shell, and not from shownDir, which is
    // meant for display.
    const std::string grant = "setfacl -m u:" + user + ":rwx " + shellQuote(dir);
    struct stat st;
    const bool exists = stat(dir.c_str(), &st) == 0;
    if (!exists || !S_ISDIR(st.st_mode))
        return step(Verdict::Fail, "", "metrics",
                    "the directory " + shownDir + " of metricsFile " + (exists ? "is no directory" : "does not exist") +
                        ": no metrics are written (install prometheus-node-exporter or create it, then: " + grant +
                        ")");
    std::string why;
    const int may = userMayWrite(dir, user, why);
    if (may < 0) return step(Verdict::Warn, "", "metrics", why);
    // This has to stand before the general refusal, whose setfacl advice does not help on a
    // read-only directory.
    if (may == 0 && !why.empty()) return step(Verdict::Fail, "", "metrics", why);
    if (may == 0)
        return step(Verdict::Fail, "", "metrics",
                    shownDir + " cannot be written by " + user + ", the service's user: no metrics are written (" +
                        grant + ")");
    return step(Verdict::Pass, "", "metrics", shownDir + " can be written by " + user + ": " + cleanText(metricsFile));
}
