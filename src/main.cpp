#include "main.h"

#include <curl/curl.h>
#include <libssh/libssh.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "EmailHandler.h"
#include "Heap.h"
#include "Liveness.h"
#include "Metrics.h"
#include "Outbox.h"
#include "PathCheck.h"
#include "Site.h"
#include "SmsHandler.h"
#include "Silence.h"
#include "SshHandler.h"
#include "State.h"
#include "Status.h"
#include "VoltageChecker.h"
#include "Webhook.h"

namespace {

// The number the section's SMS go to; empty, and said once, when the setting
// is no phone number: that section's alarms then go by e-mail only.
std::string usablePhoneNumber(const char* section, const std::string& setting)
{
    std::string number;
    if (!parse_phone_number(setting, number) && !setting.empty())
        std::fprintf(stderr,
                     "[%s] phoneNumber '%s' is not a phone number (+ and digits): no SMS for this section\n",
                     cleanText(section).c_str(), cleanText(setting, 40).c_str());
    return number;
}

// The number as the watcher takes it, without saying again why it is none.
std::string parsedPhoneNumber(const std::string& setting)
{
    std::string number;
    return parse_phone_number(setting, number) ? number : "";
}

// Start-up cannot go on, and watcher threads may already run: flush what was
// written and leave without running destructors under their feet.
[[noreturn]] void startupFailed(const char* what, const char* detail)
{
    writeLine(stderr, std::string("start-up failed: ") + what + (detail ? std::string(": ") + detail : ""));
    std::fflush(nullptr);
    _exit(255);
}

// Each thread's stack is reserved address space: with the default 8 MiB a
// 32-bit board runs out of it after some 400 watchers. The deepest thread
// measured over every path (see docs/performance.md) used STACK_PEAK_KIB;
// four times that, rounded up, is 128 KiB, doubled because the board resolves
// names through DNS, a path the measurement could not take.
constexpr std::size_t STACK_PEAK_KIB = 28;
constexpr std::size_t THREAD_STACK_BYTES = 256 * 1024;
static_assert(THREAD_STACK_BYTES >= 4 * STACK_PEAK_KIB * 1024, "stack margin below four times the measured peak");

// Sized stacks, a tuned malloc and one socket per logger: set before the first
// thread. None is needed for a small site, so a failure is only said.
void setThreadLimits()
{
    std::string failed = Heap::tune();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Instrumented builds have frames several times larger: they keep the default.
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
        if (rc == 0) rc = pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0)
        failed += (failed.empty() ? "" : ", ") + std::string("thread stack size not set (") + std::strerror(rc) + ")";
#endif
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        failed += (failed.empty() ? "" : ", ") + std::string("open-file limit unknown (") + std::strerror(errno) + ")";
    } else if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            failed += (failed.empty() ? "" : ", ") + std::string("open-file limit not raised (") +
                      std::strerror(errno) + ")";
    }
    if (!failed.empty()) std::fprintf(stderr, "start-up: %s\n", failed.c_str());
}

// The loaded configuration: a watcher's url and mask point into it, so it
// is freed with the last watcher that was made from it.
using Ini = std::shared_ptr<dictionary>;

Ini loadIni(const char* path)
{
    dictionary* d = iniparser_load(path);
    return d == nullptr ? Ini() : Ini(d, iniparser_freedict);
}

int loggerSections(const dictionary* ini)
{
    int loggers = 0;
    for (int i = 0; i < iniparser_getnsec(ini); ++i) loggers += isSiteSection(iniparser_getsecname(ini, i)) ? 0 : 1;
    return loggers;
}

// The site section's entries as written (key, value), to tell whether a reload changed any.
std::map<std::string, std::string> siteEntries(const dictionary* ini)
{
    std::map<std::string, std::string> entries;
    const int n = iniparser_getsecnkeys(ini, SITE_SECTION);
    if (n <= 0) return entries;
    std::vector<const char*> keys(static_cast<std::size_t>(n), nullptr);
    if (iniparser_getseckeys(ini, SITE_SECTION, keys.data()) == nullptr) return entries;
    for (const char* key : keys)
        if (key != nullptr) entries[key] = iniparser_getstring(ini, key, "");
    return entries;
}

struct Leaving;

// One logger's watch as it runs.
struct Watch {
    Ini ini;                    // what the settings' url and mask point into
    SectionSettings settings;   // as read (the phone number before it was checked)
    std::unique_ptr<Ssh> ssh;
    std::thread thread;
    std::unique_ptr<Leaving> replaced;  // the section's watch with its settings before a reload
};

// A watch told to stop, and what is left to do once it ended.
struct Leaving {
    Watch watch;
    std::vector<EpisodeId> retired;  // claimed by no watcher of the new configuration
    bool dropStatus = false;         // its status line is no other watcher's
};

void finish(Leaving& leaving)
{
    if (leaving.watch.thread.joinable()) leaving.watch.thread.join();
    for (const EpisodeId& id : leaving.retired) Outbox::retire(id);
    if (leaving.dropStatus) Status::drop(leaving.watch.ssh->statusName());
    if (leaving.dropStatus) Metrics::dropSection(leaving.watch.settings.name);
    leaving.watch.ssh.reset();
    leaving.watch.ini.reset();
}

// A watcher's thread. The watcher of a section whose settings changed
// starts once the one with the old settings ended: they share the
// section's episodes, and only one may judge them at a time.
void watchThread(Ssh* ssh, Leaving* before)
{
    if (before) finish(*before);
    Ssh::runWrapper(ssh);
}

// The watches in force. Made by start-up before the reload thread starts,
// then only the reload thread touches them.
struct Running {
    std::string path;
    Ini ini;
    std::map<std::string, std::string> site;  // the site section the daemon started with
    std::vector<Watch> watches;               // in file order
    std::vector<std::unique_ptr<Leaving>> gone;  // the watches of sections the last reload removed
    std::thread cleanup;                         // ends them
};
Running& running()
{
    static Running r;
    return r;
}

std::unique_ptr<Ssh> newWatcher(const char* section, const SectionSettings& read)
{
    SectionSettings s = read;
    s.phoneNumber = usablePhoneNumber(section, s.phoneNumber);
    std::string problem;
    s.webhook = usableWebhook("[" + cleanText(section) + "]", trimmed(s.webhook), problem);
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    webhookTextFormat("[" + cleanText(section) + "]", s.webhookFormat, problem);
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    return std::make_unique<Ssh>(s);
}

void sayReload(const std::string& text, Priority priority = Priority::Notice)
{
    writeLine(stderr, "reload: " + text, priority);
}

// Re-reads the file: unchanged sections keep their watchers (session,
// failures, episodes), removed ones stop and their episodes are forgotten as
// at a start without them, new ones start, changed ones start afresh with the
// section's kept episodes, as after a restart. The site's settings, and the
// site's people the power watch and the way checks were given, stay as they
// started.
//
// What holds a running thread lives in the caller's frame (`next`) or in
// the registry: an exception here must not unwind a joinable thread.
void apply(Running& r, std::vector<Watch>& next)
{
    const Ini ini = loadIni(r.path.c_str());
    if (!ini) {
        sayReload("cannot parse file: " + r.path + ": the running configuration is kept", Priority::Error);
        return;
    }
    if (loggerSections(ini.get()) <= 0) {
        sayReload("no sections to parse in: " + r.path + ": the running configuration is kept", Priority::Error);
        return;
    }
    dumpSettings(ini.get(), stderr);
    for (const auto& repeated : repeatedSections(r.path.c_str()))
        std::fprintf(stderr, "section [%s] appears %d times in %s: its keys are merged, it is watched once\n",
                     cleanText(repeated.first).c_str(), repeated.second, r.path.c_str());
    std::fflush(stderr);
    if (siteEntries(ini.get()) != r.site)
        sayReload("[" + std::string(SITE_SECTION) +
                      "] changed: it takes effect at the next restart; its running settings are kept",
                  Priority::Warning);

    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < r.watches.size(); ++i) byName[r.watches[i].settings.name] = i;
    std::vector<bool> matched(r.watches.size(), false);
    int kept = 0;
    for (int i = 0; i < iniparser_getnsec(ini.get()); ++i) {
        const char* name = iniparser_getsecname(ini.get(), i);
        if (isSiteSection(name)) continue;
        const SectionSettings read = readSection(ini.get(), i);
        const auto known = byName.find(read.name);
        if (known != byName.end() && sameSettings(r.watches[known->second].settings, read)) {
            matched[known->second] = true;
            next.push_back(std::move(r.watches[known->second]));
            ++kept;
            continue;
        }
        Watch w;
        w.ini = ini;
        w.settings = read;
        w.ssh = newWatcher(name, read);
        next.push_back(std::move(w));
        if (known != byName.end()) {
            next.back().replaced = std::make_unique<Leaving>();
            next.back().replaced->watch = std::move(r.watches[known->second]);
            matched[known->second] = true;
            sayReload("[" + cleanText(read.name, 40) + "] changed: its watch starts afresh");
        } else {
            sayReload("[" + cleanText(read.name, 40) + "] added: its watch starts");
        }
    }
    for (std::size_t i = 0; i < r.watches.size(); ++i) {
        if (matched[i]) continue;
        sayReload("[" + cleanText(r.watches[i].settings.name, 40) + "] removed: its watch stops");
        r.gone.push_back(std::make_unique<Leaving>());
        r.gone.back()->watch = std::move(r.watches[i]);
    }
    std::vector<Leaving*> leaving;
    for (Watch& w : next)
        if (w.replaced && !w.thread.joinable()) leaving.push_back(w.replaced.get());
    for (auto& l : r.gone) leaving.push_back(l.get());

    // The outbox knows the new watchers' people before any of them runs.
    for (Leaving* l : leaving) {
        l->watch.ssh->requestStop();
        l->watch.ssh->leaveOfflineNotice();
    }
    for (Watch& w : next)
        if (!w.thread.joinable()) w.ssh->joinOfflineNotice();
    for (Watch& w : next)
        if (!w.thread.joinable()) w.ssh->enlist();
    // A number's notice is held by the silences of its loggers as they are now.
    for (Watch& w : next) w.ssh->enlistNotice();
    std::set<EpisodeId> claimed;
    std::set<std::string> shown;
    for (const Watch& w : next) {
        for (const EpisodeId& id : w.ssh->episodes()) claimed.insert(id);
        shown.insert(w.ssh->statusName());
    }
    for (Leaving* l : leaving) {
        for (const EpisodeId& id : l->watch.ssh->episodes())
            if (claimed.count(id) == 0) l->retired.push_back(id);
        l->dropStatus = shown.count(l->watch.ssh->statusName()) == 0;
    }

    for (Watch& w : next)
        if (!w.thread.joinable()) w.thread = std::thread(watchThread, w.ssh.get(), w.replaced.get());
    if (!r.gone.empty()) {
        std::vector<Leaving*> gone;
        for (auto& l : r.gone) gone.push_back(l.get());
        r.cleanup = std::thread([gone] {
            for (Leaving* l : gone) finish(*l);
        });
    }
    const int added = static_cast<int>(next.size()) - kept;
    sayReload("in force: " + std::to_string(kept) + " section(s) unchanged, " + std::to_string(added) +
              " started, " + std::to_string(leaving.size()) + " stopped");
    r.watches = std::move(next);
    r.ini = ini;
}

void reload()
{
    Running& r = running();
    // Removed sections of the reload before are gone first: one of them may come back now.
    if (r.cleanup.joinable()) r.cleanup.join();
    r.gone.clear();
    std::vector<Watch> next;
    try {
        apply(r, next);
    } catch (const std::exception& e) {
        // Perhaps half applied, with threads that must not be unwound: a
        // restart (the unit's Restart=) starts clean on the new file.
        writeLine(stderr, std::string("reload failed: ") + e.what() + ": the daemon ends", Priority::Error);
        std::fflush(nullptr);
        _exit(255);
    }
}

// SIGHUP is taken here, never in a handler: every other thread blocks it.
void reloadOnHangup()
{
    pthread_setname_np(pthread_self(), "reload");
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    for (;;) {
        int taken = 0;
        if (sigwait(&hangup, &taken) != 0) continue;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The manager (systemd 253 and later) matches the reload by its time.
        const std::string reloading = "RELOADING=1\nMONOTONIC_USEC=" +
                                      std::to_string(static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                                     static_cast<unsigned long long>(now.tv_nsec) / 1000ULL);
        Liveness::notifyService(reloading.c_str());
        sayReload("reading " + running().path);
        reload();
        Liveness::notifyService("READY=1");
    }
}

}  // namespace

bool sameSettings(const SectionSettings& a, const SectionSettings& b)
{
    if (a.name != b.name) return false;
    for (const SectionKey& key : sectionKeys())
        if (settingText(key, a) != settingText(key, b)) return false;
    return true;
}

int parse_ini_file(char* ini_name)
{
    // Before the first thread, so that every thread inherits it: only the
    // reload thread takes the signal.
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
    const Ini loaded = loadIni(ini_name);
    dictionary* ini = loaded.get();
    if (ini == nullptr) {
        std::fprintf(stderr, "cannot parse file: %s\n", ini_name);
        return -1;
    }
    const int sections = iniparser_getnsec(ini);
    if (loggerSections(ini) <= 0) {
        std::fprintf(stderr, "no sections to parse in: %s\n", ini_name);
        return -1;
    }

    dumpSettings(ini, stderr);
    // Merged by the INI dialect, so one of the loggers meant is never watched.
    for (const auto& repeated : repeatedSections(ini_name))
        std::fprintf(stderr, "section [%s] appears %d times in %s: its keys are merged, it is watched once\n",
                     cleanText(repeated.first).c_str(), repeated.second, ini_name);
    std::vector<std::string> problems;
    const SiteSettings site = readSiteSettings(ini, problems);
    for (const std::string& key : unknownSiteKeys(ini))
        problems.push_back("[" + std::string(SITE_SECTION) + "] has no key '" + cleanText(key, 40) + "': it is ignored");
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    std::fflush(stderr);

    if (ssh_init() != SSH_OK) startupFailed("ssh_init() failed", nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) startupFailed("curl_global_init() failed", nullptr);
    setThreadLimits();
    // Message-IDs draw on rand(): a new sequence at every start, so that a
    // restarted daemon does not repeat identifiers a provider has seen.
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ (static_cast<unsigned>(getpid()) << 16));

    Ssh::setOfflineNoticePerNumber(site.offlineNoticePerNumber);
    Outbox::setRecoveryMessages(site.recoveryMessages);
    State::open(site.stateDirectory);
    Silence::use(site.stateDirectory);
    Status::use(site.statusFile);
    Metrics::use(site.metricsFile);
    Outbox::load();
    std::vector<SectionContact> contacts;
    std::vector<std::thread> threads;
    Running& r = running();
    r.path = ini_name;
    r.ini = loaded;
    r.site = siteEntries(ini);
    try {
        for (int i = 0; i < sections; ++i) {
            if (isSiteSection(iniparser_getsecname(ini, i))) continue;  // settings, no logger
            Watch w;
            w.ini = loaded;
            w.settings = readSection(ini, i);
            w.ssh = newWatcher(iniparser_getsecname(ini, i), w.settings);
            const SectionSettings& s = w.settings;
            const std::string hook = webhookSchemeOk(trimmed(s.webhook)) ? trimmed(s.webhook) : "";
            contacts.push_back({s.email, parsedPhoneNumber(s.phoneNumber), {s.smtp, s.username, s.password}, hook,
                                lowered(trimmed(s.webhookFormat)) == "text"});
            w.ssh->joinOfflineNotice();
            r.watches.push_back(std::move(w));
        }
        // Once all are made: a number's notice names all its loggers.
        for (Watch& w : r.watches) w.ssh->enlist();
        const std::vector<Person> people = sitePeople(contacts, site);
        VoltageChecker* checker = new VoltageChecker(site.powerInterval, contacts, people);
        checker->enlist();
        std::vector<MailAccount> accounts;
        std::vector<std::string> hooks;  // every webhook is one of the site's people
        if (site.pathCheckInterval > 0) {
            auto add = [&](const MailAccount& a) {
                if (a.smtp.empty()) return;
                for (const MailAccount& known : accounts)
                    if (known.smtp == a.smtp && known.username == a.username) return;
                accounts.push_back(a);
            };
            for (const SectionContact& c : contacts) add(c.account);
            if (!site.emails.empty()) add(site.account);
            for (const Person& p : people)
                if (!p.webhook.empty()) hooks.push_back(p.webhook);
            enlistAlarmWays(site.pathCheckInterval, accounts, hooks, people);
        }
        if (!site.heartbeatUrl.empty()) Liveness::enlistHeartbeat();
        // Every source has claimed its episodes: the rest is of sections no longer configured.
        Outbox::dropUnclaimed(VoltageChecker::keptKeys());
        Outbox::start();
        for (Watch& w : r.watches) w.thread = std::thread(watchThread, w.ssh.get(), nullptr);
        threads.emplace_back(VoltageChecker::runWrapper, checker);
        if (site.pathCheckInterval > 0) threads.emplace_back(checkAlarmWays, site.pathCheckInterval, accounts, hooks);
        if (!site.heartbeatUrl.empty()) threads.emplace_back(Liveness::heartbeat, site.heartbeatUrl, site.heartbeatInterval);
        threads.emplace_back(reloadOnHangup);
    } catch (const std::system_error& e) {
        startupFailed("cannot start a thread", e.what());
    } catch (const std::bad_alloc&) {
        startupFailed("out of memory", nullptr);
    } catch (const std::exception& e) {
        startupFailed("unexpected error", e.what());
    }

    Metrics::startStopWatch();
    // Ready once every thread runs; from here the main thread watches them
    // (only a reload ends watchers, and it joins them itself).
    Liveness::supervise();
    for (std::thread& t : threads) t.join();
    return 0;
}

#ifndef LOGGERWATCH_NO_MAIN
int main(int argc, char** argv)
{
    // Output goes to the journal or a file far more than to a terminal: keep
    // it line by line, so no progress or alarm line waits in a buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A closed output pipe must fail the write, not kill the watch.
    std::signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // No core file may hold the SMTP passwords (the sanitizers' leak check
    // needs the process traceable, so their builds keep it).
    prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
#endif
    char defaultName[] = "config.ini";
    return parse_ini_file(argc > 1 ? argv[1] : defaultName);
}
#endif
